#!/usr/bin/env python3
"""Builds the RealMedia / RealAudio layouts ffmpeg does not write, from the
ffmpeg-made rv10_ac3.rm and rv20_144.rm:

  multi_data.rm  rv10_ac3.rm's packets over a header-only DATA chunk and two
                 full ones, a "logical-fileinfo" stream, an INDX chunk whose
                 size field is its 20-byte header (records follow it) and a
                 normal one, a 16-bit file version in ".RMF"
  ra3.ra ra4.ra  bare RealAudio files (versions 3 and 4) of rv20_144.rm's
                 RealAudio 1.0 frames
  ra5.ra         bare RealAudio 5 "cook" (mono codec data), two-row interleaved (h 4, 2
                 sub-packets a packet), each sub-packet filled with its number
  cook.rm        the same cook stream in a RealMedia file, every packet of a
                 super-block with one time (times are interpolated)
  sipr.rm        "sipr" with 20-bit blocks (h 6, F 40): block j's nibbles hold
                 j >> 4, j & 15, then 15, 0, 15
  raac.rm        "raac" packets of two AAC units each
  rv_multi.rm    RealVideo packets of every type: a whole frame (1), a frame
                 over three packets (0, 0, 2), two frames in one packet (3)
"""
import struct

be16 = lambda v: struct.pack(">H", v)
be32 = lambda v: struct.pack(">I", v)


def chunk(cid, body):
    return cid + be32(len(body) + 8) + body


def read_chunks(data):
    out, p = [], 0
    while p + 8 <= len(data):
        cid, size = data[p:p + 4], struct.unpack(">I", data[p + 4:p + 8])[0]
        out.append((cid, data[p:p + size]))
        p += size
    return out


def read_packets(data_chunk):
    out, p = [], 18
    while p + 12 <= len(data_chunk):
        ver, length, stream, ts, group, flags = struct.unpack(">HHHIBB", data_chunk[p:p + 12])
        out.append((stream, ts, flags, data_chunk[p + 12:p + length]))
        p += length
    return out


def packet(stream, ts, flags, payload):
    return struct.pack(">HHHIBB", 0, 12 + len(payload), stream, ts, 0, flags) + payload


def data_chunk(pkts, nxt=0, header_only=False):
    body = be16(0) + be32(len(pkts)) + be32(nxt)
    if header_only:
        return b"DATA" + be32(18) + body
    return chunk(b"DATA", body + b"".join(pkts))


def indx_chunk(stream, entries, nxt=0, header_only=False):
    recs = b"".join(be16(0) + be32(t) + be32(o) + be32(n) for t, o, n in entries)
    head = be16(0) + be32(len(entries)) + be16(stream) + be32(nxt)
    size = 20 if header_only else 20 + len(recs)
    return b"INDX" + be32(size) + head + recs


def rmf(headers, short=False):
    return chunk(b".RMF", be16(0) + (be16(0) if short else be32(0)) + be32(headers))


def prop(duration, index_offset, data_offset, streams, packets=0):
    return chunk(b"PROP", be16(0) + be32(100000) * 2 + be32(8000) + be32(1000) + be32(packets) + be32(duration) +
                 be32(0) + be32(index_offset) + be32(data_offset) + be16(streams) + be16(0))


def mdpr(number, name, mime, tsd, duration=1000, max_packet=8000):
    body = (be16(0) + be16(number) + be32(100000) * 2 + be32(max_packet) + be32(1000) + be32(0) * 2 +
            be32(duration) + bytes([len(name)]) + name + bytes([len(mime)]) + mime + be32(len(tsd)) + tsd)
    return chunk(b"MDPR", body)


def cont(title=b"", author=b"", copyright=b"", comment=b""):
    return chunk(b"CONT", be16(0) + b"".join(be16(len(s)) + s for s in (title, author, copyright, comment)))


def ra4_header(codec, h, F, s, rate, sample_rate, channels, interleaver, flavor=0, coded=0, config=b""):
    """A version 4 RealAudio header; `config` is the codec data (u32 length + bytes)."""
    head = (b".ra\xfd" + be16(4) + be16(0) + b".ra4" + be32(0) + be16(4) + be32(0) + be16(flavor) + be32(coded) +
            be32(0) + be32(rate) + be32(0) + be16(h) + be16(F) + be16(s) + be16(0) + be16(sample_rate) + be16(0) +
            be16(16) + be16(channels) + bytes([4]) + interleaver + bytes([4]) + codec + b"\x00\x07\x00")
    assert len(head) == 69, len(head)
    head += be32(len(config)) + config
    return head[:18] + be32(len(head) - 16) + head[22:]


