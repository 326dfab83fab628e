"""Load balancing with real processes: echo servers linked to the test balancer (kez_balancer,
python3-websockets), clients on python3-websockets. The announcement sequence, broadcasts and
writes across two servers, the link going away and coming back, and bad balancer messages."""

import asyncio
import queue
import json
import re
import time
import unittest

import websockets

from kez_balancer import READY, Balancer
from kez_e2e import EchoServer, main

LB_SWITCHES = ["-lbrestart", "1"]


def linked(balancer, name, *switches):
    return EchoServer("-lb", "ws://127.0.0.1:%d" % balancer.port, "-lbguid", name,
                      *LB_SWITCHES, *switches)


async def receive(ws, timeout=5):
    return await asyncio.wait_for(ws.recv(), timeout)


async def nothing_arrives(ws, timeout=0.5):
    """True when nothing arrives within the time; a bound for the test, not a measure."""
    try:
        await asyncio.wait_for(ws.recv(), timeout)
    except asyncio.TimeoutError:
        return True
    return False


def text_message(text, **header):
    """A text message as a balancer writes it."""
    head = json.dumps(header, separators=(",", ":"))
    return "%03d%s%s" % (len(head), head, text)


def output_so_far(server):
    """Every line the server has printed up to now that no wait_for has taken."""
    while True:
        try:
            line = server.lines.get_nowait()
        except queue.Empty:
            break
        if line is not None:
            server.seen.append(line)
    return server.seen


def client_guid(server):
    return re.match(r"^connect ([0-9A-F]{32}) ", server.wait_for(r"^connect ")).group(1)


class Announcements(unittest.TestCase):
    def test_link_announces_server_bindings_clients_then_ready(self):
        balancer = Balancer()
        try:
            with linked(balancer, "s1", "-lbbindings") as server:
                server.wait_for(r"^lb connect$")
                (link,) = balancer.ready_servers(1)
                self.assertEqual(link.received, [
                    '{"method":"kez@lb@server@data","guid":"s1"}',
                    '{"method":"kez@lb@server@binding","host":"127.0.0.1","port":%d,'
                    '"ssl":false}' % server.port,
                    READY,
                ])

                async def client_comes_and_goes():
                    async with websockets.connect(server.url()):
                        guid = client_guid(server)
                        balancer.wait(lambda b: guid in link.clients)
                    balancer.wait(lambda b: guid not in link.clients)
                    return guid
                guid = asyncio.run(client_comes_and_goes())
                notices = [json.loads(m) for m in link.received[3:]]
                self.assertEqual(notices, [
                    {"method": "kez@lb@client@connection", "active": True, "guid": guid,
                     "ip": "127.0.0.1", "channel": "", "protocol": ""},
                    {"method": "kez@lb@client@connection", "active": False, "guid": guid,
                     "ip": "127.0.0.1", "channel": "", "protocol": ""},
                ])

                # A new link lists the clients present before "ready".
                async def relink_with_a_client():
                    async with websockets.connect(server.url()):
                        guid = client_guid(server)
                        balancer.stop()
                        server.wait_for(r"^lb disconnect ")
                        balancer.start()
                        (relinked,) = balancer.ready_servers(1)
                        self.assertEqual(relinked.received[-2:], [
                            '{"method":"kez@lb@client@connection","active":true,"guid":"%s",'
                            '"ip":"127.0.0.1","channel":"","protocol":""}' % guid, READY])
                asyncio.run(relink_with_a_client())
        finally:
            balancer.close()


