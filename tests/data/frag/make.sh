#!/bin/sh
# Fragmented MP4 fixtures (DASH, PIFF, smooth streaming, a "sidx" file,
# Common Encryption), made with Debian's ffmpeg, with ffprobe's view
# beside each (FILE.probe, see ../probe.py). Two seconds, key frames each
# second, so every file has a few fragments.
set -eu
F="ffmpeg -v error -y -bitexact"
V="-f lavfi -i testsrc=size=160x120:rate=25:duration=2"
A="-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2"
X264="-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p"
FRAG="-movflags +frag_keyframe+empty_moov+default_base_moof"

$F $V $A $X264 -c:a aac -b:a 32k $FRAG -brand dash dash.mp4
$F $V $A $X264 -c:a aac -b:a 32k $FRAG -brand piff piff.mp4
# No "mfra" (skip_trailer): seeking must use the segment index.
$F $V $X264 $FRAG+global_sidx+skip_trailer -brand dash sidx.mp4
$F $V $X264 -f ismv smooth.ismv
# A "sidx" per track before every fragment (DASH without global_sidx), no
# "mfra": tiny, two tracks, three fragments.
$F -f lavfi -i testsrc=size=32x32:rate=5:duration=3 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=3 \
    -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p -c:a aac -b:a 8k $FRAG+dash+skip_trailer -brand dash segsidx.mp4
# ffmpeg's own fragmented brands ("iso5", "iso6"): fragmented by its
# movie-extends box, not by a brand.
$F -f lavfi -i testsrc=size=32x32:rate=5:duration=3 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=3 \
    -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p -c:a aac -b:a 8k $FRAG iso5.mp4
# (ffmpeg's encryption writes "senc" only in the "moov", none per fragment,
# so the encrypted fragment cases are built in the tests instead.)
python3 ../probe.py dash.mp4 piff.mp4 sidx.mp4 smooth.ismv segsidx.mp4 iso5.mp4
# Several "trun" boxes per "traf" (CMAF audio packagers), and the F4V layout
# ("mdat" before each "moof", explicit base data offsets): rewritten from
# ffmpeg's fragments by ../mp4/layouts.py.
$F $V $A $X264 -c:a aac -b:a 32k -movflags +frag_keyframe+empty_moov+default_base_moof+skip_trailer frag.mp4
python3 ../mp4/layouts.py multi_trun frag.mp4 multi_trun.mp4
python3 ../mp4/layouts.py f4v frag.mp4 f4v_base.mp4
# The runs again, with a "sdtp" per traf that alone tells the key frames.
python3 ../mp4/layouts.py sdtp frag.mp4 sdtp_runs.mp4
rm -f frag.mp4
PROBE_IGNORE_EDITLIST=1 python3 ../probe.py multi_trun.mp4 f4v_base.mp4 sdtp_runs.mp4
# Samples in the "moov" and more in fragments after it (fragmenting without
# an empty "moov"; with its "mfra").
$F -f lavfi -i testsrc=size=160x120:rate=25:duration=3 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 \
    $X264 -c:a aac -b:a 32k -movflags +frag_keyframe moov_frag.mp4
PROBE_IGNORE_EDITLIST=1 python3 ../probe.py moov_frag.mp4
# H.264 with B-frames in fragments ("trun" composition offsets); the
# prober's pts beside it (FILE.pts: "pts,dts" a line), as for
# ../mp4/h264_bframes.mp4.
$F -f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v libx264 -preset medium -g 25 -bf 3 -b_strategy 2 \
    -pix_fmt yuv420p -movflags +frag_keyframe+empty_moov+default_base_moof -brand dash frag_bframes.mp4
PROBE_IGNORE_EDITLIST=1 python3 ../probe.py frag_bframes.mp4
ffprobe -v error -ignore_editlist 1 -show_entries packet=pts,dts -of csv=p=0 frag_bframes.mp4 > frag_bframes.mp4.pts
# Track fragments with neither base flag ("omit_tfhd_offset"): the second
# traf's data offsets count from the end of the first traf's data.
$F -f lavfi -i testsrc=size=32x32:rate=5:duration=2 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=2 \
    -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p -c:a aac -b:a 8k \
    -movflags +frag_keyframe+empty_moov+omit_tfhd_offset+skip_trailer -brand dash omit_base.mp4
PROBE_IGNORE_EDITLIST=1 python3 ../probe.py omit_base.mp4
# A fragment per frame: ffmpeg's "tfra" then lists every fragment, key
# frame or not (seeking must pass over the others).
$F -f lavfi -i testsrc=size=32x32:rate=5:duration=4 -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p \
    -movflags +empty_moov+frag_every_frame+default_base_moof -brand dash every_frame.mp4
# Each "mdat" before its "moof" with the "moof" still the base: negative
# data offsets (rewritten by ../mp4/layouts.py).
$F -f lavfi -i testsrc=size=32x32:rate=5:duration=3 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=3 \
    -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p -c:a aac -b:a 8k \
    -movflags +frag_keyframe+empty_moov+default_base_moof+skip_trailer -brand dash frag.mp4
python3 ../mp4/layouts.py mdat_first frag.mp4 mdat_first.mp4
rm -f frag.mp4
PROBE_IGNORE_EDITLIST=1 python3 ../probe.py mdat_first.mp4
# A run of no samples before every run of frag_bframes.mp4 (its "tfra"
# entries then name the end of the empty run; ../mp4/layouts.py).
python3 ../mp4/layouts.py empty_runs frag_bframes.mp4 empty_runs.mp4
PROBE_IGNORE_EDITLIST=1 python3 ../probe.py empty_runs.mp4
