"""kezWSClient, the command-line client, against real servers: python3-websockets plain and
over TLS (handshake, sub-protocols, compression, fragments, close codes, redirects, certificate
checks), kezEchoServer, and the proxies tinyproxy (HTTP CONNECT), dante (SOCKS 4 and 5), microsocks
(SOCKS 5 with credentials) and OpenSSH's dynamic forwarding (SOCKS 4A)."""

import asyncio
import getpass
import http
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import jwt
import websockets
from websockets.datastructures import Headers

import kez_e2e
from kez_e2e import EchoServer
from test_tls import Certificates

CLIENT = None


def run_client(*args, stdin="", timeout=30):
    """Runs kezWSClient; returns (exit code, stdout lines, stderr)."""
    done = subprocess.run([CLIENT, *args], input=stdin.encode(), capture_output=True,
                          timeout=timeout)
    out = done.stdout.decode("utf-8", "replace").splitlines()
    return done.returncode, out, done.stderr.decode("utf-8", "replace")


class PeerServer:
    """A python3-websockets server on a free loopback port, run on a thread of its own. The
    handler gets the connection; requests is every request's headers, in order."""

    def __init__(self, handler, port=0, **options):
        self.requests = []
        self.port = port
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.handler = handler
        self.options = options
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        if not self.ready.wait(10):
            raise AssertionError("python3-websockets server did not start")

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(self._start())
        self.ready.set()
        self.loop.run_forever()

    async def _start(self):
        user_process = self.options.pop("process_request", None)

        async def process_request(path, headers):
            self.requests.append((path, Headers(headers)))
            if user_process:
                answer = user_process(path, headers)
                if answer is not None:
                    status, response_headers, body = answer
                    return http.HTTPStatus(status), response_headers, body
            return None

        self.server = await websockets.serve(self.handler, "127.0.0.1", self.port,
                                             process_request=process_request, **self.options)
        self.port = self.server.sockets[0].getsockname()[1]

    def url(self, scheme="ws", path="/", host="127.0.0.1"):
        return "%s://%s:%d%s" % (scheme, host, self.port, path)

    def stop(self):
        async def close():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


async def echo(ws, path=None):
    async for message in ws:
        await ws.send(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on port %d" % port)


def wss_session_through(proxy_url, text):
    """kezWSClient sends text over wss through the proxy to python3-websockets, which holds a
    certificate for localhost and is named so; returns (exit code, stdout lines, stderr, the Host
    header that arrived)."""
    certs = Certificates()
    try:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certs.server, certs.path("server.key"))
        with PeerServer(echo, ssl=context) as server:
            code, out, err = run_client(server.url("wss", host="localhost"), "-cafile", certs.ca,
                                        "-proxy", proxy_url, "-n", "1", stdin=text + "\n")
            host = server.requests[0][1]["Host"] if server.requests else None
            return code, out, err, host
    finally:
        certs.remove()


class AccountLocked(Exception):
    pass


