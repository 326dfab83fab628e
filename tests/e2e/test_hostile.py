"""Hostile input against kezEchoServer: each request ends on its error path, the server stays
up, and a client that behaves is served throughout."""

import asyncio
import socket
import subprocess
import threading
import time
import unittest

import websockets
import websockets.exceptions

import kez_e2e
from kez_e2e import EchoServer, closed_without_answer, connect, main, receive_until_closed


class Bystander:
    """A WebSocket client that keeps echoing on its own thread while the test attacks."""

    def __init__(self, url):
        self.url = url
        self.rounds = 0
        self.error = None
        self.stop = False
        self.thread = threading.Thread(target=lambda: asyncio.run(self.run()), daemon=True)
        self.thread.start()

    async def run(self):
        try:
            async with websockets.connect(self.url) as ws:
                while not self.stop:
                    await ws.send("still here %d" % self.rounds)
                    reply = await asyncio.wait_for(ws.recv(), 5)
                    if reply != "still here %d" % self.rounds:
                        raise AssertionError("wrong echo %r" % reply)
                    self.rounds += 1
                    await asyncio.sleep(0.01)
        except Exception as e:  # noqa: BLE001 - reported by finish()
            self.error = e

    def finish(self, test):
        deadline = time.monotonic() + 5
        while self.rounds < 3 and self.error is None and time.monotonic() < deadline:
            time.sleep(0.01)
        self.stop = True
        self.thread.join(10)
        test.assertIsNone(self.error)
        test.assertGreater(self.rounds, 0)


UPGRADE = ("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n")


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = EchoServer("-protocol", "chat", "-origins", "http://good.example,*.ok.example")

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None)

    def setUp(self):
        self.bystander = Bystander(self.server.url())

    def tearDown(self):
        self.bystander.finish(self)
        self.assertTrue(self.server.alive())

    def send(self, data):
        sock = connect(self.server.port)
        self.addCleanup(sock.close)
        sock.sendall(data)
        return sock

    def test_not_http(self):
        sock = self.send(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(200)))
        self.assertTrue(closed_without_answer(sock))

    def test_header_line_without_a_name(self):
        sock = self.send(b"GET / HTTP/1.1\r\n: no name\r\nHost: x\r\n\r\n")
        self.assertTrue(receive_until_closed(sock).startswith(b"HTTP/1.1 400"))

    def test_ten_megabyte_header_block(self):
        sock = connect(self.server.port)
        self.addCleanup(sock.close)
        answer = b""
        try:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (10 << 20) + b"\r\n\r\n")
            answer = receive_until_closed(sock)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server stopped reading and closed
        self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 4"), answer[:80])

    def test_never_finished_request(self):
        sock = self.send(b"GET / HTTP/1.1\r\nHost: x\r\n")
        time.sleep(1)  # the bystander keeps being served meanwhile
        self.assertGreater(self.bystander.rounds, 10)

    def test_upgrade_with_http_1_0(self):
        sock = self.send(UPGRADE.replace("HTTP/1.1", "HTTP/1.0").encode() + b"\r\n")
        self.assertTrue(closed_without_answer(sock))
        self.server.wait_for(r"^error Error Decoding Header: GET$")

    def test_upgrade_without_key(self):
        request = UPGRADE.replace("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "")
        sock = self.send(request.encode() + b"\r\n")
        self.assertTrue(closed_without_answer(sock))
        self.server.wait_for(r"^error Error Decoding Header: WebSocket-Key$")

    def test_unregistered_subprotocol(self):
        sock = self.send(UPGRADE.encode() + b"Sec-WebSocket-Protocol: superchat\r\n\r\n")
        self.assertTrue(closed_without_answer(sock))
        self.server.wait_for(r"^error Error Protocol: superchat$")

    def test_disallowed_origin(self):
        sock = self.send(UPGRADE.encode() + b"Origin: http://evil.example\r\n\r\n")
        self.assertTrue(closed_without_answer(sock))
        self.server.wait_for(r"^error Origin http://evil.example not allowed$")

    def test_allowed_origins(self):
        for origin in [b"http://good.example", b"HTTPS://WWW.OK.EXAMPLE"]:
            sock = self.send(UPGRADE.encode() + b"Origin: " + origin + b"\r\n\r\n")
            self.assertTrue(sock.recv(12).startswith(b"HTTP/1.1 101"))


class SlowHeaders(unittest.TestCase):
    """Connections that send nothing, or a request line and part of the headers, hold nothing
    beyond the request-header deadline."""

    def test_half_sent_requests_are_closed_at_the_deadline(self):
        with EchoServer("-headertimeout", "1") as server:
            bystander = Bystander(server.url())
            socks = []
            for i in range(40):
                sock = connect(server.port)
                if i % 2:
                    sock.sendall(b"GET /kezWebSockets.js HTTP/1.1\r\nHost: x\r\nX-Slow: ")
                socks.append(sock)
            started = time.monotonic()
            for sock in socks:
                self.assertTrue(closed_without_answer(sock, timeout=10))
                sock.close()
            self.assertGreater(time.monotonic() - started, 0.8)
            for _ in socks:
                server.wait_for(r"^error Request Header Timeout exceeded\.$")
            bystander.finish(self)
            self.assertTrue(server.alive())


class Descriptors(unittest.TestCase):
    """A server out of descriptors keeps listening: it reports the failure, and the clients that
    wait in the backlog are served once descriptors free up."""

    def upgraded(self, sock, timeout):
        sock.settimeout(timeout)
        try:
            return sock.recv(4096).startswith(b"HTTP/1.1 101 ")
        except socket.timeout:
            return False

    def test_exhaustion_and_recovery(self):
        # UBSan's type checks open a pipe to probe memory: with no descriptor left they report
        # faults that are not there.
        linked = subprocess.run(["ldd", kez_e2e.SERVER], capture_output=True, text=True).stdout
        if "libubsan" in linked:
            self.skipTest("the sanitizer runtime needs descriptors of its own")
        with EchoServer(descriptors=64) as server:
            held = []
            waiting = None
            for _ in range(80):
                sock = connect(server.port)
                sock.sendall(UPGRADE.encode() + b"\r\n")
                if not self.upgraded(sock, 2):
                    waiting = sock
                    break
                held.append(sock)
            self.assertIsNotNone(waiting, "80 connections within 64 descriptors")
            server.wait_for(r"Too many open files \(accepting on ", timeout=10)
            for sock in held[:10]:
                sock.close()
            self.assertTrue(self.upgraded(waiting, 10), "not served once descriptors freed up")
            fresh = connect(server.port)
            fresh.sendall(UPGRADE.encode() + b"\r\n")
            self.assertTrue(self.upgraded(fresh, 10))
            for sock in held[10:] + [waiting, fresh]:
                sock.close()
            self.assertTrue(server.alive())


if __name__ == "__main__":
    main(unittest.main)
