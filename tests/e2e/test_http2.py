"""HTTP/2 with real peers: curl and nghttp over cleartext (prior knowledge) and TLS (ALPN "h2"),
and hand-built frame sequences for the first-frame rule, pings, floods and the close."""

import contextlib
import http.server
import io
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import h2_conformance
from kez_e2e import EchoServer, connect, main
from test_curl import EchoingHandler

CURL = "/usr/bin/curl"
NGHTTP = "/usr/bin/nghttp"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY = 0, 1, 3, 4, 6, 7
NO_ERROR, PROTOCOL_ERROR, ENHANCE_YOUR_CALM = 0, 1, 11


def run(*args, timeout=60):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=timeout, check=False)
    return result.returncode, result.stdout, result.stderr.decode("utf-8", "replace")


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def get_headers(stream):
    # HPACK: static-table indices for :method GET, :scheme http, :path /, then a literal
    # :authority without indexing.
    block = bytes([0x82, 0x86, 0x84, 0x01, 0x01]) + b"a"
    return frame(HEADERS, 0x05, stream, block)  # END_STREAM | END_HEADERS


def read_frames(sock, until_kind, limit=20000):
    """Frames (kind, flags, stream, payload) up to and including one of until_kind, or to the
    close."""
    frames, data = [], b""
    while len(frames) < limit:
        while len(data) < 9 or len(data) < 9 + int.from_bytes(data[:3], "big"):
            try:
                part = sock.recv(65536)
            except ConnectionResetError:
                return frames
            if not part:
                return frames
            data += part
        length = int.from_bytes(data[:3], "big")
        kind, flags = data[3], data[4]
        stream = int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
        frames.append((kind, flags, stream, data[9:9 + length]))
        data = data[9 + length:]
        if kind == until_kind:
            return frames
    return frames


