#!/usr/bin/python3
"""Decodes header blocks with Debian's python3-hpack, an independent HPACK decoder.

Input (standard input), one item per line:
  story          starts a new story: a fresh decoding context
  <hex>          one header block of the current story ("-" for an empty block)
Output: for each block, one line per field, "<name hex> <value hex>", then an empty line.
"""
import sys

import hpack

decoder = None
out = []
for line in sys.stdin:
    line = line.strip()
    if line == "story":
        decoder = hpack.Decoder()
        continue
    block = b"" if line == "-" else bytes.fromhex(line)
    for name, value in decoder.decode(block, raw=True):
        out.append(f"{name.hex()} {value.hex()}")
    out.append("")
sys.stdout.write("\n".join(out) + "\n")
