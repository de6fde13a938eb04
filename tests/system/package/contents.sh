#!/bin/bash
# Proves the built .deb is what an installation needs, read from the archive
# itself without installing it: the exact file list with owners and modes
# (root's and writable by root only, the records and scripts absent), the
# control data, the two Epoptes packages with the versions and sums of the
# source, the launcher, the manual pages, the menu entry, the AppStream
# metadata, the polkit action (a password every time), the icons, the operation
# log's rotation (its one conffile), and
# lintian --pedantic without a tag left on the package and its source package.
set -uo pipefail
here=$(dirname "$0")
. "$here/lib.sh"
build=$1 version=$2 source=$3
deb=$(require_package "$build" "$version") || exit $skipped
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Mode, owner and path of every member; sizes and dates are not the point.
listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
# One folder per hicolor size, in the archive's order.
icon_listing=""
for size in 128 16 22 24 256 32 48 64; do
  dir=./usr/share/icons/hicolor/${size}x$size
  icon_listing+="drwxr-xr-x root/root $dir/
drwxr-xr-x root/root $dir/apps/
-rw-r--r-- root/root $dir/apps/zorvan.png
"
done
same "file list, owners and modes" "\
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/logrotate.d/
-rw-r--r-- root/root ./etc/logrotate.d/zorvan
drwxr-xr-x root/root ./opt/
drwxr-xr-x root/root ./opt/zorvan/
drwxr-xr-x root/root ./opt/zorvan/deb/
-rw-r--r-- root/root ./opt/zorvan/deb/VERSIONS
-rw-r--r-- root/root ./opt/zorvan/deb/epoptes-client.deb
-rw-r--r-- root/root ./opt/zorvan/deb/epoptes-server.deb
-rwxr-xr-x root/root ./opt/zorvan/notify
-rwxr-xr-x root/root ./opt/zorvan/room-repository
-rwxr-xr-x root/root ./opt/zorvan/zorvan
-rw-r--r-- root/root ./opt/zorvan/zorvan-window.so
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/zorvan
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/applications/
-rw-r--r-- root/root ./usr/share/applications/zorvan.desktop
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/zorvan/
-rw-r--r-- root/root ./usr/share/doc/zorvan/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zorvan/copyright
drwxr-xr-x root/root ./usr/share/icons/
drwxr-xr-x root/root ./usr/share/icons/hicolor/
${icon_listing}drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/
drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/zorvan.svg
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/zorvan
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/zorvan.8.gz
drwxr-xr-x root/root ./usr/share/man/ru/
drwxr-xr-x root/root ./usr/share/man/ru/man8/
-rw-r--r-- root/root ./usr/share/man/ru/man8/zorvan.8.gz
drwxr-xr-x root/root ./usr/share/metainfo/
-rw-r--r-- root/root ./usr/share/metainfo/org.zorvan.zorvan.metainfo.xml
drwxr-xr-x root/root ./usr/share/polkit-1/
drwxr-xr-x root/root ./usr/share/polkit-1/actions/
-rw-r--r-- root/root ./usr/share/polkit-1/actions/org.zorvan.pkexec.run.policy
drwxr-xr-x root/root ./usr/share/zorvan/
drwxr-xr-x root/root ./usr/share/zorvan/ansible/
-rw-r--r-- root/root ./usr/share/zorvan/ansible/ansible.cfg
-rw-r--r-- root/root ./usr/share/zorvan/ansible/classroom-check.yml
-rw-r--r-- root/root ./usr/share/zorvan/ansible/classroom.yml
-rw-r--r-- root/root ./usr/share/zorvan/ansible/inventory.example.ini
drwxr-xr-x root/root ./usr/share/zorvan/ansible/roles/
drwxr-xr-x root/root ./usr/share/zorvan/ansible/roles/zorvan/
-rw-r--r-- root/root ./usr/share/zorvan/ansible/roles/zorvan/README.md
drwxr-xr-x root/root ./usr/share/zorvan/ansible/roles/zorvan/action_plugins/
-rw-r--r-- root/root ./usr/share/zorvan/ansible/roles/zorvan/action_plugins/zorvan.py
drwxr-xr-x root/root ./usr/share/zorvan/ansible/roles/zorvan/defaults/
-rw-r--r-- root/root ./usr/share/zorvan/ansible/roles/zorvan/defaults/main.yml
drwxr-xr-x root/root ./usr/share/zorvan/ansible/roles/zorvan/filter_plugins/
-rw-r--r-- root/root ./usr/share/zorvan/ansible/roles/zorvan/filter_plugins/zorvan.py
drwxr-xr-x root/root ./usr/share/zorvan/ansible/roles/zorvan/handlers/
-rw-r--r-- root/root ./usr/share/zorvan/ansible/roles/zorvan/handlers/main.yml
drwxr-xr-x root/root ./usr/share/zorvan/ansible/roles/zorvan/library/
-rw-r--r-- root/root ./usr/share/zorvan/ansible/roles/zorvan/library/zorvan.py
-rw-r--r-- root/root ./usr/share/zorvan/ansible/roles/zorvan/library/zorvan_diagnose.py
-rw-r--r-- root/root ./usr/share/zorvan/ansible/roles/zorvan/library/zorvan_teacher.py
drwxr-xr-x root/root ./usr/share/zorvan/ansible/roles/zorvan/meta/
-rw-r--r-- root/root ./usr/share/zorvan/ansible/roles/zorvan/meta/argument_specs.yml
-rw-r--r-- root/root ./usr/share/zorvan/ansible/roles/zorvan/meta/main.yml
drwxr-xr-x root/root ./usr/share/zorvan/ansible/roles/zorvan/tasks/
-rw-r--r-- root/root ./usr/share/zorvan/ansible/roles/zorvan/tasks/check.yml
-rw-r--r-- root/root ./usr/share/zorvan/ansible/roles/zorvan/tasks/check_pupils.yml
-rw-r--r-- root/root ./usr/share/zorvan/ansible/roles/zorvan/tasks/main.yml
drwxr-xr-x root/root ./usr/share/zorvan/ansible/roles/zorvan/vars/
-rw-r--r-- root/root ./usr/share/zorvan/ansible/roles/zorvan/vars/main.yml" "$listing"

