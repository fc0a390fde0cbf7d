#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Rewrites the reference dumps of the output discs' system areas (fixtures/reference/*.txt)
# from the program as it is built now, by running the system-area tests in their writing mode.
# Run it only after a deliberate change of what the program writes; then read the diff that
# git shows, byte by byte, before committing it.
#
#   scripts/update-reference.sh [BUILD-FOLDER]    (default: build)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target quarneld reference_test
QUARNELD_UPDATE_REFERENCE=1 "$build/tests/program/reference/reference_test" \
  --gtest_filter='Formats/SystemArea.*' --gtest_brief=1
git --no-pager diff --stat -- fixtures/reference
