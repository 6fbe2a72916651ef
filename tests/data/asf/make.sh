#!/bin/sh
# ASF fixtures, made with Debian's ffmpeg, and the reference prober's packets
# beside each (FILE.probe, see ../probe.py). Small on purpose: a second or two
# of 160x120 video and/or audio.
set -eu
F="ffmpeg -v error -y -bitexact"
V="-f lavfi -i testsrc=size=160x120:rate=25:duration=2"
A="-f lavfi -i sine=frequency=440:sample_rate=22050:duration=2"

# WMV2 + WMAv2 with a title, an author and extended metadata.
$F $V $A -c:v wmv2 -g 10 -b:v 100k -c:a wmav2 -b:a 32k \
    -metadata title="Clip Title" -metadata author="The Author" -metadata album="An Album" \
    -metadata genre="Ambient" -metadata year=2010 -metadata track=3 wmv2_wmav2.wmv
# WMAv2 only: many small packets, no video so seeks go by proportion.
$F $A -c:a wmav2 -b:a 32k wmav2.wma
# WMV1 + WMAv1, six seconds: its simple index has enough entries to seek by.
$F -f lavfi -i testsrc=size=128x96:rate=15:duration=6 -f lavfi -i sine=frequency=440:sample_rate=11025:duration=6 \
    -c:v wmv1 -g 15 -b:v 40k -c:a wmav1 -b:a 24k wmv1_wmav1.wmv
# MS-MPEG-4 v3 in ASF, with no audio.
$F $V -c:v msmpeg4 -g 10 -b:v 80k msmpeg4.asf
# Packets holding several payloads each (small audio frames at a big packet size).
$F $A -c:a wmav1 -b:a 24k -packet_size 8000 multi_payload.wma

python3 ../probe.py *.wmv *.wma *.asf

# ffmpeg writes no WM/Picture: two covers (a JPEG and a PNG) and the
# Metadata Library's WM/PartOfSet added to the WMAv2 file by a script.
$F -f lavfi -i testsrc=size=16x16:duration=0.04 -frames:v 1 cover.jpg
$F -f lavfi -i testsrc=size=16x16:duration=0.04 -frames:v 1 cover.png
python3 add_pictures.py wmav2.wma cover.jpg cover.png pictures.wma
rm -f cover.jpg cover.png
cp wmav2.wma.probe pictures.wma.probe

# A side-car index: the Simple Index object of wmv1_wmav1.wmv cut into its own
# file, and the media file without it.
python3 cut_index.py wmv1_wmav1.wmv sidecar.wmv
cp wmv1_wmav1.wmv.probe sidecar.wmv.probe

# An Index object in place of the Simple Index (other encoders write one).
python3 to_index_object.py wmv1_wmav1.wmv index_object.wmv
cp wmv1_wmav1.wmv.probe index_object.wmv.probe

# Audio spread as Windows Media encoders write it (ffmpeg writes a span of 1):
# a WMAv2 file whose 224-byte media objects are each one block of 7 virtual
# packets of 32 bytes in 8-byte chunks, interleaved by a script. ffprobe
# undoes the spreading: the spread file's packets must equal the source's.
$F $A -c:a wmav2 -b:a 38600 spread_src.wma
python3 spread.py spread_src.wma spread.wma 7 32 8
python3 ../probe.py spread_src.wma spread.wma
cmp spread_src.wma.probe spread.wma.probe
rm -f spread_src.wma spread_src.wma.probe

# A stream declared inside an Extended Stream Properties object instead of
# the header (files with more streams than their header lists): the WMAv2
# stream of wmv2_wmav2.wmv moved there by a script. ffprobe lists it first,
# where its declaration now stands.
python3 hide_stream.py wmv2_wmav2.wmv hidden.wmv 2
python3 ../probe.py hidden.wmv

# A capture of a live stream: ffmpeg's asf_stream output without its
# streaming chunk heads. The broadcast flag is set and the Data object keeps
# the size of an empty one (50 bytes, 0 packets): the packets run to the end
# of the file.
$F -f lavfi -i testsrc=size=64x48:rate=10:duration=1.5 -f lavfi -i sine=frequency=440:sample_rate=11025:duration=1.5 \
    -c:v wmv1 -g 10 -b:v 20k -c:a wmav1 -b:a 24k -f asf_stream live_framed.wmv
python3 unframe.py live_framed.wmv live.wmv
rm -f live_framed.wmv
python3 ../probe.py live.wmv
