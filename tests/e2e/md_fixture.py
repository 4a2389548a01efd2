"""Member images of Linux md sets written from md's on-disk layout, for the
RAID tests: data placed by a small reference of md's rules (raid5.c's
compute_sector and raid6's syndrome order, raid10's near copies), and
superblocks 0.90, 1.0, 1.1 and 1.2 with md's checksums. mdadm --examine and
grub-fstest prove each kind of fixture."""
import os
import struct

MD_MAGIC = 0xA92B4EFC


def project(path, kind, members, extra=""):
    """A qni project at path: a set of the given type over members (names or
    URLs, in order); extra holds further [base] lines."""
    with open(path, "w") as f:
        f.write(f"[base]\ntype={kind}\n{extra}\n[raid_dlist]\n")
        for i, m in enumerate(members):
            f.write(f"d{i}={m}\n")
    return path


def raw_project(path, level, members, chunk_bytes):
    """A raid_raw project at path: members (names or URLs, in order) as a
    set of the given level ("raid5_ls", "raid1", ...) and chunk."""
    return project(path, "raid_raw", members, f"[raid_conf]\ntype={level}\nchunk={chunk_bytes // 1024}k")


def gf_mul(a, b):
    r = 0
    for _ in range(8):
        if b & 1:
            r ^= a
        b >>= 1
        carry = a & 0x80
        a = (a << 1) & 0xFF
        if carry:
            a ^= 0x1D
    return r


_MUL = [bytes(gf_mul(c, x) for x in range(256)) for c in range(256)]


