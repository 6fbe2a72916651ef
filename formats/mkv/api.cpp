// Entry points of the Matroska family: check the tag, validate, call in;
// the one place where internal status becomes the family's codes.
#include <cstring>

#include "core/alloc.h"
#include "core/fourcc.h"
#include "formats/mkv/context.h"
#include "kelocmn.h"

using namespace kl::mkv;
using kl::Status;

namespace {

// get_frm and the readers under it.
int32_t frame_code(Status s, Fault f) {
    // The status decides first, and the fault is read only for malformed. A fault left beside an
    // ok, end, io or nomem status therefore does not change the code returned.
    switch (s) {
    case Status::ok: return SMKVD_OK;
    case Status::end: return SMKVD_END;
    case Status::io: return SMKVD_ERR_READ;
    case Status::nomem: return SMKVD_ERR_OPEN;
    case Status::malformed: break;
    }
    // Only malformed gets here, and the fault tells which kind it was. A malformed status with no
    // fault set falls through to the read error at the bottom.
    switch (f) {
    case Fault::buffer: return SMKVD_ERR_BUFFER;
    case Fault::lacing:
    case Fault::stripped:
    case Fault::giveup: return SMKVD_ERR_NOTOPEN;
    case Fault::laced_nal:
    case Fault::no_cues:
    case Fault::not_cluster: return SMKVD_ERR_FORMAT;
    case Fault::none: break;
    }
    return SMKVD_ERR_READ;
}

// seek, the crawl and the index table: a list that cannot be built for
// memory has its own code, never "no usable index" (-3) nor "buffer too
// small" (-8).
int32_t seek_code(Status s, Fault f) {
    // This must come before frame_code, which would turn the same status into SMKVD_ERR_OPEN.
    if (s == Status::nomem) return SMKVD_ERR_NOMEM;
    return frame_code(s, f);
}

// Takes a context in any state of completion, since create calls it on its failure paths. It walks
// all kTrackSlots slots rather than track_count, which is still 0 when header parsing fails.
// Streams go first because their file handles were opened on c->io, which lives in the memory
// freed last.
void destroy(FileCtx *c) {
    for (uint32_t i = 0; i < kTrackSlots; ++i) stream_close(c->streams[i]);
    free_cues(*c);
    kl::free(c->simple_tags);
    c->tags.release();
    for (uint32_t i = 0; i < kTrackSlots; ++i) {
        kl::free(c->tracks[i].priv);
        kl::free(c->tracks[i].enc.settings);
    }
    kl::clear_head(c);
    kl::free(c);
}

// Fills the part of a stream that stays the same across open and close. The stream points into the
// context (file, track) and to itself, so a FileCtx must not be moved or copied once this has run.
void prepare_stream(FileCtx &c, uint32_t i, smkvd_info *info) {
    Stream &s = c.streams[i];
    Track &t = c.tracks[i];
    s.track_index = i;
    s.tag = SMKVDS_TAG;
    s.self = &s;
    s.file = &c;
    s.track = &t;
    // Matroska gives the scale in nanoseconds, and the streams count in units of 100 ns: a scale
    // of 1000000 (one millisecond) becomes 10000. The default duration below is converted the same
    // way, so 40000000 ns becomes 400000.
    s.tc_unit = c.timecode_scale / 100;
    s.default_duration = t.default_duration / 100;
    s.type = t.type;
    // Compression algorithm 3 is Matroska's header stripping. The settings then hold the bytes
    // taken off the front of each frame, which read_lace puts back.
    s.strip = t.enc.comp_algo == 3 && t.enc.settings_size > 0;
    if (t.type == SMKVD_TRACK_VIDEO) {
        // Such a stream gets its times from a frame counter times the default duration, not from
        // its blocks. A track without a duration, or a caller who sets the option, gets block
        // times.
        s.from_count = s.default_duration != 0 && !(c.options & SMKVD_OPT_BLOCK_TIMES);
        s.nal_len = nal_length_size(t);
    }
    s.codec_tag = codec_tag_of(t);
    // The order matters from here: the media type and by_lace are both derived from the codec tag
    // set just above.
    s.media_type = scmn_fcc2mt_vid(s.codec_tag);
    s.by_lace = s.codec_tag == 0x2674F || s.codec_tag == kl::fcc("Opus");
    if (info) info->codec_tag[i] = s.codec_tag;
}

// Builds a context or returns null, and sets *err on each path. Once the context exists, a failure
// goes through destroy, which copes with the parts not yet filled because the memory starts
// zeroed. info is optional and is cleared first, so a failed call leaves it zeroed or partly
// filled, never with the caller's old contents.
FileCtx *create(const keloff_io *io, const uint32_t *options, smkvd_info *info, int32_t *err) {
    if (info) std::memset(info, 0, sizeof *info);
    if (!io || !io->open) {
        *err = SMKVD_ERR_OPEN;
        return nullptr;
    }
    // One handle for the header, closed before create returns; each stream
    // opens its own.
    kl::File f;
    if (!f.open(io, KELOFF_OPEN_HEADER)) {
        *err = SMKVD_ERR_OPEN;
        return nullptr;
    }
    FileCtx *c = kl::alloc_zeroed<FileCtx>();
    if (!c) {
        f.close();
        *err = SMKVD_ERR_BUFFER;
        return nullptr;
    }
    kl::set_head(c, SMKVD_TAG);
    // The record is copied, so the caller's keloff_io struct itself need not outlive this call.
    // The streams later open through this copy.
    c->io = *io;
    c->options = options ? *options : 0;
    c->current_cue = 0;
    f.io = &c->io;  // later calls through the context's copy of the record
    Status s = header_parse(*c, f);
    // A read callback that failed on the way: the walk may have missed
    // tracks or Cues, so the file is not opened short of them.
    if (f.failed() && s != Status::nomem) s = Status::io;
    f.close();
    // Three causes are told apart here: no memory gives SMKVD_ERR_BUFFER, a failed read
    // SMKVD_ERR_OPEN, and a header that was read but not accepted SMKVD_ERR_HEADER.
    if (s != Status::ok) {
        *err = s == Status::nomem ? SMKVD_ERR_BUFFER : f.failed() ? SMKVD_ERR_OPEN : SMKVD_ERR_HEADER;
        destroy(c);
        return nullptr;
    }
    // track_ok tests against track_count, so no track index is valid before this assignment.
    c->track_count = c->track_slots;
    if (c->track_count == 0) {
        *err = SMKVD_ERR_NOTOPEN;
        destroy(c);
        return nullptr;
    }
    // Each track gets its stream slot prepared now, though nothing is opened until smkvds_open.
    // This also writes the codec tags into info.
    for (uint32_t i = 0; i < c->track_count; ++i) prepare_stream(*c, i, info);
    if (build_tags(*c) != Status::ok) {
        *err = SMKVD_ERR_BUFFER;
        destroy(c);
        return nullptr;
    }
    if (info) fill_info(*c, info);
    *err = SMKVD_OK;
    return c;
}

// The sign is tested before the cast, as -1 would otherwise turn into a huge unsigned number. With
// two tracks, 0 and 1 pass. A null context fails too, so callers can pass the result of file_of
// straight in.
bool track_ok(FileCtx *c, int32_t track) { return c && track >= 0 && uint32_t(track) < c->track_count; }

// The stream behind a handle when it is open: 0, else its code.
int32_t open_stream(void *handle, Stream **out) {
    // A handle that is no stream and a stream that is closed get different codes. *out is written
    // only on success.
    Stream *s = stream_of(handle);
    if (!s) return SMKVD_ERR_HANDLE;
    if (!s->open) return SMKVD_ERR_NOTOPEN;
    *out = s;
    return SMKVD_OK;
}

// *len is the capacity on entry and the size on return. The work is done on a local copy, so *len
// keeps its value when the call fails or the track has no configuration bytes. When the bytes do
// not fit, *len is still updated, together with SMKVD_ERR_READ.
int32_t get_format(FileCtx *c, int32_t track, uint8_t *buf, uint32_t *len) {
    if (!track_ok(c, track) || !len) return SMKVD_ERR_HANDLE;
    uint32_t n = *len;
    bool has = false, fits = true;
    Status s = format_data(*c, uint32_t(track), buf, &n, &has, &fits);
    if (s != Status::ok) return s == Status::nomem ? SMKVD_ERR_OPEN : SMKVD_ERR_READ;
    if (!has) return SMKVD_OK;  // the track has no configuration bytes: *len unchanged
    *len = n;
    return fits ? SMKVD_OK : SMKVD_ERR_READ;
}

}  // namespace

