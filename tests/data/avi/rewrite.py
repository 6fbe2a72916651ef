#!/usr/bin/env python3
"""Rewrites ffmpeg's AVI output into other legal layouts: no idx1, absolute
idx1 offsets, JUNK and "rec " lists in movi, OpenDML (super and standard
indexes, an "AVIX" continuation), an "odml" header list without indexes,
bytes after the RIFF chunk, a header-only file, damaged movi bytes, a
DivX DRM stream, an audio stream that starts late (strh start), MP3 timed
by its bytes and "rec " lists with their own idx1 entries."""
import struct


def chunks(d, off, end):
    """(id, body offset, size) of the chunks in d[off:end]."""
    out = []
    while off + 8 <= end:
        cid = d[off:off + 4]
        size = struct.unpack('<I', d[off + 4:off + 8])[0]
        out.append((cid, off + 8, size))
        off += 8 + size + (size & 1)
    return out


def ck(cid, body):
    return cid + struct.pack('<I', len(body)) + body + (b'\0' if len(body) & 1 else b'')


def lst(kind, body):
    return b'LIST' + struct.pack('<I', len(body) + 4) + kind + body


class Avi:
    def __init__(self, path):
        d = open(path, 'rb').read()
        assert d[:4] == b'RIFF' and d[8:12] == b'AVI '
        self.pre = []   # top-level pieces before movi, as bytes
        self.frames = []  # (id, body, flags)
        for cid, body, size in chunks(d, 12, len(d)):
            if cid == b'LIST' and d[body:body + 4] == b'movi':
                movi = body + 4
            elif cid == b'idx1':
                idx = d[body:body + size]
            else:
                self.pre.append(d[body - 8:body + size + (size & 1)])
        flags = [struct.unpack('<I', idx[i + 4:i + 8])[0] for i in range(0, len(idx), 16)]
        for n, (cid, body, size) in enumerate(chunks(d, movi, movi + 0x7fffffff if False else len(d))):
            if cid == b'idx1':
                break
            self.frames.append((cid, d[body:body + size], flags[n]))

    def hdrl(self):
        return self.pre[0]

    def write(self, path, idx1=True, absolute=False, junk=False, rec=False, trailing=b'', hdrl=None,
              pre_extra=b'', drop_movi=False, rec_entries=False):
        head = (hdrl if hdrl is not None else self.hdrl()) + b''.join(self.pre[1:]) + pre_extra
        movi_pos = 12 + len(head) + 8  # position of "movi"
        body = b''
        entries = b''
        frames = [] if drop_movi else self.frames
        for n, (cid, data, fl) in enumerate(frames):
            if junk and n % 3 == 1:
                body += ck(b'JUNK', b'\0' * (n % 5 + 1))
            pos = movi_pos + 4 + len(body)
            piece = ck(cid, data)
            if rec and n % 4 == 0:
                piece = lst(b'rec ', piece)
                if rec_entries:  # the list's own entry (flag 1), as interleaving writers index it
                    entries += b'rec ' + struct.pack('<III', 1, pos if absolute else pos - movi_pos, len(piece) - 8)
                pos += 12
            body += piece
            off = pos if absolute else pos - movi_pos
            entries += cid + struct.pack('<III', fl, off, len(data))
        out = head + lst(b'movi', body)
        if idx1:
            out += ck(b'idx1', entries)
        data = b'RIFF' + struct.pack('<I', len(out) + 4) + b'AVI ' + out + trailing
        open(path, 'wb').write(data)
        return data

    def odml(self, path, split):
        """Two RIFF forms, each movi with a standard index per stream; the
        super indexes replace the JUNK that ffmpeg reserves for them, and the
        "odml" list the JUNK reserved in hdrl."""
        hd = bytearray(self.hdrl())
        # Stream lists: replace each strl's JUNK by an indx of the same size.
        ids = sorted({cid for cid, _, _ in self.frames})
        streams = [i for i in ids]
        supers = {}  # stream id -> position of its indx body in hd
        p = 12
        for cid, body, size in chunks(hd, 12, len(hd)):
            if cid == b'LIST' and hd[body:body + 4] == b'strl':
                for c2, b2, s2 in chunks(hd, body + 4, body + size):
                    if c2 == b'JUNK':
                        hd[b2 - 8:b2 - 4] = b'indx'
                        supers[len(supers)] = b2
            elif cid == b'JUNK':
                dmlh = struct.pack('<I', len(self.frames)) + b'\0' * 244
                hd[body - 8:body + size] = lst(b'odml', ck(b'dmlh', dmlh))
        head = bytes(hd) + b''.join(self.pre[1:])
        parts = [self.frames[:split], self.frames[split:]]
        riffs = []
        pos = 0
        std = {}  # stream number -> list of (ix chunk position, size, duration)
        out = b''
        first_entries = b''
        for k, part in enumerate(parts):
            form_start = pos
            lead = (b'RIFF' + b'\0' * 4 + (b'AVI ' if k == 0 else b'AVIX')) + (head if k == 0 else b'')
            movi_hdr = form_start + len(lead)
            movi_fcc = movi_hdr + 8
            body = b''
            per = {}
            for cid, data, fl in part:
                cpos = movi_fcc + 4 + len(body)
                body += ck(cid, data)
                per.setdefault(cid, []).append((cpos + 8, len(data), fl))
                if k == 0:
                    first_entries += cid + struct.pack('<III', fl, cpos - movi_fcc, len(data))
            for cid in sorted(per):
                num = int(cid[:2])
                base = movi_hdr
                ents = b''.join(struct.pack('<II', dp - base, sz | (0 if fl & 0x10 else 0x80000000))
                                for dp, sz, fl in per[cid])
                ix = struct.pack('<HBBII', 2, 0, 1, len(per[cid]), struct.unpack('<I', cid)[0]) + \
                    struct.pack('<QI', base, 0) + ents
                ixpos = movi_fcc + 4 + len(body)
                body += ck(b'ix' + cid[:2], ix)
                std.setdefault(num, []).append((ixpos, 8 + len(ix), len(per[cid])))
            form = lead + lst(b'movi', body)
            if k == 0:
                form += ck(b'idx1', first_entries)
            form = form[:4] + struct.pack('<I', len(form) - 8) + form[8:]
            out += form
            pos += len(form)
        out = bytearray(out)
        for num, p in supers.items():
            cid = [c for c in ids if int(c[:2]) == num][0]
            hdr = struct.pack('<HBBI', 4, 0, 0, len(std[num])) + cid + b'\0' * 12
            ents = b''.join(struct.pack('<QII', a, b, c) for a, b, c in std[num])
            out[12 + p:12 + p + len(hdr) + len(ents)] = hdr + ents
        open(path, 'wb').write(bytes(out))