def _xor(a, b):
    return (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(len(a), "little")


def stripe_roles(level, layout, n, stripe):
    """(P, Q, data roles in data-chunk order) of one stripe, as md computes them."""
    if level == 4:
        return n - 1, None, list(range(n - 1))
    if level == 5:
        d = n - 1
        r = stripe % n
        p = d - r if layout in (0, 2) else r
        if layout in (0, 1):
            data = [j + 1 if j >= p else j for j in range(d)]
        else:
            data = [(p + 1 + j) % n for j in range(d)]
        return p, None, data
    d = n - 2
    if layout in (0, 1, 2, 3):
        r = stripe % n
        p = n - 1 - r if layout in (0, 2) else r
        if layout in (0, 1):
            q = 0 if p == n - 1 else p + 1
            data = [j + 1 if p == n - 1 else (j + 2 if j >= p else j) for j in range(d)]
        else:
            q = (p + 1) % n
            data = [(p + 2 + j) % n for j in range(d)]
        return p, q, data
    r = stripe % (n - 1)
    p = d - r if layout in (16, 18) else r
    q = n - 1
    if layout in (16, 17):
        data = [j + 1 if j >= p else j for j in range(d)]
    else:
        data = [(p + 1 + j) % (n - 1) for j in range(d)]
    return p, q, data


def place(level, layout, n, chunk_bytes, src, member_bytes):
    """The data areas of the n members for the array contents src."""
    out = [bytearray(member_bytes) for _ in range(n)]
    c = chunk_bytes
    if level == -1:  # linear
        for i in range(n):
            out[i][:] = src[i * member_bytes:(i + 1) * member_bytes]
        return out
    if level == 1:
        for i in range(n):
            out[i][:len(src)] = src
        return out
    if level == 0:
        for k in range(len(src) // c):
            out[k % n][(k // n) * c:(k // n + 1) * c] = src[k * c:(k + 1) * c]
        return out
    if level == 10:
        pairs = n // 2
        for k in range(len(src) // c):
            p = k % pairs
            for role in (2 * p, 2 * p + 1):
                out[role][(k // pairs) * c:(k // pairs + 1) * c] = src[k * c:(k + 1) * c]
        return out
    d = n - (2 if level == 6 else 1)
    for s in range(len(src) // (c * d)):
        p, q, data = stripe_roles(level, layout, n, s)
        pv = bytes(c)
        qv = bytes(c)
        chunks = {}
        for j, role in enumerate(data):
            chunk = src[(s * d + j) * c:(s * d + j + 1) * c]
            chunks[role] = chunk
            out[role][s * c:(s + 1) * c] = chunk
            pv = _xor(pv, chunk)
        if q is not None:
            # Syndrome slots: data roles in member order from the one after Q.
            slot = 0
            for k in range(1, n):
                role = (q + k) % n
                if role == p:
                    continue
                g = 1
                for _ in range(slot):
                    g = gf_mul(g, 2)
                qv = _xor(qv, chunks[role].translate(_MUL[g]))
                slot += 1
            out[q][s * c:(s + 1) * c] = qv
        out[p][s * c:(s + 1) * c] = pv
    return out


def _csum(buf, length, csum_at):
    total = 0
    for i in range(0, length - length % 4, 4):
        if i != csum_at:
            total += struct.unpack_from("<I", buf, i)[0]
    if length % 4 == 2:
        total += struct.unpack_from("<H", buf, length - 2)[0]
    return ((total & 0xFFFFFFFF) + (total >> 32)) & 0xFFFFFFFF


def sb1(level, layout, n, chunk_sectors, comp_sectors, data_offset, data_size, sb_offset, dev, role, uuid,
        name=b"qnbd:md0", events=10, roles=None, recovery=None):
    b = bytearray(4096)
    max_dev = max(n, 8)
    feature = 2 if recovery is not None else 0
    struct.pack_into("<IIII", b, 0, MD_MAGIC, 1, feature, 0)
    b[16:32] = uuid
    b[32:32 + len(name)] = name
    struct.pack_into("<QiiQII", b, 64, 1700000000, level, layout, comp_sectors, chunk_sectors, n)
    struct.pack_into("<QQQQI", b, 128, data_offset, data_size, sb_offset, recovery or 0, dev)
    b[168:184] = bytes([dev + 1]) * 16
    struct.pack_into("<QQQ", b, 192, 1700000001, events, 0xFFFFFFFFFFFFFFFF)
    struct.pack_into("<I", b, 220, max_dev)
    table = roles if roles is not None else list(range(n))
    for i in range(max_dev):
        struct.pack_into("<H", b, 256 + 2 * i, table[i] if i < len(table) else 0xFFFF)
    struct.pack_into("<H", b, 256 + 2 * dev, role)
    struct.pack_into("<I", b, 216, _csum(b, 256 + 2 * max_dev, 216))
    return bytes(b)


def sb090(level, layout, n, chunk_bytes, size_kib, role, uuid, events=10, minor=0):
    w = [0] * 1024
    u = struct.unpack("<4I", uuid)
    w[0:16] = [MD_MAGIC, 0, 90, 0, 0, u[0], 1700000000, level & 0xFFFFFFFF, size_kib, n, n, minor, 0, u[1], u[2], u[3]]
    w[32:44] = [1700000001, 1, n, n, 0, 0, 0, events & 0xFFFFFFFF, events >> 32, events & 0xFFFFFFFF, events >> 32, 0]
    w[64] = layout
    w[65] = chunk_bytes
    for i in range(n):
        w[128 + 32 * i:128 + 32 * i + 5] = [i, 7, i, i, 6]
    w[992:997] = [role, 7, role, role, 6]
    b = bytearray(struct.pack("<1024I", *w))
    struct.pack_into("<I", b, 152, _csum(b, 4096, 152))
    return bytes(b)


def write_set(dirname, meta, level, layout, n, chunk_bytes, src, prefix="m", uuid=None, events=None):
    """Member files for src as an md set of metadata meta ("1.2", "1.1",
    "1.0", "0.90"); returns their paths in role order."""
    uuid = uuid or os.urandom(16)
    data_devs = {-1: n, 0: n, 1: 1, 4: n - 1, 5: n - 1, 6: n - 2, 10: n // 2}[level]
    member = len(src) // data_devs
    sectors = member // 512
    chunk_sectors = chunk_bytes // 512
    areas = place(level, layout, n, chunk_bytes, src, member)
    paths = []
    for role in range(n):
        path = os.path.join(dirname, f"{prefix}{role}.img")
        ev = (events or {}).get(role, 10)
        if meta == "0.90":
            total = member + 128 * 1024
            sb_off = (total // 65536) * 65536 - 65536
            img = bytearray(total)
            img[0:member] = areas[role]
            img[sb_off:sb_off + 4096] = sb090(level, layout, n, chunk_bytes, sectors // 2, role, uuid, ev)
        else:
            data_off = 0 if meta == "1.0" else 16
            total = data_off * 512 + member + 12288
            img = bytearray(total)
            sb_pos = {"1.2": 4096, "1.1": 0, "1.0": ((total - 8192) // 4096) * 4096}[meta]
            img[data_off * 512:data_off * 512 + member] = areas[role]
            img[sb_pos:sb_pos + 4096] = sb1(level, layout, n, chunk_sectors, sectors, data_off, sectors,
                                            sb_pos // 512, role, role, uuid, events=ev)
        with open(path, "wb") as f:
            f.write(img)
        paths.append(path)
    return paths


def patch_sb1(path, pos, role_of_dev=None, **fields):
    """Changes fields of the 1.x superblock at byte pos of a member file and
    writes md's checksum again. Fields: level, layout, size (component),
    chunk, raid_disks, feature, data_offset, data_size, super_offset,
    recovery_offset, events."""
    offsets = {"feature": ("<I", 8), "level": ("<i", 72), "layout": ("<i", 76), "size": ("<Q", 80),
               "chunk": ("<I", 88), "raid_disks": ("<I", 92), "data_offset": ("<Q", 128), "data_size": ("<Q", 136),
               "super_offset": ("<Q", 144), "recovery_offset": ("<Q", 152), "events": ("<Q", 200)}
    with open(path, "r+b") as f:
        f.seek(pos)
        b = bytearray(f.read(4096))
        for k, v in fields.items():
            fmt, off = offsets[k]
            struct.pack_into(fmt, b, off, v)
        if role_of_dev is not None:
            dev = struct.unpack_from("<I", b, 160)[0]
            struct.pack_into("<H", b, 256 + 2 * dev, role_of_dev)
        max_dev = struct.unpack_from("<I", b, 220)[0]
        struct.pack_into("<I", b, 216, _csum(b, 256 + 2 * max_dev, 216))
        f.seek(pos)
        f.write(b)
