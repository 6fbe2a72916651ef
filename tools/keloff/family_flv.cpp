// FLV adapter: at most one audio and one video stream, each read through its
// own library stream opened on first use; key flags from the tags' frame
// types (every audio frame is a key frame).
#include <map>

#include <cstdio>

#include "family.h"
#include "keloff_flv.h"

namespace tool {

namespace {

// Gives the library call the signed time pointers that read_sized is used with in this tool. The
// library writes unsigned times, so they land in locals first and are then converted. Both locals
// start at 0, which means the outputs are set even when the call fails without writing any time.
int32_t get_frm(void *h, uint8_t *buf, uint32_t cap, uint32_t *len, int64_t *t, int64_t *e) {
    uint64_t a = 0, b = 0;
    int32_t rc = sflvds_get_frm(h, buf, cap, len, &a, &b);
    *t = int64_t(a);
    *e = int64_t(b);
    return rc;
}

// Keeps one file handle for stream facts, tags, metadata and the index, and a map of stream
// handles for read and seek. The first read or seek on a stream opens its handle through open(),
// and later calls find the same one, so a seek decides what the next read returns. Asking for
// facts or for the index opens no stream.
class FlvDemuxer : public Demuxer {
public:
    FlvDemuxer(void *h, const sflvd_info &info) : h_(h), info_(info) {}
    ~FlvDemuxer() override {
        // Stream handles were opened from h_, so they are closed before it is deleted.
        for (auto &[n, s] : open_) sflvds_close(s);
        sflvd_delete(h_);
    }

    std::optional<int64_t> duration() const override { return int64_t(info_.duration); }

    std::vector<StreamInfo> streams() const override {
        std::vector<StreamInfo> out;
        for (uint32_t i = 0; i < info_.stream_count && i < 2; ++i) {
            StreamInfo s;
            s.index = i;
            // Tag type 9 is video in FLV; any other value is reported as audio. The loop stops
            // after two entries even if stream_count is larger.
            bool video = info_.tag_type[i] == 9;
            s.kind = video ? "video" : "audio";
            s.codec_tag = info_.codec_tag[i];
            s.codec = fourcc_text(s.codec_tag);
            if (video) {
                sflvd_vid_info v;
                if (sflvd_get_info_vid(h_, int32_t(i), &v) == 0) {
                    s.width = v.width;
                    s.height = v.height;
                }
            } else {
                sflvd_aud_info a;
                if (sflvd_get_info_aud(h_, int32_t(i), &a) == 0) {
                    s.sample_rate = a.sample_rate;
                    s.channels = a.channels;
                    s.bits_per_sample = a.bits_per_sample;
                }
            }
            uint32_t size = 0;
            // The first call has no buffer and only asks for the size, and the second fills a
            // buffer of that size. A stream without a configuration, or one where either call
            // fails, is still listed, with its config left unset.
            if (sflvd_get_format(h_, int32_t(i), nullptr, &size) == 0 && size > 0) {
                std::vector<uint8_t> cfg(size);
                if (sflvd_get_format(h_, int32_t(i), cfg.data(), &size) == 0) s.config = cfg;
            }
            out.push_back(s);
        }
        return out;
    }

    std::vector<Tag> tags() const override {
        // A null entry marks a text slot that gets no name in this format. It must stay in place,
        // because removing it would shift the names after it onto the wrong texts.
        static const char *const kNames[KELOFF_TAG_TEXTS] = {"title",  "artist",   "album",   "genre", nullptr,
                                                             "author", "composer", nullptr,   "date"};
        const keloff_tags *t = sflvd_get_tags(h_);
        return t ? tags_of(*t, kNames) : std::vector<Tag>{};
    }

    // onMetaData's numbers, where it gave them.
    std::vector<std::pair<std::string, std::string>> properties() const override {
        std::vector<std::pair<std::string, std::string>> out;
        const sflvd_metadata *m = sflvd_get_metadata(h_);
        if (!m) return out;
        auto num = [&](const char *name, double v) {
            // Zero counts as not given, so the property is left out rather than shown as 0.
            if (v == 0) return;
            char b[64];
            // Ten significant digits at most, without trailing zeros: 29.97002997002997 becomes
            // "29.97002997" and 25.0 becomes "25". Even with sign and exponent this fits well
            // within the 64 bytes.
            std::snprintf(b, sizeof b, "%.10g", v);
            out.push_back({name, b});
        };
        num("metadata_duration", m->duration);
        num("framerate", m->framerate);
        num("videodatarate", m->videodatarate);
        num("audiodatarate", m->audiodatarate);
        num("filesize", m->filesize);
        if (m->keyframe_count) out.push_back({"keyframes", std::to_string(m->keyframe_count)});
        return out;
    }