def goaway_code(frames):
    kinds = [f for f in frames if f[0] == GOAWAY]
    assert kinds, "no GOAWAY in %r" % [f[:3] for f in frames]
    return struct.unpack(">I", kinds[-1][3][4:8])[0]


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.dir.name, "root")
        cls.upload = os.path.join(cls.dir.name, "upload")
        os.makedirs(cls.root)
        os.makedirs(cls.upload)
        with open(os.path.join(cls.root, "index.html"), "wb") as f:
            f.write(b"<html>index</html>")
        with open(os.path.join(cls.root, "a.css"), "wb") as f:
            f.write(b"body{}")
        cls.big = os.urandom(1 << 20)
        with open(os.path.join(cls.root, "big.bin"), "wb") as f:
            f.write(cls.big)
        cls.cert = os.path.join(cls.dir.name, "server.pem")
        key = os.path.join(cls.dir.name, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cls.cert, "-subj", "/CN=localhost", "-days", "2"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with open(cls.cert, "ab") as out, open(key, "rb") as f:
            out.write(f.read())

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def server(self, *more):
        return EchoServer("-http2", "-docroot:" + self.root, "-upload:" + self.upload,
                          "-push:/index.html=/a.css", *more)


class Cleartext(Fixture):
    def test_curl_fetches_files_whole(self):
        with self.server() as server:
            for path, expected in (("/index.html", b"<html>index</html>"), ("/big.bin", self.big)):
                code, out, err = run(CURL, "-sS", "--http2-prior-knowledge",
                                     "-w", "\n%{http_version}", server.url("http", path))
                self.assertEqual(code, 0, err)
                body, _, version = out.rpartition(b"\n")
                self.assertEqual(version, b"2")
                self.assertEqual(body, expected)

    def test_small_files_kept_in_memory_follow_changes(self):
        # Files changed in the last seconds are not kept: this one is aged first, then fetched
        # (and kept), then changed in place at the same size, then removed.
        path = os.path.join(self.dir.name, "root", "kept.txt")
        with open(path, "wb") as f:
            f.write(b"first version\n")
        time.sleep(2.1)

        def fetch(*switches):
            code, out, err = run(CURL, "-sS", *switches, "-w", "\n%{http_code}",
                                 server.url("http", "/kept.txt"))
            self.assertEqual(code, 0, err)
            return out.rpartition(b"\n")[::2]

        with self.server() as server:
            for switches in (["--http2-prior-knowledge"], ["--http1.1"]):
                self.assertEqual(fetch(*switches), (b"first version\n", b"200"))
                self.assertEqual(fetch(*switches), (b"first version\n", b"200"))
            with open(path, "r+b") as f:
                f.write(b"other")
            for switches in (["--http2-prior-knowledge"], ["--http1.1"]):
                self.assertEqual(fetch(*switches), (b"other version\n", b"200"))
            os.remove(path)
            for switches in (["--http2-prior-knowledge"], ["--http1.1"]):
                self.assertNotIn(b"version", fetch(*switches)[0])

    def test_document_root_answers_match_the_general_path(self):
        # Without hooks HTTP/2 answers these from the request's fields alone. With authentication
        # on (clients without credentials let through), and over HTTP/1.1, they take the general
        # request path. Fields and bodies agree, apart from the date and the connection's own.
        with open(os.path.join(self.root, "empty.txt"), "wb"):
            pass

        def answer(server, version, method, path):
            code, out, err = run(CURL, "-sS", version, "-i", "-X", method,
                                 *(["-I"] if method == "HEAD" else []), server.url("http", path))
            self.assertEqual(code, 0, err)
            head, _, body = out.partition(b"\r\n\r\n")
            lines = head.decode().split("\r\n")
            fields = [(name.lower(), value) for name, _, value in
                      (line.partition(": ") for line in lines[1:])
                      if name.lower() not in ("date", "connection", "keep-alive")]
            return lines[0].split()[1], fields, body

        general = ("-auth", "basic", "-authuser", "u", "-authpassword", "p", "-allownonauth")
        for charset in ((), ("-charset", "iso-8859-1")):
            with self.server(*charset) as direct, self.server(*charset, *general) as checked:
                for method in ("GET", "HEAD"):
                    for path in ("/index.html", "/a.css", "/big.bin", "/empty.txt", "/%61.css",
                                 "/a.css?v=1", "/missing.txt", "/../a.css"):
                        with self.subTest(charset=charset, method=method, path=path):
                            over2 = answer(direct, "--http2-prior-knowledge", method, path)
                            self.assertEqual(
                                over2, answer(checked, "--http2-prior-knowledge", method, path))
                            self.assertEqual(over2, answer(direct, "--http1.1", method, path))
                            if path == "/big.bin" and method == "GET":
                                self.assertEqual(over2[2], self.big)
                            if charset and path == "/index.html":
                                self.assertIn(("content-type", "text/html; charset=iso-8859-1"),
                                              over2[1])

    def test_forwarding_wins_over_document_root_files(self):
        backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoingHandler)
        threading.Thread(target=backend.serve_forever, daemon=True).start()
        self.addCleanup(backend.shutdown)
        with self.server("-forward", "http://127.0.0.1:%d" % backend.server_address[1]) as server:
            code, out, err = run(CURL, "-sS", "--http2-prior-knowledge", "-i",
                                 server.url("http", "/index.html"))
            self.assertEqual(code, 0, err)
            self.assertIn(b"x-backend: yes", out)
            self.assertIn(b"GET /index.html\n", out)

    def test_nghttp_many_streams_small_windows_and_continuation(self):
        with self.server() as server:
            for switches in (["-m", "10", "-w", "10", "-W", "16"], ["--continuation"],
                             ["-c", "0"]):
                code, out, err = run(NGHTTP, "-n", "-s", *switches, server.url("http", "/big.bin"))
                self.assertEqual(code, 0, err)
                done = [line for line in out.decode().splitlines() if line.endswith("/big.bin")]
                expected = 10 if "-m" in switches else 1
                self.assertEqual(len(done), expected, out)
                self.assertTrue(all(" 200 " in line and " 1M " in line for line in done), out)

    def test_push_only_to_clients_that_take_it(self):
        with self.server() as server:
            code, out, err = run(NGHTTP, "-nv", server.url("http", "/index.html"))
            self.assertEqual(code, 0, err)
            text = out.decode()
            self.assertIn("recv PUSH_PROMISE", text)
            self.assertIn(":path: /a.css", text)
            self.assertIn("First push response header", text)
            code, out, err = run(NGHTTP, "-nv", "--no-push", server.url("http", "/index.html"))
            self.assertEqual(code, 0, err)
            self.assertNotIn("PUSH_PROMISE", out.decode())

    def test_uploads_and_bodies(self):
        with self.server() as server:
            source = os.path.join(self.dir.name, "file.txt")
            with open(source, "wb") as f:
                f.write(b"uploaded over h2\n" * 1000)
            before = set(os.listdir(self.upload))
            code, out, err = run(CURL, "-sS", "--http2-prior-knowledge", "-o", "/dev/null",
                                 "-w", "%{http_code} %{http_version}", "-F",
                                 "file=@" + source, server.url("http", "/upload"))
            self.assertEqual((code, out), (0, b"200 2"), err)
            added = set(os.listdir(self.upload)) - before
            self.assertEqual(added, {"file.txt"})
            with open(os.path.join(self.upload, "file.txt"), "rb") as f:
                self.assertEqual(f.read(), b"uploaded over h2\n" * 1000)
            code, out, err = run(NGHTTP, "-n", "-s", "-d", source, server.url("http", "/index.html"))
            self.assertEqual(code, 0, err)
            self.assertIn(" 200 ", out.decode())

    def test_forwarded_requests(self):
        backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoingHandler)
        threading.Thread(target=backend.serve_forever, daemon=True).start()
        self.addCleanup(backend.shutdown)
        target = "http://127.0.0.1:%d" % backend.server_address[1]
        with EchoServer("-http2", "-forward", target) as server:
            code, out, err = run(CURL, "-sS", "--http2-prior-knowledge", "-i", "-H",
                                 "X-Custom: kept", "--data-binary", "posted body",
                                 server.url("http", "/created?q=1"))
            self.assertEqual(code, 0, err)
            self.assertTrue(out.startswith(b"HTTP/2 201"), out[:200])
            self.assertIn(b"x-backend: yes", out)
            self.assertIn(b"POST /created?q=1\n", out)
            self.assertIn(b"X-Custom: kept", out)
            self.assertTrue(out.endswith(b"posted body"), out[-100:])

    def test_h2c_upgrade_stays_http11_and_disabled_means_http11(self):
        with self.server() as server:
            code, out, _ = run(CURL, "-s", "--http2", "-o", "/dev/null", "-w", "%{http_version}",
                               server.url("http", "/index.html"))
            self.assertEqual(out, b"1.1")
        with EchoServer("-docroot:" + self.root) as server:
            code, out, err = run(NGHTTP, "-n", "-s", server.url("http", "/index.html"),
                                 timeout=30)
            self.assertNotIn(" 200 ", out.decode())
            code, out, err = run(CURL, "-sS", "-o", "/dev/null", "-w", "%{http_version}",
                                 server.url("http", "/index.html"))
            self.assertEqual((code, out), (0, b"1.1"), err)

    def test_refused_authorisation_answers_on_its_own_stream(self):
        with self.server("-auth", "basic", "-authuser", "u", "-authpassword", "p") as server:
            code, out, err = run(NGHTTP, "-nv", server.url("http", "/index.html"))
            text = out.decode()
            self.assertIn("recv (stream_id=13) :status: 401", text)
            code, out, err = run(CURL, "-sS", "--http2-prior-knowledge", "-u", "u:p",
                                 server.url("http", "/index.html"))
            self.assertEqual((code, out), (0, b"<html>index</html>"), err)


