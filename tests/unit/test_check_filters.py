#!/usr/bin/python3
"""The classroom check's reading of the answers (the role's filter plugin), by tables of cases:
which pupils make one computer and which are missing against the teacher's list, and the line
each missing pupil fails with (its cause, or the controller's own: ssh-unreachable,
other-address in its three forms, a name listed twice); the teacher's own line."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ansible", "roles", "zorvan",
                                "filter_plugins"))
import zorvan as f  # noqa: E402

TEACHER = "192.0.2.1"
ROOM = {"duplicates": {}}


def diagnosed(cause=None, connected=False, teacher=TEACHER, sources=()):
    return {"diagnosis": {"command": "diagnose", "role": "pupil", "connected": connected, "cause": cause,
                          "reason": "причина" if cause else "подключён", "teacher": teacher, "port": 789},
            "sources": list(sources)}


class Room(unittest.TestCase):
    def test_rooms(self):
        a, b, c = "192.0.2.11", "192.0.2.12", "192.0.2.13"
        # (addresses, connected, total, connected count, missing, duplicates)
        cases = [
            ({"pc1": [a], "pc2": [b]}, [a, "::ffff:" + b], 2, 2, [], {}),
            ({"pc1": [a], "pc2": [b]}, [a], 2, 1, ["pc2"], {}),
            # A name the teacher resolves to two addresses: either one connected is enough.
            ({"pc1": [a, c]}, [c], 1, 1, [], {}),
            ({"pc1": []}, [a], 1, 0, ["pc1"], {}),
            # Two names, one address: one computer, the later name a duplicate.
            ({"pc1": [a], "pc5": [a]}, [a], 1, 1, [], {"pc5": ["pc1", a]}),
            ({"pc1": [a], "pc5": [a]}, [], 1, 0, ["pc1"], {"pc5": ["pc1", a]}),
            # Chained through a name with two addresses.
            ({"pc1": [a], "pc5": [a, b], "pc6": [b]}, [b], 1, 1, [], {"pc5": ["pc1", a], "pc6": ["pc5", b]}),
        ]
        for addresses, connected, total, count, missing, duplicates in cases:
            with self.subTest(addresses=addresses, connected=connected):
                room = f.zorvan_check_room(addresses, list(addresses), connected)
                self.assertEqual((room["total"], room["connected"], room["missing"], room["duplicates"]),
                                 (total, count, missing, duplicates))
                self.assertEqual(room["ask"], missing + [n for n in duplicates if n not in missing])

    def test_summaries(self):
        cases = [
            ({"pc1": ["192.0.2.11"]}, ["192.0.2.11"], "1 из 1 компьютера обучающихся подключены"),
            ({"pc%d" % n: ["192.0.2.%d" % n] for n in range(1, 12)}, [],
             "0 из 11 компьютеров обучающихся подключены; не подключены: " + ", ".join("pc%d" % n for n in range(1, 12))),
            ({"pc1": ["192.0.2.11"], "pc5": ["192.0.2.11"]}, ["192.0.2.11"],
             "1 из 1 компьютера обучающихся подключены; pc1 и pc5 — один компьютер (192.0.2.11)"),
            ({}, ["192.0.2.11", "::ffff:192.0.2.11"], "Обучающихся в проверке нет (ни одного в группе pupils или в "
                                                     "--limit); к компьютеру учителя подключены сейчас: 1"),
        ]
        for addresses, connected, text in cases:
            with self.subTest(text=text):
                room = f.zorvan_check_room(addresses, list(addresses), connected)
                self.assertEqual(f.zorvan_check_summary(room, connected), text)


class Lines(unittest.TestCase):
    def test_missing_pupils(self):
        a = "192.0.2.12"
        duplicate = {"duplicates": {"pc5": ["pc1", "192.0.2.11"]}}
        # (answer, inventory address, addresses, room, teacher's list, the line's start)
        cases = [
            (diagnosed("teacher-unreachable"), a, [a], ROOM, [], "pc2 (192.0.2.12): teacher-unreachable: причина"),
            ({"unreachable": True, "msg": "ssh: connect to host 192.0.2.12 port 22: No route to host\r\n"}, a, [a],
             ROOM, [], "pc2 (192.0.2.12): ssh-unreachable: Ansible не подключается к компьютеру: ssh: connect to "
                       "host 192.0.2.12 port 22: No route to host"),
            ({"diagnosis": {"cause": "zorvan-not-installed", "reason": "нет Zorvan"}}, a, [a], ROOM, [],
             "pc2 (192.0.2.12): zorvan-not-installed: нет Zorvan"),
            # Connected, says the pupil: the teacher holds it at another address,
            (diagnosed(connected=True, sources=["192.0.2.99"]), a, [a], ROOM, ["192.0.2.99"],
             "pc2 (192.0.2.12): other-address: обучающийся говорит, что подключён, но компьютер учителя видит его "
             "с адреса 192.0.2.99"),
            # or it is connected to another computer,
            (diagnosed(connected=True, teacher="192.0.2.50", sources=[a]), a, [a], ROOM, [],
             "pc2 (192.0.2.12): other-address: обучающийся говорит, что подключён, но он подключён к "
             "192.0.2.50:789, а компьютер учителя — 192.0.2.1"),
            # or the teacher does not hold it at all.
            (diagnosed(connected=True, sources=["10.0.0.5"]), a, [a], ROOM, [],
             "pc2 (192.0.2.12): other-address: обучающийся говорит, что подключён, но он подключён к "
             "192.0.2.1:789 с адреса 10.0.0.5, но компьютер учителя его не видит"),
            # A name: what the teacher resolved it to, or that it resolved to nothing.
            (diagnosed("client-not-running"), "pc2.school", [a], ROOM, [],
             "pc2 (pc2.school: 192.0.2.12): client-not-running"),
            (diagnosed(connected=True, sources=["192.0.2.99"]), "pc2.school", [], ROOM, ["192.0.2.99"],
             "pc2 (pc2.school: не находится на компьютере учителя): other-address"),
        ]
        for answer, inventory, addresses, room, connected, start in cases:
            with self.subTest(start=start):
                line = f.zorvan_check_line(answer, "pc2", inventory, addresses, room, connected, TEACHER)
                self.assertTrue(line.startswith(start), line)
        line = f.zorvan_check_line({"skipped": True}, "pc5", "192.0.2.11", ["192.0.2.11"], duplicate, [], TEACHER)
        self.assertTrue(line.startswith("pc5 (192.0.2.11): адрес 192.0.2.11 уже назван в инвентаре под именем pc1"),
                        line)

    def test_teacher(self):
        serving = {"diagnosis": {"command": "diagnose", "role": "teacher", "serving": True, "cause": None,
                                 "connected": []}}
        cases = [
            (serving, ""),
            ({"diagnosis": {"role": "teacher", "serving": False, "cause": "daemon-not-running", "reason": "нет службы"}},
             "Компьютер учителя t: daemon-not-running: нет службы"),
            ({"unreachable": True, "msg": "timed out"}, "Компьютер учителя t: ssh-unreachable: Ansible не "
                                                        "подключается к нему: timed out"),
            ({"diagnosis": {"role": "pupil", "connected": True, "cause": None}}, "Компьютер учителя t: "
                                                                                 "server-not-installed: "),
        ]
        for answer, start in cases:
            with self.subTest(start=start):
                line = f.zorvan_check_teacher(answer, "t")
                self.assertTrue(line.startswith(start) if start else line == "", line)


if __name__ == "__main__":
    unittest.main()
