// FLV through the front door: one family stream per audio or video stream,
// opened on its first use; key flags from the tags' frame types, frame ends
// from the next frame's time.
#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "front/context.h"
#include "keloff_flv.h"

namespace kl::front {

namespace {

// Puts the family's FLV reader behind the door's adapter table. open creates the family object in
// f.family and fills in the file's and streams' facts from it; read and seek then get their stream
// handle through stream(), while index asks the file object directly. A family error that goes
// through fail leaves its raw code in f.family_code and comes back translated by code_of.
const char *const kTagNames[KELOFF_TAG_TEXTS] = {"title",  "artist",   "album",  "genre", nullptr,
                                                 "author", "composer", nullptr,  "date"};

// Codes not listed, such as SFLVD_ERR_FORMAT and SFLVD_ERR_NO_INDEX, become KELOFF_E_MALFORMED.
// Where they mean something milder, the caller must catch them before calling fail, as seek and
// index do.
int32_t code_of(int32_t rc) {
    switch (rc) {
    case SFLVD_OK: return KELOFF_OK;
    case SFLVD_END: return KELOFF_END;
    case SFLVD_ERR_HANDLE: return KELOFF_E_ARG;
    case SFLVD_ERR_MEMORY: return KELOFF_E_NOMEM;
    case SFLVD_ERR_OPEN: return KELOFF_E_IO;
    case SFLVD_ERR_BUFFER: return KELOFF_E_SMALL_BUFFER;  // a frame that does not fit is asked for first
    default: return KELOFF_E_MALFORMED;
    }
}

// The operation is ignored: one text per code serves them all. An unknown code gives nullptr.
const char *meaning(int32_t, int32_t code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the stream";
    case -1: return "bad handle, argument or state, or the file is shorter than its signature";
    case -2: return "no key-frame index (not a video stream, or onMetaData has none)";
    case -3: return "not an FLV file, a codec configuration that cannot be read, or no key frame found";
    case -4: return "the frame does not fit the buffer";
    case -5: return "out of memory";
    case -6: return "cannot open the file, or a read, position or size callback failed";
    default: return nullptr;
    }
}

// onMetaData's numbers, where it gave them.
int32_t properties(keloff_file &f) {
    const sflvd_metadata *m = sflvd_get_metadata(f.family);
    if (!m) return KELOFF_OK;
    bool ok = true;
    auto num = [&](const char *name, double v) {
        // Once an add has failed, ok stays false and the later calls do nothing, so a later
        // success cannot hide the failure.
        if (!(v > 0) || !ok) return;  // absent (0) or not a number
        char b[64];
        // Ten significant digits keep 29.97 as "29.97" and print a file size of 1234567890 in
        // full, without an exponent.
        std::snprintf(b, sizeof b, "%.10g", v);
        ok = add_property(f, name, b);
    };
    num("metadata_duration", m->duration);
    num("framerate", m->framerate);
    num("videodatarate", m->videodatarate);
    num("audiodatarate", m->audiodatarate);
    num("filesize", m->filesize);
    num("keyframes", double(m->keyframe_count));
    return ok ? KELOFF_OK : KELOFF_E_NOMEM;
}

// Keeps the raw code because the translation loses detail: different family codes can end as the
// same door code.
int32_t fail(keloff_file &f, int32_t rc) {
    f.family_code = rc;
    return code_of(rc);
}

// The configuration query as the door asks it.
int32_t config_query(void *family, uint32_t stream, uint8_t *buf, uint32_t *size) {
    return sflvd_get_format(family, int32_t(stream), buf, size);
}

int32_t open(keloff_file &f) {
    sflvd_info info;
    int32_t err = 0;
    f.family = sflvd_create(&f.io, nullptr, &info, &err);
    if (!f.family) return err == SFLVD_OK ? KELOFF_E_FORMAT : fail(f, err);  // 0: no audio or video at all
    f.info.stream_count = info.stream_count;
    f.info.duration = info.duration ? int64_t(info.duration) : -1;
    f.info.seekable = 1;
    // The count is clamped first, since the copy below takes its length from it.
    f.info.region_count = info.region_count < kMaxRegions ? info.region_count : kMaxRegions;
    std::memcpy(f.regions, info.regions, sizeof(keloff_region) * f.info.region_count);
    f.tags = sflvd_get_tags(f.family);
    if (int32_t rc = properties(f); rc != KELOFF_OK) return rc;
    for (uint32_t i = 0; i < info.stream_count && i < 2; ++i) {
        keloff_stream &s = f.streams[i];
        s.index = i;
        s.codec_tag = info.codec_tag[i];
        s.duration = f.info.duration;
        s.frame_count = -1;
        // 9 is FLV's tag type for video; whatever else the family lists is treated as audio.
        s.kind = info.tag_type[i] == 9 ? KELOFF_KIND_VIDEO : KELOFF_KIND_AUDIO;
        s.codec = codec_of(KELOFF_FORMAT_FLV, s.kind, s.codec_tag);
        StreamState &st = f.state[i];
        st.key_known = true;
        st.all_key = s.kind == KELOFF_KIND_AUDIO;
        // Holds for audio; the video branch below replaces it with TABLE or NONE.
        s.keys = KELOFF_KEYS_ALL;
        if (s.kind == KELOFF_KIND_VIDEO) {
            uint32_t bytes = 0, count = 0;
            // Called without a buffer, just to learn from the return code whether a table exists;
            // bytes and count are not used.
            int32_t rc = sflvd_get_idx_table(f.family, int32_t(i), nullptr, 0, &bytes, &count);
            if (rc == SFLVD_ERR_MEMORY || rc == SFLVD_ERR_OPEN) return fail(f, rc);  // not a file without a table
            s.keys = rc == 0 ? KELOFF_KEYS_TABLE : KELOFF_KEYS_NONE;
            sflvd_vid_info v;
            // A failed information query does not fail the open: the fields it would have set are
            // left as they were.
            if (sflvd_get_info_vid(f.family, int32_t(i), &v) == 0) {
                s.width = v.width;
                s.height = v.height;
                // onMetaData's sizes make the byte rate: one past 512 MB/s is
                // not a rate (unknown rather than wrapped).
                s.bit_rate = bits_per_second(v.avg_bytes_per_sec);
                // The family's frame count is onMetaData's frame rate times its
                // duration, an estimate: not reported as a count.
                if (v.fps) {
                    s.frame_rate_num = v.fps;
                    s.frame_rate_den = 1;
                }
            }
        } else {
            sflvd_aud_info a;
            if (sflvd_get_info_aud(f.family, int32_t(i), &a) == 0) {
                s.sample_rate = a.sample_rate;
                s.channels = a.channels;
                s.bit_rate = a.bitrate;
                // Only PCM has a fixed sample width in its data, so other codecs leave the field
                // alone.
                if (s.codec == KELOFF_CODEC_PCM) s.bits_per_sample = a.bits_per_sample;
            }
        }
        if (int32_t rc = take_config(f, s, config_query); rc != KELOFF_OK) return rc;
    }
    return KELOFF_OK;
}

void close(keloff_file &f) { close_family(f, sflvds_close, sflvd_delete); }

int32_t stream(keloff_file &f, uint32_t i, void **out) {
    // A failure that comes with code 0 is turned into SFLVD_ERR_HANDLE; passed on as 0, code_of
    // would report it as KELOFF_OK without a handle.
    return lazy_stream(
        f, i, out, [](void *family, uint32_t n, int32_t *err) { return sflvds_open(family, int32_t(n), err); },
        [&](int32_t err) { return fail(f, err ? err : SFLVD_ERR_HANDLE); });
}

int32_t read(keloff_file &f, uint32_t i, uint8_t *buf, uint32_t capacity, keloff_frame &out) {
    void *h = nullptr;
    if (int32_t rc = stream(f, i, &h); rc != KELOFF_OK) return rc;
    // The family skips a frame that does not fit: ask its size first.
    uint32_t need = 0;
    uint64_t time = 0, next = 0;
    int32_t rc = sflvds_get_frm(h, nullptr, 0, &need, &time, &next);
    if (rc != 0) return rc == SFLVD_END ? KELOFF_END : fail(f, rc);
    // Set before the capacity check so that the caller learns the size to allocate: with need 5000
    // and capacity 4096 it gets KELOFF_E_SMALL_BUFFER and size 5000, and the frame is still next.
    out.size = need;
    if (need > capacity || !buf) return KELOFF_E_SMALL_BUFFER;
    rc = sflvds_get_frm(h, buf, capacity, &out.size, &time, &next);
    if (rc != 0) return rc == SFLVD_END ? KELOFF_END : fail(f, rc);
    out.time = int64_t(time);
    // The end is known only if the next frame is later: times 40 and 80 give end 80, but 40 and 40
    // give -1.
    out.end = next > time ? int64_t(next) : -1;
    // Asked after the second call, because the answer concerns the frame just delivered.
    out.flags = sflvds_frm_is_key(h) == 1 ? KELOFF_FRAME_KEY : 0;
    return KELOFF_OK;
}

int32_t seek(keloff_file &f, uint32_t i, int64_t time, int32_t mode, int64_t &reached) {
    void *h = nullptr;
    if (int32_t rc = stream(f, i, &h); rc != KELOFF_OK) return rc;
    // Negative times are raised to 0 before the cast, which would otherwise turn -1 into the
    // largest unsigned value.
    uint64_t t = uint64_t(time < 0 ? 0 : time), got = 0;
    int32_t rc = sflvds_seek(h, &t, &got, mode);
    // For a seek these two mean that no frame to land on was found, not that the file is damaged;
    // reached is left untouched.
    if (rc == SFLVD_END || rc == SFLVD_ERR_FORMAT) {
        f.family_code = rc;
        return KELOFF_E_NOT_FOUND;
    }
    if (rc != 0) return fail(f, rc);
    reached = int64_t(got);
    return KELOFF_OK;
}

int32_t index(keloff_file &f, uint32_t i, keloff_idx *buf, uint32_t capacity, uint32_t &count) {
    uint32_t bytes = 0;
    int32_t rc = sflvd_get_idx_table(f.family, int32_t(i), nullptr, 0, &bytes, &count);
    if (rc == SFLVD_ERR_NO_INDEX) return family_fail(f, rc, KELOFF_E_UNSUPPORTED);  // audio, or no onMetaData index
    if (rc != 0) return fail(f, rc);
    // Without a buffer this is a size query: count is already filled in, as it also is when the
    // buffer proves too small.
    if (!buf) return KELOFF_OK;
    if (!index_fits(capacity, count, bytes)) return KELOFF_E_SMALL_BUFFER;
    rc = sflvd_get_idx_table(f.family, int32_t(i), buf, bytes, &bytes, &count);
    return rc == 0 ? KELOFF_OK : fail(f, rc);
}

}  // namespace

// The last slot, where the MP4 adapter has its set_nal_form, is empty here. The extern is needed
// because a namespace-scope const is otherwise local to its source file.
extern const Adapter kFlvAdapter = {KELOFF_FORMAT_FLV, kTagNames, nullptr, meaning, 0xF, true,
                                    open,             close,     read,    seek,    index, nullptr};

}  // namespace kl::front
