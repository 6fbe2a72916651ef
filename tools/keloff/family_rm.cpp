// RealMedia adapter: one library stream per MDPR stream, opened on first
// use; key flags are the packets' key-frame flags as the frame reports them
// (video: the assembled frame's flags byte; audio: every frame).
#include <map>

#include "family.h"
#include "keloff_rm.h"

namespace tool {

namespace {

// Holds one library handle for the file and one per stream that has been read or sought. Stream
// facts are answered from info_, the copy taken at opening, or asked of h_; read and seek get
// their stream handle from open, which keeps it for the next call.
class RmDemuxer : public Demuxer {
public:
    RmDemuxer(void *h, const srmfd_info &info) : h_(h), info_(info) {}
    // The stream handles were opened from h_, so they are closed before it is deleted.
    ~RmDemuxer() override {
        for (auto &[n, s] : open_) srmfds_close(s);
        srmfd_delete(h_);
    }

    std::optional<int64_t> duration() const override { return int64_t(info_.duration); }

    // Each stream is asked for video facts first and for audio facts only if that fails; when both
    // calls fail, the size and sample fields stay unset.
    std::vector<StreamInfo> streams() const override {
        std::vector<StreamInfo> out;
        for (uint32_t i = 0; i < info_.stream_count; ++i) {
            StreamInfo s;
            s.index = i;
            s.kind = info_.stream_type[i] == SRMFD_VIDEO ? "video" : info_.stream_type[i] == SRMFD_AUDIO ? "audio" : "other";
            s.codec = info_.codec_tag[i] ? fourcc_text(info_.codec_tag[i]) : "none";
            s.codec_tag = info_.codec_tag[i];
            srmfd_vid_info v;
            srmfd_aud_info a;
            if (srmfd_get_info_vid(h_, int32_t(i), &v) == 0) {
                s.width = v.width;
                s.height = v.height;
            } else if (srmfd_get_info_aud(h_, int32_t(i), &a) == 0) {
                s.sample_rate = a.sample_rate;
                s.channels = a.channels;
                if (a.sample_size) s.bits_per_sample = a.sample_size;
            }
            uint32_t size = 0;
            // The first call has no buffer and only learns the size, the second fills the bytes.
            // The config stays empty if either call fails or the size is 0.
            if (srmfd_get_format(h_, int32_t(i), nullptr, &size) == 0 && size > 0) {
                std::vector<uint8_t> cfg(size);
                if (srmfd_get_format(h_, int32_t(i), cfg.data(), &size) == 0) s.config = cfg;
            }
            out.push_back(s);
        }
        return out;
    }

    std::vector<Tag> tags() const override {
        // The position in this table is the library's tag slot: slot 0 is named title and slot 5
        // author, the others get no name here.
        static const char *const kNames[KELOFF_TAG_TEXTS] = {"title", nullptr, nullptr, nullptr, nullptr,
                                                             "author", nullptr, nullptr, nullptr};
        std::vector<Tag> out = info_.tags ? tags_of(*info_.tags, kNames) : std::vector<Tag>{};
        // These two texts lie in fields of their own in info_, outside the tag slots, so they are
        // added after them. A null bytes pointer means the file has none.
        for (auto [name, t] : {std::pair{"copyright", &info_.copyright}, std::pair{"comment", &info_.comment}}) {
            if (!t->bytes) continue;
            Tag tag;
            tag.name = name;
            tag.text = text_utf8(t->code, t->bytes, t->length);
            out.push_back(tag);
        }
        return out;
    }

    std::vector<Region> regions() const override {
        std::vector<Region> out;
        // The loop stops at SRMFD_MAX_REGIONS even when region_count is larger, so the array is
        // not read past that bound.
        for (uint32_t i = 0; i < info_.region_count && i < SRMFD_MAX_REGIONS; ++i) {
            const keloff_region &r = info_.regions[i];
            out.push_back({r.kind == 0 ? "media" : r.kind == 1 ? "header" : "index", r.offset, r.size});
        }
        return out;
    }

    std::vector<std::pair<std::string, std::string>> properties() const override {
        return {{"file_kind", info_.file_kind == SRMFD_KIND_RA ? "realaudio" : "realmedia"}};
    }

