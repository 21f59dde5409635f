"""serve as a user runs it: start-up and its failures, the HTTPS API with real TLS clients (Python's
ssl module and curl), the streamed chat from a fake engine, and the orderly stop on a signal.

Every node listens on loopback test ports and runs with --no-bonjour. The fake engine is the
program given by VESK_FAKE_OLLAMA; tests that need it are skipped without it.
"""

import hashlib
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import time
import unittest
import warnings

from harness import NodeTestCase, WINDOWS, posix_only

FAKE_OLLAMA = os.environ.get("VESK_FAKE_OLLAMA", "")
needs_engine = unittest.skipUnless(FAKE_OLLAMA, "VESK_FAKE_OLLAMA not given")

LINE = re.compile(r"^time=\S+ level=(\w+) msg=(\"[^\"]*\"|\S+)(.*)$")


def free_port():
    """A port that is free on every local address right now."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=15.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def client_context(**settings):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the app pins the fingerprint instead; checked below
    for key, value in settings.items():
        setattr(ctx, key, value)
    return ctx


@posix_only
class ServeTest(NodeTestCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.stderr_path = self.tmp / "stderr.txt"

    # --- helpers ---------------------------------------------------------------------------------

    def start_engine(self, port=None, **env):
        port = port or free_port()
        full = dict(os.environ, OLLAMA_HOST="127.0.0.1:%d" % port)
        full.update({k: str(v) for k, v in env.items()})
        proc = subprocess.Popen([FAKE_OLLAMA, "serve"], env=full, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self._end, proc)

        def answers():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                return False

        self.assertTrue(wait_until(answers), "the fake engine did not listen")
        return port

    def _end(self, proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)

    def set_engine_url(self, port):
        """node.json pointed at the engine on port."""
        identity = {"nodeId": "n_e2etest1", "name": "test node", "port": self.port}
        if self.state_file("node.json").exists():
            identity = self.read_json("node.json")
        identity["engineUrl"] = "http://127.0.0.1:%d" % port
        self.write_state("node.json", json.dumps(identity, indent=2) + "\n")

    def token(self, name="phone"):
        run = self.run_node("token", "create", name)
        self.assertEqual(run.status, 0, run)
        return re.search(r"vesk_\S+", run.stdout).group(0)

    def serve(self, *args):
        """Starts serve and waits for "node ready" (or for the program to end)."""
        self.err_file = open(self.stderr_path, "wb")
        self.addCleanup(self.err_file.close)
        proc = self.start_node("serve", "--no-bonjour", "--port", self.port, *args,
                               stdout=subprocess.DEVNULL, stderr=self.err_file)
        ready = wait_until(lambda: "node ready" in self.log() or proc.poll() is not None)
        self.assertTrue(ready, self.log())
        return proc

    def log(self):
        return self.stderr_path.read_text(encoding="utf-8", errors="replace") if self.stderr_path.exists() else ""

    def log_lines(self):
        return [LINE.match(line).groups() for line in self.log().splitlines()]

    def stop(self, proc, sig=signal.SIGINT):
        proc.send_signal(sig)
        return proc.wait(timeout=20)

    def raw(self, request, ctx=None):
        """Sends request bytes over TLS and returns the whole answer, with the Date value masked."""
        ctx = ctx or client_context()
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as tcp:
            with ctx.wrap_socket(tcp) as tls:
                tls.sendall(request)
                data = b""
                while True:
                    chunk = tls.recv(65536)
                    if not chunk:
                        break
                    data += chunk
        return re.sub(rb"\r\nDate: [^\r]*\r\n", b"\r\nDate: *\r\n", data)

    def get(self, path, token=None, method="GET"):
        auth = b"Authorization: Bearer " + token.encode() + b"\r\n" if token else b""
        return self.raw(method.encode() + b" " + path.encode() + b" HTTP/1.1\r\nHost: node\r\n" + auth +
                        b"Connection: close\r\n\r\n")

    def version(self):
        return self.run_node("version", state_dir=False).stdout.strip()

    # --- start-up -----------------------------------------------------------------------------

    def test_options_listing_and_errors(self):
        listing = (
            "Usage of serve:\n"
            "  -log string\n    \tappend logs to this file instead of stderr\n"
            "  -name string\n    \tdisplay name (saved to node.json)\n"
            "  -no-bonjour\n    \tdon't announce on the LAN\n"
            "  -no-gateway\n    \tLAN only, even if enrolled\n"
            "  -no-supervise\n    \tdon't start Ollama; only use an already running one\n"
            "  -port int\n    \tLAN port (default from node.json, 7443)\n"
            "  -v\tdebug logging\n"
        )
        self.assertRun(self.run_node("serve", "-h"), 0, err=listing)
        self.assertRun(self.run_node("serve", "--bogus"), 2,
                       err="flag provided but not defined: -bogus\n" + listing)
        self.assertRun(self.run_node("serve", "--port", "x"), 2,
                       err='invalid value "x" for flag -port: parse error\n' + listing)

    def test_start_up_failures_are_reported_with_status_1(self):
        missing = self.tmp / "no-such-folder" / "node.log"
        self.assertFails(self.run_node("serve", "--no-bonjour", "--log", missing),
                         "open %s: no such file or directory" % missing)

        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as taken:
            taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            taken.bind(("::", self.port))
            taken.listen(1)
            run = self.run_node("serve", "--no-bonjour", "--no-supervise", "--port", self.port)
        self.assertEqual(run.status, 1, run)
        self.assertTrue(run.err.endswith(b"vesk-node: listen tcp :%d: bind: address already in use\n" % self.port),
                        run)
        # Identity and certificate were loaded (made) before the listener failed.
        self.assertTrue(self.state_file("node.json").exists())
        self.assertTrue(self.state_file("tls.crt").exists())

        self.assertFails(self.run_node("serve", "--no-bonjour", "--port", "70000"),
                         "listen tcp: address 70000: invalid port")

        self.write_state("node.json", "{not json")
        run = self.run_node("serve", "--no-bonjour", "--port", self.port)
        self.assertEqual(run.status, 1)
        self.assertTrue(run.stderr.startswith("vesk-node: node.json: "), run)

    def test_port_and_name_options_are_saved(self):
        proc = self.serve("--no-supervise", "--name", "Studio")
        self.assertEqual(self.stop(proc), 0)
        identity = self.read_json("node.json")
        self.assertEqual((identity["name"], identity["port"]), ("Studio", self.port))
        cert = self.state_file("tls.crt").read_bytes()

        # A later run without options keeps them; a new name keeps the old certificate.
        self.stderr_path.unlink()
        proc = self.serve("--no-supervise", "--name", "Attic")
        self.assertEqual(self.read_json("node.json")["name"], "Attic")
        self.assertEqual(self.state_file("tls.crt").read_bytes(), cert)
        self.assertIn(b'"name":"Attic"', self.get("/v1/info", self.token()))
        self.stop(proc)

    def test_ready_line_and_warning(self):
        proc = self.serve("--no-supervise")
        lines = self.log_lines()
        self.assertEqual(lines[0][:2], ("INFO", '"node ready"'))
        identity = self.read_json("node.json")
        attrs = lines[0][2]
        self.assertRegex(attrs, r'^ name=\S+ id=%s addr=https://\S+:%d devices=0 gateway="\(not found\)" dir=%s$'
                         % (re.escape(identity["nodeId"]), self.port, re.escape(str(self.state))))
        self.assertEqual(lines[1], ("WARN", '"no devices allowed yet: run `vesk-node enroll` or '
                                            '`vesk-node token create <name>`"', ""))
        self.assertEqual(self.stop(proc), 0)
        self.assertEqual(self.log_lines()[-1], ("INFO", '"shutting down"', ""))

        # An enrolled node with an empty list warns of nothing, even LAN-only.
        identity["gateway"] = "https://gw.invalid"
        identity["nodeToken"] = "nt_x"
        self.write_state("node.json", json.dumps(identity))
        self.stderr_path.unlink()
        proc = self.serve("--no-supervise", "--no-gateway")
        self.assertEqual([l[:2] for l in self.log_lines()], [("INFO", '"node ready"')])
        self.assertIn(" devices=0 gateway=https://gw.invalid ", self.log())
        self.stop(proc, signal.SIGTERM)

    def test_address_without_any_route_is_localhost(self):
        # A network namespace of its own has no route (its loopback is even down).
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("cannot make a network namespace here")
        self.err_file = open(self.stderr_path, "wb")
        self.addCleanup(self.err_file.close)
        proc = subprocess.Popen(["unshare", "-n"] + self.command(["serve", "--no-supervise", "--port", self.port]),
                                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=self.err_file)
        self.addCleanup(self._stop, proc)
        self.assertTrue(wait_until(lambda: "node ready" in self.log() or proc.poll() is not None), self.log())
        self.assertIn(" addr=https://localhost:%d " % self.port, self.log())
        self.assertEqual(self.stop(proc, signal.SIGTERM), 0)

    def test_log_file_rotates_only_past_10_MiB(self):
        for size, rotated in ((10 * 1024 * 1024, False), (10 * 1024 * 1024 + 1, True)):
            with self.subTest(size=size):
                path = self.tmp / ("node-%d.log" % size)
                path.write_bytes(b"x" * size)
                run = self.run_node("serve", "--no-bonjour", "--log", path, "--port", "70000")
                self.assertEqual(run.status, 1)
                older = self.tmp / ("node-%d.log.1" % size)
                self.assertEqual(older.exists(), rotated)
                kept = older if rotated else path
                self.assertEqual(kept.read_bytes()[:size], b"x" * size)
                if rotated:
                    self.assertLess(path.stat().st_size, 1024)
                self.assertEqual(oct(path.stat().st_mode & 0o777), oct(0o644))

    # --- the API over HTTPS ---------------------------------------------------------------------

    @needs_engine
    def test_api_over_tls_byte_for_byte(self):
        self.set_engine_url(self.start_engine(FAKE_OLLAMA_CHAT_LINES=2, FAKE_OLLAMA_VERSION="0.9.1"))
        token = self.token()
        proc = self.serve("--no-supervise", "-v")
        version = self.version()
        identity = self.read_json("node.json")

        body = b'{"ok":true,"version":"%s"}\n' % version.encode()
        self.assertEqual(self.get("/v1/health"),
                         b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                         b"Date: *\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        self.assertEqual(self.get("/v1/models"),
                         b"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                         b"WWW-Authenticate: Bearer realm=\"vesk-node\"\r\nConnection: close\r\nDate: *\r\n"
                         b"Content-Length: 44\r\n\r\n{\"error\":\"missing or invalid device token\"}\n")
        full = json.loads(self.get("/v1/health", token).split(b"\r\n\r\n", 1)[1])
        self.assertEqual(full["engine"], {"error": "", "managed": False, "name": "ollama", "ok": True,
                                          "version": "0.9.1"})

        # The certificate the app pins is the one served.
        info = json.loads(self.get("/v1/info", token).split(b"\r\n\r\n", 1)[1])
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as tcp:
            with client_context().wrap_socket(tcp) as tls:
                served = tls.getpeercert(binary_form=True)
        self.assertEqual(info["tlsFingerprint"], hashlib.sha256(served).hexdigest())
        self.assertEqual(info["nodeId"], identity["nodeId"])

        request = b'{"model":"m","messages":[{"role":"user","content":"hi"}]}'
        chat = self.raw(b"POST /v1/chat HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer " + token.encode() +
                        b"\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                        % len(request) + request)
        head, stream = chat.split(b"\r\n\r\n", 1)
        self.assertEqual(head, b"HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/event-stream\r\n"
                               b"X-Accel-Buffering: no\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nDate: *")
        frames = b'event: delta\ndata: {"text":"tok"}\n\n' * 2 + \
            b'event: done\ndata: {"usage":{"promptTokens":10,"outputTokens":2,"tokensPerSecond":2,"totalMs":1500}}\n\n'
        self.assertEqual(dechunk(stream), frames)

        # curl, as a user would try it.
        out = subprocess.run(["curl", "-sSkN", "-H", "Authorization: Bearer " + token, "--data",
                              '{"model":"m","messages":[{"role":"user","content":"hi"}]}',
                              "https://127.0.0.1:%d/v1/chat" % self.port],
                             capture_output=True, timeout=30)
        self.assertEqual((out.returncode, out.stdout), (0, frames), out.stderr)

        self.assertEqual(self.stop(proc), 0)
        log = self.log()
        self.assertNotIn(token, log)
        self.assertIn("level=DEBUG msg=request component=api method=GET path=/v1/health status=200 device=", log)
        self.assertIn("level=INFO msg=request component=api method=POST path=/v1/chat status=200 device=phone ",
                      log)

    def test_tls_versions_and_alpn(self):
        proc = self.serve("--no-supervise")
        ctx = client_context()
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                ctx.minimum_version = ctx.maximum_version = version
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as tcp:
                    with ctx.wrap_socket(tcp) as tls:
                        self.assertEqual(tls.selected_alpn_protocol(), "http/1.1")
        old = client_context()
        old.set_ciphers("ALL:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            old.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
            old.maximum_version = ssl.TLSVersion.TLSv1_1
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as tcp:
            with self.assertRaises(ssl.SSLError):
                old.wrap_socket(tcp)
        self.stop(proc)

    @needs_engine
    def test_unsupervised_node_sees_an_engine_that_starts_later(self):
        port = free_port()
        self.set_engine_url(port)
        token = self.token()
        proc = self.serve("--no-supervise")
        engine = json.loads(self.get("/v1/health", token).split(b"\r\n\r\n", 1)[1])["engine"]
        self.assertFalse(engine["ok"])
        self.assertIn("connection refused", engine["error"])
        self.start_engine(port, FAKE_OLLAMA_VERSION="0.9.2")
        engine = json.loads(self.get("/v1/health", token).split(b"\r\n\r\n", 1)[1])["engine"]
        self.assertEqual((engine["ok"], engine["version"], engine["managed"]), (True, "0.9.2", False))
        self.stop(proc)

    @needs_engine
    def test_supervised_engine_is_started_and_ended_with_the_node(self):
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        (bin_dir / "ollama").symlink_to(FAKE_OLLAMA)
        record = self.tmp / "engine.txt"
        port = free_port()
        self.set_engine_url(port)
        token = self.token()
        self.env.update(PATH=str(bin_dir) + os.pathsep + os.environ.get("PATH", ""),
                        FAKE_OLLAMA_RECORD=str(record))
        proc = self.serve()

        def managed():
            body = self.get("/v1/health", token).split(b"\r\n\r\n", 1)[1]
            return json.loads(body)["engine"]["managed"]

        self.assertTrue(wait_until(managed, timeout=30))
        pid = int(re.search(r"pid=(\d+)", record.read_text()).group(1))
        self.assertEqual(self.stop(proc, signal.SIGTERM), 0)
        # The engine ended with the node: no process is left behind.
        self.assertTrue(wait_until(lambda: not process_alive(pid), timeout=10))

    @needs_engine
    def test_interrupt_during_a_stream_stops_in_order(self):
        self.set_engine_url(self.start_engine(FAKE_OLLAMA_CHAT_LINES=0, FAKE_OLLAMA_CHAT_INTERVAL_MS=50))
        token = self.token()
        proc = self.serve("--no-supervise")
        ctx = client_context()
        tcp = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        tls = ctx.wrap_socket(tcp)
        self.addCleanup(tls.close)
        body = b'{"model":"m","messages":[{"role":"user","content":"hi"}]}'
        tls.sendall(b"POST /v1/chat HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer " + token.encode() +
                    b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        self.assertIn(b"event: delta", tls.recv(65536))
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        # The listener closes at once while the stream goes on.
        self.assertTrue(wait_until(lambda: "shutting down" in self.log(), timeout=5))
        self.assertTrue(wait_until(lambda: refused(self.port), timeout=5))
        self.assertIn(b"event: delta", tls.recv(65536))
        self.assertEqual(proc.wait(timeout=20), 0)
        # The stream was given the grace period, then ended with the process.
        self.assertGreater(time.monotonic() - started, 4.5)
        tls.settimeout(10)
        try:
            while tls.recv(65536):
                pass
        except (ssl.SSLError, OSError):
            pass


def dechunk(data):
    out = b""
    while True:
        size_line, data = data.split(b"\r\n", 1)
        size = int(size_line, 16)
        if size == 0:
            return out
        out += data[:size]
        data = data[size + 2:]


def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


def refused(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return False
    except ConnectionRefusedError:
        return True
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
