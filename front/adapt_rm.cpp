// RealMedia and bare RealAudio through the front door: one family stream per
// MDPR stream, opened on first use. Key flags: an assembled RealVideo frame
// carries its packet's flags in byte 11; every audio frame is a key frame.
// Video key-frame tables come from the INDX chunk, or from a scan of the
// packet headers the first time keloff_index asks.
#include <cstring>

#include "core/alloc.h"
#include "front/context.h"
#include "keloff_rm.h"

namespace kl::front {

namespace {

const char *const kTagNames[KELOFF_TAG_TEXTS] = {"title", nullptr, nullptr, nullptr, nullptr,
                                                 "author", nullptr, nullptr, nullptr};

// The same number can mean different things per operation: 1 is the end of the stream in general
// but "no further key frame" after a seek. The operation's own cases are therefore tested first,
// and the rest fall through to the shared switch. A number without a text gives null.
const char *meaning(int32_t op, int32_t code) {
    if (op == KELOFF_OP_SEEK) {
        if (code == 1) return "no further key frame";
        if (code == -3) return "no key frame within reach (the index is unusable and the packets crawled hold none), or a bad mode";
    } else if (op == KELOFF_OP_INDEX) {
        if (code == -3) return "not a video stream, or no table (no key packet, or a damaged packet chain)";
        if (code == -8) return "the buffer is too small";
    }
    switch (code) {
    case 0: return "success";
    case 1: return "end of the stream";
    case -1: return "a packet cannot be read, or an empty frame";
    case -2: return "stream not open, or a malformed file, packet or frame";
    case -3: return "no usable index, bad seek mode, or a video packet header that cannot be read";
    case -4: return "cannot open or read the file, or the stream is already open";
    case -7: return "bad handle or argument";
    case -8: return "out of memory, or the buffer is too small";
    default: return nullptr;
    }
}

// Codes without a case of their own come out as KELOFF_E_MALFORMED, so a new family code needs a
// case here if callers must tell it apart.
int32_t code_of(int32_t rc) {
    switch (rc) {
    case SRMFD_OK: return KELOFF_OK;
    case SRMFD_END: return KELOFF_END;
    case SRMFD_ERR_MEMORY: return KELOFF_E_NOMEM;
    case SRMFD_ERR_IO: return KELOFF_E_IO;
    case SRMFD_ERR_INDEX: return KELOFF_E_UNSUPPORTED;
    case SRMFD_ERR_HANDLE: return KELOFF_E_ARG;
    default: return KELOFF_E_MALFORMED;
    }
}

// Passes on both the raw family code and its translation. seek bypasses this for SRMFD_END, where
// the usual translation would mislead.
int32_t fail(keloff_file &f, int32_t rc) { return family_fail(f, rc, code_of(rc)); }

// The configuration query as the door asks it.
int32_t config_query(void *family, uint32_t stream, uint8_t *buf, uint32_t *size) {
    return srmfd_get_format(family, int32_t(stream), buf, size);
}

int32_t open(keloff_file &f) {
    auto *info = alloc_zeroed<srmfd_info>();
    if (!info) return KELOFF_E_NOMEM;
    // Attached before srmfd_create, so the early returns below still leave the block reachable
    // from f.
    f.family_extra = info;
    int32_t err = 0;
    f.family = srmfd_create(&f.io, nullptr, info, &err);
    // err starts at 0, and a null handle with err still 0 must not be translated into a success.
    if (!f.family) return fail(f, err ? err : SRMFD_ERR_NOT_OPEN);
    // The loop below writes f.streams[i] for each i under this count, so the clamp keeps it inside
    // kMaxStreams; streams past the cap are not exposed.
    f.info.stream_count = info->stream_count < kMaxStreams ? info->stream_count : kMaxStreams;
    // A zero duration is passed on as -1, and the streams copy that value below.
    f.info.duration = info->duration ? int64_t(info->duration) : -1;
    f.info.seekable = 1;
    // Clamped before the copy, which takes its length from the clamped count. The copy is
    // bytewise, so the family's region entries must have the layout of keloff_region.
    f.info.region_count = info->region_count < kMaxRegions ? info->region_count : kMaxRegions;
    std::memcpy(f.regions, info->regions, sizeof(keloff_region) * f.info.region_count);
    f.tags = info->tags;
    if (!add_property(f, "file_kind", info->file_kind == SRMFD_KIND_RA ? "realaudio" : "realmedia") ||
        !add_text_property(f, "copyright", info->copyright, KELOFF_PROPERTY_TAG) ||
        !add_text_property(f, "comment", info->comment, KELOFF_PROPERTY_TAG))
        return KELOFF_E_NOMEM;
    for (uint32_t i = 0; i < f.info.stream_count; ++i) {
        keloff_stream &s = f.streams[i];
        s.index = i;
        s.kind = info->stream_type[i] == SRMFD_VIDEO   ? KELOFF_KIND_VIDEO
                 : info->stream_type[i] == SRMFD_AUDIO ? KELOFF_KIND_AUDIO
                                                       : KELOFF_KIND_OTHER;
        s.codec_tag = info->codec_tag[i];
        s.codec = codec_of(KELOFF_FORMAT_RM, s.kind, s.codec_tag);
        s.duration = f.info.duration;
        s.frame_count = -1;
        s.keys = KELOFF_KEYS_ALL;
        srmfd_vid_info v;
        srmfd_aud_info a;
        // A failed info query does not fail the open; the fields it would have filled keep their
        // earlier values.
        if (s.kind == KELOFF_KIND_VIDEO && srmfd_get_info_vid(f.family, int32_t(i), &v) == 0) {
            s.width = v.width;
            s.height = v.height;
            s.max_frame_size = v.buffer_size;
            s.bit_rate = v.avg_bit_rate;
            if (v.frame_rate) {  // 16.16 fixed point
                // For example, 983040 over 65536 is 15 frames a second. A zero rate leaves both
                // fields untouched.
                s.frame_rate_num = v.frame_rate;
                s.frame_rate_den = 65536;
            }
            // Every video stream has a table: its INDX chunk's, or one made
            // from the packet headers when keloff_index asks (not here: open
            // stays cheap).
            s.keys = KELOFF_KEYS_TABLE;
        } else if (s.kind == KELOFF_KIND_AUDIO && srmfd_get_info_aud(f.family, int32_t(i), &a) == 0) {
            s.sample_rate = a.sample_rate;
            s.channels = a.channels;
            s.max_frame_size = a.buffer_size;
            s.bit_rate = a.avg_bit_rate;
        } else if (s.kind == KELOFF_KIND_OTHER) {
            s.keys = KELOFF_KEYS_NONE;
        }
        // The first stream whose configuration fails ends the open with that code, and later
        // streams stay unfilled.
        if (int32_t rc = take_config(f, s, config_query); rc != KELOFF_OK) return rc;
    }
    return KELOFF_OK;
}

// Two closers are needed because the handles made by stream() are separate from the file's own.
void close(keloff_file &f) { close_family(f, srmfds_close, srmfd_delete); }

// read and seek get their handle here, so the first of them to touch a stream opens it. An open
// that fails with err still 0 is reported as SRMFD_ERR_HANDLE, again so that a failure cannot look
// like a success.
int32_t stream(keloff_file &f, uint32_t i, void **out) {
    return lazy_stream(
        f, i, out, [](void *family, uint32_t n, int32_t *err) { return srmfds_open(family, int32_t(n), err); },
        [&](int32_t err) { return fail(f, err ? err : SRMFD_ERR_HANDLE); });
}

int32_t read(keloff_file &f, uint32_t i, uint8_t *buf, uint32_t capacity, keloff_frame &out) {
    void *h = nullptr;
    if (int32_t rc = stream(f, i, &h); rc != KELOFF_OK) return rc;
    // A null buffer reports the size only: ask it first, so a frame that
    // does not fit is never handed to the family's own refusal path.
    uint32_t need = 0;
    int64_t time = 0, end = 0;
    // This call must leave the frame in place, because the second call below fetches the same one.
    int32_t rc = srmfds_get_frm(h, nullptr, 0, &need, &time, &end);
    if (rc == SRMFD_END) return KELOFF_END;
    if (rc != 0) return fail(f, rc);
    // Set before the capacity test, so a caller refused with KELOFF_E_SMALL_BUFFER knows how much
    // to allocate for the retry.
    out.size = need;
    if (need > capacity || !buf) return KELOFF_E_SMALL_BUFFER;
    rc = srmfds_get_frm(h, buf, capacity, &out.size, &time, &end);
    if (rc == SRMFD_END) return KELOFF_END;
    if (rc != 0) return fail(f, rc);
    out.time = time;
    // An end that is not after the start is reported as -1: time 400 with end 400 gives -1, with
    // end 440 it gives 440.
    out.end = end > time ? end : -1;
    // Byte 11 exists only in a frame of at least 12 bytes, so a shorter video frame is never
    // marked as key.
    if (f.streams[i].kind == KELOFF_KIND_VIDEO)
        out.flags = out.size >= 12 && (buf[11] & 2) ? KELOFF_FRAME_KEY : 0;
    else
        out.flags = KELOFF_FRAME_KEY;
    return KELOFF_OK;
}

int32_t seek(keloff_file &f, uint32_t i, int64_t time, int32_t mode, int64_t &reached) {
    void *h = nullptr;
    if (int32_t rc = stream(f, i, &h); rc != KELOFF_OK) return rc;
    int32_t rc = srmfds_seek(h, &time, &reached, mode);
    // code_of would turn this into KELOFF_END, which read uses for the end of the stream; a seek
    // that finds no key frame must stay distinct from it.
    if (rc == SRMFD_END) return family_fail(f, rc, KELOFF_E_NOT_FOUND);
    return rc == 0 ? KELOFF_OK : fail(f, rc);
}

// Works on the file handle, so the stream need not have been opened. The first call only measures;
// a null buf stops there with count filled.
int32_t index(keloff_file &f, uint32_t i, keloff_idx *buf, uint32_t capacity, uint32_t &count) {
    uint32_t bytes = 0;
    int32_t rc = srmfd_get_idx_table(f.family, int32_t(i), nullptr, 0, &bytes, &count);
    if (rc != 0) return fail(f, rc);
    if (!buf) return KELOFF_OK;
    // count is already set at this point, so a refused caller can size its buffer from it.
    if (!index_fits(capacity, count, bytes)) return KELOFF_E_SMALL_BUFFER;
    rc = srmfd_get_idx_table(f.family, int32_t(i), buf, bytes, &bytes, &count);
    return rc == 0 ? KELOFF_OK : fail(f, rc);
}

}  // namespace

// A const object at namespace scope has internal linkage by default, so extern is needed for other
// files to link to it. The initialisers are positional and must follow the member order of
// Adapter.
extern const Adapter kRmAdapter = {KELOFF_FORMAT_RM, kTagNames, nullptr, meaning, 0xF, true,
                                   open,             close,     read,    seek,    index, nullptr};

}  // namespace kl::front
