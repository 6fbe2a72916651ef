// The FLV file and stream contexts and what the family's files share.
#pragma once

#include <cstdint>

#include "core/handle.h"
#include "core/io.h"
#include "core/status.h"
#include "core/tags.h"
#include "keloff_flv.h"

namespace kl::flv {

constexpr uint8_t kAudio = 8;
constexpr uint8_t kVideo = 9;
constexpr uint8_t kScript = 18;
constexpr uint32_t kHeaderSize = 11;    // tag header
constexpr uint32_t kTrailerSize = 4;    // PreviousTagSize
constexpr int64_t kMsTo100ns = 10000;
// A stream's first tag is looked for this far past the first tag, however
// many tags of the other stream come first (a recorder that starts the video
// seconds after the audio); a stream that never comes costs at most this
// walk at the open.
constexpr uint64_t kFirstTagWindow = 8u << 20;

struct Ctx {
    ContextHead head;  // "FVLF", self
    keloff_io io;
    uint32_t stream_count;
    uint32_t has_audio;
    uint32_t has_video;
    sflvd_stream streams[2];
    uint64_t first_tag;    // DataOffset + 4
    uint64_t media_start;  // after the onMetaData tag, or 0
    uint64_t file_size;
    uint64_t media_size;
    sflvd_metadata meta;
    Tags tags;             // onMetaData's texts
    sflvd_info info;
    uint64_t given_duration;
    uint64_t duration;
};

struct Stream {
    ContextHead head;  // "SVLF", self
    Ctx *owner;
    int32_t index;
    sflvd_stream rec;  // with its own copy of the format data
    File file;
    sflvd_mblk keyframes;  // {int64 time, int64 position}, by time
    keloff_io io;
    sflvd_tag cur;
    sflvd_tag next;
    bool has_cur;
    bool has_next;
    uint32_t advance;
    int64_t pos;       // where the handle stands, as this stream left it (-1: not known)
    int64_t resume;    // where the next tag search starts when no tag is current or prefetched
    int32_t last_key;  // the last frame delivered was a key frame (-2 none yet)
};

struct KeyEntry {
    int64_t time;
    int64_t position;
};

inline Ctx *ctx_of(void *h) { return context_of<Ctx>(h, SFLVD_TAG); }
inline Stream *stream_of(void *h) { return context_of<Stream>(h, SFLVDS_TAG); }

// What a read that came up short on `f` means: `cut` (the file ends there)
// unless a read callback has failed on that handle, which is an I/O error,
// never an end. Ask the File that did the read: copies keep their own flag.
inline Status short_read(const File &f, Status cut = Status::end) { return f.failed() ? Status::io : cut; }

// --- tag.cpp: tag headers over the file ---
// The header at `pos` (type, size, time, stream id); end when fewer than 11
// bytes are there, io when positioning or a read callback fails.
Status read_tag_at(const File &f, int64_t pos, sflvd_tag *tag);
// The same where the handle already stands at `pos`.
Status read_header(const File &f, int64_t pos, sflvd_tag *tag);
// The next tag of `type` (0: any) from `pos`, within `max_tags` tags when
// max_tags > 0 and before `end`. The handle stands after its header. End
// when none is there; `cut` (may be null) tells whether that end was a
// header the file cuts short rather than the end or count reached.
Status next_tag(const File &f, int64_t pos, uint8_t type, int32_t max_tags, int64_t end, sflvd_tag *tag,
                bool *cut = nullptr);
// Position of the tag that follows `t`.
inline int64_t after(const sflvd_tag &t) { return int64_t(t.position) + kHeaderSize + t.data_size + kTrailerSize; }
// The first tag at or after `start` and before `end` that a resynchronising
// scan accepts: a type byte 8, 9 or 18, a zero stream id and a trailing
// PreviousTagSize of DataSize + 11 (or + 15).
Status scan_tag(const File &f, int64_t start, int64_t end, sflvd_tag *tag);

// --- script.cpp: onMetaData ---
// `tags` (may be null) receives the texts onMetaData carries.
Status parse_metadata(const uint8_t *body, uint32_t size, sflvd_metadata *m, Tags *tags = nullptr);
void clear_metadata(sflvd_metadata *m);

// --- track.cpp: codec configuration ---
Status setup_stream(Ctx &c, sflvd_stream &s, const File &f, int32_t index, uint32_t *codec_out);
Status load_metadata(const File &f, uint64_t first_tag, uint64_t file_size, sflvd_metadata *m, uint64_t *media_start,
                     Tags *tags = nullptr);
int32_t h263_read(sflvd_rdbuf *rd, sflvd_h263 *out);
// AVC (or HEVC) decoder configuration -> start-code parameter sets; out
// null measures. Reads the record from `rec`/`size`; with out and width,
// the first SPS gives the picture size.
Status config_to_annexb(uint32_t video_form, const uint8_t *rec, uint32_t size, uint8_t *out, uint32_t *out_len,
                        uint32_t *nal_length_size, uint32_t *width, uint32_t *height,
                        uint32_t *consumed = nullptr);
bool is_video_key(const uint8_t first_byte);
// Emulation-prevention bytes (the 03 of 00 00 03) removed; out may be in.
uint32_t rbsp_from_ebsp(const uint8_t *in, uint32_t n, uint8_t *out);

// --- reader.cpp ---
int32_t get_frm(Stream &s, uint8_t *buf, uint32_t cap, uint32_t *len, uint64_t *pts, uint64_t *next);
Status restart(Stream &s);

// --- seek.cpp ---
int32_t seek(Stream &s, const uint64_t *time_in, uint64_t *time_out, int32_t mode);
int32_t idx_table(Stream &s, keloff_idx *table, uint32_t cap, uint32_t *bytes, uint32_t *count);
Status build_index(Stream &s);

// Number conversions that are defined for every double.
inline uint32_t to_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return uint32_t(v);
}
inline uint64_t to_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709549568.0) return UINT64_MAX;
    return uint64_t(v);
}
inline int64_t to_i64(double v) {
    if (!(v > -9.2e18)) return v != v ? 0 : INT64_MIN;
    if (v >= 9.2e18) return INT64_MAX;
    return int64_t(v);
}

}  // namespace kl::flv
