#!/bin/bash
# Proves that the release package runs on a Debian 10 base (glibc 2.28, GCC 8's libstdc++):
# every ELF file it ships needs no GLIBC, GLIBCXX or CXXABI symbol version newer than those
# (read with objdump -T), and its Depends ask no newer libc6, libstdc++6 or libgcc than that
# (read with dpkg-deb -f). Package names that Debian renamed after 10 must have the old name
# as an alternative. Prints every version found.
set -uo pipefail

deb=${1:?usage: symbols.sh RELEASE_DEB}
if [[ ! -f $deb ]]; then
	((EUID == 0)) || { echo "skipped: no package $deb, and only root makes it (bash tools/release)"; exit 77; }
	echo "no package $deb: build it with bash tools/release" >&2
	exit 1
fi

# The newest version of each that Debian 10 has.
declare -A newest=([GLIBC]=2.28 [GLIBCXX]=3.4.25 [CXXABI]=1.3.11)
declare -A package_newest=([libc6]=2.28 [libstdc++6]=8.3.0 [libgcc1]=1:8.3.0)
# Renamed in Debian 11: a dependency on the new name alone cannot be met on Debian 10.
declare -A old_name=([libgcc-s1]=libgcc1 [libgdk-pixbuf-2.0-0]=libgdk-pixbuf2.0-0)

failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
newer() { # A B: whether version A is newer than B
	dpkg --compare-versions "$1" gt "$2"
}

tree=$(mktemp -d)
trap 'rm -rf -- "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
elves=0
while IFS= read -r -d '' file; do
	[[ $(head -c4 -- "$file" | od -An -tx1 | tr -d ' \n') == 7f454c46 ]] || continue
	elves=$((elves + 1))
	name=${file#"$tree"}
	found=$(objdump -T -- "$file" | grep -oE '\b(GLIBC|GLIBCXX|CXXABI)_[0-9][0-9.]*' | sort -u -V)
	echo "$name: $(echo $found)"
	for family in GLIBC GLIBCXX CXXABI; do
		top=$(grep "^${family}_" <<<"$found" | sed "s/^${family}_//" | sort -V | tail -n1)
		if [[ -n $top ]] && newer "$top" "${newest[$family]}"; then
			fail "$name needs ${family}_$top, newer than ${family}_${newest[$family]}:"
			objdump -T -- "$file" | grep -E "\b${family}_" | while read -r line; do
				v=$(grep -oE "${family}_[0-9.]+" <<<"$line")
				newer "${v#"${family}_"}" "${newest[$family]}" && echo "    $line" >&2
			done
		fi
	done
done < <(find "$tree" -type f -print0)
((elves > 0)) || fail "no ELF file in $deb"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
IFS=',' read -r -a entries <<<"$depends"
for entry in "${entries[@]}"; do
	IFS='|' read -r -a alternatives <<<"$entry"
	names=()
	for alt in "${alternatives[@]}"; do
		read -r package relation version _ <<<"${alt//[()]/ }"
		names+=("$package")
		version=${version%)}
		limit=${package_newest[$package]:-}
		if [[ -n $limit && -n ${version:-} && $relation == '>=' ]] && newer "$version" "$limit"; then
			fail "Depends asks $package $relation $version, newer than Debian 10's $limit"
		fi
	done
	for package in "${names[@]}"; do
		old=${old_name[$package]:-}
		if [[ -n $old && " ${names[*]} " != *" $old "* ]]; then
			fail "Depends names $package without Debian 10's $old as an alternative: $entry"
		fi
	done
done
[[ $depends == *libc6* ]] || fail "Depends names no libc6"

echo "$elves ELF file(s) read, $failures failure(s)"
((failures == 0))
