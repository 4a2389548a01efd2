"""An independent reader and writer of qnz images for the tests, written from
the byte layout alone: a 64-byte header, records {zlen, packed data, zero
padding to 4, zlen}, an optional trailer {L | 1<<31, L/8 file offsets, the
word again} and the "_off" side file {guid, file offsets}; every field in the
magic's byte order ("QNZ0" little-endian, "QNZ1" big-endian). Entry i of the
trailer and the side file is the file offset of the record at logical
i * step, step = off_blksize rounded down to block_len.

It writes what the engine never makes (QNZ1, the "none" codec with any
block length, small index steps, hostile fields) and reads what the engine
writes. As a script:
  qnz_image.py read IMAGE RAW           decode IMAGE into RAW, check the index
  qnz_image.py write RAW IMAGE [opts]   encode RAW (see main())
Run it with /usr/bin/python3 (python3-lz4)."""
import os
import struct
import sys

import lz4.block

HEAD = 64
TRAILER_BIT = 0x80000000


def _order(big):
    return ">" if big else "<"


def pack_header(big=False, pack_type=1, block_len=65536, sector_size=512, file_len=0,
                off_blksize=0x8000000, off_cache=0, guid=b"G" * 16, magic=None, major=1, minor=0):
    o = _order(big)
    magic = magic or (b"QNZ1" if big else b"QNZ0")
    return (magic + struct.pack(o + "HHIII", major, minor, pack_type, block_len, sector_size)
            + struct.pack(o + "I", 0) + struct.pack(o + "q", file_len) + struct.pack(o + "II", off_blksize, 0)
            + struct.pack(o + "Q", off_cache) + guid)


def parse_header(b):
    if len(b) < HEAD or b[:4] not in (b"QNZ0", b"QNZ1"):
        raise ValueError("not a qnz header")
    big = b[:4] == b"QNZ1"
    o = _order(big)
    major, minor, pack_type, block_len, sector_size = struct.unpack(o + "HHIII", b[4:20])
    file_len, = struct.unpack(o + "q", b[24:32])
    off_blksize, = struct.unpack(o + "I", b[32:36])
    off_cache, = struct.unpack(o + "Q", b[40:48])
    return dict(big=big, major=major, minor=minor, pack_type=pack_type, block_len=block_len,
                sector_size=sector_size, file_len=file_len, off_blksize=off_blksize or 0x8000000,
                off_cache=off_cache, guid=b[48:64])


def compress(block, pack_type):
    return bytes(block) if pack_type == 0 else lz4.block.compress(bytes(block), store_size=False)


def record(packed, big=False):
    o = _order(big)
    pad = (-len(packed)) % 4
    return struct.pack(o + "I", len(packed)) + packed + b"\0" * pad + struct.pack(o + "I", len(packed))


def step_of(off_blksize, block_len):
    return off_blksize // block_len * block_len


def encode(raw, big=False, pack_type=1, block_len=65536, off_blksize=0x8000000, index="trailer",
           guid=b"G" * 16, sector_size=512):
    """(image bytes, side file bytes or None). index: "trailer", "side" or "none"."""
    body = bytearray()
    offsets = []  # file offset of each record
    for pos in range(0, len(raw), block_len):
        offsets.append(HEAD + len(body))
        body += record(compress(raw[pos:pos + block_len], pack_type), big)
    step = step_of(off_blksize, block_len)
    o = _order(big)
    entries = b""
    if step:
        per = step // block_len
        entries = b"".join(struct.pack(o + "Q", offsets[i * per]) for i in range(1, len(offsets))
                           if i * per < len(offsets))
    off_cache = 0
    trailer = b""
    if index == "trailer" and entries:
        off_cache = HEAD + len(body)
        word = struct.pack(o + "I", len(entries) | TRAILER_BIT)
        trailer = word + entries + word
    head = pack_header(big, pack_type, block_len, sector_size, len(raw), off_blksize, off_cache, guid)
    side = guid + entries if index == "side" else None
    return head + bytes(body) + trailer, side


def decode(image, side=None):
    """The logical bytes of an image, checking every length word pair, the
    padding and each index entry (trailer and side file) on the way."""
    h = parse_header(image)
    o = _order(h["big"])
    bl, flen = h["block_len"], h["file_len"]
    end = h["off_cache"] or len(image)
    out = bytearray()
    offsets = []
    f = HEAD
    while len(out) < flen:
        zlen, = struct.unpack(o + "I", image[f:f + 4])
        if zlen & TRAILER_BIT or zlen == 0 or zlen > 2 * bl:
            raise ValueError(f"bad length word {zlen:#x} at {f}")
        body = (zlen + 3) & ~3
        tail, = struct.unpack(o + "I", image[f + 4 + body:f + 8 + body])
        if tail != zlen or any(image[f + 4 + zlen:f + 4 + body]):
            raise ValueError(f"bad record end at {f}")
        want = min(bl, flen - len(out))
        packed = image[f + 4:f + 4 + zlen]
        plain = packed if h["pack_type"] == 0 else lz4.block.decompress(packed, uncompressed_size=want)
        if len(plain) != want:
            raise ValueError(f"record at {f} gives {len(plain)} bytes, not {want}")
        offsets.append(f)
        out += plain
        f += 8 + body
    if f != end:
        raise ValueError(f"records end at {f}, data ends at {end}")
    step = step_of(h["off_blksize"], bl)

    def check(entries, where):
        for i in range(len(entries) // 8):
            v, = struct.unpack(o + "Q", entries[8 * i:8 * i + 8])
            want = offsets[(i + 1) * step // bl]
            if v != want:
                raise ValueError(f"{where} entry {i + 1} = {v}, record at {want}")

    if h["off_cache"]:
        word, = struct.unpack(o + "I", image[end:end + 4])
        n = word & ~TRAILER_BIT
        if not word & TRAILER_BIT or end + 8 + n != len(image) or image[end:end + 4] != image[-4:]:
            raise ValueError("bad trailer")
        check(image[end + 4:end + 4 + n], "trailer")
    if side is not None:
        if side[:16] != h["guid"] or len(side) % 8:
            raise ValueError("foreign side file")
        check(side[16:], "side file")
    return bytes(out)


def main(argv):
    if argv[1] == "read":
        image = open(argv[2], "rb").read()
        side_path = argv[2] + "_off"
        side = open(side_path, "rb").read() if os.path.exists(side_path) else None
        with open(argv[3], "wb") as f:
            f.write(decode(image, side))
        return 0
    if argv[1] == "write":
        # write RAW IMAGE [big|little] [lz4|none] [block_len] [off_blksize] [trailer|side|none]
        raw = open(argv[2], "rb").read()
        opts = argv[4:] + [None] * 5
        image, side = encode(raw, big=opts[0] == "big", pack_type=0 if opts[1] == "none" else 1,
                             block_len=int(opts[2] or 65536), off_blksize=int(opts[3] or 0x8000000),
                             index=opts[4] or "trailer")
        with open(argv[3], "wb") as f:
            f.write(image)
        if side is not None:
            with open(argv[3] + "_off", "wb") as f:
                f.write(side)
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