extern "C" {

KELOFF_API void *smkvd_create(const keloff_io *io, const uint32_t *options, smkvd_info *info, int32_t *err_out) {
    int32_t err = 0;
    FileCtx *c = create(io, options, info, &err);
    if (err_out) *err_out = err;
    // The handle given out is the self pointer in the head, not c as such.
    return c ? c->head.self : nullptr;
}

KELOFF_API void smkvd_delete(void *file) {
    // Streams still open on this file are closed as well. Their handles point into the context's
    // memory and must not be used after this call.
    if (FileCtx *c = file_of(file)) destroy(c);
}

KELOFF_API int32_t smkvd_get_format(void *file, int32_t track, uint8_t *buf, uint32_t *len) {
    return get_format(file_of(file), track, buf, len);
}

KELOFF_API int32_t smkvds_get_format(void *stream, uint8_t *buf, uint32_t *len) {
    Stream *s = nullptr;
    int32_t rc = open_stream(stream, &s);
    // The stream form requires an open stream, while smkvd_get_format needs only the file and a
    // track index.
    return rc ? rc : get_format(s->file, int32_t(s->track_index), buf, len);
}

KELOFF_API int32_t smkvd_get_info_vid(void *file, int32_t track, smkvd_vid_info *out) {
    FileCtx *c = file_of(file);
    // No stream has to be open for this, because the answer comes from the context and the track
    // index.
    if (!track_ok(c, track) || !out) return SMKVD_ERR_HANDLE;
    vid_info(*c, uint32_t(track), out);
    return SMKVD_OK;
}

KELOFF_API int32_t smkvd_get_info_aud(void *file, int32_t track, smkvd_aud_info *out) {
    FileCtx *c = file_of(file);
    if (!track_ok(c, track) || !out) return SMKVD_ERR_HANDLE;
    aud_info(*c, uint32_t(track), out);
    return SMKVD_OK;
}

KELOFF_API int32_t smkvd_get_info_txt(void *file, int32_t track, smkvd_txt_info *out) {
    FileCtx *c = file_of(file);
    if (!track_ok(c, track) || !out) return SMKVD_ERR_HANDLE;
    txt_info(*c, uint32_t(track), out);
    return SMKVD_OK;
}

KELOFF_API int32_t smkvds_get_info_vid(void *stream, smkvd_vid_info *out) {
    Stream *s = nullptr;
    int32_t rc = open_stream(stream, &s);
    // Goes through the file's entry point, which checks the track index and out again, so a null
    // out gives SMKVD_ERR_HANDLE here too.
    return rc ? rc : smkvd_get_info_vid(s->file, int32_t(s->track_index), out);
}

KELOFF_API int32_t smkvds_get_info_aud(void *stream, smkvd_aud_info *out) {
    Stream *s = nullptr;
    int32_t rc = open_stream(stream, &s);
    return rc ? rc : smkvd_get_info_aud(s->file, int32_t(s->track_index), out);
}

KELOFF_API int32_t smkvds_get_info_txt(void *stream, smkvd_txt_info *out) {
    Stream *s = nullptr;
    int32_t rc = open_stream(stream, &s);
    return rc ? rc : smkvd_get_info_txt(s->file, int32_t(s->track_index), out);
}

KELOFF_API void *smkvds_open(void *file, int32_t track, int32_t *err) {
    FileCtx *c = file_of(file);
    if (!track_ok(c, track)) return nullptr;
    int32_t code = SMKVD_OK;
    Stream *s = nullptr;
    // A track has a single stream slot inside the context, so a second open is refused until the
    // first one is closed.
    if (c->streams[track].open) {
        code = SMKVD_ERR_OPEN;
    } else if (!c->has_cluster) {
        code = SMKVD_ERR_FORMAT;
    } else {
        Status st = stream_open(*c, uint32_t(track), &s);
        if (st == Status::io) code = SMKVD_ERR_OPEN;
        else if (st == Status::nomem) code = SMKVD_ERR_BUFFER;
        else if (st != Status::ok) code = SMKVD_ERR_FORMAT;
    }
    if (err) *err = code;
    return code == SMKVD_OK ? s : nullptr;
}

KELOFF_API void smkvds_close(void *stream) {
    // The Stream is not freed, as it is part of the context. Its handle stays known until the file
    // is deleted: calls on it answer SMKVD_ERR_NOTOPEN, and smkvds_open can open the slot again.
    if (Stream *s = stream_of(stream)) stream_close(*s);
}

// With a null buf the call only measures: it reports size and times and keeps the frame for the
// next call. The same holds when capacity is too small, except that only *len is reported, with
// SMKVD_ERR_BUFFER.
KELOFF_API int32_t smkvds_get_frm(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *len, uint64_t *pts,
                                  uint64_t *end) {
    Stream *s = stream_of(stream);
    if (!s) return SMKVD_ERR_HANDLE;
    if (!s->open) return SMKVD_ERR_NOTOPEN;
    if (!len) return SMKVD_ERR_HANDLE;
    Status st = get_frm(*s, buf, capacity, len, pts, end);
    // A block search that stopped after a failed read has not met the end.
    if (st == Status::end && s->fh.failed()) st = Status::io;
    return frame_code(st, s->fault);
}

KELOFF_API int32_t smkvds_get_frm_key(void *stream, int32_t *key) {
    Stream *s = stream_of(stream);
    if (!s || !key) return SMKVD_ERR_HANDLE;
    // rewind sets key to -1, so there is no answer until a frame has been read or measured after
    // an open.
    if (!s->open || s->key < 0) return SMKVD_ERR_NOTOPEN;
    *key = s->key;
    return SMKVD_OK;
}

KELOFF_API int32_t smkvds_get_frm_block_time(void *stream, uint64_t *time) {
    Stream *s = stream_of(stream);
    if (!s || !time) return SMKVD_ERR_HANDLE;
    // This is the time of the block itself in 100 ns units. It can differ from the pts of get_frm
    // when the stream derives its times from the frame counter.
    if (!s->open || s->key < 0) return SMKVD_ERR_NOTOPEN;
    *time = s->block_ts < 0 ? 0 : uint64_t(s->block_ts);
    return SMKVD_OK;
}

KELOFF_API int32_t smkvds_seek(void *stream, const uint64_t *time_in, uint64_t *time_out, int32_t mode) {
    Stream *s = stream_of(stream);
    if (!s) return SMKVD_ERR_HANDLE;
    if (!s->open) return SMKVD_ERR_NOTOPEN;
    if (mode < 0 || mode > 3) return SMKVD_ERR_FORMAT;
    // These two modes need a target time to compare with, while the other two may come without
    // one.
    if (!time_in && (mode == KELOFF_SEEK_AT_OR_BEFORE || mode == KELOFF_SEEK_NEAREST)) return SMKVD_ERR_HANDLE;
    uint64_t ignored = 0;
    // seek is given a place to write the time reached even when the caller does not want it.
    Status st = seek(*s, time_in, time_out ? time_out : &ignored, mode);
    return seek_code(st, s->fault);
}

KELOFF_API int32_t smkvds_seek_crawl(void *stream, const uint64_t *time_in, uint64_t *time_out, int32_t forward) {
    Stream *s = stream_of(stream);
    if (!s) return SMKVD_ERR_HANDLE;
    if (!s->open) return SMKVD_ERR_NOTOPEN;
    uint64_t ignored = 0;
    Status st = seek_crawl(*s, time_in, time_out ? time_out : &ignored, forward != 0);
    return seek_code(st, s->fault);
}

KELOFF_API int32_t smkvds_get_idx_table(void *stream, keloff_idx *table, uint32_t capacity, uint32_t *bytes,
                                        uint32_t *count) {
    Stream *s = stream_of(stream);
    if (!s) return SMKVD_ERR_HANDLE;
    if (!s->open) return SMKVD_ERR_NOTOPEN;
    Status st = index_table(*s, table, capacity, bytes, count);
    return seek_code(st, s->fault);
}

// Builds the table without a stream from the caller, by opening one on the track for the length of
// this call. That is why the track must not be open already. The type and the Cues are checked
// first, so an unsuitable file is turned away before its stream is opened.
KELOFF_API int32_t smkvd_get_idx_table(void *file, int32_t track, keloff_idx *table, uint32_t capacity,
                                       uint32_t *bytes, uint32_t *count) {
    FileCtx *c = file_of(file);
    if (!track_ok(c, track)) return SMKVD_ERR_HANDLE;
    if (c->streams[track].type != SMKVD_TRACK_VIDEO) return SMKVD_ERR_FORMAT;
    bool usable = false;
    if (cues_usable(*c, &usable) != Status::ok) return SMKVD_ERR_READ;
    if (!usable) return SMKVD_ERR_FORMAT;
    if (c->streams[track].open) return SMKVD_ERR_OPEN;
    int32_t err = 0;
    void *s = smkvds_open(file, track, &err);
    if (!s) return err == SMKVD_ERR_BUFFER ? SMKVD_ERR_NOMEM : err;  // here -8 is a buffer too small
    int32_t rc = smkvds_get_idx_table(s, table, capacity, bytes, count);
    // Closed whatever the table call returned. This also drops the lists the stream built, and rc
    // was taken before that.
    smkvds_close(s);
    return rc;
}

// Uses its own small set of codes instead of going through seek_code: 0 for a finished list, -1
// read failure, -2 no memory, -3 malformed data. Reaching the end counts as success.
KELOFF_API int32_t smkvds_make_cluster_list(void *stream) {
    Stream *s = stream_of(stream);
    if (!s || !s->open) return SMKVD_ERR_READ;
    switch (make_cluster_list(*s)) {
    case Status::ok:
    case Status::end: return 0;
    case Status::nomem: return -2;
    case Status::malformed: return -3;
    case Status::io: return -1;
    }
    return -1;
}

KELOFF_API smkvds_cluster_node *smkvds_find_cluster_list(smkvds_cluster_node *head, void *, int64_t time_ns) {
    return head ? find_cluster(head, time_ns) : nullptr;
}

KELOFF_API int32_t smkvd_header_parse(void *file) {
    FileCtx *c = file_of(file);
    if (!c) return -1;
    // Runs the parser on a context that already exists and folds each kind of failure into -1.
    return header_parse(*c) == Status::ok ? 0 : -1;
}

KELOFF_API uint32_t smkvd_media_info(void *file, void *stream, smkvd_info *info, int32_t track) {
    FileCtx *c = file_of(file);
    if (!track_ok(c, track)) return 0;
    uint32_t tag = codec_tag_of(c->tracks[track]);
    // Only the stream's codec_tag is replaced; media_type and by_lace keep what prepare_stream
    // derived. The stream handle and info are both optional, and a bad track gives 0.
    if (Stream *s = stream_of(stream)) s->codec_tag = tag;
    if (info) info->codec_tag[track] = tag;
    return tag;
}

KELOFF_API int32_t smkvd_get_searchidx(void *file, void *, uint64_t time) {
    FileCtx *c = file_of(file);
    // Searches the Cues of the whole file, so a file without them gives -1, as a bad handle does.
    return c && c->has_cues ? search_global(*c, time) : -1;
}

KELOFF_API int32_t smkvd_get_searchidx2(void *file, void *, uint64_t time, const smkvd_cue_list *list,
                                        int32_t mode) {
    FileCtx *c = file_of(file);
    // The list comes from the caller, so has_cues is not asked here.
    return c && list ? search_track(*c, time, list->entries, list->count, mode) : -1;
}

}  // extern "C"
