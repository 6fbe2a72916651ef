// A small MP4 writer for tests: ftyp, moov with one trak per track, mdat.
// Each track lists its samples; the tables are derived from them unless a
// test overrides a box to show a fault.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/build.h"
#include "tests/support/nal.h"

namespace kt {

struct Mp4Track {
    std::string handler = "vide";
    std::string entry = "avc1";       // sample entry type
    Bytes entry_children;             // boxes inside the sample entry (avcC, esds, ...)
    uint32_t entry_count = 1;         // "stsd" count; entries beyond the first repeat `entry`
    std::vector<std::string> extra_entries;  // types of entries 2.. (default: `entry`)
    std::vector<std::vector<uint8_t>> samples;
    uint32_t timescale = 1000;
    uint64_t duration = 0;            // media duration in timescale units; 0: sum of deltas
    std::vector<std::pair<uint32_t, uint32_t>> stts;  // default: {count, 40}
    uint32_t samples_per_chunk = 1;
    // Non-empty: chunk k holds chunk_pattern[k % size] samples, and "stsc" has
    // an entry wherever that number changes (samples_per_chunk is unused).
    std::vector<uint32_t> chunk_pattern;
    bool co64 = false;
    uint32_t constant_size = 0;       // non-zero: "stsz" with this sample_size and no entries
    std::vector<uint32_t> stss;       // 1-based; empty: no "stss"
    bool with_stss = false;
    uint32_t track_id = 1;
    uint16_t width = 160, height = 120;
    std::vector<uint8_t> matrix;      // 36 bytes; default identity
    // Replaces a whole table box ("stts", "stsc", ...) when set.
    std::function<Bytes(const std::string &type, const Bytes &normal)> override_box;
};

struct Mp4File {
    std::string brand = "isom";
    std::vector<std::string> compatible = {"isom", "mp41"};
    uint32_t movie_timescale = 1000;
    std::vector<Mp4Track> tracks;
    Bytes before_moov;  // boxes between ftyp and moov
    Bytes moov_extra;   // boxes at the end of moov (after the traks)
    Bytes after_mdat;   // boxes after mdat
    bool moov_first = true;

    std::vector<uint8_t> build() const;
};

// Box helpers.
Bytes box(const std::string &type, const Bytes &body);
Bytes full_box(const std::string &type, uint8_t version, uint32_t flags, const Bytes &body);
// An avcC with the given SPS and PPS units and NAL length size.
Bytes avcc(const std::vector<std::vector<uint8_t>> &sps, const std::vector<std::vector<uint8_t>> &pps,
           uint32_t nal_length_size = 4);
// An esds with objectTypeIndication and decoder specific info.
Bytes esds(uint8_t object_type, const std::vector<uint8_t> &dsi, uint32_t buffer_size = 0, uint32_t avg_bitrate = 0);

}  // namespace kt
