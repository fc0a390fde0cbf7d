#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Benchmark of a whole conversion, side by side in one run with the peers:
#   1. dsktrans copying a 720K dsk image, against quarneld -dos -xlt writing a 720K dsk;
#   2. the route without quarneld (cpmcp out of the source, mkfs.cpm, cpmcp into a new disc
#      of the default format), against quarneld -otype raw; and for a dsk output, the same
#      route with the dsktrans step it then needs, against quarneld's default dsk output;
#   3. the floor: bench/floor.cpp, only the LibDsk calls that the conversion needs.
# It prints wall-time ratios, peak resident memory and the share of instructions spent in
# quarneld's own code. The source disc is full: every data block used, files of three extents,
# and both kinds of short header (7 bytes for type 0, 5 bytes for types 1 to 3).
#
#   sh bench/run.sh [RUNS]       (RUNS timed runs per command, 200 unless given)
#
# It builds quarneld in build-bench (RelWithDebInfo, so that callgrind can name our functions);
# QUARNELD=/path/to/quarneld measures another build instead.
#
# Needs hyperfine, valgrind, GNU time (/usr/bin/time), cpmtools and the LibDsk utilities:
#   apt-get install hyperfine valgrind time cpmtools libdsk-utils
set -eu
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-200}

for tool in hyperfine valgrind callgrind_annotate /usr/bin/time cpmcp cpmls mkfs.cpm dsktrans dskform; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "bench: $tool is missing (apt-get install hyperfine valgrind time cpmtools libdsk-utils)" >&2
    exit 1
  fi
done

build=$root/build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNELD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target quarneld mksrcdisc >/dev/null
q=${QUARNELD:-$build/quarneld}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The floor links only LibDsk and the C library, so its start-up is the least a program pays.
g++ -std=c++20 -O2 -fno-exceptions -Wl,--as-needed -o "$work/floor" bench/floor.cpp -ldsk
cd "$work"

# ---- The full source disc ----------------------------------------------------------------
# mkdata NAME SIZE [HEADER]: SIZE bytes of counting text, after a short header (printf octal).
mkdata() {
  # shellcheck disable=SC2059 # the header is a printf format of octal escapes
  { [ -n "${3:-}" ] && printf "$3"; seq 1 100000 | tr '\n' ' '; } | head -c "$2" >"$1"
}
mkdir files
mkdata files/BIG1.BIN 49152 '\003\000\300\000\200'          # code, 5-byte header, 3 extents
mkdata files/BIG2.BAS 40960 '\000\012\000\000\240\000\240'  # program, 7-byte header, 3 extents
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
"$build/tools/srcfixture/mksrcdisc" -type dsk full.dsk full.desc

# cpmtools reads the source through LibDsk, which needs the source geometry as a user format
# (sectors numbered from 0); the source layout's diskdef (skew 7, the source's sector skew)
# names that format.
mkdir home
cp "$root/fixtures/source-libdskrc" home/.libdskrc
export HOME="$work/home"
cp "$root/share/diskdefs" diskdefs
sed 's/^diskdef quarneld-src-default$/&\n  libdsk:format quarneld-source/' \
  "$root/fixtures/source-diskdefs" >>diskdefs
cpmls -f quarneld-src-default -T dsk -D full.dsk | grep -q ' 0K Free' || {
  echo "bench: the source disc is not full" >&2
  exit 1
}

# ---- The routes --------------------------------------------------------------------------
"$q" -720 full.dsk image720.dsk >/dev/null # the image that dsktrans copies
# Without quarneld: cpmcp the files out, mkfs.cpm a new disc, cpmcp them in. A dsk output then
# needs dsktrans, which reads a raw image whole, so that route starts from an image that
# dskform has formatted. Each step is timed on its own (hyperfine --prepare puts back the
# state it starts from, untimed) and the route's time is the sum of its steps.
cpm_out="cpmcp -f quarneld-src-default -T dsk full.dsk 0:* x/"
mkfs="mkfs.cpm -f quarneld-default -t -L FULLDISC r.raw"
blank="dskform -type raw -format pcw180 r.raw"
rm -rf x r.raw && mkdir x && $cpm_out
# shellcheck disable=SC2012 # cpmcp names the files it copies out in lower case, no blanks
cpm_in="cpmcp -f quarneld-default r.raw $(ls x | sed 's|^|x/|' | tr '\n' ' ')0:"
to_dsk="dsktrans -itype raw -format pcw180 r.raw -otype dsk r.dsk"
rm -f r.raw && $blank >/dev/null 2>&1 && $mkfs && $cpm_in && $to_dsk >/dev/null 2>&1

