#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Benchmark of a whole conversion against its floor (bench/floor.cpp: only the LibDsk calls
# the conversion needs, the source's own bytes written into the data sectors), on a full
# source disc: every data block used, files of three extents, both kinds of short header.
#
# The commands run round by round (bench/rounds.cpp: every command once a round, in turn),
# so that a change of the machine's load hits them alike; each figure is the median over the
# rounds, and each ratio a ratio of medians. Measured: new outputs and replacements of the
# dsk, raw and edsk formats, on ext4 (a folder in build-bench) and on tmpfs (/dev/shm, or
# $BENCH_TMPFS), with and without -json, and the 720K -dos -xlt replacement; the peak resident
# memory; and a batch of conversions with xargs -P 1, 4 and 8 against dsktrans copying the
# same images.
#
#   sh bench/run.sh [ROUNDS [BATCH]]     (300 rounds and a batch of 1000 unless given)
#
# It builds quarneld and mksrcdisc in build-bench; QUARNELD=/path/to/quarneld and
# MKSRCDISC=/path/to/mksrcdisc measure other builds instead (the test that runs the
# benchmark briefly so that it cannot rot does that).
#
# Needs g++, GNU time (/usr/bin/time) and dsktrans: apt-get install g++ time libdsk-utils
set -eu
cd "$(dirname "$0")/.."
root=$PWD
rounds=${1:-300}
batch=${2:-1000}

for tool in g++ /usr/bin/time dsktrans xargs; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "bench: $tool is missing (apt-get install g++ time libdsk-utils)" >&2
    exit 1
  fi
done

build=$root/build-bench
if [ -z "${QUARNELD:-}" ] || [ -z "${MKSRCDISC:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNELD_TESTS=OFF >/dev/null
  cmake --build "$build" -j8 --target quarneld mksrcdisc >/dev/null
fi
q=${QUARNELD:-$build/quarneld}
mksrcdisc=${MKSRCDISC:-$build/tools/srcfixture/mksrcdisc}

mkdir -p "$build"
work=$(mktemp -d "$build/work.XXXXXX")
shm=$(mktemp -d "${BENCH_TMPFS:-/dev/shm}/quarneld-bench.XXXXXX")
trap 'rm -rf "$work" "$shm"' EXIT
# The floor links only LibDsk and the C library, so its start-up is the least a program pays.
g++ -std=c++20 -O2 -fno-exceptions -Wl,--as-needed -o "$work/floor" bench/floor.cpp -ldsk
g++ -std=c++20 -O2 -o "$work/rounds" bench/rounds.cpp
cd "$work"

# ---- The full source disc ----------------------------------------------------------------
# mkdata NAME SIZE [HEADER]: SIZE bytes of counting text, after a short header (printf octal).
mkdata() {
  # shellcheck disable=SC2059 # the header is a printf format of octal escapes
  { [ -n "${3:-}" ] && printf "$3"; seq 1 100000 | tr '\n' ' '; } | head -c "$2" >"$1"
}
mkdir files
mkdata files/BIG1.BIN 49152 '\003\000\300\000\200'         # code, 5-byte header, 3 extents
mkdata files/BIG2.BAS 40960 '\000\012\000\000\240\000\240' # program, 7-byte header, 3 extents
{
  echo "label FULLDISC"
  echo "file 0 BIG1.BIN files/BIG1.BIN"
  echo "file 0 BIG2.BAS files/BIG2.BAS"
} >full.desc
i=0
while [ $i -lt 26 ]; do
  n=$(printf 'F%02d.DAT' $i)
  case $((i % 3)) in
  0) h='\000\005\000\000\010\000\010' ;;
  1) h='\003\000\010\000\200' ;;
  2) h='' ;;
  esac
  mkdata "files/$n" 2048 "$h"
  echo "file 0 $n files/$n" >>full.desc
  i=$((i + 1))
done
"$mksrcdisc" -type dsk full.dsk full.desc

