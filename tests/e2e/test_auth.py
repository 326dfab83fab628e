"""Authentication with real clients: python3-websockets for every upgrade flow, curl for the
session request, Basic, the 401 answers and the bridges."""

import asyncio
import base64
import re
import socket
import subprocess
import threading
import unittest

import websockets

from kez_e2e import EchoServer, closed_without_answer, connect, main

CURL = "/usr/bin/curl"
USER = "alice"
PASSWORD = "s3:cr"  # a password with a colon, as Basic allows
AUTH = ("-auth", "url,session,basic", "-authuser", USER, "-authpassword", PASSWORD)


def curl(*args):
    """(status line, headers, body) of one curl call."""
    result = subprocess.run([CURL, "-s", "-S", "-D", "-", "--max-time", "20", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    head, _, body = result.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


async def echoes(url, headers=None):
    """True when an upgrade to url is accepted and echoes; False when it is refused."""
    try:
        async with websockets.connect(url, extra_headers=headers or {}, open_timeout=5) as ws:
            await ws.send("ping")
            return await ws.recv() == "ping"
    except (websockets.exceptions.InvalidHandshake, websockets.exceptions.ConnectionClosed,
            ConnectionError, EOFError):
        return False


def session_id(server):
    status, headers, body = curl(server.url("http", "/kez/req/auth/session/%s/%s"
                                             % (USER, PASSWORD)))
    assert status == "HTTP/1.1 200 OK", status
    assert headers["content-type"] == "text/plain"
    lines = body.split(b"\r\n")
    assert len(lines) == 4 and lines[3] == b"", body  # three lines, each ended by CR LF
    return lines[0].decode()


class Upgrade(unittest.TestCase):
    def test_each_flow_admits_good_credentials_and_refuses_bad_ones(self):
        with EchoServer(*AUTH) as server:
            cases = [
                ("url", server.url(path="/kez/auth/url/%s/%s" % (USER, PASSWORD)), None, True),
                ("url, wrong password", server.url(path="/kez/auth/url/%s/nope" % USER), None,
                 False),
                ("basic header", server.url(), {"Authorization": basic(USER, PASSWORD)}, True),
                ("basic in the URI", "ws://%s:%s@%s:%d/" % (USER, PASSWORD, server.host, server.port),
                 None, True),
                ("basic, wrong password", server.url(), {"Authorization": basic(USER, "s3")},
                 False),
                ("basic without a colon", server.url(),
                 {"Authorization": "Basic " + base64.b64encode(b"alice").decode()}, False),
                ("no credentials", server.url(), None, False),
                ("unknown scheme", server.url(), {"Authorization": "Token abc"}, False),
            ]
            for name, url, headers, admitted in cases:
                with self.subTest(name):
                    self.assertEqual(asyncio.run(echoes(url, headers)), admitted)
            refused = sum(1 for _, _, _, admitted in cases if not admitted)
            for _ in range(refused):
                server.wait_for(r"^error Authentication Denied$")
            self.assertTrue(server.alive())
            # No password of any attempt reaches the server's lines.
            self.assertFalse([line for line in server.seen if "s3" in line or "nope" in line])

    def test_refused_upgrade_is_closed_without_a_response(self):
        with EchoServer(*AUTH) as server:
            sock = connect(server.port)
            sock.sendall(b"GET /kez/auth/url/alice/wrong HTTP/1.1\r\nHost: x\r\n"
                         b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         b"Sec-WebSocket-Version: 13\r\n\r\n")
            self.assertTrue(closed_without_answer(sock))
            server.wait_for(r"^error Authentication Denied$")

    def test_allow_non_auth_lets_clients_without_credentials_in(self):
        with EchoServer(*AUTH, "-allownonauth") as server:
            self.assertTrue(asyncio.run(echoes(server.url())))

    def test_session_serves_one_connection(self):
        with EchoServer(*AUTH) as server:
            sid = session_id(server)
            self.assertRegex(sid, r"^[0-9A-F]{32}$")
            url = server.url(path="/kez/auth/session/" + sid)
            self.assertTrue(asyncio.run(echoes(url)))
            self.assertFalse(asyncio.run(echoes(url)))
            self.assertFalse(asyncio.run(echoes(server.url(path="/kez/auth/session/"
                                                             + "0" * 32))))

    def test_session_taken_by_exactly_one_of_parallel_connections(self):
        with EchoServer(*AUTH) as server:
            for _ in range(5):
                url = server.url(path="/kez/auth/session/" + session_id(server))

                async def race():
                    return await asyncio.gather(*[echoes(url) for _ in range(8)])
                self.assertEqual(sum(asyncio.run(race())), 1)

    def test_session_request_with_unknown_credentials_is_404(self):
        with EchoServer(*AUTH) as server:
            status, _, _ = curl(server.url("http", "/kez/req/auth/session/alice/bad"))
            self.assertEqual(status, "HTTP/1.1 404 Not Found")


class PlainHTTP(unittest.TestCase):
    def test_the_401_answers(self):
        with EchoServer(*AUTH) as server:
            url = server.url("http", "/missing.txt")
            status, headers, _ = curl(url)
            self.assertEqual(status, "HTTP/1.1 401 Unauthorized")
            self.assertEqual(headers["www-authenticate"], 'Basic realm="kezWebSockets 2023.1.0"')
            status, headers, _ = curl("-u", "%s:wrong" % USER, url)
            self.assertEqual(status, "HTTP/1.1 401 Unauthorized")
            status, _, body = curl("-H", "Authorization: Token abc", url)
            self.assertEqual(status, "HTTP/1.1 401 Unauthorized")
            self.assertEqual(body, b"Unsupported authorization scheme.")
            status, _, _ = curl("-u", "%s:%s" % (USER, PASSWORD), url)
            self.assertEqual(status, "HTTP/1.1 200 OK")

    def test_keep_alive_decides_per_request(self):
        with EchoServer(*AUTH, "-keepalive") as server:
            url = server.url("http", "/missing.txt")
            result = subprocess.run(
                [CURL, "-s", "--max-time", "20", "-u", "%s:%s" % (USER, PASSWORD), "-o",
                 "/dev/null", "-w", "%{http_code} %{num_connects}\n", url, "--next", "-s",
                 "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n", url],
                stdout=subprocess.PIPE, check=False)
            # The second request reuses the connection (no new connect) and is refused.
            self.assertEqual(result.stdout.decode().split("\n")[:2], ["200 1", "401 0"])

    def test_bridges_get_the_same_decision(self):
        with EchoServer(*AUTH, "-sse", "-protocol", "chat") as server:
            for name, args in [
                ("xhr", ["-X", "POST", "-d", "hi", server.url("http", "/kez/xhr/0")]),
                ("protocol", ["-X", "POST", "-d", "hi", server.url("http",
                                                                  "/kez/protocol/chat/x")]),
                ("event stream", ["-H", "Accept: text/event-stream",
                                  server.url("http", "/chat")]),
            ]:
                with self.subTest(name):
                    status, _, _ = curl(*args)
                    self.assertEqual(status, "HTTP/1.1 401 Unauthorized")
            # With credentials the event stream opens.
            sock = connect(server.port)
            sock.sendall(("GET /chat HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
                          "Authorization: %s\r\n\r\n" % basic(USER, PASSWORD)).encode())
            data = b""
            while b"retry: 3000" not in data:
                part = sock.recv(4096)
                self.assertTrue(part, data)
                data += part
            sock.close()


if __name__ == "__main__":
    main(unittest.main)
