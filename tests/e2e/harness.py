"""Runs the built vesk-node program as a user would and checks what it leaves behind.

The program is given by VESK_NODE_CMD, a command prefix split like a shell would split it: a
path ("build/test/vesk-node") or a runner and a path ("timeout 120 wine build/windows/vesk-node.exe").
VESK_E2E_PLATFORM is "posix" (default) or "windows"; on windows, paths handed to the program are
written as Wine sees them (Z:\\...), and checks that only hold on POSIX (permission bits, TZ,
$HOME and $XDG_CONFIG_HOME) are skipped.

Every test gets its own temporary folder holding the state directory and, on POSIX, the home and
configuration folders the program would otherwise fall back to. Only the Python standard library
is used. Every run is bounded by a time-out; long-running programs started with start_node are
ended by their process id when the test ends.
"""

import json
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import tempfile
import unittest

NODE_CMD = shlex.split(os.environ.get("VESK_NODE_CMD", ""))
PLATFORM = os.environ.get("VESK_E2E_PLATFORM", "posix")
WINDOWS = PLATFORM == "windows"

USAGE = (
    "vesk-node \u2014 runs a local LLM engine for Vesk\n"
    "\n"
    "Usage:\n"
    "  vesk-node [--dir DIR] serve [--port N] [--name NAME] [--no-bonjour] [--no-supervise] [--no-gateway] [-v]\n"
    "  vesk-node [--dir DIR] enroll --code CODE [--gateway URL] [--name NAME]\n"
    "  vesk-node [--dir DIR] token create <device name>\n"
    "  vesk-node [--dir DIR] token add <device name> <token>\n"
    "  vesk-node [--dir DIR] token list\n"
    "  vesk-node [--dir DIR] token revoke <device id>\n"
    "  vesk-node [--dir DIR] info\n"
    "  vesk-node [--dir DIR] install       run in the background, start at login\n"
    "  vesk-node [--dir DIR] uninstall\n"
    "  vesk-node version\n"
).encode("utf-8")

posix_only = unittest.skipIf(WINDOWS, "holds on POSIX only")


class Run:
    """The outcome of one run: exit status and the exact bytes of both output streams."""

    def __init__(self, args, status, out, err):
        self.args, self.status, self.out, self.err = args, status, out, err

    @property
    def stdout(self):
        return self.out.decode("utf-8", errors="replace")

    @property
    def stderr(self):
        return self.err.decode("utf-8", errors="replace")

    def __repr__(self):
        return "Run(%r, status=%d, out=%r, err=%r)" % (self.args, self.status, self.out, self.err)


class NodeTestCase(unittest.TestCase):
    maxDiff = None
    timeout = 120  # seconds for one run of the program

    def setUp(self):
        if not NODE_CMD:
            self.fail("VESK_NODE_CMD is not set: give the program to test")
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="vesk-e2e-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.state = self.tmp / "state"
        self.home = self.tmp / "home"
        self.config = self.tmp / "config"
        self.home.mkdir()
        self.env = dict(os.environ)
        if not WINDOWS:
            self.env.update(HOME=str(self.home), XDG_CONFIG_HOME=str(self.config), TZ="UTC", LC_ALL="C.UTF-8")

    # --- paths -------------------------------------------------------------------------------

    def native(self, path):
        """The path as the program under test names it."""
        path = pathlib.Path(path)
        if WINDOWS:
            return "Z:" + str(path).replace("/", "\\")
        return str(path)

    def state_file(self, name):
        return self.state / name

    def read_json(self, name):
        return json.loads(self.state_file(name).read_text(encoding="utf-8"))

    def write_state(self, name, text):
        self.state.mkdir(parents=True, exist_ok=True)
        self.state_file(name).write_bytes(text.encode("utf-8") if isinstance(text, str) else text)

    # --- running the program -------------------------------------------------------------------

    def command(self, args, state_dir=True):
        prefix = ["--dir", self.native(self.state)] if state_dir else []
        return NODE_CMD + prefix + [str(a) for a in args]

    def run_node(self, *args, state_dir=True, env=None, input=b"", timeout=None):
        """Runs the program to its end. state_dir=False leaves --dir out."""
        full_env = dict(self.env)
        full_env.update(env or {})
        for key, value in list(full_env.items()):
            if value is None:
                del full_env[key]
        # Output goes to files, not pipes: a helper process the program starts (Wine starts its
        # services on demand) can inherit a pipe's write end, and reading a pipe to its end would
        # then wait for that helper instead of the program.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.run(
                self.command(args, state_dir),
                input=input,
                stdout=out,
                stderr=err,
                env=full_env,
                timeout=timeout or self.timeout,
            )
            out.seek(0)
            err.seek(0)
            return Run(list(args), proc.returncode, out.read(), err.read())

    def start_node(self, *args, state_dir=True, env=None, **popen_args):
        """Starts the program and leaves it running; it is ended by its pid when the test ends.
        Give stdout/stderr in popen_args to capture them (for example subprocess.PIPE)."""
        full_env = dict(self.env)
        full_env.update(env or {})
        popen_args.setdefault("stdin", subprocess.DEVNULL)
        proc = subprocess.Popen(self.command(args, state_dir), env=full_env, **popen_args)
        self.addCleanup(self._stop, proc)
        return proc

    def _stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
        for stream in (proc.stdout, proc.stderr):
            if stream is not None:
                stream.close()

    # --- checks --------------------------------------------------------------------------------

    def assertRun(self, run, status, out=b"", err=b""):
        """Exact status and output. out and err are bytes or str (compared as UTF-8)."""
        want_out = out.encode("utf-8") if isinstance(out, str) else out
        want_err = err.encode("utf-8") if isinstance(err, str) else err
        self.assertEqual((run.status, run.out, run.err), (status, want_out, want_err), run)

    def assertFails(self, run, message):
        """Status 1 with "vesk-node: " and message as the only line on standard error."""
        self.assertRun(run, 1, b"", "vesk-node: " + message + "\n")

    def assertMode(self, path, mode):
        if not WINDOWS:
            self.assertEqual(oct(os.stat(path).st_mode & 0o777), oct(mode), path)
