# classroom-check.yml's question to one computer: `zorvan diagnose --json`, and on a pupil that
# says it is connected, the addresses its connections to the teacher's port leave from (the
# teacher may see it at another address than the inventory's). Changes nothing and never fails:
# what it found is the answer, read on the controller.
# The check asks only pupils the teacher does not list. Such a pupil's connection may be one
# epoptes-client is still opening: socat tries once a minute, and with a certificate other than
# the teacher's the handshake then fails. That connection is gone within a moment, so a pupil
# that says it is connected is asked again, a second apart, a few times.
import ipaddress
import json
import socket
import struct
import time

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: zorvan_diagnose
short_description: Asks zorvan diagnose --json on the computer why it is not connected (or not serving)
description:
  - Runs C(zorvan diagnose --json) and returns its object as RV(diagnosis); without zorvan, or
    with a zorvan that cannot diagnose, the cause C(zorvan-not-installed).
  - Where the pupil says it is connected, RV(sources) holds the local addresses of the TCP
    connections to the teacher's address and port.
options: {}
author: Zorvan developers
"""

ESTABLISHED = "01"
ASKED_WHILE_CONNECTED = 3


def says_connected(diagnosis):
    """Whether zorvan diagnose's object is a pupil's that says it is connected."""
    return isinstance(diagnosis, dict) and diagnosis.get("role") == "pupil" and bool(diagnosis.get("connected"))


def hex_address(text):
    """An address of /proc/net/tcp or tcp6: the kernel's words in host byte order."""
    raw = bytes.fromhex(text)
    if len(raw) == 4:
        return str(ipaddress.ip_address(struct.pack("=I", struct.unpack(">I", raw)[0])))
    address = ipaddress.ip_address(b"".join(struct.pack("=I", w) for w in struct.unpack(">4I", raw)))
    return str(address.ipv4_mapped or address)


def sources(teacher, port):
    """The local addresses of the established connections to teacher:port."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) < 4 or fields[3] != ESTABLISHED:
                continue
            local, remote = fields[1].split(":"), fields[2].split(":")
            if int(remote[1], 16) == port and hex_address(remote[0]) == teacher:
                address = hex_address(local[0])
                if address not in found:
                    found.append(address)
    return found


def main():
    module = AnsibleModule(argument_spec={}, supports_check_mode=True)
    zorvan = module.get_bin_path("zorvan")
    if not zorvan:
        module.exit_json(changed=False, diagnosis={
            "cause": "zorvan-not-installed",
            "reason": "На компьютере нет Zorvan (%s): classroom.yml установит его" % socket.gethostname()})
    for asked in range(ASKED_WHILE_CONNECTED):
        if asked:
            time.sleep(1)
        rc, out, err = module.run_command([zorvan, "diagnose", "--json"])
        try:
            diagnosis = json.loads(out)
        except ValueError:
            diagnosis = None
        if not says_connected(diagnosis):
            break
    if not isinstance(diagnosis, dict) or diagnosis.get("command") != "diagnose":
        if rc == 2:  # a usage error: a zorvan older than its command diagnose
            module.exit_json(changed=False, diagnosis={
                "cause": "zorvan-not-installed",
                "reason": "Установленный Zorvan не знает команды diagnose: обновите его (classroom.yml "
                          "с zorvan_deb)"})
        module.exit_json(changed=False, msg="zorvan diagnose: exit status %d %s" % (rc, (err or out).strip()))
    result = dict(changed=False, diagnosis=diagnosis, sources=[])
    if says_connected(diagnosis) and diagnosis.get("teacher"):
        try:
            teacher = str(ipaddress.ip_address(diagnosis["teacher"]))
            result["sources"] = sources(teacher, int(diagnosis.get("port") or 789))
        except ValueError:
            pass
    module.exit_json(**result)


if __name__ == "__main__":
    main()
