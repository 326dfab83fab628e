#!/usr/bin/python3
"""An independent permessage-deflate receiver for the tests: Python's zlib.

Reads from standard input a first line "<window bits> <context takeover 0|1>" and then one
compressed message per line in hex ("-" for an empty payload); prints each message inflated,
in hex ("-" when empty), one per line, or "error <text>" and stops at the first failure.
"""
import sys
import zlib

lines = sys.stdin.read().split("\n")
bits, context = (int(x) for x in lines[0].split())
stream = None
for line in lines[1:]:
    if not line:
        continue
    if stream is None or not context:
        stream = zlib.decompressobj(-bits)
    payload = b"" if line == "-" else bytes.fromhex(line)
    try:
        data = stream.decompress(payload + b"\x00\x00\xff\xff")
    except zlib.error as e:
        print("error", e)
        break
    print(data.hex() or "-")