def ra5_header(codec, h, F, s, rate, sample_rate, channels, interleaver, two_row, flavor=0, coded=0, config=b"",
               table=None):
    head = (b".ra\xfd" + be16(5) + be16(0) + b".ra5" + be32(0) + be16(5) + be32(0) + be16(flavor) + be32(coded) +
            be32(0) + be32(rate) + be32(0) + be16(h) + be16(F) + be16(s) + be16(0) + be16(0) + be16(sample_rate) +
            be16(0) + be16(sample_rate) + be16(0) + be16(16) + be16(channels) + interleaver + codec +
            bytes([two_row, 0, 0, 1 if table else 0]))
    assert len(head) == 74, len(head)
    if table:
        head += b"".join(be16(v) for v in table)
    head += be32(len(config)) + config
    return head[:18] + be32(len(head) - 16) + head[22:]


def write(name, data):
    with open(name, "wb") as f:
        f.write(data)


def rm_file(headers, streams, pkts, indexes=(), title=b""):
    """A RealMedia file: .RMF, PROP, CONT, the MDPRs, one DATA chunk, INDX chunks built
    from (stream, [(packet number, time)]) over the packet positions."""
    head = b"".join(headers)
    pre = rmf(3 + len(streams)) + prop(1000, 0, 0, len(streams)) + cont(title) + b"".join(streams)
    data_pos = len(pre)
    offs, p = [], data_pos + 18
    for x in pkts:
        offs.append(p)
        p += len(x)
    out = pre + data_chunk(pkts)
    for stream, marks in indexes:
        out += indx_chunk(stream, [(t, offs[i], i) for i, t in marks])
    return out


