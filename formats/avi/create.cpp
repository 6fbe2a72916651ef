// From the walked chunks to the file's records: stream clocks and chunk ids,
// the DivX DRM pseudo-stream, the legacy index's offset form, duration, file
// regions, per-stream information, INFO tags and the video bit rate.
#include <cstring>

#include "kelocmn.h"
#include "core/alloc.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "core/tags.h"
#include "formats/avi/context.h"

namespace kl::avi {

namespace {

// Codes are compared as little-endian words, which puts the fourth character in the top byte and
// its lowest bit at bit 24. Setting that bit on both sides makes '4' (0x34) and '5' (0x35) equal,
// while the first list must match exactly, case included.
bool is_divx_drm_codec(uint32_t tag) {
    for (const char *k : {"divx", "DIVX", "DIV3", "div3", "div6"})
        if (tag == load_u32le(reinterpret_cast<const uint8_t *>(k))) return true;
    // The lowest bit of the fourth character is ignored: "DX51", "div5".
    for (const char *k : {"div4", "DX50", "dx50"})
        if ((tag | 0x01000000u) == (load_u32le(reinterpret_cast<const uint8_t *>(k)) | 0x01000000u)) return true;
    return false;
}

// A field that the format block is too short to hold reads as 0, so fill_record needs no length
// checks of its own.
uint32_t strf_u32(const Stream &s, uint32_t at) { return s.strf_size >= at + 4 ? load_u32le(s.strf + at) : 0; }
uint32_t strf_u16(const Stream &s, uint32_t at) { return s.strf_size >= at + 2 ? load_u16le(s.strf + at) : 0; }

// Steps 2-4 of the header: legacy index position, clocks, ids, DRM stream.
int32_t streams_setup(Ctx &c) {
    // One stream without an index chunk turns OpenDML off for the whole file, since index_open
    // picks the strategy from this single flag.
    bool all_indx = true;
    for (uint32_t i = 0; i < c.stream_count; ++i)
        if (!c.streams[i]->indx_pos || !c.streams[i]->indx_size) all_indx = false;
    c.odml = all_indx ? 1 : 0;
    if (c.stream_count == 0) return 0;
    if (!c.odml && !c.idx1_seen && c.index_mode != SAVID_INDEX_NONE) {
        // The legacy index is presumed to follow the last movi list.
        if (c.movi_end + 8 < c.file_size) {
            // Skips the 8-byte chunk header, because idx1_pos names the first entry; idx1_form
            // looks for the "idx1" id at idx1_pos - 8.
            c.idx1_pos = c.movi_end + 8;
            uint64_t left = c.file_size - c.idx1_pos;
            // The size is a guess that runs to the file's end. The cap is a multiple of 16, so it
            // holds whole entries; with 1000 bytes left the count is 62.
            c.idx1_size = left > UINT32_MAX ? UINT32_MAX & ~15u : uint32_t(left);
            c.idx1_count = c.idx1_size >> 4;
        } else {
            c.idx1_pos = 0;
            c.idx1_size = 0;
            c.idx1_count = 0;
            c.index_mode = SAVID_INDEX_NONE;
        }
    }
    c.video_count = c.audio_count = c.drm_count = 0;
    for (uint32_t i = 0; i < c.stream_count; ++i) {
        // The clock is set up before the DRM pass below, which copies it from the video stream.
        Stream &s = *c.streams[i];
        s.file_size = c.file_size;
        if (s.strh.type == fcc("auds") && !s.strf) return -2;
        clock_init(s, s.play);
        if (s.strh.rate != 0) {
            // The product is taken in 64 bits. Scale 1001, rate 30000 and length 300 give
            // 100100000 ticks, or 10.01 s.
            s.duration = mul_div_u64(uint64_t(s.strh.scale) * s.strh.length, kSecond, s.strh.rate);
            // Adding half the scale rounds to the nearest whole rate: (30000 + 500) / 1001 is 30,
            // where plain division would give 29.
            if (s.strh.scale != 0) s.fps = uint32_t((uint64_t(s.strh.rate) + s.strh.scale / 2) / s.strh.scale);
        }
        if (s.strh.type == fcc("vids")) {
            s.type = SAVID_TYPE_VIDEO;
            make_ids(s.ids, i, "dcdb");
            ++c.video_count;
        } else if (s.strh.type == fcc("auds")) {
            s.type = SAVID_TYPE_AUDIO;
            make_ids(s.ids, i, "wb");
            ++c.audio_count;
        } else {
            s.type = SAVID_TYPE_OTHER;
        }
    }
    // The count is fixed before the loop because the loop appends to the same array.
    uint32_t n = c.stream_count;
    for (uint32_t i = 0; i < n; ++i) {
        Stream &v = *c.streams[i];
        if (v.type != SAVID_TYPE_VIDEO || !v.strd || !is_divx_drm_codec(v.strh.handler)) continue;
        // A file gets at most one DRM stream: a second video stream that qualifies fails the whole
        // setup, as does a full stream array.
        if (c.stream_count >= kMaxStreams || c.drm_count) return -3;
        Stream *d = kl::alloc_zeroed<Stream>();
        if (!d) return -10;
        d->file = &c;
        // Strh holds plain numbers, so copying it shares no memory. The strf and strd blocks stay
        // with the video stream alone, and destroy frees them once.
        d->strh = v.strh;
        d->strh.type = fcc("drms");
        d->strh.handler = fcc("divx");
        d->play = v.play;
        d->duration = v.duration;
        d->fps = v.fps;
        d->video = &v;
        d->type = SAVID_TYPE_DRM;
        d->file_size = c.file_size;
        d->index = c.stream_count;
        // The ids are built from the video stream's number, not from the new stream's own index.
        make_ids(d->ids, v.index, "dd");
        c.streams[c.stream_count++] = d;
        ++c.drm_count;
    }
    return 0;
}

uint64_t stream_span(const Stream &s) {
    if (s.strh.rate == 0) return 0;
    return mul_div_u64(uint64_t(s.strh.scale) * s.strh.length, kSecond, s.strh.rate);
}

// Regions past the limit are dropped without an error, so the order of the calls decides which
// ones survive: movi data first, then idx1, then the streams' own indexes.
void add_region(Ctx &c, uint32_t kind, uint64_t off, uint64_t size) {
    if (c.info.region_count >= SAVID_MAX_REGIONS) return;
    c.info.regions[c.info.region_count++] = {kind, off, size};
}

Status read_tags(Ctx &c) {
    c.tags.init();
    if (c.info_body && c.info_size > 8) {
        Cursor k(c.info_body, c.info_size);
        while (k.remaining() >= 8) {
            uint32_t id = k.u32le(), size = k.u32le();
            // An empty or overlong entry ends the walk, but tags read before it are kept.
            if (size == 0 || size > k.remaining()) break;
            bool known = true;
            TextSlot slot = TextSlot::title;
            if (id == fcc("INAM") || id == fcc("ISBJ"))
                slot = TextSlot::title;
            else if (id == fcc("IART"))
                slot = TextSlot::artist;
            else if (id == fcc("IGNR"))
                slot = TextSlot::genre;
            else if (id == fcc("ICRD"))
                slot = TextSlot::date;
            else
                known = false;
            if (known) {
                uint32_t n = size;
                while (n && k.here()[n - 1] == 0) --n;  // stored terminators are not text
                Status st = c.tags.set_text(slot, KELOFF_TEXT_8BIT, k.here(), n, Keep::first);
                // Running out of memory is the one failure passed on; after any other the walk
                // goes on to the next entry.
                if (st == Status::nomem) return st;
            }
            // Entries start on even offsets, so 5 bytes of text advance by 6. The text is stored
            // before this check, so a last entry that lacks its pad byte still counts.
            uint64_t step = padded_size(size);
            if (step > k.remaining()) break;
            k.skip(uint32_t(step));
        }
    }
    if (c.info_seen) c.info.tags = &c.tags;
    return Status::ok;
}

}  // namespace

// Per-type record of one stream, with the largest chunk known so far.
void fill_record(Ctx &c, Stream &s) {
    uint32_t mc = s.max_chunk > s.indx.max_chunk ? s.max_chunk : s.indx.max_chunk;
    uint32_t big = mc > s.strh.buffer_size ? mc : s.strh.buffer_size;
    // Each `extra` is a power of two plus 7, and the mask then rounds up to a multiple of 8. For
    // video with a largest chunk of 10001, 10001 + 32775 = 42776, which is 10001 + 32768 rounded
    // up.
    auto buffer = [&](uint32_t extra) {
        uint64_t v = (uint64_t(big) + extra) & ~uint64_t(7);
        return v > UINT32_MAX ? UINT32_MAX & ~7u : uint32_t(v);
    };
    if (s.type == SAVID_TYPE_VIDEO) {
        savid_vid_info &v = s.vid;
        // The bit rate is worked out in create_finish after the record is first filled, so it is
        // carried over the reset for a later refill.
        uint32_t avg = v.avg_bytes_per_sec;
        v = {};
        v.avg_bytes_per_sec = avg;
        v.stream = s.index;
        v.codec_tag = s.strh.handler;
        v.buffer_size = buffer(32775);
        // Read as signed: a height such as -480 fails the test below, and the size then comes from
        // the stream's rectangle or else the main header.
        int32_t bw = int32_t(strf_u32(s, 4)), bh = int32_t(strf_u32(s, 8));
        if (bw > 0 && bh > 0) {
            v.width = uint32_t(bw);
            v.height = uint32_t(bh);
        } else if (s.strh.right && s.strh.bottom) {
            v.width = uint32_t(s.strh.right - s.strh.left) & 0xFFFF;
            v.height = uint32_t(s.strh.bottom - s.strh.top) & 0xFFFF;
        } else {
            v.width = c.avih[kWidth];
            v.height = c.avih[kHeight];
        }
        v.total_frames = c.avih[kTotalFrames];
        v.index_caps = c.info.index_caps;
        v.fps = s.fps;
        v.media_type = s.media_type;
    } else if (s.type == SAVID_TYPE_AUDIO) {
        savid_aud_info &a = s.aud;
        a = {};
        a.stream = s.index;
        a.codec_tag = s.strh.handler;
        a.buffer_size = buffer(4103);
        if (s.strf) {
            // The offsets are those of WAVEFORMATEX: channels at 2, sample rate at 4, bytes per
            // second at 8, bits per sample at 14.
            a.sample_rate = strf_u32(s, 4);
            a.bits_per_sample = strf_u16(s, 14);
            a.channels = strf_u16(s, 2);
            a.avg_bytes_per_sec = strf_u32(s, 8);
        }
        a.index_caps = c.info.index_caps;
        a.media_type = s.media_type;
        std::memcpy(a.language, "und", 4);
        a.name = s.name;
    } else if (s.type == SAVID_TYPE_DRM) {
        savid_drm_info &d = s.drm;
        d = {};
        d.stream = s.index;
        d.codec_tag = s.strh.handler;
        d.buffer_size = buffer(2055);
        d.index_caps = c.info.index_caps;
        d.video_stream = s.video ? s.video->index : 0;
        d.total_frames = c.avih[kTotalFrames];
        d.media_type = s.media_type;
    }
}

// The steps depend on each other: the index form settles index_caps and the regions, and the frame
// total and media type must be final before fill_record copies them. A nonzero return means
// failure.
int32_t create_finish(Ctx &c, File &f) {
    int32_t rc = streams_setup(c);
    if (rc != 0) return rc;
    if (c.stream_count == 0 || c.movi_count == 0) return -2;
    // The segments lie in file order, one after the other, so a position
    // finds its own by binary search over this table.
    if (c.movi_count > 1) {
        // With a single segment no table is made, and the lookups in index.cpp use c.movi itself.
        c.movi_table = kl::alloc_array<MoviSeg *>(c.movi_count);
        if (!c.movi_table) return SAVID_ERR_MEMORY;
        uint32_t n = 0;
        for (MoviSeg *m = &c.movi; m && n < c.movi_count; m = m->next) c.movi_table[n++] = m;
        // A chain shorter than its count would leave unset entries for the binary search to
        // follow.
        if (n != c.movi_count) return -2;
    }
    if (c.index_mode == SAVID_INDEX_FULL && !c.odml && c.idx1_pos > 0) {
        int form = idx1_form(c, f, int64_t(c.idx1_pos), c.idx1_count);
        if (form < 0) {
            // A position of 0 means no legacy index from here on: no index region is added for it
            // and index_open falls back to scanning.
            c.idx1_pos = 0;
            c.idx1_size = 0;
            c.idx1_count = 0;
        } else {
            c.idx1_absolute = uint32_t(form);
        }
    }

    // Zero stands for "no length known", so video streams of length 0 are passed over. The
    // header's frame total is lowered to the shortest video stream but not raised: 3000 against
    // 2990 becomes 2990.
    uint32_t least = 0;
    for (uint32_t i = 0; i < c.stream_count; ++i) {
        const Stream &s = *c.streams[i];
        if (s.type == SAVID_TYPE_VIDEO && s.strh.length && (!least || s.strh.length < least)) least = s.strh.length;
    }
    if (least && least < c.avih[kTotalFrames]) c.avih[kTotalFrames] = least;

    bool legacy = c.idx1_pos > 0;
    c.info.index_caps = legacy ? (c.index_mode == SAVID_INDEX_NONE ? 1 : 3) : (c.odml ? 3 : 1);

    // Duration: the longest stream, or the main header's product when that
    // is larger yet within a factor of two.
    uint64_t S = 0;
    for (uint32_t i = 0; i < c.stream_count; ++i) {
        const Stream &s = *c.streams[i];
        if (s.strh.rate == 0) continue;
        // In a file of several streams that relies on the legacy index, a stream whose length
        // exceeds the index's size in bytes does not count towards the duration.
        bool take = c.odml || !(c.idx1_seen || c.index_mode == SAVID_INDEX_SEEK_ONLY) || c.stream_count == 1 ||
                    s.strh.length <= c.idx1_size;
        uint64_t d = stream_span(s);
        if (take && d > S) S = d;
    }
    uint64_t A = 0;
    // Microseconds times 10 are 100-ns ticks: 40000 * 10 * 250 frames is 10 s. An overflowing
    // product becomes 0, which leaves the streams' value in force.
    if (!mul(uint64_t(c.avih[kUsecPerFrame]) * 10, uint64_t(c.avih[kTotalFrames]), &A)) A = 0;
    uint64_t diff = A > S ? A - S : S - A;
    // With S at 60 s, an A of 100 s differs by 40 and is taken; an A of 130 s differs by 70, more
    // than S, and S stays.
    c.info.duration = (diff <= A && diff <= S && A > S) ? A : S;

    for (MoviSeg *m = &c.movi; m && c.movi_count; m = m->next) add_region(c, KELOFF_REGION_MEDIA, m->start, m->end - m->start);
    if (c.idx1_pos > 0) add_region(c, KELOFF_REGION_INDEX, c.idx1_pos, c.idx1_size);
    for (uint32_t i = 0; i < c.stream_count; ++i)
        if (c.streams[i]->indx_pos) add_region(c, KELOFF_REGION_INDEX, c.streams[i]->indx_pos, c.streams[i]->indx_size);

    c.info.stream_count = c.stream_count;
    c.info.video_count = c.video_count;
    c.info.audio_count = c.audio_count;
    c.info.drm_count = c.drm_count;
    for (uint32_t i = 0; i < c.stream_count; ++i) {
        Stream &s = *c.streams[i];
        c.info.stream_type[i] = s.type;
        c.info.codec_tag[i] = s.strh.handler;
        s.media_type = s.type == SAVID_TYPE_VIDEO   ? scmn_fcc2mt_vid(s.strh.handler)
                       : s.type == SAVID_TYPE_AUDIO ? scmn_fcc2mt_aud(s.strh.handler)
                       : s.type == SAVID_TYPE_DRM   ? scmn_fcc2mt_drm(s.strh.handler)
                                                    : uint32_t(SCMN_MT_NONE);
        // Makes the clock count chunks instead of bytes for AAC. This overrides what clock_init
        // set, so it has to come after streams_setup.
        if (s.type == SAVID_TYPE_AUDIO && s.media_type == SCMN_MT_AAC) s.play.per_chunk = 1;
        fill_record(c, s);
    }

    if (read_tags(c) != Status::ok) return -10;

    // Video bit rate: what the movi data holds beyond the audio.
    if (c.video_count == 1 && c.video_count + c.audio_count == c.stream_count) {
        uint64_t T = 0;
        bool ok = true;
        for (MoviSeg *m = &c.movi; m; m = m->next) {
            if (m->end < m->start) {
                ok = false;
                break;
            }
            T += m->end - m->start;
        }
        uint64_t U = 0;
        Stream *v = nullptr;
        for (uint32_t i = 0; i < c.stream_count; ++i) {
            Stream &s = *c.streams[i];
            if (s.type == SAVID_TYPE_AUDIO) U += mul_div_u64(s.play.bytes_per_sec, s.duration, kSecond);
            if (s.type == SAVID_TYPE_VIDEO) v = &s;
        }
        // T > U keeps the unsigned subtraction from wrapping. With T 11000000, U 1000000 and a 10
        // s video, the rate is 1000000 bytes per second.
        if (ok && v && T > U && v->duration > 0) {
            uint64_t r = mul_div_u64(T - U, kSecond, v->duration);
            v->vid.avg_bytes_per_sec = r > UINT32_MAX ? UINT32_MAX : uint32_t(r);
        }
    }
    return 0;
}

void destroy(Ctx *c) {
    for (uint32_t i = 0; i < c->stream_count; ++i) {
        Stream *s = c->streams[i];
        if (!s) continue;
        // Closing comes before kept_free because index_close may move the key table into s.kept,
        // which would otherwise be left allocated.
        if (s->opened) close_stream(*s);
        kept_free(*s);
        kl::clear_head(s);
        free_text(s->name);
        kl::free(s->strd);
        kl::free(s->strf);
        kl::free(s->table);
        kl::free(s);
    }
    // The first segment is part of the Ctx, so freeing starts at the second.
    MoviSeg *m = c->movi.next;
    for (uint32_t n = 0; m && n < c->movi_count; ++n) {
        MoviSeg *next = m->next;
        kl::free(m);
        m = next;
    }
    // The table holds pointers to the segments freed above, so just the array itself is released
    // here.
    kl::free(c->movi_table);
    kl::free(c->info_body);
    c->tags.release();
    kl::clear_head(c);
    kl::free(c);
}

}  // namespace kl::avi
