#!/usr/bin/env python3
"""Rewrites an ASF file's audio stream as Windows Media encoders store audio
with error concealment by spreading: the stream's error-correction data
becomes {span, virtual packet length, virtual chunk length, silence} and the
bytes of every media object are interleaved, block by block, as those files
hold them. A block is span virtual packets of the virtual packet length; the
block's chunks (virtual chunk length each) are dealt out in turn to the span
virtual packets, which are stored one after another. Media objects whose size
is not a multiple of the block are left as they are.
Usage: spread.py IN OUT SPAN PACKET_LENGTH CHUNK_LENGTH"""
import struct
import sys

STREAM_PROPS = bytes.fromhex("9107DCB7B7A9CF118EE600C00C205365")
AUDIO_SPREAD = bytes.fromhex("50CDC3BF8F61CF118BB200AA00B4E220")
AUDIO_MEDIA = bytes.fromhex("409E69F84D5BCF11A8FD00805F5C442B")
FILE_PROPS = bytes.fromhex("A1DCAB8C47A9CF118EE400C00C205365")


def field(d, at, kind):
    """A 0/1/2/4-byte field as its two-bit length type says: (value, next)."""
    n = (0, 1, 2, 4)[kind & 3]
    if n == 0:
        return 0, at
    return int.from_bytes(d[at:at + n], "little"), at + n


def payloads(d, at, size):
    """The payloads of the packet at `at`: (stream, object number, offset in
    object, object size, data position, data length)."""
    p = at
    flags = d[p]
    p += 1
    if flags & 0x80:
        p += flags & 0x0F
        flags = d[p]
        p += 1
    prop = d[p]
    p += 1
    length, p = field(d, p, flags >> 5)
    _, p = field(d, p, flags >> 1)
    padding, p = field(d, p, flags >> 3)
    p += 6  # send time, duration
    if not (flags >> 5) & 3:
        length = size
    count, len_type = 1, 0
    if flags & 1:
        count, len_type = d[p] & 0x3F, d[p] >> 6
        p += 1
    end = at + length - padding
    out = []
    for _ in range(count):
        stream = d[p] & 0x7F
        p += 1
        number, p = field(d, p, prop >> 4)
        offset, p = field(d, p, prop >> 2)
        rep, p = field(d, p, prop)
        if rep == 1:
            sys.exit("compressed payloads are not spread")
        object_size = struct.unpack_from("<I", d, p)[0] if rep >= 8 else 0
        p += rep
        if flags & 1 and len_type:
            n, p = field(d, p, len_type)
        else:
            n = end - p
        out.append((stream, number, offset, object_size or n, p, n))
        p += n
    return out


def main():
    src, dst = sys.argv[1], sys.argv[2]
    span, vpl, vcl = (int(x) for x in sys.argv[3:6])
    assert span > 1 and vcl > 0 and vpl % vcl == 0
    d = bytearray(open(src, "rb").read())
    header_size = struct.unpack_from("<Q", d, 16)[0]
    fp = d.find(FILE_PROPS)
    packet_size = struct.unpack_from("<I", d, fp + 24 + 16 + 8 * 6 + 4 + 4)[0]

    # The audio stream's error-correction data, rewritten in place (ffmpeg
    # writes the same type with a span of 1 and 8 bytes of data).
    sp = d.find(STREAM_PROPS, 30, header_size)
    body = sp + 24
    assert d[body:body + 16] == AUDIO_MEDIA and d[body + 16:body + 32] == AUDIO_SPREAD
    type_len, ec_len = struct.unpack_from("<II", d, body + 40)
    stream = struct.unpack_from("<H", d, body + 48)[0] & 0x7F
    assert ec_len == 8
    struct.pack_into("<BHHHB", d, body + 54 + type_len, span, vpl, vcl, 1, 0)

    # Every media object of the stream, gathered from its fragments.
    first = header_size + 50
    objects = {}
    order = []
    for at in range(first, len(d) - packet_size + 1, packet_size):
        for s, number, offset, size, data_at, n in payloads(d, at, packet_size):
            if s != stream:
                continue
            if offset == 0:
                key = (number, len(order))
                order.append(key)
                objects[key] = (size, [])
            objects[order[-1]][1].append((offset, data_at, n))

    block = span * vpl
    per_packet = vpl // vcl
    spread = 0
    for key in order:
        size, frags = objects[key]
        if size % block:
            continue
        orig = b"".join(bytes(d[a:a + n]) for _, a, n in sorted(frags))
        assert len(orig) == size
        stored = bytearray(size)
        for b in range(0, size, block):
            for k in range(block // vcl):
                # Chunk k of the block goes to virtual packet k % span, at
                # chunk k // span inside it.
                j = (k % span) * per_packet + k // span
                stored[b + j * vcl:b + (j + 1) * vcl] = orig[b + k * vcl:b + (k + 1) * vcl]
        for offset, a, n in frags:
            d[a:a + n] = stored[offset:offset + n]
        spread += 1
    print("%s: %d of %d media objects spread" % (dst, spread, len(order)))
    open(dst, "wb").write(d)


main()
