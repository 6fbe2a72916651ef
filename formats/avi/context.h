// The AVI file context, its stream records and the index object each open
// stream owns.
#pragma once

#include <cstdint>

#include "core/fourcc.h"
#include "core/handle.h"
#include "core/io.h"
#include "core/status.h"
#include "core/table.h"
#include "core/tags.h"
#include "keloff_avi.h"

namespace kl::avi {

// A chunk's size with its pad byte, in 64 bits: 0xFFFFFFFF + 1 must not
// wrap to 0.
constexpr uint64_t padded_size(uint32_t size) { return uint64_t(size) + (size & 1); }
// The same held in a 32-bit statistic: saturated.
constexpr uint32_t padded_size32(uint32_t size) {
    return padded_size(size) > UINT32_MAX ? UINT32_MAX : uint32_t(padded_size(size));
}

constexpr uint32_t kMaxStreams = SAVID_MAX_STREAMS;
constexpr uint32_t kMaxPerType = 16;  // video and audio streams kept each
constexpr uint32_t kFlagKey = 0x10;   // idx1 AVIIF_KEYFRAME
constexpr int64_t kSecond = 10000000;

// A stretch of movi data: [start, end), start just after "movi".
struct MoviSeg {
    uint64_t start, end;
    MoviSeg *next;
};

// The 56 bytes of a stream header.
struct Strh {
    uint32_t type, handler, flags;
    uint16_t priority, language;
    uint32_t initial_frames, scale, rate, start, length, buffer_size, quality, sample_size;
    uint16_t left, top, right, bottom;
};

// A stream's clock: chunks (per_chunk) or bytes counted from the start.
// Times come from the count by exact arithmetic, so they do not drift over
// a long file.
struct FrmTime {
    uint64_t bytes_per_sec;
    float frame_dur;  // 100-ns ticks of one chunk (informative)
    uint32_t per_chunk;
    uint64_t start, next;  // the current chunk's start and end
    uint64_t units;        // chunks or bytes from the stream's start
};

struct Stream;
struct Ctx;

// One point of the key-frame table, also used as a position to resume an
// index walk from. Sorted by time (first u64, the table's block key).
struct KeyEntry {
    int64_t time;
    uint64_t units;   // clock count at this frame
    int64_t pos;      // file position of the chunk header
    uint32_t number;  // idx1 entry number / standard index entry ordinal / chunk ordinal
    uint32_t super;   // odml: super-index entry
    uint32_t sub;     // odml: entry after this one within its standard index
    uint32_t key;     // a key frame (not only a point to resume from)
};

// Where an index walk stands: enough to resume it.
struct WalkPos {
    uint32_t number;   // idx1 entry / ordinal of the next candidate
    uint32_t super;    // odml: current super-index entry
    uint32_t sub;      // odml: next entry within that standard index
    uint64_t units;    // clock count before the next candidate of this stream
    int64_t scan_pos;  // noidx: file position of the next chunk header
    MoviSeg *seg;      // noidx: segment the scan is in
};

// A chunk of the stream that a walk found.
struct Candidate {
    int64_t hdr_pos;  // position of the 8-byte chunk header
    uint32_t id, size;
    uint32_t number;
    uint32_t aux;
    bool key;
};

// An on-file table of fixed-size records (idx1, a standard index) read
// through core's table reader over the index handle; the buffer is sized
// when the window is pointed at a table.
struct Window {
    uint8_t *buf = nullptr;
    uint32_t capacity = 0;   // records the buffer holds
    TableSpan span{};        // the table pointed at
    TableState table{};      // its reader (while ready)
    bool ready = false;
    uint64_t table_id = 0;   // which table (odml: a standard index)
    int64_t base = 0;        // odml: base offset of that standard index
};

enum Strategy : uint32_t { kIdx1 = 0, kOdml = 1, kNoidx = 2, kIdx1so = 3, kOdmlso = 4 };

struct SuperEntry {
    uint64_t offset;
    uint32_t size, duration;
};

struct Indx;
struct Ops {
    Status (*build)(Stream &s);
    Status (*seek)(Stream &s, int64_t t, int64_t *result);
    Status (*next)(Stream &s, savid_chunk_hdr *hdr);
    Status (*seek_next)(Stream &s, int64_t t, int64_t *result);
    Status (*seek_prev)(Stream &s, int64_t t, int64_t *result);
    bool dump;
};

// The index object of an open stream.
struct Indx {
    const Ops *ops;
    uint32_t strategy;  // Strategy
    uint32_t kind;      // 0 idx1, 1 odml, 2 noidx, 3 seek-only forms
    MoviSeg *seg;
    File ifh;  // second handle (idx1, odml)
    uint64_t first_movi, movi_end;
    uint32_t max_chunk;
    uint64_t hdr_duration;
    uint64_t duration;
    uint32_t key_hint;
    int64_t stop_pos;  // noidx: the scan ends here (0: no stop)

    // Key table: sorted by time, grows as walks pass new key frames.
    savid_mblk keys;
    WalkPos frontier;  // how far the key table has been built
    bool frontier_end;
    // The play walk.
    WalkPos play;
    Window play_win, scan_win;
    // Scanning once the index is used up (idx1, odml).
    WalkPos fallback;
    bool fallback_on;

