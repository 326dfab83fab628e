"""The console program as a WebRTC signalling server: the signalling page rendered from the
working folder's template, the AppRTC protocol wired to the WebSocket server, its event lines,
and TLS with the working folder's certificate."""

import asyncio
import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import websockets
import websockets.exceptions

import test_console
from test_console import GUID, SSL_OFF, ConsoleProgram, free_port, start_command

TEMPLATE = 'A<#host>:<#port>:<#ssl>:<#other x="1">|{%room%}|{%room%}Z'


def make_certificate(folder):
    """kez.pem in folder: a self-signed certificate for localhost and 127.0.0.1, and its key."""
    key, cert = os.path.join(folder, "key.tmp"), os.path.join(folder, "cert.tmp")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-keyout", key, "-out", cert,
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    with open(os.path.join(folder, "kez.pem"), "wb") as pem:
        for part in (cert, key):
            with open(part, "rb") as f:
                pem.write(f.read())
            os.remove(part)


def with_settings(test, **settings):
    """Environment variables for the programs the rest of the test starts."""
    for name, value in settings.items():
        os.environ[name] = value
        test.addCleanup(os.environ.pop, name)


def start_plain(program):
    """Starts the signalling server without TLS on a free port, and returns the port."""
    port = free_port()
    program.send(SSL_OFF)
    program.send(start_command(port))
    program.wait_for(r'^\{"event": "startup"\}$')
    return port


def fetch(port, path, method="GET", context=None):
    if context:
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
    else:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, path, body=b"" if method == "POST" else None)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        connection.close()


