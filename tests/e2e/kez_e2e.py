"""Shared helpers of the end-to-end tests: start kezEchoServer on a free port, collect its
output lines, and small raw-socket clients."""

import os
import queue
import re
import resource
import socket
import subprocess
import sys
import threading
import time

SERVER = None  # path of kezEchoServer, set by main()
# KEZ_TEST_ENGINE=events runs every server of the test on the readiness engine.
ENGINE = os.environ.get("KEZ_TEST_ENGINE", "threads")


def main(test_module_main):
    """Takes "--server PATH" off the command line, then runs unittest."""
    global SERVER
    args = sys.argv[1:]
    if "--server" in args:
        i = args.index("--server")
        SERVER = args[i + 1]
        del args[i:i + 2]
    if SERVER is None:
        SERVER = os.environ.get("KEZ_ECHO_SERVER")
    if not SERVER:
        sys.exit("kezEchoServer not given (--server PATH or KEZ_ECHO_SERVER)")
    test_module_main(argv=[sys.argv[0]] + args)


class EchoServer:
    """kezEchoServer with the given switches, on a free loopback port, with -log."""

    def __init__(self, *switches, host="127.0.0.1", descriptors=None):
        """descriptors: the server's limit of open descriptors (RLIMIT_NOFILE)."""
        self.lines = queue.Queue()
        self.seen = []
        limit = None
        if descriptors is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
        self.process = subprocess.Popen(
            [SERVER, "-host", host, "-port", "0", "-log", "-engine", ENGINE, *switches],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            preexec_fn=limit)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        line = self.wait_for(r"^Server Listening on (.*):(\d+)$", timeout=10)
        match = re.match(r"^Server Listening on (.*):(\d+)$", line)
        self.host = match.group(1)
        self.port = int(match.group(2))

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self.lines.put(None)

    def wait_for(self, pattern, timeout=10):
        """The next output line matching the pattern; fails after timeout seconds."""
        for line in self.seen:
            if re.search(pattern, line):
                self.seen.remove(line)
                return line
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line matching %r; seen %r" % (pattern, self.seen))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("server ended; seen %r" % self.seen)
            if re.search(pattern, line):
                return line
            self.seen.append(line)

    def url(self, scheme="ws", path="/"):
        return "%s://%s:%d%s" % (scheme, self.host, self.port, path)

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        """Stops the server with SIGTERM and returns its exit code."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        code = self.stop()
        # A sanitizer's report ends the server with another code.
        if exc_type is None and code != 0:
            raise AssertionError("server ended with %r; output %r" % (code, self.seen[-20:]))


def connect(port, host="127.0.0.1", timeout=10):
    sock = socket.create_connection((host, port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def receive_until_closed(sock, limit=1 << 24):
    """Everything the server sends until it closes; raises socket.timeout if it does not."""
    data = b""
    while len(data) < limit:
        part = sock.recv(65536)
        if not part:
            break
        data += part
    return data


def closed_without_answer(sock, timeout=10):
    """True when the server closes the socket without sending anything."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
