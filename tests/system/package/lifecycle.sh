#!/bin/bash
# Proves the package keeps the program's memory through its life cycle, with
# apt inside a sandbox computer (the machine itself is never touched): a fresh
# install creates the account list, the address record and the four scripts
# empty with the right owners and modes and outside dpkg's file list, polkit
# reads the action (a password every time), and /usr/bin/zorvan starts the
# program directly for root, for a command off a terminal or with --json, and
# through pkexec for anyone else; a reinstall, an upgrade to a
# higher version (the same package rebuilt with a new version) and a remove
# keep a non-empty users.txt and ip.txt byte for byte, recreate a missing
# script, and take back write access given to others; purge deletes them and
# leaves no file of the package behind.
#
# lifecycle.sh BUILD_DIR VERSION SOURCE_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

opt=/opt/zorvan
records=(users.txt ip.txt)
scripts=(install-server.sh remove-server.sh install-client.sh remove-client.sh)

mode_of() { stat -c '%a %U:%G' "$1"; }

apt_quiet() {
  local log
  if ! log=$(apt-get -y -q "$@" 2>&1 </dev/null); then
    printf '%s\n' "$log" | sed 's/^/    apt: /'
    return 1
  fi
}

status_of() { dpkg-query -W -f='${Status}' zorvan 2>/dev/null; }

# The memory written between steps: names with a blank line, a CR LF and
# Cyrillic, an address without a line end, a script the program wrote.
write_memory() {
  printf 'alice\nbob\n\nпётр\r\nlast-without-end' > $opt/users.txt
  printf '192.168.10.5' > $opt/ip.txt
  printf '#!/bin/bash\ndpkg -i /opt/zorvan/deb/epoptes-server.deb\napt -y install -f\nexit\n' \
    > $opt/install-server.sh
  mkdir -p /root/saved
  cp $opt/users.txt $opt/ip.txt $opt/install-server.sh /root/saved/
}

memory_kept() {
  local step=$1 f
  for f in users.txt ip.txt install-server.sh; do
    check "$step keeps $f byte for byte" cmp -s /root/saved/$f $opt/$f
  done
}

modes_right() {
  local step=$1 f
  for f in "${records[@]}"; do
    same "$step: $f is 0644 root's" "644 root:root" "$(mode_of $opt/$f)"
  done
  for f in "${scripts[@]}"; do
    same "$step: $f is 0755 root's" "755 root:root" "$(mode_of $opt/$f)"
  done
  same "$step: nothing in $opt is owned by or writable for anyone but root" "" \
    "$(find $opt \( ! -user root -o ! -group root -o -perm /022 \) -print)"
}

# Loosened by hand between steps: the configure step must take it back.
loosen() {
  chmod 0666 $opt/users.txt
  chmod 0777 $opt/install-client.sh
  chown nobody:nogroup $opt/remove-client.sh
}

