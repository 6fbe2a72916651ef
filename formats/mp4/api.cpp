// Entry points of the MP4 demuxer: check the tag, validate, call in.
#include <cstring>

#include "core/alloc.h"
#include "formats/mp4/context.h"

using namespace kl::mp4;
using kl::fcc;
using kl::Status;

namespace kl::mp4 {

// Maps a Status to the result code of a read. A failed callback gives SMP4FD_ERR_OPEN, which keeps
// it apart from the plain end of the samples, and any status without a case of its own gives
// SMP4FD_ERR.
int32_t read_code(Status s) {
    switch (s) {
    case Status::ok: return 0;
    case Status::end: return SMP4FD_END;
    case Status::nomem: return SMP4FD_ERR_MEMORY;
    case Status::io: return SMP4FD_ERR_OPEN;  // a read or position callback failed
    default: return SMP4FD_ERR;
    }
}

// Not interchangeable with read_code: io gives SMP4FD_ERR instead of SMP4FD_ERR_OPEN, and end has
// no case of its own, so it falls into -3.
int32_t seek_code(Status s) {
    switch (s) {
    case Status::ok: return 0;
    case Status::nomem: return SMP4FD_ERR_MEMORY;
    case Status::io: return SMP4FD_ERR;
    default: return -3;  // no key frame to land on
    }
}

}  // namespace kl::mp4

