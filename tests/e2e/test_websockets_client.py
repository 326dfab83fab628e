"""python3-websockets as a client of kezEchoServer: sub-protocols, compression, message sizes,
pings both ways, and closing codes."""

import asyncio
import os
import unittest

import websockets
import websockets.exceptions
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

from kez_e2e import EchoServer, main

SIZES = [0, 1, 125, 126, 65535, 65536, 1 << 20, 16 << 20]


def text_of(size):
    """size bytes of UTF-8 text with one- to four-byte characters."""
    pattern = "aé€😀"  # 1 + 2 + 3 + 4 bytes
    text = pattern * (size // 10)
    return text + "z" * (size - len(text.encode()))


async def echo_all(ws, test):
    for size in SIZES:
        text = text_of(size)
        await ws.send(text)
        test.assertEqual(await ws.recv(), text, "text of %d bytes" % size)
        data = os.urandom(size)
        await ws.send(data)
        test.assertEqual(await ws.recv(), data, "binary of %d bytes" % size)


class WebSocketsClient(unittest.TestCase):
    def test_echo_without_subprotocol(self):
        with EchoServer() as server:
            async def run():
                async with websockets.connect(server.url(), max_size=None,
                                              compression=None) as ws:
                    self.assertIsNone(ws.subprotocol)
                    await echo_all(ws, self)
            asyncio.run(run())
            server.wait_for(r"^connect [0-9A-F]{32} $")

    def test_echo_with_subprotocol(self):
        with EchoServer("-protocol", "chat,superchat") as server:
            async def run():
                async with websockets.connect(server.url(), subprotocols=["superchat", "chat"],
                                              max_size=None, compression=None) as ws:
                    self.assertEqual(ws.subprotocol, "superchat")
                    await echo_all(ws, self)
            asyncio.run(run())
            server.wait_for(r"^connect [0-9A-F]{32} superchat$")

    def test_unregistered_subprotocol_is_refused(self):
        with EchoServer("-protocol", "chat") as server:
            async def run():
                with self.assertRaises((websockets.exceptions.InvalidMessage,
                                        websockets.exceptions.InvalidHandshake, EOFError,
                                        ConnectionError)):
                    async with websockets.connect(server.url(), subprotocols=["nope"],
                                                  open_timeout=5):
                        pass
            asyncio.run(run())
            server.wait_for(r"^error Error Protocol: nope")
            self.assertTrue(server.alive())

    def test_permessage_deflate_negotiated(self):
        with EchoServer("-deflate") as server:
            async def run():
                async with websockets.connect(server.url(), max_size=None) as ws:
                    names = [e.name for e in ws.extensions]
                    self.assertEqual(names, ["permessage-deflate"])
                    await echo_all(ws, self)
                    for _ in range(20):  # context takeover across messages
                        await ws.send("signalling " * 50)
                        self.assertEqual(await ws.recv(), "signalling " * 50)
            asyncio.run(run())

    def test_permessage_deflate_kept_streams_within_the_cap(self):
        """One connection may keep its deflate stream: it, one beyond the cap, one without
        server context takeover (as Chromium may ask) and one with a small server window all
        echo a signalling session intact, at once."""
        offers = [
            {},
            {},
            {"server_no_context_takeover": True},
            {"server_max_window_bits": 10, "client_max_window_bits": True},
        ]
        with EchoServer("-deflate", "-deflatestreams", "1") as server:
            async def session(offer, index):
                factory = ClientPerMessageDeflateFactory(**offer)
                async with websockets.connect(server.url(), max_size=None, compression=None,
                                              extensions=[factory]) as ws:
                    self.assertEqual([e.name for e in ws.extensions], ["permessage-deflate"])
                    for n in range(60):
                        text = ('{"type": "candidate", "n": %d, "from": %d, "sdp": "%s"}'
                                % (n, index, "a=candidate:%d 1 udp" % (n * 7919) * (n % 5)))
                        await ws.send(text)
                        self.assertEqual(await ws.recv(), text)
                    data = os.urandom(70000) + b"repeat" * 10000
                    await ws.send(data)
                    self.assertEqual(await ws.recv(), data)

            async def run():
                await asyncio.gather(*(session(offer, i) for i, offer in enumerate(offers)))
            asyncio.run(run())

    def test_permessage_deflate_refused(self):
        with EchoServer() as server:
            async def run():
                async with websockets.connect(server.url(), max_size=None) as ws:
                    self.assertEqual(ws.extensions, [])
                    await ws.send("x" * 100000)
                    self.assertEqual(await ws.recv(), "x" * 100000)
            asyncio.run(run())

    def test_client_pings_are_answered(self):
        with EchoServer() as server:
            async def run():
                async with websockets.connect(server.url()) as ws:
                    for payload in [b"", b"a", b"x" * 125]:
                        pong = await ws.ping(payload)
                        await asyncio.wait_for(pong, 5)
            asyncio.run(run())

    def test_server_pings_are_answered_so_the_heartbeat_keeps_the_client(self):
        with EchoServer("-heartbeat", "1:3") as server:
            async def run():
                async with websockets.connect(server.url()) as ws:
                    await asyncio.sleep(5)
                    await ws.send("still here")
                    self.assertEqual(await ws.recv(), "still here")
            asyncio.run(run())
            self.assertFalse(any("HeartBeat Timeout" in line for line in server.seen))

    def test_close_codes_reach_the_server_and_the_close_is_answered(self):
        with EchoServer("-clean") as server:
            async def run(code, reason):
                ws = await websockets.connect(server.url())
                await ws.close(code, reason)
                self.assertEqual(ws.close_code, 1000)  # the server's answer
            for code, reason in [(1000, ""), (1001, "going"), (3000, "app"), (4999, "last")]:
                asyncio.run(run(code, reason))
                server.wait_for(r"^disconnect [0-9A-F]{32} %d$" % code)


if __name__ == "__main__":
    main(unittest.main)
