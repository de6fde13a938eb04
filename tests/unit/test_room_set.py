#!/usr/bin/python3
"""The set of packages the teacher's computer serves its pupils, worked out by the room
repository's own function from a small fixture of package records: Depends, Pre-Depends and
Recommends followed, the first satisfiable alternative, a virtual package by a provider (one
already chosen or that every installation has, where there is one), what every installation has
(Essential, Priority required) left out with what it needs, and what nothing satisfies named."""
import importlib.machinery
import importlib.util
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
loader = importlib.machinery.SourceFileLoader("room", os.path.join(HERE, "..", "..", "packaging", "room-repository.py"))
spec = importlib.util.spec_from_loader("room", loader)
room = importlib.util.module_from_spec(spec)
loader.exec_module(room)

LISTS = """\
Package: socat
Version: 1.7
Depends: libc6 (>= 2.34), libssl3 (>= 3.0.0), libwrap0 (>= 7.6-4~)
Filename: pool/s/socat_1.7_amd64.deb

Package: libc6
Priority: required
Depends: libgcc-s1
Filename: pool/l/libc6.deb

Package: libgcc-s1
Priority: optional
Filename: pool/l/libgcc-s1.deb

Package: libssl3
Priority: optional
Filename: pool/l/libssl3.deb

Package: libwrap0
Priority: optional
Filename: pool/l/libwrap0.deb

Package: procps
Essential: yes
Depends: libprocps8
Filename: pool/p/procps.deb

Package: libprocps8
Filename: pool/l/libprocps8.deb

Package: tigervnc-viewer
Provides: vnc-viewer
Depends: libfltk1.3
Recommends: xfonts-base
Filename: pool/t/tigervnc-viewer.deb

Package: ssvnc
Provides: vnc-viewer
Filename: pool/s/ssvnc.deb

Package: libfltk1.3
Pre-Depends: multiarch-support
Filename: pool/l/libfltk1.3.deb

Package: multiarch-support
Filename: pool/m/multiarch-support.deb

Package: xfonts-base
Filename: pool/x/xfonts-base.deb

Package: python3
Filename: pool/p/python3.deb

Package: xterm
Provides: x-terminal-emulator
Filename: pool/x/xterm.deb

Package: rxvt
Provides: x-terminal-emulator
Filename: pool/r/rxvt.deb

Package: mawk
Priority: required
Provides: awk
Filename: pool/m/mawk.deb

Package: gawk
Provides: awk
Filename: pool/g/gawk.deb

Package: screen
Depends: libc6, awk
Suggests: byobu
Filename: pool/s/screen.deb

Package: byobu
Filename: pool/b/byobu.deb
"""


class PackageSet(unittest.TestCase):
    def setUp(self):
        self.available = room.Listed(room.stanzas(LISTS))

    def test_sets(self):
        # (the carried package's relations, the set, what nothing satisfies)
        cases = [
            # Depends recursively; libc6 (required) is left out with what it needs.
            (["socat"], ["libssl3", "libwrap0", "socat"], []),
            # Essential left out, with its own dependency; and that dependency needed elsewhere.
            (["procps"], [], []),
            (["libprocps8, libgcc-s1"], [], []),
            # Versions, architecture qualifiers and restrictions do not hide a name.
            (["python3:any (>= 3.7)", "socat [amd64]"], ["libssl3", "libwrap0", "python3", "socat"], []),
            # The first satisfiable alternative; a name nothing has is passed over.
            (["xvnc4viewer | tigervnc-viewer | ssvnc"],
             ["libfltk1.3", "multiarch-support", "tigervnc-viewer", "xfonts-base"], []),
            # A virtual package: a provider, the first by name without a better one.
            (["vnc-viewer"], ["ssvnc"], []),
            # ... one already chosen where there is one.
            (["tigervnc-viewer", "vnc-viewer"], ["libfltk1.3", "multiarch-support", "tigervnc-viewer", "xfonts-base"],
             []),
            # ... one every installation has: then none is served (and Suggests never count).
            (["screen"], ["screen"], []),
            (["x-terminal-emulator"], ["rxvt"], []),
            # Nothing satisfies it: named, the rest still worked out.
            (["iperf, xterm", "nothing | neither"], ["xterm"], ["iperf", "nothing | neither"]),
        ]
        for roots, wanted, unsatisfied in cases:
            with self.subTest(roots=roots):
                self.assertEqual(room.package_set(roots, self.available), (wanted, unsatisfied))

    def test_carried_client(self):
        # The Recommends of the carried package's own fields count as its Depends do.
        control = room.stanzas("Package: epoptes-client\nDepends: python3:any, iproute2 | iproute, procps,\n"
                               " screen, socat\nRecommends: xvnc4viewer | tigervnc-viewer | vnc-viewer, xterm\n")[0]
        wanted, unsatisfied = room.package_set([control["Depends"], control["Recommends"]], self.available)
        self.assertEqual(wanted, ["libfltk1.3", "libssl3", "libwrap0", "multiarch-support", "python3", "screen",
                                  "socat", "tigervnc-viewer", "xfonts-base", "xterm"])
        self.assertEqual(unsatisfied, ["iproute2 | iproute"])


if __name__ == "__main__":
    unittest.main()
