#!/bin/sh
# MP4-family fixtures, made with Debian's ffmpeg, and the reference prober's
# packets beside each (FILE.csv: stream,pts,dts,duration,size,flags,MD5).
# Small on purpose: a second of 160x120 video and/or a second of audio.
set -eu
F="ffmpeg -v error -y -bitexact"
V="-f lavfi -i testsrc=size=160x120:rate=25:duration=1"
A="-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1"
A2="-f lavfi -i sine=frequency=660:sample_rate=22050:duration=1"
X264="-c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p"

$F $V $A $X264 -bf 0 -c:a aac -b:a 64k -movflags +faststart h264_aac.mp4
$F $V $A $X264 -bf 0 -c:a aac -b:a 64k h264_aac_moovlast.mp4
$F $V -c:v libx264 -preset medium -g 12 -bf 2 -pix_fmt yuv420p h264_bframes.mp4
$F $V -c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=10 -pix_fmt yuv420p -tag:v hvc1 hevc.mp4
$F $V $A -c:v mpeg4 -g 10 -q:v 8 -c:a libmp3lame -b:a 64k mpeg4_mp3.mp4
$F -f lavfi -i testsrc=size=176x144:rate=15:duration=1 $A -ar 8000 -ac 1 -c:v h263 -g 10 -c:a aac -b:a 16k h263_aac.3gp
$F $V $A $X264 -c:a aac -b:a 64k -f mov quicktime.mov
$F $A $A2 -map 0 -map 1 -c:a aac -b:a 48k two_audio.m4a
printf '1\n00:00:00,000 --> 00:00:00,500\nHello\n\n2\n00:00:00,500 --> 00:00:01,000\nWorld\n' > subs.srt
$F $V -i subs.srt $X264 -c:s mov_text timed_text.mp4
rm -f subs.srt
$F $A -c:a aac -b:a 48k audio_only.m4a
$F $A -c:a ac3 -b:a 96k ac3.mp4
# Every frame an IDR: the muxer writes no "stss", so seeking tests the frames themselves.
$F $V -c:v libx264 -preset ultrafast -g 1 -pix_fmt yuv420p h264_intra.mp4
# The "avc3" sample entry (parameter sets may come in the stream), as DASH and HLS packagers write it.
$F $V $X264 -bf 0 -tag:v avc3 avc3.mp4
# Motion JPEG in QuickTime, as cameras record it: no "stss", every frame stands alone.
$F -f lavfi -i testsrc=size=80x60:rate=25:duration=0.4 -c:v mjpeg -q:v 10 mjpeg.mov

# Tags and a PNG cover.
$F -f lavfi -i testsrc=size=32x32:duration=0.04 -frames:v 1 cover.png
$F -f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 -i cover.png -map 0 -map 1 -c:a aac -b:a 32k \
    -c:v copy -disposition:v attached_pic -metadata title="Song Title" -metadata artist="The Artist" \
    -metadata album="An Album" -metadata genre="Rock" -metadata track="3/12" -metadata date="2024" \
    -metadata album_artist="Various" -metadata composer="Composer $(printf '\303\234')" tagged.m4a
rm -f cover.png

# Variable frame rate: 2000 frames 30 and 40 ms apart in turn, so "stts"
# has an entry per frame (a long time-to-sample table for seeking).
$F -f lavfi -i testsrc=size=32x32:rate=25:duration=80 \
    -vf "settb=1/1000,setpts=floor(N/2)*70+mod(N\,2)*30,drawbox=x=0:y=0:w=32:h=32:color=gray:t=fill" \
    -fps_mode passthrough -enc_time_base 1/1000 -video_track_timescale 1000 \
    -c:v libx264 -preset ultrafast -g 50 -bf 0 -pix_fmt yuv420p h264_vfr.mp4

python3 ../probe.py *.mp4 *.3gp *.mov *.m4a

# Layouts ffmpeg does not write, rewritten from its output by layouts.py;
# probed with every sample (no edit list applied), as the library delivers.
$F $V $A -c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=10 -pix_fmt yuv420p -tag:v hvc1 \
    -c:a aac -b:a 32k -f mov hevc_aac.mov
python3 layouts.py terminators hevc_aac.mov qt_terminators.mov
rm -f hevc_aac.mov
PROBE_IGNORE_EDITLIST=1 python3 ../probe.py qt_terminators.mov

# A fragmented brand on files without fragments: read as ordinary files.
$F $V $A $X264 -c:a aac -b:a 32k -brand dash plain_dash.mp4
$F $V $X264 -encryption_scheme cenc-aes-ctr -encryption_key 00112233445566778899aabbccddeeff \
    -encryption_kid 0123456789abcdef0123456789abcdef -brand dash cenc_plain.mp4
PROBE_IGNORE_EDITLIST=1 python3 ../probe.py plain_dash.mp4 cenc_plain.mp4

# The prober's presentation times of the B-frame file (FILE.pts: "pts,dts" a line).
ffprobe -v error -ignore_editlist 1 -show_entries packet=pts,dts -of csv=p=0 h264_bframes.mp4 > h264_bframes.mp4.pts
# HEVC with B-frames, and H.264 with negative composition offsets ("ctts"
# version 1: the B-frames' offsets are below 0), with the prober's
# presentation times beside each.
$F $V -c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=10:bframes=3 -pix_fmt yuv420p \
    -tag:v hvc1 hevc_bframes.mp4
$F $V -c:v libx264 -preset medium -g 12 -bf 2 -pix_fmt yuv420p -movflags negative_cts_offsets h264_negcts.mp4
PROBE_IGNORE_EDITLIST=1 python3 ../probe.py hevc_bframes.mp4 h264_negcts.mp4
for f in hevc_bframes.mp4 h264_negcts.mp4; do
    ffprobe -v error -ignore_editlist 1 -show_entries packet=pts,dts -of csv=p=0 $f > $f.pts
done
