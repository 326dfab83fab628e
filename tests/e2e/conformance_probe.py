"""A conformance probe in the manner of the Autobahn test suite, case groups 1 to 10, against
kezEchoServer with UTF-8 validation, clean disconnect and permessage-deflate on (a peer that
offers no extension gets none). Every frame is built here from bytes, so the probe depends on
nothing but Python's standard library.

Strict means: echoes are exact, a protocol error is answered with a close frame carrying the
expected code and then the end of the TCP connection, and nothing else arrives in between."""

import os
import socket
import struct
import unittest
import base64
import hashlib
import time
import zlib

from kez_e2e import EchoServer, main

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload=b"", fin=True, rsv=0, mask=True, length_form=None):
    """One frame. length_form forces the 16- or 64-bit length field for short payloads."""
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload)
    mask_bit = 0x80 if mask else 0
    if length_form == 64 or (length_form is None and n > 0xFFFF):
        header = struct.pack("!BBQ", first, mask_bit | 127, n)
    elif length_form == 16 or (length_form is None and n > 125):
        header = struct.pack("!BBH", first, mask_bit | 126, n)
    else:
        header = struct.pack("!BB", first, mask_bit | n)
    if not mask:
        return header + payload
    key = os.urandom(4)
    masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if n < 4096 else _mask(payload, key)
    return header + key + masked


def _mask(payload, key):
    repeated = (key * (len(payload) // 4 + 1))[:len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(
        len(payload), "big") if payload else b""


def close_payload(code, reason=b""):
    return struct.pack("!H", code) + reason


def deflate(data):
    """A whole message as permessage-deflate sends it: raw deflate, the sync flush's tail cut."""
    compressor = zlib.compressobj(wbits=-15)
    out = compressor.compress(data) + compressor.flush(zlib.Z_SYNC_FLUSH)
    assert out.endswith(b"\x00\x00\xff\xff")
    return out[:-4]


class Peer:
    """A raw client: the opening handshake, then frames in and out. With deflate it offers
    permessage-deflate and requires it answered; the server's compressed frames are then
    allowed RSV1."""

    def __init__(self, port, deflate=False):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16))
        offer = b"Sec-WebSocket-Extensions: permessage-deflate\r\n" if deflate else b""
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          b"\r\nSec-WebSocket-Version: 13\r\n" + offer + b"\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            part = self.sock.recv(1)
            if not part:
                raise AssertionError("handshake refused")
            head += part
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        if not head.startswith(b"HTTP/1.1 101") or accept not in head:
            raise AssertionError("bad handshake answer %r" % head)
        if deflate and b"permessage-deflate" not in head.lower():
            raise AssertionError("permessage-deflate not answered: %r" % head)
        self.deflate = deflate
        self.inflater = zlib.decompressobj(wbits=-15) if deflate else None
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def send_in_parts(self, *parts, pause=0.2):
        """Each part in its own write, with a pause between, as the Autobahn suite's chops."""
        for i, part in enumerate(parts):
            if i:
                time.sleep(pause)
            self.sock.sendall(part)

    def send_bytewise(self, data):
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])

    def _need(self, n):
        while len(self.buffer) < n:
            part = self.sock.recv(1 << 20)
            if not part:
                raise EOFError("closed with %d of %d bytes" % (len(self.buffer), n))
            self.buffer += part
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_frame(self):
        """(fin, opcode, payload) of the next frame; the server's frames are never masked. A
        compressed message comes back whole, inflated."""
        b0, b1 = self._need(2)
        if b1 & 0x80:
            raise AssertionError("server frame is masked")
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._need(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._need(8))[0]
        compressed = self.deflate and b0 & 0x40
        if b0 & (0x30 if self.deflate else 0x70):
            raise AssertionError("server frame has reserved bits")
        fin, opcode, payload = bool(b0 & 0x80), b0 & 0x0F, self._need(n)
        if compressed:
            while not fin:
                fin, more, rest = self.read_frame()
                if more != OP_CONT:
                    raise AssertionError("opcode %d inside a compressed message" % more)
                payload += rest
            payload = self.inflater.decompress(payload + b"\x00\x00\xff\xff")
        return fin, opcode, payload

    def read_message(self):
        """The next data message, joined; control frames other than pong are an error."""
        fin, opcode, payload = self.read_frame()
        data = payload
        while not fin:
            fin, more, payload = self.read_frame()
            if more != OP_CONT:
                raise AssertionError("opcode %d inside a fragmented message" % more)
            data += payload
        return opcode, data

    def expect_closed_by_server(self, code, also=()):
        """A close frame with the code (None: without payload allowed too) or one of also, then
        the TCP end."""
        fin, opcode, payload = self.read_frame()
        if opcode != OP_CLOSE:
            raise AssertionError("expected close, got opcode %d payload %r" % (opcode, payload[:40]))
        got = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
        if code is not None and got != code and got not in also:
            raise AssertionError("close code %r, expected %r" % (got, code))
        self.expect_tcp_end()
        return got

    def expect_tcp_end(self):
        self.sock.settimeout(10)
        try:
            rest = self.sock.recv(65536)
        except ConnectionResetError:
            rest = b""
        if rest:
            raise AssertionError("bytes after the close: %r" % rest[:40])

    def close(self):
        self.sock.close()


