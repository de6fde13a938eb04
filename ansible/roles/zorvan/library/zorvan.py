# The whole of one computer's work in one round trip: the zorvan package where it is missing
# (or not the controller's version), then each command of zorvan's with --json, in order, until
# one fails. "Nothing to do" is the command's own decision; in check mode each command gets
# --check, and a computer still without Zorvan reports the change it would make.
import json
import os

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
  restart_client: {type: bool, default: false, description: "Restart epoptes-client where systemd runs once install-client changed something."}
author: Zorvan developers
"""


def package_status(module):
    rc, out, _ = module.run_command(["dpkg-query", "--show", "--showformat=${db:Status-Abbrev}${Version}", "zorvan"])
    if rc != 0 or not out.startswith("ii"):
        return None
    return out[3:].strip()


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
            restart_client=dict(type="bool", default=False),
        ),
        supports_check_mode=True,
    )
    p = module.params
    result = dict(changed=False, reports=[], client_changed=False, restarted=False)
    installed = package_status(module)
    if installed is None or (p["install"] and p["version"] and installed != p["version"]):
        if not p["install"]:
            module.exit_json(msg="Zorvan is not installed: nothing of it to remove", **result)
        if module.check_mode:
            # What the commands would do cannot be asked of a zorvan not (yet) there: all of it.
            result.update(changed=True, client_changed=any(c[:1] == ["install-client"] for c in p["commands"]),
                          msg="zorvan %s would be installed, then: %s" % (
                              p["version"], "; ".join(" ".join(c) for c in p["commands"])))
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
        if isinstance(report, dict) and report.get("changed"):
            result["changed"] = True
            result["client_changed"] |= command[0] == "install-client"
            if module.check_mode:
                # A later command stands on this one's work (add-user on the server part):
                # asked now, it would answer for a computer this run would not leave.
                break
    if result["client_changed"] and p["restart_client"] and not module.check_mode \
            and os.path.isdir("/run/systemd/system"):
        rc, _, err = module.run_command(["systemctl", "restart", "epoptes-client"])
        if rc != 0:
            module.fail_json(msg="systemctl could not restart epoptes-client: " + err.strip(), **result)
        result["restarted"] = True
    module.exit_json(**result)


if __name__ == "__main__":
    main()
