#!/usr/bin/python3
"""The teacher's address the role gives the pupils, on sandbox computers with the real packages:
classroom.yml run on the teacher's computer (listed by name, so its own routing decides), whose
networks are first the school's (198.51.100.0/24, holding the default route: what Ansible's
facts call its address) and the classroom's (192.0.2.0/24), then the classroom's alone with no
default route at all. Each time the pupil is pointed at 192.0.2.1, and its root epoptes-client,
started by the role, shows up in the teacher's daemon's own list.

A stand-in systemctl on the pupil (and /run/systemd/system) starts and stops epoptes-client as
its unit does (its own session; SIGQUIT to its process group), so the role's restart and start
are seen: a client stopped is started by the next run, reported as a change, and the run after
that changes nothing. Last, with Zorvan removed from the pupil by hand and epoptes-client left,
zorvan_state=absent installs Zorvan again and removes the client part.

Usage: teacher_address.py BUILD_DIR SOURCE_DIR VERSION
"""
import os
import re
import sys

import computers
from computers import Abort, Computer, check, eventually, failures, log, same, server_lines

ARGS = computers.command_line(__doc__)
BUILD, SOURCE, DEB = ARGS.build, ARGS.source, ARGS.deb
WORK = os.path.join(BUILD, "classroom-teacher-address-run")
CACHE = os.path.join(BUILD, "classroom-apt")  # the classroom tests' shared download cache

