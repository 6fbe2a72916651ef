// The subtitle family through the front door: one text stream per language
// or class; each cue is a frame of UTF-8 text followed by a NUL that its
// size does not count (empty entries clear the display), every frame a key
// frame.
#include <cstring>

#include "front/context.h"
#include "keloff_sub.h"

namespace kl::front {

namespace {

// Adapts the subtitle parser to the front door's adapter interface, one parser stream to one text
// stream. sub_open parses through the file's I/O record and fills in the stream descriptions;
// reads and seeks then go through a per-stream handle that stream_of opens on first use, so a seek
// moves the position the next read starts from. Family codes are kept in family_code, while
// sub_code reduces them to the door's smaller set. sub_close releases the stream handles before
// the parser they came from.
int32_t sub_code(int32_t rc) {
    switch (rc) {
    case SSUB_ERR_MEMORY: return KELOFF_E_NOMEM;
    case SSUB_ERR_OPEN: return KELOFF_E_IO;
    case SSUB_ERR_HANDLE:
    case SSUB_ERR_ARG: return KELOFF_E_ARG;
    case SSUB_ERR_FORMAT: return KELOFF_E_FORMAT;
    default: return KELOFF_E_MALFORMED;
    }
}

// The operation is ignored because these codes mean the same for each one. Null for a code outside
// the list makes keloff_family_strerror fall back to its own "unknown code".
const char *sub_meaning(int32_t, int32_t code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the cues (or no cue in the file)";
    case -1: return "bad argument";
    case -2: return "out of memory";
    case -3: return "the text does not fit the buffer";
    case -4: return "bad handle or stream";
    case -5: return "not a supported subtitle format (WebVTT, UTF-32 or unrecognised text), or no frame rate";
    case -6: return "cannot open or read the file";
    default: return nullptr;
    }
}

const char *format_name(uint32_t format) {
    switch (format) {
    case SSUB_FMT_SUBRIP: return "subrip";
    case SSUB_FMT_SAMI: return "sami";
    case SSUB_FMT_MICRODVD: return "microdvd";
    case SSUB_FMT_MPSUB: return "mpsub";
    case SSUB_FMT_SUBVIEWER: return "subviewer";
    case SSUB_FMT_SSA: return "ass";
    case SSUB_FMT_TTML: return "ttml";
    default: return "unknown";
    }
}

int32_t sub_open(keloff_file &f) {
    ssub_info info;
    int32_t err = 0;
    // The MicroDVD frame rate travels as the bits of a 32-bit float.
    uint32_t hint = 0;
    static_assert(sizeof(float) == sizeof hint, "a 32-bit float");
    // Copies the bits instead of converting the value: 25.0 travels as 0x41C80000, not as 25. Zero
    // or a negative rate leaves the hint at 0.
    if (f.options.subtitle_fps > 0) std::memcpy(&hint, &f.options.subtitle_fps, sizeof hint);
    f.family = ssub_create(&f.io, &hint, &info, &err);
    if (!f.family) {
        f.family_code = err;
        return err == 0 ? KELOFF_E_MALFORMED : sub_code(err);  // 0: parses, holds no cue
    }
    f.info.stream_count = info.streams < kMaxStreams ? info.streams : kMaxStreams;
    f.info.duration = info.duration ? int64_t(info.duration) : -1;
    f.info.seekable = 1;
    // Failing from here on leaves f.family set on purpose: open_with answers a failed open with
    // release, whose sub_close deletes it. Deleting it here as well would free it twice.
    if (!add_property(f, "format", format_name(info.format)) ||
        !add_property(f, "encoding", info.encoding == KELOFF_TEXT_UTF8 ? "utf-8" : "8-bit (code page not known, passed through)"))
        return KELOFF_E_NOMEM;
    for (uint32_t i = 0; i < f.info.stream_count; ++i) {
        keloff_stream &s = f.streams[i];
        ssubs_info si;
        if (ssub_get_info(f.family, i, &si) != 0) return KELOFF_E_MALFORMED;
        s.kind = KELOFF_KIND_TEXT;
        s.codec_tag = info.format;
        // The raw format number stays in codec_tag; a format without its own codec number is still
        // readable and is reported as plain text.
        s.codec = info.format == SSUB_FMT_SUBRIP      ? KELOFF_CODEC_SUBRIP
                  : info.format == SSUB_FMT_SSA       ? KELOFF_CODEC_ASS
                  : info.format == SSUB_FMT_SAMI      ? KELOFF_CODEC_SAMI
                  : info.format == SSUB_FMT_TTML      ? KELOFF_CODEC_TTML
                  : info.format == SSUB_FMT_MICRODVD  ? KELOFF_CODEC_MICRODVD
                  : info.format == SSUB_FMT_MPSUB     ? KELOFF_CODEC_MPSUB
                  : info.format == SSUB_FMT_SUBVIEWER ? KELOFF_CODEC_SUBVIEWER
                                                      : KELOFF_CODEC_TEXT;
        s.max_frame_size = si.max_text_len + 1;
        s.duration = si.duration ? int64_t(si.duration) : -1;
        s.keys = KELOFF_KEYS_ALL;
        s.frame_count = -1;
        s.profile = s.level = -1;
        // Copies the whole four-byte field, then forces the last byte to NUL, so at most three
        // letters survive.
        std::memcpy(s.language, si.language, 4);
        s.language[3] = 0;
        f.state[i].all_key = true;
        f.state[i].key_known = true;
    }
    return KELOFF_OK;
}

// A failed open stores null, so the next read or seek tries again.
void *stream_of(keloff_file &f, uint32_t i) {
    if (!f.state[i].handle) f.state[i].handle = ssubs_open(f.family, i);
    return f.state[i].handle;
}

int32_t sub_read(keloff_file &f, uint32_t stream, uint8_t *buf, uint32_t capacity, keloff_frame &out) {
    void *s = stream_of(f, stream);
    if (!s) return KELOFF_E_NOMEM;  // the stream's open failed (its work area or handle)
    uint32_t need = 0;
    uint64_t start = 0, end = 0;
    // A null buffer asks only for the size. The second call below fetches the same cue, so this
    // one must not move past it.
    int32_t rc = ssubs_get_frm(s, nullptr, 0, &need, &start, &end);
    if (rc == SSUB_END) return KELOFF_END;
    if (rc != 0) {
        f.family_code = rc;
        return sub_code(rc);
    }
    // A null buffer ends here even for an empty cue. The cue stays pending, and out.size tells the
    // caller how much to bring to the retry.
    if (!buf || capacity < need) {
        out.size = need;
        return KELOFF_E_SMALL_BUFFER;
    }
    uint32_t len = 0;
    rc = ssubs_get_frm(s, buf, capacity, &len, &start, &end);
    if (rc < 0) {
        f.family_code = rc;
        return sub_code(rc);
    }
    out.size = len;  // the text; its NUL follows, not counted (as in every text the library hands out)
    out.time = int64_t(start);
    out.end = int64_t(end);
    out.flags = KELOFF_FRAME_KEY;
    return KELOFF_OK;
}

// The unnamed parameter is the seek mode, which has no effect here. The variable t carries the
// wanted time in and the time landed on out.
int32_t sub_seek(keloff_file &f, uint32_t stream, int64_t time, int32_t, int64_t &reached) {
    void *s = stream_of(f, stream);
    if (!s) return KELOFF_E_NOMEM;
    uint64_t t = time < 0 ? 0 : uint64_t(time);
    ssubs_seek(s, &t);
    reached = int64_t(t);
    return KELOFF_OK;
}

void sub_close(keloff_file &f) { close_family(f, ssubs_close, ssub_delete); }

}  // namespace

// The extern is needed: a namespace-scope const is otherwise local to its file, and the table of
// adapters could not link to it. The null hooks make keloff_index answer "unsupported".
extern const Adapter kSubAdapter = {KELOFF_FORMAT_SUBTITLE, nullptr, nullptr, sub_meaning, 0, false,
                                    sub_open,               sub_close, sub_read, sub_seek, nullptr, nullptr};

}  // namespace kl::front
