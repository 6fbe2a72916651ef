// Matroska/WebM through the front door: one family stream per track, opened
// on its first use. Key flags are the file's (a SimpleBlock's flag, a
// BlockGroup without ReferenceBlock); a frame that does not fit is kept by
// the family for the next call.
#include <cstring>

#include "core/alloc.h"
#include "front/context.h"
#include "keloff_mkv.h"

namespace kl::front {

namespace {

const char *const kTagNames[KELOFF_TAG_TEXTS] = {"title", "artist",   "album",  "genre", nullptr,
                                                 nullptr, "composer", "writer", "date"};

int32_t code_of(int32_t rc) {
    switch (rc) {
    case SMKVD_OK: return KELOFF_OK;
    case SMKVD_END: return KELOFF_END;
    case SMKVD_ERR_READ:
    case SMKVD_ERR_OPEN: return KELOFF_E_IO;
    case SMKVD_ERR_BUFFER: return KELOFF_E_SMALL_BUFFER;
    case SMKVD_ERR_NOMEM: return KELOFF_E_NOMEM;
    case SMKVD_ERR_HANDLE: return KELOFF_E_ARG;
    case SMKVD_ERR_HEADER: return KELOFF_E_FORMAT;
    default: return KELOFF_E_MALFORMED;
    }
}

const char *meaning(int32_t, int32_t code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the stream";
    case -1: return "read error, or the format buffer is too small";
    case -2: return "stream not open, no track kept, bad lacing or no key frame found";
    case -3: return "no usable index or cluster, a laced NAL block, or a cue not on a Cluster";
    case -4: return "cannot open the file, or the stream is already open";
    case -5: return "out of memory";
    case -6: return "not a Matroska file, or its header cannot be read";
    case -7: return "bad handle or argument";
    case -8: return "buffer too small, or out of memory";
    default: return nullptr;
    }
}

int32_t fail(keloff_file &f, int32_t rc) {
    f.family_code = rc;
    return code_of(rc);
}

// The configuration query as the door asks it.
int32_t config_query(void *family, uint32_t stream, uint8_t *buf, uint32_t *size) {
    return smkvd_get_format(family, int32_t(stream), buf, size);
}

void language(keloff_stream &s, const char *l) {
    std::memcpy(s.language, l, 3);
    s.language[3] = 0;
}

int32_t open(keloff_file &f) {
    auto *info = alloc_zeroed<smkvd_info>();
    if (!info) return KELOFF_E_NOMEM;
    f.family_extra = info;
    int32_t err = 0;
    uint32_t options = 0;
    f.family = smkvd_create(&f.io, &options, info, &err);
    if (!f.family) return err == SMKVD_ERR_BUFFER ? (f.family_code = err, KELOFF_E_NOMEM) : fail(f, err);
    f.info.stream_count = info->track_count < kMaxStreams ? info->track_count : kMaxStreams;
    f.info.duration = info->duration ? int64_t(info->duration) : -1;
    f.info.seekable = 1;
    f.info.region_count = info->section_count < kMaxRegions ? info->section_count : kMaxRegions;
    std::memcpy(f.regions, info->sections, sizeof(keloff_region) * f.info.region_count);
    f.tags = info->tags;
    for (uint32_t i = 0; i < f.info.stream_count; ++i) {
        keloff_stream &s = f.streams[i];
        s.index = i;
        s.codec_tag = info->codec_tag[i];
        s.duration = -1;
        s.frame_count = -1;
        s.kind = info->track_type[i] == SMKVD_TRACK_VIDEO      ? KELOFF_KIND_VIDEO
                 : info->track_type[i] == SMKVD_TRACK_AUDIO    ? KELOFF_KIND_AUDIO
                 : info->track_type[i] == SMKVD_TRACK_SUBTITLE ? KELOFF_KIND_TEXT
                                                               : KELOFF_KIND_OTHER;
        s.codec = codec_of(KELOFF_FORMAT_MKV, s.kind, s.codec_tag);
        f.state[i].key_known = false;
        s.keys = s.kind == KELOFF_KIND_OTHER ? KELOFF_KEYS_NONE : KELOFF_KEYS_ALL;
        if (s.kind == KELOFF_KIND_VIDEO) {
            uint32_t bytes = 0, count = 0;
            int32_t rc = smkvd_get_idx_table(f.family, int32_t(i), nullptr, 0, &bytes, &count);
            // A failed read or allocation is the caller's to see, not a table quietly missing.
            if (rc == SMKVD_ERR_OPEN || rc == SMKVD_ERR_READ || rc == SMKVD_ERR_NOMEM) return fail(f, rc);
            s.keys = rc == 0 ? KELOFF_KEYS_TABLE : KELOFF_KEYS_NONE;
            smkvd_vid_info v;
            if (smkvd_get_info_vid(f.family, int32_t(i), &v) == 0) {
                s.width = v.width;
                s.height = v.height;
                // The family's frame count is Duration / DefaultDuration, an
                // estimate (one more than the frames when the duration ends a
                // frame late): not a count, so not reported as one.
                if (v.frame_rate) {
                    s.frame_rate_num = v.frame_rate;
                    s.frame_rate_den = 1;
                }
            }
        } else if (s.kind == KELOFF_KIND_AUDIO) {
            smkvd_aud_info a;
            if (smkvd_get_info_aud(f.family, int32_t(i), &a) == 0) {
                s.sample_rate = a.sample_rate;
                s.channels = a.channels;
                if (s.codec == KELOFF_CODEC_PCM) s.bits_per_sample = a.bits_per_sample;
                language(s, a.language);
            }
        } else if (s.kind == KELOFF_KIND_TEXT) {
            smkvd_txt_info x;
            if (smkvd_get_info_txt(f.family, int32_t(i), &x) == 0) language(s, x.language);
        }
        // The MP3 record's first frame could not be read, for memory or a
        // failed read (-1 is not "too small" here: the buffer has the size
        // asked for).
        int32_t family_rc = 0;
        if (int32_t rc = take_config(f, s, config_query, &family_rc); rc != KELOFF_OK) return rc;
        if (family_rc == SMKVD_ERR_OPEN) return family_fail(f, family_rc, KELOFF_E_NOMEM);
        if (family_rc == SMKVD_ERR_READ) return fail(f, family_rc);
    }
    return KELOFF_OK;
}

void close(keloff_file &f) { close_family(f, smkvds_close, smkvd_delete); }

int32_t stream(keloff_file &f, uint32_t i, void **out) {
    return lazy_stream(
        f, i, out, [](void *family, uint32_t n, int32_t *err) { return smkvds_open(family, int32_t(n), err); },
        [&](int32_t err) { return err == SMKVD_ERR_BUFFER ? family_fail(f, err, KELOFF_E_NOMEM) : fail(f, err); });
}

int32_t read(keloff_file &f, uint32_t i, uint8_t *buf, uint32_t capacity, keloff_frame &out) {
    void *h = nullptr;
    if (int32_t rc = stream(f, i, &h); rc != KELOFF_OK) return rc;
    uint64_t time = 0, end = 0;
    int32_t rc = smkvds_get_frm(h, buf, buf ? capacity : 0, &out.size, &time, &end);
    if (rc == SMKVD_OK && !buf) return KELOFF_E_SMALL_BUFFER;  // the size asked for; the frame stays next
    if (rc == SMKVD_END) return KELOFF_END;
    if (rc == SMKVD_ERR_BUFFER) return KELOFF_E_SMALL_BUFFER;
    if (rc == SMKVD_ERR_OPEN) return (f.family_code = rc, KELOFF_E_NOMEM);
    if (rc != 0) return fail(f, rc);
    out.time = int64_t(time);
    out.end = int64_t(end);
    int32_t key = 0;
    out.flags = smkvds_get_frm_key(h, &key) != SMKVD_OK ? KELOFF_FRAME_KEY_UNKNOWN : key ? KELOFF_FRAME_KEY : 0;
    // Video times rise by the default duration in file order (decode
    // order); the block's own timestamp is the frame's presentation time
    // (B-frames come before it in the file).
    uint64_t shown = 0;
    if (f.streams[i].kind == KELOFF_KIND_VIDEO && smkvds_get_frm_block_time(h, &shown) == SMKVD_OK &&
        shown <= uint64_t(INT64_MAX) && int64_t(shown) != out.time) {
        out.pts = int64_t(shown);
        out.flags |= KELOFF_FRAME_PTS;
    }
    return KELOFF_OK;
}

int32_t seek(keloff_file &f, uint32_t i, int64_t time, int32_t mode, int64_t &reached) {
    void *h = nullptr;
    if (int32_t rc = stream(f, i, &h); rc != KELOFF_OK) return rc;
    uint64_t t = uint64_t(time < 0 ? 0 : time), got = 0;
    int32_t rc = smkvds_seek(h, &t, &got, mode);
    if (rc == SMKVD_END || rc == SMKVD_ERR_FORMAT || rc == SMKVD_ERR_NOTOPEN) {
        f.family_code = rc;
        return KELOFF_E_NOT_FOUND;
    }
    if (rc != 0) return fail(f, rc);
    reached = int64_t(got);
    return KELOFF_OK;
}

int32_t index(keloff_file &f, uint32_t i, keloff_idx *buf, uint32_t capacity, uint32_t &count) {
    uint32_t bytes = 0;
    void *h = f.state[i].handle;
    int32_t rc = h ? smkvds_get_idx_table(h, nullptr, 0, &bytes, &count)
                   : smkvd_get_idx_table(f.family, int32_t(i), nullptr, 0, &bytes, &count);
    if (rc == SMKVD_ERR_FORMAT) return family_fail(f, rc, KELOFF_E_UNSUPPORTED);  // not video, or no usable Cues
    if (rc != 0) return fail(f, rc);
    if (!buf) return KELOFF_OK;
    if (!index_fits(capacity, count, bytes)) return KELOFF_E_SMALL_BUFFER;
    rc = h ? smkvds_get_idx_table(h, buf, uint32_t(capacity * sizeof(keloff_idx)), &bytes, &count)
           : smkvd_get_idx_table(f.family, int32_t(i), buf, uint32_t(capacity * sizeof(keloff_idx)), &bytes, &count);
    return rc == 0 ? KELOFF_OK : fail(f, rc);
}

}  // namespace

extern const Adapter kMkvAdapter = {KELOFF_FORMAT_MKV, kTagNames, nullptr, meaning, 0xF, true,
                                    open,             close,     read,    seek,    index, nullptr};

}  // namespace kl::front
