#!/bin/bash
# Proves that a sandbox started with --deb shows /opt/zorvan exactly as a fresh
# install of the package lays it out, even on a machine that has the package
# installed with records of its own and stray files beside them (as tools/run
# leaves an Astra Linux machine). The machine is stood in for by an outer
# sandbox with the package installed and its records filled; the test's
# sandbox is started from inside it. And proves that the package-less layout
# (tools/sandbox --layout BUILD: the install rules and the package's
# configure step) is the package's: the same files, owners and modes in
# /opt/zorvan and every other file of the package at its place.
#
# fresh-layout.sh BUILD_DIR VERSION SOURCE_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

if [[ ${1:-} == --machine ]]; then
  deb=$2 sandbox=$3
  printf 'alice\n' > /opt/zorvan/users.txt
  printf '10.1.1.1' > /opt/zorvan/ip.txt
  echo stray > /opt/zorvan/stray
  listing=$("$sandbox" --deb "$deb" -- sh -c '
    dpkg-query -W -f="\${Status}\n" zorvan
    cd /opt/zorvan && find . -maxdepth 1 ! -name . ! -name deb -printf "%M %u %s %p\n" | sort -k4')
  same "the inner sandbox sees a fresh installation" "\
install ok installed
-rwxr-xr-x root 0 ./install-client.sh
-rwxr-xr-x root 0 ./install-server.sh
-rw-r--r-- root 0 ./ip.txt
-rwxr-xr-x root $(stat -c %s /opt/zorvan/notify) ./notify
-rwxr-xr-x root 0 ./remove-client.sh
-rwxr-xr-x root 0 ./remove-server.sh
-rwxr-xr-x root $(stat -c %s /opt/zorvan/room-repository) ./room-repository
-rw-r--r-- root 0 ./users.txt
-rwxr-xr-x root $(stat -c %s /opt/zorvan/zorvan) ./zorvan
-rw-r--r-- root $(stat -c %s /opt/zorvan/zorvan-window.so) ./zorvan-window.so" "$listing"
  finish
  exit
fi

require_root
build=$(realpath -e "$1") version=$2 source=$3
deb=$(require_package "$build" "$version") || exit $skipped
"$source/tools/sandbox" --deb "$deb" -- \
  bash "$here/fresh-layout.sh" --machine "$deb" "$source/tools/sandbox" || failures=$((failures + 1))

# Mode, owner and path; sizes only of what is not an executable (the package's are stripped).
opt_listing='cd /opt/zorvan && find . -printf "%M %u:%g %p\n" | sort -k3'
packaged=$("$source/tools/sandbox" --deb "$deb" -- sh -c "$opt_listing")
laid_out=$("$source/tools/sandbox" --layout "$build" -- sh -c "$opt_listing")
same "--layout lays /opt/zorvan out as the package does" "$packaged" "$laid_out"
same "the same carried packages and records, byte for byte" \
  "$("$source/tools/sandbox" --deb "$deb" -- sh -c 'cd /opt/zorvan && md5sum deb/* *.txt *.sh')" \
  "$("$source/tools/sandbox" --layout "$build" -- sh -c 'cd /opt/zorvan && md5sum deb/* *.txt *.sh')"
# The documentation and lintian overrides are the package build's own, not the install rules'.
others=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { print substr($6, 2) }' |
  grep -v '^/opt/zorvan/\|^/usr/share/doc/\|^/usr/share/lintian/' | sed 's/\.gz$//')
same "--layout puts every other file of the package at its place" "" \
  "$("$source/tools/sandbox" --layout "$build" -- sh -c 'for f; do test -f "$f" || echo "missing $f"; done' - $others)"
finish
