"""Load balancing over Redis with real processes: redis-server (started and stopped here), two
echo servers with -redis, clients on python3-websockets. Broadcasts and writes across servers,
presence and client keys, and Redis or a server going away."""

import asyncio
import queue
import re
import shutil
import tempfile
import time
import unittest

import websockets

from kez_e2e import EchoServer, main
from kez_redis import Redis, make_certificates


def redis_server(redis, name):
    return EchoServer("-redis", redis.url, "-lbguid", name, "-lbrestart", "1")


async def receive(ws, timeout=5):
    return await asyncio.wait_for(ws.recv(), timeout)


async def nothing_arrives(ws, timeout=0.5):
    """True when nothing arrives within the time; a bound for the test, not a measure."""
    try:
        await asyncio.wait_for(ws.recv(), timeout)
    except asyncio.TimeoutError:
        return True
    return False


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


def wait_until(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met")
        time.sleep(0.05)


class TwoServersOverRedis(unittest.TestCase):
    def setUp(self):
        self.redis = Redis()
        self.s1 = redis_server(self.redis, "s1")
        self.s2 = redis_server(self.redis, "s2")
        self.s1.wait_for(r"^lb connect$")
        self.s2.wait_for(r"^lb connect$")

    def tearDown(self):
        for server in (self.s1, self.s2):
            if server.process.returncode == -9:
                continue  # killed by the test
            server.__exit__(None, None, None)
        self.redis.close()

    async def pair(self):
        a = await websockets.connect(self.s1.url())
        guid_a = client_guid(self.s1)
        b = await websockets.connect(self.s2.url())
        guid_b = client_guid(self.s2)
        wait_until(lambda: self.redis.cli("GET", "kez:lb:client:" + guid_b) == "s2" and
                   self.redis.cli("GET", "kez:lb:client:" + guid_a) == "s1")
        return a, guid_a, b, guid_b

    def test_broadcasts_and_writes_cross_servers(self):
        async def run():
            a, guid_a, b, guid_b = await self.pair()
            await a.send("broadcast:hello")
            self.assertEqual(await receive(a), "hello")
            self.assertEqual(await receive(b), "hello")
            await b.send(b"broadcast:\x00\xff")
            self.assertEqual(await receive(a), b"\x00\xff")
            self.assertEqual(await receive(b), b"\x00\xff")
            await a.send("to:%s:just you" % guid_b)
            self.assertEqual(await receive(b), "just you")
            self.s1.wait_for(r"^write %s true$" % guid_b)
            await b.send(b"to:%s:\x01bytes" % guid_a.encode())
            self.assertEqual(await receive(a), b"\x01bytes")
            await a.send("to:%s:nobody" % ("0" * 32))
            self.s1.wait_for(r"^write %s false$" % ("0" * 32))
            self.assertTrue(await nothing_arrives(a))
            self.assertTrue(await nothing_arrives(b))
            await b.close()
            wait_until(lambda: self.redis.cli("EXISTS", "kez:lb:client:" + guid_b) == "0")
            # s1 wrote to b before, and knows b's server: the notice of b's leaving reaches it
            # on its own link to Redis, soon after the key has gone, and from then on a write to
            # b finds no server.
            deadline = time.monotonic() + 10
            while True:
                await a.send("to:%s:gone" % guid_b)
                line = self.s1.wait_for(r"^write %s (true|false)$" % guid_b)
                if line.endswith(" false"):
                    break
                self.assertLess(time.monotonic(), deadline, "s1 still writes to b's server")
                await asyncio.sleep(0.05)
            await a.close()
        asyncio.run(run())

    def test_presence_key_has_a_lifetime_and_a_dead_servers_clients_are_not_written(self):
        ttl = int(self.redis.cli("TTL", "kez:lb:server:s1"))
        self.assertTrue(0 < ttl <= 15, ttl)
        self.assertIn('"guid":"s2"', self.redis.cli("GET", "kez:lb:server:s2"))

        async def run():
            a, guid_a, b, guid_b = await self.pair()
            self.s2.process.kill()
            self.s2.process.wait()
            await a.send("to:%s:lost" % guid_b)
            self.s1.wait_for(r"^write %s false$" % guid_b)
            await a.close()
        asyncio.run(run())

    def test_redis_down_broadcasts_locally_and_refuses_remote_writes(self):
        async def run():
            a, guid_a, b, guid_b = await self.pair()
            self.redis.stop()
            self.s1.wait_for(r"^lb disconnect ")
            await a.send("broadcast:local")
            self.assertEqual(await receive(a), "local")
            await a.send("to:%s:lost" % guid_b)
            self.s1.wait_for(r"^write %s false$" % guid_b)
            self.assertTrue(await nothing_arrives(b))
            time.sleep(1.5)  # attempts to reconnect, one a second, report nothing more
            errors = [line for line in output_so_far(self.s1) if line.startswith("lb error")]
            self.assertEqual(len(errors), 1, self.s1.seen)

            self.redis.start()
            self.s1.wait_for(r"^lb connect$", timeout=15)
            self.s2.wait_for(r"^lb connect$", timeout=15)
            # The clients are listed anew.
            wait_until(lambda: self.redis.cli("GET", "kez:lb:client:" + guid_b) == "s2")
            await a.send("broadcast:back")
            self.assertEqual(await receive(a), "back")
            self.assertEqual(await receive(b), "back")
            await a.close()
            await b.close()
        asyncio.run(run())


class OverTLS(unittest.TestCase):
    """redis-server listening with TLS only, its certificate signed by a CA of the test's."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="kez-redis-tls-")
        self.certificates = make_certificates(self.directory)
        self.redis = Redis(tls=self.certificates)

    def tearDown(self):
        self.redis.close()
        shutil.rmtree(self.directory, ignore_errors=True)

    def server(self, name, ca):
        return EchoServer("-redis", self.redis.url, "-redisca", ca, "-lbguid", name,
                          "-lbrestart", "1")

    def test_servers_share_broadcasts_and_writes_over_tls(self):
        with self.server("s1", self.certificates["ca"]) as s1, \
                self.server("s2", self.certificates["ca"]) as s2:
            s1.wait_for(r"^lb connect$")
            s2.wait_for(r"^lb connect$")

            async def run():
                a = await websockets.connect(s1.url())
                b = await websockets.connect(s2.url())
                guid_b = client_guid(s2)
                wait_until(lambda: self.redis.cli("GET", "kez:lb:client:" + guid_b) == "s2")
                await a.send("broadcast:sealed")
                self.assertEqual(await receive(a), "sealed")
                self.assertEqual(await receive(b), "sealed")
                await a.send("to:%s:just you" % guid_b)
                self.assertEqual(await receive(b), "just you")
                s1.wait_for(r"^write %s true$" % guid_b)
                await a.close()
                await b.close()
            asyncio.run(run())

    def test_a_redis_whose_certificate_does_not_verify_is_never_used(self):
        with self.server("s3", self.certificates["other_ca"]) as s3:
            s3.wait_for(r"^lb error ")
            time.sleep(2.5)  # attempts, one a second
            lines = output_so_far(s3)
            self.assertNotIn("lb connect", lines)
            self.assertEqual(len([line for line in lines if line.startswith("lb error")]), 0,
                             lines)  # the one report was taken above
            self.assertEqual(self.redis.cli("EXISTS", "kez:lb:server:s3"), "0")

            async def run():
                a = await websockets.connect(s3.url())
                client_guid(s3)
                await a.send("to:%s:lost" % ("0" * 32))
                s3.wait_for(r"^write %s false$" % ("0" * 32))
                await a.send("broadcast:local")
                self.assertEqual(await receive(a), "local")
                await a.close()
            asyncio.run(run())


if __name__ == "__main__":
    main(unittest.main)