namespace {

// Creation: a walk that found nothing readable fails as a walk.
int32_t create_code(Status s) { return s == Status::nomem ? SMP4FD_ERR_MEMORY : SMP4FD_ERR_WALK; }

// Also serves a context whose creation failed halfway, so a track still under construction in
// c->building is released apart from the finished ones. The contents of each track go before the
// array that holds them.
void destroy(Ctx *c) {
    if (c->building) {
        release(*c->building);
        kl::free(c->building);
    }
    for (uint32_t i = 0; i < c->track_count; ++i) release(c->tracks[i]);
    kl::free(c->tracks);
    free_tags(*c);
    // on_uuid stores the same bytes in two separate allocations, protection_data and
    // protection.data, so each needs its own free.
    kl::free(c->protection_data);
    kl::free(c->protection.data);
    // Touches the head that create set up, so it has to come while c is still allocated.
    kl::clear_head(c);
    kl::free(c);
}

// Compares the four characters as one little-endian number. The match is case-sensitive, which is
// why "H264" and "h264" are both listed.
bool video_codec_indexable(uint32_t codec) {
    for (const char *k : {"s263", "h263", "H264", "h264", "s264", "avcC", "mp4v", "dvc1", "vc-1", "avc1", "avc3", "hev1",
                          "hvc1", "m4s2", "jpeg", "mjpa", "mjpb"})
        if (codec == kl::load_u32le(reinterpret_cast<const uint8_t *>(k))) return true;
    return false;
}

// A track without a segment index / fragment random access table gets a
// copy of the first other track's (tables carry the ID of their own track).
bool share_tables(Ctx &c) {
    // A track filled in an earlier round can be the source for a later one. If only the third of
    // three tracks has a table, the first copies it from the third, and the second then copies it
    // from the first with the same content.
    for (uint32_t i = 0; i < c.track_count; ++i) {
        Track &t = c.tracks[i];
        for (uint32_t j = 0; j < c.track_count && !t.sidx; ++j) {
            const Track &o = c.tracks[j];
            if (j == i || !o.sidx) continue;
            // The pointer, not the count, marks a table as present. Allocating at least one entry
            // gives an empty table a non-null pointer too, which also ends this loop.
            t.sidx = kl::alloc_array<SidxEntry>(o.sidx_count ? o.sidx_count : 1);
            if (!t.sidx) return false;
            // Each track gets entries of its own rather than a shared pointer, because destroy
            // releases the tracks one by one.
            std::memcpy(t.sidx, o.sidx, sizeof(SidxEntry) * o.sidx_count);
            t.sidx_count = o.sidx_count;
            t.sidx_ref = o.sidx_ref;
            t.sidx_next_pos = o.sidx_next_pos;
        }
        for (uint32_t j = 0; j < c.track_count && !t.tfra; ++j) {
            const Track &o = c.tracks[j];
            if (j == i || !o.tfra) continue;
            t.tfra = kl::alloc_array<TfraEntry>(o.tfra_count ? o.tfra_count : 1);
            if (!t.tfra) return false;
            std::memcpy(t.tfra, o.tfra, sizeof(TfraEntry) * o.tfra_count);
            t.tfra_count = o.tfra_count;
            // Stays the ID of the track the table was written for, not of t. create looks up the
            // timescale of the table's times by it.
            t.tfra_track = o.tfra_track;
        }
    }
    return true;
}

// A fragmented file that states no duration (no "mehd", an empty "moov"):
// the end of its last fragment as "tfra" or "sidx" locate it. A track whose
// end cannot be found adds nothing; no memory fails.
Status fragments_end(Ctx &c, uint64_t *end) {
    *end = 0;
    for (uint32_t i = 0; i < c.track_count; ++i) {
        if (!c.tracks[i].tfra && !c.tracks[i].sidx) continue;
        int32_t err = 0;
        c.tracks[i].duration = UINT64_MAX;  // for the stream's own checks while it looks
        Stream *s = open_stream(c, i, &err);
        // Reset before the result is looked at, so the placeholder does not survive a failed open
        // either. The 0 is temporary as well: finish gives all tracks the final duration
        // afterwards.
        c.tracks[i].duration = 0;
        if (!s) {
            if (err == SMP4FD_ERR_MEMORY) return Status::nomem;
            continue;
        }
        uint64_t e = 0;
        Status st = end_time(*s, &e);
        // Closed before the status is checked, so the early return for lack of memory does not
        // leak the stream. Other failures are not reported: e starts at 0 and then leaves *end
        // alone.
        close_stream(s);
        if (st == Status::nomem) return st;
        if (e > *end) *end = e;
    }
    return Status::ok;
}

// The timescale of the track with this ID (1 when none).
uint64_t timescale_of(const Ctx &c, uint32_t id) {
    for (uint32_t i = 0; i < c.track_count; ++i)
        if (c.tracks[i].track_id == id) return c.tracks[i].timescale;
    return 1;
}

// Creation steps after the walk: per-track settings, duration, regions.
Status finish(Ctx &c, smp4fd_info &info) {
    c.index_caps = 1;
    uint64_t longest = 0;
    for (uint32_t i = 0; i < c.track_count; ++i) {
        Track &t = c.tracks[i];
        // Taken before the next line fills in a missing duration, so longest is 0 only when no
        // track states a duration itself.
        if (t.duration > longest) longest = t.duration;
        if (t.duration == 0) t.duration = c.duration;
        t.fragmented = c.fragmented;
        t.mixed = c.mixed;
        t.first_moof = c.first_moof;
        t.mfra_pos = c.mfra_pos;
        // Without a break the last other track wins. With two tracks each gets the other one; with
        // three, the first two get the third and the third gets the second. A single track keeps
        // its fields as they were.
        for (uint32_t j = 0; j < c.track_count; ++j) {
            if (j == i) continue;
            t.other_id = c.tracks[j].track_id;
            t.other_timescale = c.tracks[j].timescale;
        }
        // The first word of a row is the track ID it applies to. If an ID occurs twice, the later
        // row overwrites the earlier one.
        for (uint32_t k = 0; k < c.trex_count; ++k)
            if (c.trex[k][0] == t.track_id) std::memcpy(t.trex, c.trex[k], sizeof t.trex);
    }
    for (uint32_t i = 0; i < c.track_count; ++i) {
        Track &t = c.tracks[i];
        if (t.handler == fcc("sbtl") || t.handler == fcc("text")) {
            t.kind = SMP4FD_TEXT;
        } else if (t.handler == fcc("vide")) {
            t.kind = SMP4FD_VIDEO;
            // One video codec outside the list is enough to clear the flag that info reports for
            // the whole file.
            if (!video_codec_indexable(t.codec)) c.index_caps = 0;
        } else if (t.handler == fcc("soun")) {
            t.kind = SMP4FD_AUDIO;
        } else {
            t.kind = SMP4FD_OTHER;
        }
        t.index_caps = c.index_caps;
        info.stream_type[i] = uint32_t(t.kind);
        info.codec_tag[i] = t.codec;
        // Before the file's duration replaces the track's: a video track's
        // frame rate comes from its own duration.
        fill_info(c, t);
    }
    // Sources in falling order: the longest track, the movie header, the movie-extends duration,
    // and last the search through the fragments, which has to open streams. For example, a "mehd"
    // value of 90000 at movie timescale 3000 was stored by on_mehd as 300000000, and is used only
    // if the first two are 0.
    uint64_t duration = longest ? longest : c.duration;
    if (duration == 0 && c.fragmented) duration = c.fragment_duration;
    if (duration == 0 && c.fragmented) {
        Status st = fragments_end(c, &duration);
        if (st != Status::ok) return st;
    }
    if (c.mixed) {
        // The headers give the tables' part only: the whole reaches to
        // the movie-extends duration or the last indexed fragment's end.
        if (c.fragment_duration > duration) duration = c.fragment_duration;
        // For a mixed file the largest value wins. With 100000000 from the tables, no
        // movie-extends duration and a last fragment ending at 250000000, the result is 250000000.
        uint64_t end = 0;
        Status st = fragments_end(c, &end);
        if (st != Status::ok) return st;
        if (end > duration) duration = end;
    }
    c.duration = duration;
    // Must come after the last call of fragments_end, which leaves the tracks it opened with a
    // duration of 0.
    for (uint32_t i = 0; i < c.track_count; ++i) c.tracks[i].duration = duration;
    info.duration = duration;
    info.index_caps = c.index_caps;
    fill_regions(c, info);
    return Status::ok;
}

// Opens the file, walks it, completes the last track, then adds tags, shared tables and durations.
// err must not be null here; smp4fd_create sees to that. Failures up to the end of the walk leave
// info untouched.
Ctx *create(const keloff_io *io, smp4fd_info *info, int32_t *err) {
    kl::File f;
    if (!io || !io->open || !f.open(io, KELOFF_OPEN_HEADER)) {
        *err = SMP4FD_ERR_OPEN;
        return nullptr;
    }
    Ctx *c = kl::alloc_zeroed<Ctx>();
    if (!c) {
        f.close();
        *err = SMP4FD_ERR_MEMORY;
        return nullptr;
    }
    kl::set_head(c, SMP4FD_TAG);
    // The context keeps its own copy of the callbacks because they are needed after this call, for
    // instance by smp4fd_get_frame_count. f is switched to that copy below.
    c->io = *io;
    // A usable value until on_mvhd reads the real one, for files whose movie header is absent or
    // comes late.
    c->movie_timescale = 1;
    f.io = &c->io;
    Status walked = parse(*c, f);
    kl::free(c->fragment_counts.buf);  // the counts are made
    // Only the working buffer goes, and destroy does not free it. The IDs, counts and flags beside
    // it stay for smp4fd_get_frame_count.
    c->fragment_counts.buf = nullptr;
    c->fragment_counts.capacity = 0;
    // Neither a movie box nor a fragment: not a presentation (an empty or
    // "ftyp"-only file would otherwise open with no tracks).
    bool nothing = !c->moov_seen && c->first_moof == 0;
    if (walked == Status::ok && !nothing) {
        // The walk commits a track only on reaching the end of "moov", so one may still be open if
        // it stopped earlier. commit returns nothing and reports through c->status, which is
        // therefore checked before the fragments are settled.
        commit(*c);
        if (c->status != Status::ok) walked = c->status;  // no room for the last track
        else settle_fragments(*c);
    }
    // Fragmented (by its brands) with no fragment and no samples in its
    // tables: nothing to read.
    if (walked != Status::ok || (c->fragmented && c->first_moof == 0) || nothing) {
        f.close();
        // walked can still be ok here, as for a file with only "ftyp". create_code turns every
        // status but nomem into SMP4FD_ERR_WALK, so the caller still gets an error.
        destroy(c);
        *err = create_code(walked);
        return nullptr;
    }
    // info is optional; the local stands in for it so that the code below can fill out without
    // checks.
    smp4fd_info local;
    smp4fd_info &out = info ? *info : local;
    std::memset(&out, 0, sizeof out);
    out.stream_count = c->track_count;
    out.video_count = c->video_count;
    out.audio_count = c->audio_count;
    out.text_count = c->text_count;
    out.fragment_kind = c->fragment_kind;
    if (c->protection_present) out.protection = &c->protection;
    // A tag text lost for memory fails create like any other allocation: a
    // tag block that looks complete never lacks one.
    if (get_tags(*c) != kl::Status::ok || !share_tables(*c)) {
        f.close();
        destroy(c);
        *err = SMP4FD_ERR_MEMORY;
        return nullptr;
    }
    out.tags = c->has_metadata ? &c->tags : nullptr;
    // Has to follow share_tables, since a copied table keeps the times of its original track and
    // needs that track's timescale. It has to precede finish, which may open streams on these
    // tables.
    for (uint32_t i = 0; i < c->track_count; ++i)
        c->tracks[i].tfra_timescale = timescale_of(*c, c->tracks[i].tfra_track);
    Status finished = finish(*c, out);
    f.close();
    if (finished != Status::ok) {
        // out.protection and out.tags point into c, so they must be gone before c is freed.
        std::memset(&out, 0, sizeof out);  // nothing of a file that did not open
        destroy(c);
        *err = create_code(finished);
        return nullptr;
    }
    *err = 0;
    return c;
}

// Turns a handle and a track number into a pointer into the context's own array, so the result
// must not be used after smp4fd_delete.
Track *track_of(void *file, int32_t track) {
    Ctx *c = ctx_of(file);
    if (!c || track < 0 || uint32_t(track) >= c->track_count) return nullptr;
    return &c->tracks[track];
}

// *size is only written, never read as a capacity. Call first with a null buf to learn the size,
// then with a buffer of at least that many bytes. The SEI bytes follow the configuration directly:
// 40 and 10 bytes give 50. A track without a configuration gives size 0 and still succeeds.
int32_t format(const Track &t, uint8_t *buf, uint32_t *size) {
    if (!size) return -1;
    *size = t.config ? t.config_len + t.sei_len : 0;
    if (buf && *size > 0) {
        std::memcpy(buf, t.config, t.config_len);
        std::memcpy(buf + t.config_len, t.sei, t.sei_len);
    }
    return 0;
}

template <class Info>
int32_t copy_info(const Info &src, Info *out) {
    if (!out) return -1;
    *out = src;
    return 0;
}

}  // namespace

