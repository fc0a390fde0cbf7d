#!/bin/sh
# Installs what the tests need, then builds and runs every test twice: in a plain build and
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup-deps.sh test
jobs=$(nproc)
for variant in plain sanitize; do
  dir=build-test-$variant
  sanitize=OFF
  [ $variant = sanitize ] && sanitize=ON
  cmake -S . -B $dir -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNELD_SANITIZE=$sanitize
  cmake --build $dir -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir $dir --output-on-failure -j"$jobs"
done

# The conversion and container fuzzers (clang, libFuzzer with ASan and UBSan): a short fixed
# run of each over its seed corpus and its committed regression inputs.
CC=clang CXX=clang++ cmake -S . -B build-test-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNELD_FUZZ=ON
cmake --build build-test-fuzz -j"$jobs" --target fuzz_conversion mkfuzzseeds fuzz_containers \
  mkcontainerseeds
ctest --test-dir build-test-fuzz --output-on-failure \
  -R '^fuzz_(seed_corpus|conversion_short|container_seeds|containers_short)$'

# The Debian package, built from the plain build and installed with dpkg; then the installed
# program converts the sample from the PATH, its manual page is found, and cpmtools reads each
# of the three output formats with the installed disc definitions.
(cd build-test-plain && rm -f quarneld_*.deb && cpack -G DEB)
as_root=""
if [ "$(id -u)" != 0 ]; then
  as_root=sudo
fi
$as_root dpkg -i build-test-plain/quarneld_*.deb
fail() {
  echo "package check: $*" >&2
  exit 1
}
[ "$(command -v quarneld)" = /usr/bin/quarneld ] || fail "quarneld is not /usr/bin/quarneld"
man -w quarneld >/dev/null || fail "man -w does not find the manual page"
pkg_tmp=$(mktemp -d)
trap 'rm -rf "$pkg_tmp"' EXIT
cp /usr/share/quarneld/diskdefs "$pkg_tmp/"
for format in default 180 720; do
  size=""
  [ $format != default ] && size=-$format
  quarneld $size fixtures/sample/sample.dsk "$pkg_tmp/$format.dsk" >/dev/null ||
    fail "quarneld $size fixtures/sample/sample.dsk: status $?"
  (cd "$pkg_tmp" && cpmcp -f quarneld-$format -T dsk $format.dsk 3:bigdata.dat $format.dat) ||
    fail "cpmcp -f quarneld-$format cannot read $format.dsk"
  cmp "$pkg_tmp/$format.dat" fixtures/sample/BIGDATA.DAT ||
    fail "cpmcp -f quarneld-$format reads BIGDATA.DAT wrongly"
done
echo "Package: installed; converts the sample from the PATH; manual page and diskdefs found."
