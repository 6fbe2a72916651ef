#!/usr/bin/env python3
"""Records what ffprobe sees in a file as FILE.probe, one record a line:

S index kind codec time_base_num time_base_den width height sample_rate channels extradata_hex
P stream dts duration size flags md5
T key value...   (the container's tags)

Fields ffprobe does not give are '-'. Needs ffprobe; the tests read only
the .probe files."""
import json
import os
import subprocess
import sys


def extradata_hex(dump):
    """The bytes of ffprobe's hexdump ("00000000: 0142 c00b ...  text"), as hex."""
    out = ""
    for line in dump.strip().splitlines():
        groups = line.split(":", 1)[1][:41].split()
        out += "".join(groups)
    return out or "-"


# PROBE_IGNORE_EDITLIST=1: every sample, as the demuxers deliver them, not
# the edit list's presentation.
EXTRA = ["-ignore_editlist", "1"] if os.environ.get("PROBE_IGNORE_EDITLIST") == "1" else []


def probe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error"] + EXTRA + ["-show_streams", "-show_packets", "-show_data_hash", "MD5",
         "-show_data", "-show_format", "-of", "json", path], check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    lines = []
    for s in info.get("streams", []):
        num, den = s.get("time_base", "0/0").split("/")
        lines.append(" ".join(str(x) for x in [
            "S", s["index"], s.get("codec_type", "-"), s.get("codec_name", "-"), num, den,
            s.get("width", "-"), s.get("height", "-"), s.get("sample_rate", "-"), s.get("channels", "-"),
            extradata_hex(s.get("extradata", ""))]))
    for p in info.get("packets", []):
        lines.append(" ".join(str(x) for x in [
            "P", p["stream_index"], p.get("dts", "-"), p.get("duration", "-"), p["size"],
            p.get("flags", "-"), p.get("data_hash", "MD5:-")[4:]]))
    for k, v in sorted(info.get("format", {}).get("tags", {}).items()):
        lines.append("T %s %s" % (k, v))
    with open(path + ".probe", "w") as f:
        f.write("\n".join(lines) + "\n")


for path in sys.argv[1:]:
    probe(path)
