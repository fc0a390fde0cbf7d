#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what the program needs, builds it and converts the bundled sample source disc.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup-deps.sh runtime
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUARNELD_TESTS=OFF
cmake --build build -j"$(nproc)"
mkdir -p out
./build/quarneld -720 -xlt fixtures/sample/sample.dsk out/sample-720.dsk
echo
echo "out/sample-720.dsk, as cpmtools sees it:"
# cpmtools reads ./diskdefs first, so run it from the folder of ours.
(cd share && cpmls -f quarneld-720 -T dsk -F ../out/sample-720.dsk)
