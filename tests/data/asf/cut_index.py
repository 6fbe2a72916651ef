#!/usr/bin/env python3
"""Cuts the Simple Index object out of an ASF file: writes OUT without it
and OUT.index holding just that object."""
import struct
import sys

SIMPLE_INDEX = bytes.fromhex("90080033B1E5CF1189F400A0C90349CB")

src, dst = sys.argv[1], sys.argv[2]
data = open(src, "rb").read()
pos = struct.unpack_from("<Q", data, 16)[0]  # after the header object
kept, index = bytearray(), None
kept += data[:pos]
while pos + 24 <= len(data):
    size = struct.unpack_from("<Q", data, pos + 16)[0]
    obj = data[pos:pos + size]
    if obj[:16] == SIMPLE_INDEX and index is None:
        index = obj
    else:
        kept += obj
    pos += size
kept += data[pos:]
if index is None:
    sys.exit("no simple index in " + src)
open(dst, "wb").write(kept)
open(dst + ".index", "wb").write(index)
