// FLAC adapter: one stream of frames with their times from frame numbers;
// Vorbis comments and pictures as tags.
#include "family.h"
#include "keloff_flac.h"

namespace tool {

namespace {

// Wraps a single library handle that serves both the stream facts and the frames, so nothing is
// opened per stream and read and seek share one position. The object owns the handle from
// construction and deletes it when destroyed. The one stream is number 0; read and seek answer any
// other number with -1 before touching the library.
class FlacDemuxer : public Demuxer {
public:
    FlacDemuxer(void *h, const sflacfd_info &info) : h_(h), info_(info) {}
    ~FlacDemuxer() override { sflacfd_delete(h_); }

    std::optional<int64_t> duration() const override { return info_.duration; }

    std::vector<StreamInfo> streams() const override {
        StreamInfo s;
        s.kind = "audio";
        s.codec = "fLaC";
        s.codec_tag = info_.codec;
        s.sample_rate = info_.sample_rate;
        s.channels = info_.channels;
        s.bits_per_sample = info_.bits_per_sample;
        std::vector<uint8_t> fmt(42);
        uint32_t len = 0;
        // The config is filled only when the library reports success; otherwise it stays as
        // StreamInfo set it up.
        if (sflacfd_get_fmt(h_, fmt.data(), &len) == 0) s.config = fmt;
        return {s};
    }

    std::vector<Tag> tags() const override {
        // Names go by position, so their order has to match the library's text slots.
        static const char *const kNames[KELOFF_TAG_TEXTS] = {"title",  "artist",   "album",    "genre", "album_artist",
                                                             "author", "composer", "lyricist", "date"};
        return info_.tags ? tags_of(*info_.tags, kNames) : std::vector<Tag>{};
    }

    IndexCaps caps() const override { return {true, {}, false}; }

    int read(uint32_t stream, Frame &out) override {
        if (stream != 0) return -1;
        int rc = read_sized(sflacfd_get_frm, h_, out);
        // FLAC frames decode independently of one another, so each frame read is a key frame.
        if (rc == 0) out.key = true;
        return rc;
    }

    int seek(uint32_t stream, int64_t target, int, int64_t &reached) override {
        if (stream != 0) return -1;
        return sflacfd_seek(h_, &target, &reached);
    }

private:
    void *h_;
    sflacfd_info info_;
};

}  // namespace

std::unique_ptr<Demuxer> open_flac(const keloff_io &io, int &code) {
    sflacfd_info info;
    int32_t err = 0;
    int64_t none = 0;
    void *h = sflacfd_create(&io, &none, &info, &err);
    // Stored before the handle is tested, so the caller has the library's code even when it gets a
    // null pointer.
    code = err;
    if (!h) return nullptr;
    return std::make_unique<FlacDemuxer>(h, info);
}

const char *meaning_flac(int code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the frames";
    case -1: return "bad handle";
    case -2: return "out of memory";
    case -3: return "no frame found, the last frame cannot be found, or a frame cut short by the end of the file";
    case -4: return "cannot open the file, or the frame does not fit";
    case -5: return "no \"fLaC\" marker";
    case -7: return "a frame longer than the maximum frame size";
    default: return "unknown code";
    }
}

}  // namespace tool
