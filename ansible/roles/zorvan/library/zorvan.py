# The whole of one computer's work in one round trip: the zorvan package where it is missing
# (or not the controller's version), then each command of zorvan's with --json, in order, until
# one fails, then on a pupil its epoptes-client started where systemd runs and it does not.
# "Nothing to do" is the command's own decision, and so is what the computer holds: each command's
# report carries zorvan's status, and install-client itself restarts a client it changed. Only
# whether Zorvan is there, at which version, is asked of dpkg: before it is, no zorvan can answer.
# In check mode each command gets --check, and a computer still without Zorvan reports the change
# it would make.
import json

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: zorvan
short_description: Runs zorvan's commands with --json on the computer, after installing the package
description:
  - Installs the zorvan package first where O(install) asks for it and it is missing, or where
    O(version) is given and another version is installed (from the file O(deb), or from the
    computer's apt sources).
  - Runs each of O(commands) as C(zorvan COMMAND --json [--check] ARG...), stopping at the first
    that fails; its message and reason become the task's message.
options:
  commands: {type: list, elements: list, required: true, description: "Each a command and its arguments."}
  stdin: {type: str, default: "", description: "Given to every command on standard input."}
  install: {type: bool, default: false, description: "Install zorvan where it is missing."}
  version: {type: str, default: "", description: "The version the controller's package has."}
  deb: {type: str, default: "", description: "That package, copied onto the computer."}
  refused: {type: str, default: "", description: "Why the computer cannot be set up, found on the controller; the task fails with it."}
author: Zorvan developers
"""


EPOPTES = ("epoptes", "epoptes-client")
# dpkg's states in which something of a package is on the computer (config-files: only its
# configuration, which zorvan's removals leave too).
PRESENT = {"installed", "triggers-awaited", "triggers-pending", "unpacked", "half-installed", "half-configured"}
CLIENT_UNIT = "epoptes-client"


def packages(module):
    """{package: (state, version)} of zorvan, and of the Epoptes packages a zorvan removed by hand
    left behind, as dpkg knows them."""
    # dpkg-query exits 1 when one of them is unknown, and still lists the others.
    _, out, _ = module.run_command(["dpkg-query", "--show", "--showformat=${Package} ${db:Status-Status} ${Version}\n",
                                    "zorvan", *EPOPTES])
    found = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 2:
            found[fields[0]] = (fields[1], fields[2] if len(fields) > 2 else "")
    return found


def failure(report, rc, err):
    if isinstance(report, dict) and report.get("message"):
        return report["message"] + ((" " + report["reason"]) if report.get("reason") else "")
    return "zorvan: exit status %d %s" % (rc, err.strip())


def main():
    module = AnsibleModule(
        argument_spec=dict(
            commands=dict(type="list", elements="list", required=True),
            stdin=dict(type="str", default=""),
            install=dict(type="bool", default=False),
            version=dict(type="str", default=""),
            deb=dict(type="str", default=""),
            refused=dict(type="str", default=""),
        ),
        supports_check_mode=True,
    )
    p = module.params
    result = dict(changed=False, reports=[], client_changed=False, restarted=False, started=False)
    if p["refused"]:
        module.fail_json(msg=p["refused"], **result)
    found = packages(module)
    state, installed = found.get("zorvan", ("not-installed", ""))
    if state != "installed" or (p["install"] and p["version"] and installed != p["version"]):
        # A removal works with any version, and where Zorvan was removed by hand it comes back
        # for what is left of Epoptes.
        left = [name for name in EPOPTES if found.get(name, ("",))[0] in PRESENT]
        if not p["install"]:
            if not left:
                module.exit_json(msg="Neither Zorvan nor a part of Epoptes is installed: nothing to remove", **result)
            result["msg"] = "Zorvan was not installed; installed to remove " + ", ".join(left)
        if module.check_mode:
            # What the commands would do cannot be asked of a zorvan not (yet) there: all of it.
            result.update(changed=True, client_changed=any(c[:1] == ["install-client"] for c in p["commands"]),
                          msg="zorvan %swould be installed, then: %s" % (
                              p["version"] + " " if p["version"] else "", "; ".join(" ".join(c) for c in p["commands"])))
            module.exit_json(**result)
        if p["version"] and not p["deb"]:
            # The action plugin copies the controller's package over and calls again.
            module.exit_json(needs_package=True, **result)
        argv = ["apt-get", "install", "--yes"] + (["--allow-downgrades", p["deb"]] if p["deb"] else ["zorvan"])
        rc, out, err = module.run_command(argv, environ_update={"DEBIAN_FRONTEND": "noninteractive"})
        if rc != 0:
            module.fail_json(msg="apt-get could not install zorvan (exit status %d): %s" % (rc, err.strip()),
                             stdout=out, **result)
        result["changed"] = True
    status = {}
    for command in p["commands"]:
        argv = ["zorvan", command[0], "--json"] + (["--check"] if module.check_mode else []) + command[1:]
        rc, out, err = module.run_command(argv, data=p["stdin"], binary_data=True)
        try:
            report = json.loads(out)
        except ValueError:
            report = None
        result["reports"].append(report if isinstance(report, dict) else {"stdout": out})
        if rc != 0:
            module.fail_json(msg=failure(report, rc, err), rc=rc, cmd=argv, stderr=err, **result)
        if isinstance(report, dict) and isinstance(report.get("status"), dict):
            status = report["status"]
        if isinstance(report, dict) and report.get("changed"):
            result["changed"] = True
            result["client_changed"] |= command[0] == "install-client"
            if module.check_mode:
                # A later command stands on this one's work (add-user on the server part):
                # asked now, it would answer for a computer this run would not leave.
                break
    # A client install-client changed it restarted itself where systemd runs (socat looks SERVER
    # up only once); one that is set up but not running is started, a change of its own. Without
    # systemd (a sandbox, a container) nothing starts it but a reboot.
    pupil = any(c[:1] == ["install-client"] for c in p["commands"])
    client = status.get("client") or {}
    if pupil and client.get("systemd") and result["client_changed"]:
        result["restarted"] = not module.check_mode
    elif pupil and client.get("systemd") and client.get("installed") and not client.get("running", True):
        result.update(changed=True, started=True, msg="epoptes-client was not running: " + (
            "it would be started" if module.check_mode else "started"))
        if not module.check_mode:
            rc, _, err = module.run_command(["systemctl", "restart", CLIENT_UNIT])
            if rc != 0:
                module.fail_json(msg="systemctl could not start %s: %s" % (CLIENT_UNIT, err.strip()), **result)
            result["restarted"] = True
    module.exit_json(**result)


if __name__ == "__main__":
    main()
