/*
 * Assembles a complete MP4 file in memory from a description of its tracks. The build step first
 * joins the samples of every track into one media buffer and notes where each chunk begins
 * relative to that buffer. The track tables are then written with those starts shifted by the file
 * position of the media data, so the box layout has to be settled before the final tables are
 * made. The smaller helpers nest from the inside out: a body is finished first, then wrapped in
 * its box.
 */
#include "tests/mp4/mp4_fixture.h"

namespace kt {

Bytes box(const std::string &type, const Bytes &body) { return Bytes().box(type, body); }

Bytes full_box(const std::string &type, uint8_t version, uint32_t flags, const Bytes &body) {
    return box(type, Bytes().u8(version).be24(flags).raw(body));
}

// nal_length_size must be 1 to 4, because it is stored minus one in the low two bits: 4 gives
// 0xFF. The SPS count shares its byte with the set bits of 0xE0, so it has to stay below 32. Each
// parameter set follows a 16-bit length.
Bytes avcc(const std::vector<std::vector<uint8_t>> &sps, const std::vector<std::vector<uint8_t>> &pps,
           uint32_t nal_length_size) {
    Bytes b;
    b.u8(1).u8(0x42).u8(0).u8(0x1E).u8(0xFC | (nal_length_size - 1)).u8(0xE0 | uint32_t(sps.size()));
    for (const auto &u : sps) b.be16(uint32_t(u.size())).raw(u);
    b.u8(uint32_t(pps.size()));
    for (const auto &u : pps) b.be16(uint32_t(u.size())).raw(u);
    return box("avcC", b);
}

namespace {

// Descriptor with a one-byte size.
Bytes desc(uint8_t tag, const Bytes &body) { return Bytes().u8(tag).u8(uint32_t(body.size())).raw(body); }

}  // namespace

// Descriptors are built innermost first, since each size byte needs its finished body. One size
// byte covers bodies up to 127 bytes, which limits how long dsi can be. An empty dsi leaves
// descriptor 5 out altogether instead of writing one of size zero.
Bytes esds(uint8_t object_type, const std::vector<uint8_t> &dsi, uint32_t buffer_size, uint32_t avg_bitrate) {
    Bytes dcd = Bytes().u8(object_type).u8(0x15).be24(buffer_size).be32(avg_bitrate).be32(avg_bitrate);
    if (!dsi.empty()) dcd.raw(desc(5, Bytes().raw(dsi)));
    Bytes es = Bytes().be16(1).u8(0).raw(desc(4, dcd)).raw(desc(6, Bytes().u8(2)));
    return full_box("esds", 0, 0, desc(3, es));
}

namespace {

Bytes sample_entry(const Mp4Track &t, const std::string &type) {
    Bytes b;
    if (t.handler == "vide") {
        b.fill(6).be16(1);                       // reserved, data reference index
        b.fill(16).be16(t.width).be16(t.height);  // predefined/reserved, size
        b.be32(0x00480000).be32(0x00480000).be32(0).be16(1).fill(32).be16(24).be16(0xFFFF);
    } else {
        // The sample rate is 16.16 fixed point, so a timescale of 48000 is written as 0xBB800000.
        b.fill(6).be16(1).be16(0).fill(6).be16(1).be16(16).be16(0).be16(0).be32(t.timescale << 16);
    }
    return box(type, b.raw(t.entry_children));
}

// chunk_offsets are relative to the start of the media data; mdat_data is the file position of
// that start and is added to each when the chunk offset table is written.
Bytes trak(const Mp4Track &t, uint64_t mdat_data, const std::vector<uint64_t> &chunk_offsets) {
    // The override receives the finished box, header included, and its result replaces that box
    // whole.
    auto table = [&](const std::string &type, const Bytes &normal) {
        return t.override_box ? t.override_box(type, normal) : normal;
    };
    std::vector<std::pair<uint32_t, uint32_t>> stts = t.stts;
    // Without explicit timing, every sample lasts 40 ticks: 3 samples give one run (3, 40) and a
    // computed duration of 120.
    if (stts.empty() && !t.samples.empty()) stts.push_back({uint32_t(t.samples.size()), 40});
    uint64_t dur = t.duration;
    if (dur == 0)
        for (auto &e : stts) dur += uint64_t(e.first) * e.second;
    std::vector<uint8_t> ident = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0};
    Bytes tkhd = Bytes().be32(0).be32(0).be32(t.track_id).be32(0).be32(uint32_t(dur)).fill(8).be16(0).be16(0)
                     .be16(0).be16(0).raw(t.matrix.empty() ? ident : t.matrix).be32(uint32_t(t.width) << 16)
                     .be32(uint32_t(t.height) << 16);
    Bytes mdhd = Bytes().be32(0).be32(0).be32(t.timescale).be32(uint32_t(dur)).be16(0x55C4).be16(0);
    Bytes hdlr = Bytes().be32(0).str(t.handler).fill(12).str("track").u8(0);
    Bytes stsd = Bytes().be32(t.entry_count);
    // Entries beyond the extras fall back to t.entry: a count of 3 with one extra gives entry,
    // extra, entry.
    for (uint32_t i = 0; i < t.entry_count; ++i)
        stsd.raw(sample_entry(t, i == 0 || t.extra_entries.size() < i ? t.entry : t.extra_entries[i - 1]));
    Bytes stts_b = Bytes().be32(uint32_t(stts.size()));
    for (auto &e : stts) stts_b.be32(e.first).be32(e.second);
    Bytes stsc;
    if (t.chunk_pattern.empty()) {
        stsc.be32(1).be32(1).be32(t.samples_per_chunk).be32(1);
    } else {
        Bytes runs;
        uint32_t n = 0;
        for (size_t k = 0; k < chunk_offsets.size(); ++k) {
            uint32_t per = t.chunk_pattern[k % t.chunk_pattern.size()];
            // A run is written only where the chunk size changes. Pattern {2, 2, 3} over six
            // chunks gives runs starting at chunks 1, 3, 4 and 6, numbered from 1.
            if (k == 0 || per != t.chunk_pattern[(k - 1) % t.chunk_pattern.size()]) {
                runs.be32(uint32_t(k + 1)).be32(per).be32(1);
                ++n;
            }
        }
        stsc.be32(n).raw(runs);
    }
    Bytes stsz = Bytes().be32(t.constant_size).be32(uint32_t(t.samples.size()));
    // A non-zero constant size stands for all samples, so the per-sample list is left out.
    if (t.constant_size == 0)
        for (auto &s : t.samples) stsz.be32(uint32_t(s.size()));
    Bytes stco = Bytes().be32(uint32_t(chunk_offsets.size()));
    for (uint64_t o : chunk_offsets) t.co64 ? stco.be64(mdat_data + o) : stco.be32(uint32_t(mdat_data + o));
    Bytes stbl = Bytes()
                     .raw(table("stsd", full_box("stsd", 0, 0, stsd)))
                     .raw(table("stts", full_box("stts", 0, 0, stts_b)))
                     .raw(table("stsc", full_box("stsc", 0, 0, stsc)))
                     .raw(table("stsz", full_box("stsz", 0, 0, stsz)))
                     .raw(table("stco", full_box(t.co64 ? "co64" : "stco", 0, 0, stco)));
    // A missing stss means every sample is a sync sample, while an empty one means none is;
    // with_stss makes the empty form possible.
    if (t.with_stss || !t.stss.empty()) {
        Bytes stss = Bytes().be32(uint32_t(t.stss.size()));
        for (uint32_t n : t.stss) stss.be32(n);
        stbl.raw(table("stss", full_box("stss", 0, 0, stss)));
    }
    Bytes minf = Bytes().raw(box("stbl", stbl));
    Bytes mdia = Bytes().raw(full_box("mdhd", 0, 0, mdhd)).raw(full_box("hdlr", 0, 0, hdlr)).raw(box("minf", minf));
    return box("trak", Bytes().raw(full_box("tkhd", 0, 7, tkhd)).raw(box("mdia", mdia)));
}

}  // namespace

