#!/usr/bin/env python3
"""What only the Windows program meets: drive letters, UTF-16 names at the system's boundary,
%AppData%, a state file that another program holds open during a save, and Ctrl+C reaching serve
through the console's control handler.

Runs when VESK_E2E_PLATFORM is "windows" and the program runs under Wine (WINEPREFIX set): drive
letters are made by linking them in the prefix. The locked-file check also needs the platform
tests' program (VESK_WIN_HELPER), which can hold a file open the way an editor or a scanner does.

Wine turns SIGINT sent to its process into CTRL_C_EVENT for the program's console control handler,
with or without a console, so an interrupt is testable here. It has no such translation for the
other events: SIGTERM and SIGHUP end the process at once, and GenerateConsoleCtrlEvent fails without
a console, so the console being closed, log-off and shut-down are checked by the unit tests only.
"""

import json
import os
import pathlib
import re
import shlex
import signal
import socket
import subprocess
import time
import unittest

from harness import WINDOWS, NodeTestCase

PREFIX = os.environ.get("WINEPREFIX", "")
HELPER = os.environ.get("VESK_WIN_HELPER", "")

CREATED = re.compile(
    r'Device "(?P<name>(?:[^"\\]|\\.)*)" allowed \(id (?P<id>d_[a-z0-9_-]{8})\)\.\n'
    r"Token \(shown once, store it in the app\):\n\n  (?P<token>vesk_[A-Za-z0-9_-]{43})\n\n\Z"
)


