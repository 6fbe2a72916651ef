#!/bin/sh
# FLAC fixtures from ffmpeg, with ffprobe's packets beside each.
set -eu
F="ffmpeg -v error -y -bitexact"
$F -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1" -ac 2 -c:a flac -sample_fmt s16 stereo_16bit.flac
$F -f lavfi -i "sine=frequency=440:sample_rate=96000:duration=0.5" -ac 1 -c:a flac -sample_fmt s32 -bits_per_raw_sample 24 mono_24bit.flac
$F -f lavfi -i testsrc=size=32x32:duration=0.04 -frames:v 1 cover.png
$F -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=0.5" -i cover.png -map 0 -map 1 -c:a flac -c:v copy \
    -disposition:v attached_pic -metadata title="Song" -metadata ARTIST="Artist" -metadata album="Album" \
    -metadata date="2024-05-01" -metadata TRACKNUMBER="3/12" -metadata genre="Rock" tagged.flac
rm -f cover.png
# An ID3v2 tag of 1 KB in front.
python3 -c "
import sys
body = b'TIT2' + (1014 - 10).to_bytes(4, 'big') + b'\0\0' + b'\3' + b'x' * (1014 - 11)
size = len(body)
ss = bytes([(size >> 21) & 127, (size >> 14) & 127, (size >> 7) & 127, size & 127])
open('id3v2.flac', 'wb').write(b'ID3\4\0\0' + ss + body + open('stereo_16bit.flac', 'rb').read())
"
# STREAMINFO total samples zeroed: the duration comes from the last frame.
python3 -c "
d = bytearray(open('stereo_16bit.flac', 'rb').read())
# fLaC, block header (4), then STREAMINFO: total samples are the low 36 bits at bytes 13..17 of it.
si = 8
d[si + 13] &= 0xF0
for i in range(14, 18): d[si + i] = 0
open('no_total.flac', 'wb').write(bytes(d))
"
# Frames of uneven byte sizes (quiet and loud stretches), 313 of them: every
# frame is sought by a time inside it.
$F -f lavfi -i "anoisesrc=d=10:c=pink:a=0.001:r=8000:seed=7,volume=enable='lt(mod(t,2),0.7)':volume=0.02" -ac 1 -ar 8000 \
    -c:a flac -frame_size 256 seek_varied.flac
# The reference encoder's layout (flac 1.4 from Debian): SEEKTABLE with
# placeholder points, PADDING, 8-bit samples in 3 channels at 11025 Hz (a
# rate the frame header codes in Hz, 16 bits) in blocks of 576.
$F -f lavfi -i "anoisesrc=d=0.6:r=11025:a=0.3:seed=3" -af "pan=3c|c0=c0|c1=0.5*c0|c2=0.25*c0" -c:a pcm_u8 cli.wav
flac -s -f --no-preserve-modtime --blocksize=576 -S 3x -S X -S X --padding=300 -T TITLE=Clï --channel-map=none -o cli_11025_3ch.flac cli.wav
rm -f cli.wav
python3 ../probe.py *.flac
