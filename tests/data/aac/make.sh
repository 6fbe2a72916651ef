#!/bin/sh
# ADTS fixtures from ffmpeg's native AAC encoder (a second each), with
# ffprobe's packets beside each (FILE.probe, see ../probe.py).
set -eu
F="ffmpeg -v error -y -bitexact"
S="sine=frequency=440:duration=1"
$F -f lavfi -i "$S:sample_rate=44100" -ac 2 -c:a aac -b:a 96k -aac_ms 1 -f adts lc_stereo_44k.aac
$F -f lavfi -i "$S:sample_rate=22050" -ac 1 -c:a aac -b:a 32k -aac_tns 1 -f adts mono_22k_tns.aac
$F -f lavfi -i "$S:sample_rate=48000" -af "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0" -c:a aac -b:a 192k -aac_is 1 -f adts surround_48k_is.aac
$F -f lavfi -i "anoisesrc=d=1:r=8000" -ac 1 -c:a aac -b:a 16k -aac_pns 1 -aac_coder twoloop -f adts mono_8k_pns.aac
# An ID3v2 tag in front (ffmpeg writes one for -f adts -write_id3v2 1) and an ID3v1 "TAG" trailer.
$F -f lavfi -i "$S:sample_rate=44100" -ac 2 -c:a aac -b:a 64k -f adts -write_id3v2 1 -metadata title=Front id3v2.aac
$F -f lavfi -i "$S:sample_rate=44100" -ac 2 -c:a aac -b:a 64k -f adts tag_trailer.aac
printf 'TAG%-125s' "Trailer" >> tag_trailer.aac
# (ffmpeg's main-profile encoder writes no prediction data, even with
# -aac_pred 1, so the prediction case is a built block in the tests.)
python3 ../probe.py *.aac
