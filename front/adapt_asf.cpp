// ASF (WMA, WMV) through the front door: one family stream per stream
// object, opened on first use; metadata as the tag block, the protection
// objects as properties, the simple index as the key-frame table of video
// streams. The family does not say which frames are key frames.
#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "front/context.h"
#include "keloff_asf.h"

namespace kl::front {

namespace {

// Connects the WMA and WMV reader to the front door's common calls. open creates the family object
// and copies its header data into f: totals, regions, tags, protection properties and one entry
// per stream. read and seek go through stream, which supplies the stream's handle; index asks the
// family object itself and needs no such handle. Family codes pass through fail, which pairs the
// raw code with its shared one, and kAsfAdapter at the end gathers the functions.
const char *const kTagNames[KELOFF_TAG_TEXTS] = {
    "title", "author", "album", "genre", "album_artist", "original_lyricist", "composer", "writer",
    "original_release"};
const char *const kNumberNames[KELOFF_TAG_NUMBERS] = {"year", "track", "track_total", "part_of_set",
                                                      "compilation"};

// The operation is ignored because a code reads the same for each; an unlisted code gives null.
const char *meaning(int32_t, int32_t code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the stream, or no further key frame";
    case -1: return "bad argument, stream not open, or no index entry for the time";
    case -2: return "no usable index, or no key frame found";
    case -3: return "cannot open the file, or a read came up short";
    case -4: return "malformed header or data packet";
    case -5: return "bad handle, or the stream is already open";
    case -6: return "frame or table larger than the buffer, or inconsistent packet sizes";
    case -7: return "out of memory";
    default: return nullptr;
    }
}

int32_t code_of(int32_t rc) {
    switch (rc) {
    case SWMFD_OK: return KELOFF_OK;
    case SWMFD_END: return KELOFF_END;
    case SWMFD_ERR_MEMORY: return KELOFF_E_NOMEM;
    case SWMFD_ERR_IO: return KELOFF_E_IO;
    case SWMFD_ERR_CAPACITY: return KELOFF_E_SMALL_BUFFER;
    case SWMFD_ERR_INDEX: return KELOFF_E_UNSUPPORTED;
    case SWMFD_ERR_ARG:
    case SWMFD_ERR_HANDLE: return KELOFF_E_ARG;
    // SWMFD_ERR_FORMAT ends here, as does any other code without a case.
    default: return KELOFF_E_MALFORMED;
    }
}

int32_t fail(keloff_file &f, int32_t rc) { return family_fail(f, rc, code_of(rc)); }

uint32_t kind_of(uint32_t k) {
    return k == SWMFD_KIND_AUDIO ? KELOFF_KIND_AUDIO : k == SWMFD_KIND_VIDEO ? KELOFF_KIND_VIDEO : KELOFF_KIND_OTHER;
}

// Without protection data no property is added, not even a "protected" of 0.
int32_t properties(keloff_file &f, const swmfd_drm *d) {
    if (!d) return KELOFF_OK;
    char n[16];
    // All numbers share n, so a returned pointer holds its value only until the next call. A
    // 32-bit value takes at most 10 digits, which fit.
    auto number = [&](uint32_t v) {
        std::snprintf(n, sizeof n, "%u", unsigned(v));
        return n;
    };
    // Each add runs only if the one before it succeeded, so the first failure ends the chain and
    // becomes KELOFF_E_NOMEM.
    bool ok = add_property(f, "protected", "1") && add_property(f, "protection_objects", number(d->flags));
    if (ok && (d->flags & SWMFD_DRM_PROTECTION_SYSTEM_ID)) {
        ok = add_hex_property(f, "protection_system_id", d->system_id, 16) &&
             add_property(f, "playready", swmf_cmp_guid(d->system_id, SWMF_GUID_SYSTEM_ID_PLAYREADY) ? "1" : "0") &&
             add_property(f, "protection_data_size", number(d->system_data.length));
    }
    if (ok && d->key_id.length) ok = add_text_property(f, "key_id", {KELOFF_TEXT_8BIT, d->key_id.length, d->key_id.bytes, 0});
    // Only the length of the URL is published, not its text.
    if (ok && d->license_url.length) ok = add_property(f, "license_url_size", number(d->license_url.length));
    return ok ? KELOFF_OK : KELOFF_E_NOMEM;
}

int32_t open(keloff_file &f) {
    auto *info = alloc_zeroed<swmfd_info>();
    if (!info) return KELOFF_E_NOMEM;
    // f holds info from here on, so the returns below leave it in place.
    f.family_extra = info;
    int32_t err = 0;
    f.family = swmfd_create(&f.io, nullptr, info, &err);
    // A null object with err still 0 counts as a format error, so a failed create never reports
    // success.
    if (!f.family) return fail(f, err ? err : SWMFD_ERR_FORMAT);
    f.info.stream_count = info->stream_count < kMaxStreams ? info->stream_count : kMaxStreams;
    f.info.duration = info->duration > 0 ? info->duration : -1;
    f.info.seekable = 1;
    f.info.region_count = info->region_count < kMaxRegions ? info->region_count : kMaxRegions;
    std::memcpy(f.regions, info->region, sizeof(keloff_region) * f.info.region_count);
    f.tags = info->meta;
    if (int32_t rc = properties(f, info->drm); rc != KELOFF_OK) return rc;
    for (uint32_t i = 0; i < f.info.stream_count; ++i) {
        keloff_stream &s = f.streams[i];
        s.index = i;
        s.kind = kind_of(info->kind[i]);
        s.codec_tag = info->codec[i];
        s.codec = codec_of(KELOFF_FORMAT_ASF, s.kind, s.codec_tag);
        // The file's duration is the default; an audio stream with one of its own replaces it
        // below.
        s.duration = f.info.duration;
        s.frame_count = -1;
        s.encrypted = info->drm != nullptr;
        s.keys = KELOFF_KEYS_ALL;
        f.state[i].key_known = false;
        if (s.kind == KELOFF_KIND_VIDEO) {
            swmfd_vid_info v;
            if (swmfd_get_info_vid(f.family, i, &v) == 0) {
                s.width = v.width;
                s.height = v.height;
                s.max_frame_size = v.max_object_size;
                s.bit_rate = bits_per_second(v.byte_rate);
                if (v.fps) {
                    s.frame_rate_num = v.fps;
                    s.frame_rate_den = 1;
                }
            }
            uint32_t bytes = 0, count = 0;
            // The null buffer only probes for a table; any error code, not just a missing index,
            // gives KELOFF_KEYS_NONE.
            s.keys = swmfd_get_idx_table(f.family, i, nullptr, 0, &bytes, &count) == 0 ? KELOFF_KEYS_TABLE
                                                                                         : KELOFF_KEYS_NONE;
        } else if (s.kind == KELOFF_KIND_AUDIO) {
            swmfd_aud_info a;
            if (swmfd_get_info_aud(f.family, i, &a) == 0) {
                s.sample_rate = a.sample_rate;
                s.channels = a.channels;
                s.max_frame_size = a.buffer_size;
                s.bit_rate = bits_per_second(a.avg_bytes_per_sec);
                if (s.codec == KELOFF_CODEC_PCM) s.bits_per_sample = a.bits_per_sample;
                if (a.duration > 0) s.duration = a.duration;
                // Three bytes of the language code are copied without a terminator, so the fourth
                // is set separately.
                std::memcpy(s.language, &a.language, 3);
                s.language[3] = 0;
            }
        } else {
            s.keys = KELOFF_KEYS_NONE;
        }
        if (int32_t rc = take_config(f, s, swmfd_get_format); rc != KELOFF_OK) return rc;
    }
    return KELOFF_OK;
}

void close(keloff_file &f) { close_family(f, swmfds_close, swmfd_delete); }

int32_t stream(keloff_file &f, uint32_t i, void **out) {
    // An err of 0 is replaced so that a failed open cannot turn into KELOFF_OK.
    return lazy_stream(f, i, out, swmfds_open, [&](int32_t err) { return fail(f, err ? err : SWMFD_ERR_ARG); });
}

int32_t read(keloff_file &f, uint32_t i, uint8_t *buf, uint32_t capacity, keloff_frame &out) {
    void *h = nullptr;
    if (int32_t rc = stream(f, i, &h); rc != KELOFF_OK) return rc;
    // A null buffer asks the size without consuming the frame.
    uint32_t need = 0;
    int64_t time = 0, end = 0;
    int32_t rc = swmfds_get_frm(h, nullptr, 0, &need, &time, &end, nullptr);
    if (rc != 0) return rc == SWMFD_END ? KELOFF_END : fail(f, rc);
    // Set before the capacity check so that the caller learns the size it needs; the frame is
    // still unread and the next call can fetch it.
    out.size = need;
    if (need > capacity || !buf) return KELOFF_E_SMALL_BUFFER;
    rc = swmfds_get_frm(h, buf, capacity, &out.size, &time, &end, nullptr);
    if (rc != 0) return rc == SWMFD_END ? KELOFF_END : fail(f, rc);
    out.time = time;
    // An end that does not lie after the start is passed on as -1: time 500 with end 500 gives -1.
    out.end = end > time ? end : -1;
    out.flags = KELOFF_FRAME_KEY_UNKNOWN;
    return KELOFF_OK;
}

int32_t seek(keloff_file &f, uint32_t i, int64_t time, int32_t mode, int64_t &reached) {
    void *h = nullptr;
    if (int32_t rc = stream(f, i, &h); rc != KELOFF_OK) return rc;
    int32_t rc = swmfds_seek(h, &time, &reached, mode);
    // code_of would make these KELOFF_END and KELOFF_E_ARG; for a seek they mean that no matching
    // point was found.
    if (rc == SWMFD_END || rc == SWMFD_ERR_ARG) return family_fail(f, rc, KELOFF_E_NOT_FOUND);
    return rc == 0 ? KELOFF_OK : fail(f, rc);
}

int32_t index(keloff_file &f, uint32_t i, keloff_idx *buf, uint32_t capacity, uint32_t &count) {
    uint32_t bytes = 0;
    // This call only measures. count is set even when buf is null, so a caller can ask for the
    // count, allocate and call again.
    int32_t rc = swmfd_get_idx_table(f.family, i, nullptr, 0, &bytes, &count);
    if (rc != 0) return rc == SWMFD_ERR_INDEX ? family_fail(f, rc, KELOFF_E_UNSUPPORTED) : fail(f, rc);
    if (!buf) return KELOFF_OK;
    if (!index_fits(capacity, count, bytes)) return KELOFF_E_SMALL_BUFFER;
    // Passes the measured size rather than capacity, which index_fits has already compared with
    // it.
    rc = swmfd_get_idx_table(f.family, i, buf, bytes, &bytes, &count);
    return rc == 0 ? KELOFF_OK : fail(f, rc);
}

}  // namespace

// extern is needed because a const at namespace scope is otherwise local to its source file.
extern const Adapter kAsfAdapter = {KELOFF_FORMAT_ASF, kTagNames, kNumberNames, meaning, 0xF, true,
                                    open,              close,     read,         seek,    index, nullptr};

}  // namespace kl::front
