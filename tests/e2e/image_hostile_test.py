"""Hostile disk images served over NBD: each damaged image (made by the real
tools and cut or patched in the smallest way that shows the fault) fails its
reads with EIO or is refused at open, never hands out a byte that is not in
the file, and never takes the server down: after each one the same server
serves a good image byte for byte. Then 300 opens and closes of each image
kind leave the server's resident memory flat, and its clean exit (which in
the sanitizer build runs the leak check) ends with status 0.

The canary: every library-backed format (qcow in both versions) is made from a disk of marker text,
one unit (cluster, grain, block or segment) damaged so that its library has
less to decode or read than the unit holds. While another connection holds a
marker file it has just read, and after the same connection has read marker
text of the image, a read of the damaged unit fails with EIO: no reply holds
the marker or any other byte that the image did not produce. The optimised
build is where stale heap bytes would show."""
import errno
import os
import re
import shutil
import struct
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnbd_e2e as q  # noqa: E402

try:
    import nbd
except ImportError:  # run by another Python than the system's
    nbd = None

SIZE = 3 * q.MiB
PIECE = 65536
CHUNK = 32768  # ewfacquire's default chunk: 64 sectors
# Rounds of opens: the fewest that still show the smallest growth this guards
# against, libewf's 32 KiB chunk buffer per read of a missing chunk (two of
# the damaged images): 270 measured rounds make that 17 MiB, twice the bound,
# while the allocator's own noise stays within 3 MiB. About a minute under the
# sanitizers on a loaded machine.
OPENS = int(os.environ.get("QNBD_E2E_OPENS", "300"))
RACE_ROUNDS = int(os.environ.get("QNBD_E2E_RACE_ROUNDS", "200"))


def sh(cwd, *args):
    r = q.run(list(args), cwd=cwd)
    if r.returncode != 0:
        raise RuntimeError(f"{args}: {r.stderr}")


def patch(path, fn):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        fn(data)
        f.seek(0)
        f.write(data)
        f.truncate(len(data))


def ewf_entry_out_of_order(d):
    """Entry 5 of the first chunk table: compressed at offset 0, with the
    table's checksum made right."""
    t = d.index(b"table\0")
    n = struct.unpack_from("<I", d, t + 76)[0]
    e = t + 76 + 24
    struct.pack_into("<I", d, e + 4 * 5, 0x80000000)
    struct.pack_into("<I", d, e + 4 * n, zlib.adler32(bytes(d[e:e + 4 * n])))


def ewf_data_spoilt(d):
    """Eight bytes of chunk data overwritten: that chunk fails its checksum."""
    d[1500000:1500008] = b"XXXXXXXX"


def ewf_cut_in_table(d):
    """The file cut inside the checksum of its first chunk table, the table's
    copy gone with it."""
    t = d.index(b"table\0")
    n = struct.unpack_from("<I", d, t + 76)[0]
    del d[t + 76 + 24 + 4 * n + 2:]


def ewf_sectors_per_chunk(n):
    """The volume section and its copy (the data section) claim n sectors
    per chunk, their checksums made right."""
    def mutate(d):
        for kind in (b"volume\0", b"data\0"):
            body = d.index(kind) + 76
            struct.pack_into("<I", d, body + 8, n)
            struct.pack_into("<I", d, body + 1048, zlib.adler32(bytes(d[body:body + 1048])))
    return mutate


def ewf_logical_big_chunk(d):
    """The segment file made a logical-evidence one (another signature that
    libewf opens) and chunk 0 sized at 64 MiB by the entry after it, the
    table's checksum made right."""
    d[0:8] = b"LVF\x09\x0d\x0a\xff\x00"
    t = d.index(b"table\0")
    n = struct.unpack_from("<I", d, t + 76)[0]
    e = t + 76 + 24
    struct.pack_into("<I", d, e + 4, (struct.unpack_from("<I", d, e)[0] + (64 << 20)) & 0x7FFFFFFF)
    struct.pack_into("<I", d, e + 4 * n, zlib.adler32(bytes(d[e:e + 4 * n])))