field() { dpkg-deb -f "$deb" "$1"; }
same "package name" zorvan "$(field Package)"
same "version" "$version" "$(field Version)"
same "section" admin "$(field Section)"
same "pkexec, or policykit-1 that holds it on older bases" "pkexec | policykit-1" \
  "$(field Depends | tr ',' '\n' | sed -n 's/^ *\(pkexec.*\)/\1/p')"
depends=$(field Depends | tr -d ' ' | tr ',' '\n' | sed 's/(.*//' | sort)
# dpkg-shlibdeps must have found the GUI libraries; the tools the scripts call
# are named by hand (adduser also brings deluser).
# apt-utils, gpg and python3 with its apt make and sign the room's repository on the teacher's computer.
for need in libc6 libgtk2.0-0 libglib2.0-0 dpkg apt adduser apt-utils gpg gpg-agent python3 python3-apt; do
  check "depends on $need" grep -qx "$need" <<<"$depends"
done
description=$(field Description)
check "description in English" grep -q "Epoptes setup for school computer classrooms" <<<"$description"
check "description in Russian" grep -q "компьютере учителя" <<<"$description"
dpkg-deb -e "$deb" "$work/control"
same "the one conffile is the log's rotation (the records and scripts are not the package's)" \
  /etc/logrotate.d/zorvan "$(cat "$work/control/conffiles")"
check "md5sums cover every file but the conffile" test "$(wc -l < "$work/control/md5sums")" -eq "$(($(grep -c '^-' <<<"$listing") - 1))"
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
check "the carried packages are the source's, by their SHA-256 sums" \
  sh -c "cd '$opt/deb' && sha256sum --check --quiet --strict '$source/packaging/epoptes/SHA256SUMS'"
check "description states the carried versions" grep -q "epoptes $(dpkg-deb -f "$opt/deb/epoptes-server.deb" Version), epoptes-client" <<<"$description"
for exe in zorvan notify; do
  check "$exe is an executable for this machine" sh -c "file -b '$opt/$exe' | grep -q '^ELF 64-bit LSB pie executable\|^ELF 64-bit LSB executable'"
done