def byte_audio(hdrl):
    """hdrl with the first audio stream timed by its bytes: strh scale 1,
    rate nAvgBytesPerSec, sample size 1, nBlockAlign 1 (CBR MP3 as older
    AVI writers lay it out)."""
    h = bytearray(hdrl)
    p = h.find(b'strh')
    while p >= 0 and h[p + 8:p + 12] != b'auds':
        p = h.find(b'strh', p + 4)
    f = h.find(b'strf', p) + 8
    avg = struct.unpack('<I', h[f + 8:f + 12])[0]
    h[p + 8 + 20:p + 8 + 28] = struct.pack('<II', 1, avg)
    h[p + 8 + 44:p + 8 + 48] = struct.pack('<I', 1)
    h[f + 12:f + 14] = struct.pack('<H', 1)
    return bytes(h)


def with_start(hdrl, kind, start):
    """hdrl with the strh start of the first stream of `kind` set."""
    h = bytearray(hdrl)
    p = h.find(b'strh')
    while p >= 0 and h[p + 8:p + 12] != kind:
        p = h.find(b'strh', p + 4)
    h[p + 8 + 28:p + 8 + 32] = struct.pack('<I', start)
    return bytes(h)


x = Avi('xvid_mp3.avi')
x.write('noidx.avi', idx1=False)
x.write('absolute.avi', absolute=True)
x.write('trailing.avi', trailing=b'\x55' * 777)
x.write('header_only.avi', idx1=False, drop_movi=True)
x.odml('odml.avi', split=25)
# Audio 10 MP3 frames (0.52 s) after the video, said by its strh start.
x.write('delayed.avi', hdrl=with_start(x.hdrl(), b'auds', 10))
x.write('cbr_bytes.avi', hdrl=byte_audio(x.hdrl()))
d = bytearray(x.write('damaged.avi', idx1=False))
mid = len(d) // 2
d[mid:mid + 600] = bytes((i * 37 + 11) & 0xFF for i in range(600))
open('damaged.avi', 'wb').write(bytes(d))

m = Avi('mjpeg_pcm.avi')
m.write('junk_rec.avi', junk=True, rec=True)
m.write('rec_entries.avi', rec=True, rec_entries=True)

h = Avi('h264_aac.avi')
hd = bytearray(h.hdrl())
# "odml" list with its header but no super index anywhere.
for cid, body, size in chunks(hd, 12, len(hd)):
    if cid == b'JUNK':
        hd[body - 8:body + size] = lst(b'odml', ck(b'dmlh', struct.pack('<I', len(h.frames)) + b'\0' * 244))
h.write('odml_noindx.avi', hdrl=bytes(hd))
h.odml('odml_h264.avi', split=40)
