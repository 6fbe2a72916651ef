#!/usr/bin/env python3
"""Rewrites a Matroska file so that every track whose frames share leading
bytes stores them once, as header removal compression (ContentCompAlgo 3),
and its blocks lose them. mkvmerge 74 no longer writes this form; older
mkvmerge did for MP3, AC-3 and others. The SeekHead is dropped; the Cues
are kept with their cluster positions moved to the rewritten clusters.
Video tracks keep fewer stripped bytes than their 4-byte NAL length field.

usage: strip_headers.py IN OUT"""
import sys

MASTERS = {0x18538067, 0x1654AE6B, 0xAE, 0x1F43B675, 0xA0, 0x1C53BB6B, 0xBB, 0xB7}


def vint(b, p, keep_marker):
    first = b[p]
    n = 1
    while n <= 8 and not first & (0x80 >> (n - 1)):
        n += 1
    v = first if keep_marker else first & (0xFF >> n)
    for i in range(1, n):
        v = v << 8 | b[p + i]
    if not keep_marker and v == (1 << (7 * n)) - 1:
        v = None
    return v, n


def parse(b, start, end):
    out = []
    p = start
    while p < end:
        eid, n1 = vint(b, p, True)
        size, n2 = vint(b, p + n1, False)
        d = p + n1 + n2
        if size is None:
            size = end - d
        if eid in MASTERS:
            out.append([eid, parse(b, d, d + size), p])
        else:
            out.append([eid, bytes(b[d:d + size]), p])
        p = d + size
    return out


def enc_id(eid):
    n = (eid.bit_length() + 7) // 8
    return eid.to_bytes(n, "big")


def enc_size(n, width=None):
    if width is None:
        width = 1
        while n >= (1 << (7 * width)) - 1:
            width += 1
    return ((1 << (7 * width)) | n).to_bytes(width, "big") if width < 8 else (b"\x01" + n.to_bytes(7, "big"))


def uint(v, width=None):
    if width is None:
        width = max(1, (v.bit_length() + 7) // 8)
    return v.to_bytes(width, "big")


def find(children, eid):
    return [c for c in children if c[0] == eid]


def blocks_of(segment):
    for cl in find(segment, 0x1F43B675):
        for c in cl[1]:
            if c[0] == 0xA3:
                yield c
            elif c[0] == 0xA0:
                for g in c[1]:
                    if g[0] == 0xA1:
                        yield g


def block_track(data):
    v, n = vint(data, 0, False)
    return v, n + 3


def main():
    src, dst = sys.argv[1], sys.argv[2]
    b = open(src, "rb").read()
    top = parse(b, 0, len(b))
    segment = find(top, 0x18538067)[0][1]
    tracks = find(segment, 0x1654AE6B)[0][1]
    prefix = {}
    for entry in find(tracks, 0xAE):
        number = int.from_bytes(find(entry[1], 0xD7)[0][1], "big")
        video = int.from_bytes(find(entry[1], 0x83)[0][1], "big") == 1
        frames = []
        for blk in blocks_of(segment):
            t, hdr = block_track(blk[1])
            if t == number:
                if blk[1][hdr - 1] & 0x06:
                    frames = []
                    break
                frames.append(blk[1][hdr:])
        common = frames[0] if frames else b""
        for f in frames:
            k = 0
            while k < len(common) and k < len(f) and common[k] == f[k]:
                k += 1
            common = common[:k]
        common = common[:2 if video else 3]
        if common:
            prefix[number] = bytes(common)
            comp = enc_id(0x4254) + enc_size(1) + uint(3) + enc_id(0x4255) + enc_size(len(common)) + common
            comp = enc_id(0x5034) + enc_size(len(comp)) + comp
            enc = enc_id(0x5031) + enc_size(1) + uint(0) + enc_id(0x5032) + enc_size(1) + uint(1) + comp
            enc = enc_id(0x6240) + enc_size(len(enc)) + enc
            entry[1].append([0x6D80, enc_id(0x6D80) + enc_size(len(enc)) + enc, -1])
    for blk in blocks_of(segment):
        t, hdr = block_track(blk[1])
        if t in prefix:
            d = blk[1]
            blk[1] = d[:hdr] + d[hdr + len(prefix[t]):]
    # Serialise; cluster positions are relative to the Segment data.
    moved = {}

    def ser(node, base_pos, rel):
        eid, body, old = node
        if isinstance(body, list):
            inner = b""
            for c in body:
                if c[0] == 0x114D9B74:
                    continue
                if isinstance(c[1], bytes) and c[2] == -1:
                    inner += c[1]
                    continue
                if c[0] == 0x1F43B675:
                    moved[old_rel(c[2])] = rel + len(inner)
                if c[0] == 0x1C53BB6B:
                    inner += ser_cues(c)
                    continue
                inner += ser(c, base_pos, rel + len(inner))
            return enc_id(eid) + enc_size(len(inner)) + inner
        return enc_id(eid) + enc_size(len(body)) + body

    seg_data = [None]

    def old_rel(p):
        return p - seg_data[0]

    def ser_cues(c):
        inner = b""
        for cp in c[1]:
            if not isinstance(cp[1], list):
                inner += ser(cp, 0, 0)
                continue
            body = b""
            for x in cp[1]:
                if x[0] == 0xB7:
                    tb = b""
                    for y in x[1]:
                        if y[0] == 0xF1:
                            v = moved[int.from_bytes(y[1], "big")]
                            tb += enc_id(0xF1) + enc_size(8) + uint(v, 8)
                        elif y[0] == 0xF0:
                            continue  # relative position changes with the blocks; dropped
                        else:
                            tb += enc_id(y[0]) + enc_size(len(y[1])) + y[1]
                    body += enc_id(0xB7) + enc_size(len(tb)) + tb
                else:
                    body += ser(x, 0, 0)
            inner += enc_id(0xBB) + enc_size(len(body)) + body
        return enc_id(0x1C53BB6B) + enc_size(len(inner)) + inner

    out = b""
    for node in top:
        if node[0] == 0x18538067:
            eid, n1 = vint(b, node[2], True)
            _, n2 = vint(b, node[2] + n1, False)
            seg_data[0] = node[2] + n1 + n2
            out += ser(node, 0, 0)
        else:
            out += ser(node, 0, 0)
    open(dst, "wb").write(out)


main()