std::vector<uint8_t> Mp4File::build() const {
    Bytes ftyp_body = Bytes().str(brand).be32(0);
    for (auto &c : compatible) ftyp_body.str(c);
    Bytes ftyp = box("ftyp", ftyp_body);
    // Media data: every track's samples in its own run of chunks.
    Bytes media;
    std::vector<std::vector<uint64_t>> offsets(tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) {
        const auto &t = tracks[i];
        uint32_t left = 0;  // samples still to go in the current chunk
        for (size_t s = 0; s < t.samples.size(); ++s) {
            // Chunk sizes cycle through the pattern: {2, 1} with five samples gives chunks of 2, 1
            // and 2. A size must be at least 1, as left is decremented straight after being set.
            if (left == 0) {
                size_t k = offsets[i].size();
                left = t.chunk_pattern.empty() ? t.samples_per_chunk : t.chunk_pattern[k % t.chunk_pattern.size()];
                offsets[i].push_back(media.size());
            }
            media.raw(t.samples[s]);
            --left;
        }
    }
    auto moov_at = [&](uint64_t mdat_data) {
        uint32_t max_dur = 0;
        Bytes traks;
        for (size_t i = 0; i < tracks.size(); ++i) traks.raw(trak(tracks[i], mdat_data, offsets[i]));
        Bytes mvhd = Bytes().be32(0).be32(0).be32(movie_timescale).be32(max_dur).be32(0x00010000).be16(0x0100)
                         .fill(10).be32(0x00010000).fill(12).be32(0x00010000).fill(12).be32(0x40000000).fill(24)
                         .be32(uint32_t(tracks.size() + 1));
        return box("moov", Bytes().raw(full_box("mvhd", 0, 0, mvhd)).raw(traks).raw(moov_extra));
    };
    Bytes out;
    if (moov_first) {
        // The offsets depend on the size of moov, which comes before the media. A trial build with
        // position 0 yields that size, because offset fields have a fixed width whatever their
        // value. Table overrides therefore run twice and must return the same length both times.
        uint64_t moov_size = moov_at(0).size();
        // The 8 is the mdat header. With 24 bytes of ftyp, nothing before moov and a moov of 600,
        // media starts at 632, and a chunk at relative offset 100 is listed as 732.
        uint64_t data = ftyp.size() + before_moov.size() + moov_size + 8;
        out.raw(ftyp).raw(before_moov).raw(moov_at(data)).raw(box("mdat", media)).raw(after_mdat);
    } else {
        // With moov after the media its size has no effect on the offsets, so one pass is enough.
        uint64_t data = ftyp.size() + before_moov.size() + 8;
        out.raw(ftyp).raw(before_moov).raw(box("mdat", media)).raw(moov_at(data)).raw(after_mdat);
    }
    return out.vec();
}

}  // namespace kt
