#!/usr/bin/python3
"""HTTP/2 conformance runner: raw frames against any server, one table of cases drawn from
RFC 9113 (framing, streams, flow control, message rules) and RFC 7541 (HPACK errors).

Every frame is built here from bytes, so invalid sequences go out exactly as written; HPACK
blocks come from python3-hpack. Each case opens its own connection, does the handshake (preface,
SETTINGS both ways), sends its steps and waits at most --wait seconds for an accepted outcome.

    python3 tests/e2e/h2_conformance.py --port 8080 [--host H] [--tls] [--path /] [-v]

One line per case, a summary, exit status 1 when any case fails."""

import argparse
import socket
import ssl
import struct
import sys
import time

import hpack

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIO = 0x1, 0x1, 0x4, 0x8, 0x20
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR, SETTINGS_TIMEOUT, STREAM_CLOSED, \
    FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL, COMPRESSION_ERROR = range(10)
ERROR_NAMES = ["NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR",
               "SETTINGS_TIMEOUT", "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL",
               "COMPRESSION_ERROR", "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY",
               "HTTP_1_1_REQUIRED"]
KIND_NAMES = ["DATA", "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS", "PUSH_PROMISE", "PING",
              "GOAWAY", "WINDOW_UPDATE", "CONTINUATION"]
HEADER_TABLE_SIZE, ENABLE_PUSH, MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE = \
    1, 2, 3, 4, 5
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
PING_DATA = b"h2-probe"


