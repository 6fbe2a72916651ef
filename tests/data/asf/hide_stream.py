#!/usr/bin/env python3
"""Moves a stream's Stream Properties object out of the header into an
Extended Stream Properties object in the Header Extension, as files with
more streams than their header lists hold them (a "hidden" stream). The
packets are left as they are. Usage: hide_stream.py IN OUT STREAM_NUMBER"""
import struct
import sys

STREAM_PROPS = bytes.fromhex("9107DCB7B7A9CF118EE600C00C205365")
HEADER_EXT = bytes.fromhex("B503BF5F2EA9CF118EE300C00C205365")
EXT_STREAM_PROPS = bytes.fromhex("CBA5E61472C632438399A96952065B5A")
FILE_PROPS = bytes.fromhex("A1DCAB8C47A9CF118EE400C00C205365")


def obj(guid, body):
    return guid + struct.pack("<Q", 24 + len(body)) + body


def main():
    src, dst, number = sys.argv[1], sys.argv[2], int(sys.argv[3])
    d = open(src, "rb").read()
    header_size, count = struct.unpack_from("<QI", d, 16)
    objects = []
    pos = 30
    while pos < header_size:
        size = struct.unpack_from("<Q", d, pos + 16)[0]
        objects.append(d[pos:pos + size])
        pos += size
    hidden = [o for o in objects if o[:16] == STREAM_PROPS and struct.unpack_from("<H", o, 72)[0] & 0x7F == number]
    assert len(hidden) == 1, "no such stream"
    spo = hidden[0]
    # Extended Stream Properties: start and end time, data bitrate, buffer
    # size and fullness, their alternates, maximum object size, flags,
    # stream number, language index, average time per frame, no names, no
    # payload extension systems, then the Stream Properties object.
    esp = struct.pack("<QQIIIIIIIIHHQHH", 0, 0, 32000, 3000, 0, 32000, 3000, 0, 0, 0, number, 0, 0, 0, 0) + spo
    out_objects = []
    for o in objects:
        if o is spo:
            continue
        if o[:16] == HEADER_EXT:
            data = o[24 + 22:]
            data = obj(EXT_STREAM_PROPS, esp) + data
            o = obj(HEADER_EXT, o[24:24 + 18] + struct.pack("<I", len(data)) + data)
        out_objects.append(o)
    body = b"".join(out_objects)
    header = d[:16] + struct.pack("<QI", 30 + len(body), count - 1) + d[28:30] + body
    out = bytearray(header + d[header_size:])
    fp = out.find(FILE_PROPS)
    struct.pack_into("<Q", out, fp + 24 + 16, len(out))
    open(dst, "wb").write(out)


main()