    std::vector<Region> regions() const override {
        std::vector<Region> out;
        for (uint32_t i = 0; i < info_.region_count && i < SFLVD_MAX_REGIONS; ++i) {
            const keloff_region &r = info_.regions[i];
            out.push_back({r.kind == 0 ? "media" : r.kind == 1 ? "header" : "index", r.offset, r.size});
        }
        return out;
    }

    IndexCaps caps() const override { return {true, {0, 1, 2, 3}, true}; }

    int read(uint32_t stream, Frame &out) override {
        void *s = open(stream);
        if (!s) return open_code_;
        int rc = read_sized(get_frm, s, out);
        if (rc != 0 || stream >= 2) return rc;
        // The library is asked about the stream's current frame, so this has to follow a
        // successful read and come before the next one.
        out.key = sflvds_frm_is_key(s) == 1;
        return 0;
    }

    int seek(uint32_t stream, int64_t target, int mode, int64_t &reached) override {
        void *s = open(stream);
        if (!s) return open_code_;
        // A negative target is raised to 0 first, since a plain cast would wrap it: -1 would
        // become 18446744073709551615. The caller's reached is written only on success.
        uint64_t t = uint64_t(target < 0 ? 0 : target), r = 0;
        int rc = sflvds_seek(s, &t, &r, mode);
        if (rc == 0) reached = int64_t(r);
        return rc;
    }

    int index(uint32_t stream, std::vector<IndexEntry> &out) override {
        uint32_t bytes = 0, count = 0;
        int rc = sflvd_get_idx_table(h_, int32_t(stream), nullptr, 0, &bytes, &count);
        if (rc != 0) return rc;
        std::vector<keloff_idx> idx(count);
        rc = sflvd_get_idx_table(h_, int32_t(stream), idx.data(), bytes, &bytes, &count);
        if (rc != 0) return rc;
        for (const auto &e : idx) out.push_back({e.frame, e.time});
        return 0;
    }

private:
    // Returns the cached handle or opens one and remembers it. A failure is not cached, so the
    // next call tries again; its code goes to open_code_, which read and seek return at once. If
    // the library gives no code, -1 is used, because 0 would look like success.
    void *open(uint32_t stream) {
        auto it = open_.find(stream);
        if (it != open_.end()) return it->second;
        int32_t err = 0;
        void *s = sflvds_open(h_, int32_t(stream), &err);
        if (!s) {
            open_code_ = err ? err : -1;
            return nullptr;
        }
        return open_[stream] = s;
    }

    void *h_;
    sflvd_info info_;
    std::map<uint32_t, void *> open_;
    int open_code_ = -1;
};

}  // namespace

std::unique_ptr<Demuxer> open_flv(const keloff_io &io, int &code) {
    sflvd_info info;
    int32_t err = 0;
    void *h = sflvd_create(&io, nullptr, &info, &err);
    // Code 0 does not prove that a demuxer was made: meaning_flv lists 0 at create for a file with
    // no audio or video stream. Callers need to test the pointer.
    code = err;
    if (!h) return nullptr;
    return std::make_unique<FlvDemuxer>(h, info);
}

const char *meaning_flv(int code) {
    switch (code) {
    case 0: return "success (at create: no audio or video stream in the file)";
    case 1: return "end of the stream";
    case -1: return "bad handle, argument or state, or the file is shorter than its signature";
    case -2: return "no key-frame index (not a video stream, or onMetaData has none)";
    case -3: return "not an FLV file, a codec configuration that cannot be read, or no key frame found";
    case -4: return "the frame does not fit the buffer, or reading the file failed";
    case -5: return "out of memory";
    case -6: return "cannot open or read the file";
    default: return "unknown code";
    }
}

}  // namespace tool
