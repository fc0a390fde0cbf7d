#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# run-containers.sh BUILD OUT SECONDS [WORKERS]: a long run of the container fuzzer.
#
# BUILD is a build folder configured with -DQUARNELD_FUZZ=ON in which fuzz_containers and
# mkcontainerseeds are built. WORKERS fuzzing processes (4 unless given) share the corpus
# OUT/corpus, seeded from OUT/seeds, until SECONDS of wall time have passed; a process that
# stops on a finding is started again. Findings go to OUT/artifacts, each process's log to
# OUT/logs, the sanitizer reports of the runs to OUT/reports and the inputs that show a
# defect of LibDsk's own to OUT/libdsk.
set -eu
[ $# -ge 3 ] || {
  echo "usage: run-containers.sh BUILD OUT SECONDS [WORKERS]" >&2
  exit 2
}
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
seconds=$3
workers=${4:-4}
fuzzer=$build/tests/fuzz/fuzz_containers
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

mkdir -p "$out/corpus" "$out/artifacts" "$out/logs" "$out/reports" "$out/libdsk"
[ -d "$out/seeds" ] || "$build/tests/fuzz/mkcontainerseeds" \
  "$source_dir/fixtures/sample/sample.dsk" "$out/seeds"
regressions=""
[ -d "$source_dir/tests/fuzz/container-regressions" ] &&
  regressions=$source_dir/tests/fuzz/container-regressions

deadline=$(($(date +%s) + seconds))
worker() {
  n=0
  while left=$((deadline - $(date +%s))) && [ "$left" -gt 0 ]; do
    n=$((n + 1))
    QUARNELD_FUZZ_LIBDSK_DIR=$out/libdsk QUARNELD_FUZZ_REPORT_DIR=$out/reports \
      "$fuzzer" -max_total_time="$left" -rss_limit_mb=2048 -timeout=30 -close_fd_mask=3 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
      "$out/corpus" "$out/seeds" ${regressions:+"$regressions"} >"$out/logs/worker$1-$n.log" 2>&1 || true
  done
}
w=1
while [ $w -le "$workers" ]; do
  worker $w &
  w=$((w + 1))
done
wait
echo "run-containers.sh: done; logs in $out/logs"
