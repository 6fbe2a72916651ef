#!/bin/sh
# The long inputs of the AAC and FLAC benchmarks, made by Debian's ffmpeg
# (not committed: they are large). Usage: make_aacflac.sh [DIR] (default /tmp)
#   aac_hour.aac      an hour of ADTS AAC-LC, 44.1 kHz stereo, 128 kbit/s
#   flac_hour_8k.flac an hour of 8 kHz mono FLAC (small frames)
#   flac_5min.flac    five minutes of 44.1 kHz stereo FLAC
set -eu
dir=${1:-/tmp}
F="ffmpeg -v error -y -bitexact"
$F -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=3600" -ac 2 -c:a aac -b:a 128k -f adts "$dir/aac_hour.aac"
$F -f lavfi -i "anoisesrc=d=3600:r=8000:a=0.05" -ac 1 -c:a flac "$dir/flac_hour_8k.flac"
$F -f lavfi -i "anoisesrc=d=300:r=44100:a=0.3" -ac 2 -c:a flac -sample_fmt s16 "$dir/flac_5min.flac"
