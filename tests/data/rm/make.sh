#!/bin/sh
# RealMedia fixtures made with Debian's ffmpeg (RealVideo 1.0 / 2.0 with
# AC-3 or RealAudio 1.0 audio), the layouts ffmpeg does not write built from
# them by build.py, and the reference prober's view beside each (FILE.probe).
set -eu
cd "$(dirname "$0")"
F="ffmpeg -v error -y -bitexact"
$F -f lavfi -i testsrc=size=160x112:rate=10:duration=1 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 \
    -c:v rv10 -g 5 -c:a ac3 -b:a 64k -metadata title="Test Title" -metadata author="An Author" \
    -metadata copyright="(c) Nobody" -metadata comment="A comment" -f rm rv10_ac3.rm
$F -f lavfi -i testsrc=size=160x112:rate=10:duration=1 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 \
    -ac 1 -c:v rv20 -g 5 -c:a real_144 -f rm rv20_144.rm
# Key frames at uneven times, no INDX chunk (ffmpeg writes none): the video
# stream's key-frame table comes from a scan of the packet headers.
$F -f lavfi -i testsrc=size=64x48:rate=10:duration=4 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=4 \
    -ac 1 -c:v rv20 -g 1000 -force_key_frames 0,0.7,1.1,2.3,2.4,3.6 -c:a real_144 -f rm keys.rm
python3 build.py
# The reference prober reads these; it misreads the header-only DATA chunk of
# multi_data.rm and finds no cook codec data in the bare ra5.ra.
python3 ../probe.py rv10_ac3.rm rv20_144.rm keys.rm cook.rm sipr.rm raac.rm rv_multi.rm ra3.ra ra4.ra
