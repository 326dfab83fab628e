"""redis-server for the tests: on a free loopback port, in a temporary directory, with nothing
saved to disk; started and stopped by the test, and restartable on the same port. With TLS it
listens only on its TLS port, with a certificate for "localhost" that make_certificates signs."""

import shutil
import socket
import subprocess
import tempfile
import time

REDIS_SERVER = shutil.which("redis-server") or "/usr/bin/redis-server"
REDIS_CLI = shutil.which("redis-cli") or "/usr/bin/redis-cli"


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def make_certificates(directory):
    """Paths of a CA ("ca"), a key and certificate it signed for localhost ("key", "cert"), and a
    CA that signed nothing ("other_ca"), made with the openssl command."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    def path(name):
        return "%s/%s" % (directory, name)

    def new_ca(name):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", path(name + ".key"), "-out", path(name + ".pem"), "-days", "1",
                "-subj", "/CN=kez test " + name)
        return path(name + ".pem")

    certificates = {"ca": new_ca("ca"), "other_ca": new_ca("other_ca"), "key": path("redis.key"),
                    "cert": path("redis.pem")}
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            certificates["key"], "-out", path("redis.csr"), "-subj", "/CN=localhost")
    with open(path("redis.ext"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost\n")
    openssl("x509", "-req", "-in", path("redis.csr"), "-CA", certificates["ca"], "-CAkey",
            path("ca.key"), "-CAcreateserial", "-out", certificates["cert"], "-days", "1",
            "-extfile", path("redis.ext"))
    return certificates


class Redis:
    def __init__(self, tls=None):
        """tls: make_certificates' paths, to listen with TLS only."""
        self.tls = tls
        self.port = free_port()
        self.directory = tempfile.mkdtemp(prefix="kez-redis-")
        self.process = None
        self.start()

    @property
    def url(self):
        if self.tls:
            return "rediss://localhost:%d" % self.port
        return "redis://127.0.0.1:%d" % self.port

    def start(self):
        listen = ["--port", str(self.port)]
        if self.tls:
            listen = ["--port", "0", "--tls-port", str(self.port), "--tls-cert-file",
                      self.tls["cert"], "--tls-key-file", self.tls["key"], "--tls-ca-cert-file",
                      self.tls["ca"], "--tls-auth-clients", "no"]
        self.process = subprocess.Popen(
            [REDIS_SERVER, *listen, "--bind", "127.0.0.1", "--dir",
             self.directory, "--save", "", "--appendonly", "no", "--protected-mode", "yes"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while self.cli("PING") != "PONG":
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError("redis-server did not start")
            time.sleep(0.05)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process = None

    def cli(self, *args):
        tls = ["--tls", "--cacert", self.tls["ca"]] if self.tls else []
        result = subprocess.run([REDIS_CLI, "-h", "127.0.0.1", "-p", str(self.port), *tls, *args],
                                capture_output=True, text=True, timeout=10)
        return result.stdout.strip()

    def close(self):
        self.stop()
        shutil.rmtree(self.directory, ignore_errors=True)
