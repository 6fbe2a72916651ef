// AVI through the front door: the family's create with the full index, one
// family stream per AVI stream, opened on its first use. Key flags of video
// come from its key-frame table (matched by time: the table's frame
// references are index entry numbers); every audio chunk is a sync point;
// the DivX DRM stream does not tell. A video stream whose format block
// carries no configuration gets what leads its first frame (AVI keeps the
// MPEG-4 Visual and AVC headers in the frames).
#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "front/context.h"
#include "keloff_avi.h"

namespace kl::front {

namespace {

const char *const kTagNames[KELOFF_TAG_TEXTS] = {"title", "artist", nullptr, "genre", nullptr,
                                                 nullptr, nullptr,  nullptr, "date"};

int32_t code_of(int32_t rc) {
    switch (rc) {
    case SAVID_OK: return KELOFF_OK;
    case SAVID_END: return KELOFF_END;
    case SAVID_ERR_MEMORY: return KELOFF_E_NOMEM;
    case SAVID_ERR_IO: return KELOFF_E_IO;
    case SAVID_ERR_BUFFER: return KELOFF_E_SMALL_BUFFER;
    case SAVID_ERR_UNAVAILABLE: return KELOFF_E_UNSUPPORTED;
    case SAVID_ERR_HANDLE: return KELOFF_E_ARG;
    default: return KELOFF_E_MALFORMED;
    }
}

int32_t fail(keloff_file &f, int32_t rc) {
    f.family_code = rc;
    return code_of(rc);
}

const char *meaning(int32_t op, int32_t code) {
    if (op == KELOFF_OP_SEEK) {
        if (code == -2) return "no key frame found there, or a bad mode";
        if (code == -3) return "this seek mode is not available with the stream's index (or no key frame within 502 chunks)";
    }
    switch (code) {
    case 0: return "success";
    case 1: return "end of the stream";
    case -1: return "cannot read the file size";
    case -2: return "no stream, no movi list, an audio stream without a format, or the stream is not open";
    case -3: return "not available for this stream or index (or a second DivX DRM stream)";
    case -4: return "cannot open or read the file";
    case -6: return "the chunk walk failed or found no movi list";
    case -7: return "bad handle or argument";
    case -8: return "the frame does not fit the buffer";
    case -10: return "out of memory";
    default: return nullptr;
    }
}

bool avc_tag(uint32_t tag) {
    for (const char *n : {"H264", "h264", "X264", "x264", "avc1", "AVC1", "DAVC"})
        if (tag == (uint32_t(uint8_t(n[0])) | uint32_t(uint8_t(n[1])) << 8 | uint32_t(uint8_t(n[2])) << 16 |
                    uint32_t(uint8_t(n[3])) << 24))
            return true;
    return false;
}

// Where the next start code (00 00 01) begins at or after i, or n.
uint32_t next_start(const uint8_t *p, uint32_t n, uint32_t i) {
    for (; i + 3 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    return n;
}

// The stream headers that lead a frame: the VOS/VOL headers before the
// first group-of-VOP or VOP start code, or the SPS and PPS units before the
// first slice. [*from, *to) within p; false when there are none.
bool leading_headers(bool avc, const uint8_t *p, uint32_t n, uint32_t *from, uint32_t *to) {
    uint32_t first = n, last = 0;
    for (uint32_t i = next_start(p, n, 0); i + 4 <= n;) {  // each step passes a start code
        const uint32_t next = next_start(p, n, i + 3);
        const uint8_t code = p[i + 3];
        if (avc) {
            const uint8_t type = code & 0x1F;
            if (type >= 1 && type <= 5) break;
            if (type == 7 || type == 8) {
                if (first == n) first = i;
                last = next;
            }
        } else if (code == 0xB6 || code == 0xB3) {
            *from = 0;
            *to = i;
            return i > 0;
        }
        i = next;
    }
    if (!avc || first >= last) return false;
    *from = first;
    *to = last;
    return true;
}

constexpr int kFramesLooked = 16;          // empty frames passed over for the first one
constexpr uint32_t kMaxProbeFrame = 1u << 20;  // a first frame larger than this is not probed

// The configuration from the first non-empty frame of video stream i,
// through a family stream opened for the purpose.
int32_t config_from_frame(keloff_file &f, keloff_stream &s) {
    int32_t err = 0;
    void *h = savids_open(f.family, s.index, &err);
    if (!h) return err == SAVID_ERR_MEMORY ? KELOFF_E_NOMEM : KELOFF_OK;  // read will tell
    int32_t rc = KELOFF_OK;
    for (int k = 0; k < kFramesLooked; ++k) {
        uint32_t need = 0;
        int64_t t = 0, e = 0;
        int32_t got = savids_get_frm(h, nullptr, 0, &need, &t, &e);
        if (got == SAVID_ERR_MEMORY) rc = KELOFF_E_NOMEM;
        if (got != 0) break;
        uint8_t none;
        if (need == 0) {
            got = savids_get_frm(h, &none, 0, &need, &t, &e);
            if (got != 0) break;
            continue;
        }
        // The size is the chunk header's, not checked against the file: a
        // fixed bound keeps a damaged header from sizing the allocation.
        if (need > kMaxProbeFrame) break;
        auto *buf = static_cast<uint8_t *>(kl::alloc(need));
        if (!buf) {
            rc = KELOFF_E_NOMEM;
            break;
        }
        uint32_t len = 0;
        got = savids_get_frm(h, buf, need, &len, &t, &e);
        uint32_t from = 0, to = 0;
        if (got == 0 && len <= need && leading_headers(avc_tag(s.codec_tag), buf, len, &from, &to) &&
            !keep_config(f, s, buf + from, to - from))
            rc = KELOFF_E_NOMEM;
        if (got == SAVID_ERR_MEMORY) rc = KELOFF_E_NOMEM;
        kl::free(buf);
        break;
    }
    savids_close(h);
    return rc;
}

int32_t open(keloff_file &f) {
    auto *info = alloc_zeroed<savid_info>();
    if (!info) return KELOFF_E_NOMEM;
    f.family_extra = info;
    int32_t err = 0;
    uint32_t mode = f.options.avi_index_mode;
    if (mode > uint32_t(SAVID_INDEX_SEEK_ONLY)) return KELOFF_E_ARG;
    f.family = savid_create(&f.io, &mode, info, &err);
    if (!f.family) return fail(f, err);
    savid_get_info(f.family, info);  // the duration as the index gives it
    f.info.stream_count = info->stream_count < kMaxStreams ? info->stream_count : kMaxStreams;
    f.info.duration = info->duration ? int64_t(info->duration) : -1;
    char n[16];
    std::snprintf(n, sizeof n, "%u", unsigned(mode));
    bool ok = add_property(f, "index_mode", n);
    std::snprintf(n, sizeof n, "%u", unsigned(info->index_caps));
    if (!ok || !add_property(f, "index_caps", n)) return KELOFF_E_NOMEM;
    f.info.seekable = 1;
    f.info.region_count = info->region_count < kMaxRegions ? info->region_count : kMaxRegions;
    std::memcpy(f.regions, info->regions, sizeof(keloff_region) * f.info.region_count);
    f.tags = info->tags;
    for (uint32_t i = 0; i < f.info.stream_count; ++i) {
        keloff_stream &s = f.streams[i];
        s.index = i;
        s.codec_tag = info->codec_tag[i];
        s.duration = -1;
        s.frame_count = -1;
        s.kind = info->stream_type[i] == SAVID_TYPE_VIDEO   ? KELOFF_KIND_VIDEO
                 : info->stream_type[i] == SAVID_TYPE_AUDIO ? KELOFF_KIND_AUDIO
                                                            : KELOFF_KIND_OTHER;
        s.codec = codec_of(KELOFF_FORMAT_AVI, s.kind, s.codec_tag);
        s.encrypted = info->stream_type[i] == SAVID_TYPE_DRM;
        StreamState &st = f.state[i];
        st.key_known = s.kind != KELOFF_KIND_OTHER;
        st.all_key = s.kind == KELOFF_KIND_AUDIO;
        s.keys = s.kind == KELOFF_KIND_AUDIO ? KELOFF_KEYS_ALL : KELOFF_KEYS_NONE;
        if (s.kind == KELOFF_KIND_VIDEO) {
            savid_vid_info v;
            if (savid_get_info_vid(f.family, i, &v) == 0) {
                s.width = v.width;
                s.height = v.height;
                s.max_frame_size = v.buffer_size;
                s.bit_rate = bits_per_second(v.avg_bytes_per_sec);
                if (v.total_frames) s.frame_count = v.total_frames;
                if (v.fps) {
                    s.frame_rate_num = v.fps;
                    s.frame_rate_den = 1;
                }
            }
            // A table that could not be read for want of memory or a failing
            // read is the open's failure, not a stream without one.
            uint32_t bytes = 0, count = 0;
            const int32_t rc = savid_get_idx_table(f.family, i, nullptr, 0, &bytes, &count);
            if (rc == SAVID_ERR_MEMORY || rc == SAVID_ERR_IO) return fail(f, rc);
            if (rc == 0) s.keys = KELOFF_KEYS_TABLE;
        } else if (s.kind == KELOFF_KIND_AUDIO) {
            savid_aud_info a;
            if (savid_get_info_aud(f.family, i, &a) == 0) {
                s.sample_rate = a.sample_rate;
                s.channels = a.channels;
                s.max_frame_size = a.buffer_size;
                s.bit_rate = bits_per_second(a.avg_bytes_per_sec);
                if (s.codec == KELOFF_CODEC_PCM) s.bits_per_sample = a.bits_per_sample;
            }
        }
        if (int32_t rc = take_config(f, s, savid_get_format); rc != KELOFF_OK) return rc;
        if (s.kind == KELOFF_KIND_VIDEO && !s.config)
            if (int32_t rc = config_from_frame(f, s); rc != KELOFF_OK) return rc;
    }
    return KELOFF_OK;
}

void close(keloff_file &f) { close_family(f, savids_close, savid_delete); }

// The family stream i, opened (with a video stream's key-frame table) on
// first use.
int32_t stream(keloff_file &f, uint32_t i, void **out) {
    StreamState &st = f.state[i];
    if (!st.handle) {
        int32_t err = 0;
        void *h = savids_open(f.family, i, &err);
        if (!h) return fail(f, err ? err : SAVID_ERR_IO);
        uint32_t bytes = 0, count = 0;
        if (f.streams[i].kind == KELOFF_KIND_VIDEO) {
            int32_t rc = savids_get_idx_table(h, nullptr, 0, &bytes, &count);
            if (rc == SAVID_ERR_MEMORY || rc == SAVID_ERR_IO) {
                savids_close(h);
                return fail(f, rc);
            }
            if (rc == 0 && count) {
                auto *idx = alloc_array<keloff_idx>(count);
                if (!idx) {
                    savids_close(h);
                    return KELOFF_E_NOMEM;
                }
                rc = savids_get_idx_table(h, idx, bytes, &bytes, &count);
                if (rc == 0) {
                    st.sync = idx;  // in time order
                    st.sync_count = count;
                } else {
                    // Without the table no frame could be called a key frame:
                    // a failure is the caller's, anything else leaves the
                    // flags unknown.
                    kl::free(idx);
                    if (rc == SAVID_ERR_MEMORY || rc == SAVID_ERR_IO) {
                        savids_close(h);
                        return fail(f, rc);
                    }
                    st.key_known = false;
                }
            } else if (rc != 0) {
                st.key_known = false;  // no index: the container does not tell
            }
        }
        st.handle = h;
    }
    *out = st.handle;
    return KELOFF_OK;
}

uint32_t key_flags(const StreamState &st, int64_t time) {
    if (!st.key_known) return KELOFF_FRAME_KEY_UNKNOWN;
    if (st.all_key) return KELOFF_FRAME_KEY;
    std::ptrdiff_t at = last_at_or_before(st.sync_count, [&](std::size_t k) {
        return st.sync[k].time < time ? -1 : st.sync[k].time > time ? 1 : 0;
    });
    return at >= 0 && st.sync[at].time == time ? KELOFF_FRAME_KEY : 0;
}

int32_t read(keloff_file &f, uint32_t i, uint8_t *buf, uint32_t capacity, keloff_frame &out) {
    void *h = nullptr;
    if (int32_t rc = stream(f, i, &h); rc != KELOFF_OK) return rc;
    // The family drops a frame that does not fit: ask its size first.
    uint32_t need = 0;
    int64_t time = 0, end = 0;
    int32_t rc = savids_get_frm(h, nullptr, 0, &need, &time, &end);
    if (rc != 0) return rc == SAVID_END ? KELOFF_END : fail(f, rc);
    out.size = need;
    if (need > capacity || (!buf && need)) return KELOFF_E_SMALL_BUFFER;
    uint8_t none;
    rc = savids_get_frm(h, buf ? buf : &none, capacity, &out.size, &time, &end);
    if (rc != 0) return rc == SAVID_END ? KELOFF_END : fail(f, rc);
    out.time = time;
    out.end = end;
    out.flags = key_flags(f.state[i], time);
    return KELOFF_OK;
}

int32_t seek(keloff_file &f, uint32_t i, int64_t time, int32_t mode, int64_t &reached) {
    void *h = nullptr;
    if (int32_t rc = stream(f, i, &h); rc != KELOFF_OK) return rc;
    int64_t t = time < 0 ? 0 : time, got = 0;
    int32_t rc = savids_seek(h, &t, &got, mode);
    if (rc == SAVID_ERR_NOT_OPEN || rc == SAVID_END) {
        f.family_code = rc;
        return KELOFF_E_NOT_FOUND;
    }
    if (rc != 0) return fail(f, rc);
    reached = got;
    return KELOFF_OK;
}

int32_t index(keloff_file &f, uint32_t i, keloff_idx *buf, uint32_t capacity, uint32_t &count) {
    uint32_t bytes = 0;
    int32_t rc = savid_get_idx_table(f.family, i, nullptr, 0, &bytes, &count);
    if (rc != 0) return fail(f, rc);
    if (!buf) return KELOFF_OK;
    if (!index_fits(capacity, count, bytes)) return KELOFF_E_SMALL_BUFFER;
    rc = savid_get_idx_table(f.family, i, buf, bytes, &bytes, &count);
    return rc == 0 ? KELOFF_OK : fail(f, rc);
}

}  // namespace

extern const Adapter kAviAdapter = {KELOFF_FORMAT_AVI, kTagNames, nullptr, meaning, 0xF, true,
                                    open,             close,     read,    seek,    index, nullptr};

}  // namespace kl::front
