#!/bin/sh
# AVI fixtures from ffmpeg, rewritten into other legal layouts by rewrite.py,
# with ffprobe's packets beside each.
set -eu
F="ffmpeg -v error -y -bitexact"
V="-f lavfi -i testsrc=size=32x24:rate=10:duration=2"
A="-f lavfi -i sine=frequency=440:sample_rate=22050:duration=1.5"
$F $V $A -c:v mpeg4 -vtag XVID -g 5 -bf 0 -c:a libmp3lame -b:a 32k -ac 1 xvid_mp3.avi
$F $V $A -c:v msmpeg4 -g 8 -c:a libmp3lame -b:a 32k -ac 1 div3_mp3.avi
$F $V $A -c:v libx264 -pix_fmt yuv420p -g 6 -bf 2 -preset ultrafast -c:a aac -b:a 32k -ac 1 h264_aac.avi
$F -f lavfi -i testsrc=size=32x24:rate=5:duration=1 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 \
   -c:v mjpeg -q:v 20 -c:a pcm_s16le mjpeg_pcm.avi
$F $A -c:a libmp3lame -b:a 32k -ac 1 audio_only.avi
$F $V $A -f lavfi -i sine=frequency=880:sample_rate=8000:duration=2 -map 0 -map 1 -map 2 \
   -t 1 -c:v msmpeg4v2 -g 4 -c:a:0 adpcm_ms -c:a:1 pcm_u8 two_audio.avi
python3 rewrite.py
python3 ../probe.py *.avi
