"""TLS termination of kezEchoServer against real peers: python3-websockets over wss://, openssl
s_client for versions and ALPN, python's ssl module with and without a client certificate, and a
plain-text client on the TLS port. Certificates are made with the openssl command for the run."""

import asyncio
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

import websockets

import kez_e2e
from kez_e2e import EchoServer, connect, main

OPENSSL = "/usr/bin/openssl"
PASSWORD = "e2e-secret"

CONFIG = """[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[server_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[client_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
"""


class Certificates:
    """A root, a server certificate with an encrypted key, and a client certificate it signed."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kez-e2e-tls.")
        config = self.path("openssl.cnf")
        with open(config, "w") as f:
            f.write(CONFIG)
        self.ca, ca_key = self.make(config, "ca_ext", "/CN=kez e2e CA", "ca", None)
        self.server, plain_key = self.make(config, "server_ext", "/CN=localhost", "server",
                                           (self.ca, ca_key))
        self.server_key = self.path("server-encrypted.key")
        self.run("pkey", "-in", plain_key, "-aes256", "-passout", "pass:" + PASSWORD,
                 "-out", self.server_key)
        self.client, self.client_key = self.make(config, "client_ext", "/CN=kez e2e client",
                                                 "client", (self.ca, ca_key))

    def path(self, name):
        return os.path.join(self.dir, name)

    def run(self, *args):
        subprocess.run([OPENSSL, *args], check=True, capture_output=True, timeout=60)

    def make(self, config, extensions, subject, name, issuer):
        cert, key = self.path(name + ".pem"), self.path(name + ".key")
        args = ["req", "-x509", "-new", "-config", config, "-extensions", extensions,
                "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", cert, "-subj", subject, "-days", "2"]
        if issuer:
            args += ["-CA", issuer[0], "-CAkey", issuer[1]]
        self.run(*args)
        return cert, key

    def server_switches(self, *more):
        # Absolute paths start with "/", a switch character of their own: they go after a colon.
        return ("-cert:" + self.server, "-key:" + self.server_key, "-password", PASSWORD) + more

    def client_context(self, with_certificate=False):
        context = ssl.create_default_context(cafile=self.ca)
        if with_certificate:
            context.load_cert_chain(self.client, self.client_key)
        return context

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


CERTS = None


def setUpModule():
    global CERTS
    CERTS = Certificates()


def tearDownModule():
    CERTS.remove()


async def echo(url, context=None, text="hello over TLS"):
    async with websockets.connect(url, ssl=context, open_timeout=10, compression=None) as ws:
        await ws.send(text)
        return await ws.recv()


def s_client(port, *args):
    """openssl s_client's exit code and output for one session that ends at once."""
    result = subprocess.run(
        [OPENSSL, "s_client", "-connect", "127.0.0.1:%d" % port, "-CAfile", CERTS.ca, *args],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return result.returncode, result.stdout.decode("utf-8", "replace")


def upgrade_over_tls(port, context):
    """The server's answer to an upgrade request over TLS; empty when TLS failed."""
    request = ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode()
    try:
        with connect(port) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                tls.sendall(request)
                answer = b""
                while b"\r\n\r\n" not in answer:
                    part = tls.recv(4096)
                    if not part:
                        break
                    answer += part
                return answer.decode("latin-1")
    except OSError:  # the TLS session failed
        return ""


class TLS(unittest.TestCase):
    def test_plain_port_beside_tls_port(self):
        with EchoServer(*CERTS.server_switches("-tlsport", "0")) as server:
            tls_port = int(server.wait_for(r"^TLS on port (\d+)$").split()[-1])
            self.assertNotEqual(tls_port, server.port)
            plain = asyncio.run(echo(server.url()))
            secure = asyncio.run(echo("wss://127.0.0.1:%d/" % tls_port, CERTS.client_context()))
            self.assertEqual(plain, "hello over TLS")
            self.assertEqual(secure, "hello over TLS")

    def test_every_port_speaks_tls_without_a_tls_port(self):
        with EchoServer(*CERTS.server_switches()) as server:
            self.assertEqual(asyncio.run(echo(server.url("wss"), CERTS.client_context())),
                             "hello over TLS")

    def test_version(self):
        # The version set is the lowest accepted.
        cases = [
            ("1.2", ["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"], False),
            ("1.2", ["-tls1_2"], True),
            ("1.2", ["-tls1_3"], True),
            ("1.0", ["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"], True),
            ("1.3", ["-tls1_2"], False),
        ]
        for version, client, admitted in cases:
            with self.subTest(version=version, client=client[0]):
                with EchoServer(*CERTS.server_switches("-tlsversion", version)) as server:
                    code, output = s_client(server.port, *client)
                    self.assertEqual(code == 0, admitted, output)
                    if admitted:
                        self.assertIn("Verify return code: 0 (ok)", output)

    def test_ciphers(self):
        # By default TLS 1.2 takes ECDHE with AES-GCM or ChaCha20-Poly1305 only; -ciphers
        # replaces the list.
        cases = [
            ([], "ECDHE-ECDSA-AES128-GCM-SHA256", True),
            ([], "ECDHE-ECDSA-CHACHA20-POLY1305", True),
            ([], "ECDHE-ECDSA-AES128-SHA", False),
            ([], "ECDHE-ECDSA-AES256-SHA384", False),
            (["-ciphers", "ECDHE-ECDSA-AES128-SHA"], "ECDHE-ECDSA-AES128-SHA", True),
            (["-ciphers", "ECDHE-ECDSA-AES128-SHA"], "ECDHE-ECDSA-AES128-GCM-SHA256", False),
        ]
        for switches, cipher, admitted in cases:
            with self.subTest(switches=switches, cipher=cipher):
                with EchoServer(*CERTS.server_switches(*switches)) as server:
                    code, output = s_client(server.port, "-tls1_2", "-cipher", cipher)
                    self.assertEqual(code == 0, admitted, output)
        refused = subprocess.run(
            [kez_e2e.SERVER, "-port", "0", *CERTS.server_switches("-ciphers", "NO-SUCH-CIPHER")],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(b'-ciphers: "NO-SUCH-CIPHER" names no cipher', refused.stdout + refused.stderr)

    def test_client_certificate_required(self):
        with EchoServer(*CERTS.server_switches("-rootcert:" + CERTS.ca, "-verify")) as server:
            without = upgrade_over_tls(server.port, CERTS.client_context())
            self.assertNotIn("101", without)
            answer = asyncio.run(echo(server.url("wss"), CERTS.client_context(True)))
            self.assertEqual(answer, "hello over TLS")

    def test_alpn(self):
        cases = [
            (["-http2"], "ALPN protocol: h2"),
            (["-http2", "-alpn", "http/1.1"], "ALPN protocol: h2"),
            (["-alpn", "http/1.1"], "ALPN protocol: http/1.1"),
            ([], "No ALPN negotiated"),
        ]
        for switches, expected in cases:
            with self.subTest(switches=switches):
                with EchoServer(*CERTS.server_switches(*switches)) as server:
                    code, output = s_client(server.port, "-alpn", "h2,http/1.1")
                    self.assertEqual(code, 0, output)
                    self.assertIn(expected, output)

    def test_plain_text_client_on_tls_port_is_dropped(self):
        with EchoServer(*CERTS.server_switches()) as server:
            async def run():
                async with websockets.connect(server.url("wss"), ssl=CERTS.client_context(),
                                              compression=None) as ws:
                    await ws.send("before")
                    self.assertEqual(await ws.recv(), "before")
                    with connect(server.port) as plain:
                        plain.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                        plain.settimeout(10)
                        received = b""
                        try:
                            while True:
                                part = plain.recv(4096)
                                if not part:
                                    break
                                received += part
                        except ConnectionResetError:
                            pass
                        # At most a TLS alert record; never an HTTP answer.
                        self.assertNotIn(b"HTTP/", received)
                    await ws.send("after")
                    self.assertEqual(await ws.recv(), "after")
            asyncio.run(run())
            server.wait_for(r"^exception ")
            self.assertTrue(server.alive())


if __name__ == "__main__":
    main(unittest.main)