class SshSocksProxy:
    """OpenSSH's dynamic forwarding as a SOCKS proxy: a throwaway sshd on a loopback port with
    generated keys, logged into as the current user by `ssh -N -D`. None of it touches the
    user's own ssh settings. ssh_log is what `ssh -vv` wrote, where it names each request."""

    def __init__(self, sshd):
        self.dir = tempfile.mkdtemp(prefix="kez-ssh.")
        self.port = free_port()
        self.processes = []
        self.ssh_log = self.path("ssh.log")
        try:
            self._start(sshd)
        except BaseException:
            self.stop()
            raise

    def path(self, name):
        return os.path.join(self.dir, name)

    def _start(self, sshd):
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.path(key)],
                           check=True, capture_output=True, timeout=30)
        shutil.copy(self.path("client_key.pub"), self.path("authorized_keys"))
        ssh_port = free_port()
        config = self.path("sshd_config")
        with open(config, "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\nAuthorizedKeysFile %s\n"
                    "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                    "AllowTcpForwarding yes\nPidFile none\n"
                    % (ssh_port, self.path("host_key"), self.path("authorized_keys")))
        if os.geteuid() == 0 and not os.path.isdir("/run/sshd"):
            # sshd started by root insists on its privilege separation directory, which the
            # package's service would create.
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        # Each in a process group of its own, so that sshd's children end with it.
        with open(self.path("sshd.log"), "w") as log:
            self.processes.append(subprocess.Popen([sshd, "-D", "-e", "-f", config],
                                                   stdout=subprocess.DEVNULL, stderr=log,
                                                   start_new_session=True))
        wait_for_port(ssh_port)
        with open(self.ssh_log, "w") as log:
            self.processes.append(subprocess.Popen(
                ["ssh", "-F", "/dev/null", "-N", "-vv", "-D", "127.0.0.1:%d" % self.port,
                 "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                 "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                 "-o", "ExitOnForwardFailure=yes", "-i", self.path("client_key"),
                 "-p", str(ssh_port), "127.0.0.1"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                start_new_session=True))
        try:
            wait_for_port(self.port)
        except AssertionError:
            if "account is locked" in self.log("sshd.log"):
                # sshd without PAM refuses a locked account even with a valid key (a system
                # account such as nobody); root, as in CI, is not refused.
                raise AccountLocked("sshd refuses the locked account %s" % getpass.getuser())
            raise AssertionError("ssh -D did not listen:\n" + self.log("ssh.log")[-2000:] +
                                 self.log("sshd.log")[-2000:]) from None

    def log(self, name):
        with open(self.path(name), errors="replace") as f:
            return f.read()

    def stop(self):
        for process in reversed(self.processes):
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait(10)
        self.processes = []
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class PlainPeer(unittest.TestCase):
    def test_echo_masks_and_sends_the_request_headers(self):
        with PeerServer(echo) as server:
            code, out, err = run_client(server.url(path="/chat?x=1"), "-n", "3",
                                        "-H", "X-Extra: yes", "-origin", "http://app.example",
                                        stdin="one\ntwo\n\u00e9t\u00e9\n")
            self.assertEqual(code, 0, err)
            self.assertEqual(out, ["one", "two", "\u00e9t\u00e9"])
            path, headers = server.requests[0]
            self.assertEqual(path, "/chat?x=1")
            self.assertEqual(headers["Host"], "127.0.0.1:%d" % server.port)
            self.assertEqual(headers["Origin"], "http://app.example")
            self.assertEqual(headers["X-Extra"], "yes")
            self.assertNotIn("Sec-WebSocket-Extensions", headers)

    def test_binary_lines_in_hex_and_base64(self):
        with PeerServer(echo) as server:
            code, out, err = run_client(server.url(), "-binary", "hex", "-n", "2",
                                        stdin="00ff10\nzz\nCAFE\n")
            self.assertEqual(code, 0, err)
            self.assertEqual(out, ["00FF10", "CAFE"])
            self.assertIn("not hex, not sent: zz", err)
            code, out, err = run_client(server.url(), "-binary", "base64", "-n", "1",
                                        stdin="AAEC/w==\n")
            self.assertEqual((code, out), (0, ["AAEC/w=="]), err)

    def test_sub_protocol_chosen_and_refused(self):
        async def protocol(ws, path=None):
            await ws.send("protocol=%s" % ws.subprotocol)
            await echo(ws)

        with PeerServer(protocol, subprotocols=["superchat"]) as server:
            code, out, err = run_client(server.url(), "-protocol", "chat,superchat", "-n", "1")
            self.assertEqual((code, out), (0, ["protocol=superchat"]), err)
            code, out, err = run_client(server.url(), "-protocol", "other", "-n", "1")
            self.assertEqual(code, 1)
            self.assertIn("Protocol not supported .", err)
            self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_deflate_only_when_asked(self):
        async def report(ws, path=None):
            names = [type(e).__name__ for e in ws.extensions]
            await ws.send("extensions=%s" % ",".join(names))
            await echo(ws)

        with PeerServer(report) as server:
            text = "compressible " * 500
            code, out, err = run_client(server.url(), "-deflate", "-n", "3",
                                        stdin=text + "\nsecond\n")
            self.assertEqual(code, 0, err)
            self.assertEqual(out, ["extensions=PerMessageDeflate", text, "second"])
            code, out, err = run_client(server.url(), "-n", "1")
            self.assertEqual((code, out), (0, ["extensions="]), err)

    def test_fragments_are_joined(self):
        async def fragments(ws, path=None):
            await ws.send(["frag", "ment", "ed"])
            await ws.send([b"\x01", b"\x02"])
            await echo(ws)

        with PeerServer(fragments) as server:
            code, out, err = run_client(server.url(), "-binary", "hex", "-n", "2")
            self.assertEqual((code, out), (0, ["fragmented", "0102"]), err)

    def test_close_codes(self):
        async def close_with(code):
            async def handler(ws, path=None):
                await ws.send("bye")
                await ws.close(code, "reason")
            return handler

        loop = asyncio.new_event_loop()
        normal = loop.run_until_complete(close_with(1000))
        failure = loop.run_until_complete(close_with(1011))
        loop.close()
        with PeerServer(normal) as server:
            code, out, err = run_client(server.url(), "-n", "1")
            self.assertEqual((code, out), (0, ["bye"]), err)
        # Standard input still open: the server's close ends the client.
        for handler, expected in ((normal, 0), (failure, 1)):
            with PeerServer(handler) as server:
                client = subprocess.Popen([CLIENT, server.url()], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    self.assertEqual(client.wait(10), expected)
                    self.assertEqual(client.stdout.read().strip(), b"bye")
                finally:
                    client.stdin.close()
                    client.stdout.close()
                    client.stderr.close()
        with PeerServer(failure) as server:
            code, out, err = run_client(server.url(), "-n", "2")
            self.assertEqual(code, 1)
            self.assertEqual(out, ["bye"])
            self.assertIn("code 1011", err)

        async def vanish(ws, path=None):
            await ws.send("gone")
            ws.transport.abort()

        with PeerServer(vanish) as server:
            code, out, err = run_client(server.url(), "-n", "2")
            self.assertEqual((code, out), (1, ["gone"]))
            self.assertIn("code 1006", err)

    def test_message_size_limit(self):
        codes = []

        async def record(ws, path=None):
            try:
                await echo(ws)
            except websockets.exceptions.ConnectionClosed:
                pass
            codes.append(ws.close_code)

        with PeerServer(record) as server:
            code, out, err = run_client(server.url(), "-maxmessage", "10", "-n", "3",
                                        stdin="short\n" + "x" * 10 + "\n" + "y" * 11 + "\n")
            self.assertEqual((code, out), (1, ["short", "x" * 10]), err)
            self.assertIn("1009", err)
            deadline = time.monotonic() + 10
            while not codes and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(codes, [1009])
        code, _, err = run_client(server.url(), "-maxmessage", "-1")
        self.assertEqual(code, 1)
        self.assertIn("-maxmessage needs a number of bytes", err)

    def test_cannot_connect(self):
        code, out, err = run_client("ws://127.0.0.1:%d/" % free_port(), "-timeout", "3")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("kezWSClient: cannot connect"), err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        code, out, err = run_client("http://", "-timeout", "3")
        self.assertEqual(code, 1)
        self.assertIn("bad URL", err)

    def test_a_silent_server_is_bounded_by_the_timeout(self):
        # Accepts, then says nothing: neither the upgrade answer nor, for wss, the TLS handshake
        # ever comes.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            port = listener.getsockname()[1]
            for scheme, reason in (("ws", "no answer within 2 s"), ("wss", "")):
                with self.subTest(scheme):
                    code, out, err = run_client("%s://127.0.0.1:%d/" % (scheme, port),
                                                "-timeout", "2", "-n", "1", timeout=20)
                    self.assertEqual(code, 1, err)
                    self.assertTrue(err.startswith("kezWSClient: cannot connect"), err)
                    self.assertIn(reason, err)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_redirect_chain_and_its_limit(self):
        with PeerServer(echo) as target:
            final = target.url(path="/final")
            with PeerServer(echo, process_request=lambda path, headers: (
                    302, [("Location", final)], b"")) as second:
                with PeerServer(echo, process_request=lambda path, headers: (
                        307, [("Location", second.url(path="/second"))], b"")) as first:
                    code, out, err = run_client(first.url(), "-n", "1", "-user", "u",
                                                "-password", "p", stdin="via redirects\n")
                    self.assertEqual((code, out), (0, ["via redirects"]), err)
                    self.assertIn("Authorization", first.requests[0][1])
                    # Credentials stay with the host and port they were given for.
                    self.assertNotIn("Authorization", second.requests[0][1])
                    self.assertEqual(target.requests[0][0], "/final")

        def again(path, headers):
            return 302, [("Location", "/again")], b""

        with PeerServer(echo, process_request=again) as loop:
            code, out, err = run_client(loop.url(), "-n", "1", "-timeout", "5")
            self.assertEqual(code, 1)
            self.assertEqual(len(loop.requests), 6)

    def test_traffic_log_and_throttle(self):
        with PeerServer(echo) as server, tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "traffic.log")
            code, out, err = run_client(server.url(), "-n", "1", "-log", log,
                                        "-user", "ann", "-password", "s3cret", "-auth", "url",
                                        "-throttle", "64000", stdin="x" * 6000 + "\n")
            self.assertEqual(code, 0, err)
            self.assertEqual(out, ["x" * 6000])
            with open(log, "rb") as file:
                text = file.read().decode("utf-8", "replace")
            self.assertIn("GET /kez/auth/url/********/******** HTTP/1.1", text)
            self.assertNotIn("s3cret", text)
            self.assertIn("101 Switching Protocols", text)
            self.assertIn("[text] " + "x" * 6000, text)
            code, _, err = run_client(server.url(), "-throttle", "fast")
            self.assertNotEqual(code, 0)
            self.assertIn("-throttle", err)

    def test_credentials(self):
        with PeerServer(echo) as server:
            code, _, err = run_client(server.url(), "-user", "ann", "-password", "s3cret",
                                      "-auth", "basic", "-n", "0")
            self.assertEqual(code, 0, err)
            self.assertEqual(server.requests[-1][1]["Authorization"], "Basic YW5uOnMzY3JldA==")
            code, _, err = run_client(server.url(), "-token", "tok123", "-n", "0")
            self.assertEqual(code, 0, err)
            self.assertEqual(server.requests[-1][1]["Authorization"], "Bearer tok123")
            code, _, err = run_client(server.url(), "-user", "ann", "-password", "s3cret",
                                      "-auth", "url", "-n", "0")
            self.assertEqual(code, 0, err)
            self.assertEqual(server.requests[-1][0], "/kez/auth/url/ann/s3cret")

    def test_session_credentials(self):
        def session(path, headers):
            if path == "/kez/req/auth/session/ann/s3cret":
                return 200, [("Content-Type", "text/plain")], b"SID42\n\n\n"
            return None

        with PeerServer(echo, process_request=session) as server:
            code, out, err = run_client(server.url(), "-user", "ann", "-password", "s3cret",
                                        "-auth", "session", "-n", "1", stdin="in session\n")
            self.assertEqual((code, out), (0, ["in session"]), err)
            self.assertEqual([path for path, _ in server.requests],
                             ["/kez/req/auth/session/ann/s3cret", "/kez/auth/session/SID42"])
            code, out, err = run_client(server.url(), "-user", "bob", "-password", "x",
                                        "-auth", "session", "-n", "1", "-timeout", "5")
            self.assertEqual(code, 1)
            self.assertIn("cannot connect", err)

    def test_reconnects_after_the_server_restarts(self):
        server = PeerServer(echo)
        port = server.port
        client = subprocess.Popen([CLIENT, server.url(), "-reconnect", "1"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            client.stdin.write(b"first\n")
            client.stdin.flush()
            self.assertEqual(client.stdout.readline().strip(), b"first")
            server.stop()
            server = PeerServer(echo, port=port)
            deadline = time.monotonic() + 20
            answered = False
            while time.monotonic() < deadline and not answered:
                client.stdin.write(b"again\n")
                client.stdin.flush()
                ready, _, _ = select.select([client.stdout], [], [], 1)
                if ready:
                    answered = client.stdout.readline().strip() == b"again"
            self.assertTrue(answered)
        finally:
            client.stdin.close()
            client.wait(10)
            server.stop()


class EngineServer(unittest.TestCase):
    def test_echo_plain_and_deflate(self):
        with EchoServer("-deflate") as server:
            text = "abc " * 1000
            code, out, err = run_client(server.url(path="/x"), "-deflate", "-n", "2",
                                        stdin="hello\n" + text + "\n")
            self.assertEqual((code, out), (0, ["hello", text]), err)


class EngineCredentials(unittest.TestCase):
    """Each credential flow against kezEchoServer's authentication: the right credentials give
    an echo, wrong ones a non-zero exit with one line saying why."""

    USER = "alice"
    PASSWORD = "s3:cr"  # a colon, which Basic and the session path must carry
    SECRET = "a shared secret of more than 32 bytes"

    def assertRefused(self, code, err, reason):
        self.assertEqual(code, 1, err)
        self.assertRegex(err, r"^kezWSClient: cannot connect to \S+: .*%s.*\n$" % reason)

    def test_url_session_and_basic(self):
        with EchoServer("-auth", "url,session,basic", "-authuser", self.USER,
                        "-authpassword", self.PASSWORD) as server:
            for flow in ("url", "session", "basic"):
                with self.subTest(flow):
                    code, out, err = run_client(server.url(), "-user", self.USER, "-password",
                                                self.PASSWORD, "-auth", flow, "-n", "1",
                                                stdin="by %s\n" % flow)
                    self.assertEqual((code, out), (0, ["by %s" % flow]), err)
                    code, out, err = run_client(server.url(), "-user", self.USER, "-password",
                                                "wrong", "-auth", flow, "-n", "1", "-timeout",
                                                "5", stdin="x\n")
                    self.assertRefused(code, err, "404 Not Found" if flow == "session"
                                       else "without answering the upgrade")
            code, out, err = run_client(server.url(), "-n", "1", "-timeout", "5", stdin="x\n")
            self.assertRefused(code, err, "without answering the upgrade")
            self.assertTrue(server.alive())
            self.assertFalse([line for line in server.seen if "s3:cr" in line])

    def test_jwt_bearer_token(self):
        good = jwt.encode({"sub": "alice", "exp": int(time.time()) + 300}, self.SECRET,
                          algorithm="HS256")
        cases = [
            ("expired", jwt.encode({"sub": "alice", "exp": int(time.time()) - 300},
                                   self.SECRET, algorithm="HS256")),
            ("other key", jwt.encode({"sub": "alice", "exp": int(time.time()) + 300},
                                     "another secret of more than 32 bytes", algorithm="HS256")),
            ("not a token", "abc"),
        ]
        with EchoServer("-jwt-hs", self.SECRET) as server:
            code, out, err = run_client(server.url(), "-token", good, "-n", "1",
                                        stdin="with a token\n")
            self.assertEqual((code, out), (0, ["with a token"]), err)
            for name, token in cases:
                with self.subTest(name):
                    code, out, err = run_client(server.url(), "-token", token, "-n", "1",
                                                "-timeout", "5", stdin="x\n")
                    self.assertRefused(code, err, "without answering the upgrade")
            self.assertTrue(server.alive())


class TLSPeer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = Certificates()
        config = cls.certs.path("other.cnf")
        with open(config, "w") as f:
            f.write("[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
                    "[other_ext]\nbasicConstraints = CA:FALSE\n"
                    "subjectAltName = DNS:other.example\n")
        ca_key = cls.certs.path("ca.key")
        cls.other, cls.other_key = cls.certs.make(config, "other_ext", "/CN=other.example",
                                                  "other", (cls.certs.ca, ca_key))
        cls.plain_key = cls.certs.path("server.key")

    @classmethod
    def tearDownClass(cls):
        cls.certs.remove()

    def context(self, cert, key):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        return context

    def test_verification_passing_and_failing(self):
        context = self.context(self.certs.server, self.plain_key)
        with PeerServer(echo, ssl=context) as server:
            url = server.url("wss", host="localhost")
            code, out, err = run_client(url, "-cafile", self.certs.ca, "-n", "1", stdin="tls\n")
            self.assertEqual((code, out), (0, ["tls"]), err)
            code, out, err = run_client(server.url("wss"), "-cafile", self.certs.ca, "-n", "1",
                                        stdin="by address\n")
            self.assertEqual((code, out), (0, ["by address"]), err)
            # A root nobody trusts.
            code, out, err = run_client(url, "-n", "1", "-timeout", "5", stdin="x\n")
            self.assertEqual(code, 1)
            self.assertIn("cannot connect", err)
            code, out, err = run_client(url, "-insecure", "-n", "1", stdin="unchecked\n")
            self.assertEqual((code, out), (0, ["unchecked"]), err)

    def test_client_certificate(self):
        context = self.context(self.certs.server, self.plain_key)
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(self.certs.ca)

        async def who(ws, path=None):
            subject = dict(x[0] for x in ws.transport.get_extra_info("peercert")["subject"])
            await ws.send(subject["commonName"])

        with PeerServer(who, ssl=context) as server:
            url = server.url("wss", host="localhost")
            code, out, err = run_client(url, "-cafile", self.certs.ca, "-cert", self.certs.client,
                                        "-key", self.certs.client_key, "-n", "1")
            self.assertEqual((code, out), (0, ["kez e2e client"]), err)
            code, out, err = run_client(url, "-cafile", self.certs.ca, "-n", "1", "-timeout", "5")
            self.assertEqual(code, 1)

    def test_wrong_host_name(self):
        context = self.context(self.other, self.other_key)
        with PeerServer(echo, ssl=context) as server:
            code, out, err = run_client(server.url("wss", host="localhost"), "-cafile",
                                        self.certs.ca, "-n", "1", "-timeout", "5", stdin="x\n")
            self.assertEqual(code, 1)
            self.assertIn("cannot connect", err)

    def test_no_redirect_from_wss_to_ws(self):
        with PeerServer(echo) as plain:
            context = self.context(self.certs.server, self.plain_key)
            with PeerServer(echo, ssl=context, process_request=lambda path, headers: (
                    302, [("Location", plain.url())], b"")) as secure:
                code, out, err = run_client(secure.url("wss", host="localhost"), "-cafile",
                                            self.certs.ca, "-n", "1", "-timeout", "5")
                self.assertEqual(code, 1)
                self.assertEqual(plain.requests, [])

    def test_engine_server_over_tls(self):
        with EchoServer(*self.certs.server_switches()) as server:
            code, out, err = run_client(server.url("wss").replace("127.0.0.1", "localhost"),
                                        "-cafile", self.certs.ca, "-n", "1", stdin="engine\n")
            self.assertEqual((code, out), (0, ["engine"]), err)


class Proxies(unittest.TestCase):
    def test_http_connect_through_tinyproxy(self):
        tinyproxy = shutil.which("tinyproxy")
        if not tinyproxy:
            self.skipTest("tinyproxy is not installed")
        port = free_port()
        folder = tempfile.mkdtemp(prefix="kez-tinyproxy.")
        config = os.path.join(folder, "tinyproxy.conf")
        with open(config, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                    "LogLevel Error\nMaxClients 10\n" % port)
        proxy = subprocess.Popen([tinyproxy, "-d", "-c", config], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port)
            with PeerServer(echo) as server:
                code, out, err = run_client(server.url(), "-proxy", "http://127.0.0.1:%d" % port,
                                            "-n", "1", stdin="through http\n")
                self.assertEqual((code, out), (0, ["through http"]), err)
        finally:
            proxy.terminate()
            proxy.wait(10)
            shutil.rmtree(folder, ignore_errors=True)

    def test_socks4_and_socks5_through_dante(self):
        danted = shutil.which("danted") or ("/usr/sbin/danted"
                                            if os.path.exists("/usr/sbin/danted") else None)
        if not danted:
            self.skipTest("dante-server is not installed")
        port = free_port()
        folder = tempfile.mkdtemp(prefix="kez-dante.")
        config = os.path.join(folder, "danted.conf")
        with open(config, "w") as f:
            f.write("logoutput: stderr\ninternal: 127.0.0.1 port = %d\nexternal: 127.0.0.1\n"
                    "socksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                    "user.unprivileged: nobody\n"
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n" % port)
        proxy = subprocess.Popen([danted, "-f", config], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port)
            with PeerServer(echo) as server:
                for scheme in ("socks4", "socks5"):
                    code, out, err = run_client(server.url(), "-proxy",
                                                "%s://127.0.0.1:%d" % (scheme, port), "-n", "1",
                                                stdin="through %s\n" % scheme)
                    self.assertEqual((code, out), (0, ["through %s" % scheme]), err)
        finally:
            proxy.terminate()
            proxy.wait(10)
            shutil.rmtree(folder, ignore_errors=True)

    def test_socks5_with_credentials_through_microsocks(self):
        microsocks = shutil.which("microsocks")
        if not microsocks:
            self.skipTest("microsocks is not installed")
        port = free_port()
        proxy = subprocess.Popen([microsocks, "-i", "127.0.0.1", "-p", str(port), "-u", "kez",
                                  "-P", "pw"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port)
            with PeerServer(echo) as server:
                code, out, err = run_client(server.url(), "-proxy",
                                            "socks5://kez:pw@127.0.0.1:%d" % port, "-n", "1",
                                            stdin="through socks\n")
                self.assertEqual((code, out), (0, ["through socks"]), err)
                # The proxy's credentials never reach the target.
                self.assertNotIn("Authorization", server.requests[0][1])
            code, out, err, _ = wss_session_through("socks5://kez:pw@127.0.0.1:%d" % port,
                                                    "tls through socks")
            self.assertEqual((code, out), (0, ["tls through socks"]), err)
            with PeerServer(echo) as server:
                code, out, err = run_client(server.url(), "-proxy",
                                            "socks5://kez:wrong@127.0.0.1:%d" % port, "-n", "1",
                                            "-timeout", "5")
                self.assertEqual(code, 1)
        finally:
            proxy.terminate()
            proxy.wait(10)

    def test_socks4a_through_ssh_dynamic_forwarding(self):
        sshd = shutil.which("sshd") or ("/usr/sbin/sshd"
                                        if os.path.exists("/usr/sbin/sshd") else None)
        if not sshd or not shutil.which("ssh") or not shutil.which("ssh-keygen"):
            self.skipTest("openssh-server is not installed")
        try:
            proxy = SshSocksProxy(sshd)
        except AccountLocked as e:
            self.skipTest(str(e))
        # The target is named by host name, so the proxy resolves it: the 4A form.
        with proxy:
            proxy_url = "socks4a://127.0.0.1:%d" % proxy.port
            with PeerServer(echo) as server:
                code, out, err = run_client(server.url(host="localhost", path="/a?b=1"),
                                            "-proxy", proxy_url, "-n", "2",
                                            stdin="through ssh\n\u00e9t\u00e9\n")
                self.assertEqual((code, out), (0, ["through ssh", "\u00e9t\u00e9"]), err)
                path, headers = server.requests[0]
                self.assertEqual((path, headers["Host"]), ("/a?b=1", "localhost:%d" % server.port))
            code, out, err, host = wss_session_through(proxy_url, "tls through ssh")
            self.assertEqual((code, out), (0, ["tls through ssh"]), err)
            self.assertTrue(host.startswith("localhost:"), host)
            log = proxy.log("ssh.log")
            self.assertEqual(log.count("decode socks4a: host localhost/"), 2, log[-3000:])


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--client" in args:
        i = args.index("--client")
        CLIENT = args[i + 1]
        del args[i:i + 2]
    if not CLIENT:
        sys.exit("kezWSClient not given (--client PATH)")
    sys.argv = [sys.argv[0]] + args
    kez_e2e.main(unittest.main)