class Frames(Fixture):
    def exchange(self, server, payload, until=GOAWAY):
        with connect(server.port) as sock:
            # Sent from another thread while this one reads: a server that ends the connection
            # midway leaves the rest unread, and its close then resets the socket; what it said
            # before must already have been read.
            def send():
                try:
                    sock.sendall(PREFACE + payload)
                except OSError:
                    pass
            sender = threading.Thread(target=send)
            sender.start()
            try:
                return read_frames(sock, until)
            finally:
                sender.join()

    def test_first_frame_must_be_settings(self):
        with self.server() as server:
            frames = self.exchange(server, frame(PING, 0, 0, bytes(8)))
            self.assertEqual(frames[0][0], SETTINGS)
            self.assertEqual(goaway_code(frames), PROTOCOL_ERROR)

    def test_ping_answered_with_its_payload(self):
        with self.server() as server:
            payload = bytes([1, 2, 3, 4, 5, 6, 7, 8])
            frames = self.exchange(server, frame(SETTINGS, 0, 0) + frame(PING, 0, 0, payload),
                                   until=PING)
            self.assertEqual([f[0] for f in frames], [SETTINGS, SETTINGS, PING])
            self.assertEqual(frames[1][1], 1)  # the ACK of ours comes before the PING's
            self.assertEqual(frames[2][1:], (1, 0, payload))

    def test_floods_end_with_enhance_your_calm(self):
        floods = {
            "ping": b"".join(frame(PING, 0, 0, bytes(8)) for _ in range(3000)),
            "settings": b"".join(frame(SETTINGS, 0, 0) for _ in range(3000)),
            "rapid reset": b"".join(get_headers(i) + frame(RST_STREAM, 0, i, struct.pack(">I", 8))
                                    for i in range(1, 6001, 2)),
        }
        with self.server() as server:
            for name, flood in floods.items():
                with self.subTest(name):
                    frames = self.exchange(server, frame(SETTINGS, 0, 0) + flood)
                    if name == "rapid reset" and frames[-1][0] != GOAWAY:
                        # The server closes with the rest of the flood unread, and the reset
                        # that follows may overtake its GOAWAY: the connection must have ended.
                        self.assertLess(len(frames), 2 * 3000 + 2)
                        continue
                    self.assertEqual(goaway_code(frames), ENHANCE_YOUR_CALM)
            self.assertTrue(server.alive())
            code, out, err = run(CURL, "-sS", "--http2-prior-knowledge",
                                 server.url("http", "/index.html"))
            self.assertEqual((code, out), (0, b"<html>index</html>"), err)

    def test_heartbeat_drops_peers_that_never_answer_ping(self):
        for answers in (False, True):
            with self.subTest(answers=answers), self.server("-heartbeat", "1:2") as server, \
                    connect(server.port, timeout=8) as sock:
                sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
                pings, closed = 0, False
                while pings < 5 and not closed:
                    frames = read_frames(sock, PING)
                    closed = not frames or frames[-1][0] != PING
                    if not closed and not frames[-1][1] & 1:
                        pings += 1
                        if answers:
                            sock.sendall(frame(PING, 1, 0, frames[-1][3]))
                self.assertEqual(closed, not answers, pings)

    def test_stop_sends_goaway_no_error(self):
        server = self.server("-drain")
        try:
            with connect(server.port) as sock:
                sock.sendall(PREFACE + frame(SETTINGS, 0, 0) + get_headers(1))
                read_frames(sock, DATA)
                server.process.terminate()
                self.assertEqual(goaway_code(read_frames(sock, GOAWAY)), NO_ERROR)
        finally:
            server.stop()


