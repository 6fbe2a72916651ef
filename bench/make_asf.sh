#!/bin/sh
# The hour-long ASF the ASF benchmark reads: 64x48 WMV2 at 15 frames a
# second with WMAv2 audio, made by Debian's ffmpeg. Usage: make_asf.sh OUT
set -eu
out=${1:-asf_hour.wmv}
ffmpeg -v error -y -bitexact -f lavfi -i testsrc=size=64x48:rate=15:duration=3600 \
    -f lavfi -i sine=frequency=440:sample_rate=22050:duration=3600 \
    -c:v wmv2 -g 30 -b:v 24k -c:a wmav2 -b:a 32k "$out"