# ---- Wall time ---------------------------------------------------------------------------
# One line per command: NAME, a tab, the path removed before each run ("-": a replacement,
# the file of the previous round stays), a tab, the command.
list=commands.txt
: >"$list"
add() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$list"; }
for fs in ext4 tmpfs; do
  dir=$work
  [ $fs = tmpfs ] && dir=$shm
  for type in dsk raw edsk; do
    for how in new rep; do
      for prog in q qj f; do
        out=$dir/$prog-$type-$how
        remove=-
        [ $how = new ] && remove=$out
        case $prog in
        q) add "$prog-$fs-$type-$how" "$remove" "$q -otype $type $work/full.dsk $out" ;;
        qj) add "$prog-$fs-$type-$how" "$remove" "$q -json -otype $type $work/full.dsk $out" ;;
        f) add "$prog-$fs-$type-$how" "$remove" "$work/floor -otype $type $work/full.dsk $out" ;;
        esac
      done
    done
  done
done
add q-ext4-720-rep - "$q -dos -xlt $work/full.dsk $work/q720.dsk"
add qj-ext4-720-rep - "$q -json -dos -xlt $work/full.dsk $work/qj720.dsk"
add f-ext4-720-rep - "$work/floor -dos -xlt $work/full.dsk $work/f720.dsk"
./rounds "$rounds" "$list" >medians.txt

median() { awk -v n="$1" '$1 == n { print $2 }' medians.txt; }
ratio() { awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN { printf "%.2f", a / b }'; }
echo "Wall time: $rounds rounds, every command once a round; medians in ms, ratios of medians"
echo "(quarneld / floor; targets <= 1.10 without -json, <= 1.20 with it)"
printf '  %-22s %8s %8s %8s %7s %7s\n' case quarneld -json floor ratio json
for fs in ext4 tmpfs; do
  for type in dsk raw edsk 720; do
    for how in new rep; do
      if [ "$type" = 720 ] && { [ $fs != ext4 ] || [ $how != rep ]; }; then
        continue
      fi
      c=$fs-$type-$how
      printf '  %-22s %8.3f %8.3f %8.3f %7s %7s\n' "$c" \
        "$(awk -v v="$(median "q-$c")" 'BEGIN { print v / 1000 }')" \
        "$(awk -v v="$(median "qj-$c")" 'BEGIN { print v / 1000 }')" \
        "$(awk -v v="$(median "f-$c")" 'BEGIN { print v / 1000 }')" \
        "$(ratio "q-$c" "f-$c")" "$(ratio "qj-$c" "f-$c")"
    done
  done
done

# ---- Peak resident memory ----------------------------------------------------------------
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
echo
echo "Peak resident memory (KB; target <= 4096 for quarneld)"
echo "  quarneld -dos -xlt, 720K dsk        $(peak "$q" -dos -xlt full.dsk m720.dsk)"
echo "  quarneld -json -dos -xlt, 720K dsk  $(peak "$q" -json -dos -xlt full.dsk m720j.dsk)"
echo "  quarneld, default dsk               $(peak "$q" full.dsk m.dsk)"
echo "  floor, 720K dsk                     $(peak ./floor -dos -xlt full.dsk mf720.dsk)"
echo "  dsktrans, default dsk copy          $(peak dsktrans m.dsk mcopy.dsk)"

# ---- A batch -----------------------------------------------------------------------------
# $batch conversions into a fresh folder, against dsktrans copying the image they make.
"$q" full.dsk image.dsk >/dev/null
now() { date +%s%N; }
rate() { # JOBS COMMAND...: discs a second for the batch
  jobs=$1
  shift
  rm -rf batch && mkdir batch
  start=$(now)
  seq "$batch" | xargs -P "$jobs" -I{} "$@" >/dev/null 2>&1
  end=$(now)
  awk -v n="$batch" -v t="$((end - start))" 'BEGIN { printf "%.0f", n / (t / 1e9) }'
}
echo
echo "A batch of $batch discs (discs a second; target: quarneld at least dsktrans's)"
for jobs in 1 4 8; do
  qr=$(rate "$jobs" "$q" full.dsk batch/{}.dsk)
  dr=$(rate "$jobs" dsktrans image.dsk batch/{}.dsk)
  echo "  xargs -P $jobs   quarneld $qr   dsktrans $dr"
done
