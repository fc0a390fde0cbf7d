#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what the tests need, then checks the formatting and builds and runs every test three
# times: with GCC, with GCC under AddressSanitizer and UndefinedBehaviorSanitizer, and with
# clang; warnings are errors in all three.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup-deps.sh test
jobs=$(nproc)

# Formatting: every C++ file as the committed .clang-format has it.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

for variant in plain sanitize clang; do
  dir=build-test-$variant
  sanitize=OFF
  compilers=""
  [ $variant = sanitize ] && sanitize=ON
  [ $variant = clang ] && compilers="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"
  # shellcheck disable=SC2086 # $compilers is two arguments or none
  cmake -S . -B $dir -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNELD_SANITIZE=$sanitize \
    -DQUARNELD_WERROR=ON $compilers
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

# The Debian package, built from the plain build: lintian, then the program, manual page and
# disc definitions run from the unpacked package; installed with dpkg only when CI=true.
sh scripts/check-package.sh build-test-plain
