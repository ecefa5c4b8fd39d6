#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz/corpus/decompress: tiny inputs of every
format that detection knows, each behind the target's option byte. DEFLATE
data is built bit by bit here (stored and fixed-code blocks).

The other committed seeds were made once and are kept as they are: lzh-text,
lzh-blocks and lzh-long-codes (codes longer than the look-up tables) by the
LZH test encoder of tests/unit/unlzh_test.cpp
(encode_data), member-dynamic-l9, member-named-l1, member-window-wrap (a
40000-byte input whose second half repeats the first) and
members-second-truncated by vrak itself, and the edge-* inputs by a bit writer
of the same kind as this one's: matches reaching before the stream, block type
3, bad stored lengths, literal 286 and distance 30 in fixed blocks, dynamic
blocks with incomplete, over-subscribed or missing codes, an LZH code that
over-subscribes by a multiple of 2^16, incomplete and one-bit pack codes, and
LZW data of 8 and 17 bits. fuzz/seed.sh adds the test fixtures
and members that vrak makes of them."""
import os
import subprocess
import struct
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "decompress")


def crc32(data):
    c = 0xFFFFFFFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
    return c ^ 0xFFFFFFFF


class Bits:
    def __init__(self):
        self.out, self.acc, self.n = bytearray(), 0, 0

    def put(self, value, bits):  # LSB first
        for i in range(bits):
            self.acc |= ((value >> i) & 1) << self.n
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                self.acc, self.n = 0, 0

    def code(self, code, length):  # Huffman codes go MSB first
        for i in reversed(range(length)):
            self.put((code >> i) & 1, 1)

    def finish(self):
        if self.n:
            self.put(0, 8 - self.n)
        return bytes(self.out)


def fixed_literal(w, sym):
    if sym < 144:
        w.code(0x30 + sym, 8)
    elif sym < 256:
        w.code(0x190 + sym - 144, 9)
    elif sym < 280:
        w.code(sym - 256, 7)
    else:
        w.code(0xC0 + sym - 280, 8)


LEN_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99,
            115, 131, 163, 195, 227, 258]
LEN_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025,
             1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577]
DIST_EXTRA = [0, 0, 0, 0] + [i // 2 for i in range(2, 28)]


def fixed_block(items, last=True, w=None):
    """items: bytes literals or (length, distance) pairs."""
    w = w or Bits()
    w.put(1 if last else 0, 1)
    w.put(1, 2)
    for it in items:
        if isinstance(it, tuple):
            length, dist = it
            i = max(k for k in range(29) if LEN_BASE[k] <= length)
            fixed_literal(w, 257 + i)
            w.put(length - LEN_BASE[i], LEN_EXTRA[i])
            d = max(k for k in range(30) if DIST_BASE[k] <= dist)
            w.code(d, 5)
            w.put(dist - DIST_BASE[d], DIST_EXTRA[d])
        else:
            for b in it:
                fixed_literal(w, b)
    fixed_literal(w, 256)
    return w


def stored_blocks(data, last=True):
    w = Bits()
    w.put(1 if last else 0, 1)
    w.put(0, 2)
    raw = w.finish()
    return raw + struct.pack("<HH", len(data), len(data) ^ 0xFFFF) + data


def member(deflated, data, flags=0, stamp=0, name=None, comment=None, extra=None, magic=b"\x1f\x8b"):
    h = bytearray(magic + bytes([8]))
    if name is not None:
        flags |= 0x08
    if comment is not None:
        flags |= 0x10
    if extra is not None:
        flags |= 0x04
    h.append(flags)
    h += struct.pack("<I", stamp) + bytes([0, 3])
    if flags & 0x02:
        h += struct.pack("<H", 1)
    if extra is not None:
        h += struct.pack("<H", len(extra)) + extra
    if name is not None:
        h += name + b"\0"
    if comment is not None:
        h += comment + b"\0"
    return bytes(h) + deflated + struct.pack("<II", crc32(data), len(data) & 0xFFFFFFFF)


def pkzip(entry_data, stored, data, descriptor=False, name=b"a.txt"):
    flag = 8 if descriptor else 0
    crc, size, length = (0, 0, 0) if descriptor else (crc32(data), len(entry_data), len(data))
    head = b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 20, flag, 0 if stored else 8, 0, 0,
                                       crc, size, length, len(name), 0) + name
    tail = b""
    if descriptor:
        tail = b"PK\x07\x08" + struct.pack("<III", crc32(data), len(entry_data), len(data))
    return head + entry_data + tail


def main():
    os.makedirs(OUT, exist_ok=True)
    text = b"hello, hello, hello world\n"
    abc = b"abcabcabcabc"
    fixed_abc = fixed_block([b"abc", (9, 3)]).finish()
    fixed_text = fixed_block([b"hello, ", (12, 7), b" world\n"]).finish()
    empty = fixed_block([]).finish()
    two_blocks = fixed_block([b"abc"], last=False)
    two_blocks = fixed_block([(9, 3)], w=two_blocks).finish()
    assert len(text) == 7 + 12 + 7

    edge_data = bytes((i * 7 + i // 251) & 0xFF for i in range(32768 - 1 - 10 - 5 - 8))
    edge_member = member(stored_blocks(edge_data), edge_data)
    assert len(edge_member) == 32767

    seeds = {
        "member-stored": member(stored_blocks(text), text),
        "member-fixed": member(fixed_abc, abc),
        "member-two-blocks": member(two_blocks, abc),
        "member-empty": member(empty, b""),
        "member-header-fields": member(fixed_text, text, stamp=0x5F000000, name=b"dir/hello.txt",
                                       comment=b"a comment", extra=b"XY\x02\x00ab"),
        "member-old-magic": member(fixed_abc, abc, magic=b"\x1f\x9e"),
        "member-multipart": member(fixed_abc, abc, flags=0x02),
        "members-two": member(fixed_abc, abc) + member(stored_blocks(text), text),
        "member-then-garbage": member(fixed_abc, abc) + b"\0" * 10,
        "member-bad-crc": member(fixed_abc, abc)[:-8] + b"\0" * 8,
        "pkzip-stored": pkzip(text, True, text),
        "pkzip-deflated-descriptor": pkzip(fixed_text, False, text, descriptor=True),
        "pkzip-two-entries": pkzip(text, True, text) + pkzip(fixed_abc, False, abc),
        # pack: 'a' = 1, 'b' = 00, end of block = 01; "aab".
        "pack-aab": bytes.fromhex("1f1e 00000003 02 01 00 6162 c4"),
        "pack-then-member": bytes.fromhex("1f1e 00000003 02 01 00 6162 c4") + member(fixed_abc, abc),
        "lzh-short": bytes.fromhex("1fa0") + bytes(range(0, 64, 3)),
        "plain-text": b"not compressed at all\n",
        # The member ends one byte before the end of the first 32768-byte load
        # of the input, so the bytes after it straddle two loads.
        "member-then-data-at-load-edge": edge_member + b"XYZ",
    }
    try:
        z = subprocess.run(["compress", "-c", "-b", "12"], input=text * 4, capture_output=True,
                           check=True).stdout
        seeds["lzw-b12"] = z
    except (OSError, subprocess.CalledProcessError):
        print("compress (ncompress) not found: no LZW seed", file=sys.stderr)

    for name, data in seeds.items():
        mode = 2 if name in ("plain-text", "member-then-garbage", "member-then-data-at-load-edge") else 0
        if name == "member-multipart":
            mode = 3
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes([mode]) + data)


if __name__ == "__main__":
    main()