    // Without INDX chunks only a mode 1 seek on video (a key-frame scan) works.
    IndexCaps caps() const override { return {true, {0, 1, 2, 3}, info_.index_caps != 0}; }

    // A stream that cannot be opened returns the code open left in open_code_. The key flag is set
    // only after a good read: a video frame shorter than 12 bytes has no byte 11 and counts as not
    // key.
    int read(uint32_t stream, Frame &out) override {
        void *s = open(stream);
        if (!s) return open_code_;
        int rc = read_sized(srmfds_get_frm, s, out);
        if (rc != 0) return rc;
        // An assembled RealVideo frame carries the packet's flags in byte 11.
        if (info_.stream_type[stream] == SRMFD_VIDEO)
            out.key = out.data.size() >= 12 && (out.data[11] & 2) != 0;
        else
            out.key = true;
        return 0;
    }

    int seek(uint32_t stream, int64_t target, int mode, int64_t &reached) override {
        void *s = open(stream);
        if (!s) return open_code_;
        return srmfds_seek(s, &target, &reached, mode);
    }

    // Two calls again: the first gives the table's size in bytes and its entry count, the second
    // fills a vector of that count. Entries are appended to out, and nothing is added when either
    // call fails.
    int index(uint32_t stream, std::vector<IndexEntry> &out) override {
        uint32_t bytes = 0, count = 0;
        int rc = srmfd_get_idx_table(h_, int32_t(stream), nullptr, 0, &bytes, &count);
        if (rc != 0) return rc;
        std::vector<keloff_idx> idx(count);
        rc = srmfd_get_idx_table(h_, int32_t(stream), idx.data(), bytes, &bytes, &count);
        if (rc != 0) return rc;
        for (const auto &e : idx) out.push_back({e.frame, e.time});
        return 0;
    }

private:
    // Only successful opens enter the map, so a failed stream is tried again on the next call.
    // Repeated reads must get the same handle back.
    void *open(uint32_t stream) {
        auto it = open_.find(stream);
        if (it != open_.end()) return it->second;
        int32_t err = 0;
        void *s = srmfds_open(h_, int32_t(stream), &err);
        if (!s) {
            // A null handle with err still 0 would look like success to the caller, so -7 stands
            // in.
            open_code_ = err ? err : -7;
            return nullptr;
        }
        return open_[stream] = s;
    }

    void *h_;
    srmfd_info info_;
    std::map<uint32_t, void *> open_;
    // Set by the last failed open; read and seek return it straight after.
    int open_code_ = -7;
};

}  // namespace

// The code is passed out on success as well as on failure; a null result is what tells that
// opening failed.
std::unique_ptr<Demuxer> open_rm(const keloff_io &io, int &code) {
    srmfd_info info;
    int32_t err = 0;
    void *h = srmfd_create(&io, nullptr, &info, &err);
    code = err;
    if (!h) return nullptr;
    return std::make_unique<RmDemuxer>(h, info);
}

const char *meaning_rm(int code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the stream";
    case -1: return "a packet cannot be read, or an empty frame";
    case -2: return "stream not open, or a malformed file, packet or frame";
    case -3: return "no usable index, bad seek mode, or a video packet header that cannot be read";
    case -4: return "cannot open or read the file, or the stream is already open";
    case -7: return "bad handle or argument";
    case -8: return "out of memory, or the buffer is too small";
    default: return "unknown code";
    }
}

// The same number can mean something else after a seek: 1 is the end of the stream for a read, but
// no further key frame here. Codes without a meaning of their own fall back to meaning_rm.
const char *seek_meaning_rm(int code) {
    switch (code) {
    case 1: return "no further key frame";
    case -3: return "no index for this stream (or a bad mode); only mode 1 without a time scans for a key frame";
    default: return meaning_rm(code);
    }
}

const char *index_meaning_rm(int code) {
    switch (code) {
    case -3: return "not a video stream, or the file has no usable index for it";
    case -8: return "the buffer is too small";
    default: return meaning_rm(code);
    }
}

}  // namespace tool