def main():
    src = open("rv10_ac3.rm", "rb").read()
    chunks = read_chunks(src)
    heads = {c: b for c, b in chunks if c != b"DATA"}
    mdprs = [b for c, b in chunks if c == b"MDPR"]
    pkts = read_packets([b for c, b in chunks if c == b"DATA"][0])

    # --- multi_data.rm -----------------------------------------------------------
    info = mdpr(2, b"fileinfo", b"logical-fileinfo", be32(0) * 3 + b"\x00\x00\x00\x01", duration=0)
    pre_wo_prop = rmf(5, short=True)
    cont_b = [b for c, b in chunks if c == b"CONT"][0]
    body = [packet(*x) for x in pkts]
    third = len(body) // 3
    parts = [body[:third], body[third:]]
    # Layout: header chunks, DATA (header only) -> DATA(part 0) -> DATA(part 1), INDX x2.
    prop_len = 50
    head_len = len(pre_wo_prop) + prop_len + len(cont_b) + sum(len(m) for m in mdprs) + len(info)
    d0 = head_len
    d1 = d0 + 18
    d2 = d1 + 18 + sum(len(x) for x in parts[0])
    end = d2 + 18 + sum(len(x) for x in parts[1])
    offs, p = [], d1 + 18
    for i, x in enumerate(body):
        if i == third:
            p = d2 + 18
        offs.append(p)
        p += len(x)
    vkeys = [(pkts[i][1], offs[i], i) for i in range(len(pkts)) if pkts[i][0] == 0 and pkts[i][2] & 2]
    akeys = [(pkts[i][1], offs[i], i) for i in range(len(pkts)) if pkts[i][0] == 1][::8]
    ix1 = end
    ix2 = ix1 + 20 + 14 * len(vkeys)
    out = (pre_wo_prop + prop(1010, ix1, d0, 3) + cont_b + b"".join(mdprs) + info +
           data_chunk([], d1, header_only=True) + data_chunk(parts[0], d2) + data_chunk(parts[1]) +
           indx_chunk(0, vkeys, ix2, header_only=True) + indx_chunk(1, akeys))
    write("multi_data.rm", out)

    # --- bare RealAudio ------------------------------------------------------------
    src2 = open("rv20_144.rm", "rb").read()
    c2 = read_chunks(src2)
    frames = [x[3] for x in read_packets([b for c, b in c2 if c == b"DATA"][0]) if x[0] == 1]
    frames = frames[:25]
    strings = b"".join(bytes([len(s)]) + s for s in (b"Bare Title", b"Bare Author", b"(c) 2026", b"v3 file"))
    v3 = be16(0) * 4 + be16(60000) + be32(20 * len(frames)) + strings + b"\x00\x04lpcJ"
    write("ra3.ra", b".ra\xfd" + be16(3) + be16(len(v3)) + v3 + b"".join(frames))
    v4 = ra4_header(b"lpcJ", 1, 20, 20, 60000, 8000, 1, b"Int0", flavor=0, coded=20)
    write("ra4.ra", v4 + b"".join(frames))

    # --- cook, two-row interleaved -----------------------------------------------------
    h, F, s = 4, 64, 32
    blocks = 2
    cook_cfg = bytes([1, 0, 0, 1, 1, 0, 0, 16])  # mono, 256 samples a frame, 16 sub-bands
    v5 = ra5_header(b"cook", h, F, s, 60 * 8000, 44100, 1, b"genr", 1, flavor=2, coded=F, config=cook_cfg)
    sub = []
    for b in range(blocks):
        for j in range(h * F // s):
            sub.append(bytes([b * 16 + j]) * s)
    payloads = [b"".join(sub[i * (F // s):(i + 1) * (F // s)]) for i in range(blocks * h)]
    write("ra5.ra", v5 + b"".join(payloads))
    cook_pkts = [packet(0, (i // h) * 400, 2 if i % h == 0 else 0, pl) for i, pl in enumerate(payloads)]
    write("cook.rm", rm_file([], [mdpr(0, b"Audio", b"audio/x-pn-realaudio", v5)], cook_pkts))

    # --- sipr, 20-bit blocks -------------------------------------------------------------
    h, F = 6, 40
    nib = []
    for j in range(96):
        nib += [j >> 4, j & 15, 15, 0, 15]
    block = bytes(nib[2 * i] | nib[2 * i + 1] << 4 for i in range(len(nib) // 2))
    v4s = ra4_header(b"sipr", h, F, F, 60 * 2000, 8000, 1, b"sipr", flavor=0, coded=F)
    sp = [packet(0, 0, 2 if i == 0 else 0, block[i * F:(i + 1) * F]) for i in range(h)]
    write("sipr.rm", rm_file([], [mdpr(0, b"Audio", b"audio/x-pn-realaudio", v4s)], sp))

    # --- raac: two units a packet -------------------------------------------------------
    asc = bytes([0x12, 0x10])
    v5a = ra5_header(b"raac", 1, 0, 0, 0, 44100, 2, b"vbrf", 0, config=b"\x02" + asc)
    ap = []
    for i in range(4):
        u1, u2 = bytes([0x21, i]) * 10, bytes([0x42, i]) * 7
        ap.append(packet(0, i * 46, 2, be16(32) + be16(len(u1)) + be16(len(u2)) + u1 + u2))
    write("raac.rm", rm_file([], [mdpr(0, b"Audio", b"audio/x-pn-realaudio", v5a)], ap))

    # --- RealVideo packet types -------------------------------------------------------------
    vido = be32(34) + b"VIDO" + b"RV20" + be16(64) + be16(48) + be16(12) + be16(0) * 2 + be32(10 << 16) + \
        be32(8) + be32(0x20103001)

    def num(v):
        return be16(0x4000 | v) if v < 0x4000 else be32(v)

    def part(typ, count, number, total, off, seq, data):
        hdr = bytes([typ << 6 | count >> 1, (count & 1) << 7 | number]) + num(total) + num(off) + bytes([seq])
        return hdr + data

    f0 = bytes(range(200)) * 2
    f1 = [bytes([0x10 + k]) * (100 + 10 * k) for k in range(3)]
    f1_total = sum(len(x) for x in f1)
    f2, f3 = b"\x33" * 50, b"\x44" * 70
    vp = [
        packet(0, 0, 2, bytes([0x40, 0]) + f0),
        packet(0, 100, 0, part(0, 3, 1, f1_total, 0, 1, f1[0])),
        packet(0, 100, 0, part(0, 3, 2, f1_total, len(f1[0]), 1, f1[1])),
        packet(0, 100, 0, part(2, 3, 3, f1_total, len(f1[2]), 1, f1[2])),
        packet(0, 200, 0, bytes([0xC0]) + num(len(f2)) + num(200) + bytes([2]) + f2 +
               bytes([0xC0]) + num(len(f3)) + num(300) + bytes([3]) + f3),
        packet(0, 400, 2, bytes([0x40, 4]) + f0[:99]),
    ]
    write("rv_multi.rm", rm_file([], [mdpr(0, b"Video", b"video/x-pn-realvideo", vido)], vp,
                                 indexes=[(0, [(0, 0), (5, 400)])]))


main()
