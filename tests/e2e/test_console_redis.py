"""Two console programs with -redis on one redis-server (started and stopped here): the members
of one AppRTC room join, post, register and relay through different instances; the room holds
two; an instance that dies frees its member's place; clients on python3-websockets."""

import asyncio
import http.client
import json
import shutil
import signal
import tempfile
import threading
import time
import unittest

import websockets

import test_console
from test_console import SSL_OFF, ConsoleProgram, free_port, start_command
from test_console_webrtc import with_settings
from kez_redis import Redis, make_certificates

PROTOCOL = "apprtc.morvane"
BYE_REPLY = '{"msg":"{\\"type\\":\\"bye\\"}","error":""}'
BYE = '{"cmd":"send","msg":"{\\"type\\":\\"bye\\"}"}'
CONNECTED = r'^\{"event": "redis", "params": \{"state": "connected"\}\}$'


def send_command(text):
    return json.dumps({"cmd": "send", "msg": json.dumps({"type": "candidate", "text": text})})


def wait_until(predicate, timeout=15):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met")
        time.sleep(0.05)


class Instance:
    """A console program serving plain HTTP and WebSocket, linked to Redis."""

    def __init__(self, redis):
        self.program = ConsoleProgram("-redis", redis.url)
        self.port = free_port()
        self.program.send(SSL_OFF)
        self.program.send(start_command(self.port))
        self.program.wait_for(r'^\{"event": "startup"\}$')
        self.program.wait_for(CONNECTED)

    def post(self, path, body=b""):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request("POST", "/kez/protocol/%s/%s" % (PROTOCOL, path), body=body)
            response = connection.getresponse()
            return json.loads(response.read().decode())
        finally:
            connection.close()

    def join(self, room):
        return self.post("join/" + room)

    async def register(self, room, client_id):
        ws = await websockets.connect("ws://127.0.0.1:%d/" % self.port, subprotocols=[PROTOCOL])
        await ws.send(json.dumps({"cmd": "register", "roomid": room, "clientid": client_id}))
        return ws

    def kill(self):
        self.program.process.send_signal(signal.SIGKILL)
        self.program.process.wait(10)

    def finish(self):
        if self.program.process.poll() is None:
            return self.program.finish()
        return 0


async def receive(ws, timeout=10):
    return await asyncio.wait_for(ws.recv(), timeout)