# Every output is checked once before anything is timed.
check() { # FORMAT TYPE IMAGE
  found=$(cpmls -f "$1" -T "$2" "$3" | grep -c '\.dat$\|\.bin$\|\.bas$' || true)
  if [ "$found" != 28 ]; then
    echo "bench: $3 does not hold the 28 files (cpmls found $found)" >&2
    exit 1
  fi
}
check quarneld-default raw r.raw
check quarneld-default dsk r.dsk
"$q" -dos -xlt full.dsk q720.dsk >/dev/null && check quarneld-720 dsk q720.dsk
"$q" -otype raw full.dsk q.raw >/dev/null && check quarneld-default raw q.raw
"$q" full.dsk q.dsk >/dev/null && check quarneld-default dsk q.dsk
dsktrans image720.dsk copy720.dsk >/dev/null 2>&1
./floor -dos -xlt full.dsk f720.dsk && ./floor -otype raw full.dsk f.raw && ./floor full.dsk f.dsk

# ---- Wall time ---------------------------------------------------------------------------
# The runs are spread over rounds, every command once in each round, so that a change in the
# machine's load during the run hits all commands alike; each figure is the median over the
# rounds of each round's median.
rounds=10
per_round=$(((runs + rounds - 1) / rounds))
none=true
r=1
while [ $r -le $rounds ]; do
  hyperfine -N --warmup 3 --runs "$per_round" --style none --export-csv "times-$r.csv" \
    -p $none -n dsktrans-720 "dsktrans image720.dsk copy720.dsk" \
    -p $none -n quarneld-720 "$q -dos -xlt full.dsk q720.dsk" \
    -p $none -n quarneld-720-json "$q -json -dos -xlt full.dsk q720j.dsk" \
    -p $none -n floor-720 "./floor -dos -xlt full.dsk f720.dsk" \
    -p $none -n quarneld-raw "$q -otype raw full.dsk q.raw" \
    -p $none -n floor-raw "./floor -otype raw full.dsk f.raw" \
    -p $none -n quarneld-dsk "$q full.dsk q.dsk" \
    -p $none -n floor-dsk "./floor full.dsk f.dsk" \
    -p "sh -c 'rm -rf x && mkdir x'" -n cpmcp-out "$cpm_out" \
    -p "rm -f r.raw" -n mkfs.cpm "$mkfs" \
    -p "rm -f r.raw" -n dskform "$blank" \
    -p "sh -c 'rm -f r.raw && $blank >/dev/null 2>&1 && $mkfs'" -n cpmcp-in "$cpm_in" \
    -p $none -n dsktrans-dsk "$to_dsk" >/dev/null 2>&1
  r=$((r + 1))
done

