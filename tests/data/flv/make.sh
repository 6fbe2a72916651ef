#!/bin/sh
# FLV fixtures, made with Debian's ffmpeg, and the reference prober's view
# beside each (FILE.probe, see ../probe.py). Small on purpose: about a second
# of 160x120 video and/or audio. The layouts ffmpeg does not write (no
# onMetaData, odd PreviousTagSize values, many script tags) are rewritten from
# its output by rewrite.py.
set -eu
F="ffmpeg -v error -y -bitexact"
V="-f lavfi -i testsrc=size=160x120:rate=25:duration=1"
A="-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1"
X264="-c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p"

$F $V $A $X264 -bf 0 -c:a aac -b:a 48k h264_aac.flv
$F $V $A $X264 -bf 0 -c:a aac -b:a 48k -flvflags add_keyframe_index h264_aac_kfi.flv
$F $V -c:v libx264 -preset medium -g 12 -bf 2 -pix_fmt yuv420p h264_bframes.flv
# The prober's presentation and decode times of its frames (FILE.pts: "pts,dts" a line, milliseconds).
ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 h264_bframes.flv > h264_bframes.flv.pts
$F $V $A -c:v flv -g 10 -q:v 8 -c:a libmp3lame -b:a 64k -ar 22050 flv1_mp3.flv
$F $A -c:a libmp3lame -b:a 64k mp3_only.flv
$F $A -c:a aac -b:a 48k aac_only.flv
$F -f lavfi -i sine=frequency=440:sample_rate=11025:duration=1 -c:a pcm_s16le pcm_11025.flv
$F -f lavfi -i sine=frequency=440:sample_rate=22050:duration=1 -ac 2 -c:a adpcm_swf adpcm_22050.flv
$F -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a pcm_u8 pcm_u8_44100.flv
$F -f lavfi -i sine=frequency=440:sample_rate=16000:duration=1 -c:a libspeex speex.flv
$F -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a nellymoser nelly_44100.flv
$F -f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.3 -c:a libmp3lame -b:a 32k -metadata title="Ünïcode Title" \
    -metadata artist="Some Artist" -metadata album="An Album" -metadata genre="Rock" -metadata date=2021 tagged.flv

python3 rewrite.py
# ffprobe stops at a PreviousTagSize that disagrees; odd_prevsize.flv holds
# the packets of h264_aac.flv.
python3 ../probe.py $(ls *.flv | grep -v odd_prevsize)
