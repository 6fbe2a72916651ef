// Subtitle adapter: one text stream per language or class; each cue is a
// frame whose bytes are its UTF-8 text (empty entries clear the display).
#include <cstring>

#include "family.h"
#include "keloff_sub.h"

namespace tool {

namespace {

// Serves both as the codec name of a stream and as the format property, so the two agree.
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

const char *encoding_name(uint32_t encoding) {
    return encoding == KELOFF_TEXT_UTF8 ? "utf-8" : "8-bit (code page not known, passed through)";
}

// Keeps the file handle and a fixed slot per stream, filled by stream_ on first use. A slot's
// entry in ended_ belongs to the handle in the same slot of open_.
class SubDemuxer : public Demuxer {
public:
    SubDemuxer(void *h, const ssub_info &info) : h_(h), info_(info) {
        // Only the slots below this bound are set to null. The destructor and stream_ use the same
        // two limits, and must go on doing so, since the later slots hold no set value.
        for (uint32_t i = 0; i < info.streams && i < SSUB_MAX_STREAMS; ++i) open_[i] = nullptr;
    }
    ~SubDemuxer() override {
        for (uint32_t i = 0; i < info_.streams && i < SSUB_MAX_STREAMS; ++i)
            if (open_[i]) ssubs_close(open_[i]);
        ssub_delete(h_);
    }

    std::optional<int64_t> duration() const override { return int64_t(info_.duration); }

    std::vector<StreamInfo> streams() const override {
        std::vector<StreamInfo> out;
        for (uint32_t i = 0; i < info_.streams; ++i) {
            StreamInfo s;
            s.index = i;
            s.kind = "text";
            s.codec = format_name(info_.format);
            s.codec_tag = info_.format;
            ssubs_info si;
            // Takes at most four bytes, so a language that fills the field without a closing zero
            // is still read within bounds.
            if (ssub_get_info(h_, i, &si) == 0) s.language = std::string(si.language, strnlen(si.language, 4));
            out.push_back(s);
        }
        return out;
    }

    std::vector<std::pair<std::string, std::string>> properties() const override {
        return {{"format", format_name(info_.format)}, {"encoding", encoding_name(info_.encoding)}};
    }

    IndexCaps caps() const override { return {true, {}, false}; }

    // Asks for the size of the next cue with a null buffer, then fetches it into a buffer of that
    // size. An end code from the second call is held back once, so that the cue that came with it
    // is delivered.
    int read(uint32_t stream, Frame &out) override {
        void *s = stream_(stream);
        if (!s) return SSUB_ERR_HANDLE;
        uint32_t need = 0;
        uint64_t t0 = 0, t1 = 0;
        int rc = ssubs_get_frm(s, nullptr, 0, &need, &t0, &t1);
        if (rc != 0) return rc;
        // An empty cue needs 0 bytes; one byte is reserved so that the second call does not look
        // like another size query.
        std::vector<uint8_t> buf(need ? need : 1);
        uint32_t len = 0;
        rc = ssubs_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t0, &t1);
        if (rc < 0) return rc;
        // An end code is the real end only when the previous read already had one. Otherwise the
        // cue goes out with 0, and the next read returns the end.
        if (rc == SSUB_END && ended_[stream]) return rc;
        // 1 marks the last entry in most formats (delivered with it); SAMI
        // and TTML give 0 for it and 1 after it.
        ended_[stream] = rc == SSUB_END;
        out.data.assign(buf.begin(), buf.begin() + len);
        out.text = std::string(out.data.begin(), out.data.end());
        out.time = int64_t(t0);
        out.end = int64_t(t1);
        out.key = true;
        return 0;
    }

    // The mode is ignored and a negative target becomes 0, since the library takes an unsigned
    // time. The variable t carries the target in and the time reached out.
    int seek(uint32_t stream, int64_t target, int, int64_t &reached) override {
        void *s = stream_(stream);
        if (!s) return SSUB_ERR_HANDLE;
        uint64_t t = target < 0 ? 0 : uint64_t(target);
        int rc = ssubs_seek(s, &t);
        reached = int64_t(t);
        // Without this, a last cue sought again after the end would be taken for the end and not
        // delivered.
        ended_[stream] = false;
        return rc;
    }

private:
    // Returns null for a stream out of range or one that does not open. A failed open leaves the
    // slot null, so the next call tries again.
    void *stream_(uint32_t i) {
        if (i >= info_.streams || i >= SSUB_MAX_STREAMS) return nullptr;
        if (!open_[i]) {
            open_[i] = ssubs_open(h_, i);
            ended_[i] = false;
        }
        return open_[i];
    }
    void *h_;
    ssub_info info_;
    void *open_[SSUB_MAX_STREAMS];
    bool ended_[SSUB_MAX_STREAMS] = {};
};

}  // namespace

std::unique_ptr<Demuxer> open_sub(const keloff_io &io, int &code) {
    ssub_info info;
    int32_t err = 0;
    uint32_t hint = 0;
    // The rate's bytes are copied into the integer as they are, not rounded to a whole number; the
    // hint stays 0 when no rate was given.
    if (open_options().fps) std::memcpy(&hint, &*open_options().fps, sizeof hint);
    void *h = ssub_create(&io, &hint, &info, &err);
    code = err;
    if (!h) {
        // No handle and no error would read as success, so the caller gets 1, which meaning_sub
        // also words as a file without a cue.
        if (code == 0) code = 1;  // parses, holds no cue
        return nullptr;
    }
    if (err == SSUB_ERR_FORMAT) code = 0;  // duration 0: still readable
    return std::make_unique<SubDemuxer>(h, info);
}

const char *meaning_sub(int code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the cues (or no cue in the file)";
    case -1: return "bad argument";
    case -2: return "out of memory";
    case -3: return "the text does not fit the buffer";
    case -4: return "bad handle or stream";
    case -5: return "not a supported subtitle format (WebVTT, UTF-32 or unrecognised text), or no frame rate";
    case -6: return "cannot open or read the file";
    default: return "unknown code";
    }
}

}  // namespace tool
