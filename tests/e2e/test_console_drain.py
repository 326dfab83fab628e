"""The console program's graceful stop (KEZ_DRAIN_SECONDS): on SIGTERM every WebSocket client gets
close 1001 "going away" and the program exits 0 once they are gone; a second SIGTERM ends the wait
for clients that do not leave. Without the setting SIGTERM ends the program at once, as before."""

import asyncio
import re
import signal
import socket
import subprocess
import time
import unittest

import websockets

import test_console
from test_console import SSL_OFF, ConsoleProgram, free_port, start_command
from test_console_webrtc import fetch, with_settings

CLIENTS = 300


class Drain(unittest.TestCase):
    def start(self, drain_seconds):
        with_settings(self, KEZ_DRAIN_SECONDS=str(drain_seconds), KEZ_METRICS="1")
        self.port = free_port()
        program = ConsoleProgram()
        program.send(SSL_OFF)
        program.send(start_command(self.port))
        program.wait_for(r'^\{"event": "startup"\}$')
        return program

    def test_every_client_is_told_to_go_and_the_program_exits_0(self):
        program = self.start(60)

        async def run():
            url = "ws://127.0.0.1:%d/" % self.port
            clients = [await websockets.connect(url, subprotocols=["apprtc.morvane"],
                                                open_timeout=30) for _ in range(CLIENTS)]
            program.process.send_signal(signal.SIGTERM)
            await asyncio.wait_for(asyncio.gather(*(ws.wait_closed() for ws in clients)), 60)
            return [(ws.close_code, ws.close_reason) for ws in clients]

        closes = asyncio.run(run())
        self.assertEqual(closes, [(1001, "going away")] * CLIENTS)
        # Well before the drain time: the program left as soon as the clients had.
        self.assertEqual(program.finish(timeout=30), 0)

    def test_second_signal_ends_the_wait(self):
        program = self.start(600)
        # A request that never ends its header block is not a client that can be told to go.
        with socket.create_connection(("127.0.0.1", self.port)) as lingering:
            lingering.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            # Signalled before the server holds the connection, the program would find no one
            # to wait for.
            deadline = time.monotonic() + 30
            while not re.search(r'^kez_connections\{state="other"\} [2-9]',
                                fetch(self.port, "/metrics")[2], re.M):
                self.assertLess(time.monotonic(), deadline, "the connection was never held")
                time.sleep(0.05)
            program.process.send_signal(signal.SIGTERM)
            with self.assertRaises(subprocess.TimeoutExpired):
                program.process.wait(timeout=2)  # still waiting for the lingering client
            program.process.send_signal(signal.SIGTERM)
            self.assertEqual(program.process.wait(timeout=30), 0)
        program.finish()


if __name__ == "__main__":
    test_console.main()
