// The FLAC file context and what the parts of the demuxer share: the frame
// header, the constants of the format, the helpers' declarations.
#pragma once

#include <cstdint>

#include "core/handle.h"
#include "core/ring.h"
#include "core/status.h"
#include "core/tags.h"
#include "keloff_flac.h"

namespace kl::flac {

constexpr uint32_t kCodecFlac = 0xF1AC;    // the family's codec tag
constexpr uint32_t kMarker = 0x664C6143;   // "fLaC"
constexpr uint32_t kRingHint = 4096;
constexpr uint32_t kStreamInfoSize = 34;   // the STREAMINFO block's fields
constexpr uint32_t kFmtSize = 42;          // "fLaC", the block header, STREAMINFO
constexpr uint32_t kFrameTail = 13;        // the ring holds a frame and the next header's bytes
constexpr uint32_t kMinHeader = 6;         // the bytes a header check needs at least
// The longest header with the first subframe header byte: 4 fixed bytes, a
// coded number of up to 7, 2 block size and 2 sample rate bytes, the CRC-8.
constexpr uint32_t kMaxHeader = 4 + 7 + 2 + 2 + 1 + 1;

// Metadata block types.
enum BlockType : uint32_t {
    kStreamInfo = 0,
    kPadding = 1,
    kApplication = 2,
    kSeekTable = 3,
    kVorbisComment = 4,
    kCueSheet = 5,
    kPicture = 6,
    kInvalid = 127,
};

// Why a file was refused when the status alone does not tell.
enum class Refusal : uint8_t { none, no_marker };

struct Header {
    uint64_t number;   // the frame number, or with `variable` the first sample's number
    uint32_t rate_code, channels, size_code;
    uint32_t samples;  // the block size the header codes
    uint32_t size;     // header bytes up to and including the CRC-8
    bool variable;     // the blocking-strategy bit: `number` counts samples
    bool damaged;      // the frame runs to the end of the file and fails its CRC-16
};

struct Ctx {
    ContextHead head;  // "DCLF", self
    Ring fal;
    sflacfd_info info;
    int64_t first_pos;
    Tags tags;
    bool has_tags;
    uint8_t *id3;  // the ID3v2 tag in front of the marker (the pictures point into it), or null
    uint32_t id3_size;
    uint8_t streaminfo[kFmtSize];
    bool has_streaminfo;
    Refusal refusal;
    int64_t file_size;
    // The frame the search last located at the read position, valid until
    // the reader moves.
    bool located;
    Header loc_header;
    uint32_t loc_length;
};

inline Ctx *ctx_of(void *h) { return context_of<Ctx>(h, SFLACFD_TAG); }

// metadata.cpp: the start of the file and the metadata blocks.
Status check_flac(Ctx &c);  // malformed with Refusal::no_marker
Status parse_meta(Ctx &c);  // malformed without STREAMINFO
// Everything create does once the ring is open: the marker, the metadata,
// the duration (the caller's, STREAMINFO's or the last frame's), the first
// frame and the byte rate.
Status open_stream(Ctx &c, int64_t duration_in);

// frames.cpp: headers and the frame search.
bool parse_header(const uint8_t *p, uint32_t n, Header &h);
// The next frame from the read position (reader left at its start, nothing
// consumed): ok with its header and length, end, or io. A frame that runs to
// the end of the file and fails its CRC-16 is found with h.damaged set.
Status find_frm(Ctx &c, Header &h, uint32_t *length);
// The last header in the bytes the ring holds from `from`, reader left at
// it: ok, end (none, or the position lies past the end), or io.
Status find_prev_frm(Ctx &c, int64_t from, Header &h);
// Where the search for the last frame starts (-1: the file size is unknown).
int64_t last_frame_search_start(const Ctx &c, int64_t earliest);
uint32_t block_samples(uint32_t code, uint32_t extra);
// The first sample of a frame and the one after it (from the frame number
// and the block size of STREAMINFO, or the header's sample number and block
// size), and a sample's time.
uint64_t first_sample(const Ctx &c, const Header &h);
uint64_t end_sample(const Ctx &c, const Header &h);
int64_t sample_time(const Ctx &c, uint64_t sample);

// reader.cpp
struct Frame {
    uint32_t length;
    int64_t time, end;
    bool no_room;   // the caller's capacity is too small (not consumed)
    bool too_long;  // longer than the maximum frame size (skipped)
    bool damaged;   // cut by the end of the file (skipped)
};
Status read_frame(Ctx &c, uint8_t *buf, uint32_t capacity, Frame &f);

// seek.cpp: ok with *reached; end when the last frame cannot be found; io
// when a callback failed.
Status seek(Ctx &c, int64_t target, int64_t *reached);

}  // namespace kl::flac
