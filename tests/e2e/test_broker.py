"""The broker with python3-websockets: "NNN<name><payload>" texts and ten-digit binary
messages routed to the echo server's attached objects and answered under their names."""

import asyncio
import unittest

import websockets

from kez_e2e import EchoServer, main

BROKER = ["broker.morvane"]


async def exchange(url, messages, replies):
    """Sends the messages in order and returns the first `replies` answers."""
    async with websockets.connect(url, subprotocols=BROKER, open_timeout=5) as ws:
        assert ws.subprotocol == "broker.morvane"
        for message in messages:
            await ws.send(message)
        return [await asyncio.wait_for(ws.recv(), 5) for _ in range(replies)]


class Broker(unittest.TestCase):
    def test_routing_and_replies_are_byte_exact(self):
        with EchoServer("-broker", "chat,news") as server:
            cases = [
                ("by name", "004chathello", "005.chathello"),
                ("name in other case", "004NEWSbreaking", "005.newsbreaking"),
                ("the name a reply carries", "005.chatagain", "005.chatagain"),
                ("empty payload", "004chat", "005.chat"),
                ("no name: the broker's own event", "000raw text", "000raw text"),
                ("binary", b"0000000004chat\x00\x01\xff", b"0000000005.chat\x00\x01\xff"),
                ("binary without a header", b"\x00\x01not digits", b"\x00\x01not digits"),
            ]
            for name, sent, expected in cases:
                with self.subTest(name):
                    self.assertEqual(asyncio.run(exchange(server.url(), [sent], 1)), [expected])

    def test_unknown_names_are_dropped(self):
        with EchoServer("-broker", "chat") as server:
            replies = asyncio.run(exchange(server.url(), ["003xyzlost", "004chatkept"], 1))
            self.assertEqual(replies, ["005.chatkept"])

    def test_bad_header_closes_only_its_own_connection(self):
        with EchoServer("-broker", "chat") as server:
            async def run(header):
                async with websockets.connect(server.url(), subprotocols=BROKER) as other:
                    async with websockets.connect(server.url(), subprotocols=BROKER) as bad:
                        await bad.send(header)
                        with self.assertRaises(websockets.exceptions.ConnectionClosed):
                            await asyncio.wait_for(bad.recv(), 5)
                    await other.send("004chatstill")
                    self.assertEqual(await asyncio.wait_for(other.recv(), 5), "005.chatstill")
            for header in ["abcchat", "-04chat", "+04chat", b"-000000004chat"]:
                with self.subTest(header):
                    asyncio.run(run(header))
            server.wait_for(r"^error Error reading Broker Message: 'abc' is not a valid integer "
                            r"value\.$")
            server.wait_for(r"^error Error reading Broker Message: '-04' ")


if __name__ == "__main__":
    main(unittest.main)
