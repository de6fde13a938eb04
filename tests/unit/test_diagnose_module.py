#!/usr/bin/python3
"""The check's question to a pupil (the role's module zorvan_diagnose), run as Ansible runs it,
with a stand-in zorvan on PATH that answers from a script of answers: a pupil that says it is
connected is asked again, and a connection that was only a moment's (a handshake about to fail)
gives way to the cause; one that stays is the answer after three asks."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

MODULE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ansible", "roles", "zorvan", "library",
                      "zorvan_diagnose.py")
CONNECTED = {"command": "diagnose", "role": "pupil", "connected": True, "teacher": "127.0.0.1", "port": 789}
MISMATCH = {"command": "diagnose", "role": "pupil", "connected": False, "cause": "certificate-mismatch",
            "reason": "другой сертификат"}
# Prints the next of its answers (the last one again once they run out) and counts its calls.
STAND_IN = """#!/bin/sh
here=$(dirname "$0")
n=$(cat "$here/calls" 2>/dev/null || echo 0)
echo $((n + 1)) >"$here/calls"
line=$((n + 1)); total=$(wc -l <"$here/answers")
[ "$line" -le "$total" ] || line=$total
sed -n "${line}p" "$here/answers"
[ "$(sed -n "${line}p" "$here/answers" | grep -c '"cause"')" = 0 ]
"""


def ask(answers):
    """The module's answer and how many times it asked zorvan diagnose."""
    with tempfile.TemporaryDirectory() as bin_dir:
        with open(os.path.join(bin_dir, "answers"), "w") as f:
            f.write("".join(json.dumps(a) + "\n" for a in answers))
        zorvan = os.path.join(bin_dir, "zorvan")
        with open(zorvan, "w") as f:
            f.write(STAND_IN)
        os.chmod(zorvan, 0o755)
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        result = subprocess.run([sys.executable, "-B", MODULE], input=json.dumps({"ANSIBLE_MODULE_ARGS": {}}),
                                capture_output=True, text=True, env=env, timeout=60)
        with open(os.path.join(bin_dir, "calls")) as f:
            return json.loads(result.stdout), int(f.read())


class AskedWhileConnected(unittest.TestCase):
    def test_answers(self):
        # (zorvan diagnose's answers in turn, the cause reported, connected, times asked)
        cases = [
            ([MISMATCH], "certificate-mismatch", False, 1),
            ([CONNECTED, MISMATCH], "certificate-mismatch", False, 2),
            ([CONNECTED], None, True, 3),
        ]
        for answers, cause, connected, calls in cases:
            with self.subTest(answers=[a.get("cause") or "connected" for a in answers]):
                answer, asked = ask(answers)
                self.assertFalse(answer.get("failed"), answer)
                self.assertEqual((cause, connected, calls),
                                 (answer["diagnosis"].get("cause"), answer["diagnosis"].get("connected"), asked))


if __name__ == "__main__":
    unittest.main()
