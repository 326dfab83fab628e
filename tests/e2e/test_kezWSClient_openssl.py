"""kezWSClient's TLS against openssl s_server, a TLS peer that prints what it sees: the server
name sent, the ALPN offer, TLS version limits, certificates that fail verification, and client
certificates. s_server speaks no WebSocket: the test reads the upgrade request it prints and
answers through its standard input, so each case also shows the request bytes sent over TLS."""

import base64
import hashlib
import re
import subprocess
import sys
import threading
import time
import unittest

import kez_e2e
from test_kezWSClient import free_port
from test_tls import Certificates

OPENSSL = "/usr/bin/openssl"
CLIENT = None
CERTS = None
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def setUpModule():
    global CERTS
    CERTS = Certificates()
    config = CERTS.path("more.cnf")
    with open(config, "w") as f:
        f.write("[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
                "[leaf]\nbasicConstraints = CA:FALSE\n"
                "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
                "[other]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:other.example\n")
    ca_key = CERTS.path("ca.key")
    CERTS.other = CERTS.make(config, "other", "/CN=other.example", "other", (CERTS.ca, ca_key))
    CERTS.self_signed = CERTS.make(config, "leaf", "/CN=localhost", "self-signed", None)
    CERTS.localhost = (CERTS.server, CERTS.path("server.key"))


def tearDownModule():
    CERTS.remove()


