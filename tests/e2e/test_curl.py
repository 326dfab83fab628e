"""curl as a client of kezEchoServer: built-in files, document-root files, forwarded responses
and uploads."""

import hashlib
import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from kez_e2e import ENGINE, EchoServer, main

CURL = "/usr/bin/curl"


def curl(*args):
    """(headers, body) of one curl call; headers lower-cased names."""
    result = subprocess.run([CURL, "-s", "-S", "-D", "-", "--max-time", "20", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    raw = result.stdout
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {"status": lines[0] if lines else ""}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return headers, body, result.returncode


def server_rss(server):
    """Resident bytes of the server process."""
    with open("/proc/%d/statm" % server.process.pid) as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class EchoingHandler(http.server.BaseHTTPRequestHandler):
    """Answers every request with its method, path, a few headers and the body it got."""

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        text = "%s %s\nX-Forwarded-For: %s\nX-Forwarded-Host: %s\nX-Custom: %s\n" % (
            self.command, self.path, self.headers.get("X-Forwarded-For"),
            self.headers.get("X-Forwarded-Host"), self.headers.get("X-Custom"))
        payload = text.encode() + body
        self.send_response(201 if self.path.startswith("/created") else 200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("X-Backend", "yes")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _answer

    def log_message(self, *args):
        pass


class Curl(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kezE2E")
        self.addCleanup(shutil.rmtree, self.folder)

    def test_built_in_library(self):
        with EchoServer() as server:
            headers, body, rc = curl(server.url("http", "/kezWebSockets.js"))
            self.assertEqual(rc, 0)
            self.assertTrue(headers["status"].startswith("HTTP/1.1 200"))
            self.assertEqual(headers["content-type"], "text/javascript; charset=utf-8")
            self.assertNotIn("content-length", headers)
            self.assertIn(b"function kezWebSocket(", body)

    def test_built_in_page_with_placeholders(self):
        with EchoServer("-html") as server:
            headers, body, _ = curl(server.url("http", "/kezWebSockets.html"))
            self.assertEqual(headers["content-type"], "text/html")
            self.assertIn(("ws://127.0.0.1:%d" % server.port).encode(), body)
            self.assertNotIn(b"{%", body)

    def test_document_root_files(self):
        os.makedirs(os.path.join(self.folder, "sub"))
        data = os.urandom(300000)
        with open(os.path.join(self.folder, "sub", "blob.bin"), "wb") as f:
            f.write(data)
        with open(os.path.join(self.folder, "index.html"), "w") as f:
            f.write("<p>index</p>")
        with EchoServer("-docroot:" + self.folder) as server:
            headers, body, _ = curl(server.url("http", "/sub/blob.bin"))
            self.assertTrue(headers["status"].startswith("HTTP/1.1 200"))
            self.assertEqual(body, data)
            headers, body, _ = curl(server.url("http", "/index.html"))
            self.assertTrue(headers["content-type"].startswith("text/html"))
            self.assertEqual(body, b"<p>index</p>")
            for path in ["/../etc/passwd", "/sub/../../etc/passwd", "/%2e%2e/etc/passwd"]:
                headers, body, _ = curl("--path-as-is", server.url("http", path))
                self.assertTrue(headers["status"].startswith("HTTP/1.1 404"), path)
                self.assertNotIn(b"root:", body)

    def test_a_download_nobody_reads_holds_up_no_one(self):
        data = os.urandom(16 * 1024 * 1024)
        with open(os.path.join(self.folder, "big.bin"), "wb") as f:
            f.write(data)
        with open(os.path.join(self.folder, "index.html"), "w") as f:
            f.write("<p>index</p>")
        # One thread for every connection on the readiness engine: a write that waited for the
        # stalled reader would hold up everyone.
        threads = ("-iothreads", "1", "-workthreads", "0") if ENGINE == "events" else ()
        with EchoServer("-docroot:" + self.folder, *threads) as server, \
                socket.create_connection((server.host, server.port), timeout=30) as stalled:
            stalled.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            time.sleep(0.5)
            rss = server_rss(server)
            for _ in range(3):
                headers, body, code = curl(server.url("http", "/index.html"))
                self.assertEqual((code, body), (0, b"<p>index</p>"), headers)
            # The file is read as the peer takes it, not held whole.
            self.assertLess(server_rss(server) - rss, len(data) // 2)
            received = bytearray()
            while True:
                chunk = stalled.recv(1 << 20)
                if not chunk:
                    break
                received += chunk
            head, _, body = bytes(received).partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(data).digest())

    def test_a_body_still_arriving_holds_up_no_one(self):
        upload = os.path.join(self.folder, "up")
        os.makedirs(upload)
        with open(os.path.join(self.folder, "index.html"), "w") as f:
            f.write("<p>index</p>")
        threads = ("-iothreads", "1", "-workthreads", "0") if ENGINE == "events" else ()

        def multipart(data):
            return (b"--b\r\nContent-Disposition: form-data; name=\"file\"; "
                    b"filename=\"slow.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                    data + b"\r\n--b--\r\n")

        def split(body, size):
            return [body[at:at + size] for at in range(0, len(body), size)]

        small = os.urandom(20000)
        large = os.urandom(1100 * 1000)  # more than the input holds (1,000 KB)
        body, big = multipart(small), multipart(large)
        chunked = [b"%x\r\n%s\r\n" % (len(piece), piece) for piece in split(body, 100)]
        chunked.append(b"0\r\n\r\n")
        length = "Content-Length: %d\r\n"
        expect = "Expect: 100-continue\r\n"
        # name, header fields, pieces, whether the client waits for 100 Continue, seconds the
        # sender pauses after its first piece (longer than a body may pause before its reader
        # takes it over), the file's bytes
        framings = [
            ("length", length % len(body), split(body, 100), False, 0, small),
            ("length, 100-continue", length % len(body) + expect, split(body, 100), True, 0, small),
            ("chunked", "Transfer-Encoding: chunked\r\n", chunked, False, 0, small),
            ("chunked, 100-continue", "Transfer-Encoding: chunked\r\n" + expect, chunked, True, 0,
             small),
            ("pausing", length % len(body), split(body, 100), False, 1.5, small),
            ("larger than the input holds", length % len(big), split(big, 10000), False, 0, large),
        ]
        with EchoServer("-docroot:" + self.folder, "-upload:" + upload, *threads) as server:
            for name, fields, sent, expects, pause, data in framings:
                with self.subTest(name), \
                        socket.create_connection((server.host, server.port), timeout=30) as slow:
                    # A sender that keeps trickling, the way a slow link (or a slow-loris) does.
                    slow.sendall(("POST /upload HTTP/1.1\r\nHost: x\r\n" + fields +
                                  "Content-Type: multipart/form-data; boundary=b\r\n\r\n").encode())
                    if expects:
                        self.assertEqual(slow.recv(4096), b"HTTP/1.1 100 Continue\r\n\r\n")
                    hurry = threading.Event()
                    def trickle():
                        for at, piece in enumerate(sent):
                            slow.sendall(piece)
                            if at == 0 and pause:
                                time.sleep(pause)
                            elif at < len(sent) - 2:
                                hurry.wait(0.1)
                    sender = threading.Thread(target=trickle)
                    sender.start()
                    try:
                        time.sleep(pause + 0.5 if pause else 0)
                        for _ in range(3):
                            # Well before the sender would be done without being hurried.
                            headers, answer, code = curl("--max-time", "5",
                                                         server.url("http", "/index.html"))
                            self.assertEqual((code, answer), (0, b"<p>index</p>"), headers)
                    finally:
                        hurry.set()
                        sender.join()
                    self.assertTrue(slow.recv(4096).startswith(b"HTTP/1.1 200"))
                    server.wait_for(r"^upload .*/slow\.bin$")
                    with open(os.path.join(upload, "slow.bin"), "rb") as f:
                        self.assertEqual(f.read(), data)
                    os.remove(os.path.join(upload, "slow.bin"))

    def test_forwarded_requests(self):
        backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoingHandler)
        threading.Thread(target=backend.serve_forever, daemon=True).start()
        self.addCleanup(backend.shutdown)
        target = "http://127.0.0.1:%d" % backend.server_address[1]
        with EchoServer("-forward", target) as server:
            headers, body, _ = curl("-H", "X-Custom: kept", server.url("http", "/a/b?q=1"))
            self.assertTrue(headers["status"].startswith("HTTP/1.1 200"))
            self.assertEqual(headers.get("x-backend"), "yes")
            self.assertIn(b"GET /a/b?q=1\n", body)
            self.assertIn(b"X-Forwarded-For: 127.0.0.1", body)
            self.assertIn(("X-Forwarded-Host: 127.0.0.1:%d" % server.port).encode(), body)
            self.assertIn(b"X-Custom: kept", body)
            headers, body, _ = curl("-X", "POST", "--data-binary", "posted body",
                                    server.url("http", "/created"))
            self.assertTrue(headers["status"].startswith("HTTP/1.1 201"))
            self.assertTrue(body.endswith(b"posted body"))

    def test_upload_lands_with_its_exact_bytes(self):
        upload = os.path.join(self.folder, "up")
        os.makedirs(upload)
        source = os.path.join(self.folder, "source.bin")
        data = os.urandom(3 << 20) + b"\r\n--boundary-like\r\n"
        with open(source, "wb") as f:
            f.write(data)
        with EchoServer("-upload:" + upload) as server:
            headers, _, rc = curl("-F", "note=hello", "-F", "file=@%s;filename=../../a.bin" % source,
                                  server.url("http", "/upload"))
            self.assertEqual(rc, 0)
            server.wait_for(r"^upload .*/a\.bin$")
            # The temporary body file goes once the request is done.
            deadline = time.monotonic() + 5
            while len(os.listdir(upload)) > 1 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(sorted(os.listdir(upload)), ["a.bin"])
            with open(os.path.join(upload, "a.bin"), "rb") as f:
                self.assertEqual(f.read(), data)


if __name__ == "__main__":
    main(unittest.main)
