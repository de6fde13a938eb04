#!/bin/bash
# Proves the package build is reproducible: the package the other tests install (built without
# tests, from a copy at build/packaging/deb) and a second build of the same source tree, with the
# package's tests run as a distribution runs them (from a copy at another path, in a sandbox
# computer), are byte-identical .debs; no file in either package holds the path of a build tree
# (packaging/build-deb.sh names its copy zorvan-VERSION), and the package holds no Python
# byte-code (the tests ran the role's plugins: what they left would be shipped).
#
# reproducible.sh BUILD_DIR SOURCE_DIR VERSION
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=$(realpath -e "$1") source=$2 version=$3
first=$(require_package "$build" "$version") || exit $skipped
base=$build/tests/system/package/reproducible
rm -rf "$base"
mkdir -p "$base"
trap 'rm -rf "$base"' EXIT

run=$base/with-tests
if ! bash "$source/packaging/build-deb.sh" --check "$source" "$run" "$run/out" >/dev/null; then
  echo "not ok - the package build with its tests"
  exit 1
fi
second=$(ls "$run/out"/zorvan_*.deb)

if cmp -s "$first" "$second"; then
  echo "ok - the two builds give byte-identical packages"
else
  echo "not ok - the two builds give byte-identical packages"
  failures=$((failures + 1))
  for i in 0 1; do
    deb=$first
    ((i)) && deb=$second
    mkdir -p "$base/x$i"
    dpkg-deb -R "$deb" "$base/x$i"
    (cd "$base/x$i" && find . -type f -exec md5sum {} + | sort -k2) >"$base/sums$i"
  done
  diff "$base/sums0" "$base/sums1" | sed 's/^/    /'
fi

same "no Python byte-code in the package built with its tests" "" \
  "$(dpkg-deb -c "$second" | awk '{ print $6 }' | grep -E '__pycache__|\.pyc$')"
for i in 0 1; do
  deb=$first what="without tests"
  ((i)) && deb=$second what="with its tests"
  mkdir -p "$base/files$i"
  dpkg-deb -x "$deb" "$base/files$i"
  same "no file in the package built $what names a build tree" "" \
    "$(grep -rlaF "/zorvan-$version/" "$base/files$i" | sed "s|^$base/files$i||")"
done
finish
