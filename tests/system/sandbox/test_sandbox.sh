#!/bin/bash
# Proves that tools/sandbox gives a throwaway copy of this machine (or of another system root
# given with --root): the promised layout inside,
# writes and package installs that never reach the machine, PID 1 a reaper inside the chroot,
# a clean start/enter/stop round trip, no route out with --net, two sandboxes on a link of their
# own with --address/--join, and exit statuses passed on.
# Every case runs the real script as root against the real machine and checks from both sides.
set -uo pipefail

tool=${1:?usage: test_sandbox.sh TOOLS_SANDBOX WORK_DIR BUILD_DIR [ROOT]}
work=${2:?usage: test_sandbox.sh TOOLS_SANDBOX WORK_DIR BUILD_DIR [ROOT]}
build=${3:?usage: test_sandbox.sh TOOLS_SANDBOX WORK_DIR BUILD_DIR [ROOT]}
if ((EUID != 0)); then
	echo "skipped: the sandbox computer needs root"
	exit 77
fi

# With ROOT every case runs again on a sandbox made from that system root (--root), and a few
# more show that the computer is that system and that ROOT itself stays as it was.
root=${4:+$(realpath -e -- "$4")}
sandbox=("$tool")
[[ -n $root ]] && sandbox+=(--root "$root")
self=$(realpath -e -- "${BASH_SOURCE[0]}")
mkdir -p "$work"
cd "$work" || exit 1

failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
# expect NAME COMMAND...: the command must succeed.
expect() {
	local name=$1
	shift
	if "$@"; then pass "$name"; else fail "$name"; fi
}

# What the machine looks like before; compared again at the very end.
hosts_sum=$(sha256sum /etc/hosts)
opt_before=$(find /opt -maxdepth 1 -name zorvan)
mounts_before=$(grep -c zorvan-sandbox /proc/mounts)

if [[ -n $root ]]; then
	root_stamp=$work/root-stamp
	touch "$root_stamp"
	sleep 0.01
	root_hosts_sum=$(sha256sum <"$root/etc/hosts")
	expect "--root: the computer is that system, not the machine" "${sandbox[@]}" sh -c \
		'test "$(cat /etc/debian_version)" = "$1"' sh "$(cat "$root/etc/debian_version")"
	expect "--root: its own C library" test "$("${sandbox[@]}" getconf GNU_LIBC_VERSION)" = \
		"$(chroot "$root" getconf GNU_LIBC_VERSION)"
	expect "--root: the checkout is visible at its path" "${sandbox[@]}" test -f "$self"
	"${sandbox[@]}" sh -c 'echo inside >"$1"' sh "$work/written-inside" 2>/dev/null
	expect "--root: a write to the checkout inside stays inside" test ! -e "$work/written-inside"
	expect "--root: the machine's name service is used" "${sandbox[@]}" sh -c \
		'test "$(cat /etc/resolv.conf)" = "$1"' sh "$(cat /etc/resolv.conf)"
	expect "--root refuses a folder that is no system root" \
		sh -c '"$1" --root "$2" true 2>/dev/null; test $? = 125' sh "$tool" "$work"
fi

