"""Slow clients of the console program (KEZ_SEND_QUEUE_BYTES, KEZ_SEND_QUEUE_POLICY): a member
that stops reading while its peer floods it with relays holds up neither the peer nor another
room; it is closed with 1008 or has its oldest messages dropped, and /metrics counts it."""

import asyncio
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import unittest

import websockets

import test_console
from test_console import ConsoleProgram
from test_console_webrtc import fetch, start_plain, with_settings

FLOOD = 600
FILLER = "x" * 8000


def join(port, room):
    return json.loads(fetch(port, "/kez/protocol/apprtc.morvane/join/" + room, "POST")[2]) \
        ["params"]["client_id"]


def masked(text):
    payload = text.encode()
    key = os.urandom(4)
    head = bytes([0x81])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    else:
        head += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class StalledMember:
    """A member on a raw socket with a small receive buffer that reads nothing until asked."""

    def __init__(self, port, room, client):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          b"Sec-WebSocket-Protocol: apprtc.morvane\r\n"
                          b"Sec-WebSocket-Version: 13\r\n\r\n")
        self.data = b""
        while b"\r\n\r\n" not in self.data:
            self.data += self.sock.recv(1)
        self.data = b""
        self.sock.sendall(masked(json.dumps({"cmd": "register", "roomid": room,
                                             "clientid": client})))

    def start_reading(self):
        # A 4 KiB window would make reading the backlog take a minute of delayed ACKs.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)

    def take(self, count):
        while len(self.data) < count:
            part = self.sock.recv(65536)
            if not part:
                raise EOFError("the stream ended")
            self.data += part
        taken, self.data = self.data[:count], self.data[count:]
        return taken

    def frame(self):
        """(opcode, payload) of the next frame; every frame must be whole and unmasked."""
        first, second = self.take(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", self.take(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self.take(8))[0]
        assert second & 0x80 == 0, "a server frame is never masked"
        return first & 0x0F, self.take(length)

    def close(self):
        self.sock.close()


class SlowClients(unittest.TestCase):
    def flood(self, policy, limit, read):
        """Rooms "slow" (a sender and a stalled member) and "fast" (two members that talk while
        the sender floods). Once the program reports the limit, read(stalled) runs on a thread of
        its own while the flood goes on. The write time-out is long: a member that stays silent
        for it is dropped, and a slow build on a busy machine can take a while between filling
        the member's socket and reporting the limit. Returns the program and its port."""
        with_settings(self, KEZ_SEND_QUEUE_BYTES="65536", KEZ_SEND_QUEUE_POLICY=policy,
                      KEZ_METRICS="1", KEZ_WRITE_TIMEOUT="120")
        program = ConsoleProgram()
        self.addCleanup(lambda: self.assertEqual(program.finish(), 0, program.lines[-20:]))
        port = start_plain(program)
        sender, stalled_id, talker, listener = (join(port, room)
                                                for room in ("slow", "slow", "fast", "fast"))
        stalled = StalledMember(port, "slow", stalled_id)
        self.addCleanup(stalled.close)

        failures = []

        def wait_then_read():
            try:
                program.wait_for(limit, timeout=120)
                stalled.start_reading()
                read(stalled)
            except Exception as e:  # pylint: disable=broad-except
                failures.append(e)
        reader = threading.Thread(target=wait_then_read, daemon=True)
        reader.start()
        url = "ws://127.0.0.1:%d/" % port

        async def run():
            a, b, c = [await websockets.connect(url, subprotocols=["apprtc.morvane"],
                                                max_size=None) for _ in range(3)]
            for ws, room, client in ((a, "slow", sender), (b, "fast", talker),
                                     (c, "fast", listener)):
                await ws.send(json.dumps({"cmd": "register", "roomid": room, "clientid": client}))
            # The fast room works before the flood starts.
            while True:
                await b.send('{"cmd":"send","msg":"ready"}')
                try:
                    if await asyncio.wait_for(c.recv(), 0.5):
                        break
                except asyncio.TimeoutError:
                    pass
            while True:  # readies that came late
                try:
                    await asyncio.wait_for(c.recv(), 0.5)
                except asyncio.TimeoutError:
                    break

            async def flood():
                for n in range(FLOOD):
                    await a.send('{"cmd":"send","msg":"%06d%s"}' % (n, FILLER))

            async def talk():
                for n in range(200):
                    await b.send('{"cmd":"send","msg":"talk %d"}' % n)
                    self.assertEqual(await asyncio.wait_for(c.recv(), 10),
                                     '{"cmd":"send","msg":"talk %d"}' % n)

            await asyncio.gather(flood(), talk())
            # The sender's own thread is free: its ping is answered.
            await asyncio.wait_for(await a.ping(), 10)
            await a.send('{"cmd":"send","msg":"last"}')
            for ws in (a, b, c):
                await ws.close()

        asyncio.run(asyncio.wait_for(run(), 120))
        reader.join(120)
        self.assertFalse(reader.is_alive(), "the stalled member's reading never ended")
        if failures:
            raise failures[0]
        return program, port

    def metrics(self, port):
        text = fetch(port, "/metrics")[2]
        promtool = shutil.which("promtool")
        if promtool:
            check = subprocess.run([promtool, "check", "metrics"], input=text.encode(),
                                   capture_output=True, timeout=30)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        return text

    def test_close_ends_the_stalled_member_with_1008(self):
        frames = []

        def read(stalled):
            # Reading at last, the member finds whole relays, then the close.
            while not frames or frames[-1][0] == 1:
                frames.append(stalled.frame())
        program, port = self.flood("close", r'^\{"event": "sendqueue", "protocol": "webrtc", '
                                   r'"params":\{"guid": "[^"]+", "limit": "closed"\}\}$', read)
        for opcode, payload in frames[:-1]:
            self.assertRegex(payload.decode(), r'^\{"cmd":"send","msg":"\d{6}x+"\}$')
        self.assertEqual(frames[-1], (8, struct.pack("!H", 1008) + b"send queue full"))
        self.assertIn('kez_send_queue_overflows_total{policy="close"} 1\n', self.metrics(port))

    def test_drop_keeps_the_stalled_member_with_the_newest_relays(self):
        numbers = []

        def read(stalled):
            while True:
                opcode, payload = stalled.frame()
                self.assertEqual(opcode, 1)
                text = payload.decode()
                if text == '{"cmd":"send","msg":"last"}':
                    return
                numbers.append(int(re.match(r'^\{"cmd":"send","msg":"(\d{6})', text).group(1)))
        program, port = self.flood("drop", r'"event": "sendqueue".*"limit": "dropping"', read)
        self.assertEqual(numbers, sorted(numbers))
        self.assertLess(len(numbers), FLOOD)
        metrics = self.metrics(port)
        # Once for every time the queue filled up again after the socket had taken all of it.
        self.assertGreaterEqual(int(re.search(r'^kez_send_queue_overflows_total\{policy="drop"\} '
                                              r'(\d+)$', metrics, re.M).group(1)), 1)
        dropped = int(re.search(r"^kez_send_queue_dropped_messages_total (\d+)$", metrics,
                                re.M).group(1))
        self.assertEqual(dropped + len(numbers), FLOOD)


if __name__ == "__main__":
    test_console.main()
