#!/bin/sh
# Makes the hour-long Matroska file bench_mkv reads (64x48 H.264 at 25 fps
# and AAC), at $1 or /tmp/keloff_bench_long.mkv. Needs Debian's ffmpeg.
set -eu
out=${1:-/tmp/keloff_bench_long.mkv}
ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=3600 \
  -f lavfi -i sine=frequency=440:sample_rate=22050:duration=3600 \
  -c:v libx264 -preset ultrafast -g 50 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 24k "$out"