# ---- layout inside -----------------------------------------------------------------------------
layout=$("${sandbox[@]}" --layout "$build" sh -c '
	test -f /run/zorvan-sandbox && echo marker
	cat /etc/astra_version
	test -e /run/systemd/system || echo no-systemd
	stat -c "%a %U" /usr/sbin/policy-rc.d
	/usr/sbin/policy-rc.d x start; echo "policy $?"
	cd /opt/zorvan && stat -c "%n %a %U %F" . deb users.txt ip.txt \
		install-server.sh remove-server.sh install-client.sh remove-client.sh
	echo "bytes $(cat users.txt ip.txt ./*.sh | wc -c), entries $(ls -A | wc -l)"
	grep -q "^sysfs /sys sysfs ro," /proc/mounts && echo sys-ro
	for d in null zero full random urandom tty ptmx pts/ptmx shm; do test -e /dev/$d || echo "no /dev/$d"; done
	hostname')
expected_layout="marker
CE 2.12.46 (orel)
no-systemd
755 root
policy 101
. 755 root directory
deb 755 root directory
users.txt 644 root regular empty file
ip.txt 644 root regular empty file
install-server.sh 755 root regular empty file
remove-server.sh 755 root regular empty file
install-client.sh 755 root regular empty file
remove-client.sh 755 root regular empty file
bytes 0, entries 11
sys-ro
zorvan-sandbox"
if [[ $layout == "$expected_layout" ]]; then pass "layout inside"; else
	fail "layout inside"
	diff <(echo "$expected_layout") <(echo "$layout") >&2
fi

expect "without --layout or --deb there is no /opt/zorvan inside" "${sandbox[@]}" sh -c '! test -e /opt/zorvan'
: >not-a-package.deb
expect "--layout and --deb together are refused" sh -c '
	"$1" --layout "$2" --deb not-a-package.deb true 2>&1 | grep -q "give one"' - "$tool" "$build"
expect "--no-astra leaves no /etc/astra_version" "${sandbox[@]}" --no-astra sh -c '! test -e /etc/astra_version'
expect "--hostname sets the host name" \
	test "$("${sandbox[@]}" --hostname pupil-3 hostname)" = pupil-3

# ---- environment and working directory -------------------------------------------------------
env_inside=$(FOO=leak "${sandbox[@]}" --env ZORVAN_A=1 --env 'ZORVAN_B=two words' env | sort)
env_expected=$(printf '%s\n' HOME=/root LANG=C.UTF-8 \
	PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "PWD=$work" \
	ZORVAN_A=1 'ZORVAN_B=two words' | sort)
if [[ $env_inside == "$env_expected" ]]; then pass "clean environment plus --env"; else
	fail "clean environment plus --env"
	diff <(echo "$env_expected") <(echo "$env_inside") >&2
fi
expect "working directory is the caller's when it exists inside" \
	test "$("${sandbox[@]}" pwd)" = "$work"
host_only=$(mktemp -d /tmp/zorvan-sandbox-test.XXXXXX) # /tmp is fresh inside
expect "working directory is / when the caller's is missing inside" \
	test "$(cd "$host_only" && "${sandbox[@]}" pwd)" = /
rmdir "$host_only"
# Root's home is a new installation's, not the machine's (whose shell set-up sshd would run).
# A checkout under /root (as CI machines clone) is laid inside it as the project's own view:
# judged apart.
project=$(dirname "$(dirname "$(realpath -e -- "$tool")")")
view=''
if [[ $project/ == /root/* ]]; then
	view=${project#/root/}
	view=${view%%/*}
	expect "a checkout under /root is visible inside at its path" "${sandbox[@]}" test -f "$self"
fi
expect "/root holds only base-files' .bashrc and .profile" \
	test "$("${sandbox[@]}" sh -c 'cd /root && ls -A | grep -vxF -e "$1"; cmp -s .bashrc /usr/share/base-files/dot.bashrc && echo same' sh "$view")" = \
	"$(printf '%s\n' .bashrc .profile same)"
expect "no man-db index run after an installation" "${sandbox[@]}" sh -c '! test -e /var/lib/man-db/auto-update'
expect "apt keeps its caches (a container image's settings aside)" "${sandbox[@]}" sh -c \
	'apt-config dump | grep -qx "Dir::Cache::pkgcache \"pkgcache.bin\";" &&
	apt-config dump | grep -qx "Dir::Cache::srcpkgcache \"srcpkgcache.bin\";"'

# ---- exit status -------------------------------------------------------------------------------
while read -r wanted command; do
	"${sandbox[@]}" sh -c "$command" 2>/dev/null
	got=$?
	if ((got == wanted)); then pass "status $wanted from: $command"; else
		fail "status from '$command': wanted $wanted, got $got"
	fi
done <<'EOF'
0 true
1 false
42 exit 42
127 exec /no/such/program
137 kill -KILL $$
EOF

# ---- writes stay inside; --keep shows them --------------------------------------------------
rm -rf keep
"${sandbox[@]}" --keep keep sh -c '
	echo "10.0.0.1 SERVER" >>/etc/hosts
	mkdir -p /opt/zorvan && echo inside >/opt/zorvan/x
	rm /etc/motd' 2>/dev/null
expect "writes do not reach the machine's /etc/hosts" test "$(sha256sum /etc/hosts)" = "$hosts_sum"
expect "writes do not reach the machine's /opt/zorvan/x" test ! -e /opt/zorvan/x
expect "--keep holds the changed /etc/hosts" grep -qx '10.0.0.1 SERVER' keep/etc/hosts
expect "--keep holds the new /opt/zorvan/x" grep -qx inside keep/opt/zorvan/x
expect "--keep records a removal as a whiteout" test -c keep/etc/motd
expect "the next sandbox starts fresh" "${sandbox[@]}" sh -c '! grep -q SERVER /etc/hosts && test ! -e /opt/zorvan/x'

# ---- PID 1 ------------------------------------------------------------------------------------
expect "PID 1 is the reaper, inside the chroot" "${sandbox[@]}" sh -c '
	test "$(cat /proc/1/cmdline | tr "\0" " ")" = "/run/zorvan-sandbox-init " &&
	test "$(stat -c %d:%i /proc/1/root/)" = "$(stat -c %d:%i /)"'

# ---- start / enter / stop --------------------------------------------------------------------
state=$work/state
rm -f "$state"
if "${sandbox[@]}" --start "$state" --hostname teacher; then
	pid1=$(sed -n 's/^pid1=//p' "$state")
	unshare_pid=$(sed -n 's/^unshare=//p' "$state")
	expect "--start returns with PID 1 running" test -d "/proc/$pid1"
	expect "the machine sees nothing of a running sandbox's layers" \
		test -z "$(ls -A /var/cache/zorvan-sandbox/layers)"
	"${sandbox[@]}" --enter "$state" sh -c 'echo kept >/root/between'
	expect "a second --enter sees what the first wrote" \
		test "$("${sandbox[@]}" --enter "$state" cat /root/between)" = kept
	"${sandbox[@]}" --enter "$state" sh -c 'exit 3'
	expect "--enter passes the status on" test $? = 3
	expect "--enter uses the sandbox's host name" test "$("${sandbox[@]}" --enter "$state" hostname)" = teacher
	# An orphan that ends inside must be reaped by PID 1, not left as a zombie.
	"${sandbox[@]}" --enter "$state" sh -c '(sleep 0.2 &) ; exec true'
	reaped=0
	for _ in $(seq 50); do
		if ! "${sandbox[@]}" --enter "$state" ps -eo stat=,comm= | grep -Eq '^Z|sleep'; then
			reaped=1
			break
		fi
		sleep 0.2
	done
	expect "an orphan is reaped by PID 1" test "$reaped" = 1
	"${sandbox[@]}" --enter "$state" sh -c 'sleep 1000 >/dev/null 2>&1 &'
	"${sandbox[@]}" --stop "$state"
	expect "--stop ends PID 1" test ! -e "/proc/$pid1"
	expect "--stop ends the unshare process" sh -c "! grep -qs '^State:[^Z]*$' /proc/$unshare_pid/status"
	expect "--stop leaves no process of the sandbox" sh -c '! pgrep -f "^sleep 1000$" >/dev/null'
	expect "--stop removes the state file" test ! -e "$state"
	expect "--enter refuses a stopped sandbox" sh -c "! '$tool' --enter '$state' true 2>/dev/null"
	# A state file naming a process of the machine's own (its root is the machine's): refused.
	sleep 100 &
	machine_pid=$!
	printf 'pid1=%s\nunshare=%s\n' "$machine_pid" "$BASHPID" >"$work/machine.state"
	rm -f "$work/loose"
	expect "--enter refuses a process whose root is the machine's" \
		sh -c "! '$tool' --enter '$work/machine.state' touch '$work/loose' 2>/dev/null && test ! -e '$work/loose'"
	kill "$machine_pid"
	wait "$machine_pid" 2>/dev/null || true
	rm -f "$work/machine.state" "$work/loose"
else
	fail "--start"
fi
expect "no sandbox mount is left in the machine's namespace" \
	test "$(grep -c zorvan-sandbox /proc/mounts)" = "$mounts_before"

# ---- network ----------------------------------------------------------------------------------
expect "--net has an interface besides lo" "${sandbox[@]}" --net sh -c 'ip -o link | grep -vq ": lo:"'
expect "--net has no route out" "${sandbox[@]}" --net sh -c '! ip route get 1.1.1.1 >/dev/null 2>&1'

# Two computers on a link of their own: the joiner reaches the holder's address over TCP, every
# other address routes onto that link (where nothing leads further), and the machine never sees
# either end of it.
links_before=$(ip -o link | wc -l)
if "$sandbox" --address 192.0.2.1/24 --start "$work/lan-a.state" &&
	"$sandbox" --address 192.0.2.2/24 --join "$work/lan-a.state" --start "$work/lan-b.state"; then
	"$sandbox" --enter "$work/lan-a.state" -- sh -c \
		'python3 -c "import socket; s = socket.create_server((\"\", 7890)); s.accept()[0].sendall(b\"hello\")" >/dev/null 2>&1 </dev/null &'
	expect "--join reaches the holder's address over TCP" "$sandbox" --enter "$work/lan-b.state" -- python3 -c '
import socket, time
for _ in range(50):
    try:
        c = socket.create_connection(("192.0.2.1", 7890), 2)
        break
    except OSError:
        time.sleep(0.1)
assert c.recv(5) == b"hello"'
	expect "--address: every route on the link, eth0 for the joiner, lan0 for the holder" sh -c "
		test \"\$('$sandbox' --enter '$work/lan-b.state' -- ip -4 route show | awk '{print \$1, \$3}' | sort -u)\" = \
			\"192.0.2.0/24 eth0
default eth0\" &&
		'$sandbox' --enter '$work/lan-a.state' -- ip route show default | grep -q 'dev lan0'"
	expect "--address: the machine holds neither end of the link" test "$(ip -o link | wc -l)" = "$links_before"
	# A computer on two links, as a teacher's with the school's network and the classroom's: it
	# joins lan-a (the first, with the default route) and holds one of its own, which a third joins.
	if "$sandbox" --address 192.0.2.4/24 --join "$work/lan-a.state" --address 198.51.100.1/24 --start "$work/lan-c.state" &&
		"$sandbox" --address 198.51.100.2/24 --join "$work/lan-c.state" --no-default-route --start "$work/lan-d.state"; then
		expect "two --address: routes on both links, the default on the first" sh -c "
			test \"\$('$sandbox' --enter '$work/lan-c.state' -- ip -4 route show | awk '{print \$1, \$3}' | sort)\" = \
				\"192.0.2.0/24 eth0
198.51.100.0/24 lan0
default eth0\""
		expect "--no-default-route: the link's own route alone" sh -c "
			test \"\$('$sandbox' --enter '$work/lan-d.state' -- ip -4 route show | awk '{print \$1, \$3}')\" = '198.51.100.0/24 eth0'"
		"$sandbox" --enter "$work/lan-d.state" -- sh -c \
			'python3 -c "import socket; s = socket.create_server((\"\", 7890)); s.accept()[0].sendall(b\"hello\")" >/dev/null 2>&1 </dev/null &'
		expect "two --address: a computer joined to the second link is reached over it" "$sandbox" --enter "$work/lan-c.state" -- python3 -c '
import socket, time
for _ in range(50):
    try:
        c = socket.create_connection(("198.51.100.2", 7890), 2)
        break
    except OSError:
        time.sleep(0.1)
assert c.recv(5) == b"hello"'
	else
		fail "a sandbox joins one link and holds another"
	fi
	"$sandbox" --stop "$work/lan-d.state" 2>/dev/null
	"$sandbox" --stop "$work/lan-c.state" 2>/dev/null
else
	fail "--address and --join start two linked sandboxes"
fi
"$sandbox" --stop "$work/lan-b.state" 2>/dev/null
"$sandbox" --stop "$work/lan-a.state" 2>/dev/null
"$sandbox" --address 192.0.2.3/24 --join "$work/lan-a.state" true 2>/dev/null
expect "--join fails clearly when nothing holds the link" test $? = 125

# ---- X display ---------------------------------------------------------------------------------
# A display that wants a cookie, so the copied XAUTHORITY file is what lets a client in.
# xdotool asks the display for its size: a small X client that the test roots have too.
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xauth >/dev/null; then
	screen=150
	while [[ -e /tmp/.X11-unix/X$screen || -e /tmp/.X$screen-lock ]]; do screen=$((screen + 1)); done
	cookie=$work/Xauthority
	rm -f "$cookie"
	xauth -f "$cookie" add ":$screen" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" 2>/dev/null
	Xvfb ":$screen" -auth "$cookie" -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
	xvfb=$!
	for _ in $(seq 100); do [[ -S /tmp/.X11-unix/X$screen ]] && break; sleep 0.1; done
	for net in "" --net; do
		expect "--x11 ${net:+$net }reaches the display with the copied cookie" \
			env DISPLAY=":$screen" XAUTHORITY="$cookie" "${sandbox[@]}" --x11 $net \
			sh -c 'test "$DISPLAY" = ":'$screen'" && xdotool getdisplaygeometry >/dev/null'
	done
	expect "--x11 without the cookie is turned away (the display checks)" \
		env -u XAUTHORITY DISPLAY=":$screen" "${sandbox[@]}" --x11 sh -c '! xdotool getdisplaygeometry >/dev/null 2>&1'
	kill "$xvfb"
	wait "$xvfb" 2>/dev/null
else
	echo "skip: --x11 (no Xvfb, xdotool or xauth)"
fi

# ---- refusals ---------------------------------------------------------------------------------
message=$(setpriv --reuid=65534 --regid=65534 --clear-groups "${sandbox[@]}" true 2>&1)
status=$?
expect "refuses to run without root" test "$status" -ne 0 -a -n "$message"

# ---- packages -----------------------------------------------------------------------------------
rm -rf pkg && mkdir -p pkg/DEBIAN pkg/opt/zorvan
printf '%s\n' 'Package: zorvan-sandbox-probe' 'Version: 1.0' 'Architecture: all' \
	'Maintainer: Zorvan tests <root@localhost>' 'Description: sandbox probe' >pkg/DEBIAN/control
echo probe >pkg/opt/zorvan/probe
dpkg-deb -b pkg probe.deb >/dev/null
expect "--deb installs the package and lays /opt/zorvan only as the package does" \
	"${sandbox[@]}" --deb probe.deb sh -c '
		dpkg-query -W -f="\${Status}" zorvan-sandbox-probe | grep -qx "install ok installed" &&
		test "$(ls -A /opt/zorvan)" = probe'
sed -i '$a Depends: zorvan-no-such-package' pkg/DEBIAN/control
dpkg-deb -b pkg broken.deb >/dev/null
"${sandbox[@]}" --deb broken.deb true 2>/dev/null
expect "--deb fails clearly when the package does not install" test $? = 125

cache=$work/apt-cache
mkdir -p "$cache"
apt_log=$("${sandbox[@]}" --apt-cache "$cache" sh -c '
	apt-get install -y --no-install-recommends hello 2>&1 && dpkg -s hello >/dev/null && hello')
apt_status=$?
if ((apt_status != 0)) && grep -Eq 'Failed to fetch|Temporary failure resolving|Could not connect' <<<"$apt_log"; then
	echo "skip: apt inside (the Debian mirror is not reachable)"
else
	expect "apt installs a package inside" test "$apt_status" = 0
	expect "apt keeps the download in the --apt-cache folder" test -n "$(compgen -G "$cache/hello_*.deb")"
	expect "hello is not installed on the machine" sh -c '! dpkg -s hello >/dev/null 2>&1'
fi

# ---- the machine, once more ----------------------------------------------------------------
expect "the machine's /etc/hosts is byte-identical" test "$(sha256sum /etc/hosts)" = "$hosts_sum"
expect "the machine's /opt/zorvan is as before" test "$(find /opt -maxdepth 1 -name zorvan)" = "$opt_before"

if [[ -n $root ]]; then
	expect "--root: the root's /etc/hosts is unchanged" test "$(sha256sum <"$root/etc/hosts")" = "$root_hosts_sum"
	changed=$(find "$root" -xdev -newer "$root_stamp" -print -quit)
	expect "--root: nothing in the root changed${changed:+ (first: $changed)}" test -z "$changed"
fi

echo "$failures failure(s)"
((failures == 0))
