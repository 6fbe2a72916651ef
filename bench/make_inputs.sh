#!/bin/sh
# Makes the large benchmark inputs with Debian's ffmpeg into DIR (default
# $KELOFF_BENCH_DIR), outside the tree: nothing here is committed. The
# benchmarks read the files from $KELOFF_BENCH_DIR.
# Usage: make_inputs.sh [DIR]
#   hour.{mp4,mkv,flv,avi,asf}  an hour of 64x48 H.264 at 25 fps + 22.05 kHz AAC
#   hour_frag.mp4               the MP4 hour fragmented (a fragment per key frame)
#   hour.rm                     the same hour as RV10 + AC-3 (ffmpeg writes no
#                               H.264 or AAC into RealMedia)
#   hour.aac                    the hour's AAC as ADTS
#   hour8k.flac, 5min.flac      an hour of 8 kHz mono, 5 minutes of 44.1 kHz stereo
#   5min.mp4                    5 minutes of 320x240 H.264 (a key frame every 2 s) + AAC
#   1min.*, 10min.*             the first minute and ten minutes of each hour file
#                               (stream copies; hour8k.flac for .flac), for bench_growth
#   1m.m4a                      1,000,000 AAC frames (8 kHz mono) in MP4
#   hd1min.mp4                  a minute of 1280x720 H.264 at 6 Mbit/s + 128 kbit/s AAC
#                               (frames of the size a phone records, ~25 KB of video)
#   100k.srt                    100,000 SubRip cues
# Existing files are kept; delete one to make it again.
set -eu
dir=${1:-${KELOFF_BENCH_DIR:-}}
[ -n "$dir" ] || { echo "usage: $0 DIR (or set KELOFF_BENCH_DIR)" >&2; exit 2; }
mkdir -p "$dir"
cd "$dir"
# ff OUT ARGS...: ffmpeg into OUT through a temporary name (same extension),
# so that a failed or interrupted run leaves no half-made file behind.
ff() {
    out=$1
    shift
    ffmpeg -nostdin -v error -y "$@" "tmp.$out" && mv "tmp.$out" "$out"
}
src_v="-f lavfi -i testsrc=size=64x48:rate=25:duration=3600"
src_a="-f lavfi -i sine=frequency=440:sample_rate=22050:duration=3600"

# One encode, then stream copies into each container.
[ -s hour.mkv ] || ff hour.mkv $src_v $src_a -c:v libx264 -preset ultrafast -g 50 -bf 0 -pix_fmt yuv420p \
    -c:a aac -b:a 24k
[ -s hour.mp4 ] || ff hour.mp4 -i hour.mkv -c copy
[ -s hour_frag.mp4 ] || ff hour_frag.mp4 -i hour.mkv -c copy -movflags frag_keyframe+empty_moov
[ -s hour.flv ] || ff hour.flv -i hour.mkv -c copy
[ -s hour.avi ] || ff hour.avi -i hour.mkv -c copy -bsf:v h264_mp4toannexb
[ -s hour.asf ] || ff hour.asf -i hour.mkv -c copy -f asf
[ -s hour.aac ] || ff hour.aac -i hour.mkv -map 0:a -c copy -f adts
[ -s hour.rm ] || ff hour.rm $src_v -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3600 \
    -c:v rv10 -g 50 -b:v 40k -c:a ac3 -b:a 64k

[ -s hour8k.flac ] || ff hour8k.flac -f lavfi -i sine=frequency=440:sample_rate=8000:duration=3600 -ac 1 -c:a flac
[ -s 5min.flac ] || ff 5min.flac -f lavfi -i sine=frequency=440:sample_rate=44100:duration=300 -ac 2 -c:a flac

[ -s 5min.mp4 ] || ff 5min.mp4 -f lavfi -i testsrc=size=320x240:rate=25:duration=300 -f lavfi \
    -i sine=frequency=440:sample_rate=44100:duration=300 -c:v libx264 -preset ultrafast -g 50 -b:v 200k \
    -c:a aac -b:a 64k -shortest

# The growth inputs: the same content cut to 1 and 10 minutes.
for ext in mp4 flv avi asf rm aac flac; do
    src=hour.$ext
    [ $ext = flac ] && src=hour8k.flac
    for len in 1 10; do
        extra=
        [ $ext = asf ] && extra="-f asf"
        [ $ext = aac ] && extra="-f adts"
        [ -s ${len}min.$ext ] || ff ${len}min.$ext -i $src -t $((len * 60)) -c copy $extra
    done
done
# Except Matroska: a stream copy out of hour.mkv adds chroma siting to the
# video track's colour element, which this library drops the track for
# today; the same encode of the shorter span keeps the hour file's layout.
for len in 1 10; do
    [ -s ${len}min.mkv ] || ff ${len}min.mkv -f lavfi -i testsrc=size=64x48:rate=25:duration=$((len * 60)) \
        -f lavfi -i sine=frequency=440:sample_rate=22050:duration=$((len * 60)) -c:v libx264 -preset ultrafast \
        -g 50 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 24k
done

# 1,000,000 AAC frames: an encoded hour (28,125 frames at 8 kHz) repeated by
# stream copy, cut at the millionth frame.
if [ ! -s 1m.m4a ]; then
    ff m4a_part.aac -f lavfi -i sine=frequency=440:sample_rate=8000:duration=3600 -ac 1 -c:a aac -b:a 12k -f adts
    : > m4a_list.txt
    i=0
    while [ $i -lt 36 ]; do echo "file 'm4a_part.aac'" >> m4a_list.txt; i=$((i + 1)); done
    ff 1m.m4a -f concat -safe 0 -i m4a_list.txt -c copy -frames:a 1000000
    rm -f m4a_part.aac m4a_list.txt
fi

[ -s 100k.srt ] || awk 'function t(ms) { return sprintf("%02d:%02d:%02d,%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000) }
BEGIN { for (i = 0; i < 100000; i++) { s = i * 2000 + 500
        printf "%d\n%s --> %s\nCue number %d says hello\n\n", i + 1, t(s), t(s + 1500), i } }' > 100k.srt
[ -s hd1min.mp4 ] || ff hd1min.mp4 -f lavfi -i testsrc2=size=1280x720:rate=30:duration=60 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -c:v libx264 -preset ultrafast -b:v 6M \
    -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k

ls -l