inside() {
  local deb=$1 newer=$2 newer_version=$3
  local f line got

  same "apt installed the package" "install ok installed" "$(status_of)"
  check "pkexec is there for the menu entry" test -x /usr/bin/pkexec
  for f in "${records[@]}" "${scripts[@]}"; do
    check "fresh install creates $f empty" test -f $opt/$f -a ! -s $opt/$f
    check "$f is not a file of the package" sh -c "! dpkg -S $opt/$f >/dev/null 2>&1"
  done
  modes_right "fresh install"
  check "the program is executable" test -x $opt/zorvan
  check "the notifier is executable" test -x $opt/notify
  # The real polkitd, started on demand by a system bus of the sandbox's own.
  local polkit
  polkit=$(mkdir -p /run/dbus && dbus-daemon --system --fork --nopidfile 2>&1 &&
    pkaction --action-id org.zorvan.pkexec.run --verbose 2>&1)
  for line in "exec.path -> /opt/zorvan/zorvan" "exec.allow_gui -> true" \
    "implicit any: *auth_admin$" "implicit inactive: *auth_admin$" "implicit active: *auth_admin$"; do
    check "polkit reads the action: $line" grep -q "$line" <<<"$polkit"
  done

  # The launcher, with the program and pkexec stood in for by scripts that say how they ran.
  cp $opt/zorvan /root/zorvan.real
  printf '#!/bin/sh\necho "program as $(id -u) $*"\n' > $opt/zorvan
  printf '#!/bin/sh\necho "pkexec $*"\n' > /usr/local/bin/pkexec
  chmod 0755 $opt/zorvan /usr/local/bin/pkexec
  same "launcher as root starts the program directly" "program as 0 " "$(zorvan)"
  local as_nobody="setpriv --reuid=nobody --regid=nogroup --clear-groups env PATH=/usr/local/bin:/usr/bin:/bin zorvan"
  # Off a terminal, or asked for JSON, a command has nobody to ask a password from: it runs
  # directly and answers for itself; the window always goes through pkexec.
  local args tty expected
  while IFS='|' read -r args tty expected; do
    if [[ $tty == tty ]]; then
      # script(1) gives the launcher a terminal of its own as standard input.
      got=$(script -qec "$as_nobody $args" /dev/null </dev/null | tr -d '\r')
    else
      got=$($as_nobody $args </dev/null)
    fi
    same "launcher as another user, '$args' ($tty)" "$expected" "$got"
  done <<'CASES'
|none|pkexec /opt/zorvan/zorvan
|tty|pkexec /opt/zorvan/zorvan
install-server|tty|pkexec /opt/zorvan/zorvan install-server
install-server|none|program as 65534 install-server
install-server --json|tty|program as 65534 install-server --json
--quiet --json remove-client|tty|program as 65534 --quiet --json remove-client
add-user -- --json|tty|pkexec /opt/zorvan/zorvan add-user -- --json
status|tty|program as 65534 status
CASES
  rm /usr/local/bin/pkexec
  cp /root/zorvan.real $opt/zorvan

  write_memory
  loosen
  check "reinstall with apt" apt_quiet install --reinstall "$deb"
  memory_kept "reinstall"
  modes_right "reinstall"

  write_memory
  loosen
  rm -f $opt/remove-server.sh
  check "upgrade with apt" apt_quiet install "$newer"
  same "upgraded" "$newer_version" "$(dpkg-query -W -f='${Version}' zorvan)"
  memory_kept "upgrade"
  check "upgrade recreates a missing script empty" test -f $opt/remove-server.sh -a ! -s $opt/remove-server.sh
  modes_right "upgrade"

  write_memory
  check "remove with apt" apt_quiet remove zorvan
  same "removed, configuration left" "deinstall ok config-files" "$(status_of)"
  memory_kept "remove"
  for f in "${records[@]}" "${scripts[@]}"; do
    check "remove keeps $f" test -f $opt/$f
  done
  for f in zorvan notify deb; do
    check "remove takes $opt/$f away" test ! -e $opt/$f
  done

  check "install again after remove" apt_quiet install "$deb"
  memory_kept "install after remove"
  modes_right "install after remove"

  check "purge with apt" apt_quiet purge zorvan
  check "purged: dpkg no longer knows the package" sh -c '! dpkg-query -W zorvan >/dev/null 2>&1 || [ -z "$(dpkg-query -W -f="\${Status}" zorvan | grep -v not-installed)" ]'
  check "purge deletes $opt" test ! -e $opt
  local left=()
  while read -r path; do
    path=${path#.}
    # Shared folders such as /usr/share/icons stay; the package's own go.
    if [[ $path == */ && $path != *zorvan* ]]; then continue; fi
    [[ -e ${path%/} ]] && left+=("$path")
  done < <(dpkg-deb -c "$deb" | awk '{ print $6 }')
  same "purge leaves no file of the package behind" "" "${left[*]}"
  same "purge leaves nothing of it in dpkg's database" "" "$(ls /var/lib/dpkg/info/ | grep '^zorvan[.:]')"
  finish
}

if [[ ${1:-} == --inside ]]; then
  shift
  inside "$@"
  exit
fi

require_root
build=$(realpath -e "$1") version=$2 source=$3
deb=$(require_package "$build" "$version") || exit $skipped
base=$build/tests/system/package
mkdir -p "$base"
work=$(mktemp -d "$base/lifecycle.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The same package under a higher version stands for the next release.
newer_version=$version+test1
dpkg-deb -R "$deb" "$work/tree"
sed -i "s/^Version: .*/Version: $newer_version/" "$work/tree/DEBIAN/control"
newer=$work/zorvan_${newer_version}_$(dpkg --print-architecture).deb
dpkg-deb --root-owner-group -Zxz --build "$work/tree" "$newer" >/dev/null

# Whatever apt has to download stays in the build folder for reruns.
exec "$source/tools/sandbox" --apt-cache "$base/apt-cache" --deb "$deb" \
  --env DEBIAN_FRONTEND=noninteractive -- \
  bash "$here/lifecycle.sh" --inside "$deb" "$newer" "$newer_version"
