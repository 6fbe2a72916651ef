// The AAC file context and what the parts of the demuxer share: the ADTS
// header, the index, the constants of both formats.
#pragma once

#include <cstdint>

#include "core/handle.h"
#include "core/ring.h"
#include "core/status.h"
#include "core/tags.h"
#include "keloff_aac.h"

namespace kl::aac {

constexpr uint32_t kCodecAac = 0xFF;   // the WAVE format tag of AAC, the family's codec tag
constexpr uint32_t kBitsPerSample = 16;
constexpr uint32_t kHint = 4612;       // the ring size hint (16384 bytes)
constexpr uint32_t kMaxFrame = 4608;   // the buffer size announced; ADTS payloads stay below it
constexpr uint32_t kAdifFirstTry = 2048;
constexpr int64_t kIndexStep = 50000000;  // one index entry per 5 s
constexpr uint32_t kIndexFirst = 128;     // entries of the first index allocation
constexpr uint32_t kAdtsSync = 0xFFF;     // the 12-bit sync word
constexpr uint32_t kAdifId = 0x41444946;  // "ADIF"
constexpr uint32_t kTagId3v1 = 0x544147;  // "TAG", after the last frame
constexpr uint32_t kTagApe = 0x415045;    // "APE", after the last frame
constexpr uint32_t kTagId3v2 = 0x494433;  // "ID3", before or between frames
constexpr uint32_t kAacLc = 1;            // object type - 1 until a header says otherwise
// The longest ADIF header after its id: 103 bits of fields, then 16 program
// config elements of at most 2460 bits each with their buffer fullness (all
// counts at their maximum, 7 alignment bits and a 255-byte comment).
constexpr uint32_t kMaxAdifHeader = (103 + 16 * 2460 + 7) / 8;

// A frame starts at `pos` at `time`; entries in time order.
struct IndexEntry {
    int64_t time;
    int64_t pos;
};

struct Adts {
    uint32_t profile, sf_index, channel_config, length, fullness, header;
    uint32_t blocks;  // raw data blocks in the frame (1 to 4), 1024 samples each
};

struct Ctx {
    ContextHead head;  // "DCAS", self
    Ring fal;
    saacfd_info info;
    int64_t time;  // the start of the next frame
    IndexEntry *index;
    uint32_t index_count, index_capacity;
    int64_t next_index_time;
    bool no_extend;
    int64_t adif_start;
    uint32_t aot_minus1;
    uint32_t first_aot_minus1;  // what the first frame says: every seek resets the object type to it
    uint32_t asc_channels;  // the channel configuration the AudioSpecificConfig carries
    int64_t file_size;
    int64_t first_pos;
    Tags tags;        // from the ID3v2 tag in front of the first frame
    uint8_t *id3;     // that tag's bytes (the pictures point into them), or null
    uint32_t id3_size;
    Adts first;     // the first frame's header
    // The read position is where a frame of the stream ended (or starts,
    // after a seek that found one): a frame there needs no look-ahead when
    // nothing after it can start another.
    bool boundary;
};

inline Ctx *ctx_of(void *h) { return context_of<Ctx>(h, SAACFD_TAG); }


// 1024 samples in 100-ns units; 0 without a rate.
inline int64_t frame_duration(uint32_t rate) { return rate ? int64_t(10240000000LL / rate) : 0; }
// An ADTS frame's duration: 1024 samples for each of its raw data blocks.
inline int64_t frame_duration(uint32_t rate, const Adts &a) { return frame_duration(rate) * int64_t(a.blocks); }

// header.cpp: format detection, the ADIF header and the analysis of create.
// Scans from the start: ok with SAACFD_ADTS (reader at the first frame) or
// SAACFD_ADIF (reader at its id); malformed when neither is found.
Status detect_format(Ctx &c, uint32_t *format);
Status analyse(Ctx &c, int64_t duration_in);

// frames.cpp: the ADTS header and the frame search.
bool parse_adts(Ring &r, Adts &a);  // the header at the read position, when valid
bool parse_adts(const uint8_t *h, Adts &a);  // the same on 7 bytes
// The bytes at the read position (within one run of the ring) that cannot
// start a frame, an ID3v2 tag or (`also`, for detection) an ADIF id.
uint32_t no_start(const Ring &r, uint8_t also);
// Whether an ID3v1 ("TAG") or APE tag starts at offset `at`.
bool tag_follows(Ring &r, uint32_t at);
// The size of the ID3v2 tag (footer included) at offset `at`, 0 for none.
uint32_t id3v2_at(Ring &r, uint32_t at);
// Whether the frame at the read position (file position *pos, asked of
// the reader when null) is followed by what may follow a frame.
bool frame_ends(Ctx &c, const Adts &a, const int64_t *pos);
// The next frame: ok (reader at the frame) or end. *pos (when given) is the
// reader's file position, moved on by what was stepped over.
// With `boundary` (the read position is where a frame ended), a frame
// there that matches the first one is also taken when nothing follows it
// up to the end of the file that could start a frame: trailing zeros or
// junk after the last frame.
Status next_adts(Ctx &c, Adts &a, int64_t *pos = nullptr, bool boundary = false);
// The length of the ADIF raw data block at the read position: 0, 1 when no
// bytes are left, or the pre-parser's code.
int32_t adif_block(Ctx &c, uint32_t *length);

// reader.cpp: one frame. The caller's outputs are written as they become
// known (any of length, time, end may be null; no_room may not).
struct FrameOut {
    uint32_t *length;  // payload delivered, or the size it needs
    int64_t *time, *end;
    bool *no_room;     // the caller's capacity is too small (not consumed)
};
// ok, end, or malformed for an ADTS payload too long to deliver (skipped).
Status read_frame(Ctx &c, uint8_t *buf, uint32_t capacity, const FrameOut &out);

// seek.cpp: the index and seeking.
Status index_add(Ctx &c, int64_t time, int64_t pos);
void index_free(Ctx &c);
// ok with *reached, end, malformed (an ADIF block rejected), io.
Status seek(Ctx &c, int64_t target, int64_t *reached);
// The reader to a position (aligned reload); io when that fails inside the
// file (at or past its end the reader is just empty).
Status reposition(Ctx &c, int64_t pos);
// The reader to an exact position with the time of the frame there (the
// caller's own bookkeeping); io as above, the time unchanged then.
Status place(Ctx &c, int64_t time, int64_t pos);

}  // namespace kl::aac