class Conformance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = EchoServer("-utf8", "-clean", "-deflate")

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None)

    def peer(self, deflate=False):
        p = Peer(self.server.port, deflate)
        self.addCleanup(p.close)
        return p

    def echo(self, peer, opcode, payload):
        got = peer.read_message()
        self.assertEqual(got[0], opcode)
        self.assertEqual(got[1], payload)

    def clean_close(self, peer):
        peer.send(frame(OP_CLOSE, close_payload(1000)))
        peer.expect_closed_by_server(1000)

    # 1: framing

    def test_1_text_and_binary_lengths(self):
        p = self.peer()
        for n in [0, 125, 126, 127, 128, 65535, 65536]:
            for opcode in (OP_TEXT, OP_BINARY):
                payload = b"*" * n
                p.send(frame(opcode, payload))
                self.echo(p, opcode, payload)
        self.clean_close(p)

    def test_1_long_length_forms_for_short_payloads(self):
        p = self.peer()
        p.send(frame(OP_TEXT, b"short16", length_form=16))
        self.echo(p, OP_TEXT, b"short16")
        p.send(frame(OP_BINARY, b"short64", length_form=64))
        self.echo(p, OP_BINARY, b"short64")
        self.clean_close(p)

    def test_1_bytewise_delivery(self):
        p = self.peer()
        p.send_bytewise(frame(OP_TEXT, b"Hello, byte by byte"))
        self.echo(p, OP_TEXT, b"Hello, byte by byte")
        self.clean_close(p)

    def test_1_unmasked_client_frame_is_refused(self):
        p = self.peer()
        p.send(frame(OP_TEXT, b"bare", mask=False))
        p.expect_closed_by_server(1002)

    # 2: pings and pongs

    def test_2_pings_are_answered_with_their_payload(self):
        p = self.peer()
        for payload in [b"", b"ping", b"\x00\xff\xfe" * 41 + b"xy"]:
            p.send(frame(OP_PING, payload))
            fin, opcode, got = p.read_frame()
            self.assertEqual((fin, opcode, got), (True, OP_PONG, payload))
        self.clean_close(p)

    def test_2_ten_pings_ten_pongs(self):
        p = self.peer()
        p.send(b"".join(frame(OP_PING, b"p%d" % i) for i in range(10)))
        for i in range(10):
            self.assertEqual(p.read_frame(), (True, OP_PONG, b"p%d" % i))
        self.clean_close(p)

    def test_2_unsolicited_pong_is_ignored(self):
        p = self.peer()
        p.send(frame(OP_PONG, b"unasked"))
        p.send(frame(OP_TEXT, b"after"))
        self.echo(p, OP_TEXT, b"after")
        self.clean_close(p)

    def test_2_ping_of_126_bytes_is_refused(self):
        p = self.peer()
        p.send(frame(OP_PING, b"x" * 126))
        p.expect_closed_by_server(1002)

    def test_2_fragmented_ping_is_refused(self):
        p = self.peer()
        p.send(frame(OP_PING, b"frag", fin=False))
        p.expect_closed_by_server(1002)

    # 3: reserved bits

    def test_3_reserved_bits_without_extension_are_refused(self):
        for rsv, opcode in [(1, OP_TEXT), (2, OP_BINARY), (4, OP_PING), (7, OP_TEXT)]:
            with self.subTest(rsv=rsv, opcode=opcode):
                p = self.peer()
                p.send(frame(opcode, b"rsv", rsv=rsv))
                p.expect_closed_by_server(1002)

    def test_3_compressed_message_in_fragments_is_echoed(self):
        p = self.peer(deflate=True)
        data = deflate(b"Hello, compressed fragments")
        p.send(frame(OP_TEXT, data[:5], fin=False, rsv=4) + frame(OP_CONT, data[5:]))
        self.echo(p, OP_TEXT, b"Hello, compressed fragments")
        self.clean_close(p)

    def test_3_rsv1_on_a_continuation_of_a_compressed_message_is_refused(self):
        # RSV1 marks a compressed message on its first frame only (RFC 7692 section 6).
        p = self.peer(deflate=True)
        data = deflate(b"Hello, compressed fragments")
        p.send(frame(OP_TEXT, data[:5], fin=False, rsv=4) + frame(OP_CONT, data[5:], rsv=4))
        p.expect_closed_by_server(1002)

    def test_3_rsv_on_a_continuation_is_refused(self):
        for rsv, deflate_offered in [(4, False), (2, True), (1, True)]:
            with self.subTest(rsv=rsv, deflate=deflate_offered):
                p = self.peer(deflate=deflate_offered)
                p.send(frame(OP_TEXT, b"first", fin=False) + frame(OP_CONT, b"rest", rsv=rsv))
                p.expect_closed_by_server(1002)

    # 4: opcodes

    def test_4_reserved_opcodes_are_refused(self):
        for opcode in [3, 4, 5, 6, 7, 0xB, 0xC, 0xD, 0xE, 0xF]:
            with self.subTest(opcode=opcode):
                p = self.peer()
                p.send(frame(opcode, b"op"))
                p.expect_closed_by_server(1002)

    # 5: fragmentation

    def test_5_fragments_join(self):
        p = self.peer()
        p.send(frame(OP_TEXT, b"frag", fin=False) + frame(OP_CONT, b"men", fin=False) +
               frame(OP_CONT, b"ted"))
        self.echo(p, OP_TEXT, b"fragmented")
        p.send(frame(OP_BINARY, b"", fin=False) + frame(OP_CONT, b"") + frame(OP_TEXT, b"x"))
        self.echo(p, OP_BINARY, b"")
        self.echo(p, OP_TEXT, b"x")
        self.clean_close(p)

    def test_5_ping_between_fragments(self):
        p = self.peer()
        p.send(frame(OP_TEXT, b"one ", fin=False) + frame(OP_PING, b"mid") +
               frame(OP_CONT, b"two"))
        self.assertEqual(p.read_frame(), (True, OP_PONG, b"mid"))
        self.echo(p, OP_TEXT, b"one two")
        self.clean_close(p)

    def test_5_continuation_without_start_is_refused(self):
        p = self.peer()
        p.send(frame(OP_CONT, b"orphan"))
        p.expect_closed_by_server(1002)

    def test_5_new_message_inside_a_fragmented_one_is_refused(self):
        p = self.peer()
        p.send(frame(OP_TEXT, b"a", fin=False) + frame(OP_TEXT, b"b"))
        p.expect_closed_by_server(1002)

    # 6: UTF-8

    VALID = ["κόσμε".encode(), b"\xf0\x90\x80\x80", b"\xf4\x8f\xbf\xbf", b"\xef\xbb\xbf",
             "Hello-µ@ßöäüàá-UTF-8!!".encode()]
    INVALID = [b"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80\x65\x64\x69\x74\x65\x64",
               b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xff", b"\x80",
               b"\xe0\x80\xaf", b"\xf8\x88\x80\x80\x80", b"\xce\xba\xe1\xbd"]

    def test_6_valid_text_whole_and_split_everywhere(self):
        p = self.peer()
        for text in self.VALID:
            p.send(frame(OP_TEXT, text))
            self.echo(p, OP_TEXT, text)
            for cut in range(1, len(text)):
                p.send(frame(OP_TEXT, text[:cut], fin=False) + frame(OP_CONT, text[cut:]))
                self.echo(p, OP_TEXT, text)
        self.clean_close(p)

    def test_6_invalid_text_is_refused_with_1007(self):
        for text in self.INVALID:
            with self.subTest(text=text):
                p = self.peer()
                p.send(frame(OP_TEXT, text))
                p.expect_closed_by_server(1007)

    def test_6_invalid_text_split_over_fragments_is_refused(self):
        p = self.peer()
        p.send(frame(OP_TEXT, b"\xce", fin=False) + frame(OP_CONT, b"\xba\xed\xa0\x80"))
        p.expect_closed_by_server(1007)

    # As the Autobahn suite's 6.4.1 to 6.4.4: the close comes at the first bad byte, before the
    # rest of the message is sent (and well before the read time-out of the peer).
    FAST = 3

    def test_6_invalid_text_fails_fast_at_its_bad_fragment(self):
        part1 = "κόσμε".encode()
        for parts in [
                # 6.4.1: the second of three fragments holds U+110000's would-be encoding.
                [frame(OP_TEXT, part1, fin=False), frame(OP_CONT, b"\xf4\x90\x80\x80", fin=False)],
                # 6.4.2: its lead byte ends the second fragment, the bad byte starts the third.
                [frame(OP_TEXT, part1, fin=False), frame(OP_CONT, b"\xf4", fin=False),
                 frame(OP_CONT, b"\x90\x80\x80", fin=False)]]:
            with self.subTest(fragments=len(parts)):
                p = self.peer()
                p.send_in_parts(*parts)
                p.sock.settimeout(self.FAST)
                p.expect_closed_by_server(1007)

    def test_6_invalid_text_fails_fast_inside_its_frame(self):
        part1 = "κόσμε".encode()
        whole = frame(OP_TEXT, part1 + b"\xf4\x90\x80\x80" + b"edited")
        at = 6 + len(part1)  # short length and masking key, then the valid part
        for chops in [
                # 6.4.3: the frame in chops, the second holding the bad sequence.
                [whole[:at], whole[at:at + 4]],
                # 6.4.4: the lead byte alone, then the bad byte.
                [whole[:at], whole[at:at + 1], whole[at + 1:at + 2]]]:
            with self.subTest(chops=len(chops)):
                p = self.peer()
                p.send_in_parts(*chops)
                p.sock.settimeout(self.FAST)
                p.expect_closed_by_server(1007)

    def test_6_compressed_invalid_text_is_refused_with_1007(self):
        p = self.peer(deflate=True)
        p.send(frame(OP_TEXT, deflate(b"\xce\xba\xed\xa0\x80"), rsv=4))
        p.expect_closed_by_server(1007)

    # 7: close handling

    def test_7_valid_close_codes_are_answered(self):
        # As the Autobahn suite accepts: the peer's code echoed, or 1000.
        for code in [1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999]:
            with self.subTest(code=code):
                p = self.peer()
                p.send(frame(OP_CLOSE, close_payload(code, b"bye")))
                p.expect_closed_by_server(code, also=(1000,))

    def test_7_close_without_payload(self):
        p = self.peer()
        p.send(frame(OP_CLOSE))
        got = p.expect_closed_by_server(None)
        self.assertIn(got, (None, 1000))

    def test_7_bad_close_frames_are_refused(self):
        bad = [b"\x03", close_payload(0), close_payload(999), close_payload(1004),
               close_payload(1005), close_payload(1006), close_payload(1016),
               close_payload(2999), close_payload(5000), close_payload(65535)]
        for payload in bad:
            with self.subTest(payload=payload):
                p = self.peer()
                p.send(frame(OP_CLOSE, payload))
                p.expect_closed_by_server(1002)

    def test_7_close_reason_must_be_utf8(self):
        p = self.peer()
        p.send(frame(OP_CLOSE, close_payload(1000, b"\xce\xba\xed\xa0\x80")))
        p.expect_closed_by_server(1007)

    def test_7_nothing_after_close_is_answered(self):
        p = self.peer()
        p.send(frame(OP_CLOSE, close_payload(1000)) + frame(OP_TEXT, b"late") +
               frame(OP_PING, b"late"))
        p.expect_closed_by_server(1000)

    def test_7_message_then_close_in_one_write(self):
        p = self.peer()
        p.send(frame(OP_TEXT, b"last words") + frame(OP_CLOSE, close_payload(1000)))
        self.echo(p, OP_TEXT, b"last words")
        p.expect_closed_by_server(1000)

    # 9: bigger messages

    def test_9_large_messages_whole_and_in_fragments(self):
        p = self.peer()
        for size in [1 << 16, 1 << 20, 4 << 20]:
            text = b"a" * size
            p.send(frame(OP_TEXT, text))
            self.echo(p, OP_TEXT, text)
            data = os.urandom(size)
            chunks = [data[i:i + 65536] for i in range(0, size, 65536)]
            p.send(frame(OP_BINARY, chunks[0], fin=len(chunks) == 1) +
                   b"".join(frame(OP_CONT, c, fin=i == len(chunks) - 1)
                            for i, c in enumerate(chunks[1:], 1)))
            self.echo(p, OP_BINARY, data)
        self.clean_close(p)

    # 10: miscellaneous

    def test_10_many_small_fragments(self):
        p = self.peer()
        data = os.urandom(65536)
        chunks = [data[i:i + 1300] for i in range(0, len(data), 1300)]
        p.send(frame(OP_BINARY, chunks[0], fin=False) +
               b"".join(frame(OP_CONT, c, fin=i == len(chunks) - 1)
                        for i, c in enumerate(chunks[1:], 1)))
        self.echo(p, OP_BINARY, data)
        self.clean_close(p)


if __name__ == "__main__":
    main(unittest.main)
