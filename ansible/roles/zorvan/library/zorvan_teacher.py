# What the pupils are given, read on the teacher's computer in one round trip: its certificate
# with the key of its repository of the room's packages beside it (armoured), and the address each pupil is to reach it at. That is the teacher's inventory address where it
# is an IPv4 address other than loopback; otherwise the address the teacher's own routing takes
# towards that pupil (as `ip -4 route get PUPIL` says in `src`), which on a teacher with two
# networks is its address on the pupils' one, default route or none.
import base64
import ipaddress
import socket

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: zorvan_teacher
short_description: Reads on the teacher's computer what the pupils are given
description:
  - Returns the teacher's certificate (base64, empty where there is none) and, for each pupil,
    the teacher's address it is to connect to, or why none can be found. Changes nothing.
options:
  address: {type: str, default: "", description: "The teacher's inventory address (ansible_host or its name)."}
  pupils: {type: dict, default: {}, description: "Each pupil's inventory name and its address or name."}
  certificate: {type: path, default: /etc/epoptes/server.crt, description: "The teacher's certificate."}
  room_key: {type: path, default: /var/lib/zorvan/room/repository/zorvan-room.asc,
             description: "The key the teacher's repository of the room's packages is signed with, armoured."}
author: Zorvan developers
"""

EPOPTES_PORT = 789


def usable(text):
    """The IPv4 address `text` names, where pupils could connect to it; else None."""
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        return None
    if address.version == 6:
        address = address.ipv4_mapped
    if address is None or address.is_loopback or address.is_unspecified or address.is_multicast:
        return None
    return str(address)


def source_towards(pupil, target):
    """(the teacher's address towards `target`, None) or (None, why there is none)."""
    try:
        address = socket.getaddrinfo(target, EPOPTES_PORT, socket.AF_INET, socket.SOCK_DGRAM)[0][4][0]
    except socket.gaierror as e:
        return None, "the teacher's computer finds no IPv4 address for %s (%s): %s" % (pupil, target, e.strerror)
    # A datagram socket's connect only asks the routing table; nothing is sent.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect((address, EPOPTES_PORT))
        except OSError as e:
            return None, "the teacher's computer has no route to %s (%s): %s" % (pupil, address, e.strerror)
        return s.getsockname()[0], None


def main():
    module = AnsibleModule(
        argument_spec=dict(
            address=dict(type="str", default=""),
            pupils=dict(type="dict", default={}),
            certificate=dict(type="path", default="/etc/epoptes/server.crt"),
            room_key=dict(type="path", default="/var/lib/zorvan/room/repository/zorvan-room.asc"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    try:
        with open(p["certificate"], "rb") as f:
            pem = f.read()
        # The room's key goes beside it, so each pupil pins both from one --certificate.
        try:
            with open(p["room_key"], "rb") as f:
                pem += b"\n" + f.read()
        except FileNotFoundError:
            pass
        certificate = base64.b64encode(pem).decode()
    except FileNotFoundError:
        certificate = ""
    except OSError as e:
        module.fail_json(msg="Cannot read %s: %s" % (e.filename, e.strerror))
    addresses, causes = {}, {}
    inventory = usable(p["address"])
    for pupil, target in p["pupils"].items():
        if inventory:
            addresses[pupil] = inventory
            continue
        address, cause = source_towards(pupil, str(target))
        if address:
            addresses[pupil] = address
        else:
            causes[pupil] = cause
    module.exit_json(changed=False, certificate=certificate, addresses=addresses, causes=causes,
                     taken="inventory" if inventory else "route")


if __name__ == "__main__":
    main()
