#!/bin/bash
# Proves the built .deb is what an installation needs, read from the archive
# itself without installing it: the exact file list with owners and modes
# (root's and writable by root only, the records and scripts absent), the
# control data, the two Epoptes packages and their stated versions, the menu
# entry, the polkit action, the icons, and no error from lintian.
set -uo pipefail
here=$(dirname "$0")
. "$here/lib.sh"
build=$1 version=$2
deb=$(require_package "$build" "$version") || exit $skipped
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Mode, owner and path of every member; sizes and dates are not the point.
listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
same "file list, owners and modes" "\
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./opt/
drwxr-xr-x root/root ./opt/zorvan/
drwxr-xr-x root/root ./opt/zorvan/deb/
-rw-r--r-- root/root ./opt/zorvan/deb/VERSIONS
-rw-r--r-- root/root ./opt/zorvan/deb/epoptes-client.deb
-rw-r--r-- root/root ./opt/zorvan/deb/epoptes-server.deb
-rwxr-xr-x root/root ./opt/zorvan/notify
-rwxr-xr-x root/root ./opt/zorvan/zorvan
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/applications/
-rw-r--r-- root/root ./usr/share/applications/zorvan.desktop
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/zorvan/
-rw-r--r-- root/root ./usr/share/doc/zorvan/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zorvan/copyright
drwxr-xr-x root/root ./usr/share/icons/
drwxr-xr-x root/root ./usr/share/icons/hicolor/
drwxr-xr-x root/root ./usr/share/icons/hicolor/128x128/
drwxr-xr-x root/root ./usr/share/icons/hicolor/128x128/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/zorvan.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/48x48/
drwxr-xr-x root/root ./usr/share/icons/hicolor/48x48/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/48x48/apps/zorvan.png
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/zorvan
drwxr-xr-x root/root ./usr/share/polkit-1/
drwxr-xr-x root/root ./usr/share/polkit-1/actions/
-rw-r--r-- root/root ./usr/share/polkit-1/actions/org.zorvan.pkexec.run.policy" "$listing"

field() { dpkg-deb -f "$deb" "$1"; }
same "package name" zorvan "$(field Package)"
same "version" "$version" "$(field Version)"
same "section" admin "$(field Section)"
same "recommends" pkexec "$(field Recommends)"
depends=$(field Depends | tr -d ' ' | tr ',' '\n' | sed 's/(.*//' | sort)
# dpkg-shlibdeps must have found the GUI libraries; the tools the scripts call
# are named by hand (adduser also brings deluser).
for need in libc6 libgtk2.0-0 libglib2.0-0 dpkg apt adduser; do
  check "depends on $need" grep -qx "$need" <<<"$depends"
done
description=$(field Description)
check "description in English" grep -q "Epoptes setup for school computer classrooms" <<<"$description"
check "description in Russian" grep -q "компьютере учителя" <<<"$description"
dpkg-deb -e "$deb" "$work/control"
check "no conffiles (the records and scripts are not the package's)" test ! -e "$work/control/conffiles"
check "md5sums cover every file" test "$(wc -l < "$work/control/md5sums")" -eq "$(grep -c '^-' <<<"$listing")"
for script in postinst postrm; do
  check "$script is a POSIX shell script" sh -n "$work/control/$script"
done

dpkg-deb -x "$deb" "$work/root"
opt=$work/root/opt/zorvan
versions=""
for part in server client; do
  pkg=$opt/deb/epoptes-$part.deb
  name=$([[ $part == server ]] && echo epoptes || echo epoptes-client)
  same "epoptes-$part.deb holds $name" "$name" "$(dpkg-deb -f "$pkg" Package 2>&1)"
  versions+="epoptes-$part.deb $name $(dpkg-deb -f "$pkg" Version 2>&1)"$'\n'
done
same "VERSIONS states the carried versions" "${versions%$'\n'}" "$(cat "$opt/deb/VERSIONS")"
check "description states the carried versions" grep -q "epoptes $(dpkg-deb -f "$opt/deb/epoptes-server.deb" Version), epoptes-client" <<<"$description"
for exe in zorvan notify; do
  check "$exe is an executable for this machine" sh -c "file -b '$opt/$exe' | grep -q '^ELF 64-bit LSB pie executable\|^ELF 64-bit LSB executable'"
done

desktop=$work/root/usr/share/applications/zorvan.desktop
check "desktop entry validates" desktop-file-validate "$desktop"
entry() { sed -n "s/^$1=//p" "$desktop"; }
same "menu name" Zorvan "$(entry Name)"
same "menu entry starts the program through pkexec" "pkexec /opt/zorvan/zorvan" "$(entry Exec)"
same "menu icon" zorvan "$(entry Icon)"
check "Russian generic name" grep -q '^GenericName\[ru\]=..*' "$desktop"
check "Russian comment" grep -q '^Comment\[ru\]=..*' "$desktop"
check "listed among the settings tools" grep -q '^Categories=\(.*;\)\?Settings;' "$desktop"
for size in 48 128; do
  check "${size}x$size icon" sh -c "file -b '$work/root/usr/share/icons/hicolor/${size}x$size/apps/zorvan.png' | grep -q '^PNG image data, $size x $size,'"
done

policy=$work/root/usr/share/polkit-1/actions/org.zorvan.pkexec.run.policy
check "polkit action is well-formed XML" xmllint --noout "$policy"
xpath() { xmllint --xpath "string($1)" "$policy"; }
action='//action[@id="org.zorvan.pkexec.run"]'
same "polkit action runs the program" /opt/zorvan/zorvan \
  "$(xpath "$action/annotate[@key=\"org.freedesktop.policykit.exec.path\"]")"
same "polkit action lets the program open a window" true \
  "$(xpath "$action/annotate[@key=\"org.freedesktop.policykit.exec.allow_gui\"]")"
same "active session authenticates once as administrator" auth_admin_keep \
  "$(xpath "$action/defaults/allow_active")"

check "copyright file in the machine-readable format" grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$work/root/usr/share/doc/zorvan/copyright"
check "changelog names this version" sh -c "zcat '$work/root/usr/share/doc/zorvan/changelog.gz' | head -1 | grep -qF 'zorvan ($version)'"

lintian_out=$(lintian "$deb" 2>&1)
echo "$lintian_out" | sed 's/^/    lintian: /'
no_lintian_errors() { ! grep -q '^E:' <<<"$lintian_out"; }
check "lintian reports no errors" no_lintian_errors

finish
