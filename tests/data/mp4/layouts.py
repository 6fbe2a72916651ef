#!/usr/bin/env python3
"""Rewrites ffmpeg's output into layouts that devices and packagers write
and ffmpeg does not:

  terminators SRC DST   a 4-byte zero after the children of every sample
                        entry (Apple's and phone cameras' recorders)
  multi_trun SRC DST    each "trun" of a fragmented file (default-base-is-moof)
                        split into three runs, each with its data offset (a
                        run without one continues after the previous run's
                        data, which the reference prober does not follow: the
                        tests build that case)
  sdtp SRC DST          multi_trun's runs, and a "sdtp" in each "traf" that
                        alone tells the key frames (every sample flag then
                        says "sync"): its entries count across the runs
  f4v SRC DST           each fragment's "mdat" moved before its "moof", whose
                        "tfhd" then gives an explicit base data offset (the
                        F4V layout)
  empty_runs SRC DST    a run of no samples before every "trun" (its "tfra"
                        entries, naming run 1, then name the empty run's end)
                        with the "tfra" offsets of the moved fragments
  mdat_first SRC DST    each fragment's "mdat" moved before its "moof" with
                        the base still the "moof" (default-base-is-moof):
                        the runs' data offsets become negative

Only box sizes and the offsets the change moves are rewritten; the samples
stay byte for byte."""
import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"moof", b"traf", b"mvex", b"edts", b"dinf"}


class Box:
    def __init__(self, kind, head=b"", body=b"", children=None):
        self.kind, self.head, self.body, self.children = kind, head, body, children

    def bytes(self):
        inner = self.head + (b"".join(c.bytes() for c in self.children) if self.children is not None else self.body)
        return struct.pack(">I", 8 + len(inner)) + self.kind + inner


def entry_fixed(kind, payload):
    """Bytes of a sample entry before its children."""
    if kind in (b"mp4a", b"enca", b"ac-3", b"ec-3", b"sowt", b"twos", b"alac"):
        version = struct.unpack(">H", payload[8:10])[0]
        return 28 + {1: 16, 2: 36}.get(version, 0)
    return 78


def parse(data, stsd_entries=False):
    boxes, at = [], 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size < 8 or at + size > len(data):
            raise ValueError("box %r at %d does not fit" % (kind, at))
        payload = data[at + 8:at + size]
        if kind in CONTAINERS:
            boxes.append(Box(kind, children=parse(payload)))
        elif kind == b"stsd":
            boxes.append(Box(kind, head=payload[:8], children=parse(payload[8:], stsd_entries=True)))
        elif stsd_entries:
            n = entry_fixed(kind, payload)
            boxes.append(Box(kind, head=payload[:n], children=parse(payload[n:])))
        else:
            boxes.append(Box(kind, body=payload))
        at += size
    return boxes


def find(boxes, kind):
    return [b for b in boxes if b.kind == kind]


def terminators(boxes):
    for moov in find(boxes, b"moov"):
        for trak in find(moov.children, b"trak"):
            stbl = find(find(find(trak.children, b"mdia")[0].children, b"minf")[0].children, b"stbl")[0]
            for entry in find(stbl.children, b"stsd")[0].children:
                # Kept as a box body after the children: the writer's 32-bit zero.
                entry.children.append(Terminator())
    return boxes


class Terminator:
    def bytes(self):
        return b"\0\0\0\0"


def trun_fields(flags):
    return 4 * sum(1 for bit in (0x100, 0x200, 0x400, 0x800) if flags & bit)


def split_trun(trun, sizes_default):
    """Three runs out of one: the old data offset, first-sample flags, the
    runs' (flags, entries) and the bytes of each run's data."""
    version = trun.body[0] << 24
    flags = struct.unpack(">I", trun.body[:4])[0] & 0xFFFFFF
    count = struct.unpack(">I", trun.body[4:8])[0]
    at = 8
    offset = struct.unpack(">i", trun.body[at:at + 4])[0] if flags & 1 else None
    at += 4 if flags & 1 else 0
    first_flags = trun.body[at:at + 4] if flags & 4 else None
    at += 4 if flags & 4 else 0
    per = trun_fields(flags)
    entries = [trun.body[at + i * per:at + (i + 1) * per] for i in range(count)]

    def size_of(e):
        if not flags & 0x200:
            return sizes_default
        k = 4 if flags & 0x100 else 0
        return struct.unpack(">I", e[k:k + 4])[0]

    a, b = count // 3, 2 * count // 3
    parts = [entries[:a], entries[a:b], entries[b:]]
    runs = []
    for n, part in enumerate(parts):
        fl = version | (flags & ~4) | 1
        if n == 0 and first_flags is not None:
            fl |= 4
        runs.append((fl, part))
    data = [sum(size_of(e) for e in p) for p in parts]
    return offset, first_flags, runs, data