def frame(kind, flags, stream, payload=b"", length=None):
    """One frame; length overrides the length field (the payload is sent as given)."""
    n = len(payload) if length is None else length
    return struct.pack(">I", n)[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(*pairs, flags=0, stream=0):
    return frame(SETTINGS, flags, stream, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def rst(stream, code=CANCEL):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def priority(stream, depends_on, weight=16, length=5):
    return frame(PRIORITY, 0, stream, (struct.pack(">IB", depends_on, weight) + b"\0")[:length])


def ping(data=PING_DATA, flags=0, stream=0):
    return frame(PING, flags, stream, data)


def data(stream, payload=b"test", end=True):
    return frame(DATA, END_STREAM if end else 0, stream, payload)


def describe(f):
    kind, flags, stream, payload = f
    name = KIND_NAMES[kind] if kind < len(KIND_NAMES) else "type 0x%x" % kind
    text = "%s(stream %d, flags 0x%x, %d octets" % (name, stream, flags, len(payload))
    if kind in (RST_STREAM, GOAWAY) and len(payload) >= 4:
        code = struct.unpack(">I", payload[-4:] if kind == RST_STREAM else payload[4:8])[0]
        text += ", " + (ERROR_NAMES[code] if code < len(ERROR_NAMES) else "0x%x" % code)
    if kind == GOAWAY and len(payload) > 8:
        text += ", %r" % payload[8:80].decode("utf-8", "replace")
    return text + ")"


class Connection:
    """One client connection: raw writes, frame reads with a deadline, an HPACK encoder."""

    def __init__(self, options):
        self.options = options
        self.sock = socket.create_connection((options.host, options.port), timeout=options.wait)
        if options.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.set_alpn_protocols(["h2"])
            self.sock = context.wrap_socket(self.sock, server_hostname=options.host)
            if self.sock.selected_alpn_protocol() != "h2":
                raise RuntimeError("the server did not select h2 through ALPN")
        self.encoder = hpack.Encoder()
        self.buffer = b""
        self.closed = False
        self.server_settings = {}
        self.seen = []  # every frame read, for the report

    def send(self, raw):
        try:
            self.sock.sendall(raw)
        except OSError:
            self.closed = True

    def block(self, fields):
        return self.encoder.encode(fields, huffman=False)

    def request(self, method="GET", extra=(), path=None):
        fields = [(":method", method), (":scheme", "https" if self.options.tls else "http"),
                  (":path", path or self.options.path), (":authority", self.options.authority)]
        return fields + list(extra)

    def read_frame(self, deadline):
        """The next frame, or "closed", or "timeout"."""
        while len(self.buffer) < 9 or len(self.buffer) < 9 + int.from_bytes(self.buffer[:3], "big"):
            if self.closed:
                return "closed"
            left = deadline - time.monotonic()
            if left <= 0:
                return "timeout"
            self.sock.settimeout(left)
            try:
                part = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                return "timeout"
            except (ConnectionError, ssl.SSLError, OSError):
                part = b""
            if not part:
                self.closed = True
                return "closed"
            self.buffer += part
        length = int.from_bytes(self.buffer[:3], "big")
        f = (self.buffer[3], self.buffer[4], int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF,
             self.buffer[9:9 + length])
        self.buffer = self.buffer[9 + length:]
        self.seen.append(f)
        if f[0] == SETTINGS and not f[1] & ACK:
            for i in range(0, len(f[3]) - 5, 6):
                key, value = struct.unpack(">HI", f[3][i:i + 6])
                self.server_settings[key] = value
        return f

    def handshake(self):
        self.send(PREFACE + settings())
        deadline = time.monotonic() + self.options.wait
        got_settings = got_ack = False
        while not (got_settings and got_ack):
            f = self.read_frame(deadline)
            if isinstance(f, str):
                raise RuntimeError("handshake: %s before the server's SETTINGS and ACK" % f)
            if f[0] == SETTINGS and f[1] & ACK:
                got_ack = True
            elif f[0] == SETTINGS:
                got_settings = True
                self.send(settings(flags=ACK))

    @property
    def max_frame_size(self):
        return self.server_settings.get(MAX_FRAME_SIZE, 16384)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# Outcomes: each waits for frames and returns None when accepted, or a text saying what came.

def _wait(conn, accept, what):
    """Reads until accept(frame or "closed") says True (pass) or False (fail); None reads on."""
    deadline = time.monotonic() + conn.options.wait
    last = "nothing"
    while True:
        f = conn.read_frame(deadline)
        verdict = accept(f)
        if verdict:
            return None
        if f == "timeout":
            return "expected %s, got %s then timeout" % (what, last)
        if verdict is False or f == "closed":
            return "expected %s, got %s" % (what, describe(f) if isinstance(f, tuple) else f)
        last = describe(f)


def _names(codes):
    return "/".join(ERROR_NAMES[c] for c in codes)


def connection_error(*codes):
    """GOAWAY with one of the codes, or the connection closed."""
    def check(conn):
        def accept(f):
            if f == "closed":
                return True
            if isinstance(f, tuple) and f[0] == GOAWAY:
                return struct.unpack(">I", f[3][4:8])[0] in codes or False
            return None
        return _wait(conn, accept, "GOAWAY %s or close" % _names(codes))
    check.text = "GOAWAY %s" % _names(codes)
    return check


def stream_error(*codes):
    """RST_STREAM or GOAWAY with one of the codes, or the connection closed."""
    def check(conn):
        def accept(f):
            if f == "closed":
                return True
            if isinstance(f, tuple) and f[0] == RST_STREAM:
                return struct.unpack(">I", f[3][:4])[0] in codes or False
            if isinstance(f, tuple) and f[0] == GOAWAY:
                return struct.unpack(">I", f[3][4:8])[0] in codes or False
            return None
        return _wait(conn, accept, "RST_STREAM/GOAWAY %s or close" % _names(codes))
    check.text = "RST_STREAM %s" % _names(codes)
    return check


def goaway_then_close(conn):
    """A GOAWAY first, then the end of the connection."""
    seen = []

    def accept(f):
        if isinstance(f, tuple) and f[0] == GOAWAY:
            seen.append(f)
        if f == "closed":
            return bool(seen) or False
        return None
    return _wait(conn, accept, "GOAWAY then close")


goaway_then_close.text = "GOAWAY, then close"


def handshake_done(conn):
    """Nothing more: the handshake itself (SETTINGS, then the ACK of ours) was the case."""
    return None


handshake_done.text = "SETTINGS, SETTINGS ACK"


def ping_ack(payload=PING_DATA, closing=False):
    """The PING answered with ACK and the same data (a sign the connection is still healthy);
    closing: the client has said GOAWAY, so a quiet close (or a GOAWAY NO_ERROR) passes too."""
    def check(conn):
        def accept(f):
            if closing and (f == "closed" or (isinstance(f, tuple) and f[0] == GOAWAY and
                                              f[3][4:8] == b"\0\0\0\0")):
                return True
            if isinstance(f, tuple) and f[0] == PING and f[1] & ACK:
                return f[3] == payload or False
            if isinstance(f, tuple) and f[0] in (GOAWAY, RST_STREAM):
                return False
            return None
        return _wait(conn, accept, "PING ACK %r" % payload)
    check.text = "PING ACK"
    return check


def settings_ack(conn):
    def accept(f):
        if isinstance(f, tuple) and f[0] == SETTINGS and f[1] & ACK:
            return True if not f[3] else False
        if isinstance(f, tuple) and f[0] == GOAWAY:
            return False
        return None
    return _wait(conn, accept, "SETTINGS ACK")


settings_ack.text = "SETTINGS ACK"


def response(stream=1):
    """HEADERS on the stream: the request was taken."""
    def check(conn):
        def accept(f):
            if isinstance(f, tuple) and f[0] == HEADERS and f[2] == stream:
                return True
            if isinstance(f, tuple) and (f[0] == GOAWAY or (f[0] == RST_STREAM and f[2] == stream)):
                return False
            return None
        return _wait(conn, accept, "HEADERS on stream %d" % stream)
    check.text = "HEADERS"
    return check


def data_of_length(length, stream=1):
    """The next DATA on the stream carries exactly length octets (flow control at work)."""
    def check(conn):
        def accept(f):
            if isinstance(f, tuple) and f[0] == DATA and f[2] == stream:
                return len(f[3]) == length or False
            if isinstance(f, tuple) and f[0] in (GOAWAY, RST_STREAM):
                return False
            return None
        return _wait(conn, accept, "DATA of %d octets on stream %d" % (length, stream))
    check.text = "DATA(%d)" % length
    return check


def stream_end(stream=1):
    """The response on the stream ends (DATA or HEADERS with END_STREAM)."""
    def check(conn):
        def accept(f):
            if isinstance(f, tuple) and f[0] in (DATA, HEADERS) and f[2] == stream:
                return True if f[1] & END_STREAM else None
            if isinstance(f, tuple) and f[0] in (GOAWAY, RST_STREAM):
                return False
            return None
        return _wait(conn, accept, "the end of stream %d" % stream)
    check.text = "END_STREAM"
    return check


class Await:
    """A step that waits for an outcome before the next frames go out."""

    def __init__(self, check):
        self.check = check


# Header blocks: functions of the connection (its encoder, scheme and authority).

def get(stream=1, end_stream=True, end_headers=True, extra=(), method="GET", fields=None):
    def build(conn):
        block = conn.block(fields(conn) if fields else conn.request(method, extra))
        flags = (END_STREAM if end_stream else 0) | (END_HEADERS if end_headers else 0)
        return frame(HEADERS, flags, stream, block)
    return build


def post(stream=1, **more):
    return get(stream, end_stream=False, method="POST", **more)


def headers_block(stream, block, flags=END_STREAM | END_HEADERS):
    """HEADERS with a raw block (bytes, or a function of the connection giving bytes)."""
    return lambda conn: frame(HEADERS, flags, stream, block(conn) if callable(block) else block)


def continuation(stream, end_headers=True, count=1):
    def build(conn):
        block = conn.block([("x-dummy%d" % i, "x" * 4000) for i in range(count)])
        return frame(CONTINUATION, END_HEADERS if end_headers else 0, stream, block)
    return build


def with_fields(change):
    """A GET request on stream 1 whose field list change(list) returns."""
    return get(fields=lambda conn: change(conn.request()))


def trailers(fields, stream=1, end_stream=True):
    return lambda conn: frame(HEADERS, (END_STREAM if end_stream else 0) | END_HEADERS, stream,
                              conn.block(fields))


def raw_request_block(conn, tail=b"", head=b""):
    """The common request as a block without the dynamic table: static indices and literals."""
    authority = conn.options.authority.encode()
    scheme = 0x87 if conn.options.tls else 0x86
    return head + bytes([0x82, scheme]) + b"\x04" + bytes([len(conn.options.path)]) + \
        conn.options.path.encode() + b"\x01" + bytes([len(authority)]) + authority + tail


def hpack_int(value, prefix_bits, first):
    """RFC 7541 integer with the first octet's high bits given."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out, value = [first | limit], value - limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    return bytes(out + [value])


def table_update_over_limit(conn):
    size = conn.server_settings.get(HEADER_TABLE_SIZE, 4096) + 1
    return raw_request_block(conn, head=hpack_int(size, 5, 0x20))


def user_agent_huffman(octets):
    """Literal without indexing, name user-agent (static 58), a Huffman value of raw octets."""
    return lambda conn: raw_request_block(conn, tail=b"\x0f\x2b" + bytes([0x80 | len(octets)]) +
                                          octets)


def too_many_streams(conn):
    limit = conn.server_settings.get(MAX_CONCURRENT_STREAMS)
    if limit is None or limit > 1000:
        return None
    return b"".join(get(1 + 2 * i, end_stream=False)(conn) for i in range(limit + 1))


CASES = [
    # (section, description, steps, accepted outcome). A step is bytes, a function of the
    # connection giving bytes, or Await(outcome); steps that begin with "RAW" go out before any
    # handshake. Sections are RFC 9113's unless marked HPACK (RFC 7541).
    ("3.4", "client preface and SETTINGS: server answers with SETTINGS and ACK",
     [], handshake_done),
    ("3.4", "invalid preface", ["RAW", b"INVALID CONNECTION PREFACE\r\n\r\n"],
     connection_error(PROTOCOL_ERROR)),
    ("3.4", "first frame other than SETTINGS after the preface",
     ["RAW", PREFACE + ping()], connection_error(PROTOCOL_ERROR)),

    ("4.1", "frame of unknown type is ignored", [frame(0x20, 0, 0, b"abcd"), ping()], ping_ack()),
    ("4.1", "undefined flags are ignored", [ping(flags=0x16 | 0)], ping_ack()),
    ("4.1", "reserved bit of the stream identifier is ignored",
     [lambda c: (lambda raw: raw[:5] + b"\x80" + raw[6:])(get()(c))], response()),

    ("4.2", "DATA of 2^14 octets is accepted",
     [post(), lambda c: data(1, b"x" * c.max_frame_size)], response()),
    ("4.2", "DATA larger than SETTINGS_MAX_FRAME_SIZE",
     [post(), lambda c: data(1, b"x" * (c.max_frame_size + 1))], stream_error(FRAME_SIZE_ERROR)),
    ("4.2", "HEADERS larger than SETTINGS_MAX_FRAME_SIZE",
     [lambda c: frame(HEADERS, END_STREAM | END_HEADERS, 1, c.block(
         c.request(extra=[("x-dummy%d" % i, "x" * 4000) for i in range(5)])))],
     connection_error(FRAME_SIZE_ERROR)),

    ("4.3", "undecodable header block",
     [headers_block(1, lambda c: raw_request_block(c, tail=b"\x40\x0acust"))],
     connection_error(COMPRESSION_ERROR)),
    ("4.3", "PRIORITY inside a header block",
     [get(end_headers=False), priority(1, 0), continuation(1)], connection_error(PROTOCOL_ERROR)),
    ("4.3", "HEADERS of another stream inside a header block",
     [get(end_headers=False), get(3)], connection_error(PROTOCOL_ERROR)),

    ("5.1", "idle: DATA", [data(1)], connection_error(PROTOCOL_ERROR)),
    ("5.1", "idle: RST_STREAM", [rst(1)], connection_error(PROTOCOL_ERROR)),
    ("5.1", "idle: WINDOW_UPDATE", [window_update(1, 100)], connection_error(PROTOCOL_ERROR)),
    ("5.1", "idle: CONTINUATION", [continuation(1)], connection_error(PROTOCOL_ERROR)),
    ("5.1", "half-closed (remote): DATA", [get(), data(1)], stream_error(STREAM_CLOSED)),
    ("5.1", "half-closed (remote): HEADERS", [get(), get()], stream_error(STREAM_CLOSED)),
    ("5.1", "half-closed (remote): CONTINUATION", [get(), continuation(1)],
     stream_error(STREAM_CLOSED, PROTOCOL_ERROR)),
    ("5.1", "closed after RST_STREAM: DATA", [get(end_stream=False), rst(1), data(1)],
     stream_error(STREAM_CLOSED)),
    ("5.1", "closed after RST_STREAM: HEADERS", [get(end_stream=False), rst(1), get()],
     stream_error(STREAM_CLOSED)),
    ("5.1", "closed after RST_STREAM: CONTINUATION",
     [get(end_stream=False), rst(1), continuation(1)], stream_error(STREAM_CLOSED, PROTOCOL_ERROR)),
    ("5.1", "closed after END_STREAM: DATA", [get(), Await(stream_end()), data(1)],
     connection_error(STREAM_CLOSED)),
    ("5.1", "closed after END_STREAM: HEADERS", [get(), Await(stream_end()), get()],
     connection_error(STREAM_CLOSED)),
    ("5.1", "closed after END_STREAM: CONTINUATION", [get(), Await(stream_end()), continuation(1)],
     connection_error(STREAM_CLOSED, PROTOCOL_ERROR)),

    ("5.1", "half-closed (remote): WINDOW_UPDATE and PRIORITY are accepted",
     [get(), window_update(1, 1), priority(1, 0)], stream_end()),
    ("5.1", "half-closed (remote): RST_STREAM is accepted", [get(), rst(1), ping()], ping_ack()),
    ("5.1", "closed: PRIORITY is accepted", [get(), Await(stream_end()), priority(1, 0), ping()],
     ping_ack()),
    ("5.1.1", "even-numbered stream identifier", [get(2)], connection_error(PROTOCOL_ERROR)),
    ("5.1.1", "stream identifier smaller than a previous one",
     [get(5), get(3)], connection_error(PROTOCOL_ERROR)),
    ("5.1.2", "more streams than SETTINGS_MAX_CONCURRENT_STREAMS", [too_many_streams],
     stream_error(PROTOCOL_ERROR, REFUSED_STREAM)),

    ("5.3.1", "HEADERS depending on its own stream",
     [lambda c: frame(HEADERS, END_STREAM | END_HEADERS | PRIO, 1,
                      struct.pack(">IB", 1, 16) + c.block(c.request()))],
     stream_error(PROTOCOL_ERROR)),
    ("5.3.1", "PRIORITY depending on its own stream", [priority(1, 1)],
     stream_error(PROTOCOL_ERROR)),

    ("5.4.1", "connection error: GOAWAY, then the connection closed",
     [ping(stream=3)], goaway_then_close),

    ("5.5", "unknown extension frame is ignored", [frame(0xFF, 0, 0, b"\0" * 8), ping()],
     ping_ack()),
    ("5.5", "unknown extension frame inside a header block",
     [get(end_headers=False), frame(0xFF, 0, 1, b"\0" * 8), continuation(1)],
     connection_error(PROTOCOL_ERROR)),

    ("6.1", "DATA on stream 0", [data(0)], connection_error(PROTOCOL_ERROR)),
    ("6.1", "DATA on a stream that is not open", [get(), data(1)], stream_error(STREAM_CLOSED)),
    ("6.1", "DATA with a pad length past the payload",
     [post(), frame(DATA, END_STREAM | PADDED, 1, b"\x06Test")], connection_error(PROTOCOL_ERROR)),

    ("6.1", "several DATA frames are accepted", [post(), data(1, end=False), data(1)], response()),
    ("6.1", "padded DATA is accepted",
     [post(), frame(DATA, END_STREAM | PADDED, 1, b"\x04test\0\0\0\0")], response()),

    ("6.2", "padded HEADERS with a priority is accepted",
     [lambda c: frame(HEADERS, END_STREAM | END_HEADERS | PADDED | PRIO, 1,
                      b"\x03" + struct.pack(">IB", 0, 16) + c.block(c.request()) + b"\0\0\0")],
     response()),
    ("6.2", "HEADERS on stream 0", [get(0)], connection_error(PROTOCOL_ERROR)),
    ("6.2", "HEADERS with a pad length past the payload",
     [headers_block(1, lambda c: b"\xff" + raw_request_block(c), END_STREAM | END_HEADERS | PADDED)],
     connection_error(PROTOCOL_ERROR)),

    ("6.3", "PRIORITY with the exclusive flag is accepted", [priority(3, 0x80000000), get()],
     stream_end()),
    ("6.3", "PRIORITY on stream 0", [priority(0, 1)], connection_error(PROTOCOL_ERROR)),
    ("6.3", "PRIORITY of 4 octets", [get(end_stream=False), priority(1, 0, length=4)],
     stream_error(FRAME_SIZE_ERROR)),
    ("6.3", "PRIORITY on an idle stream is accepted", [priority(9, 0), ping()], ping_ack()),

    ("6.4", "RST_STREAM on stream 0", [rst(0)], connection_error(PROTOCOL_ERROR)),
    ("6.4", "RST_STREAM of 3 octets", [get(end_stream=False), frame(RST_STREAM, 0, 1, b"\0\0\x08")],
     connection_error(FRAME_SIZE_ERROR)),

    ("6.5", "SETTINGS ACK with a payload", [settings((INITIAL_WINDOW_SIZE, 100), flags=ACK)],
     connection_error(FRAME_SIZE_ERROR)),
    ("6.5", "SETTINGS on a stream", [settings(stream=1)], connection_error(PROTOCOL_ERROR)),
    ("6.5", "SETTINGS of 3 octets", [frame(SETTINGS, 0, 0, b"\0\x02\0")],
     connection_error(FRAME_SIZE_ERROR)),
    ("6.5.2", "SETTINGS_ENABLE_PUSH of 2", [settings((ENABLE_PUSH, 2))],
     connection_error(PROTOCOL_ERROR)),
    ("6.5.2", "SETTINGS_INITIAL_WINDOW_SIZE above 2^31-1", [settings((INITIAL_WINDOW_SIZE, 1 << 31))],
     connection_error(FLOW_CONTROL_ERROR)),
    ("6.5.2", "SETTINGS_MAX_FRAME_SIZE below 2^14", [settings((MAX_FRAME_SIZE, 16383))],
     connection_error(PROTOCOL_ERROR)),
    ("6.5.2", "SETTINGS_MAX_FRAME_SIZE above 2^24-1", [settings((MAX_FRAME_SIZE, 1 << 24))],
     connection_error(PROTOCOL_ERROR)),
    ("6.5.2", "each defined setting is accepted",
     [settings((HEADER_TABLE_SIZE, 4096), (ENABLE_PUSH, 0), (MAX_CONCURRENT_STREAMS, 100),
               (INITIAL_WINDOW_SIZE, 65535), (MAX_FRAME_SIZE, 16384), (6, 65536))], settings_ack),
    ("6.5.2", "unknown setting is ignored", [settings((0xFF, 1))], settings_ack),
    ("6.5.3", "several values of one setting: the last one counts",
     [settings((INITIAL_WINDOW_SIZE, 100), (INITIAL_WINDOW_SIZE, 1)), Await(settings_ack), get()],
     data_of_length(1)),
    ("6.5.3", "SETTINGS is acknowledged", [settings((INITIAL_WINDOW_SIZE, 65535))], settings_ack),

    ("6.7", "PING is answered with the same data", [ping()], ping_ack()),
    ("6.7", "PING with ACK is not answered", [ping(b"unwanted", flags=ACK), ping()], ping_ack()),
    ("6.7", "PING on a stream", [ping(stream=1)], connection_error(PROTOCOL_ERROR)),
    ("6.7", "PING of 6 octets", [ping(b"\0" * 6)], connection_error(FRAME_SIZE_ERROR)),

    ("6.8", "GOAWAY on a stream", [frame(GOAWAY, 0, 1, b"\0" * 8)],
     connection_error(PROTOCOL_ERROR)),

    ("6.9", "WINDOW_UPDATE on the connection and on an open stream is accepted",
     [window_update(0, 1), get(end_stream=False), window_update(1, 1), data(1, b"")],
     stream_end()),
    ("6.9", "WINDOW_UPDATE of 0 on the connection", [window_update(0, 0)],
     connection_error(PROTOCOL_ERROR)),
    ("6.9", "WINDOW_UPDATE of 0 on a stream", [get(end_stream=False), window_update(1, 0)],
     stream_error(PROTOCOL_ERROR)),
    ("6.9", "WINDOW_UPDATE of 3 octets", [frame(WINDOW_UPDATE, 0, 0, b"\0\0\x01")],
     connection_error(FRAME_SIZE_ERROR)),
    ("6.9.1", "initial window of 1: DATA of 1 octet",
     [settings((INITIAL_WINDOW_SIZE, 1)), Await(settings_ack), get()], data_of_length(1)),
    ("6.9.1", "connection window above 2^31-1",
     [window_update(0, 0x7FFFFFFF), window_update(0, 0x7FFFFFFF)],
     connection_error(FLOW_CONTROL_ERROR)),
    ("6.9.1", "stream window above 2^31-1",
     [get(end_stream=False), window_update(1, 0x7FFFFFFF), window_update(1, 0x7FFFFFFF)],
     stream_error(FLOW_CONTROL_ERROR)),
    ("6.9.2", "initial window changed after HEADERS applies to the open stream",
     [settings((INITIAL_WINDOW_SIZE, 0)), Await(settings_ack), get(),
      settings((INITIAL_WINDOW_SIZE, 1)), Await(settings_ack)], data_of_length(1)),
    ("6.9.2", "a window made negative by SETTINGS is tracked",
     [settings((INITIAL_WINDOW_SIZE, 3)), Await(settings_ack), get(), Await(data_of_length(3)),
      settings((INITIAL_WINDOW_SIZE, 2)), Await(settings_ack), window_update(1, 2)],
     data_of_length(1)),
    ("6.9.2", "SETTINGS_INITIAL_WINDOW_SIZE of 2^31",
     [frame(SETTINGS, 0, 0, b"\0\x04\x80\0\0\0")], connection_error(FLOW_CONTROL_ERROR)),

    ("6.10", "several CONTINUATION frames after HEADERS",
     [get(end_headers=False), continuation(1, end_headers=False), continuation(1)], response()),
    ("6.10", "CONTINUATION followed by another frame",
     [post(end_headers=False), continuation(1, end_headers=False), data(1)],
     connection_error(PROTOCOL_ERROR)),
    ("6.10", "CONTINUATION on stream 0",
     [get(end_headers=False), continuation(0)], connection_error(PROTOCOL_ERROR)),
    ("6.10", "CONTINUATION after HEADERS with END_HEADERS",
     [get(), continuation(1)], connection_error(PROTOCOL_ERROR)),
    ("6.10", "CONTINUATION after CONTINUATION with END_HEADERS",
     [get(end_headers=False), continuation(1), continuation(1)], connection_error(PROTOCOL_ERROR)),
    ("6.10", "CONTINUATION after DATA",
     [post(), data(1), continuation(1, end_headers=False), continuation(0)],
     connection_error(PROTOCOL_ERROR)),

    ("7", "GOAWAY with an unknown error code is not an error",
     [frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0xFF)), ping()], ping_ack(closing=True)),
    ("7", "RST_STREAM with an unknown error code is not an error",
     [get(end_stream=False), rst(1, 0xFF), ping()], ping_ack()),

    ("8.1", "HEAD request is answered without a body", [get(method="HEAD")], stream_end()),
    ("8.1", "second HEADERS without END_STREAM (trailers must end the stream)",
     [post(), data(1, end=False), trailers([("x-test", "ok")], end_stream=False)],
     stream_error(PROTOCOL_ERROR)),
    ("8.1", "trailers after DATA are accepted",
     [post(), data(1, end=False), trailers([("x-test", "ok")])], response()),
    ("8.1", "pseudo-header in trailers",
     [post(), data(1, end=False), trailers([(":method", "POST")])], stream_error(PROTOCOL_ERROR)),
    ("8.1.1", "content-length above the DATA received",
     [post(extra=[("content-length", "1")]), data(1)], stream_error(PROTOCOL_ERROR)),
    ("8.1.1", "content-length unlike the sum of several DATA",
     [post(extra=[("content-length", "1")]), data(1, end=False), data(1)],
     stream_error(PROTOCOL_ERROR)),
    ("8.2", "uppercase field name", [get(extra=[("X-TEST", "ok")])], stream_error(PROTOCOL_ERROR)),
    ("8.2.2", "connection-specific field", [get(extra=[("connection", "keep-alive")])],
     stream_error(PROTOCOL_ERROR)),
    ("8.2.2", "TE other than trailers", [get(extra=[("te", "trailers, deflate")])],
     stream_error(PROTOCOL_ERROR)),
    ("8.2.1", "field value holding a line feed", [get(extra=[("x-test", "a\nb")])],
     stream_error(PROTOCOL_ERROR)),
    ("8.3", "unknown pseudo-header", [get(extra=[(":foo", "bar")])], stream_error(PROTOCOL_ERROR)),
    ("8.3", "response pseudo-header in a request", [get(extra=[(":status", "200")])],
     stream_error(PROTOCOL_ERROR)),
    ("8.3", "pseudo-header after a regular field",
     [with_fields(lambda f: f[:3] + [("x-test", "ok"), f[3]])], stream_error(PROTOCOL_ERROR)),
    ("8.3.1", "empty :path", [with_fields(lambda f: [f[0], f[1], (":path", ""), f[3]])],
     stream_error(PROTOCOL_ERROR)),
    ("8.3.1", "no :method", [with_fields(lambda f: f[1:])], stream_error(PROTOCOL_ERROR)),
    ("8.3.1", "no :scheme", [with_fields(lambda f: [f[0]] + f[2:])], stream_error(PROTOCOL_ERROR)),
    ("8.3.1", "no :path", [with_fields(lambda f: f[:2] + f[3:])], stream_error(PROTOCOL_ERROR)),
    ("8.3.1", "two :method", [with_fields(lambda f: f + [(":method", "GET")])],
     stream_error(PROTOCOL_ERROR)),
    ("8.3.1", "two :scheme", [with_fields(lambda f: f + [f[1]])], stream_error(PROTOCOL_ERROR)),
    ("8.3.1", "two :path", [with_fields(lambda f: f + [f[2]])], stream_error(PROTOCOL_ERROR)),
    ("8.4", "PUSH_PROMISE from the client",
     [get(end_stream=False), lambda c: frame(PUSH_PROMISE, END_HEADERS, 1,
                                             struct.pack(">I", 2) + c.block(c.request()))],
     connection_error(PROTOCOL_ERROR)),

    ("HPACK 5.2", "Huffman-coded request is accepted",
     [headers_block(1, lambda c: c.encoder.encode(c.request(), huffman=True))], response()),
    ("HPACK 6.3", "table size update to 0 at the start of a block is accepted",
     [headers_block(1, lambda c: raw_request_block(c, head=b"\x20"))], response()),
    ("HPACK 6.2", "literals with new names, then one indexed from the dynamic table",
     [headers_block(1, lambda c: raw_request_block(c, tail=b"\x40\x05x-new\x03one" +
                                                   b"\x10\x05x-sec\x03two")),
      headers_block(3, lambda c: raw_request_block(c, tail=b"\xbe"))], response(3)),
    ("HPACK 2.3.3", "indexed field past the tables",
     [headers_block(1, lambda c: raw_request_block(c, tail=b"\xc6"))],
     connection_error(COMPRESSION_ERROR)),
    ("HPACK 2.3.3", "literal with a name index past the tables",
     [headers_block(1, lambda c: raw_request_block(c, tail=b"\x7f\x07\x03foo"))],
     connection_error(COMPRESSION_ERROR)),
    ("HPACK 4.2", "table size update at the end of a block",
     [headers_block(1, lambda c: raw_request_block(c, tail=b"\x3f\xe1\x1f"))],
     connection_error(COMPRESSION_ERROR)),
    ("HPACK 5.2", "Huffman padding longer than 7 bits",
     [headers_block(1, user_agent_huffman(b"\x1f\xff"))], connection_error(COMPRESSION_ERROR)),
    ("HPACK 5.2", "Huffman padding of zeros",
     [headers_block(1, user_agent_huffman(b"\x18"))], connection_error(COMPRESSION_ERROR)),
    ("HPACK 5.2", "Huffman string holding EOS",
     [headers_block(1, user_agent_huffman(b"\x1f\xff\xff\xff\xff"))],
     connection_error(COMPRESSION_ERROR)),
    ("HPACK 6.1", "indexed field of index 0",
     [headers_block(1, lambda c: raw_request_block(c, tail=b"\x80"))],
     connection_error(COMPRESSION_ERROR)),
    ("HPACK 6.3", "table size update above SETTINGS_HEADER_TABLE_SIZE",
     [headers_block(1, table_update_over_limit)], connection_error(COMPRESSION_ERROR)),
]


def run_case(options, steps, outcome):
    """None when the case passes, "skipped: ..." when it cannot run here, else what went wrong."""
    conn = Connection(options)
    try:
        problem = _run_steps(conn, steps, outcome)
        if problem and options.verbose:
            problem += "\n      read: " + ", ".join(describe(f) for f in conn.seen)
        return problem
    finally:
        conn.close()


def _run_steps(conn, steps, outcome):
    if steps[:1] == ["RAW"]:
        for raw in steps[1:]:
            conn.send(raw)
        return outcome(conn)
    conn.handshake()
    batch = b""  # frames between two waits go out in one write
    for step in steps:
        if isinstance(step, Await):
            conn.send(batch)
            batch = b""
            problem = step.check(conn)
            if problem:
                return "before the last steps: " + problem
            continue
        raw = step(conn) if callable(step) else step
        if raw is None:
            return "skipped: the server announces no small SETTINGS_MAX_CONCURRENT_STREAMS"
        batch += raw
    conn.send(batch)
    return outcome(conn)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tls", action="store_true", help="TLS with ALPN h2 (else prior knowledge)")
    parser.add_argument("--path", default="/", help="a path whose answer has a body")
    parser.add_argument("--wait", type=float, default=1.5, help="seconds to wait for a reaction")
    parser.add_argument("--only", default="", help="run the cases whose section starts with this")
    parser.add_argument("-v", "--verbose", action="store_true", help="print the frames read")
    options = parser.parse_args(argv)
    options.authority = "%s:%d" % (options.host, options.port)
    passed = failed = skipped = 0
    started = time.monotonic()
    for section, text, steps, outcome in CASES:
        if not section.startswith(options.only):
            continue
        try:
            problem = run_case(options, steps, outcome)
        except (OSError, RuntimeError) as error:
            problem = "%s: %s" % (type(error).__name__, error)
        if problem is None:
            passed += 1
            verdict = "ok  "
        elif problem.startswith("skipped"):
            skipped += 1
            verdict = "skip"
        else:
            failed += 1
            verdict = "FAIL"
        expected = getattr(outcome, "text", "")
        print("%s %-11s %s [%s]%s" % (verdict, section, text, expected,
                                      "" if problem is None else ": " + problem))
    print("%d passed, %d failed, %d skipped (%.1f s)" % (passed, failed, skipped,
                                                       time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