    // Legacy index.
    int64_t idx1_pos;
    uint32_t idx1_count;
    uint32_t absolute;  // offsets are file positions

    // OpenDML super index.
    SuperEntry *supers;
    uint32_t super_count;
};

// A video stream's key table from an index walk that reached the end, kept
// when the stream closes (index.cpp, index_close): the next full-table
// query of the stream takes it instead of reading the whole index again.
// It holds for the strategy and offset form it was walked with.
struct KeptKeys {
    savid_mblk keys;
    WalkPos frontier;
    uint32_t max_chunk;
    uint32_t strategy, absolute;
    bool have;
};

struct Stream {
    ContextHead head;  // "SDVA", self (while open)
    uint32_t opened;
    Ctx *file;
    FrmTime play;
    uint64_t latest_end;
    Strh strh;
    keloff_text name;
    uint64_t indx_pos;
    uint32_t indx_size;
    uint8_t *strf;
    uint32_t strf_size;
    uint8_t *strd;
    uint32_t strd_size;
    uint32_t index, type;
    Indx indx;
    KeptKeys kept;
    savid_chunk_ids ids;
    uint32_t max_chunk;
    savid_vid_info vid;
    savid_aud_info aud;
    savid_drm_info drm;
    File fh;
    Stream *video;  // DRM stream: its video stream
    uint64_t duration;
    uint32_t fps;
    uint32_t media_type;
    uint64_t file_size;
    // Read state.
    uint32_t need_next;
    savid_chunk_hdr cur;
    int64_t cur_data;  // position of the current chunk's data
    uint32_t cur_key;  // the current chunk is a key frame (scanning seek)
    uint32_t scan_flag;
    uint32_t table_count;
    keloff_idx *table;
};

struct Ctx {
    ContextHead head;  // "DIVA", self
    savid_info info;
    uint32_t avih[14];
    keloff_io io;
    Stream *streams[kMaxStreams];
    uint32_t stream_count, video_count, audio_count, drm_count, strh_seen;
    uint64_t idx1_pos;
    uint32_t idx1_size, idx1_count, odml;
    MoviSeg movi;
    MoviSeg *movi_last;   // the chain's tail, so a file of many "AVIX" forms appends in constant time
    MoviSeg **movi_table; // with several segments: all of them in file order, for lookups by position
    uint32_t movi_count;
    uint64_t first_movi, movi_end;
    uint32_t idx1_absolute;
    uint64_t file_size, strl_end;
    uint32_t zero_chunks, index_mode, idx1_seen, avih_seen, info_seen, stop;
    uint8_t *info_body;
    uint32_t info_size;
    Tags tags;
};

inline Ctx *ctx_of(void *h) { return context_of<Ctx>(h, SAVID_TAG); }
inline Stream *stream_of(void *h) { return context_of<Stream>(h, SAVIDS_TAG); }

// Main header words.
enum { kUsecPerFrame = 0, kTotalFrames = 4, kAvihStreams = 6, kAvihBuffer = 7, kWidth = 8, kHeight = 9 };

// riff.cpp
int32_t header_parse(Ctx &c, File &f);
bool is_known_fourcc(uint32_t id);
bool check_file_read(const File &f, uint64_t size);
bool belongs(uint32_t id, const savid_chunk_ids &ids);
void make_ids(savid_chunk_ids &ids, uint32_t number, const char *kinds);
int64_t first_frame_fpos(const File &f, const MoviSeg &seg);

// index.cpp: 1 when idx1 offsets are file positions, 0 relative to movi,
// -1 when no idx1 header stands before idx1_pos.
int idx1_form(const Ctx &c, const File &f, int64_t idx1_pos, uint32_t count);

// create.cpp
int32_t create_finish(Ctx &c, File &f);
void fill_record(Ctx &c, Stream &s);
void destroy(Ctx *c);

// clock.cpp
void clock_init(const Stream &s, FrmTime &t);
void clock_advance(const Stream &s, FrmTime &t, uint32_t chunk_size);
uint64_t units_of(const Stream &s, uint32_t chunk_size);
uint64_t units_time(const Stream &s, uint64_t units);
// The length of `units` chunks or bytes, without the stream's start.
uint64_t units_span(const Stream &s, uint64_t units);

// index.cpp
Status index_open(Stream &s);
void index_close(Stream &s);
void kept_free(Stream &s);
Status scan_next(Stream &s, savid_chunk_hdr *hdr);  // noidx next from the current position
MoviSeg *find_movi(Ctx &c, uint64_t pos);
MoviSeg *movi_after(Ctx &c, uint64_t pos);
MoviSeg *segment_of(Stream &s, uint64_t pos);
Status key_table(Stream &s, keloff_idx **out, uint32_t *count);
Status key_interval(Stream &s, uint64_t *out);
int32_t index_dump(Stream &s, uint8_t *buf, uint32_t *len, uint32_t cap);

// stream.cpp
Stream *open_stream(Ctx &c, uint32_t n, int32_t *err);
void close_stream(Stream &s);
int32_t get_frm(Stream &s, uint8_t *buf, uint32_t cap, uint32_t *len, int64_t *start, int64_t *end);
int32_t seek(Stream &s, const int64_t *in, int64_t *out, int32_t mode);

}  // namespace kl::avi
