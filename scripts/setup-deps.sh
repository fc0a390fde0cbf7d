#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages that quarneld needs: `runtime` for building and running it,
# `test` for the tests and the peers they check our images with.
set -eu
what=${1:-runtime}
pkgs="cmake make g++ libdsk4-dev libdsk-utils cpmtools zlib1g-dev libmd-dev nlohmann-json3-dev"
if [ "$what" = test ]; then
  pkgs="$pkgs libgtest-dev googletest mtools dosfstools clang libclang-rt-dev valgrind man-db"
  # The test command itself: the file list, the formatting check and the shell scripts' check;
  # llvm gives the sanitizers llvm-symbolizer, without which their reports name no function.
  pkgs="$pkgs git clang-format shellcheck llvm"
  # More readers of our output (MAME's floptool, 7-Zip), a JSON parser, and strace for the
  # tests that watch what the program writes.
  pkgs="$pkgs mame-tools 7zip jq python3 strace"
  # The package check: dpkg-shlibdeps for the package's Depends, lintian to judge it.
  pkgs="$pkgs dpkg-dev lintian"
  # The benchmark, which the tests run briefly: GNU time for its peak memory.
  pkgs="$pkgs time"
fi
as_root=""
if [ "$(id -u)" != 0 ]; then
  as_root=sudo
fi
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $as_root apt-get update
  # shellcheck disable=SC2086 # $missing is a list of package names, one word each
  DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y --no-install-recommends $missing
fi
