#!/bin/bash
# bench/diagnose.sh RUNS ZORVAN BENCH_COMMANDS: inside a sandbox computer with its own network
# (tools/sandbox --net --layout), prints two rows of bench/run's table:
#  - diagnose on a connected pupil (root's "socat" holding a connection to the teacher on
#    127.0.0.7:789) against dpkg-query -W epoptes-client, interleaved, medians of RUNS;
#  - diagnose with the teacher's port dropped (192.0.2.1 on the sandbox's veth answers nothing:
#    a fixed neighbour entry sends its frames where no computer takes them, as a drop rule does)
#    against the kernel's own connect to it, run once alongside.
set -euo pipefail
runs=$1 zorvan=$2 commands=$3
[ -e /run/zorvan-sandbox ] || { echo "bench/diagnose.sh: only inside a sandbox computer" >&2; exit 2; }

ms() { echo $(($(date +%s%N) / 1000000)); }

ip addr add 192.0.2.11/24 dev zorvan0
ip neigh replace 192.0.2.1 lladdr 02:00:00:00:00:01 dev zorvan0 nud permanent
# The kernel's own connect, without a bound of its own: SYN retries, over two minutes.
(
	start=$(ms)
	python3 -c 'import socket; s = socket.socket(); s.connect(("192.0.2.1", 789))' 2>/dev/null || true
	echo $(($(ms) - start)) >/tmp/kernel-connect.ms
) &
kernel=$!

# A pupil pointed at 127.0.0.7 and connected to it.
mkdir -p /usr/share/epoptes-client /etc/epoptes
echo "certificate" >/etc/epoptes/server.crt
printf '127.0.0.7' >/opt/zorvan/ip.txt
printf '127.0.0.1 localhost\n127.0.0.7 SERVER\n' >/etc/hosts
python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.7", 789)); s.listen(8)
time.sleep(600)' &
listener=$!
for _ in $(seq 100); do grep -q ':0315 00000000:0000 0A' /proc/net/tcp && break; sleep 0.05; done
bash -c 'exec -a socat python3 -c "import socket, time; s = socket.create_connection((\"127.0.0.7\", 789)); time.sleep(600)" "EXEC:bash -c \\\"exec -a epoptes-client sh\\\""' &
client=$!
for _ in $(seq 100); do grep -q ' 0700007F:0315 01 ' /proc/net/tcp && break; sleep 0.05; done
said=$("$zorvan" diagnose --json || true)
grep -q '"connected":true' <<<"$said" || { echo "bench/diagnose.sh: the pupil is not connected: $said" >&2; exit 1; }
read -r ours base _ < <("$commands" "$runs" "$zorvan" diagnose --json -- dpkg-query -W epoptes-client)
printf 'diagnose: connected pupil, exec to exit vs dpkg-query -W epoptes-client\t%s\t%s\tms\tratio\t0.5\n' "$ours" "$base"
kill "$client" "$listener"
wait "$client" "$listener" 2>/dev/null || true

# The teacher's port dropped.
printf '192.0.2.1' >/opt/zorvan/ip.txt
printf '127.0.0.1 localhost\n192.0.2.1 SERVER\n' >/etc/hosts
said=$("$zorvan" diagnose --json || true)
grep -q '"cause":"teacher-unreachable"' <<<"$said" || { echo "bench/diagnose.sh: not teacher-unreachable: $said" >&2; exit 1; }
times=()
for _ in 1 2 3 4 5; do
	start=$(ms)
	"$zorvan" diagnose --json >/dev/null || true
	times+=($(($(ms) - start)))
done
dropped=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
wait "$kernel"
printf "diagnose: teacher's port dropped, exec to exit vs the kernel's own connect\t%s\t%s\tms\tabs\t5000\n" \
	"$dropped" "$(cat /tmp/kernel-connect.ms)"