desktop=$work/root/usr/share/applications/zorvan.desktop
check "desktop entry validates" desktop-file-validate "$desktop"
entry() { sed -n "s/^$1=//p" "$desktop"; }
same "menu name" Zorvan "$(entry Name)"
same "menu entry starts the program through the launcher" zorvan "$(entry Exec)"
same "menu icon" zorvan "$(entry Icon)"
check "Russian generic name" grep -q '^GenericName\[ru\]=..*' "$desktop"
check "Russian comment" grep -q '^Comment\[ru\]=..*' "$desktop"
check "listed among the settings tools" grep -q '^Categories=\(.*;\)\?Settings;' "$desktop"
for size in 16 22 24 32 48 64 128 256; do
  check "${size}x$size icon" sh -c "file -b '$work/root/usr/share/icons/hicolor/${size}x$size/apps/zorvan.png' | grep -q '^PNG image data, $size x $size,'"
done
same "scalable icon is an SVG drawing" svg \
  "$(xmllint --xpath 'local-name(/*)' "$work/root/usr/share/icons/hicolor/scalable/apps/zorvan.svg")"

check "launcher is a POSIX shell script" sh -n "$work/root/usr/bin/zorvan"

# Each manual page renders without a warning and names what an admin looks for.
for page in man8/zorvan.8.gz ru/man8/zorvan.8.gz; do
  text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -E UTF-8 -l "$work/root/usr/share/man/$page" 2>"$work/man-warnings")
  same "$page renders without warnings" "" "$(cat "$work/man-warnings")"
  for name in "zorvan(8)" /opt/zorvan/users.txt /opt/zorvan/ip.txt /opt/zorvan/deb/epoptes-server.deb \
    install-server.sh remove-server.sh install-client.sh remove-client.sh /etc/hosts SERVER pkexec; do
    check "$page names $name" grep -qiF -- "$name" <<<"$text"
  done
  for name in /usr/share/zorvan/ansible/classroom.yml classroom-check.yml inventory.example.ini zorvan_deb; do
    check "$page names $name" grep -qF -- "$name" <<<"$text"
  done
done
check "English manual page in English" grep -q "HOST ENTRY" <<<"$(man -l "$work/root/usr/share/man/man8/zorvan.8.gz" 2>/dev/null)"
check "Russian manual page in Russian" grep -q "ФАЙЛЫ" <<<"$(man -l "$work/root/usr/share/man/ru/man8/zorvan.8.gz" 2>/dev/null)"

metainfo=$work/root/usr/share/metainfo/org.zorvan.zorvan.metainfo.xml
check "AppStream metadata validates" appstreamcli validate --no-net --pedantic "$metainfo"
same "AppStream metadata launches the menu entry" zorvan.desktop \
  "$(xmllint --xpath 'string(//launchable[@type="desktop-id"])' "$metainfo")"

policy=$work/root/usr/share/polkit-1/actions/org.zorvan.pkexec.run.policy
check "polkit action is well-formed XML" xmllint --noout "$policy"
xpath() { xmllint --xpath "string($1)" "$policy"; }
action='//action[@id="org.zorvan.pkexec.run"]'
same "polkit action runs the program" /opt/zorvan/zorvan \
  "$(xpath "$action/annotate[@key=\"org.freedesktop.policykit.exec.path\"]")"
same "polkit action lets the program open a window" true \
  "$(xpath "$action/annotate[@key=\"org.freedesktop.policykit.exec.allow_gui\"]")"
# In a classroom "keep" would let whoever sits down next start it again without a password.
for who in allow_any allow_inactive allow_active; do
  same "$who asks for the administrator's password every time" auth_admin "$(xpath "$action/defaults/$who")"
done

check "copyright file in the machine-readable format" grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$work/root/usr/share/doc/zorvan/copyright"
check "changelog names this version" sh -c "zcat '$work/root/usr/share/doc/zorvan/changelog.gz' | head -1 | grep -qF 'zorvan ($version)'"

check "the log is rotated as Debian's logs are: root:adm 0640" grep -q '^	create 0640 root adm$' "$work/root/etc/logrotate.d/zorvan"

# Every tag left is overridden in debian/ with its reason; the same for the source package.
lintian_quiet() { lintian --pedantic -I -E "$@" 2>&1 | grep -v '^running with root privileges'; }
same "lintian --pedantic reports nothing on the package" "" "$(lintian_quiet "$deb")"
dsc=$(bash "$source/packaging/build-deb.sh" --source "$source" "$work/source")
same "lintian --pedantic reports nothing on the source package" "" "$(lintian_quiet "$dsc")"

finish