@unittest.skipUnless(WINDOWS and PREFIX, "the Windows program under Wine only")
class WindowsTest(NodeTestCase):
    def drive(self, target):
        """A free drive letter mapped to target for this test; returns "Q:"."""
        dosdevices = pathlib.Path(PREFIX) / "dosdevices"
        for letter in "qrstuvwxy":
            link = dosdevices / (letter + ":")
            if not os.path.lexists(link):
                link.symlink_to(target)
                self.addCleanup(link.unlink)
                return letter.upper() + ":"
        self.skipTest("no free drive letter in the Wine prefix")

    def create(self, *args):
        run = self.run_node(*args, state_dir=False)
        self.assertEqual((run.status, run.err), (0, b""), run)
        match = CREATED.match(run.stdout)
        self.assertIsNotNone(match, run)
        return match

    def test_state_on_another_drive_with_blanks_and_non_ascii(self):
        drive = self.drive(self.tmp)
        state = drive + "\\Vesk state \u00f6\\\u65e5\u672c"
        on_disk = self.tmp / "Vesk state \u00f6" / "\u65e5\u672c"
        name = "Zo\u00eb's phone \U0001f4f1"

        phone = self.create("--dir", state, "token", "create", name)
        self.assertEqual(phone["name"], name)
        pad = self.create("--dir", state, "token", "create", "pad")
        devices = [(d["id"], d["name"]) for d in self.read_json_at(on_disk / "acl.json")["devices"]]
        self.assertEqual(devices, [(phone["id"], name), (pad["id"], "pad")])
        for file in ("acl.json", "node.json"):
            data = (on_disk / file).read_bytes()
            self.assertTrue(data.endswith(b"}\n"), file)
            self.assertNotIn(b"\r", data, file)

        listing = self.run_node("--dir", state, "token", "list", state_dir=False)
        self.assertEqual((listing.status, listing.err), (0, b""), listing)
        lines = listing.stdout.split("\n")
        # Columns are as wide as their longest cell in characters, not bytes or UTF-16 units.
        width = len(name) + 2
        self.assertEqual(lines[0], "ID" + " " * 10 + "NAME".ljust(width) + "CREATED")
        self.assertTrue(lines[1].startswith(phone["id"] + "  " + name.ljust(width)), listing)
        self.assertTrue(lines[2].startswith(pad["id"] + "  " + "pad".ljust(width)), listing)
        self.assertEqual(lines[3:], [""])

        self.assertRun(self.run_node("--dir", state, "token", "revoke", phone["id"], state_dir=False), 0,
                       "Revoked. Takes effect immediately on a running node.\n")
        self.assertEqual([d["id"] for d in self.read_json_at(on_disk / "acl.json")["devices"]], [pad["id"]])

    def test_default_state_folder_is_in_appdata(self):
        # Wine sets %AppData% from its own profile; the program must follow it there.
        roaming = sorted(pathlib.Path(PREFIX, "drive_c", "users").glob("*/AppData/Roaming"))
        self.assertTrue(roaming, "no roaming profile folder in the prefix")
        folder = roaming[0] / "vesk-node"
        existed = folder.exists()
        run = self.run_node("version", state_dir=False)
        self.assertEqual((run.status, run.err), (0, b""), run)
        self.assertTrue(folder.is_dir())
        if not existed:
            folder.rmdir()

    @unittest.skipUnless(HELPER, "needs VESK_WIN_HELPER, the platform tests' program")
    def test_locked_allow_list_fails_the_save_and_keeps_the_file(self):
        first = self.create("--dir", self.native(self.state), "token", "create", "phone")
        acl = self.state / "acl.json"
        before = acl.read_bytes()

        held = pathlib.Path(str(acl) + ".held")
        env = dict(self.env, VESK_SPAWN_HELPER="hold", VESK_SPAWN_OUT=self.native(acl))
        holder = subprocess.Popen(shlex.split("timeout 300 wine") + [HELPER, "--gtest_filter=SpawnHelper.Child"],
                                  env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(self._stop, holder)
        for _ in range(600):  # a minute at most for Wine to start it
            if held.exists() or holder.poll() is not None:
                break
            try:
                holder.wait(timeout=0.1)
            except subprocess.TimeoutExpired:
                pass
        self.assertTrue(held.exists(), "the holder did not take the file")

        run = self.run_node("token", "create", "tablet")
        self.assertEqual((run.status, run.out), (1, b""), run)  # no token shown for an unsaved device
        self.assertTrue(run.stderr.startswith("vesk-node: rename " + self.native(self.state) + "\\acl.json.tmp "), run)
        self.assertEqual(run.stderr.count("\n"), 1, run)
        self.assertEqual(acl.read_bytes(), before)

        self._stop(holder)
        second = self.create("--dir", self.native(self.state), "token", "create", "tablet")
        self.assertEqual([d["id"] for d in self.read_json_at(acl)["devices"]], [first["id"], second["id"]])

    def test_interrupt_stops_serve_in_order(self):
        # Taken as a free port now; a collision with another program would fail at the listener.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        log = self.tmp / "serve.log"
        with open(log, "wb") as err:
            node = self.start_node("serve", "--no-bonjour", "--no-supervise", "--port", port,
                                   stdout=subprocess.DEVNULL, stderr=err)
        # A minute at most for Wine to start it, make the certificate and listen.
        ready = self.wait_for(lambda: b'msg="node ready"' in log.read_bytes() or node.poll() is not None, 60)
        self.assertTrue(ready and node.poll() is None, log.read_text(errors="replace"))

        node.send_signal(signal.SIGINT)  # the time-out wrapper hands it on to Wine
        try:
            status = node.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("serve did not stop on an interrupt: " + log.read_text(errors="replace"))
        lines = log.read_text(errors="replace").splitlines()
        self.assertEqual(status, 0, lines)
        messages = [m.group(1) for m in map(re.compile(r' msg=("(?:[^"\\]|\\.)*"|\S+)').search, lines) if m]
        self.assertIn('"node ready"', messages, lines)
        self.assertEqual(messages[-1], '"shutting down"', lines)
        self.assertNotIn("vesk-node:", "\n".join(lines))

    def wait_for(self, condition, seconds):
        """Polls condition until it holds or the seconds have passed; returns whether it held."""
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)
        return True

    def read_json_at(self, path):
        return json.loads(pathlib.Path(path).read_text(encoding="utf-8"))


if __name__ == "__main__":
    unittest.main()
