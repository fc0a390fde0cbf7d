#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what the tests need, then checks the formatting and the shell scripts and builds
# and runs every test three times (the presets of CMakePresets.json): with GCC, with GCC under
# AddressSanitizer and UndefinedBehaviorSanitizer, and with clang; warnings are errors in all
# three.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup-deps.sh test
jobs=$(nproc)

# Formatting: every C++ file as the committed .clang-format has it; and every shell script
# clean as far as shellcheck can tell.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
git ls-files '*.sh' .ci/run | xargs shellcheck

# The three builds of CMakePresets.json, each in its build-test-VARIANT folder; the test
# presets set the sanitizers' options.
for variant in plain sanitize clang; do
  cmake --preset $variant
  cmake --build --preset $variant -j"$jobs"
  ctest --preset $variant -j"$jobs"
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
