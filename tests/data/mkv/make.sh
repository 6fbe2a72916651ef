#!/bin/sh
# Matroska/WebM fixtures made with Debian's ffmpeg and mkvmerge, and the
# reference prober's view beside each (FILE.probe, see ../probe.py).
# Small on purpose: about a second of 160x120 video and/or of audio.
set -eu
cd "$(dirname "$0")"
F="ffmpeg -v error -y -bitexact"
V="-f lavfi -i testsrc=size=160x120:rate=25:duration=1"
A="-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1"
A48="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1"
X264="-c:v libx264 -preset ultrafast -g 10 -bf 0 -pix_fmt yuv420p"
M="mkvmerge -q --no-date --disable-track-statistics-tags"

# ffmpeg: H.264 + AAC with Cues; HEVC; VP8 + Vorbis and VP9 + Opus WebM.
$F $V $A $X264 -c:a aac -b:a 48k h264_aac.mkv
# H.264 with B-frames: blocks in decode order, their timestamps the
# presentation times; the prober's beside it (FILE.pts: "pts,dts" a line,
# video only, milliseconds).
$F $V $A -c:v libx264 -preset ultrafast -g 10 -bf 2 -b_strategy 0 -pix_fmt yuv420p -c:a aac -b:a 48k h264_bframes.mkv
ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 h264_bframes.mkv > h264_bframes.mkv.pts
$F $V -c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=10:bframes=0 -pix_fmt yuv420p hevc.mkv
$F $V $A -c:v libvpx -g 10 -b:v 100k -c:a libvorbis -q:a 0 vp8_vorbis.webm
$F $V $A48 -c:v libvpx-vp9 -g 10 -b:v 100k -deadline realtime -cpu-used 8 -c:a libopus -b:a 32k vp9_opus.webm
# Live style: written to a pipe, so the Segment and every Cluster have an unknown size and there are no Cues.
$F $V $A48 -c:v libvpx -g 10 -b:v 100k -c:a libopus -b:a 32k -live 1 -cluster_time_limit 200 -f webm - > live.webm
# MP3 audio, MPEG-4 Part 2 video.
$F $V $A -c:v mpeg4 -g 10 -q:v 8 -c:a libmp3lame -b:a 64k mpeg4_mp3.mkv

# mkvmerge: lacing is on by default for audio (Xiph for Vorbis, EBML or fixed for the others).
$M -o h264_aac_mkvmerge.mkv h264_aac.mkv
$M -o vp8_vorbis_laced.webm --webm vp8_vorbis.webm
$M -o nolacing.mkv --disable-lacing h264_aac.mkv
$M -o nocues.mkv --no-cues h264_aac.mkv
$M -o mp3_laced.mka -D mpeg4_mp3.mkv

# Subtitles (SubRip, ASS), tags and an attachment.
printf '1\n00:00:00,100 --> 00:00:00,400\nHello\n\n2\n00:00:00,500 --> 00:00:00,900\nWorld\n' > subs.srt
cat > subs.ass <<'ASS'
[Script Info]
ScriptType: v4.00+
PlayResX: 160
PlayResY: 120

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:00.20,0:00:00.60,Default,,0,0,0,,First line
Dialogue: 0,0:00:00.70,0:00:00.95,Default,,0,0,0,,Second line
ASS
cat > tags.xml <<'XML'
<?xml version="1.0"?>
<Tags>
  <Tag><Targets><TargetTypeValue>50</TargetTypeValue></Targets>
    <Simple><Name>TITLE</Name><String>Tag title</String></Simple>
    <Simple><Name>ARTIST</Name><String>Some Artist</String></Simple>
    <Simple><Name>GENRE</Name><String>Test</String></Simple>
    <Simple><Name>DATE_RELEASE</Name><String>2024-05-06</String></Simple>
  </Tag>
</Tags>
XML
printf 'attached bytes\n' > note.txt
$M -o subs.mkv --title "Segment title" --global-tags tags.xml --attach-file note.txt \
   h264_aac.mkv subs.srt subs.ass
rm -f subs.srt subs.ass tags.xml note.txt

# A stream copy: ffmpeg writes the Colour element (chroma siting, range)
# inside Video, a master of more than 8 bytes.
$F -i h264_aac.mkv -c copy colour.mkv

# Header removal compression (mkvmerge 74 writes none): built from ffmpeg's file.
python3 ./strip_headers.py h264_aac.mkv stripped.mkv
python3 ./strip_headers.py mpeg4_mp3.mkv stripped_mp3.mkv

# Live clusters (unknown sizes) with the Cues after them: named by the
# SeekHead (mkvmerge's file), or by nothing (ffmpeg's, its SeekHead entry voided).
python3 ./live_cues.py h264_aac_mkvmerge.mkv live_cues.mkv
python3 ./live_cues.py --no-seek h264_aac.mkv live_cues_noseek.mkv

python3 ../probe.py *.mkv *.webm *.mka
