#!/bin/bash
# build-deb.sh [--root ROOT] [--check] SOURCE WORK OUT: builds the package with dpkg-buildpackage
# -us -uc -b from a clean copy of SOURCE in WORK (tests left out: ctest runs them on the build
# folder) and puts zorvan_<version>_<arch>.deb into OUT. A copy identical to the last one built
# (with the same ROOT and --check) reuses its package. With --root (a system root with
# build-essential and the Build-Depends, see tools/debian-root) dpkg-buildpackage runs in a
# sandbox computer made from it, without network, as an account without rights. With --check the
# package's tests run during the build, as a distribution builds it: as root, in a sandbox computer
# made from this machine, without network, as an account without rights (so the tests that need
# root skip, as they do there).
# build-deb.sh --source SOURCE WORK: the source package (.dsc and .tar.xz) of such a copy in WORK.
set -euo pipefail
source_only=0 root='' check=0
while (($#)); do
	case $1 in
	--source) source_only=1; shift ;;
	--root) root=$(realpath -e "$2"); shift 2 ;;
	--check) check=1; shift ;;
	*) break ;;
	esac
done
# As many compile jobs as the machine has cores: the tests that install the package wait for it.
jobs=$(nproc)
options="nocheck parallel=$jobs" profiles=nocheck
((check)) && options="parallel=$jobs" profiles=
src=$(realpath -e "$1") work=$(realpath -m "$2") out=$(realpath -m "${3:-$2}")
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
deb=zorvan_${version}_$(dpkg --print-architecture).deb

# The source's files: in a git checkout what git tracks and the new files it does not ignore;
# otherwise every file but build folders.
source_files() {
	if [[ $(git -C "$src" rev-parse --show-toplevel 2>/dev/null) == "$src" ]]; then
		git -C "$src" ls-files -z --cached --others --exclude-standard |
			while IFS= read -r -d '' f; do [[ -e $src/$f ]] && printf '%s\0' "$f"; done
	else
		(cd "$src" && find . \( -name .git -o -name 'build' -o -name 'build-*' -o -name 'obj-*' \) -prune \
			-o ! -type d -printf '%P\0')
	fi
}

# One build in WORK at a time: a second one waits, then finds the package up to date.
mkdir -p "$work"
exec 9>"$work.lock"
flock 9
tree=$work/zorvan-$version
rm -rf "$tree"
mkdir -p "$tree"
source_files | tar -C "$src" --null -T - -cf - | tar -C "$tree" -xf -
if ((source_only)); then
	(cd "$work" && dpkg-source -b "zorvan-$version" >/dev/null)
	echo "$work/zorvan_$version.dsc"
	exit 0
fi
sum=$( (tar -C "$tree" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - .
	[[ -z $root ]] || cat "$root.recipe" 2>/dev/null || echo "$root"
	echo "check=$check") | sha256sum)
if [[ -f $out/$deb && -f $work/built.sum && $(<"$work/built.sum") == "$sum" ]]; then
	echo "$out/$deb is up to date"
	exit 0
fi
rm -f "$work/built.sum" "$work"/*.deb "$work"/*.ddeb "$work"/*.buildinfo "$work"/*.changes
log=$work/dpkg-buildpackage.log
build() {
	if [[ -z $root ]] && { ((!check)) || ((EUID != 0)); }; then
		(cd "$tree" && DEB_BUILD_OPTIONS=$options DEB_BUILD_PROFILES=$profiles dpkg-buildpackage -us -uc -b)
		return
	fi
	local -a lower=()
	[[ -z $root ]] || lower=(--root "$root")
	# The copy goes in and the results come out as tar streams: nothing inside is kept.
	tar -C "$work" -cf - "${tree##*/}" |
		"$src/tools/sandbox" "${lower[@]}" --net -- /bin/sh -c '
			set -e
			useradd --create-home --user-group builder
			mkdir /tmp/build && tar -C /tmp/build -xf - && chown -R builder:builder /tmp/build
			cd "/tmp/build/$1"
			setpriv --reuid=builder --regid=builder --init-groups env HOME=/home/builder \
				DEB_BUILD_OPTIONS="$2" DEB_BUILD_PROFILES="$3" dpkg-buildpackage -us -uc -b >&2
			cd /tmp/build && tar -cf - *.deb *.buildinfo *.changes' sh "${tree##*/}" "$options" "$profiles" |
		tar -C "$work" --no-same-owner -xf -
}
if ! build >"$log" 2>&1; then
	tail -n 40 "$log" >&2
	echo "build-deb.sh: dpkg-buildpackage failed, see $log" >&2
	exit 1
fi
mkdir -p "$out"
cp "$work/$deb" "$out/$deb.tmp"
mv -f "$out/$deb.tmp" "$out/$deb"
echo "$sum" >"$work/built.sum"
echo "built $out/$deb"
