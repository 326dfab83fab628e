#!/usr/bin/python3
"""Generates Source/kezHTTP2_HPACK_Tables.inc from the tables of RFC 7541.

Reads scripts/data/rfc7541-appendix-a.txt (the static table) and
scripts/data/rfc7541-appendix-b.txt (the Huffman code), as the RFC prints them, and writes:

- kezHPackStaticTable: the 61 static entries, index 1 first;
- kezHPackHuffmanCodes: each symbol's code (right-aligned) and length in bits, EOS last;
- kezHPackHuffmanDecode: a decoder that takes four bits at a time. Its states are the inner
  nodes of the code tree (state 0 is the root); from each state, each nibble leads to a state
  and may complete one symbol (the shortest code has 5 bits, so at most one per nibble);
- kezHPackHuffmanStateEnd: what ending a string in each state means (RFC 7541 section 5.2).

Usage: scripts/gen-hpack-tables.py [output]   (default: Source/kezHTTP2_HPACK_Tables.inc)
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
APPENDIX_A = os.path.join(ROOT, "scripts", "data", "rfc7541-appendix-a.txt")
APPENDIX_B = os.path.join(ROOT, "scripts", "data", "rfc7541-appendix-b.txt")
DEFAULT_OUTPUT = os.path.join(ROOT, "Source", "kezHTTP2_HPACK_Tables.inc")

STATIC_ROW = re.compile(r"^\s*\|\s*(\d+)\s*\|\s*(\S+)\s*\|\s*(.*?)\s*\|\s*$")
HUFFMAN_ROW = re.compile(r"\(\s*(\d+)\)\s+\|([01|]+)\s+([0-9a-f]+)\s+\[\s*(\d+)\]\s*$")
EOS = 256


def read_static_table():
    rows = []
    with open(APPENDIX_A, encoding="ascii") as f:
        for line in f:
            m = STATIC_ROW.match(line)
            if not m:
                continue
            index, name, value = int(m.group(1)), m.group(2), m.group(3)
            if index != len(rows) + 1:
                sys.exit(f"appendix A: index {index} out of order")
            rows.append((name, value))
    if len(rows) != 61:
        sys.exit(f"appendix A: {len(rows)} rows, expected 61")
    return rows


def read_huffman_code():
    codes = []
    with open(APPENDIX_B, encoding="ascii") as f:
        for line in f:
            m = HUFFMAN_ROW.search(line)
            if not m:
                continue
            sym, bits = int(m.group(1)), m.group(2).replace("|", "")
            code, length = int(m.group(3), 16), int(m.group(4))
            # The three columns of a row must agree with each other.
            if sym != len(codes) or len(bits) != length or int(bits, 2) != code:
                sys.exit(f"appendix B: row of symbol {sym} is inconsistent")
            codes.append(bits)
    if len(codes) != 257:
        sys.exit(f"appendix B: {len(codes)} rows, expected 257")
    return codes


class Node:
    def __init__(self):
        self.children = [None, None]
        self.symbol = None
        self.state = None
        self.path = ""


def build_tree(codes):
    root = Node()
    for sym, bits in enumerate(codes):
        node = root
        for i, bit in enumerate(bits):
            b = int(bit)
            if node.children[b] is None:
                node.children[b] = Node()
                node.children[b].path = bits[: i + 1]
            node = node.children[b]
            if node.symbol is not None:
                sys.exit(f"appendix B: code of {sym} extends the code of {node.symbol}")
        if node.children != [None, None]:
            sys.exit(f"appendix B: code of {sym} is a prefix of another")
        node.symbol = sym
    # Number the inner nodes breadth first, so that the root is state 0.
    states, queue = [], [root]
    while queue:
        node = queue.pop(0)
        if node.symbol is not None:
            continue
        if None in node.children:
            sys.exit("appendix B: the code is not complete")
        node.state = len(states)
        states.append(node)
        queue.extend(node.children)
    if len(states) > 256:
        sys.exit("appendix B: more than 256 inner nodes")
    return root, states


# Transition flags, as kezHTTP2_HPACK.cpp reads them.
FLAG_SYMBOL = 1  # the nibble completed a symbol
FLAG_EOS = 2  # the nibble reached EOS: the string is refused

# Meaning of ending a string in a state.
END_ACCEPT = 0  # at most 7 bits of EOS's prefix (all ones) are pending
END_PADDING_TOO_LONG = 1  # 8 or more one bits are pending
END_INVALID_PADDING = 2  # pending bits that are not all ones


def transitions(root, state):
    row = []
    for nibble in range(16):
        node, flags, symbol = state, 0, 0
        for shift in (3, 2, 1, 0):
            node = node.children[(nibble >> shift) & 1]
            if node.symbol is None:
                continue
            if node.symbol == EOS:
                flags |= FLAG_EOS
                node = root
                break
            flags |= FLAG_SYMBOL
            symbol = node.symbol
            node = root
        row.append((node.state, flags, symbol))
    return row


def end_kind(node):
    if set(node.path) <= {"1"}:
        return END_ACCEPT if len(node.path) <= 7 else END_PADDING_TOO_LONG
    return END_INVALID_PADDING


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def generate(output):
    static_rows = read_static_table()
    codes = read_huffman_code()
    root, states = build_tree(codes)

    out = []
    out.append("// Generated by scripts/gen-hpack-tables.py from scripts/data/rfc7541-appendix-a.txt")
    out.append("// and scripts/data/rfc7541-appendix-b.txt. Do not edit.")
    out.append("// clang-format off")
    out.append("")
    out.append("// RFC 7541 Appendix A: the static table, index 1 first.")
    out.append(f"constexpr TkezHPackStaticEntry kezHPackStaticTable[{len(static_rows)}] = {{")
    for name, value in static_rows:
        out.append(f"  {{{c_string(name)}, {c_string(value)}}},")
    out.append("};")
    out.append("")
    out.append("// RFC 7541 Appendix B: code (right-aligned) and length in bits per symbol; EOS is 256.")
    out.append(f"constexpr TkezHPackHuffmanCode kezHPackHuffmanCodes[{len(codes)}] = {{")
    for sym, bits in enumerate(codes):
        out.append(f"  {{0x{int(bits, 2):x}u, {len(bits)}}},  // {sym}")
    out.append("};")
    out.append("")
    out.append(f"// {len(states)} states (inner nodes of the code tree, root first) by 16 nibbles:")
    out.append("// {next state, flags (1 symbol, 2 EOS), symbol}.")
    out.append(f"constexpr TkezHPackHuffmanStep kezHPackHuffmanDecode[{len(states)}][16] = {{")
    for node in states:
        cells = ", ".join(f"{{{s}, {f}, {y}}}" for s, f, y in transitions(root, node))
        out.append(f"  {{{cells}}},")
    out.append("};")
    out.append("")
    out.append("// Ending a string in each state: 0 accepted, 1 padding over 7 bits, 2 invalid padding.")
    out.append(f"constexpr uint8_t kezHPackHuffmanStateEnd[{len(states)}] = {{")
    kinds = [str(end_kind(node)) for node in states]
    for i in range(0, len(kinds), 32):
        out.append("  " + ", ".join(kinds[i : i + 32]) + ",")
    out.append("};")
    out.append("// clang-format on")
    with open(output, "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    generate(sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUTPUT)