TEACHER, SCHOOL_ADDRESS, CLASS_ADDRESS = "ta-teacher", "198.51.100.2", "192.0.2.1"
PUPIL, PUPIL_ADDRESS = "ta-pc1", "192.0.2.11"
ACCOUNT = "uchitel"
PLAYBOOKS = "/usr/share/zorvan/ansible"
INVENTORY = "/root/classroom.ini"
RECAP = re.compile(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", re.M)

# Where the machinery runs systemd, the role restarts the unit; here this plays systemd's part.
SYSTEMCTL = b"""#!/bin/sh
echo "systemctl $*" >>/tmp/systemctl.log
case $2 in epoptes-client | epoptes-client.service) ;; *) exit 0 ;; esac
running() { [ -e /tmp/client.pgid ] && kill -0 "-$(cat /tmp/client.pgid)" 2>/dev/null; }
stop() { running && kill -QUIT "-$(cat /tmp/client.pgid)"; rm -f /tmp/client.pgid; }
case $1 in
stop) stop; exit 0 ;;
start) running && exit 0 ;;
restart) stop ;;
*) exit 0 ;;
esac
# As systemd starts a unit: every signal at its default, whatever its caller ignored (a tool
# started through Zorvan's runner keeps SIGQUIT ignored where Zorvan's caller ignored it).
setsid env --default-signal /usr/sbin/epoptes-client </dev/null >>/tmp/epoptes-client.log 2>&1 &
echo $! >/tmp/client.pgid
"""


class Room:
    def __init__(self):
        self.school = Computer("ta-school", "ta-school", cache=False, address="198.51.100.1")
        # The school's link first (the default route), then the classroom's, which it holds.
        self.teacher = Computer(TEACHER, TEACHER, address=SCHOOL_ADDRESS, join=self.school, deb=DEB,
                                links=["--address", "%s/%d" % (CLASS_ADDRESS, computers.LAN_PREFIX)])
        self.pupil = None

    def start(self):
        self.school.start()
        self.teacher.start()
        self.key = computers.controller_key(self.teacher)
        self.teacher.run("adduser", "--disabled-password", "--gecos", "", ACCOUNT)
        self.teacher.put_helper("epoptes_query.py", computers.EPOPTES_QUERY)
        self.teacher.put(INVENTORY, (
            "[teacher]\n%s ansible_connection=local zorvan_accounts=\"['%s']\"\n\n[pupils]\n%s ansible_host=%s\n\n"
            "[all:vars]\nansible_user=root\nansible_python_interpreter=/usr/bin/python3\nansible_pipelining=true\n"
            % (TEACHER, ACCOUNT, PUPIL, PUPIL_ADDRESS)).encode(), "0644")
        self.serve_like_systemd()
        self.fresh_pupil()

    def fresh_pupil(self):
        if self.pupil:
            self.pupil.stop()
        self.pupil = Computer(PUPIL, PUPIL, address=PUPIL_ADDRESS, join=self.teacher)
        self.pupil.start()
        computers.serve_ssh(self.pupil, self.key)
        computers.know_hosts(self.teacher, PUPIL_ADDRESS)
        self.pupil.sh("mkdir -p /run/systemd/system")
        self.pupil.put("/usr/local/sbin/systemctl", SYSTEMCTL)

    def serve_like_systemd(self):
        computers.serve_like_systemd(self.teacher, "epoptesd.log")

    def all(self):
        return [c for c in (self.pupil, self.teacher, self.school) if c]

    def playbook(self, *args):
        argv = ["env", "ANSIBLE_CONFIG=%s/ansible.cfg" % PLAYBOOKS, "ANSIBLE_NOCOLOR=1", "ansible-playbook",
                "-i", INVENTORY, PLAYBOOKS + "/classroom.yml", "-e", "zorvan_deb=" + DEB, *args]
        result = self.teacher.run(*argv, check=False)
        output = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
        computers.keep_playbook_output(argv, output)
        recap = {m[0]: int(m[2]) for m in RECAP.findall(output)}
        log("classroom.yml %s: exit %d; changed %s" % (" ".join(args), result.returncode, recap))
        return result.returncode, output, recap


def listed(room):
    """Whether the teacher's daemon lists the pupil's root client, asked as the teacher's account."""
    return computers.find_client(room.teacher, ACCOUNT, hostname=PUPIL, uid="0") is not None


def starts(room):
    return room.pupil.out("grep -c '^systemctl restart epoptes-client$' /tmp/systemctl.log").strip() or "0"


def pointed_and_connected(room, what):
    same("%s: the pupil's one SERVER line names the teacher's classroom address" % what,
         [CLASS_ADDRESS + " SERVER"], [l for _, l in server_lines(room.pupil)])
    check("%s: the role started the pupil's epoptes-client" % what, int(starts(room)) >= 1,
          room.pupil.out("cat /tmp/systemctl.log"))
    check("%s: the teacher's daemon lists the pupil's root client" % what, eventually(lambda: listed(room), 60, 1),
          room.pupil.out("cat /tmp/epoptes-client.log"))


def two_networks(room):
    facts = room.teacher.out("ansible -i %s %s -m ansible.builtin.setup -a filter=ansible_default_ipv4 2>&1"
                             % (INVENTORY, TEACHER))
    check("two networks: Ansible's facts give the teacher's school address as its own",
          '"address": "%s"' % SCHOOL_ADDRESS in facts, facts)
    status, output, _ = room.playbook()
    if not check("two networks: classroom.yml succeeds", status == 0, output[-3000:]):
        raise Abort("the classroom was not set up")
    pointed_and_connected(room, "two networks")


def client_stopped(room):
    room.pupil.run("systemctl", "stop", "epoptes-client")
    check("client stopped: the daemon drops it", eventually(lambda: not listed(room), 60, 1))
    before = int(starts(room))
    status, output, recap = room.playbook()
    check("client stopped: classroom.yml succeeds", status == 0, output[-3000:])
    same("client stopped: the pupil alone changed", {TEACHER: 0, PUPIL: 1}, recap)
    same("client stopped: the role started it once", before + 1, int(starts(room)))
    check("client stopped: the daemon lists it again", eventually(lambda: listed(room), 60, 1))
    status, output, recap = room.playbook()
    same("client running: the next run changes nothing", (0, {TEACHER: 0, PUPIL: 0}), (status, recap))


def isolated(room):
    # The school's link taken away: the classroom's alone, and no default route anywhere.
    room.teacher.run("ip", "link", "del", "eth0")
    same("isolated: the teacher has no default route", "", room.teacher.out("ip -4 route show default"))
    room.fresh_pupil()
    status, output, _ = room.playbook()
    if not check("isolated: classroom.yml succeeds", status == 0, output[-3000:]):
        raise Abort("the isolated classroom was not set up")
    check("isolated: no word of a missing teacher", "Set zorvan_teacher_address" not in output)
    pointed_and_connected(room, "isolated")


def zorvan_removed_by_hand(room):
    room.pupil.sh("DEBIAN_FRONTEND=noninteractive dpkg -r zorvan >/tmp/zorvan-removal.log 2>&1")
    same("removed by hand: epoptes-client stays", "install ok installed", room.pupil.package_status("epoptes-client"))
    status, output, _ = room.playbook("-e", "zorvan_state=absent")
    check("removed by hand: zorvan_state=absent succeeds", status == 0, output[-3000:])
    check("removed by hand: no word of nothing to remove", "nothing of it to remove" not in output and "nothing to remove" not in output, output[-3000:])
    check("removed by hand: epoptes-client is removed",
          room.pupil.package_status("epoptes-client") != "install ok installed",
          room.pupil.package_status("epoptes-client"))
    same("removed by hand: no SERVER line", [], server_lines(room.pupil))


def main():
    computers.begin(SOURCE, WORK, CACHE, DEB, BUILD)
    computers.prefetch(computers.install_steps(DEB))
    room = Room()
    try:
        try:
            room.start()
            two_networks(room)
            client_stopped(room)
            isolated(room)
            zorvan_removed_by_hand(room)
        except Abort as e:
            check("the test ran to its end", False, e)
    finally:
        computers.stop_all(room.all())
    log("%d check(s) failed; Ansible's output in %s/ansible-*.log" % (len(failures), WORK))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
