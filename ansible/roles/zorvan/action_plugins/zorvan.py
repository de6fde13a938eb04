# The controller's half of the module zorvan: with `refused`, the task fails without a word to
# the computer; with `deb`, a package file on the controller, it
# passes that package's version, and copies the file over only when the computer answers that
# it needs it (a computer already up to date costs one round trip, and no copy is left behind).
import subprocess

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase

_versions = {}


def deb_version(path):
    if path not in _versions:
        run = subprocess.run(["dpkg-deb", "--field", path, "Version"], capture_output=True, text=True)
        if run.returncode != 0:
            raise AnsibleActionFail("Cannot read the package %s: %s" % (path, run.stderr.strip()))
        _versions[path] = run.stdout.strip()
    return _versions[path]


class ActionModule(ActionBase):
    _supports_check_mode = True
    _supports_async = False

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        args = dict(self._task.args)
        if args.get("refused"):
            # Found on the controller: the computer is not even asked (it may not be reachable).
            result.update(failed=True, changed=False, msg=args["refused"])
            return result
        deb = args.pop("deb", "") or ""
        if deb:
            deb = self._find_needle("files", deb) if not deb.startswith("/") else deb
            args["version"] = deb_version(deb)
        result.update(self._execute_module(module_name="zorvan", module_args=args, task_vars=task_vars))
        if result.pop("needs_package", False):
            folder = self._make_tmp_path()
            try:
                remote = self._connection._shell.join_path(folder, "zorvan.deb")
                self._transfer_file(deb, remote)
                self._fixup_perms2((folder, remote))
                args["deb"] = remote
                result.update(self._execute_module(module_name="zorvan", module_args=args, task_vars=task_vars))
            finally:
                self._remove_tmp_path(folder)
        return result
