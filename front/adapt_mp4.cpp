// MP4 through the front door: one family stream per track, opened on its
// first use; key flags from the track's sync samples (a plain track without
// a sync table is all sync samples), and for frames in fragments from the
// family's sample flags.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "core/checked.h"
#include "core/fourcc.h"
#include "core/io.h"
#include "front/context.h"
#include "keloff_mp4.h"

namespace kl::front {

namespace {

const char *const kTagNames[KELOFF_TAG_TEXTS] = {"title",  "artist",   "album",  "genre", "album_artist",
                                                 nullptr,  "composer", "writer", "date"};

int32_t code_of(int32_t rc) {
    switch (rc) {
    case SMP4FD_OK: return KELOFF_OK;
    case SMP4FD_END: return KELOFF_END;
    case SMP4FD_ERR_MEMORY: return KELOFF_E_NOMEM;
    case SMP4FD_ERR_OPEN: return KELOFF_E_IO;
    case SMP4FD_ERR_BUFFER: return KELOFF_E_SMALL_BUFFER;
    default: return KELOFF_E_MALFORMED;
    }
}

const char *meaning(int32_t op, int32_t code) {
    if (op == KELOFF_OP_INDEX) {
        switch (code) {
        case -1: return "bad handle";
        case -2: return "not a video track, or the track has no sync sample table";
        case -4: return "the buffer is too small";
        default: break;
        }
    } else if (op == KELOFF_OP_SEEK) {
        switch (code) {
        case 1: return "no sync sample to step to";
        case -1: return "bad handle, mode or time";
        case -3: return "no key frame found; the stream is at its end";
        default: break;
        }
    }
    switch (code) {
    case 0: return "success";
    case 1: return "end of the stream";
    case -1: return "bad handle, or reading the file failed";
    case -2: return "the box walk failed or the track cannot be opened";
    case -3: return "a NAL length field with no data after it";
    case -4: return "the frame does not fit the buffer";
    case -5: return "out of memory";
    case -6: return "cannot open the file, or reading it failed";
    default: return nullptr;
    }
}

// File-level facts: the fragment kind, the PIFF protection header, the
// recording place and capture rate.
int32_t properties(keloff_file &f, const smp4fd_info &info, bool mixed) {
    static const char *const kKinds[] = {"none", "piff", "dash"};
    const uint32_t kind = mixed ? 2 : info.fragment_kind;
    bool ok = add_property(f, "fragment_kind", kind < 3 ? kKinds[kind] : "unknown");
    if (info.protection && info.protection->data)
        ok = ok && add_hex_property(f, "protection_header", info.protection->data, info.protection->size);
    keloff_text loc;
    if (smp4fd_get_location(f.family, &loc) == 0) ok = ok && add_text_property(f, "location", loc, KELOFF_PROPERTY_TAG);
    uint32_t raw;
    if (smp4fd_get_capture_fps(f.family, &raw) == 0) {
        float fps;
        std::memcpy(&fps, &raw, sizeof fps);
        char text[32];
        int n = std::snprintf(text, sizeof text, "%g", double(fps));
        if (n > 0 && size_t(n) < sizeof text) ok = ok && add_property(f, "capture_fps", text, KELOFF_PROPERTY_TAG);
    }
    return ok ? KELOFF_OK : KELOFF_E_NOMEM;
}

// A file that opens with no track to read: what it is, as a "content"
// property (from its top-level boxes).
int32_t empty_content(keloff_file &f) {
    bool moov = false, moof = false;
    if (int32_t rc = has_top_level_box(&f.io, "moov", &moov); rc != KELOFF_OK) return rc;
    if (int32_t rc = has_top_level_box(&f.io, "moof", &moof); rc != KELOFF_OK) return rc;
    const char *what = moov && !moof ? "an initialization segment: a movie header whose tracks have no samples "
                                       "here (they are in separate media segments)"
                       : !moov && moof ? "a media segment: fragments without the movie header that describes "
                                         "their tracks (its initialization segment)"
                                       : "a movie without a track this library reads (no audio, video or text "
                                         "track with samples)";
    return add_property(f, "content", what) ? KELOFF_OK : KELOFF_E_NOMEM;
}

// The brands of a leading "ftyp" box: the major one and the compatible
// ones, printable four-letter words only.
int32_t brands(keloff_file &f) {
    File file;
    if (!file.open(&f.io, KELOFF_OPEN_HEADER)) return KELOFF_E_IO;
    uint8_t h[64];
    const int32_t n = file.read(h, int32_t(sizeof h));
    file.close();
    if (n < 16 || std::memcmp(h + 4, "ftyp", 4) != 0) return KELOFF_OK;
    uint32_t box = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
    uint32_t end = box < uint32_t(n) ? box : uint32_t(n);
    auto word = [&](uint32_t at) {
        for (uint32_t i = at; i < at + 4; ++i)
            if (h[i] < 0x20 || h[i] >= 0x7F) return false;
        return true;
    };
    // A brand is padded with spaces ("M4A "): shown without them.
    auto length = [&](uint32_t at) {
        uint32_t n = 4;
        while (n > 0 && h[at + n - 1] == ' ') --n;
        return n;
    };
    bool ok = !word(8) || add_property_n(f, "brand", reinterpret_cast<const char *>(h + 8), length(8));
    char list[64];
    size_t len = 0;
    for (uint32_t at = 16; at + 4 <= end && len + 5 < sizeof list; at += 4) {
        if (!word(at) || length(at) == 0) continue;
        if (len) list[len++] = ' ';
        std::memcpy(list + len, h + at, length(at));
        len += length(at);
    }
    ok = ok && add_property_n(f, "compatible_brands", list, len);
    return ok ? KELOFF_OK : KELOFF_E_NOMEM;
}

// The adapter's own state: the family's information record and, for a
// file with samples in its tables and more in fragments, the number of
// samples in each track's tables (frames after them are in fragments,
// whose key flags the family does not report).
struct State {
    smp4fd_info info;
    bool mixed;
    uint32_t table_frames[kMaxStreams];
    // Per stream, the sync table entry the last key flag was told from:
    // frames read in order mostly fall in its span or the next one's (a
    // table whose frame numbers fall somewhere is bisected every time).
    uint32_t sync_at[kMaxStreams];
    bool sync_rises[kMaxStreams];
    // The stream's track has no composition offsets: a file without
    // fragments, whose tables the family found no "ctts" in (fragments may
    // bring offsets later, so theirs are asked for every frame).
    bool no_cto[kMaxStreams];
};

// A header's byte rate as bits per second; a rate no stream has (past
// 512 MB/s, a damaged header) is unknown rather than wrapped.

int32_t fail(keloff_file &f, int32_t rc) {
    f.family_code = rc;
    return code_of(rc);
}

// The configuration query as the door asks it.
int32_t config_query(void *family, uint32_t stream, uint8_t *buf, uint32_t *size) {
    return smp4fd_get_format(family, int32_t(stream), buf, size);
}

int32_t open(keloff_file &f) {
    auto *state = alloc_zeroed<State>();
    if (!state) return KELOFF_E_NOMEM;
    f.family_extra = state;
    smp4fd_info *info = &state->info;
    int32_t err = 0;
    f.family = smp4fd_create(&f.io, nullptr, info, &err);
    if (!f.family) return fail(f, err);
    f.info.stream_count = info->stream_count < kMaxStreams ? info->stream_count : kMaxStreams;
    f.info.duration = info->duration ? int64_t(info->duration) : -1;
    f.info.seekable = 1;
    f.info.region_count = info->region_count < kMaxRegions ? info->region_count : kMaxRegions;
    std::memcpy(f.regions, info->regions, sizeof(keloff_region) * f.info.region_count);
    f.tags = info->tags;
    // Fragments after a "moov" with samples (the family reads both parts
    // and calls the file unfragmented): their boxes are the standard ones.
    bool fragments = info->fragment_kind != 0;
    if (!fragments)
        if (int32_t rc = has_top_level_box(&f.io, "moof", &fragments); rc != KELOFF_OK) return rc;
    state->mixed = fragments && info->fragment_kind == 0;
    if (int32_t rc = properties(f, *info, state->mixed); rc != KELOFF_OK) return rc;
    if (f.info.stream_count == 0)
        if (int32_t rc = empty_content(f); rc != KELOFF_OK) return rc;
    if (int32_t rc = brands(f); rc != KELOFF_OK) return rc;
    for (uint32_t i = 0; i < f.info.stream_count; ++i) {
        keloff_stream &s = f.streams[i];
        s.index = i;
        s.codec_tag = info->codec_tag[i];
        s.duration = -1;
        s.frame_count = -1;
        s.kind = info->stream_type[i] == SMP4FD_VIDEO   ? KELOFF_KIND_VIDEO
                 : info->stream_type[i] == SMP4FD_AUDIO ? KELOFF_KIND_AUDIO
                 : info->stream_type[i] == SMP4FD_TEXT  ? KELOFF_KIND_TEXT
                                                        : KELOFF_KIND_OTHER;
        s.codec = codec_of(KELOFF_FORMAT_MP4, s.kind, s.codec_tag);
        s.encrypted = s.codec_tag == fcc("encv") || s.codec_tag == fcc("enca");
        StreamState &st = f.state[i];
        st.key_known = info->fragment_kind == 0;
        st.all_key = true;  // until a sync table says otherwise
        s.keys = info->fragment_kind != 0 ? KELOFF_KEYS_FRAGMENTED : KELOFF_KEYS_ALL;
        if (s.kind == KELOFF_KIND_VIDEO) {
            smp4fd_vid_info v;
            if (smp4fd_get_info_vid(f.family, int32_t(i), &v) == 0) {
                s.width = v.width;
                s.height = v.height;
                s.rotation = int32_t(v.rotation);
                if (v.has_sync_table) s.keys = KELOFF_KEYS_TABLE;
                s.max_frame_size = v.buffer_size;
                s.bit_rate = bits_per_second(v.avg_bytes_per_second);
                state->table_frames[i] = v.frame_count;
                if (v.frames_per_second) {
                    s.frame_rate_num = v.frames_per_second;
                    s.frame_rate_den = 1;
                }
            }
        } else if (s.kind == KELOFF_KIND_AUDIO) {
            smp4fd_aud_info a;
            if (smp4fd_get_info_aud(f.family, int32_t(i), &a) == 0) {
                s.sample_rate = a.sample_rate;
                s.channels = a.channels;
                s.max_frame_size = a.buffer_size;
                s.bit_rate = bits_per_second(a.avg_bytes_per_second);
                if (s.codec == KELOFF_CODEC_PCM) s.bits_per_sample = a.bits_per_sample;
                std::memcpy(s.language, a.language, 3);
                s.language[3] = 0;
            }
        } else if (s.kind == KELOFF_KIND_TEXT) {
            smp4fd_txt_info x;
            if (smp4fd_get_info_txt(f.family, int32_t(i), &x) == 0) {
                std::memcpy(s.language, x.language, 3);
                s.language[3] = 0;
            }
        }
        smp4fd_encryption enc;
        if (smp4fd_get_encryption(f.family, int32_t(i), &enc) == 0) {
            s.encrypted = 1;
            s.encryption_scheme = enc.scheme;
            s.has_key_id = enc.has_key;
            std::memcpy(s.key_id, enc.key_id, 16);
        }
        smp4fd_edit edit;
        if (smp4fd_get_edit(f.family, int32_t(i), &edit) == 0) {
            s.media_start = edit.media_start;
            s.start_delay = edit.delay;
        }
        {
            // Every track's: its tables' samples and, where fragments follow
            // or hold them, the fragments' as the family's walk counted them
            // from their headers (one too large to count leaves it unknown).
            uint64_t n = 0;
            const int32_t rc = smp4fd_get_frame_count(f.family, int32_t(i), &n);
            if (rc != 0 && rc != SMP4FD_ERR_WALK) return fail(f, rc);
            s.frame_count = rc != 0 || n > uint64_t(INT64_MAX) ? -1 : int64_t(n);
        }
        if (int32_t rc = take_config(f, s, config_query); rc != KELOFF_OK) return rc;
    }
    return KELOFF_OK;
}

void close(keloff_file &f) { close_family(f, smp4fds_close, smp4fd_delete); }

// Hands the samples of the family stream h over in `form`: as stored when
// the track keeps its NAL units after 4-byte lengths (any other length size
// is turned back to start codes and refused), else converted to start codes.
int32_t apply_nal_form(keloff_file &f, void *h, uint32_t form) {
    uint32_t length_size = 0;
    const int32_t rc = smp4fds_set_nal_stored(h, form == KELOFF_NAL_LENGTH4, &length_size);
    if (rc == SMP4FD_ERR_WALK) return family_fail(f, rc, KELOFF_E_UNSUPPORTED);  // no NAL lengths, or protected
    if (rc != 0) return fail(f, rc);
    if (form == KELOFF_NAL_LENGTH4 && length_size != 4) {
        (void)smp4fds_set_nal_stored(h, 0, nullptr);
        return KELOFF_E_UNSUPPORTED;
    }
    return KELOFF_OK;
}

// The family stream of track i, opened with its sync table on first use
// (and kept until the file is closed: a NAL form set on it holds).
int32_t stream(keloff_file &f, uint32_t i, void **out) {
    StreamState &st = f.state[i];
    if (!st.handle) {
        int32_t err = 0;
        void *h = smp4fds_open(f.family, int32_t(i), &err);
        if (!h) return fail(f, err ? err : SMP4FD_ERR_WALK);
        // The sync table gives the key flags; a track without one (-2) is all
        // key frames. Any other failure is the caller's, never flags guessed.
        uint32_t bytes = 0, count = 0;
        int32_t rc = smp4fds_get_idx_table(h, nullptr, 0, &bytes, &count);
        if (rc != 0 && rc != SMP4FD_ERR_WALK) {
            smp4fds_close(h);
            return fail(f, rc);
        }
        if (rc == 0 && count) {
            auto *idx = alloc_array<keloff_idx>(count);
            if (!idx) {
                smp4fds_close(h);
                return KELOFF_E_NOMEM;
            }
            rc = smp4fds_get_idx_table(h, idx, bytes, &bytes, &count);
            if (rc != 0) {
                kl::free(idx);
                smp4fds_close(h);
                return fail(f, rc);
            }
            // Frame numbers rise with time in a sync table.
            st.sync = idx;
            st.sync_count = count;
            st.all_key = false;
            auto *state = static_cast<State *>(f.family_extra);
            state->sync_rises[i] = std::is_sorted(idx, idx + count, [](const keloff_idx &a, const keloff_idx &b) {
                return a.frame < b.frame;
            });
        }
        st.handle = h;
        st.next = 0;
    }
    *out = st.handle;
    return KELOFF_OK;
}

uint32_t key_flags(const keloff_file &f, uint32_t i, uint32_t frame) {
    const StreamState &st = f.state[i];
    auto *state = static_cast<State *>(f.family_extra);
    if (!st.key_known) return KELOFF_FRAME_KEY_UNKNOWN;
    // Past the tables' samples the frames are in fragments.
    if (state->mixed && frame >= state->table_frames[i] && !st.all_key) return KELOFF_FRAME_KEY_UNKNOWN;
    if (st.all_key) return KELOFF_FRAME_KEY;
    // The last entry at or before the frame: the one of the frame before
    // it or the next, else found by bisection.
    uint32_t &at = state->sync_at[i];
    auto holds = [&](uint32_t k) {
        return k < st.sync_count && st.sync[k].frame <= frame &&
               (k + 1 == st.sync_count || st.sync[k + 1].frame > frame);
    };
    if (!state->sync_rises[i] || (!holds(at) && !holds(at + 1))) {
        std::ptrdiff_t k = last_at_or_before(st.sync_count, [&](std::size_t n) {
            return st.sync[n].frame < frame ? -1 : st.sync[n].frame > frame ? 1 : 0;
        });
        if (k < 0) return 0;  // before the first sync sample
        at = uint32_t(k);
    } else if (!holds(at)) {
        ++at;
    }
    return st.sync[at].frame == frame ? KELOFF_FRAME_KEY : 0;
}

int32_t read(keloff_file &f, uint32_t i, uint8_t *buf, uint32_t capacity, keloff_frame &out) {
    void *h = nullptr;
    if (int32_t rc = stream(f, i, &h); rc != KELOFF_OK) return rc;
    // One call: a frame that does not fit stays next with its size.
    int64_t time = 0, end = 0;
    int32_t rc = smp4fds_get_frm_keep(h, buf, capacity, &out.size, &time, &end);
    if (rc == SMP4FD_ERR_BUFFER) return KELOFF_E_SMALL_BUFFER;
    if (rc != 0) return rc == SMP4FD_END ? KELOFF_END : fail(f, rc);
    out.time = time;
    out.end = end;
    out.flags = key_flags(f, i, f.state[i].next++);
    // Frames in fragments: the family tells their key flag from the
    // sample flags and "sdtp".
    int32_t key = 0;
    if ((out.flags & KELOFF_FRAME_KEY_UNKNOWN) && smp4fds_get_key(h, &key) == 0)
        out.flags = key ? KELOFF_FRAME_KEY : 0;
    // The composition time where the track has offsets ("ctts", trun).
    auto *state = static_cast<State *>(f.family_extra);
    if (state->no_cto[i]) return KELOFF_OK;
    int64_t cto = 0;
    const int32_t has = smp4fds_get_cto(h, &cto);
    if (has == 0) {
        if (!add(time, cto, &out.pts)) out.pts = cto > 0 ? INT64_MAX : INT64_MIN;  // held at the range
        out.flags |= KELOFF_FRAME_PTS;
    } else if (has == SMP4FD_END && state->info.fragment_kind == 0 && !state->mixed) {
        state->no_cto[i] = true;
    }
    return KELOFF_OK;
}

int32_t seek(keloff_file &f, uint32_t i, int64_t time, int32_t mode, int64_t &reached) {
    void *h = nullptr;
    if (int32_t rc = stream(f, i, &h); rc != KELOFF_OK) return rc;
    uint64_t t = uint64_t(time), got = 0;
    int32_t rc = smp4fds_seek(h, &t, &got, mode);
    if (rc == 1 || rc == -3) {
        f.family_code = rc;
        return KELOFF_E_NOT_FOUND;
    }
    if (rc != 0) return fail(f, rc);
    reached = int64_t(got);
    // The frame reached is the sync sample of that time.
    StreamState &st = f.state[i];
    std::ptrdiff_t at = last_at_or_before(st.sync_count, [&](std::size_t k) {
        uint64_t tk = uint64_t(st.sync[k].time);
        return tk < got ? -1 : tk > got ? 1 : 0;
    });
    st.next = at >= 0 ? st.sync[at].frame : 0;
    // A seek into the fragments that follow the tables lands on no sync
    // sample of them: the frames from there on have no known number.
    const auto *state = static_cast<const State *>(f.family_extra);
    if (state->mixed && !(at >= 0 && uint64_t(st.sync[at].time) == got) && got > 0) st.next = state->table_frames[i];
    return KELOFF_OK;
}

// The family stream is opened here when no read has opened it yet: whether
// the track stores 4-byte lengths is known from it.
int32_t set_nal_form(keloff_file &f, uint32_t i, uint32_t form) {
    void *h = nullptr;
    if (int32_t rc = stream(f, i, &h); rc != KELOFF_OK) return rc;
    const int32_t rc = apply_nal_form(f, h, form);
    if (rc == KELOFF_OK) f.state[i].nal_form = form;
    return rc;
}

int32_t index(keloff_file &f, uint32_t i, keloff_idx *buf, uint32_t capacity, uint32_t &count) {
    uint32_t bytes = 0;
    int32_t rc = smp4fd_get_idx_table(f.family, int32_t(i), nullptr, 0, &bytes, &count);
    if (rc == SMP4FD_ERR_WALK) return family_fail(f, rc, KELOFF_E_UNSUPPORTED);  // not video, or no sync table
    if (rc != 0) return fail(f, rc);
    if (!buf) return KELOFF_OK;
    if (!index_fits(capacity, count, bytes)) return KELOFF_E_SMALL_BUFFER;
    rc = smp4fd_get_idx_table(f.family, int32_t(i), buf, bytes, &bytes, &count);
    return rc == 0 ? KELOFF_OK : fail(f, rc);
}

}  // namespace

extern const Adapter kMp4Adapter = {KELOFF_FORMAT_MP4, kTagNames, nullptr, meaning, 0xF, true,
                                    open,             close,    read,    seek, index, set_nal_form};

}  // namespace kl::front
