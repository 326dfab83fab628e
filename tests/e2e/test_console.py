"""The console program's command server: WebSocket text and binary clients and raw TCP clients
run commands as the console does, and every event line reaches every one of them."""

import asyncio
import json
import os
import queue
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

PROGRAM = None  # path of kezWebRTCServer, set by main()
GUID = r"[0-9A-F]{32}"
SSL_OFF = '{"message":"ssl","params":{"ssl":{"enabled":false}}}'


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def start_command(port):
    return '{"message":"start","params":{"host":"127.0.0.1","port":%d}}' % port


class ConsoleProgram:
    """kezWebRTCServer with piped console input, run in a working folder of its own."""

    def __init__(self, *switches, cwd=None, prefix=()):
        self._folder = None
        if cwd is None:
            self._folder = tempfile.TemporaryDirectory()
            cwd = self._folder.name
        self.cwd = cwd
        self.lines = []
        self._new = queue.Queue()
        # KEZ_TEST_ENGINE=events: the program's servers run on the readiness engine.
        engine = os.environ.get("KEZ_TEST_ENGINE")
        if engine:
            switches = ("-engine", engine, *switches)
        self.process = subprocess.Popen(
            [*prefix, PROGRAM, *switches], cwd=cwd, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            self._new.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self._new.put(None)

    def send(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def wait_for(self, pattern, count=1, timeout=10):
        """The count-th output line matching the pattern, waiting for it up to timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            found = [line for line in self.lines if re.search(pattern, line)]
            if len(found) >= count:
                return found[count - 1]
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line matching %r; output %r" % (pattern, self.lines))
            try:
                line = self._new.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("program ended; output %r" % self.lines)
            self.lines.append(line)

    def finish(self, timeout=30):
        """Types EXIT and returns the exit code."""
        if self.process.poll() is None:
            try:
                self.send("EXIT")
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        while True:
            try:
                line = self._new.get(timeout=5)
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
        if self._folder:
            self._folder.cleanup()
        return code

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        code = self.finish()
        # A sanitizer's report ends the program with another code.
        if exc_type is None and code != 0:
            raise AssertionError("program ended with %r; output %r" % (code, self.lines[-20:]))


class RawClient:
    """A plain TCP client: event lines arrive back to back, without separators."""

    def __init__(self, reader, writer):
        self.reader, self.writer, self.data = reader, writer, ""

    @classmethod
    async def connect(cls, port):
        return cls(*await asyncio.open_connection("127.0.0.1", port))

    async def send(self, text):
        self.writer.write(text.encode())
        await self.writer.drain()

    async def expect(self, text, timeout=10):
        while text not in self.data:
            part = await asyncio.wait_for(self.reader.read(65536), timeout)
            if not part:
                raise AssertionError("closed before %r; got %r" % (text, self.data))
            self.data += part.decode()
        self.data = self.data[self.data.index(text) + len(text):]

    def close(self):
        self.writer.close()


async def expect_line(ws, pattern, timeout=10):
    """The next message matching pattern; every event line on the way must be one JSON text."""
    while True:
        line = await asyncio.wait_for(ws.recv(), timeout)
        if line.startswith("{"):
            json.loads(line)
        if re.search(pattern, line):
            return line


class CommandServer(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.program = ConsoleProgram("-server", "-server.ip", "127.0.0.1",
                                      "-server.port", str(self.port))
        self.addCleanup(self.finish)
        self.program.wait_for(r"^Server Listening on 127\.0\.0\.1:%d$" % self.port)

    def finish(self):
        self.assertEqual(self.program.finish(), 0, self.program.lines[-20:])

    def url(self):
        return "ws://127.0.0.1:%d/" % self.port

    def test_every_client_runs_commands_and_hears_every_line(self):
        wsport = free_port()

        async def run():
            async with websockets.connect(self.url()) as text_client, \
                    websockets.connect(self.url()) as binary_client:
                raw = await RawClient.connect(self.port)
                self.program.wait_for(r"^Client %s connected from 127\.0\.0\.1$" % GUID, 3)

                async def everyone_hears(line):
                    for client in (text_client, binary_client):
                        self.assertEqual(await expect_line(client, re.escape(line)), line)
                    await raw.expect(line)
                    self.program.wait_for("^" + re.escape(line) + "$")

                # A raw client is classified by its first bytes: until then it hears nothing.
                await raw.send(SSL_OFF)
                await everyone_hears('{"event": "options", "params":{"ssl":{"enabled":false}}}')
                await binary_client.send(start_command(wsport).encode())
                await everyone_hears('{"event": "startup"}')
                await text_client.send('{"message":"heartbeat","params":{"heartbeat":'
                                       '{"enabled":true,"interval":12}}}')
                await everyone_hears('{"event": "options", "params":{"heartbeat": '
                                     '{"enabled": true, "interval": 12}}}')

                # Lines about the WebSocket server's own clients reach every client too.
                async with websockets.connect("ws://127.0.0.1:%d/" % wsport) as peer:
                    connected = await expect_line(text_client, r'"connected"')
                    guid = json.loads(connected)["params"]["guid"]
                    self.assertRegex(guid, "^%s$" % GUID)
                    await expect_line(binary_client, re.escape(connected))
                    await raw.expect(connected)
                    await peer.send('a "quoted"\ttext')
                    await everyone_hears('{"event": "message", "text": "a \\"quoted\\"\\ttext", '
                                         '"params":{"guid":"%s"}}' % guid)
                await everyone_hears('{"event": "disconnected", "code": 1000, '
                                     '"params":{"guid": "%s"}}' % guid)
                await raw.send('{"message":"stop"}')
                await everyone_hears('{"event": "shutdown"}')
                raw.close()

        asyncio.run(run())
        # The client lines are the console's alone.
        self.program.wait_for(r"^Client %s disconnected from 127\.0\.0\.1$" % GUID)

    def test_failing_command_of_a_client_ends_only_that_client(self):
        async def run():
            async with websockets.connect(self.url()) as listener:
                async with websockets.connect(self.url()) as failing:
                    await failing.send('{"message":"start","params":{"port":"abc"}}')
                    with self.assertRaises(websockets.exceptions.ConnectionClosed):
                        while True:  # lines sent to every client may come before the close
                            await asyncio.wait_for(failing.recv(), 10)
                self.program.wait_for(r"'abc' is not a valid integer value")
                # The program and the other client carry on, from the network and the console.
                await listener.send(SSL_OFF)
                await expect_line(listener, r'"ssl":\{"enabled":false\}')
                self.program.send('{"message":"watchdog","params":{"watchdog":{"enabled":false}}}')
                await expect_line(listener, r'"watchdog": \{"enabled": false')

        asyncio.run(run())


def stalled_client(port):
    """A WebSocket client of the server on port that never reads after its handshake."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 b"Sec-WebSocket-Version: 13\r\n\r\n")
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += sock.recv(1)
    return sock


class StalledClient(unittest.TestCase):
    """A client that stops reading must not hold the console, the command server or EXIT."""

    def test_client_that_stops_reading_is_dropped(self):
        port = free_port()
        wsport = free_port()
        program = ConsoleProgram("-server", "-server.ip", "127.0.0.1", "-server.port", str(port))
        self.addCleanup(lambda: self.assertEqual(program.finish(), 0, program.lines[-20:]))
        program.wait_for(r"^Server Listening on")
        program.send(SSL_OFF)
        program.send(start_command(wsport))
        program.wait_for(r'^\{"event": "startup"\}$')
        stalled = stalled_client(wsport)
        # Runs before the program's end, so that a failing run ends too.
        self.addCleanup(stalled.close)
        guid = json.loads(program.wait_for(r'"event": "connected"'))["params"]["guid"]

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/" % port) as commander:
                # More than every socket buffer on the way holds.
                text = "x" * (1 << 20)
                for _ in range(12):
                    await commander.send('{"message":"broadcast","params":{"text":"%s"}}' % text)
                # The stalled client is dropped; then both the command server and the console
                # run commands again.
                await expect_line(commander, r'"disconnected".*"%s"' % guid, timeout=60)
                await commander.send(SSL_OFF)
                await expect_line(commander, r'"ssl":\{"enabled":false\}')
                program.send('{"message":"stop"}')
                await expect_line(commander, r'"shutdown"')

        asyncio.run(asyncio.wait_for(run(), 120))


class DefaultCommandServer(unittest.TestCase):
    """"-server" alone takes port 8080 on every address: run in a network namespace of its own."""

    CLIENT = r'''
import asyncio, subprocess, sys, websockets
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
program = subprocess.Popen([sys.argv[1], "-server"], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
for raw in program.stdout:
    if raw.startswith(b"Server Listening"):
        print(raw.decode().rstrip())
        break
async def run():
    for host in ("127.0.0.1", "[::1]"):
        async with websockets.connect("ws://%s:8080/" % host) as ws:
            await ws.send('{"message":"ssl","params":{"ssl":{"enabled":false}}}')
            print(await asyncio.wait_for(ws.recv(), 10))
asyncio.run(run())
program.stdin.write(b"exit\n")
program.stdin.close()
sys.exit(program.wait(30))
'''

    def test_server_switch_alone_listens_on_8080(self):
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no network namespace: %s" % probe.stderr.decode().strip())
        with tempfile.TemporaryDirectory() as folder:
            result = subprocess.run(
                ["unshare", "-n", sys.executable, "-c", self.CLIENT, PROGRAM], cwd=folder,
                capture_output=True, timeout=120)
        output = result.stdout.decode().splitlines()
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(output, ["Server Listening on *:8080"] +
                         ['{"event": "options", "params":{"ssl":{"enabled":false}}}'] * 2)


def main():
    global PROGRAM
    args = sys.argv[1:]
    if "--program" in args:
        i = args.index("--program")
        PROGRAM = args[i + 1]
        del args[i:i + 2]
    PROGRAM = PROGRAM or os.environ.get("KEZ_PROGRAM")
    if not PROGRAM:
        sys.exit("kezWebRTCServer not given (--program PATH or KEZ_PROGRAM)")
    unittest.main(argv=[sys.argv[0]] + args)


if __name__ == "__main__":
    main()
