// AVI through the front door: the family's create with the full index, one
// family stream per AVI stream, opened on its first use. Key flags of video
// come from its key-frame table (matched by time: the table's frame
// references are index entry numbers); every audio chunk is a sync point;
// the DivX DRM stream does not tell.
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

int32_t take_config(keloff_file &f, keloff_stream &s) {
    uint32_t size = 0;
    if (savid_get_format(f.family, s.index, nullptr, &size) != 0 || size == 0) return KELOFF_OK;
    auto *tmp = static_cast<uint8_t *>(kl::alloc(size));
    if (!tmp) return KELOFF_E_NOMEM;
    int32_t rc = savid_get_format(f.family, s.index, tmp, &size);
    bool kept = rc != 0 || keep_config(f, s, tmp, size);
    kl::free(tmp);
    return kept ? KELOFF_OK : KELOFF_E_NOMEM;
}

int32_t open(keloff_file &f) {
    auto *info = alloc_zeroed<savid_info>();
    if (!info) return KELOFF_E_NOMEM;
    f.family_extra = info;
    int32_t err = 0;
    uint32_t mode = SAVID_INDEX_FULL;
    f.family = savid_create(&f.io, &mode, info, &err);
    if (!f.family) return fail(f, err);
    f.info.stream_count = info->stream_count < kMaxStreams ? info->stream_count : kMaxStreams;
    f.info.duration = int64_t(info->duration);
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
        if (s.kind == KELOFF_KIND_VIDEO) {
            savid_vid_info v;
            if (savid_get_info_vid(f.family, i, &v) == 0) {
                s.width = v.width;
                s.height = v.height;
                s.max_frame_size = v.buffer_size;
                s.bit_rate = v.avg_bytes_per_sec * 8;
                if (v.total_frames) s.frame_count = v.total_frames;
                if (v.fps) {
                    s.frame_rate_num = v.fps;
                    s.frame_rate_den = 1;
                }
            }
        } else if (s.kind == KELOFF_KIND_AUDIO) {
            savid_aud_info a;
            if (savid_get_info_aud(f.family, i, &a) == 0) {
                s.sample_rate = a.sample_rate;
                s.channels = a.channels;
                s.max_frame_size = a.buffer_size;
                s.bit_rate = a.avg_bytes_per_sec * 8;
                if (s.codec == KELOFF_CODEC_PCM) s.bits_per_sample = a.bits_per_sample;
            }
        }
        if (int32_t rc = take_config(f, s); rc != KELOFF_OK) return rc;
    }
    return KELOFF_OK;
}

void close(keloff_file &f) {
    for (uint32_t i = 0; i < kMaxStreams; ++i) {
        if (f.state[i].handle) savids_close(f.state[i].handle);
        kl::free(const_cast<keloff_idx *>(f.state[i].sync));
        f.state[i] = StreamState{};
    }
    if (f.family) savid_delete(f.family);
    f.family = nullptr;
    kl::free(f.family_extra);
    f.family_extra = nullptr;
}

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
                if (savids_get_idx_table(h, idx, bytes, &bytes, &count) == 0) {
                    st.sync = idx;  // in time order
                    st.sync_count = count;
                } else {
                    kl::free(idx);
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
    if (capacity < count) return KELOFF_E_SMALL_BUFFER;
    rc = savid_get_idx_table(f.family, i, buf, bytes, &bytes, &count);
    return rc == 0 ? KELOFF_OK : fail(f, rc);
}

}  // namespace

extern const Adapter kAviAdapter = {KELOFF_FORMAT_AVI, kTagNames, open, close, read, seek, index};

}  // namespace kl::front
