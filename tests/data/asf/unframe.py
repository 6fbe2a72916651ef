#!/usr/bin/env python3
"""unframe.py IN OUT: the ASF file inside ffmpeg's asf_stream output, without
its "$H"/"$D" streaming chunk heads. What a capture of a live stream saves:
the broadcast flag is set and the Data object's size and packet count are
those of an empty Data object (50 bytes, 0 packets)."""
import sys

d = open(sys.argv[1], "rb").read()
out = bytearray()
p = 0
while p + 4 <= len(d):
    kind = d[p:p + 2]
    size = int.from_bytes(d[p + 2:p + 4], "little")
    if kind in (b"$H", b"$D"):
        out += d[p + 12:p + 4 + size]
    p += 4 + size
open(sys.argv[2], "wb").write(out)