def multi_trun(boxes):
    out = []
    for box in boxes:
        if box.kind != b"moof":
            out.append(box)
            continue
        old_size = len(box.bytes())
        plans = []
        for traf in find(box.children, b"traf"):
            tfhd = find(traf.children, b"tfhd")[0]
            tf_flags = struct.unpack(">I", tfhd.body[:4])[0] & 0xFFFFFF
            k = 8 + (8 if tf_flags & 1 else 0) + (4 if tf_flags & 2 else 0) + (4 if tf_flags & 8 else 0)
            default_size = struct.unpack(">I", tfhd.body[k:k + 4])[0] if tf_flags & 0x10 else 0
            new_children = []
            for child in traf.children:
                if child.kind != b"trun" or struct.unpack(">I", child.body[4:8])[0] < 3:
                    new_children.append(child)
                    continue
                offset, first_flags, runs, data = split_trun(child, default_size)
                made = []
                for fl, part in runs:
                    body = struct.pack(">II", fl, len(part))
                    if fl & 1:
                        body += struct.pack(">i", 0)  # set below
                    if fl & 4:
                        body += first_flags
                    body += b"".join(part)
                    made.append(Box(b"trun", body=body))
                plans.append((made, offset, data))
                new_children.extend(made)
            traf.children = new_children
        grown = len(box.bytes()) - old_size
        for made, offset, data in plans:
            # Offsets count from the "moof", which grew; the third run starts
            # after the first two runs' data.
            starts = (0, data[0], data[0] + data[1])
            for box_, start in zip(made, starts):
                value = offset + grown + start
                box_.body = box_.body[:8] + struct.pack(">i", value) + box_.body[12:]
        out.append(box)
    return out


def sdtp(boxes):
    boxes = multi_trun(boxes)
    out = []
    for box in boxes:
        if box.kind != b"moof":
            out.append(box)
            continue
        old_size = len(box.bytes())
        truns = []
        for traf in find(box.children, b"traf"):
            tfhd = find(traf.children, b"tfhd")[0]
            tf_flags = struct.unpack(">I", tfhd.body[:4])[0] & 0xFFFFFF
            k = 8 + (8 if tf_flags & 1 else 0) + (4 if tf_flags & 2 else 0) + (4 if tf_flags & 8 else 0) + \
                (4 if tf_flags & 0x10 else 0)
            default = struct.unpack(">I", tfhd.body[k:k + 4])[0] if tf_flags & 0x20 else 0
            if tf_flags & 0x20:
                tfhd.body = tfhd.body[:k] + struct.pack(">I", default & ~0x10000) + tfhd.body[k + 4:]
            deps = b""
            for trun in find(traf.children, b"trun"):
                flags = struct.unpack(">I", trun.body[:4])[0] & 0xFFFFFF
                count = struct.unpack(">I", trun.body[4:8])[0]
                at = 8 + (4 if flags & 1 else 0)
                first = None
                if flags & 4:
                    first = struct.unpack(">I", trun.body[at:at + 4])[0]
                    trun.body = trun.body[:at] + struct.pack(">I", first & ~0x10000) + trun.body[at + 4:]
                    at += 4
                per = trun_fields(flags)
                body = bytearray(trun.body)
                for i in range(count):
                    sample = default if first is None or i else first
                    if flags & 0x400:
                        f_at = at + i * per + (4 if flags & 0x100 else 0) + (4 if flags & 0x200 else 0)
                        sample = struct.unpack(">I", body[f_at:f_at + 4])[0]
                        body[f_at:f_at + 4] = struct.pack(">I", sample & ~0x10000)
                    deps += bytes([(1 if sample & 0x10000 else 2) << 4])
                trun.body = bytes(body)
                truns.append(trun)
            traf.children.append(Box(b"sdtp", body=b"\0\0\0\0" + deps))
        grown = len(box.bytes()) - old_size
        for trun in truns:
            value = struct.unpack(">i", trun.body[8:12])[0] + grown
            trun.body = trun.body[:8] + struct.pack(">i", value) + trun.body[12:]
        out.append(box)
    return out