class SignallingServer(unittest.TestCase):
    """Plain HTTP and WebSocket, so that every test reaches the page and the protocol directly."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        with open(os.path.join(self.folder, "kezAppRTC.htm"), "w") as f:
            f.write(TEMPLATE)
        os.environ["KEZ_TURN_USERNAME"] = "operator"
        self.addCleanup(os.environ.pop, "KEZ_TURN_USERNAME")
        self.port = free_port()
        self.program = ConsoleProgram(cwd=self.folder)
        self.addCleanup(self.finish)
        self.program.send(SSL_OFF)
        self.program.send(start_command(self.port))
        self.program.wait_for(r'^\{"event": "startup"\}$')

    def finish(self):
        self.assertEqual(self.program.finish(), 0, self.program.lines[-20:])

    def test_page_at_root_and_at_rooms(self):
        head = "A127.0.0.1:%d:s:|" % self.port

        # The template is read as lines: the page ends with a line break.
        def room(value):
            return value + "|" + value + "Z\r\n"

        cases = [
            ("/", head + "|Z\r\n"),
            ("/r/abc", head + room("roomId: 'abc', roomLink: '/r/abc',")),
            ("/R/abc?x=1", head + room("roomId: 'abc', roomLink: '/R/abc',")),
            ("/r/it's%3Cb%3E%22",
             head + room("roomId: 'it\\x27s\\x3Cb\\x3E\\x22', "
                         "roomLink: '/r/it\\x27s\\x3Cb\\x3E\\x22',")),
        ]
        for path, body in cases:
            status, content_type, text = fetch(self.port, path)
            self.assertEqual((status, text), (200, body), path)
            self.assertTrue(content_type.startswith("text/html"), content_type)
        for path in ("/index.html", "/x/r/abc"):
            self.assertEqual(fetch(self.port, path)[0], 404, path)

    def test_protocol_joins_rooms_and_reports_its_clients(self):
        status, _, text = fetch(self.port, "/kez/protocol/apprtc.morvane/join/room1", "POST")
        self.assertEqual(status, 200)
        params = json.loads(text)["params"]
        self.assertEqual(params["wss_url"], "wss://127.0.0.1:%d" % self.port)
        self.assertEqual(params["room_link"], "https://127.0.0.1:%d/r/room1" % self.port)
        status, _, text = fetch(self.port, "/kez/protocol/apprtc.morvane/iceservers", "POST")
        ice = json.loads(text)
        self.assertEqual(ice["iceServers"][1]["username"], "operator")

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % self.port,
                                          subprotocols=["apprtc.morvane"]) as ws:
                self.assertEqual(ws.subprotocol, "apprtc.morvane")
                await ws.send(json.dumps({"cmd": "register", "roomid": "room1",
                                          "clientid": params["client_id"]}))
                line = self.program.wait_for(r'"connected", "protocol": "webrtc"')
                return json.loads(line)["params"]["guid"]

        guid = asyncio.run(run())
        self.assertRegex(guid, "^%s$" % GUID)
        self.program.wait_for(r'^\{"event": "disconnected", "protocol": "webrtc", "code": \d+, '
                              r'"params":\{"guid": "%s"\}\}$' % guid)
        # The server's own handlers stay silent for the protocol's connections.
        self.assertFalse([line for line in self.program.lines
                          if line.startswith('{"event": "connected", "params"')])


def start_tls(program, port):
    program.send('{"message":"ssl","params":{"ssl":{"enabled":true,'
                 '"certfile":"kez.pem","keyfile":"kez.pem","rootcertfile":"kez.pem",'
                 '"port":%d}}}' % port)
    program.send(start_command(port))
    program.wait_for(r'^\{"event": "startup"\}$')


class TURNSecret(unittest.TestCase):
    def test_each_browser_gets_an_account_that_expires(self):
        secret = "shared with coturn"
        with_settings(self, KEZ_TURN_SECRET=secret, KEZ_TURN_TTL="600", KEZ_TURN_USERNAME="kez")
        with ConsoleProgram() as program:
            port = start_plain(program)
            before = int(time.time())
            status, _, text = fetch(port, "/kez/protocol/apprtc.morvane/iceservers", "POST")
            after = int(time.time())
        self.assertEqual(status, 200)
        turn = json.loads(text)["iceServers"][1]
        expiry, name = turn["username"].split(":")
        self.assertEqual(name, "kez")
        self.assertTrue(before + 600 <= int(expiry) <= after + 600, turn["username"])
        expected = base64.b64encode(hmac.new(secret.encode(), turn["username"].encode(),
                                             hashlib.sha1).digest()).decode()
        self.assertEqual(turn["credential"], expected)
        self.assertNotIn(secret, text)
        self.assertFalse([line for line in program.lines if secret in line])


class RoomLimits(unittest.TestCase):
    def test_a_refused_join_is_answered_and_reported(self):
        with_settings(self, KEZ_MAX_ROOMS="1")
        with ConsoleProgram() as program:
            port = start_plain(program)
            status, _, text = fetch(port, "/kez/protocol/apprtc.morvane/join/one", "POST")
            self.assertEqual(json.loads(text)["result"], "SUCCESS")
            status, _, text = fetch(port, "/kez/protocol/apprtc.morvane/join/two", "POST")
            self.assertEqual((status, text), (200, '{"result": "TOO_MANY_ROOMS"}'))
            program.wait_for(r'^\{"event": "refused", "params": \{"request": "join", '
                             r'"reason": "the server holds its most rooms"\}\}$')


class Monitoring(unittest.TestCase):
    def test_status_and_metrics_count_what_was_done(self):
        with_settings(self, KEZ_METRICS="1")
        with ConsoleProgram() as program:
            port = start_plain(program)
            ids = [json.loads(fetch(port, "/kez/protocol/apprtc.morvane/join/m", "POST")[2])
                   ["params"]["client_id"] for _ in range(2)]

            async def run():
                url = "ws://127.0.0.1:%d/" % port
                async with websockets.connect(url, subprotocols=["apprtc.morvane"]) as a, \
                        websockets.connect(url, subprotocols=["apprtc.morvane"]) as b:
                    for ws, client in ((a, ids[0]), (b, ids[1])):
                        await ws.send(json.dumps({"cmd": "register", "roomid": "m",
                                                  "clientid": client}))
                    # A register has no answer: a send before the peer's register is
                    # processed is dropped, so it is sent again until one arrives.
                    hello = '{"cmd":"send","msg":"hello"}'
                    received = 0
                    for _ in range(40):
                        await a.send(hello)
                        try:
                            self.assertEqual(await asyncio.wait_for(b.recv(), 0.5), hello)
                            received += 1
                            break
                        except asyncio.TimeoutError:
                            pass
                    while True:  # relays that came late
                        try:
                            await asyncio.wait_for(b.recv(), 0.5)
                            received += 1
                        except asyncio.TimeoutError:
                            break
                    status = json.loads(fetch(port, "/status")[2])
                    _, content_type, metrics = fetch(port, "/metrics")
                    return received, status, content_type, metrics

            received, status, content_type, metrics = asyncio.run(run())
        self.assertGreaterEqual(received, 1)
        self.assertEqual((status["up"], status["engine"], status["rooms"]), (True, "threads", 1))
        self.assertGreaterEqual(status["connections"], 2)
        self.assertTrue(content_type.startswith("text/plain; version=0.0.4"), content_type)
        for line in ("kez_joins_total 2", "kez_relayed_messages_total %d" % received,
                     "kez_relayed_bytes_total %d" % (28 * received),
                     'kez_relay_seconds_bucket{le="+Inf"} %d' % received,
                     'kez_connections{state="websocket"} 2', "kez_rooms 1"):
            self.assertIn(line + "\n", metrics)
        promtool = shutil.which("promtool")
        if promtool:
            check = subprocess.run([promtool, "check", "metrics"], input=metrics.encode(),
                                   capture_output=True, timeout=30)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_failed_websocket_and_tls_handshakes_are_counted(self):
        with_settings(self, KEZ_METRICS="1")
        port = free_port()
        with tempfile.TemporaryDirectory() as folder:
            make_certificate(folder)
            with ConsoleProgram(cwd=folder) as program:
                start_tls(program, port)
                context = ssl.create_default_context(cafile=os.path.join(folder, "kez.pem"))
                # Plain text on the TLS port, and a client hello that offers only TLS 1.0.
                with socket.create_connection(("127.0.0.1", port), timeout=10) as plain:
                    plain.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                    plain.recv(1024)
                subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                                "-tls1"], stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=30)
                program.wait_for(r"Error accepting connection with SSL", count=2)

                async def refused():
                    with self.assertRaises((websockets.exceptions.InvalidMessage,
                                            websockets.exceptions.InvalidHandshake, EOFError,
                                            ConnectionError)):
                        async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=context,
                                                      subprotocols=["nope"], open_timeout=10):
                            pass
                asyncio.run(refused())
                program.wait_for(r"Error Protocol: nope")
                metrics = fetch(port, "/metrics", context=context)[2]
        self.assertIn("kez_tls_failures_total 2\n", metrics)
        self.assertIn("kez_handshake_failures_total 1\n", metrics)

    def test_off_by_default(self):
        with ConsoleProgram() as program:
            port = start_plain(program)
            self.assertEqual(fetch(port, "/metrics")[0], 404)
            self.assertEqual(fetch(port, "/status")[0], 404)


class TLSSignallingServer(unittest.TestCase):
    def test_page_and_websocket_over_tls_with_the_folders_certificate(self):
        port = free_port()
        with tempfile.TemporaryDirectory() as folder:
            make_certificate(folder)
            with open(os.path.join(folder, "kezAppRTC.htm"), "w") as f:
                f.write(TEMPLATE)
            with ConsoleProgram(cwd=folder) as program:
                start_tls(program, port)
                context = ssl.create_default_context(cafile=os.path.join(folder, "kez.pem"))
                status, _, text = fetch(port, "/r/abc", context=context)
                self.assertEqual(status, 200)
                self.assertIn("roomId: 'abc'", text)

                async def run():
                    async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=context,
                                                  subprotocols=["apprtc.morvane"]) as ws:
                        self.assertEqual(ws.subprotocol, "apprtc.morvane")
                        program.wait_for(r'"connected", "protocol": "webrtc"')

                asyncio.run(run())


    def test_cipher_list_from_the_environment(self):
        # A CBC cipher the default list refuses, admitted once the operator names it.
        with_settings(self, KEZ_TLS_CIPHERS="ECDHE-RSA-AES128-SHA")
        port = free_port()
        with tempfile.TemporaryDirectory() as folder:
            make_certificate(folder)
            with ConsoleProgram(cwd=folder) as program:
                start_tls(program, port)
                result = subprocess.run(
                    ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1_2",
                     "-cipher", "ECDHE-RSA-AES128-SHA"],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 0, result.stdout)


class BadSettings(unittest.TestCase):
    def test_a_bad_setting_stops_the_program_with_one_line_naming_it(self):
        cases = [
            ("KEZ_TLS_CIPHERS", "NO-SUCH-CIPHER",
             'KEZ_TLS_CIPHERS: "NO-SUCH-CIPHER" names no cipher OpenSSL has'),
            ("KEZ_ANY_FRAME_ALIVE", "yes", 'KEZ_ANY_FRAME_ALIVE: "yes" is neither 0 nor 1'),
            ("KEZ_TURN_TTL", "10", 'KEZ_TURN_TTL: "10" is not a whole number from 60 to'),
            ("KEZ_DRAIN_SECONDS", "-1", 'KEZ_DRAIN_SECONDS: "-1" is not a whole number from 0'),
            ("KEZ_MAX_ROOMS", "many", 'KEZ_MAX_ROOMS: "many" is not a whole number from 0'),
            ("KEZ_SEND_QUEUE_BYTES", "1M", 'KEZ_SEND_QUEUE_BYTES: "1M" is not a whole number'),
            ("KEZ_SEND_QUEUE_POLICY", "drop",
             "KEZ_SEND_QUEUE_POLICY: needs KEZ_SEND_QUEUE_BYTES"),
            ("KEZ_DEFLATE_STREAMS", "-1", 'KEZ_DEFLATE_STREAMS: "-1" is not a whole number from 0'),
            ("KEZ_WRITE_TIMEOUT", "0", 'KEZ_WRITE_TIMEOUT: "0" is not a whole number from 1'),
        ]
        for name, value, line in cases:
            with self.subTest(name=name):
                result = subprocess.run([test_console.PROGRAM], stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=30,
                                        env={**os.environ, name: value})
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")  # not even the banner
                self.assertTrue(result.stderr.decode().startswith(line), result.stderr)


class MissingTemplate(unittest.TestCase):
    def test_first_page_request_fails_later_ones_are_empty(self):
        with ConsoleProgram() as program:
            port = start_plain(program)
            status, _, text = fetch(port, "/")
            self.assertEqual(status, 500)
            self.assertIn("kezAppRTC.htm", text)
            # The template stays empty: nothing of it is rendered (the HTTP layer's default
            # text stands in for the empty content).
            status, _, text = fetch(port, "/r/abc")
            self.assertEqual(status, 200)
            self.assertNotIn("roomId", text)


if __name__ == "__main__":
    test_console.main()