class TwoServers(unittest.TestCase):
    def setUp(self):
        self.balancer = Balancer()
        self.s1 = linked(self.balancer, "s1")
        self.s2 = linked(self.balancer, "s2")
        self.balancer.ready_servers(2)

    def tearDown(self):
        for server in (self.s1, self.s2):
            server.__exit__(None, None, None)
        self.balancer.close()

    async def pair(self):
        a = await websockets.connect(self.s1.url())
        guid_a = client_guid(self.s1)
        b = await websockets.connect(self.s2.url())
        guid_b = client_guid(self.s2)
        self.balancer.wait(lambda bal: guid_a in bal.server_named("s1").clients and
                           guid_b in bal.server_named("s2").clients)
        return a, guid_a, b, guid_b

    def test_broadcasts_and_writes_cross_servers(self):
        async def run():
            a, guid_a, b, guid_b = await self.pair()
            await a.send("broadcast:hello")
            self.assertEqual(await receive(a), "hello")
            self.assertEqual(await receive(b), "hello")
            await a.send(b"broadcast:\x00\xff")
            self.assertEqual(await receive(a), b"\x00\xff")
            self.assertEqual(await receive(b), b"\x00\xff")
            await a.send("to:%s:just you" % guid_b)
            self.assertEqual(await receive(b), "just you")
            self.s1.wait_for(r"^write %s true$" % guid_b)
            await b.send(b"to:%s:\x01bytes" % guid_a.encode())
            self.assertEqual(await receive(a), b"\x01bytes")
            # Each arrived once: nothing more is on its way.
            self.assertTrue(await nothing_arrives(a))
            self.assertTrue(await nothing_arrives(b))
            await a.close()
            await b.close()
        asyncio.run(run())

    def test_link_down_broadcasts_locally_and_refuses_remote_writes(self):
        async def run():
            a, guid_a, b, guid_b = await self.pair()
            self.balancer.stop()
            self.s1.wait_for(r"^lb disconnect ")
            await a.send("broadcast:local")
            self.assertEqual(await receive(a), "local")
            await a.send("to:%s:lost" % guid_b)
            self.s1.wait_for(r"^write %s false$" % guid_b)
            await a.send("to:%s:here" % guid_a)
            self.assertEqual(await receive(a), "here")
            self.s1.wait_for(r"^write %s true$" % guid_a)
            self.assertTrue(await nothing_arrives(b))
            # One report for the outage: the refused messages and the attempts to reconnect
            # (one a second) add none.
            time.sleep(1.5)
            errors = [line for line in output_so_far(self.s1) if line.startswith("lb error")]
            self.assertEqual(len(errors), 1, self.s1.seen)

            self.balancer.start()
            self.s1.wait_for(r"^lb connect$")
            self.balancer.ready_servers(2)
            await a.send("broadcast:back")
            self.assertEqual(await receive(a), "back")
            self.assertEqual(await receive(b), "back")
            await a.close()
            await b.close()
        asyncio.run(run())

    def test_bad_balancer_messages_are_skipped_and_the_link_stays(self):
        async def run():
            a, guid_a, b, guid_b = await self.pair()
            link = self.balancer.server_named("s1")
            cases = ["no header", "010{}", '013{"guid":1}x', b"00000000", b"0000000009short"]
            for bad in cases:
                self.balancer.send(link, bad)
                self.s1.wait_for(r"^lb error Malformed load balancer message: ")
            self.balancer.send(link, text_message("nobody", guid="0" * 32))
            self.balancer.send(link, text_message("direct", guid=guid_a, channel=""))
            self.assertEqual(await receive(a), "direct")
            self.assertFalse([line for line in self.s1.seen if line.startswith("lb disconnect")])
            await a.close()
            await b.close()
        asyncio.run(run())


class StalledBalancer(unittest.TestCase):
    def test_a_balancer_that_stops_reading_loses_the_link_after_the_send_time_out(self):
        balancer = Balancer()
        s1 = linked(balancer, "s1", "-lbtimeout", "1000")
        s2 = linked(balancer, "s2")
        try:
            balancer.ready_servers(2)

            async def run():
                a = await websockets.connect(s1.url())
                guid_a = client_guid(s1)
                b = await websockets.connect(s2.url())
                guid_b = client_guid(s2)
                balancer.wait(lambda bal: guid_b in bal.server_named("s2").clients)
                balancer.pause_reading()
                balancer.refuse_links()
                # Writes for b fill the link's buffers until one waits out the time-out.
                big = "to:%s:%s" % (guid_b, "x" * (256 * 1024))
                for _ in range(400):
                    await a.send(big)
                    if any(line.startswith("lb error") for line in output_so_far(s1)):
                        break
                s1.wait_for(r"^lb disconnect ")
                # The write that waited reports after the link has gone, on its own thread.
                s1.wait_for(r"^write %s false$" % guid_b)
                # Down: broadcasts stay local, writes elsewhere are refused, and the attempts
                # to reconnect (refused, one a second) report nothing more.
                await a.send("broadcast:local")
                while (await receive(a)) != "local":
                    pass
                nobody_here = "F" * 32  # taken by a linked balancer, whoever holds it
                await a.send("to:%s:lost" % nobody_here)
                s1.wait_for(r"^write %s false$" % nobody_here)
                time.sleep(2.5)
                errors = [line for line in output_so_far(s1) if line.startswith("lb error")]
                self.assertEqual(len(errors), 1, s1.seen)
                s1.seen.clear()  # the flood's lines, all printed before "local" came back

                balancer.refuse_links(False)
                balancer.pause_reading(False)
                s1.wait_for(r"^lb connect$", timeout=15)
                balancer.wait(lambda bal: any(s.guid == "s1" and s.ready and guid_a in s.clients
                                              for s in bal.servers))
                await a.send("to:%s:back" % guid_b)
                s1.wait_for(r"^write %s true$" % guid_b)
                while (await receive(b, timeout=10)) != "back":
                    pass
                await a.close()
                await b.close()
            asyncio.run(run())
        finally:
            balancer.refuse_links(False)
            balancer.pause_reading(False)
            for server in (s1, s2):
                server.__exit__(None, None, None)
            balancer.close()


if __name__ == "__main__":
    main(unittest.main)
