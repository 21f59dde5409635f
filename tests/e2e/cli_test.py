#!/usr/bin/env python3
"""The command line as a user meets it: dispatch, help, version, errors and the token command."""

import os
import re
import unittest

from harness import USAGE, WINDOWS, NodeTestCase, posix_only

TOKEN_USAGE = "usage: token create <name> | token add <name> <token> | token list | token revoke <id>"
CREATED = re.compile(
    r'Device "(?P<name>(?:[^"\\]|\\.)*)" allowed \(id (?P<id>d_[a-z0-9_-]{8})\)\.\n'
    r"Token \(shown once, store it in the app\):\n\n  (?P<token>vesk_[A-Za-z0-9_-]{43})\n\n\Z"
)
IMPORTED = re.compile(r'Device "(?P<name>[^"]*)" allowed \(id (?P<id>d_[a-z0-9_-]{8})\) with the existing token\.\n\Z')


class DispatchTest(NodeTestCase):
    def test_no_command_prints_usage_and_creates_nothing(self):
        for args in ([], ["--dir", self.native(self.tmp / "other")]):
            with self.subTest(args=args):
                run = self.run_node(*args, state_dir=False)
                self.assertRun(run, 0, b"", USAGE)
                self.assertEqual(len(run.err), 585)
        self.assertFalse((self.tmp / "other").exists())
        self.assertFalse((self.config / "vesk-node").exists())

    def test_help_requests(self):
        # The option parser answers before the folder is made; the command table after.
        cases = [
            (["-h"], False),
            (["--help"], False),
            (["-help"], False),
            (["--h"], False),
            (["help"], True),
            (["--", "--help"], True),
            (["--", "-h"], True),
        ]
        for args, creates in cases:
            with self.subTest(args=args):
                if self.state.exists():
                    os.rmdir(self.state)
                self.assertRun(self.run_node(*args), 0, b"", USAGE)
                self.assertEqual(self.state.is_dir(), creates)

    def test_version_creates_the_state_folder_only(self):
        run = self.run_node("version")
        self.assertEqual((run.status, run.err), (0, b""), run)
        self.assertRegex(run.stdout, r"\Adev(-[0-9a-f]{7}(\+dirty)?)?\n\Z")
        self.assertTrue(self.state.is_dir())
        self.assertMode(self.state, 0o700)
        self.assertEqual(os.listdir(self.state), [])  # no node.json

    def test_dir_option_forms(self):
        for i, form in enumerate((["--dir", "{}"], ["-dir", "{}"], ["--dir={}"], ["-dir={}"])):
            target = self.tmp / ("form%d" % i)
            args = [part.format(self.native(target)) for part in form]
            with self.subTest(args=args):
                self.assertEqual(self.run_node(*args, "version", state_dir=False).status, 0)
                self.assertTrue(target.is_dir())

    def test_nested_state_folder_is_made_with_parents(self):
        nested = self.tmp / "a" / "b" / "c"
        self.assertEqual(self.run_node("--dir", self.native(nested), "version", state_dir=False).status, 0)
        self.assertTrue(nested.is_dir())

    def test_unknown_commands_are_quoted(self):
        for word, shown in (("Serve", '"Serve"'), ("bogus", '"bogus"'), ("a\tb", '"a\\tb"'), ("caf\u00e9", '"caf\u00e9"'), ("", '""')):
            with self.subTest(word=word):
                self.assertFails(self.run_node(word), "unknown command " + shown + " (try: vesk-node help)")

    def test_bad_global_options(self):
        cases = [
            (["--port", "1", "version"], "flag provided but not defined: -port\n"),
            (["-x"], "flag provided but not defined: -x\n"),
            (["--dir"], "flag needs an argument: -dir\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertRun(self.run_node(*args, state_dir=False), 2, b"", message.encode() + USAGE)
        self.assertFalse(self.config.exists())

    @posix_only
    def test_default_state_folder(self):
        run = self.run_node("version", state_dir=False)
        self.assertEqual(run.status, 0, run)
        self.assertTrue((self.config / "vesk-node").is_dir())
        self.assertMode(self.config / "vesk-node", 0o700)

        run = self.run_node("version", state_dir=False, env={"XDG_CONFIG_HOME": None})
        self.assertEqual(run.status, 0, run)
        self.assertTrue((self.home / ".config" / "vesk-node").is_dir())

    @posix_only
    def test_unnamed_configuration_folder_fails_even_with_dir(self):
        for extra in ([], ["--dir", str(self.state)]):
            with self.subTest(extra=extra):
                run = self.run_node(*extra, "version", state_dir=False, env={"XDG_CONFIG_HOME": None, "HOME": None})
                self.assertFails(run, "neither $XDG_CONFIG_HOME nor $HOME are defined")
                run = self.run_node(*extra, "version", state_dir=False, env={"XDG_CONFIG_HOME": "relative"})
                self.assertFails(run, "path in $XDG_CONFIG_HOME is relative")
        self.assertFalse(self.state.exists())

    @posix_only
    def test_state_folder_that_cannot_be_made(self):
        (self.tmp / "file").write_text("x")
        run = self.run_node("--dir", str(self.tmp / "file" / "sub"), "version", state_dir=False)
        self.assertFails(run, "mkdir " + str(self.tmp / "file") + ": not a directory")


class TokenTest(NodeTestCase):
    def create(self, *names):
        run = self.run_node("token", "create", *names)
        self.assertEqual((run.status, run.err), (0, b""), run)
        match = CREATED.match(run.stdout)
        self.assertIsNotNone(match, run)
        return match

    def test_create_shows_the_token_once_and_saves_its_hash(self):
        match = self.create("phone")
        self.assertEqual(match["name"], "phone")
        devices = self.read_json("acl.json")["devices"]
        self.assertEqual(len(devices), 1)
        self.assertEqual(devices[0]["id"], match["id"])
        self.assertEqual(devices[0]["name"], "phone")
        self.assertRegex(devices[0]["tokenHash"], r"\A[0-9a-f]{64}\Z")
        self.assertNotIn(match["token"], self.state_file("acl.json").read_text())
        self.assertRegex(devices[0]["createdAt"], r"\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z\Z")
        node = self.read_json("node.json")
        self.assertEqual(list(node), ["nodeId", "name", "port", "engineUrl"])
        self.assertEqual((node["port"], node["engineUrl"]), (7443, "http://127.0.0.1:11434"))
        self.assertMode(self.state_file("acl.json"), 0o600)
        self.assertMode(self.state_file("node.json"), 0o600)
        self.assertFalse(self.state_file("acl.json.tmp").exists())

    def test_create_takes_one_name_argument(self):
        self.assertEqual(self.create("my", "phone")["name"], "my")
        self.assertEqual(self.create("my phone")["name"], "my phone")
        self.assertEqual(self.create('say "hi"')["name"], 'say \\"hi\\"')
        self.assertEqual([d["name"] for d in self.read_json("acl.json")["devices"]], ["my", "my phone", 'say "hi"'])

    def test_add_list_revoke(self):
        token = "vesk_" + "A" * 35
        run = self.run_node("token", "add", "laptop", token)
        self.assertEqual((run.status, run.err), (0, b""), run)
        laptop = IMPORTED.match(run.stdout)
        self.assertIsNotNone(laptop, run)
        self.assertEqual(laptop["name"], "laptop")

        before = self.state_file("acl.json").read_bytes()
        self.assertFails(self.run_node("token", "add", "again", token),
                         'token already allowed as "laptop" (' + laptop["id"] + ")")
        self.assertFails(self.run_node("token", "add", "short", token[:-1]), "not a vesk device token (expected vesk_\u2026)")
        self.assertFails(self.run_node("token", "add", "prefix", "Vesk_" + "A" * 40), "not a vesk device token (expected vesk_\u2026)")
        self.assertEqual(self.state_file("acl.json").read_bytes(), before)

        phone = self.create("phone")
        listing = self.run_node("token", "list")
        self.assertEqual((listing.status, listing.err), (0, b""), listing)
        lines = listing.stdout.splitlines()
        self.assertEqual(lines[0], "ID          NAME    CREATED")
        self.assertRegex(lines[1], r"\A" + laptop["id"] + r"  laptop  \d{4}-\d\d-\d\d \d\d:\d\d\Z")
        self.assertRegex(lines[2], r"\A" + phone["id"] + r"  phone   \d{4}-\d\d-\d\d \d\d:\d\d\Z")
        self.assertEqual(len(lines), 3)

        self.assertRun(self.run_node("token", "revoke", laptop["id"]), 0, "Revoked. Takes effect immediately on a running node.\n")
        self.assertEqual([d["id"] for d in self.read_json("acl.json")["devices"]], [phone["id"]])

        before = self.state_file("acl.json").read_bytes()
        stamp = os.stat(self.state_file("acl.json")).st_mtime_ns
        self.assertFails(self.run_node("token", "revoke", laptop["id"]), 'no device with id "' + laptop["id"] + '"')
        self.assertEqual(self.state_file("acl.json").read_bytes(), before)
        self.assertEqual(os.stat(self.state_file("acl.json")).st_mtime_ns, stamp)

    def test_list_of_nothing_creates_no_identity(self):
        self.assertRun(self.run_node("token", "list"), 0, "No devices allowed. Run `vesk-node token create <name>`.\n")
        self.assertFalse(self.state_file("node.json").exists())
        self.write_state("acl.json", '{"devices": []}')
        self.assertRun(self.run_node("token", "list"), 0, "No devices allowed. Run `vesk-node token create <name>`.\n")
        self.assertFalse(self.state_file("node.json").exists())

    @posix_only
    def test_list_shows_local_time_in_aligned_columns(self):
        self.write_state("acl.json", """{"devices": [
          {"id": "d_aaaaaaaa", "name": "phone", "tokenHash": "x", "createdAt": "2026-11-15T23:30:00Z"},
          {"id": "d_bbbbbbbb", "name": "pad", "tokenHash": "y", "createdAt": "2026-11-15T18:10:00.5+02:00"}
        ]}""")
        # Two hours east of UTC (the POSIX sign is the other way round).
        run = self.run_node("token", "list", env={"TZ": "Etc/GMT-2"})
        self.assertRun(run, 0,
                       "ID          NAME   CREATED\n"
                       "d_aaaaaaaa  phone  2026-11-16 01:30\n"
                       "d_bbbbbbbb  pad    2026-11-15 18:10\n")

    def test_usage_errors(self):
        cases = [
            ([], TOKEN_USAGE),
            (["create"], "usage: token create <device name>"),
            (["add"], "usage: token add <device name> <token>"),
            (["add", "laptop"], "usage: token add <device name> <token>"),
            (["revoke"], "usage: token revoke <device id>"),
            (["List"], 'unknown token command "List"'),
            (["frob\n"], 'unknown token command "frob\\n"'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertFails(self.run_node("token", *args), message)
        self.assertFalse(self.state_file("acl.json").exists())

    def test_enrolled_node_refuses_changes_but_lists(self):
        self.write_state("node.json", '{"nodeId":"n_x","name":"box","port":7443,"engineUrl":"http://e",'
                                      '"gateway":"https://gw.example","nodeToken":"secret"}')
        self.write_state("acl.json", '{"devices":[{"id":"g1","name":"Pushed","tokenHash":"x","createdAt":"2026-01-02T03:04:05Z"}]}')
        acl = self.state_file("acl.json").read_bytes()
        refusal = "devices are managed by the gateway (https://gw.example): pair or revoke them in the app"
        for args in (["create", "x"], ["add", "x", "vesk_" + "A" * 40], ["revoke", "g1"], ["create"], ["frob"]):
            with self.subTest(args=args):
                self.assertFails(self.run_node("token", *args), refusal)
        self.assertFails(self.run_node("token"), TOKEN_USAGE)
        self.assertEqual(self.state_file("acl.json").read_bytes(), acl)
        run = self.run_node("token", "list")
        self.assertEqual(run.status, 0, run)
        self.assertIn("g1  Pushed  2026-01-02", run.stdout)

    def test_invalid_state_files(self):
        # An identity that does not load only skips the gateway check; the allow-list still works.
        self.write_state("node.json", "{")
        self.create("phone")
        self.assertEqual(self.state_file("node.json").read_text(), "{")

        self.write_state("acl.json", '{"devices": [')
        for args in (["list"], ["create", "x"], ["add", "x", "vesk_" + "B" * 40], ["revoke", "d_x"]):
            with self.subTest(args=args):
                run = self.run_node("token", *args)
                self.assertEqual((run.status, run.out), (1, b""), run)
                self.assertTrue(run.stderr.startswith("vesk-node: acl.json: "), run)
                self.assertEqual(run.stderr.count("\n"), 1, run)
        self.assertEqual(self.state_file("acl.json").read_text(), '{"devices": [')


if __name__ == "__main__":
    unittest.main()