extern "C" {

// err and info may both be null, and option is ignored. The returned handle is released with
// smp4fd_delete.
KELOFF_API void *smp4fd_create(const keloff_io *io, const void *option, smp4fd_info *info, int32_t *err) {
    (void)option;
    int32_t local = 0;
    Ctx *c = create(io, info, err ? err : &local);
    return c;
}

KELOFF_API void smp4fd_delete(void *file) {
    if (Ctx *c = ctx_of(file)) destroy(c);
}

// The kind of the track is not checked, here or in the audio and text getters: asking a text track
// for video information succeeds and copies whatever its vid holds.
KELOFF_API int32_t smp4fd_get_info_vid(void *file, int32_t track, smp4fd_vid_info *out) {
    Track *t = track_of(file, track);
    return t ? copy_info(t->vid, out) : -1;
}

KELOFF_API int32_t smp4fd_get_info_aud(void *file, int32_t track, smp4fd_aud_info *out) {
    Track *t = track_of(file, track);
    return t ? copy_info(t->aud, out) : -1;
}

KELOFF_API int32_t smp4fd_get_info_txt(void *file, int32_t track, smp4fd_txt_info *out) {
    Track *t = track_of(file, track);
    return t ? copy_info(t->txt, out) : -1;
}

KELOFF_API int32_t smp4fd_get_format(void *file, int32_t track, uint8_t *buf, uint32_t *size) {
    Track *t = track_of(file, track);
    return t ? format(*t, buf, size) : -1;
}

// Works through a temporary stream, opened and closed within the call, so it does not disturb the
// position of streams the caller has open.
KELOFF_API int32_t smp4fd_get_idx_table(void *file, int32_t track, keloff_idx *buf, uint32_t capacity,
                                        uint32_t *bytes, uint32_t *count) {
    Ctx *c = ctx_of(file);
    if (!c) return -1;
    int32_t err;
    Stream *s = (track < 0) ? nullptr : open_stream(*c, uint32_t(track), &err);
    // Tells the two reasons apart: -2 when the track exists but cannot be opened, -1 when there is
    // no such track.
    if (!s) return track >= 0 && uint32_t(track) < c->track_count ? -2 : -1;
    int32_t rc = idx_table(*s, buf, capacity, bytes, count);
    close_stream(s);
    return rc;
}

KELOFF_API void *smp4fds_open(void *file, int32_t track, int32_t *err) {
    int32_t local;
    int32_t *e = err ? err : &local;
    Ctx *c = ctx_of(file);
    if (!c) {
        *e = SMP4FD_ERR_WALK;
        return nullptr;
    }
    // Refused before the cast, which would turn -1 into 4294967295. Numbers that are too large are
    // left to open_stream.
    if (track < 0) {
        *e = SMP4FD_ERR_WALK;
        return nullptr;
    }
    return open_stream(*c, uint32_t(track), e);
}

KELOFF_API void smp4fds_close(void *stream) {
    if (Stream *s = stream_of(stream)) close_stream(s);
}

KELOFF_API int32_t smp4fds_get_frm(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *size, int64_t *time,
                                   int64_t *end_time) {
    Stream *s = stream_of(stream);
    if (!s) return SMP4FD_ERR;
    return get_frm(*s, buf, capacity, size, time, end_time);
}

KELOFF_API int32_t smp4fds_get_frm_keep(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *size,
                                        int64_t *time, int64_t *end_time) {
    Stream *s = stream_of(stream);
    if (!s) return SMP4FD_ERR;
    return get_frm(*s, buf, capacity, size, time, end_time, true);
}

KELOFF_API int32_t smp4fds_set_nal_stored(void *stream, int32_t stored, uint32_t *length_size) {
    Stream *s = stream_of(stream);
    if (!s) return SMP4FD_ERR;
    const uint32_t ls = s->track.nal_length_size;
    // Refused without changing the stream when the track is encrypted or its NAL length size is
    // not 1 to 4 bytes.
    if (ls < 1 || ls > 4 || s->track.encrypted) return -2;
    s->nal_stored = stored != 0;
    // The two flags are always set as opposites here, so they have to be changed together.
    s->nal_convert = !s->nal_stored;
    if (length_size) *length_size = ls;
    return 0;
}

KELOFF_API int32_t smp4fds_get_info_vid(void *stream, smp4fd_vid_info *out) {
    Stream *s = stream_of(stream);
    return s ? copy_info(s->track.vid, out) : -1;
}

KELOFF_API int32_t smp4fds_get_info_aud(void *stream, smp4fd_aud_info *out) {
    Stream *s = stream_of(stream);
    return s ? copy_info(s->track.aud, out) : -1;
}

KELOFF_API int32_t smp4fds_get_info_txt(void *stream, smp4fd_txt_info *out) {
    Stream *s = stream_of(stream);
    return s ? copy_info(s->track.txt, out) : -1;
}

KELOFF_API int32_t smp4fds_get_format(void *stream, uint8_t *buf, uint32_t *size) {
    Stream *s = stream_of(stream);
    return s ? format(s->track, buf, size) : -1;
}

KELOFF_API int32_t smp4fds_get_idx_table(void *stream, keloff_idx *buf, uint32_t capacity, uint32_t *bytes,
                                         uint32_t *count) {
    Stream *s = stream_of(stream);
    return s ? idx_table(*s, buf, capacity, bytes, count) : -1;
}

KELOFF_API int32_t smp4fds_seek(void *stream, const uint64_t *time_in, uint64_t *time_out, int32_t mode) {
    Stream *s = stream_of(stream);
    return s ? seek(*s, time_in, time_out, mode) : -1;
}

KELOFF_API int32_t smp4fds_get_cto(void *stream, int64_t *offset) {
    Stream *s = stream_of(stream);
    if (!s || !offset) return SMP4FD_ERR;
    *offset = 0;
    if (!s->track.ctts.count && !s->any_cto) return SMP4FD_END;  // no offsets in this track (so far)
    // The track does have offsets, but the stream holds none at the moment. This differs from
    // SMP4FD_END above, which can change to a value later, once any_cto is set.
    if (!s->has_cto) return SMP4FD_ERR;
    *offset = s->cto;
    return 0;
}

// Adds the samples of the sample tables and of the fragments. With 100 in the tables and 250 in
// fragments, a mixed file gives 350, but a fragmented one gives 250 because its tables are
// ignored. On failure *count stays 0.
KELOFF_API int32_t smp4fd_get_frame_count(void *file, int32_t track, uint64_t *count) {
    Track *t = track_of(file, track);
    if (!t || !count) return SMP4FD_ERR;
    *count = 0;
    Ctx *c = ctx_of(file);
    uint64_t in_fragments = 0;
    const kl::mp4::FragmentCounts &fc = c->fragment_counts;
    // Checked first, because neither way of counting below would look at this flag.
    if ((c->fragmented || c->mixed) && fc.too_large) return SMP4FD_ERR_WALK;
    if ((c->fragmented || c->mixed) && c->walked_to_end && !fc.incomplete) {
        // Counted by the file walk, which passed every fragment header.
        for (uint32_t k = 0; k < fc.n; ++k)
            if (fc.ids[k] == t->track_id) in_fragments = fc.counts[k];
    } else if (c->fragmented || c->mixed) {
        // The walk stopped early: the fragments after it are counted now.
        Status st = count_fragment_samples(&c->io, c->first_moof, t->track_id, &in_fragments);
        // Unlike in read_code, end counts as a failed walk here: a partial count is not returned.
        if (st != Status::ok) return st == Status::nomem ? SMP4FD_ERR_MEMORY : st == Status::io ? SMP4FD_ERR_OPEN : SMP4FD_ERR_WALK;
    }
    *count = kl::sat_add(c->fragmented ? 0 : t->stsz.count, in_fragments);
    return 0;
}

KELOFF_API int32_t smp4fd_get_edit(void *file, int32_t track, smp4fd_edit *out) {
    Track *t = track_of(file, track);
    if (!t || !out) return SMP4FD_ERR;
    std::memset(out, 0, sizeof *out);
    if (!t->has_edits) return SMP4FD_END;
    out->media_start = kl::to_hns(t->edit_media_time, int64_t(t->timescale));
    // The delay is unsigned; a value above INT64_MAX would turn negative in the cast, so it is
    // capped.
    out->delay = t->edit_delay > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(t->edit_delay);
    return 0;
}

KELOFF_API int32_t smp4fd_get_encryption(void *file, int32_t track, smp4fd_encryption *out) {
    Track *t = track_of(file, track);
    if (!t || !out) return SMP4FD_ERR;
    std::memset(out, 0, sizeof *out);
    // Any one of the three signs is enough. A track with a scheme but no "tenc" data succeeds with
    // has_key 0 and a zeroed key ID.
    if (!t->encrypted && !t->has_tenc && !t->scheme) return SMP4FD_END;
    out->scheme = t->scheme;
    out->scheme_version = t->scheme_version;
    if (t->has_tenc) {
        out->has_key = 1;
        out->iv_size = t->tenc.iv_size;
        std::memcpy(out->key_id, t->tenc.kid, 16);
    }
    return 0;
}

KELOFF_API int32_t smp4fds_get_key(void *stream, int32_t *key) {
    Stream *s = stream_of(stream);
    if (!s || !key) return SMP4FD_ERR;
    *key = 0;
    // *key is 0 in this case too, so only the return value tells "not known" from a real 0.
    if (!s->has_key) return SMP4FD_END;
    *key = s->key ? 1 : 0;
    return 0;
}

KELOFF_API int32_t smp4fds_stts_gettime(void *stream, uint32_t sample, int64_t *time) {
    Stream *s = stream_of(stream);
    return s ? stts_gettime(*s, sample, time) : -1;
}

// ---- byte order and time -----------------------------------------------------

namespace {
// Swaps the ends inwards, byte by byte, so p needs no alignment. With an odd n the middle byte
// stays: 01 02 03 becomes 03 02 01.
void reverse(void *p, uint32_t n) {
    auto *b = static_cast<uint8_t *>(p);
    for (uint32_t i = 0; i < n / 2; ++i) {
        uint8_t t = b[i];
        b[i] = b[n - 1 - i];
        b[n - 1 - i] = t;
    }
}
// The offset is computed in size_t because a 32-bit product could wrap: 600000000 values of 8
// bytes span 4800000000 bytes.
void reverse_each(void *p, uint32_t count, uint32_t width) {
    if (!p) return;
    for (uint32_t i = 0; i < count; ++i) reverse(static_cast<uint8_t *>(p) + size_t(i) * width, width);
}
}  // namespace

KELOFF_API void smp4f_conv_u16(void *p) { reverse_each(p, 1, 2); }
KELOFF_API void smp4f_conv_u32(void *p) { reverse_each(p, 1, 4); }
KELOFF_API void smp4f_conv_u64(void *p) { reverse_each(p, 1, 8); }
// Widths outside 2 to 4 leave the value as it is, without an error.
KELOFF_API void smp4f_conv_u32_with_i(void *p, uint32_t width) {
    if (width >= 2 && width <= 4) reverse_each(p, 1, width);
}
KELOFF_API void smp4f_conv_buf_u16(void *p, uint32_t count) { reverse_each(p, count, 2); }
KELOFF_API void smp4f_conv_buf_u32(void *p, uint32_t count) { reverse_each(p, count, 4); }
KELOFF_API void smp4f_conv_buf_u64(void *p, uint32_t count) { reverse_each(p, count, 8); }
// The result counts 10000000 units per second: 45000 at timescale 90000 gives 5000000. A timescale
// of 0 is taken as 1.
KELOFF_API uint64_t smp4f_conv_time(uint64_t value, uint64_t timescale) { return conv_time(value, timescale); }
}
