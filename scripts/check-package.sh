#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the Debian package of a configured and built folder (default build-test-plain):
#   sh scripts/check-package.sh [BUILD]
# It builds the package with cpack, runs lintian on it (an error or a warning fails), and
# unpacks it with dpkg-deb -x into a temporary root, from which the program converts the
# sample at all three sizes, man finds and shows the manual page, cpmtools reads each output
# with the packaged disc definitions, and the bash completion offers the options. Only with CI=true is the package also installed
# with dpkg -i and checked from the PATH; otherwise the machine is left as it was, and the
# script checks at the end that an installed quarneld is still the one it found.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-test-plain}

fail() {
  echo "package check: $*" >&2
  exit 1
}

# The installed quarneld package and the quarneld on the PATH, as they are now.
installed_state() {
  dpkg-query -W -f='${Status} ${Version}\n' quarneld 2>/dev/null || echo "quarneld: no package"
  on_path=$(command -v quarneld || true)
  if [ -n "$on_path" ]; then
    md5sum "$on_path"
  fi
}
before=$(installed_state)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' HUP INT TERM

[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build folder"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
(cd "$build" && rm -f quarneld_*.deb && cpack -G DEB >/dev/null) || fail "cpack -G DEB failed"
deb=$build/quarneld_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "cpack made no $deb"

findings=$(lintian -I --fail-on error,warning "$deb") || {
  echo "$findings"
  fail "lintian reports an error or a warning"
}
[ -z "$findings" ] || echo "$findings"
# Informational tags, but Debian builds every package with its hardening flags.
case $findings in
*hardening-*) fail "lintian finds the program built without Debian's hardening flags" ;;
esac

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  fail "the package's version is not the project's $version"
[ "$(dpkg-deb -f "$deb" Section)" = otherosfs ] || fail "the package's section is not otherosfs"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
prog=$root/usr/bin/quarneld

# Depends must name the package of every shared library that the program loads.
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=" $(echo "$depends" | sed 's/([^)]*)//g; s/[,|]/ /g' | tr -s ' ') "
missing=$(ldd "$prog" | awk '/not found/ { print $1 }')
[ -z "$missing" ] || fail "the program needs libraries that are not installed: $missing"
for lib in $(ldd "$prog" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }'); do
  owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(readlink -f "$lib")" 2>/dev/null) ||
    fail "no package holds $lib"
  pkg=${owner%%:*}
  case $depends_names in
  *" $pkg "*) ;;
  *) fail "Depends ($depends) does not name $pkg, which holds $lib" ;;
  esac
done

zcat "$root/usr/share/doc/quarneld/changelog.gz" | dpkg-parsechangelog -l - -S Version |
  grep -qx "$version" || fail "the packaged changelog's latest entry is not $version"
grep -q '^License: GPL-3.0-or-later$' "$root/usr/share/doc/quarneld/copyright" ||
  fail "the copyright file names no GPL-3.0-or-later licence"

page=$root/usr/share/man/man1/quarneld.1.gz
[ "$(MANPATH=$root/usr/share/man man -w quarneld)" = "$page" ] ||
  fail "man does not find quarneld(1) in the unpacked package"
man -l "$page" | grep -q "quarneld $version" || fail "the manual page does not name $version"

# Once the program has --version, it must print the package's version.
if "$prog" --version >/dev/null 2>&1; then
  [ "$("$prog" --version)" = "quarneld $version" ] ||
    fail "quarneld --version does not print quarneld $version"
fi

# check_conversions PROG DISKDEFS: PROG converts the sample at each size, and cpmtools reads a
# file back from each output with the disc definitions DISKDEFS.
check_conversions() {
  work=$(mktemp -d "$tmp/run.XXXXXX")
  cp "$2" "$work/diskdefs"
  for format in default 180 720; do
    size=""
    [ $format != default ] && size=-$format
    "$1" $size fixtures/sample/sample.dsk "$work/$format.dsk" >/dev/null ||
      fail "$1 $size fixtures/sample/sample.dsk: status $?"
    (cd "$work" && cpmcp -f quarneld-$format -T dsk $format.dsk 3:bigdata.dat $format.dat) ||
      fail "cpmcp -f quarneld-$format cannot read $format.dsk"
    cmp "$work/$format.dat" fixtures/sample/BIGDATA.DAT ||
      fail "cpmcp -f quarneld-$format reads BIGDATA.DAT wrongly"
  done
}

check_conversions "$prog" "$root/usr/share/quarneld/diskdefs"

# The bash completion offers the program's options.
completion=$root/usr/share/bash-completion/completions/quarneld
[ -f "$completion" ] || fail "the package holds no bash completion"
offered=$(bash -c '. "$1"; COMP_WORDS=(quarneld -d); COMP_CWORD=1; _quarneld; echo "${COMPREPLY[*]}"' \
  sh "$completion")
[ "$offered" = -dos ] || fail "the bash completion offers \"$offered\" for -d, not -dos"
echo "Package $version: lintian clean; unpacked, it converts the sample at all three sizes," \
  "and its manual page, diskdefs and bash completion work."

if [ "${CI:-}" = true ]; then
  as_root=""
  if [ "$(id -u)" != 0 ]; then
    as_root=sudo
  fi
  $as_root dpkg -i "$deb"
  [ "$(command -v quarneld)" = /usr/bin/quarneld ] || fail "quarneld is not /usr/bin/quarneld"
  man -w quarneld >/dev/null || fail "man -w does not find the manual page"
  check_conversions quarneld /usr/share/quarneld/diskdefs
  echo "Package: installed (CI=true); converts the sample from the PATH; manual page and" \
    "diskdefs found."
else
  [ "$(installed_state)" = "$before" ] || fail "the installed quarneld changed"
  echo "Package: not installed (CI is not true); the machine's quarneld is as it was."
fi
