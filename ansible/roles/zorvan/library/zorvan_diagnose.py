# classroom-check.yml's question to one computer: `zorvan diagnose --json`, whose answer on a pupil
# that says it is connected also names the addresses its connections to the teacher's port leave
# from (the teacher may see it at another address than the inventory's). Changes nothing and never
# fails: what it found is the answer, read on the controller.
# The check asks only pupils the teacher does not list. Such a pupil's connection may be one
# epoptes-client is still opening: socat tries once a minute, and with a certificate other than
# the teacher's the handshake then fails. That connection is gone within a moment, so a pupil
# that says it is connected is asked again, a second apart, a few times.
import json
import socket
import time

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: zorvan_diagnose
short_description: Asks zorvan diagnose --json on the computer why it is not connected (or not serving)
description:
  - Runs C(zorvan diagnose --json) and returns its object as RV(diagnosis); without zorvan, or
    with a zorvan that cannot diagnose, the cause C(zorvan-not-installed).
  - Where the pupil says it is connected, RV(sources) holds the local addresses of its TCP
    connections to the teacher's address and port, as zorvan diagnose names them.
options: {}
author: Zorvan developers
"""

ASKED_WHILE_CONNECTED = 3


def says_connected(diagnosis):
    """Whether zorvan diagnose's object is a pupil's that says it is connected."""
    return isinstance(diagnosis, dict) and diagnosis.get("role") == "pupil" and bool(diagnosis.get("connected"))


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
    sources = diagnosis.get("sources") if says_connected(diagnosis) else None
    module.exit_json(changed=False, diagnosis=diagnosis, sources=sources if isinstance(sources, list) else [])


if __name__ == "__main__":
    main()
