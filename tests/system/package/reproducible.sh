#!/bin/bash
# Proves the package build is reproducible: two builds of the same source tree, from copies at
# two different paths (as packaging/build-deb.sh makes them for dpkg-buildpackage), with the
# package's tests run as a distribution runs them, give byte-identical .debs, no file in the
# package holds the path it was built at, and the package holds no Python byte-code (the tests
# ran the role's plugins: what they left would be shipped).
#
# reproducible.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=$(realpath -e "$1") source=$2
base=$build/tests/system/package/reproducible
rm -rf "$base"
mkdir -p "$base"
trap 'rm -rf "$base"' EXIT

# Both at once (each with two jobs): the tests make a build take minutes.
runs=(first second-at-a-longer-path) pids=()
for run in "${runs[@]}"; do
  bash "$source/packaging/build-deb.sh" --check "$source" "$base/$run" "$base/$run/out" >/dev/null &
  pids+=($!)
done
debs=()
for i in 0 1; do
  if ! wait "${pids[$i]}"; then
    echo "not ok - the ${runs[$i]} package build"
    wait
    exit 1
  fi
  debs+=("$(ls "$base/${runs[$i]}/out"/zorvan_*.deb)")
done

if cmp -s "${debs[0]}" "${debs[1]}"; then
  echo "ok - two builds give byte-identical packages"
else
  echo "not ok - two builds give byte-identical packages"
  failures=$((failures + 1))
  for i in 0 1; do
    mkdir -p "$base/x$i"
    dpkg-deb -R "${debs[$i]}" "$base/x$i"
    (cd "$base/x$i" && find . -type f -exec md5sum {} + | sort -k2) >"$base/sums$i"
  done
  diff "$base/sums0" "$base/sums1" | sed 's/^/    /'
fi

same "no Python byte-code in the package" "" "$(dpkg-deb -c "${debs[0]}" | awk '{ print $6 }' | grep -E '__pycache__|\.pyc$')"
mkdir -p "$base/files"
dpkg-deb -x "${debs[0]}" "$base/files"
same "no file in the package names the folder it was built in" "" \
  "$(grep -rlaF "$base/first" "$base/files" | sed "s|^$base/files||")"
finish
