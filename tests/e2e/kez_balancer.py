"""A balancing server for the tests, on python3-websockets: it keeps a registry of the servers
linked to it and of their clients, relays every broadcast to every server and routes every
write to the server that holds the client. It records what each server sent, and can be told
to stop reading, to refuse new links, to go away and come back, and to send any bytes to a
server.

Wire: announcements are JSON objects with "method"; "kez@lb@server@ready" ends a server's
announcements; text messages are three digits n, an n-character JSON header, then the text;
binary messages are ten digits n, n bytes (an identifier, or a JSON header for a filtered
broadcast, or nothing), then the payload."""

import asyncio
import json
import socket
import threading

import websockets

READY = "kez@lb@server@ready"


class Server:
    """One linked server as the balancer knows it."""

    def __init__(self, ws):
        self.ws = ws
        self.guid = None
        self.bindings = []
        self.clients = set()
        self.ready = False
        self.received = []  # every message, in order


class Balancer:
    def __init__(self):
        self.port = self._free_port()
        self.servers = []
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.reading = None  # asyncio.Event, set while reading
        self.refusing = False  # new links are answered 503
        self.loop = asyncio.new_event_loop()
        self._listener = None
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self._thread.start()
        self._call(self._init_event())
        self.start()

    @staticmethod
    def _free_port():
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            return sock.getsockname()[1]

    async def _init_event(self):
        self.reading = asyncio.Event()
        self.reading.set()

    def _call(self, coroutine, timeout=10):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    # Control, from the test's thread

    def start(self):
        async def serve():
            self._listener = await websockets.serve(self._handle, "127.0.0.1", self.port,
                                                    max_size=None,
                                                    process_request=self._refuse)
        self._call(serve())

    def stop(self):
        """Closes every link and stops listening."""
        async def close():
            if self._listener is not None:
                self._listener.close()
                await self._listener.wait_closed()
                self._listener = None
        self._call(close())
        with self.lock:
            self.servers.clear()
            self.changed.notify_all()

    def pause_reading(self, paused=True):
        async def switch():
            if paused:
                self.reading.clear()
            else:
                self.reading.set()
        self._call(switch())

    def refuse_links(self, refusing=True):
        self.refusing = refusing

    async def _refuse(self, path, headers):
        if self.refusing:
            return 503, [], b"refusing links\n"
        return None

    def send(self, server, message):
        """Sends raw text or bytes to a linked server."""
        self._call(server.ws.send(message))

    def close(self):
        self.stop()
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)

    def wait(self, predicate, timeout=10):
        """Waits until predicate(balancer) holds, under the registry's lock."""
        with self.lock:
            if not self.changed.wait_for(lambda: predicate(self), timeout):
                raise AssertionError("balancer: condition not met; servers %r" %
                                     [(s.guid, s.received) for s in self.servers])

    def ready_servers(self, count, timeout=10):
        self.wait(lambda b: sum(1 for s in b.servers if s.ready) >= count, timeout)
        with self.lock:
            return [s for s in self.servers if s.ready]

    def server_named(self, guid):
        with self.lock:
            return next(s for s in self.servers if s.guid == guid)

    # The link

    async def _handle(self, ws, path=None):
        server = Server(ws)
        with self.lock:
            self.servers.append(server)
            self.changed.notify_all()
        try:
            while True:
                await self.reading.wait()
                message = await ws.recv()
                with self.lock:
                    server.received.append(message)
                    self.changed.notify_all()
                await self._dispatch(server, message)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            with self.lock:
                if server in self.servers:
                    self.servers.remove(server)
                self.changed.notify_all()

    async def _dispatch(self, server, message):
        if isinstance(message, bytes):
            await self._relay_binary(message)
        elif message == READY:
            with self.lock:
                server.ready = True
                self.changed.notify_all()
        elif message.startswith("{"):
            self._announce(server, json.loads(message))
        else:
            await self._relay_text(message)

    def _announce(self, server, notice):
        with self.lock:
            method = notice["method"]
            if method == "kez@lb@server@data":
                server.guid = notice["guid"]
            elif method == "kez@lb@server@binding":
                server.bindings.append((notice["host"], notice["port"], notice["ssl"]))
            elif method == "kez@lb@client@connection":
                if notice["active"]:
                    server.clients.add(notice["guid"])
                else:
                    server.clients.discard(notice["guid"])
            self.changed.notify_all()

    def _targets(self, guid):
        with self.lock:
            if not guid:
                return [s for s in self.servers if s.ready]
            return [s for s in self.servers if guid in s.clients]

    async def _relay_text(self, message):
        length = int(message[:3])
        header = json.loads(message[3:3 + length])
        for target in self._targets(header["guid"]):
            await target.ws.send(message)

    async def _relay_binary(self, message):
        length = int(message[:10])
        text = message[10:10 + length].decode()
        guid = "" if text.startswith("{") else text
        for target in self._targets(guid):
            await target.ws.send(message)