class TLS(Fixture):
    def test_bodies_larger_than_the_send_queue_arrive_whole(self):
        # Several times the connection's send queue, on parallel streams of one connection with
        # large windows: bodies wait in their streams for room and go on as the queue drains.
        huge = os.urandom(6 << 20)
        path = os.path.join(self.root, "huge.bin")
        with open(path, "wb") as f:
            f.write(huge)
        self.addCleanup(os.remove, path)
        # (curl multiplexes parallel transfers over TLS; with prior knowledge it does not.)
        with self.server("-cert:" + self.cert) as server, tempfile.TemporaryDirectory() as out:
            args = [CURL, "-sSk", "--http2", "--parallel", "--parallel-max", "3"]
            for i in range(3):
                args += ["-o", os.path.join(out, "%d.bin" % i), server.url("https", "/huge.bin")]
            code, _, err = run(*args)
            self.assertEqual(code, 0, err)
            for i in range(3):
                with open(os.path.join(out, "%d.bin" % i), "rb") as f:
                    self.assertEqual(f.read(), huge, i)

    def test_alpn_h2_with_curl_and_nghttp(self):
        with self.server("-cert:" + self.cert) as server:
            url = server.url("https", "/index.html")
            code, out, err = run(CURL, "-sSk", "--http2", "-w", "\n%{http_version}", url)
            self.assertEqual((code, out), (0, b"<html>index</html>\n2"), err)
            code, out, err = run(CURL, "-sSk", "--http2", "--parallel", "-o", "/dev/null",
                                 "-o", "/dev/null", "-w", "%{http_version} ", url,
                                 server.url("https", "/big.bin"))
            self.assertEqual((code, out), (0, b"2 2 "), err)
            code, out, err = run(NGHTTP, "-nv", url)
            self.assertEqual(code, 0, err)
            self.assertIn("recv (stream_id=13) :status: 200", out.decode())
            code, out, err = run(CURL, "-sSk", "--http1.1", "-o", "/dev/null",
                                 "-w", "%{http_version}", url)
            self.assertEqual((code, out), (0, b"1.1"), err)



class Conformance(Fixture):
    """The raw-frame conformance table of h2_conformance.py, every case expected to pass."""

    def run_table(self, server, *switches):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = h2_conformance.main(["--host", server.host, "--port", str(server.port),
                                        *switches])
        self.assertEqual(code, 0, out.getvalue())
        self.assertRegex(out.getvalue(), r"\n\d+ passed, 0 failed, 0 skipped", out.getvalue())

    def test_cleartext(self):
        with self.server() as server:
            self.run_table(server)

    def test_tls(self):
        with self.server("-cert:" + self.cert) as server:
            self.run_table(server, "--tls")


if __name__ == "__main__":
    main(unittest.main)