class RoomsAcrossInstances(unittest.TestCase):
    def setUp(self):
        # A dead instance's places free up within seconds; an away member's after one.
        with_settings(self, KEZ_REDIS_PRESENCE="2", KEZ_ROOM_GRACE="1",
                      KEZ_MAX_QUEUED_MESSAGES="5")
        self.redis = Redis()
        self.addCleanup(self.redis.close)
        self.one = Instance(self.redis)
        self.addCleanup(self.finish, self.one)
        self.two = Instance(self.redis)
        self.addCleanup(self.finish, self.two)

    def finish(self, instance):
        self.assertEqual(instance.finish(), 0, instance.program.lines[-20:])

    def registered(self, room, member):
        return lambda: self.redis.cli("HGET", "kez:apprtc:room:" + room, "g%d" % member) != ""

    def test_members_on_two_instances_call_each_other(self):
        room = "shared"
        # Bytes that would be commands if they were ever sent as command text.
        offer = "*1\r\n$8\r\nFLUSHALL\r\n' .. redis.call('FLUSHALL') .. '\"\\"
        self.redis.cli("SET", "sentinel", "kept")
        first = self.one.join(room)["params"]
        self.assertEqual(first["is_initiator"], "true")
        self.assertEqual(self.one.post("message/%s/%s" % (room, first["client_id"]),
                                       offer.encode()), {"result": "SUCCESS"})
        # Rooms whose names extend another's are rooms of their own.
        for other in (room + ":q1", room + ":p2", room + ":queue1"):
            self.assertEqual(self.two.join(other)["params"]["is_initiator"], "true", other)
        second = self.two.join(room)["params"]
        self.assertEqual(second["is_initiator"], "false")
        self.assertEqual(second["messages"], [offer])
        self.assertNotEqual(second["client_id"], first["client_id"])
        # The room holds two, whichever instance a third joiner reaches.
        for instance in (self.one, self.two):
            self.assertEqual(instance.join(room), {"result": "FULL"})
        self.assertEqual(self.redis.cli("GET", "sentinel"), "kept")

        async def run():
            a = await self.one.register(room, first["client_id"])
            b = await self.two.register(room, second["client_id"])
            wait_until(self.registered(room, 1))
            wait_until(self.registered(room, 2))
            for sender, receiver, text in ((a, b, "from a"), (b, a, "from b"), (a, b, offer)):
                await sender.send(send_command(text))
                self.assertEqual(await receive(receiver), send_command(text))
            # A bye reaches the peer on the other instance and frees the sender's place.
            await b.send(BYE)
            self.assertEqual(await receive(a), BYE_REPLY)
            await b.close()
            third = self.two.join(room)
            self.assertEqual(third["result"], "SUCCESS")
            self.assertEqual(third["params"]["is_initiator"], "false")
            await a.close()

        asyncio.run(run())
        self.assertGreater(int(self.redis.cli("TTL", "kez:apprtc:room:" + room)), 0)

    def test_relays_sent_before_the_peer_registers_arrive_at_its_registration(self):
        room = "waiting"
        first = self.one.join(room)["params"]
        second = self.two.join(room)["params"]

        async def run():
            a = await self.one.register(room, first["client_id"])
            wait_until(self.registered(room, 1))
            texts = [send_command("early %d" % i) for i in range(3)]
            for text in texts:
                await a.send(text)
            wait_until(lambda: self.redis.cli("LLEN", "kez:apprtc:relays2:" + room) == "3")
            b = await self.two.register(room, second["client_id"])
            self.assertEqual([await receive(b) for _ in texts], texts)
            # Delivered once: later relays follow directly.
            await a.send(send_command("late"))
            self.assertEqual(await receive(b), send_command("late"))
            await a.close()
            await b.close()

        asyncio.run(run())

    def test_queue_limit_and_grace_hold_across_instances(self):
        room = "limits"
        first = self.one.join(room)["params"]
        path = "message/%s/%s" % (room, first["client_id"])
        answers = [(self.one, self.two)[i % 2].post(path, b"m%d" % i)["result"] for i in range(6)]
        self.assertEqual(answers, ["SUCCESS"] * 5 + ["QUEUE_FULL"])
        second = self.two.join(room)["params"]
        self.assertEqual(second["messages"], ["m%d" % i for i in range(5)])

        async def run():
            a = await self.one.register(room, first["client_id"])
            b = await self.two.register(room, second["client_id"])
            wait_until(self.registered(room, 1))
            wait_until(self.registered(room, 2))
            # Gone without a bye: once the grace period is over its peer on the other instance
            # is told, as by a bye, and its place is free.
            await a.close()
            self.assertEqual(await receive(b), BYE_REPLY)
            self.assertEqual(self.two.join(room)["params"]["is_initiator"], "false")
            await b.close()

        asyncio.run(run())

    def test_racing_joiners_never_overfill_a_room(self):
        rooms = ["race%d" % i for i in range(10)]
        results = {room: [] for room in rooms}
        lock = threading.Lock()

        def join(instance, room):
            result = instance.join(room)["result"]
            with lock:
                results[room].append(result)

        threads = [threading.Thread(target=join, args=(instance, room))
                   for room in rooms for instance in (self.one, self.two, self.one)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for room in rooms:
            self.assertEqual(sorted(results[room]), ["FULL", "SUCCESS", "SUCCESS"], room)

    def test_an_instance_that_dies_frees_its_members_places(self):
        room = "fragile"
        first = self.one.join(room)["params"]
        second = self.two.join(room)["params"]

        async def run():
            await self.one.register(room, first["client_id"])
            b = await self.two.register(room, second["client_id"])
            wait_until(self.registered(room, 1))
            wait_until(self.registered(room, 2))
            self.assertEqual(self.two.join(room), {"result": "FULL"})
            self.one.kill()
            # Gone once its presence key expires; the member on the living instance stays.
            wait_until(lambda: len(self.redis.cli("KEYS", "kez:lb:server:*").split()) == 1)
            third = self.two.join(room)
            self.assertEqual(third["result"], "SUCCESS")
            self.assertEqual(third["params"]["is_initiator"], "false")
            # The member left behind hears of it as of a bye, and its connection stays.
            self.assertEqual(await receive(b), BYE_REPLY)
            await b.send(send_command("still here"))
            await b.close()

        asyncio.run(run())

    def test_console_broadcast_and_write_reach_every_instance(self):
        async def run():
            near = await websockets.connect("ws://127.0.0.1:%d/" % self.one.port)
            far = await websockets.connect("ws://127.0.0.1:%d/" % self.two.port)
            line = self.two.program.wait_for(r'^\{"event": "connected", "params"')
            guid = json.loads(line)["params"]["guid"]
            wait_until(lambda: self.redis.cli("GET", "kez:lb:client:" + guid) != "")
            self.one.program.send(json.dumps({"message": "broadcast", "params": {"text": "all"}}))
            self.assertEqual([await receive(near), await receive(far)], ["all", "all"])
            self.one.program.send(json.dumps({"message": "write",
                                              "params": {"guid": guid, "text": "you"}}))
            self.assertEqual(await receive(far), "you")
            await near.close()
            await far.close()

        asyncio.run(run())

    def test_redis_going_away_refuses_joins_until_it_is_back(self):
        self.redis.stop()
        self.assertEqual(self.one.join("later"), {"result": "ERROR"})
        self.one.program.wait_for(r'^\{"event": "error", "protocol": "webrtc", '
                                  r'"description": "[^"]+", "params":\{"guid": ""\}\}$')
        self.redis.start()
        self.one.program.wait_for(CONNECTED, count=2, timeout=20)
        self.two.program.wait_for(CONNECTED, count=2, timeout=20)
        self.assertEqual(self.one.join("later")["result"], "SUCCESS")
        self.assertEqual(self.two.join("later")["params"]["is_initiator"], "false")


class SwitchChecked(unittest.TestCase):
    def test_a_bad_url_stops_the_program_naming_where_it_came_from(self):
        cases = [
            (("-redis", "http://127.0.0.1:1"), {}, "-redis: "),
            (("-redis",), {}, "-redis: "),
            ((), {"KEZ_REDIS_URL": "redis://:x"}, "KEZ_REDIS_URL: "),
        ]
        for switches, settings, prefix in cases:
            with self.subTest(switches=switches, settings=settings):
                with_settings(self, **settings)
                program = ConsoleProgram(*switches)
                self.assertEqual(program.finish(), 2)
                self.assertTrue(program.lines and program.lines[0].startswith(prefix),
                                program.lines)
                self.doCleanups()


class RoomsOverTLS(unittest.TestCase):
    """The same rooms with rediss:// and KEZ_REDIS_CA, on a redis-server that speaks TLS only."""

    def test_members_on_two_instances_call_each_other_over_tls(self):
        directory = tempfile.mkdtemp(prefix="kez-redis-tls-")
        self.addCleanup(shutil.rmtree, directory, True)
        certificates = make_certificates(directory)
        with_settings(self, KEZ_REDIS_CA=certificates["ca"])
        redis = Redis(tls=certificates)
        self.addCleanup(redis.close)
        one = Instance(redis)
        self.addCleanup(one.finish)
        two = Instance(redis)
        self.addCleanup(two.finish)
        first = one.join("sealed")["params"]
        second = two.join("sealed")["params"]
        self.assertEqual((first["is_initiator"], second["is_initiator"]), ("true", "false"))

        async def run():
            a = await one.register("sealed", first["client_id"])
            b = await two.register("sealed", second["client_id"])
            wait_until(lambda: redis.cli("HGET", "kez:apprtc:room:sealed", "g2") != "")
            await a.send(send_command("over tls"))
            self.assertEqual(await receive(b), send_command("over tls"))
            await a.close()
            await b.close()
        asyncio.run(run())

    def test_a_redis_it_cannot_verify_is_never_used(self):
        directory = tempfile.mkdtemp(prefix="kez-redis-tls-")
        self.addCleanup(shutil.rmtree, directory, True)
        certificates = make_certificates(directory)
        with_settings(self, KEZ_REDIS_CA=certificates["other_ca"])
        redis = Redis(tls=certificates)
        self.addCleanup(redis.close)
        program = ConsoleProgram("-redis", redis.url)
        self.addCleanup(program.finish)
        port = free_port()
        program.send(SSL_OFF)
        program.send(start_command(port))
        program.wait_for(r'^\{"event": "error", "protocol": "redis", "description": ".*verify')
        self.assertEqual(redis.cli("KEYS", "kez:*"), "")


if __name__ == "__main__":
    test_console.main()
