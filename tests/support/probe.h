// The reference prober's view of a fixture, as recorded beside it in
// tests/data: FILE.probe (tests/data/probe.py: stream, packet and tag lines)
// or FILE.csv (tests/data/make_fixtures.sh: packet lines only). Every oracle
// test reads it through here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kt {

constexpr int64_t kProbeNone = INT64_MIN;  // a field the prober did not give ('-')

struct ProbePacket {
    int stream = 0;
    int64_t pts = kProbeNone;  // the .csv only
    int64_t dts = kProbeNone;
    int64_t duration = kProbeNone;
    uint32_t size = 0;
    std::string flags;  // "K_", "KD", "__", ...
    std::string md5;    // lower-case hex, without the "MD5:" prefix
    bool key() const { return !flags.empty() && flags[0] == 'K'; }
};

struct ProbeStream {
    std::string kind, codec;  // "video", "h264"; "-" when not given
    int64_t tb_num = 0, tb_den = 0;
    int64_t width = kProbeNone, height = kProbeNone, sample_rate = kProbeNone, channels = kProbeNone;
    std::vector<uint8_t> extradata;
    std::vector<ProbePacket> packets;  // in file order
};

struct Probe {
    std::map<int, ProbeStream> streams;  // by index (a .csv makes streams of packets only)
    std::vector<ProbePacket> packets;    // every packet in file order
    std::map<std::string, std::string> tags;
    std::string error;  // empty when the whole file was read

    bool ok() const { return error.empty() && !packets.empty(); }

    // The first stream of a kind ("video", "audio"), or null.
    const ProbeStream *first(const std::string &kind) const;
    int first_index(const std::string &kind) const;  // -1 when none
};

// `name` is relative to tests/data ("mp4/h264_aac.mp4.probe",
// "sample.qcp.csv"); the form follows the extension. A file that is missing
// or has a line it cannot read sets `error` (with what was read before it).
Probe read_probe(const std::string &name);

}  // namespace kt
