#!/bin/bash
# Lays out the package tree in WORK and builds the .deb with Debian's own
# tools: dpkg-shlibdeps for the library dependencies, dpkg-gencontrol for the
# control data, dpkg-deb --root-owner-group so every file belongs to root
# without fakeroot.
#
# build-deb.sh SRC WORK OUT VERSION ZORVAN NOTIFY|- EPOPTES_DIR ICON48 ICON128
set -euo pipefail
umask 022
src=$1 work=$2 out=$3 version=$4 zorvan=$5 notify=$6 epoptes=$7 icon48=$8 icon128=$9

changelog_version=$(dpkg-parsechangelog -l "$src/changelog" -S Version)
if [[ $changelog_version != "$version" ]]; then
  echo "packaging/changelog is at $changelog_version, the project at $version" >&2
  exit 1
fi

rm -rf "$work"
root=$work/root
mkdir -p "$work/debian" "$root/DEBIAN"
opt=$root/opt/zorvan
doc=$root/usr/share/doc/zorvan
install -d -m 0755 "$opt/deb" "$doc" "$root/usr/share/applications" \
  "$root/usr/share/polkit-1/actions" "$root/usr/share/lintian/overrides" \
  "$root/usr/share/icons/hicolor/48x48/apps" "$root/usr/share/icons/hicolor/128x128/apps"

install_binary() {
  install -m 0755 "$1" "$2"
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$2"
}
install_binary "$zorvan" "$opt/zorvan"
binaries=("$opt/zorvan")
if [[ $notify != - ]]; then
  install_binary "$notify" "$opt/notify"
  binaries+=("$opt/notify")
else
  echo "warning: the notifier is not built yet; the package lacks /opt/zorvan/notify" >&2
fi

install -m 0644 "$epoptes/epoptes-server.deb" "$epoptes/epoptes-client.deb" \
  "$epoptes/VERSIONS" "$opt/deb/"

install -m 0644 "$icon48" "$root/usr/share/icons/hicolor/48x48/apps/zorvan.png"
install -m 0644 "$icon128" "$root/usr/share/icons/hicolor/128x128/apps/zorvan.png"

install -m 0644 "$src/zorvan.desktop" "$root/usr/share/applications/zorvan.desktop"
install -m 0644 "$src/org.zorvan.pkexec.run.policy" "$root/usr/share/polkit-1/actions/"
install -m 0644 "$src/lintian-overrides" "$root/usr/share/lintian/overrides/zorvan"
install -m 0644 "$src/copyright" "$doc/copyright"
# A native package's changelog is changelog.gz; -n keeps the archive reproducible.
gzip -9n < "$src/changelog" > "$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

install -m 0755 "$src/postinst" "$src/postrm" "$root/DEBIAN/"

cp "$src/control" "$work/debian/control"
cp "$src/changelog" "$work/debian/changelog"
(
  cd "$work"
  dpkg-shlibdeps -Tdebian/zorvan.substvars "${binaries[@]}"
  versions=$(awk '{ printf "%s%s %s", sep, $2, $3; sep = ", " }' "$epoptes/VERSIONS")
  echo "epoptes:Versions=$versions" >> debian/zorvan.substvars
  echo "misc:Depends=" >> debian/zorvan.substvars
  dpkg-gencontrol -pzorvan -Tdebian/zorvan.substvars -fdebian/files -Proot
)
chmod 0644 "$root/DEBIAN/control"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) > "$work/md5sums"
install -m 0644 "$work/md5sums" "$root/DEBIAN/md5sums"
# Directories made by install -d above keep umask 022; make sure of it for all.
find "$root" -type d -exec chmod 0755 {} +

dpkg-deb --root-owner-group -Zxz --build "$root" "$out.tmp"
mv -f "$out.tmp" "$out"
