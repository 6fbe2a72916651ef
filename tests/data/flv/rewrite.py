#!/usr/bin/env python3
"""Layouts other writers produce, rewritten from ffmpeg's output:

no_metadata.flv    h264_aac.flv without its onMetaData tag
no_flags.flv       the same with header flags 0 (streams found from the tags)
odd_prevsize.flv   h264_aac.flv with every PreviousTagSize wrong
many_scripts.flv   h264_aac.flv with a script tag (onCuePoint) after every
                   fifth media tag
late_ts.flv        h264_aac.flv with every media tag 2^24 ms - 500 ms later:
                   from the middle on the extended timestamp byte carries
                   bit 24
"""
import struct


def tags(data):
    off = struct.unpack(">I", data[5:9])[0]
    p = off + 4
    out = []
    while p + 11 <= len(data):
        size = int.from_bytes(data[p + 1:p + 4], "big")
        out.append(data[p:p + 11 + size])
        p += 15 + size
    return data[:off], out


def build(head, body_tags, prev=lambda t: len(t)):
    out = bytearray(head) + b"\0\0\0\0"
    for t in body_tags:
        out += t + struct.pack(">I", prev(t) & 0xFFFFFFFF)
    return bytes(out)


def amf_string(s):
    return b"\x02" + struct.pack(">H", len(s)) + s.encode()


def cue_point(ts_ms, n):
    name = b"name"
    body = amf_string("onCuePoint") + b"\x03" + struct.pack(">H", len(name)) + name + amf_string("cue%d" % n) + \
        b"\0\0\x09"
    return bytes([18]) + len(body).to_bytes(3, "big") + (ts_ms & 0xFFFFFF).to_bytes(3, "big") + \
        bytes([ts_ms >> 24]) + b"\0\0\0" + body


src = open("h264_aac.flv", "rb").read()
head, ts = tags(src)
media = [t for t in ts if t[0] != 18]
open("no_metadata.flv", "wb").write(build(head, media))
open("no_flags.flv", "wb").write(build(head[:4] + b"\0" + head[5:], media))
open("odd_prevsize.flv", "wb").write(build(head, ts, prev=lambda t: len(t) * 3 + 1))
mixed = [ts[0]]
for i, t in enumerate(media):
    mixed.append(t)
    if i % 5 == 4:
        tsms = int.from_bytes(t[4:7], "big") | t[7] << 24
        mixed.append(cue_point(tsms, i))
open("many_scripts.flv", "wb").write(build(head, mixed))
late = []
for t in ts:
    if t[0] != 18:
        tsms = (int.from_bytes(t[4:7], "big") | t[7] << 24) + 0xFFFFFF - 500
        t = t[:4] + (tsms & 0xFFFFFF).to_bytes(3, "big") + bytes([tsms >> 24]) + t[8:]
    late.append(t)
open("late_ts.flv", "wb").write(build(head, late))
