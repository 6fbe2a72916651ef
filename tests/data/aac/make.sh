#!/bin/sh
# ADTS fixtures from ffmpeg's native AAC encoder (a second each), with
# ffprobe's packets beside each (FILE.probe, see ../probe.py).
set -eu
F="ffmpeg -v error -y -bitexact"
S="sine=frequency=440:duration=1"
$F -f lavfi -i "$S:sample_rate=44100" -ac 2 -c:a aac -b:a 96k -aac_ms 1 -f adts lc_stereo_44k.aac
$F -f lavfi -i "$S:sample_rate=22050" -ac 1 -c:a aac -b:a 32k -aac_tns 1 -f adts mono_22k_tns.aac
$F -f lavfi -i "$S:sample_rate=48000" -af "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0" -c:a aac -b:a 192k -aac_is 1 -f adts surround_48k_is.aac
$F -f lavfi -i "anoisesrc=d=1:r=8000" -ac 1 -c:a aac -b:a 16k -aac_pns 1 -aac_coder twoloop -f adts mono_8k_pns.aac
# An ID3v2 tag in front (ffmpeg writes one for -f adts -write_id3v2 1) and an ID3v1 "TAG" trailer.
$F -f lavfi -i "$S:sample_rate=44100" -ac 2 -c:a aac -b:a 64k -f adts -write_id3v2 1 -metadata title=Front id3v2.aac
$F -f lavfi -i "$S:sample_rate=44100" -ac 2 -c:a aac -b:a 64k -f adts tag_trailer.aac
printf 'TAG%-125s' "Trailer" >> tag_trailer.aac
# Timed metadata: an ID3v2 tag in front, the first frame, another tag, the
# other frames (as HLS and broadcast streams carry it; ffmpeg writes no such
# layout, so the stereo file is rewritten).
python3 -c "
d = open('lc_stereo_44k.aac', 'rb').read()
fr, at = [], 0
while at + 7 <= len(d) and d[at] == 0xFF and d[at + 1] & 0xF6 == 0xF0:
    n = (d[at + 3] & 3) << 11 | d[at + 4] << 3 | d[at + 5] >> 5
    fr.append(d[at:at + n]); at += n
def id3(text):
    body = b'TXXX' + (len(text) + 1).to_bytes(4, 'big') + b'\\0\\0\\3' + text
    n = len(body)
    return b'ID3\\4\\0\\0' + bytes([n >> 21 & 127, n >> 14 & 127, n >> 7 & 127, n & 127]) + body
open('id3_between.aac', 'wb').write(id3(b'start') + fr[0] + id3(b'timed metadata') + b''.join(fr[1:]))
"
# 7350 Hz, the rate of sampling frequency index 12.
$F -f lavfi -i "$S:sample_rate=7350" -ac 1 -c:a aac -b:a 12k -f adts mono_7350.aac
# CRC-protected frames (protection_absent 0, 9-byte headers), which ffmpeg
# does not write: a 96 kHz stream rewritten, the CRC-16 (0x8005, from
# 0xFFFF) over the header and the raw data block.
$F -f lavfi -i "$S:sample_rate=96000" -t 0.25 -ac 2 -c:a aac -b:a 64k -f adts crc_plain.aac
python3 -c "
d = open('crc_plain.aac', 'rb').read()
out, at = b'', 0
def crc16(b):
    c = 0xFFFF
    for x in b:
        c ^= x << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x8005) & 0xFFFF if c & 0x8000 else (c << 1) & 0xFFFF
    return c
while at + 7 <= len(d):
    n = (d[at + 3] & 3) << 11 | d[at + 4] << 3 | d[at + 5] >> 5
    f = d[at:at + n]; at += n
    h = bytearray(f[:7]); h[1] &= 0xFE; m = n + 2
    h[3] = (h[3] & 0xFC) | (m >> 11); h[4] = (m >> 3) & 0xFF; h[5] = (h[5] & 0x1F) | ((m & 7) << 5)
    c = crc16(bytes(h) + f[7:])
    out += bytes(h) + bytes([c >> 8, c & 255]) + f[7:]
open('crc_96k.aac', 'wb').write(out)
"
rm -f crc_plain.aac
# (ffmpeg's main-profile encoder writes no prediction data, even with
# -aac_pred 1, so the prediction case is a built block in the tests.)
python3 ../probe.py *.aac
