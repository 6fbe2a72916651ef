#!/usr/bin/env python3
"""Rewrites a Matroska file as a recorder that could not go back would have
written it, but with its Cues after the last Cluster: the Segment and every
Cluster get an unknown size (their size fields all ones, same length, so no
position moves). With --no-seek the SeekHead's entry for the Cues becomes a
Void element of the same size, so only a look at the Segment's end finds
them.

usage: live_cues.py [--no-seek] IN OUT"""
import sys

SEGMENT, SEEKHEAD, SEEK, SEEKID, CLUSTER, CUES, VOID = 0x18538067, 0x114D9B74, 0x4DBB, 0x53AB, 0x1F43B675, 0x1C53BB6B, 0xEC


def vint(b, p, keep_marker):
    first = b[p]
    n = 1
    while n <= 8 and not first & (0x80 >> (n - 1)):
        n += 1
    v = first if keep_marker else first & (0xFF >> n)
    for i in range(1, n):
        v = v << 8 | b[p + i]
    return v, n


def unknown(b, p, n):
    """The n-byte size field at p made all ones."""
    b[p] = (0xFF >> (n - 1)) if n > 1 else 0xFF
    b[p] |= 0x80 >> (n - 1)
    for i in range(1, n):
        b[p + i] = 0xFF


def main():
    args = sys.argv[1:]
    no_seek = args and args[0] == "--no-seek"
    if no_seek:
        args = args[1:]
    src, dst = args
    b = bytearray(open(src, "rb").read())
    ident, n = vint(b, 0, True)
    size, m = vint(b, n, False)
    p = n + m + size
    ident, n = vint(b, p, True)
    assert ident == SEGMENT
    size, m = vint(b, p + n, False)
    unknown(b, p + n, m)
    p += n + m
    end = len(b)
    clusters = 0
    while p < end:
        ident, n = vint(b, p, True)
        size, m = vint(b, p + n, False)
        data = p + n + m
        if ident == CLUSTER:
            unknown(b, p + n, m)
            clusters += 1
        elif ident == SEEKHEAD and no_seek:
            q = data
            while q < data + size:
                cid, cn = vint(b, q, True)
                csize, cm = vint(b, q + cn, False)
                body = bytes(b[q + cn + cm:q + cn + cm + csize])
                if cid == SEEK and bytes([0x53, 0xAB, 0x84, 0x1C, 0x53, 0xBB, 0x6B]) in body:
                    # Void of the same total size: ID (1 byte), then the size field grown to fill.
                    total = cn + cm + csize
                    b[q] = VOID
                    k = cn + cm - 1
                    v = total - 1 - k
                    for i in range(k):
                        b[q + 1 + i] = (v >> (8 * (k - 1 - i))) & 0xFF
                    b[q + 1] |= 0x80 >> (k - 1)
                q += cn + cm + csize
        p = data + size
    assert clusters > 1
    open(dst, "wb").write(bytes(b))


main()
