// The MP4 file context, its track records and the stream context.
#pragma once

#include <cstdint>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "core/fourcc.h"
#include "core/handle.h"
#include "core/io.h"
#include "core/status.h"
#include "core/table.h"
#include "core/tags.h"
#include "core/walk.h"
#include "keloff_mp4.h"

namespace kl::mp4 {

constexpr uint32_t kMaxTracks = 32;
constexpr uint32_t kMaxPerKind = 16;      // can_append accepts while a kind has at most 15
constexpr uint32_t kMaxSampleEntries = 10;
constexpr uint32_t kVisualEntryBytes = 78;
constexpr uint32_t kAudioEntryBytes = 28;
// Codec numbers of audio found through "esds" (their WAVE format tags).
constexpr uint32_t kCodecAac = 255, kCodecMp3 = 85;
constexpr uint32_t kMaxTrex = 33;
constexpr uint32_t kMaxUnknownBoxes = 8192;
constexpr uint32_t kMaxDepth = 64;        // open containers at once
constexpr uint32_t kWindowBytes = 1024;   // table cursor window

// What the information record's fragment kind says.
constexpr uint32_t kFragmentNone = 0, kFragmentPiff = 1, kFragmentDash = 2;

// One box being walked: its type is `id` (fcc("moov")), its payload starts
// at start + header (after the "uuid" type and the full-box version/flags
// when the handler table asks for them).
using Box = kl::Element;

// A time or duration field of a full box: 64 bits in version 1, else 32.
inline uint64_t versioned(Cursor &r, uint8_t version) { return version == 1 ? r.u64be() : r.u32be(); }
// A duration field, 0 when it is all ones (the writer did not know it, as
// smooth streaming's headers say).
inline uint64_t versioned_duration(Cursor &r, uint8_t version) {
    const uint64_t v = versioned(r, version);
    return v == (version == 1 ? UINT64_MAX : uint64_t(UINT32_MAX)) ? 0 : v;
}

// Where a sample table's entries are in the file.
using Table = kl::TableSpan;

// Fields of the "esds" decoder config descriptor.
struct DecoderConfig {
    uint32_t object_type;
    uint32_t stream_type;
    uint32_t upstream;
    uint32_t buffer_size_db;
    uint32_t max_bitrate;
    uint32_t avg_bitrate;
};

enum class EntryKind : uint8_t { none, visual, audio };

struct SampleEntry {
    EntryKind kind;
    uint8_t bytes[kVisualEntryBytes];  // fixed fields after the box header, as stored (big-endian)
};

// ---- fragments ----------------------------------------------------------------

struct TrunEntry {
    uint32_t duration, size, flags, cto;
};

struct SubSample {
    uint16_t clear;
    uint32_t protected_bytes;
};

struct SencEntry {
    uint8_t iv[16];
    uint16_t count;
    SubSample *subs;
};

// Encryption parameters: the 3-byte algorithm ID / IsEncrypted value, the
// IV size and the key ID.
struct Encryption {
    uint8_t value[3];
    uint8_t iv_size;
    uint8_t kid[16];
};

// "tfra" entry, kept in the track record; times in the table's track timescale.
struct TfraEntry {
    uint64_t time, moof;
    uint32_t traf, trun, sample;
};

// "sidx" entry; times in 100 ns.
struct SidxEntry {
    uint32_t sap;
    uint32_t size;
    uint64_t duration;
    uint64_t offset;
    uint64_t start;
    // The start in the box's own timescale, summed exactly: the decode time
    // a seek gives the subsegment's first sample comes from it.
    uint64_t start_ticks;
    uint32_t duration_ticks;
    uint32_t timescale;
};

// One "trun" of a track fragment.
struct Run {
    uint32_t count, flags, first_flags;
    int32_t data_offset;  // from the fragment's base, when flags & 1
    uint32_t first;       // number of the run's first sample in the traf
    TrunEntry *samples;   // null: every sample takes the defaults
};

// Fragment state of a stream (one "moof" of this track at a time).
struct Fragment {
    uint32_t sequence;
    bool mdat_reached, tfhd_seen;
    uint64_t moof_start, moof_end, traf_end;
    uint32_t track;  // tfhd track ID, UINT32_MAX before the walk finds one
    uint32_t tfhd_flags;
    uint64_t base_offset;
    uint32_t description, def_duration, def_size, def_flags;
    // The runs of the traf in order (owned); the fields below are the
    // current one's.
    Run *runs;
    uint32_t run_count, run_capacity, run;
    uint32_t trun_flags;
    uint32_t count;  // samples of the run
    int32_t data_offset;
    uint32_t first_flags;
    uint32_t run_first;  // traf sample number of the run's first sample
    TrunEntry *samples;  // the current run's, owned by runs
    uint64_t decode;  // decode time of the next sample, media timescale
    uint64_t duration;
    uint32_t size;
    uint64_t tfdt;
    uint32_t index;  // next sample of the run
    uint64_t next_pos;
    uint64_t mdat_pos, mdat_end;
    uint64_t mdat_limit;  // min(mdat end, file size): samples must end by here
    uint64_t file_size;   // at the last fragment walk
    uint64_t resume_pos;  // where the walk for the next fragment starts (0: the file position)
    Encryption enc;
    uint32_t senc_count;
    SencEntry *senc;
    // "sdtp": a byte per sample of the traf, across its runs (owned).
    uint8_t *sdtp;
    uint32_t sdtp_count;
};

// One track (smp4fd_sh). Buffers are heap blocks owned by the record.
struct Track {
    uint32_t index;
    uint32_t track_id;
    bool has_dcr;
    DecoderConfig dcr;
    uint8_t *config;
    uint32_t config_len;
    uint32_t codec;
    uint32_t entries_read;
    uint32_t entry_capacity;
    SampleEntry entries[kMaxSampleEntries];
    uint32_t sync_count;
    uint32_t *sync;  // 0-based sample numbers
    uint32_t handler;
    uint32_t nal_length_size;
    uint64_t duration;   // 100 ns
    uint64_t timescale;
    uint8_t matrix[36];
    uint32_t constant_size;
    Table stsc, stco, stts, stsz;
    Table ctts;  // composition offsets (entries of count, offset); count 0: none
    uint32_t stco_entry_size;  // the copy the validity check compares
    uint32_t max_sample_size;
    uint64_t stbl_start, stbl_size;
    smp4fd_vid_info vid;
    smp4fd_aud_info aud;
    smp4fd_txt_info txt;
    uint16_t language;
    char name[256];
    bool has_sync;
    uint32_t index_caps;
    uint32_t fragmented;
    bool mixed;  // samples in the tables, then more in fragments
    uint64_t first_moof, mfra_pos;
    uint32_t trex[5];
    uint32_t other_id;
    uint64_t other_timescale;
    uint8_t left_first, composition;
    uint32_t stereo_changes;
    uint8_t sei[14];
    uint32_t sei_len;
    uint32_t encrypted;
    Encryption tenc;  // "tenc" or the PIFF track encryption box
    bool has_tenc;
    uint32_t scheme, scheme_version;  // "schm" (FourCC as read little-endian), 0 when none
    // The edit list's presentation start: the first non-empty edit's media
    // time (media timescale) and the initial empty edits' duration (movie
    // timescale, kept in 100 ns).
    bool has_edits;
    int64_t edit_media_time;
    uint64_t edit_delay;
    // Fragment random access ("tfra") and segment index ("sidx") tables.
    uint32_t tfra_track;  // the track ID the table carries
    uint64_t tfra_timescale;  // that track's timescale
    uint32_t tfra_count;
    TfraEntry *tfra;
    uint32_t sidx_ref;    // reference ID
    uint32_t sidx_count;
    SidxEntry *sidx;
    uint32_t sidx_capacity;  // entries allocated; a copy may leave it low, never high
    uint64_t sidx_next_pos;  // where a further "sidx" would start (0: none known)
    int kind;  // SMP4FD_VIDEO / _AUDIO / _TEXT / _OTHER, set at creation
};

// The samples of each track ID in the fragments, counted from their
// headers as the file walk passes each top-level "moof".
struct FragmentCounts {
    uint32_t ids[kMaxTracks];
    uint64_t counts[kMaxTracks];
    uint32_t n;
    bool too_large;    // a fragment header past 16 MiB: the count cannot be given
    bool incomplete;   // a fragment header could not be read whole: counted apart
    uint8_t *buf;      // the last header read (owned; freed when creation ends)
    uint32_t capacity;
};

struct Ctx {
    ContextHead head;  // "F4PM", self
    keloff_io io;
    // A failure a handler met that must fail creation (no memory, a failing
    // callback), whatever the handler returned: the walk stops on it.
    Status status;
    uint32_t video_count, audio_count, text_count, track_count;
    // The tracks kept (owned, track_count of them, at most kMaxTracks), in
    // a block that grows as they are committed.
    Track *tracks;
    uint32_t track_capacity;
    Track *building;  // the track under construction
    uint64_t duration, fragment_duration, movie_timescale;
    uint32_t index_caps;
    bool has_metadata;
    uint64_t trak_end, moov_end;
    bool moov_seen, mdat_seen;
    bool has_mvex;  // "moov" holds a movie-extends box: fragments may follow
    bool mixed;     // samples in the tables and in fragments after them
    uint64_t mdat_pos, mdat_size;
    uint32_t brand_ss01, brand_qt, fragmented, fragment_kind;
    bool ftyp_seen;  // an "ftyp" before the tracks: without one the file is QuickTime's
    uint32_t trex[kMaxTrex][5];
    uint32_t trex_count;
    uint64_t first_moof, mfra_pos;
    FragmentCounts fragment_counts;
    bool walked_to_end;  // the file walk passed every top-level box
    smp4fd_protection protection;  // the pair the information record points to
    bool protection_present;
    uint8_t protection_system[16];
    uint32_t protection_size;
    uint8_t *protection_data;  // as read
    bool uuid_ffcc_seen;
    int64_t file_size;
    // Metadata (tags.cpp).
    uint8_t *udta;  // kept payloads
    uint32_t udta_size;
    uint8_t *meta;
    uint32_t meta_size;
    Tags tags;  // the builder's block; the information record points to it
    keloff_text location;
    bool has_capture_fps;
    uint32_t capture_fps;
    smp4fd_qortag qortag;
};

inline Ctx *ctx_of(void *handle) { return context_of<Ctx>(handle, SMP4FD_TAG); }

// A sample table read on demand through its own handle and a window of at
// most 1024 bytes.
using TableCursor = kl::TableReader<kWindowBytes>;

struct Stsc {
    uint32_t first_chunk;  // 0-based
    uint32_t samples;
    uint32_t description;
};

// A "stsc" entry as read ({first chunk, samples, description}); the first
// chunk is 1-based in the file, and a first chunk of 0 (which no run can
// have) is read as the first.
inline Stsc stsc_entry(const uint32_t e[3]) { return {e[0] ? e[0] - 1 : 0, e[1], e[2]}; }

// The sample-to-chunk run a seek last positioned in.
struct RunCache {
    bool valid;
    Stsc cur, nxt;
    uint32_t cur_index;   // entry number of cur in the table
    uint32_t next_index;  // the entry after nxt
    uint64_t acc, run;    // samples before cur's run, and in it
};

// A checkpoint in "stts": the samples, ticks and delta-0 time before an
// entry (the sums a walk from the first entry has when it reaches it).
struct SttsMark {
    uint64_t first;  // samples
    uint64_t ticks;  // media timescale, saturating
    uint64_t extra;  // 100 ns: samples of delta 0 at the track's duration over its sample count
};

struct Stream {
    ContextHead head;  // "S4PM", self
    Track track;
    File file;
    uint64_t ticks;            // decode time of the current sample, media timescale
    uint64_t extra;            // 100-ns time of samples whose "stts" delta is 0
    uint64_t sample_duration;  // 100 ns, used when the delta is 0
    uint32_t next_stsc, next_stts;
    uint32_t chunk_left, stts_left;
    uint32_t sample;      // current, 0-based
    uint32_t next_chunk;  // 0-based
    uint64_t sample_pos;
    keloff_io io;
    uint32_t sample_size;
    uint32_t stts_count, stts_delta;
    Stsc cur, nxt;
    uint64_t chunk_offset;
    uint32_t description;
    bool description_changed;
    TableCursor stsc, stco, stts, stsz;
    bool has_stsz;
    bool need_position;
    bool reseek;  // the next locate sets the file position to sample_pos
    Ctx *file_ctx;
    bool fragmented;  // reading fragments now
    Fragment frag;
    RunCache run_cache;
    // Seeks find a sample's "stsc" run from these marks (the samples before
    // every run_mark_every-th run, at most 4096 of them, made in one pass at
    // the first seek), then read at most run_mark_every runs.
    uint64_t *run_marks;
    uint32_t run_mark_count, run_mark_every;
    // Likewise the sizes of the samples before every size_mark_every-th
    // sample, made when a seek lands deep in a chunk of many samples.
    uint64_t *size_marks;
    uint32_t size_mark_count, size_mark_every;
    // And "stts" positions (the sums before every stts_mark_every-th entry,
    // at most 4096, made in one pass at the first seek of a long table):
    // a time or a sample is found from the last mark before it.
    SttsMark *stts_marks;
    uint32_t stts_mark_count, stts_mark_every;
    // The last media time converted to 100 ns (a frame's end, the next
    // frame's start). Frames read in order step by the "stts" delta: the
    // conversion of one step (quotient and remainder) is kept with it, so
    // the next time is the last plus the step, carried exactly, without a
    // division.
    bool conv_valid;
    uint64_t conv_ticks, conv_hns, conv_rem;  // conv_rem: ticks x 10^7 mod timescale
    uint64_t step_ticks, step_hns, step_rem;  // step_ticks 0: none kept
    // A track with samples in its tables and in fragments: the fragments
    // follow the tables' last sample, their decode times continuing from
    // its end (table_end, media timescale, once known).
    bool table_end_known;
    uint64_t table_end;
    // Composition offsets: the "ctts" cursor moves with the stream; a seek
    // places it through checkpoints (the samples before every 256th entry,
    // made in one pass at the first seek), never a walk from the start.
    TableCursor ctts;
    bool has_ctts;
    uint32_t next_ctts, ctts_left;
    int32_t ctts_value;  // of the current sample (ticks)
    uint32_t *ctts_marks;  // samples before entry 256 k
    uint32_t ctts_mark_count;
    bool cto_cached;    // cto_cache_hns is cto_cache_ticks in 100 ns
    int32_t cto_cache_ticks;
    int64_t cto_cache_hns;
    bool has_cto;       // a frame has been delivered since the open or seek
    int64_t cto;        // its composition offset, 100 ns
    bool any_cto;       // the fragments met so far carry offsets
    // The key flag of the frame just delivered (fragments: its sample
    // flags or "sdtp"; tables: the sync table).
    bool has_key;
    bool key;
    bool sync_sorted;  // the sync table rises (as it must): key flags from it
    uint32_t sync_next;  // its first entry not below the sample last delivered (a guess after a jump)
    bool seek_nomem;    // the seek under way could not allocate its checkpoints
    // AVC/HEVC samples handed over as stored (NAL units after their
    // lengths) instead of as start codes (smp4fds_set_nal_stored).
    bool nal_stored;
    bool nal_convert;  // NAL units whose lengths it turns into start codes (set at open and with nal_stored)
};

// A composition offset of `ticks` in 100 ns: the last one converted is
// kept (offsets repeat from frame to frame).
inline int64_t cto_hns(Stream &s, int32_t ticks) {
    if (!s.cto_cached || s.cto_cache_ticks != ticks) {
        s.cto_cache_hns = to_hns(ticks, int64_t(s.track.timescale));
        s.cto_cache_ticks = ticks;
        s.cto_cached = true;
    }
    return s.cto_cache_hns;
}

// Whether the stream's samples are NAL units whose lengths it turns into
// start codes.
inline bool converts_nal(const Stream &s) { return s.nal_convert; }
// A sample handed over as stored, in memory: -3 when a length field is cut
// short (the sample the conversion would refuse), else 0.
int32_t nal_check_stored(const Stream &s, const uint8_t *sample);

inline Stream *stream_of(void *handle) { return context_of<Stream>(handle, SMP4FDS_TAG); }

// The -1 of a handler that failed with s; a hard failure (no memory, a
// failing callback) is recorded in the walk's context.
inline int32_t fail(Ctx &c, Status s) {
    if (is_hard_failure(s) && c.status == Status::ok) c.status = s;
    return -1;
}
inline int32_t no_memory(Ctx &c) { return fail(c, Status::nomem); }

// box_walk.cpp
// ok: the walk is complete (creation goes on with what it gathered);
// malformed: no presentation, or "moov" cut short; nomem, io: the failure.
Status parse(Ctx &c, File &f);
uint64_t conv_time(uint64_t value, uint64_t timescale);

// Sums and products of times from the file saturate (core/checked.h's
// sat_add, sat_mul): a value past 2^64 stays at the top, where hns()
// refuses it instead of wrapping.
// ticks of `timescale` plus `extra` 100-ns units as the signed 100-ns time
// the entry points give; false when it does not fit (the frame cannot be
// delivered with a true time).
inline bool hns(uint64_t ticks, uint64_t timescale, uint64_t extra, int64_t *out) {
    const uint64_t v = sat_add(conv_time(ticks, timescale), extra);
    if (v > uint64_t(INT64_MAX)) return false;
    *out = int64_t(v);
    return true;
}

// track.cpp: the box handlers that fill a track, and its lifecycle.
// A handler returns 0 to go on; anything else ends the walk, as complete
// unless the handler recorded a hard failure (fail, no_memory).
using Handler = int32_t (*)(Ctx &c, File &f, const Box &b);
int32_t on_trak(Ctx &, File &, const Box &);
int32_t on_tkhd(Ctx &, File &, const Box &);
int32_t on_mdhd(Ctx &, File &, const Box &);
int32_t on_hdlr(Ctx &, File &, const Box &);
int32_t on_stbl(Ctx &, File &, const Box &);
int32_t on_stsd(Ctx &, File &, const Box &);
int32_t on_visual(Ctx &, File &, const Box &);
int32_t on_audio(Ctx &, File &, const Box &);
int32_t on_tx3g(Ctx &, File &, const Box &);
int32_t on_frma(Ctx &, File &, const Box &);
int32_t on_evrc(Ctx &, File &, const Box &);
int32_t on_avcc(Ctx &, File &, const Box &);
int32_t on_hvcc(Ctx &, File &, const Box &);
int32_t on_smhc(Ctx &, File &, const Box &);
int32_t on_raw_config(Ctx &, File &, const Box &);  // dac3, dec3
int32_t on_dvc1(Ctx &, File &, const Box &);
int32_t on_wfex(Ctx &, File &, const Box &);
int32_t on_esds(Ctx &, File &, const Box &);
int32_t on_svmi(Ctx &, File &, const Box &);
int32_t on_stts(Ctx &, File &, const Box &);
int32_t on_stsc(Ctx &, File &, const Box &);
int32_t on_stco(Ctx &, File &, const Box &);
int32_t on_co64(Ctx &, File &, const Box &);
int32_t on_stsz(Ctx &, File &, const Box &);
int32_t on_stss(Ctx &, File &, const Box &);
int32_t on_ctts(Ctx &, File &, const Box &);
int32_t on_schm(Ctx &, File &, const Box &);
int32_t on_elst(Ctx &, File &, const Box &);

void commit(Ctx &c);                          // smp4fd_sh_commit of the track under construction
void release(Track &t);                       // smp4fd_sh_deinit
void settle_fragments(Ctx &c);                // after the walk: fragmented by its boxes, not its brands
bool copy_track(Track &dst, const Track &src);  // smp4fd_sh_copy
int32_t can_append(const Ctx &c, uint32_t handler);

// info.cpp: the per-track information records, filled at creation, and
// the file's regions (each track's "stbl", then "mdat").
void fill_info(Ctx &c, Track &t);
void fill_regions(const Ctx &c, smp4fd_info &info);

// table.cpp
int32_t tbl_open(TableCursor &tc, const keloff_io *io, const Table &t);
int32_t tbl_seek(TableCursor &tc, uint32_t n);
// Entry n as host-order u32 words (a co64 offset is two: high, low): 0,
// 1 when there is no entry n, -1 on a read failure. Inline: frames read in
// order find most of their entries in the window (core's table_entry),
// without a call.
inline int32_t tbl_read(TableCursor &tc, void *out, uint32_t n) {
    const uint8_t *e = nullptr;
    const Status st = tc.entry(n, &e);
    if (st != Status::ok) return st == Status::end ? 1 : -1;
    auto *words = static_cast<uint32_t *>(out);
    for (uint32_t i = 0; i < tc.st.table.entry_size / 4; ++i) words[i] = load_u32be(e + 4 * i);
    return 0;
}
// The same for a table of single u32 entries ("stsz", "stco").
inline int32_t tbl_u32(TableCursor &tc, uint32_t n, uint32_t *v) {
    const uint8_t *e = nullptr;
    const Status st = tc.entry(n, &e);
    if (st != Status::ok) return st == Status::end ? 1 : -1;
    *v = load_u32be(e);
    return 0;
}
int32_t tbl_sum(TableCursor &tc, uint32_t first, uint32_t n, uint64_t *sum);  // u32 entries
void tbl_close(TableCursor &tc);

// stream.cpp
int32_t stream_start(Stream &s);  // back to the first sample
// The current sample's duration, chunk, size and position: ok; end past
// the tables' last sample; io when a table or the file cannot be read.
Status locate(Stream &s);
// The sample at sample_pos (sample_size bytes) with NAL lengths turned into
// start codes; a null buf only counts (*out) and returns to the sample.
int32_t nal_convert(Stream &s, uint8_t *buf, uint32_t capacity, uint32_t *out);
// With room for it as stored (never more than converted): the sample read
// whole into dst, 0; when not all of it can be read, what the conversion
// meets first in the bytes there are (-3 a bad NAL length, else -6), the
// file then past the sample. Then nal_in_place converts it where it lies
// (room bytes): 0 with *out, -4 when the converted form is over room (*out
// the size it needs; dst as read), -3 a bad NAL length.
int32_t nal_read_whole(Stream &s, uint8_t *dst);
int32_t nal_in_place(Stream &s, uint8_t *buf, uint32_t room, uint32_t *out);
Stream *new_stream(Ctx &c, uint32_t track, int32_t *err);  // allocated, track copied, no handles
Stream *open_stream(Ctx &c, uint32_t track, int32_t *err);
void close_stream(Stream *s);
// keep: a frame that does not fit (or a null buf) is not consumed: -4 with
// its size, and the next call delivers it.
int32_t get_frm(Stream &s, uint8_t *buf, uint32_t capacity, uint32_t *size, int64_t *time, int64_t *end,
                bool keep = false);
int32_t stts_gettime(Stream &s, uint32_t sample, int64_t *time);
int32_t idx_table(Stream &s, keloff_idx *buf, uint32_t capacity, uint32_t *bytes, uint32_t *count);

// fragment.cpp
int32_t on_tenc(Ctx &, File &, const Box &);
int32_t on_tfra(Ctx &, File &, const Box &);
int32_t on_sidx(Ctx &, File &, const Box &);
Status read_tenc(File &f, Encryption &e);
Status read_sidx(File &f, const Box &b, Track &t, uint64_t timescale);
Status stream_sidx(Stream &s, File &f, const Box &b, bool *appended);  // *appended false: passed over
bool copy_tables(Track &dst, const Track &src);  // the "tfra"/"sidx" copies of creation step 7
Stream *open_piff(Ctx &c, uint32_t track, int32_t *err);
Status start_piff(Stream &s);
// ok; end when no further fragment of this track can be read.
Status get_moof(Stream &s);
// Makes the traf's run k the current one, at its first sample (its data
// offset placing it, else right after the previous run's data); false when
// there is no run k.
bool enter_run(Stream &s, uint32_t k);
// The key flag of the current sample of the fragment's run.
bool fragment_sample_key(const Stream &s);
int32_t get_frm_piff(Stream &s, uint8_t *buf, uint32_t capacity, uint32_t *size, int64_t *time, int64_t *end,
                     bool keep = false);
int32_t seek_piff(Stream &s, const uint64_t *time_in, uint64_t *time_out, int32_t mode);
// From the last "tfra" fragment or the "sidx" entries; *end 0 when unknown.
Status end_time(Stream &s, uint64_t *end);
void release_fragment(Fragment &f);
// The samples of track `id` in the fragments from `from` on (ok; io when a
// callback failed, nomem, malformed for a fragment header past 16 MiB).
Status count_fragment_samples(const keloff_io *io, uint64_t from, uint32_t id, uint64_t *count);
// The walk's count of a top-level "moof" (its payload read whole into the
// counts' buffer): ok, or nomem (the walk fails); a header that cannot be
// counted marks the counts.
Status count_moof(FragmentCounts &fc, File &f, const Box &b, uint64_t file_size);

// seek.cpp
int32_t seek(Stream &s, const uint64_t *time_in, uint64_t *time_out, int32_t mode);

// stream.cpp: composition offsets of ordinary streams.
bool ctts_locate(Stream &s);  // the current sample's offset, reading entries as needed; false: a read failed
bool ctts_position(Stream &s, uint32_t sample);  // the cursor placed on a sample

// stream.cpp: tracks with samples in tables and fragments.
// The decode time (media timescale) after the tables' last sample.
bool table_end(Stream &s, uint64_t *ticks);
// seek.cpp: where a walk over "stts" may start for a sample (by its number)
// or a time (by its ticks): the last checkpoint at or before it, entry
// *entry with the sums before it; entry 0 when the stream has none.
uint32_t stts_from_sample(const Stream &s, uint64_t sample, SttsMark *m);
// From the tables' end on to the first fragment; ok, or the failure.
Status enter_fragments(Stream &s);

// tags.cpp
int32_t on_udta(Ctx &, File &, const Box &);
int32_t on_meta(Ctx &, File &, const Box &);
void creation_date(Ctx &c, uint64_t seconds_since_1904);
Status get_tags(Ctx &c);  // Status::nomem when a text could not be kept
void parse_id3v2(Ctx &c, const uint8_t *data, uint32_t size);
void get_qortags(Ctx &c, const uint8_t *data, uint32_t size);
void free_tags(Ctx &c);

// Reads the rest of a box's payload (from the current position to its
// limit) into a heap block of exactly that size: ok; malformed when it
// holds 2 GiB or more; end on a short read; nomem.
Status read_body(File &f, const Box &b, Owned<uint8_t> *out, uint32_t *size);
// The same for a file-walk handler: null when it cannot, with no memory
// recorded in the context (creation then fails).
uint8_t *read_payload(Ctx &c, File &f, const Box &b, uint32_t *size);

// api.cpp: the one place internal status becomes the family's codes.
// Frame reading: 0, 1 at the end, -5 no memory, -6 a failing callback, -1 otherwise.
int32_t read_code(Status s);
int32_t seek_code(Status s);  // seeking: 0, -5 no memory, -1 a failing callback, -3 otherwise

}  // namespace kl::mp4