def f4v(boxes):
    out = []
    i = 0
    pos = 0
    while i < len(boxes):
        box = boxes[i]
        if box.kind == b"moof" and i + 1 < len(boxes) and boxes[i + 1].kind == b"mdat":
            mdat = boxes[i + 1]
            moof_size = len(box.bytes())
            mdat_data = pos + 8  # the moved mdat comes first
            for traf in find(box.children, b"traf"):
                tfhd = find(traf.children, b"tfhd")[0]
                vf = struct.unpack(">I", tfhd.body[:4])[0]
                if vf & 1:
                    raise ValueError("already an explicit base")
                vf = (vf & ~0x020000) | 1
                tfhd.body = struct.pack(">I", vf) + tfhd.body[4:8] + struct.pack(">Q", mdat_data) + tfhd.body[8:]
                for trun in find(traf.children, b"trun"):
                    fl = struct.unpack(">I", trun.body[:4])[0]
                    if fl & 1:
                        old = struct.unpack(">i", trun.body[8:12])[0]
                        trun.body = trun.body[:8] + struct.pack(">i", old - moof_size - 8) + trun.body[12:]
            out.extend([mdat, box])
            pos += len(mdat.bytes()) + len(box.bytes())
            i += 2
            continue
        if box.kind == b"mfra":  # its offsets name the old "moof" places
            i += 1
            continue
        out.append(box)
        pos += len(box.bytes())
        i += 1
    return out


def mdat_first(boxes):
    out = []
    i = 0
    while i < len(boxes):
        box = boxes[i]
        if box.kind == b"moof" and i + 1 < len(boxes) and boxes[i + 1].kind == b"mdat":
            mdat = boxes[i + 1]
            shift = len(mdat.bytes()) + len(box.bytes())  # the data now ends where the "moof" starts
            for traf in find(box.children, b"traf"):
                tfhd = find(traf.children, b"tfhd")[0]
                if not struct.unpack(">I", tfhd.body[:4])[0] & 0x020000:
                    raise ValueError("needs default-base-is-moof")
                for trun in find(traf.children, b"trun"):
                    old = struct.unpack(">i", trun.body[8:12])[0]
                    trun.body = trun.body[:8] + struct.pack(">i", old - shift) + trun.body[12:]
            out.extend([mdat, box])
            i += 2
            continue
        if box.kind != b"mfra":  # its offsets name the old "moof" places
            out.append(box)
        i += 1
    return out


def empty_runs(boxes):
    moved = {}  # old "moof" offset -> new one
    out, old_pos, new_pos = [], 0, 0
    for box in boxes:
        size = len(box.bytes())
        if box.kind == b"moof":
            for traf in find(box.children, b"traf"):
                kids = []
                for child in traf.children:
                    if child.kind == b"trun":
                        kids.append(Box(b"trun", body=struct.pack(">II", 0, 0)))
                    kids.append(child)
                traf.children = kids
            grown = len(box.bytes()) - size
            for traf in find(box.children, b"traf"):
                for trun in find(traf.children, b"trun"):
                    fl = struct.unpack(">I", trun.body[:4])[0]
                    if fl & 1:
                        value = struct.unpack(">i", trun.body[8:12])[0] + grown
                        trun.body = trun.body[:8] + struct.pack(">i", value) + trun.body[12:]
            moved[old_pos] = new_pos
        if box.kind == b"mfra":
            body = bytearray(box.body)
            at = 0
            while at + 8 <= len(body):
                bsize, kind = struct.unpack(">I4s", body[at:at + 8])
                if kind == b"tfra":
                    version = body[at + 8]
                    word, count = struct.unpack(">II", body[at + 16:at + 24])
                    extra = ((word >> 4) & 3) + ((word >> 2) & 3) + (word & 3) + 3
                    q = at + 24
                    for _ in range(count):
                        if version:
                            o = struct.unpack(">Q", body[q + 8:q + 16])[0]
                            body[q + 8:q + 16] = struct.pack(">Q", moved[o])
                            q += 16 + extra
                        else:
                            o = struct.unpack(">I", body[q + 4:q + 8])[0]
                            body[q + 4:q + 8] = struct.pack(">I", moved[o])
                            q += 8 + extra
                at += bsize
            box.body = bytes(body)
        out.append(box)
        old_pos += size
        new_pos += len(box.bytes())
    return out


def main():
    what, src, dst = sys.argv[1:4]
    boxes = parse(open(src, "rb").read())
    boxes = {"terminators": terminators, "multi_trun": multi_trun, "sdtp": sdtp, "f4v": f4v,
             "mdat_first": mdat_first, "empty_runs": empty_runs}[what](boxes)
    with open(dst, "wb") as f:
        f.write(b"".join(b.bytes() for b in boxes))


main()