def ewf_chunk_bytes(sectors, bps):
    """The volume section and its copy claim chunks of sectors sectors of bps
    bytes (the sector count scaled so that the media keeps its size)."""
    def mutate(d):
        for kind in (b"volume\0", b"data\0"):
            body = d.index(kind) + 76
            old = struct.unpack_from("<I", d, body + 12)[0]
            count = struct.unpack_from("<Q", d, body + 16)[0]
            struct.pack_into("<I", d, body + 8, sectors)
            struct.pack_into("<I", d, body + 12, bps)
            struct.pack_into("<Q", d, body + 16, count * old // bps)
            struct.pack_into("<I", d, body + 1048, zlib.adler32(bytes(d[body:body + 1048])))
    return mutate


def vmdk_sparse(path, data, grain_sectors, compress_algorithm=0):
    """A monolithic sparse VMDK of data written here with grains of
    grain_sectors sectors (no tool writes other than 64 KiB ones), every grain
    allocated, plain."""
    name = os.path.basename(path)
    grain = grain_sectors * 512
    sectors = len(data) // 512
    grains = (sectors + grain_sectors - 1) // grain_sectors
    per = 512
    tables = (grains + per - 1) // per
    desc = (f'# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType="monolithicSparse"\n\n'
            f'# Extent description\nRW {sectors} SPARSE "{name}"\n\n'
            f'# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = "4"\n').encode()
    desc_at, desc_sectors = 1, 20
    gd_at = desc_at + desc_sectors
    gt_at = gd_at + (tables * 4 + 511) // 512
    first = -(-(gt_at + tables * per * 4 // 512) // grain_sectors) * grain_sectors
    out = bytearray(first * 512 + grains * grain)
    struct.pack_into("<4sIIQQQQIQQQB4sH", out, 0, b"KDMV", 1, 1, sectors, grain_sectors, desc_at, desc_sectors, per,
                     gd_at, gd_at, first, 0, b"\n \r\n", compress_algorithm)
    out[desc_at * 512:desc_at * 512 + len(desc)] = desc
    for t in range(tables):
        struct.pack_into("<I", out, gd_at * 512 + 4 * t, gt_at + t * per * 4 // 512)
    for g in range(grains):
        struct.pack_into("<I", out, gt_at * 512 + 4 * g, first + g * grain_sectors)
        piece, at = data[g * grain:(g + 1) * grain], (first + g * grain_sectors) * 512
        out[at:at + len(piece)] = piece
    with open(path, "wb") as f:
        f.write(out)


def vmdk_algorithm(n):
    """The header's compressAlgorithm set to n."""
    def mutate(d):
        struct.pack_into("<H", d, 77, n)
    return mutate


def both(*mutations):
    def mutate(d):
        for m in mutations:
            m(d)
    return mutate


def descriptor_padded(size):
    """A text VMDK descriptor made size bytes long by a comment line."""
    def mutate(d):
        d += b"#" + b"x" * (size - len(d) - 2) + b"\n"
    return mutate


def vdi_header_only(d):
    """Everything after the block map gone: the map points past the end."""
    data_off = struct.unpack_from("<I", d, 344)[0]
    del d[data_off:]


def vdi_block_extra(d):
    struct.pack_into("<I", d, 380, 512)


def vdi_slot_out_of_range(d):
    """The second block's map entry names a slot far past the data area."""
    struct.pack_into("<I", d, struct.unpack_from("<I", d, 340)[0] + 4, 0x7FFFFFFF)


def qcow2_cluster_bits(bits):
    """The header's cluster size made 2^bits: more than qcow2 allows."""
    def mutate(d):
        struct.pack_into(">I", d, 20, bits)
    return mutate


# name, source, mutation, the pieces (by offset) whose reads must fail
DAMAGED = [
    ("cut300.qcow2", "good.qcow2", ["truncate", "-s", "-300"], {SIZE - PIECE}),
    ("cut30k.qcow2", "good.qcow2", ["truncate", "-s", "-30000"], {SIZE - PIECE}),
    ("table.E01", "good.E01", ewf_entry_out_of_order, {4 * CHUNK // PIECE * PIECE}),
    ("crc.E01", "good.E01", ewf_data_spoilt, {(1500000 - 1851) // PIECE * PIECE}),
    ("cuttable.E01", "good.E01", ewf_cut_in_table, set(range(0, SIZE, PIECE))),
    # Cut inside its chunk data: libewf, left to itself, leaks a chunk buffer
    # on each read of the missing chunks.
    ("cutdata.E01", "good.E01", ["truncate", "-s", "300000"], set(range(0, SIZE, PIECE))),
    ("bare.vdi", "good.vdi", vdi_header_only, set(range(0, SIZE, PIECE))),
    ("slot.vdi", "good.vdi", vdi_slot_out_of_range, set(range(q.MiB, 2 * q.MiB, PIECE))),
]
# name, source, mutation: images refused at open
REFUSED = [
    ("cut13.E01", "good.E01", ["truncate", "-s", "13"]),
    ("cut512.E01", "good.E01", ["truncate", "-s", "512"]),
    # 1 GiB chunks: libewf takes them, and every read would hold buffers of
    # that size.
    ("bigchunk.E01", "good.E01", ewf_sectors_per_chunk(1 << 21)),
    ("extra.vdi", "good.vdi", vdi_block_extra),
    # libqcow opens it, but its compressed clusters could not be checked.
    ("bits22.qcow2", "good.qcow2", qcow2_cluster_bits(22)),
    # A segment kind that libewf opens but the table walk does not follow,
    # its chunk 0 sized past any buffer.
    ("lvf.E01", "good.E01", ewf_logical_big_chunk),
    # 32 MiB and 128 MiB chunks made of 4096-byte sectors: 8192 and 32768 of
    # them, sector counts that the 512-byte sectors of real images allow.
    ("chunk32m.E01", "good.E01", ewf_chunk_bytes(8192, 4096)),
    ("chunk128m.E01", "good.E01", ewf_chunk_bytes(32768, 4096)),
    # Plain grains of 4 MiB (written so) and 64 MiB (a header's claim).
    ("grain4m.vmdk", "grain4m-src.vmdk", both()),
    ("grain64m.vmdk", "good.vmdk", lambda d: struct.pack_into("<Q", d, 20, 131072)),
    # A capacity of 8 TiB in one sparse extent: libvmdk would grow its grain
    # directory list one entry at a time for minutes.
    ("gd-huge.vmdk", "good.vmdk", lambda d: struct.pack_into("<Q", d, 12, 1 << 34)),
    # A text descriptor of 5 MiB: libvmdk reads it whole into memory.
    ("desc5m.vmdk", "markflat.vmdk", descriptor_padded(5 * q.MiB)),
]
MARKER = b"CANARY-MARKER"


def marker_disk(size):
    """Marker text, different in every line, that deflate shrinks well."""
    out = bytearray()
    line = 0
    while len(out) < size:
        out += b"%s %08d of the canary disk, read by nobody else\n" % (MARKER, line)
        line += 1
    return bytes(out[:size])


def short_stream(n, zlib_wrapped):
    """A whole deflate stream of a few bytes that inflates to n zeros:
    shorter than any unit's real stream, so it overwrites only that one;
    zlib-wrapped, its check value right, for VMDK."""
    if zlib_wrapped:
        return zlib.compress(bytes(n))
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    return z.compress(bytes(n)) + z.flush()


EMPTY_RAW = b"\x03\x00"  # a final fixed-Huffman block with no symbol: no byte at all
EMPTY_ZLIB = zlib.compress(b"")


def qcow2_compressed(d, unit):
    """File offset of the deflate stream of the cluster at disk offset unit."""
    bits = struct.unpack_from(">I", d, 20)[0]
    l1 = struct.unpack_from(">Q", d, 40)[0]
    per = (1 << bits) // 8
    c = unit >> bits
    l2 = struct.unpack_from(">Q", d, l1 + 8 * (c // per))[0] & 0x00FFFFFFFFFFFE00
    e = struct.unpack_from(">Q", d, l2 + 8 * (c % per))[0]
    assert e >> 62 & 1, "cluster not compressed"
    return e & ((1 << (62 - (bits - 8))) - 1)


def qcow1_compressed(d, unit):
    """The same for the first qcow version: byte-sized cluster and table
    bits, and the compressed flag in the entry's top bit."""
    bits, table_bits = d[32], d[33]
    l1 = struct.unpack_from(">Q", d, 40)[0]
    c = unit >> bits
    l2 = struct.unpack_from(">Q", d, l1 + 8 * (c >> table_bits))[0]
    e = struct.unpack_from(">Q", d, l2 + 8 * (c & ((1 << table_bits) - 1)))[0]
    assert e >> 63, "cluster not compressed"
    return e & ((1 << (63 - bits)) - 1)


def vmdk_grain(d, unit):
    """File offset of the zlib stream of the grain at disk offset unit of a
    streamOptimized VMDK (whose footer holds the grain directory)."""
    h = len(d) - 1024 if struct.unpack_from("<Q", d, 56)[0] == (1 << 64) - 1 else 0
    grain = struct.unpack_from("<Q", d, h + 20)[0] * 512
    per, gd = struct.unpack_from("<I", d, h + 44)[0], struct.unpack_from("<Q", d, h + 56)[0] * 512
    g = unit // grain
    gt = struct.unpack_from("<I", d, gd + 4 * (g // per))[0] * 512
    return struct.unpack_from("<I", d, gt + 4 * (g % per))[0] * 512 + 12


def vmdk_name_extent(d, name):
    """The embedded descriptor of a single-file VMDK names extent file
    name (the descriptor area keeps its size)."""
    at, size = struct.unpack_from("<Q", d, 28)[0] * 512, struct.unpack_from("<Q", d, 36)[0] * 512
    text = bytes(d[at:at + size]).rstrip(b"\0")
    lines = [re.sub(rb'"[^"]*"', b'"' + name.encode() + b'"', line) if line.startswith(b"RW ") else line
             for line in text.split(b"\n")]
    text = b"\n".join(lines)
    assert len(text) <= size
    d[at:at + size] = text + bytes(size - len(text))


def vmdk_redundant_spoilt(d):
    """The redundant grain directory (which libvmdk does not serve, whatever
    the flag qemu-img sets says) points past the end of the file, and its
    grain table at grains that do not decode."""
    rgd = struct.unpack_from("<Q", d, 48)[0] * 512
    gt = struct.unpack_from("<I", d, rgd)[0] * 512
    assert struct.unpack_from("<I", d, 8)[0] & 2, "no redundant directory in use"
    struct.pack_into("<I", d, gt + 4, 2)  # the second grain at sector 2: the descriptor's text
    struct.pack_into("<I", d, rgd + 4, (len(d) + (1 << 30)) // 512)


def names_extent(name):
    """A good VMDK whose descriptor names another file as its extent."""
    return lambda d: vmdk_name_extent(d, name)


def put_stream(locate, unit, stream):
    """The compressed stream of one unit overwritten at its start by stream:
    the unit's bytes in the file stay where they were, the stream ends early."""
    def mutate(d):
        at = locate(d, unit)
        d[at:at + len(stream)] = stream
    return mutate


def vhd_block_past_end(d):
    """The second block's table entry points 1 GiB past the end of the file."""
    bat = struct.unpack_from(">Q", d, 512 + 16)[0]
    struct.pack_into(">I", d, bat + 4, (len(d) + (1 << 30)) // 512)


def ewf_chunk_stream(stream):
    """Chunk 20 of a deflate-compressed EWF image begins with stream."""
    def mutate(d):
        t = d.index(b"table\0")
        base = struct.unpack_from("<Q", d, t + 76 + 8)[0]
        e = struct.unpack_from("<I", d, t + 76 + 24 + 4 * 20)[0]
        assert e >> 31, "chunk not compressed"
        at = base + (e & 0x7FFFFFFF)
        d[at:at + len(stream)] = stream
    return mutate


def ewf_chunk_zeroed(d):
    """Chunk 20's deflate payload (after its two header bytes) zeroed."""
    t = d.index(b"table\0")
    base = struct.unpack_from("<Q", d, t + 76 + 8)[0]
    at = base + (struct.unpack_from("<I", d, t + 76 + 24 + 4 * 20)[0] & 0x7FFFFFFF)
    end = base + (struct.unpack_from("<I", d, t + 76 + 24 + 4 * 21)[0] & 0x7FFFFFFF)
    d[at + 2:end] = bytes(end - at - 2)


LAST = SIZE - PIECE
# name, source, mutation, the pieces (by offset) whose reads must fail; every
# other piece is the marker disk's. The sources are made from the marker disk.
CANARY = [
    ("c-empty-in.qcow2", "mark-c.qcow2", put_stream(qcow2_compressed, PIECE, EMPTY_RAW), {PIECE}),
    ("c-800-in.qcow2", "mark-c.qcow2", put_stream(qcow2_compressed, PIECE, short_stream(800, False)), {PIECE}),
    ("c-empty-end.qcow2", "mark-c.qcow2", put_stream(qcow2_compressed, LAST, EMPTY_RAW), {LAST}),
    ("c-800-end.qcow2", "mark-c.qcow2", put_stream(qcow2_compressed, LAST, short_stream(800, False)), {LAST}),
    ("p-cut.qcow2", "mark.qcow2", ["truncate", "-s", "-300"], {LAST}),
    ("c-800-in.qcow", "mark-c.qcow", put_stream(qcow1_compressed, PIECE, short_stream(800, False)), {PIECE}),
    ("c-empty-end.qcow", "mark-c.qcow", put_stream(qcow1_compressed, LAST, EMPTY_RAW), {LAST}),
    ("s-empty-in.vmdk", "mark-s.vmdk", put_stream(vmdk_grain, PIECE, EMPTY_ZLIB), {PIECE}),
    ("s-800-end.vmdk", "mark-s.vmdk", put_stream(vmdk_grain, LAST, short_stream(800, True)), {LAST}),
    # Compressed grains (by the header's flag) whose header says algorithm 0:
    # libvmdk inflates them all the same.
    ("s-alg0.vmdk", "mark-s.vmdk", both(vmdk_algorithm(0), put_stream(vmdk_grain, PIECE, EMPTY_ZLIB)), {PIECE}),
    ("cut.vmdk", "mark.vmdk", ["truncate", "-s", "-300"], {LAST}),
    ("rgd-spoilt.vmdk", "mark-s.vmdk", vmdk_redundant_spoilt, set()),
    # Whole itself, but the extent its descriptor names (which is what is
    # served) is a damaged one.
    ("names-damaged.vmdk", "mark-s.vmdk", names_extent("s-empty-in.vmdk"), {PIECE}),
    ("block.vhd", "mark.vhd", vhd_block_past_end, set(range(2 * q.MiB, SIZE, PIECE))),
    ("cut.vhdx", "mark.vhdx", ["truncate", "-s", str(8 * q.MiB + 3 * q.MiB // 2 - 300)],
     set(range(3 * q.MiB // 2 - PIECE, SIZE, PIECE))),
    ("zeroed.E01", "mark.E01", ewf_chunk_zeroed, {20 * CHUNK // PIECE * PIECE}),
    ("s800.E01", "mark.E01", ewf_chunk_stream(short_stream(800, True)), {20 * CHUNK // PIECE * PIECE}),
    ("cut.vdi", "mark.vdi", ["truncate", "-s", "-300"], {LAST}),
]
# A split raw set with its middle segment cut: the set is shorter, and every
# read is the bytes its files hold, in order.
SPLIT = ["mark.000", "mark.001", "mark.002"]

GOOD = ["good.qcow2", "good.vmdk", "good.vhd", "good.vhdx", "good.E01", "good.000", "good.vdi"]
# Units at the byte bounds, made from the marker disk: served whole.
AT_BOUND = ["grain2m.vmdk", "chunk16m.E01", "desc4m.vmdk"]


def connect(uri):
    h = nbd.NBD()
    h.connect_uri(uri)
    return h


def read_all(h, size):
    """The device read in pieces: {offset: bytes or the errno of the read}."""
    out = {}
    for off in range(0, size, PIECE):
        n = min(PIECE, size - off)
        try:
            out[off] = bytes(h.pread(n, off))
        except nbd.Error as e:
            out[off] = e.errno  # the name ("EIO") of the NBD error
    return out


def read_all_at(h, off, n):
    """One read: its bytes, or the errno of the NBD error."""
    try:
        return bytes(h.pread(n, off))
    except nbd.Error as e:
        return e.errno


def summary(got):
    """A failed read's errno, or whether a reply held the marker."""
    if not isinstance(got, bytes):
        return str(got)
    return f"{len(got)} bytes, {'with' if MARKER in got else 'without'} the marker"


@unittest.skipUnless(nbd is not None and q.have("qemu-img", "ewfacquire", "truncate"),
                     "python3-libnbd, qemu-img or ewfacquire missing")
class HostileImages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_hostile_")
        d = cls.tmp
        q.write_random(os.path.join(d, "disk.raw"), SIZE, seed=7)
        cls.raw = q.read_bytes(os.path.join(d, "disk.raw"))
        conv = ["qemu-img", "convert", "-f", "raw"]
        sh(d, *conv, "-O", "qcow2", "disk.raw", "good.qcow2")
        sh(d, *conv, "-O", "vmdk", "disk.raw", "good.vmdk")
        sh(d, *conv, "-O", "vpc", "-o", "force_size=on", "disk.raw", "good.vhd")
        sh(d, *conv, "-O", "vhdx", "disk.raw", "good.vhdx")
        sh(d, *conv, "-O", "vdi", "disk.raw", "good.vdi")
        sh(d, "ewfacquire", "-u", "-q", "-t", "good", "-c", "none", "disk.raw")
        shutil.copy(os.path.join(d, "disk.raw"), os.path.join(d, "good.000"))
        cls.mark = marker_disk(SIZE)
        with open(os.path.join(d, "mark.raw"), "wb") as f:
            f.write(cls.mark)
        sh(d, *conv, "-O", "qcow2", "-c", "mark.raw", "mark-c.qcow2")
        sh(d, *conv, "-O", "qcow2", "mark.raw", "mark.qcow2")
        # qemu-img writes the first qcow version compressed whole but then
        # exits 1 without a word: the image is held to the source instead.
        q.run([*conv, "-O", "qcow", "-c", "mark.raw", "mark-c.qcow"], cwd=d)
        sh(d, "qemu-img", "compare", "-f", "raw", "-F", "qcow", "mark.raw", "mark-c.qcow")
        sh(d, *conv, "-O", "vmdk", "-o", "subformat=streamOptimized", "mark.raw", "mark-s.vmdk")
        sh(d, *conv, "-O", "vmdk", "mark.raw", "mark.vmdk")
        sh(d, *conv, "-O", "vmdk", "-o", "subformat=monolithicFlat", "mark.raw", "markflat.vmdk")
        sh(d, *conv, "-O", "vpc", "-o", "force_size=on", "mark.raw", "mark.vhd")
        sh(d, *conv, "-O", "vhdx", "mark.raw", "mark.vhdx")
        sh(d, *conv, "-O", "vdi", "mark.raw", "mark.vdi")
        sh(d, "ewfacquire", "-u", "-q", "-t", "mark", "-c", "best", "mark.raw")
        for i, name in enumerate(SPLIT):
            with open(os.path.join(d, name), "wb") as f:
                f.write(cls.mark[i * q.MiB:(i + 1) * q.MiB])
        sh(d, "truncate", "-s", "-300", SPLIT[1])
        # Plain VMDK grains at the bound (2 MiB) and past it.
        vmdk_sparse(os.path.join(d, "grain2m.vmdk"), cls.mark, 4096)
        vmdk_sparse(os.path.join(d, "grain4m-src.vmdk"), cls.mark, 8192)
        sh(d, "ewfacquire", "-u", "-q", "-t", "chunk16m", "-b", "32768", "-c", "none", "mark.raw")
        cls.hostile("desc4m.vmdk", "markflat.vmdk", descriptor_padded(4 * q.MiB))
        for name, source, mutate, *_ in DAMAGED + REFUSED + CANARY:
            cls.hostile(name, source, mutate)
        cls.server = q.Server(d, env_extra=cls.lean_asan())
        if not cls.server.wait_ready():
            raise RuntimeError("qnbd did not start: " + cls.server.log_text(3000))

    @staticmethod
    def lean_asan():
        """The sanitizer keeps freed memory in quarantine (256 MiB by default),
        which would hide the memory curve; leaks are still found."""
        base = q.env().get("ASAN_OPTIONS", "")
        return {"ASAN_OPTIONS": base + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64"}

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.tmp, name)

    @classmethod
    def hostile(cls, name, source, mutate):
        """A copy of source, damaged by mutate (a shell word list or a
        function of the file's bytes)."""
        shutil.copy(cls.path(source), cls.path(name))
        if q.read_bytes(cls.path(name), 0, 4) == b"KDMV":  # the copy is its own extent, not its source
            patch(cls.path(name), lambda d: vmdk_name_extent(d, name))
        if callable(mutate):
            patch(cls.path(name), mutate)
        else:
            sh(cls.tmp, *mutate, name)

    def assert_serving(self):
        """The same server still serves a good image byte for byte."""
        self.assertTrue(self.server.alive(), self.server.log_text(3000))
        h = connect(self.server.uri(self.path("good.qcow2")))
        got = b"".join(h.pread(q.MiB, off) for off in range(0, SIZE, q.MiB))
        h.shutdown()
        self.assertTrue(got == self.raw, "the good image does not read back")

    def test_damaged_reads_fail_with_eio(self):
        """Each damaged image opens, the reads that need what is missing or
        out of bounds fail with EIO, and every other read is the source's
        bytes."""
        for name, _, _, failing in DAMAGED:
            with self.subTest(name):
                h = connect(self.server.uri(self.path(name)))
                self.assertEqual(h.get_size(), SIZE)
                pieces = read_all(h, SIZE)
                h.shutdown()
                for off, got in pieces.items():
                    if off in failing:
                        self.assertIn(got, ("EIO", errno.EIO), f"{name} at {off}")
                    else:
                        self.assertIsInstance(got, bytes, f"{name} at {off}: {got}")
                        self.assertTrue(got == self.raw[off:off + PIECE], f"{name} at {off}: not the source's bytes")
                self.assert_serving()

    def test_canary_damaged_unit_is_eio_without_foreign_bytes(self):
        """Another connection holds the marker file and reads a piece of it
        before each read of a damaged unit; the image's own connection has
        read the marker text before it. Each damaged unit fails with EIO,
        alone and in a read that starts in the unit before it, again after a
        good read, and every other piece is the marker disk's."""
        other = connect(self.server.uri(self.path("mark.raw")))
        try:
            for name, _, _, failing in CANARY:
                with self.subTest(name):
                    h = connect(self.server.uri(self.path(name)))
                    self.assertEqual(h.get_size(), SIZE)
                    for off in range(0, SIZE, PIECE):
                        if off in failing:
                            self.assertEqual(bytes(other.pread(PIECE, off)), self.mark[off:off + PIECE])
                        got = read_all_at(h, off, PIECE)
                        if off in failing:
                            self.assertTrue(got in ("EIO", errno.EIO), f"{name} at {off}: {summary(got)}")
                        else:
                            self.assertTrue(got == self.mark[off:off + PIECE], f"{name} at {off}: {summary(got)}")
                    for off in sorted(failing)[:2]:
                        self.assertIsInstance(read_all_at(h, 0, PIECE), bytes)
                        before = min(off, 4096)
                        for at, n in ((off, PIECE), (off - before, before + PIECE)):
                            got = read_all_at(h, at, n)
                            self.assertTrue(got in ("EIO", errno.EIO), f"{name} at {at}+{n}: {summary(got)}")
                    h.shutdown()
                    self.assert_serving()
        finally:
            other.shutdown()

    def test_canary_split_raw_serves_what_its_files_hold(self):
        """A split raw set whose middle segment is cut: the set is as long
        as its files, every read is their bytes in order, and a read past the
        end fails."""
        files = b"".join(q.read_bytes(self.path(n)) for n in SPLIT)
        other = connect(self.server.uri(self.path("mark.raw")))
        h = connect(self.server.uri(self.path(SPLIT[0])))
        self.assertEqual(h.get_size(), len(files))
        for off in range(0, len(files), PIECE):
            other.pread(PIECE, off)
            n = min(PIECE, len(files) - off)
            got = read_all_at(h, off, n)
            self.assertTrue(got == files[off:off + n], f"at {off}: {summary(got)}")
        with self.assertRaises(nbd.Error):
            h.pread(PIECE, len(files) - PIECE + 512)
        h.shutdown()
        other.shutdown()
        self.assert_serving()

    def test_unusable_images_are_refused(self):
        """Images that cannot be read right are refused at open."""
        for name, _, _ in REFUSED:
            with self.subTest(name):
                with self.assertRaises(nbd.Error):
                    connect(self.server.uri(self.path(name)))
                self.assert_serving()

    def test_units_at_the_bound_are_served(self):
        """A plain VMDK of 2 MiB grains and an EWF image of 16 MiB chunks
        (32768 sectors of 512 bytes, the largest an acquisition writes) read
        back whole."""
        for name in AT_BOUND:
            with self.subTest(name):
                h = connect(self.server.uri(self.path(name)))
                self.assertEqual(h.get_size(), SIZE)
                got = b"".join(h.pread(q.MiB, off) for off in range(0, SIZE, q.MiB))
                h.shutdown()
                self.assertTrue(got == self.mark, f"{name}: not the marker disk")

    def test_large_unit_images_cost_little(self):
        """Eight connections to the large-chunk EWF images and four to the
        large-grain VMDKs, each trying a read, grow the server by less than
        256 MiB in all (they are refused at open)."""
        base = q.status_kib(self.server.proc.pid, "VmRSS")
        held = []
        for name, n in (("chunk128m.E01", 8), ("chunk32m.E01", 8), ("grain64m.vmdk", 4), ("grain4m.vmdk", 4)):
            for _ in range(n):
                try:
                    h = connect(self.server.uri(self.path(name)))
                except nbd.Error:
                    continue
                held.append(h)
                read_all_at(h, 0, PIECE)
        grown = q.status_kib(self.server.proc.pid, "VmRSS") - base
        for h in held:
            h.shutdown()
        self.assertLess(grown, 256 * 1024, f"{len(held)} connections held")
        self.assert_serving()

    def assert_marker_or_eio(self, got, off, what):
        self.assertTrue(got in ("EIO", errno.EIO) or got == self.mark[off:off + len(got)], f"{what}: {summary(got)}")

    def test_file_rewritten_in_place_fails_its_reads(self):
        """An image read whole (every unit checked once), then rewritten in
        place with a damaged copy of itself: every later read of the same
        connection fails with EIO, the damaged unit's as well."""
        for good, damaged, off in (("mark-c.qcow2", "c-empty-in.qcow2", PIECE),
                                   ("mark.E01", "s800.E01", 20 * CHUNK // PIECE * PIECE),
                                   ("mark-s.vmdk", "s-empty-in.vmdk", PIECE)):
            with self.subTest(good):
                name = "inplace" + os.path.splitext(good)[1]
                shutil.copy(self.path(good), self.path(name))
                if name.endswith(".vmdk"):
                    patch(self.path(name), lambda d: vmdk_name_extent(d, name))
                h = connect(self.server.uri(self.path(name)))
                self.assertTrue(read_all_at(h, 0, SIZE) == self.mark)
                bad = bytearray(q.read_bytes(self.path(damaged)))
                if name.endswith(".vmdk"):
                    vmdk_name_extent(bad, name)
                with open(self.path(name), "r+b") as f:
                    f.write(bad)
                for at in (off, 0, off):
                    got = read_all_at(h, at, PIECE)
                    self.assertTrue(got in ("EIO", errno.EIO), f"{name} at {at}: {summary(got)}")
                h.shutdown()
                # A new open judges the new bytes.
                h = connect(self.server.uri(self.path(name)))
                self.assertTrue(read_all_at(h, off, PIECE) in ("EIO", errno.EIO))
                self.assertTrue(read_all_at(h, 0, PIECE) == self.mark[:PIECE])
                h.shutdown()
        self.assert_serving()

    def test_files_renamed_over_the_name_during_opens(self):
        """A thread renames a good and a damaged image over one export name
        as fast as it can while connections open it and read the damaged
        unit, another connection reading marker text elsewhere in between:
        every reply is EIO or the marker disk's own bytes."""
        import threading
        other = connect(self.server.uri(self.path("mark.raw")))
        try:
            for good, damaged, off in (("mark-c.qcow2", "c-800-in.qcow2", PIECE),
                                       ("mark.E01", "s800.E01", 20 * CHUNK // PIECE * PIECE)):
                with self.subTest(good):
                    ext = os.path.splitext(good)[1]
                    name, tmp = self.path("race" + ext), self.path("race-tmp" + ext)
                    stop = threading.Event()

                    def swap():
                        while not stop.is_set():
                            for src in (good, damaged):
                                os.link(self.path(src), tmp)
                                os.replace(tmp, name)
                    shutil.copy(self.path(good), name)
                    t = threading.Thread(target=swap)
                    t.start()
                    try:
                        for _ in range(RACE_ROUNDS):
                            other.pread(PIECE, (off + 2 * PIECE) % SIZE)
                            try:
                                h = connect(self.server.uri(name))
                            except nbd.Error:
                                continue
                            for at in (off, off - 4096):
                                self.assert_marker_or_eio(read_all_at(h, at, PIECE), at, f"{name} at {at}")
                            h.shutdown()
                    finally:
                        stop.set()
                        t.join()
                    self.assert_serving()
        finally:
            other.shutdown()

    def test_many_opens_keep_memory_flat(self):
        """Every image kind, good, damaged and refused, opened and closed
        OPENS times (a damaged one read where it fails): the server's
        resident memory after the last round is within a few MiB of where it
        stood after the first tenth."""
        good = [self.server.uri(self.path(n)) for n in GOOD]
        damaged = [(self.server.uri(self.path(n)), min(failing)) for n, _, _, failing in DAMAGED]
        refused = [self.server.uri(self.path(n)) for n, *_ in REFUSED]

        def one_round():
            for uri in good:
                h = connect(uri)
                self.assertEqual(len(h.pread(4096, PIECE)), 4096)
                h.shutdown()
            for uri, off in damaged:
                h = connect(uri)
                with self.assertRaises(nbd.Error, msg=uri):
                    h.pread(PIECE, off)
                h.shutdown()
            for uri in refused:
                with self.assertRaises(nbd.Error):
                    connect(uri)

        one_round()  # every library loaded and warmed once
        base = None
        t0 = time.time()
        for i in range(OPENS):
            if i == OPENS // 10:
                base = q.status_kib(self.server.proc.pid, "VmRSS")
            one_round()
        grown = q.status_kib(self.server.proc.pid, "VmRSS") - base
        kinds = len(good) + len(damaged) + len(refused)
        print(f"{OPENS} x {kinds} opens in {time.time() - t0:.0f} s: RSS grew {grown} KiB", file=sys.stderr)
        self.assertLess(grown, 8 * 1024, "resident memory grows with the opens")
        self.assert_serving()

    def test_zz_clean_exit_reports_no_leak(self):
        """Run last: the stop ends the process with status 0 (the sanitizer
        build's leak check turns a leak into its own status and report)."""
        self.assert_serving()
        rc = self.server.stop()
        log = self.server.log_text()
        self.assertNotIn("LeakSanitizer", log, log[-4000:])
        self.assertEqual(rc, 0, log[-4000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