class SServer:
    """openssl s_server for one connection on a free loopback port; output is all it printed."""

    def __init__(self, cert, *options):
        self.port = free_port()
        self.output = b""
        self.changed = threading.Condition()
        self.process = subprocess.Popen(
            [OPENSSL, "s_server", "-accept", "127.0.0.1:%d" % self.port, "-naccept", "1",
             "-cert", cert[0], "-key", cert[1], *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.wait(lambda: b"ACCEPT\n" in self.output):
            raise AssertionError("s_server did not start: %r" % self.output)

    def _read(self):
        while True:
            chunk = self.process.stdout.read1(65536)
            with self.changed:
                if not chunk:
                    self.changed.notify_all()
                    return
                self.output += chunk
                self.changed.notify_all()

    def wait(self, predicate, timeout=15, also=lambda: False):
        """Waits until predicate() or also() holds; also is checked twice a second."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate() and not also():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(min(left, 0.5))
            return predicate()

    def send(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def stop(self):
        self.process.kill()
        self.process.wait(10)
        self.reader.join(10)
        self.process.stdin.close()
        self.process.stdout.close()


def request_of(output):
    """The upgrade request s_server printed, or None."""
    match = re.search(rb"GET [^\r\n]* HTTP/1\.1\r\n.*?\r\n\r\n", output, re.S)
    return match.group(0).decode("latin-1") if match else None


class Outcome:
    """What one client run left: its exit code, output lines and error text, the upgrade
    request s_server received (None when TLS failed first), all s_server printed, its port."""

    def __init__(self, code, out, err, request, printed, port):
        self.code, self.out, self.err = code, out, err
        self.request, self.printed, self.port = request, printed, port

    def headers(self):
        return dict(line.split(": ", 1) for line in self.request.split("\r\n")[1:] if line)


def exchange(cert, options, host, *switches):
    """Runs kezWSClient against s_server; when its upgrade request arrives, answers it with 101
    and the text message "ok"."""
    server = SServer(cert, *options)
    client = subprocess.Popen(
        [CLIENT, "wss://%s:%d/chat?room=1" % (host, server.port), "-n", "1", "-timeout", "5",
         *switches], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        request = None
        if server.wait(lambda: request_of(server.output) is not None,
                       also=lambda: client.poll() is not None):
            request = request_of(server.output)
            key = re.search(r"\r\nSec-WebSocket-Key: (\S+)\r\n", request).group(1)
            accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest())
            server.send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                        b"\r\n\r\n\x81\x02ok")
        out, err = client.communicate(timeout=30)
        return Outcome(client.returncode, out.decode("utf-8", "replace").splitlines(),
                       err.decode("utf-8", "replace"), request,
                       server.output.decode("latin-1"), server.port)
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
        server.stop()


class ClientTLS(unittest.TestCase):
    def assertCompleted(self, outcome):
        self.assertEqual((outcome.code, outcome.out), (0, ["ok"]), outcome.err)
        self.assertIsNotNone(outcome.request)

    def assertRefused(self, outcome):
        self.assertEqual(outcome.code, 1, outcome.err)
        self.assertTrue(outcome.err.startswith("kezWSClient: cannot connect"), outcome.err)
        self.assertEqual(len(outcome.err.strip().splitlines()), 1, outcome.err)
        self.assertIsNone(outcome.request)

    def test_server_name_and_the_request_over_tls(self):
        # The default certificate names another host: only the server name sent picks the one
        # that verifies.
        by_name = ("-servername", "localhost", "-cert2", CERTS.localhost[0],
                   "-key2", CERTS.localhost[1])
        outcome = exchange(CERTS.other, by_name, "localhost", "-cafile", CERTS.ca)
        self.assertCompleted(outcome)
        self.assertIn('Hostname in TLS extension: "localhost"', outcome.printed)
        self.assertTrue(outcome.request.startswith("GET /chat?room=1 HTTP/1.1\r\n"))
        headers = outcome.headers()
        self.assertEqual(headers["Host"], "localhost:%d" % outcome.port)
        self.assertEqual(headers["Upgrade"], "websocket")
        self.assertEqual(headers["Sec-WebSocket-Version"], "13")
        self.assertEqual(len(base64.b64decode(headers["Sec-WebSocket-Key"])), 16)
        # No server name for an address.
        outcome = exchange(CERTS.localhost, by_name, "127.0.0.1", "-cafile", CERTS.ca)
        self.assertCompleted(outcome)
        self.assertNotIn("Hostname in TLS extension", outcome.printed)

    def test_alpn_offer(self):
        cases = [
            ("none unless asked", (), None),
            ("h2 left out", ("-alpn", "h2,http/1.1"), "http/1.1"),
            ("in the order given", ("-alpn", "x-other,http/1.1"), "x-other, http/1.1"),
        ]
        for name, switches, offered in cases:
            with self.subTest(name):
                outcome = exchange(CERTS.localhost, ("-alpn", "http/1.1"), "localhost",
                                   "-cafile", CERTS.ca, *switches)
                self.assertCompleted(outcome)
                line = re.search(r"ALPN protocols advertised by the client: (.*)\n",
                                 outcome.printed)
                self.assertEqual(line.group(1) if line else None, offered)

    def test_tls_version_limits(self):
        cases = [
            ("TLS 1.2 server, no minimum", "-tls1_2", (), True),
            ("TLS 1.2 server, minimum 1.2", "-tls1_2", ("-tlsmin", "1.2"), True),
            ("TLS 1.2 server, minimum 1.3", "-tls1_2", ("-tlsmin", "1.3"), False),
            ("TLS 1.3 server, minimum 1.3", "-tls1_3", ("-tlsmin", "1.3"), True),
            ("TLS 1.1 server, no minimum", "-tls1_1", (), False),
        ]
        for name, server_version, switches, connects in cases:
            with self.subTest(name):
                outcome = exchange(CERTS.localhost, (server_version,), "localhost",
                                   "-cafile", CERTS.ca, *switches)
                if connects:
                    self.assertCompleted(outcome)
                else:
                    self.assertRefused(outcome)
        code, _, err = run_client_switches("-tlsmin", "1.4")
        self.assertEqual(code, 1)
        self.assertIn("-tlsmin takes", err)

    def test_verification_fails_unless_insecure(self):
        cases = [
            ("self-signed", CERTS.self_signed),
            ("another host's name", CERTS.other),
        ]
        for name, cert in cases:
            with self.subTest(name):
                self.assertRefused(exchange(cert, (), "localhost", "-cafile", CERTS.ca))
                self.assertCompleted(exchange(cert, (), "localhost", "-cafile", CERTS.ca,
                                              "-insecure"))

    def test_client_certificate(self):
        asking = ("-Verify", "1", "-CAfile", CERTS.ca)
        outcome = exchange(CERTS.localhost, asking, "localhost", "-cafile", CERTS.ca,
                           "-cert", CERTS.client, "-key", CERTS.client_key)
        self.assertCompleted(outcome)
        self.assertIn("subject=CN = kez e2e client", outcome.printed)
        outcome = exchange(CERTS.localhost, asking, "localhost", "-cafile", CERTS.ca)
        self.assertEqual(outcome.code, 1, outcome.err)
        self.assertEqual(outcome.out, [])


def run_client_switches(*switches):
    done = subprocess.run([CLIENT, "wss://localhost:1/", *switches], capture_output=True,
                          timeout=30)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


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
