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
