#!/bin/sh
# Makes the committed fixtures and records the reference prober's view of
# them beside each file. Needs python3 and Debian's ffmpeg (ffprobe); the
# tests themselves need neither. Each family keeps its own script in
# tests/data/<family>/make.sh; this runs them all.
set -eu
cd "$(dirname "$0")"

# probe FILE: the packets as ffprobe sees them, one CSV line each:
# stream_index,pts,dts,duration,size,flags,MD5:hash
probe() {
    ffprobe -v error -show_packets -show_data_hash MD5 -of csv=p=0 \
        -show_entries packet=stream_index,pts,dts,duration,size,flags,data_hash "$1" > "$1.csv"
}

# QCP: no encoder writes it, so the sample is built.
python3 make_qcp_sample.py sample.qcp
probe sample.qcp

for script in */make.sh; do
    [ -f "$script" ] || continue
    echo "== $script"
    (cd "$(dirname "$script")" && sh ./make.sh)
done
