#!/bin/sh
# Remakes the subtitle fixtures: ffmpeg writes SubRip, ASS and TTML from one
# hand-written source; the other layouts are written here (or by
# rewrite.py from ffmpeg's output). Each file ffprobe reads gets a .probe.
set -e
cd "$(dirname "$0")"
printf '1\r\n00:00:01,000 --> 00:00:02,500\r\nHello <i>world</i>\r\n\r\n2\r\n00:00:04,000 --> 00:00:06,000\r\nTwo lines\r\nsecond line\r\n\r\n3\r\n00:00:06,000 --> 00:00:07,250\r\nCaf\303\251 \342\202\254\r\n\r\n' > source.srt
ffmpeg -v error -y -i source.srt basic.srt
ffmpeg -v error -y -i source.srt basic.ass
ffmpeg -v error -y -i source.srt basic.ttml
python3 rewrite.py
for f in basic.srt basic.ass bom_utf8.srt utf16le.srt utf16be.srt cp1252.srt lf.srt overlap.srt odd.srt basic.sub basic.smi two_lang.smi basic.mpsub basic.subviewer styles.ass cp1250.srt cp1251.srt two_class.smi; do python3 ../probe.py $f || echo "ffprobe does not read $f"; done
rm -f source.srt