# Columns of times-N.csv: command, mean, stddev, median, user, system, min, max (seconds).
# figure NAME COLUMN: the median over the rounds of that column, in ms.
figure() {
  awk -F, -v n="$1" -v c="$2" '$1 == n { print $c * 1000 }' times-*.csv | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
sum() { # the sum of the median figures of the named commands
  t=0
  for n in "$@"; do t=$(awk -v a="$t" -v b="$(figure "$n" 4)" 'BEGIN { print a + b }'); done
  echo "$t"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "Wall time, $rounds rounds of $per_round runs per command (ms; median of the round medians,"
echo "and the fastest run)"
for n in dsktrans-720 quarneld-720 quarneld-720-json floor-720 quarneld-raw floor-raw quarneld-dsk floor-dsk \
  cpmcp-out mkfs.cpm dskform cpmcp-in dsktrans-dsk; do
  printf "  %-14s %8.2f %8.2f\n" "$n" "$(figure "$n" 4)" "$(figure "$n" 7)"
done
route_raw=$(sum cpmcp-out mkfs.cpm cpmcp-in)
route_dsk=$(sum cpmcp-out dskform mkfs.cpm cpmcp-in dsktrans-dsk)
printf "  %-14s %8.2f   (cpmcp-out + mkfs.cpm + cpmcp-in)\n" cpmtools-raw "$route_raw"
printf "  %-14s %8.2f   (cpmcp-out + dskform + mkfs.cpm + cpmcp-in + dsktrans-dsk)\n" cpmtools-dsk "$route_dsk"
echo
echo "Ratios"
echo "  quarneld -dos -xlt / dsktrans copy, 720K dsk   $(ratio "$(figure quarneld-720 4)" "$(figure dsktrans-720 4)")   target <= 0.70"
echo "  cpmtools route / quarneld, raw                 $(ratio "$route_raw" "$(figure quarneld-raw 4)")   target >= 4"
echo "  cpmtools route / quarneld, dsk                 $(ratio "$route_dsk" "$(figure quarneld-dsk 4)")   target >= 4"
echo "  quarneld / floor, 720K dsk (-dos -xlt)         $(ratio "$(figure quarneld-720 4)" "$(figure floor-720 4)")   target <= 1.05"
echo "  quarneld / floor, raw                          $(ratio "$(figure quarneld-raw 4)" "$(figure floor-raw 4)")   target <= 1.05"
echo "  quarneld / floor, dsk                          $(ratio "$(figure quarneld-dsk 4)" "$(figure floor-dsk 4)")   target <= 1.05"
echo "  quarneld -json / floor, 720K dsk (-dos -xlt)   $(ratio "$(figure quarneld-720-json 4)" "$(figure floor-720 4)")   (the report hashes every byte once)"

# ---- Peak resident memory ----------------------------------------------------------------
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
echo
echo "Peak resident memory (KB; target <= 4096 for quarneld)"
echo "  quarneld -dos -xlt, 720K dsk   $(peak "$q" -dos -xlt full.dsk q720.dsk)"
echo "  quarneld -otype raw            $(peak "$q" -otype raw full.dsk q.raw)"
echo "  quarneld, default dsk          $(peak "$q" full.dsk q.dsk)"
echo "  floor, 720K dsk                $(peak ./floor -dos -xlt full.dsk f720.dsk)"
echo "  dsktrans, 720K dsk copy        $(peak dsktrans image720.dsk copy720.dsk)"

# ---- Instructions ------------------------------------------------------------------------
# callgrind_annotate names each function's object in brackets; quarneld's own code is what
# lies in the quarneld binary itself.
profile() { # NAME COMMAND...
  name=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="cg.$name" "$@" >/dev/null 2>&1
  callgrind_annotate --threshold=100 "cg.$name" >"cg.$name.txt"
}
total() { awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }' "cg.$1.txt"; }
in_object() { # NAME TEXT-IN-THE-OBJECT-NAME
  awk -v o="$2" '$1 ~ /^[0-9,]+$/ && index($0, "[") && index(substr($0, index($0, "[")), o) {
    gsub(",", "", $1); s += $1 } END { print s + 0 }' "cg.$1.txt"
}
profile quarneld "$q" -dos -xlt full.dsk q720.dsk
profile floor ./floor -dos -xlt full.dsk f720.dsk
profile dsktrans dsktrans image720.dsk copy720.dsk
tq=$(total quarneld)
echo
echo "Instructions (callgrind, 720K dsk)"
echo "  quarneld -dos -xlt   $tq"
echo "  floor                $(total floor)"
echo "  dsktrans copy        $(total dsktrans)"
echo "  quarneld, by object:"
for o in "$q]" /libdsk.so /libc.so /ld-linux /libstdc++.so; do
  n=$(in_object quarneld "$o")
  label=$o
  [ "$o" = "$q]" ] && label="quarneld (our code)"
  awk -v o="${label#/}" -v n="$n" -v t="$tq" 'BEGIN { printf "    %-24s %10d  %5.1f%%\n", o, n, 100 * n / t }'
done
echo "  quarneld's busiest functions of its own:"
grep "$q]" cg.quarneld.txt | head -n 5 | sed 's/ \[.*//; s/^/    /'
