// ASF adapter (WMA, WMV, ASF): streams opened on first use, metadata and
// protection facts as tags and properties, the simple index as the key-frame
// table of video streams.
#include <map>

#include "family.h"
#include "keloff_asf.h"

namespace tool {

namespace {

// Adapts an ASF file to the demuxer interface on two levels of library handle: one for the file,
// made by open_asf, and one per stream, made when read or seek first needs it. Stream facts, tags,
// protection properties, regions and the key-frame table come from the file handle or its info
// record and open no stream. Frames go through read_sized, for which the first function here drops
// the library's extra last argument to fit the shared signature.
int32_t get_frm(void *s, uint8_t *buf, uint32_t cap, uint32_t *len, int64_t *t, int64_t *e) {
    return swmfds_get_frm(s, buf, cap, len, t, e, nullptr);
}

// Two lowercase digits per byte, high half first: 0x9A gives "9a".
std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

class AsfDemuxer : public Demuxer {
public:
    AsfDemuxer(void *h, const swmfd_info &info) : h_(h), info_(info) {}
    ~AsfDemuxer() override {
        // Stream handles are closed before the file handle they were opened from.
        for (auto &o : open_) swmfds_close(o.second);
        swmfd_delete(h_);
    }

    std::optional<int64_t> duration() const override { return info_.duration; }

    std::vector<StreamInfo> streams() const override {
        std::vector<StreamInfo> out;
        // The second bound keeps the index inside the record's fixed arrays, whatever count it
        // carries.
        for (uint32_t i = 0; i < info_.stream_count && i < SWMFD_MAX_STREAMS; ++i) {
            StreamInfo s;
            s.index = i;
            s.codec_tag = info_.codec[i];
            if (info_.kind[i] == SWMFD_KIND_AUDIO) {
                swmfd_aud_info a;
                s.kind = "audio";
                s.codec = std::to_string(info_.codec[i]);
                // When the query fails the fields stay unset, and the stream is still listed.
                if (swmfd_get_info_aud(h_, i, &a) == 0) {
                    s.sample_rate = a.sample_rate;
                    s.channels = a.channels;
                    s.bits_per_sample = a.bits_per_sample;
                }
            } else if (info_.kind[i] == SWMFD_KIND_VIDEO) {
                swmfd_vid_info v;
                s.kind = "video";
                s.codec = fourcc_text(info_.codec[i]);
                if (swmfd_get_info_vid(h_, i, &v) == 0) {
                    s.width = v.width;
                    s.height = v.height;
                }
            } else {
                s.kind = info_.kind[i] == SWMFD_KIND_COMMAND ? "command" : "other";
                s.codec = std::to_string(info_.codec[i]);
            }
            uint32_t size = 0;
            // The first call asks only for the size, the second fills a buffer of that size. An
            // empty format block leaves the configuration unset rather than set to no bytes.
            if (swmfd_get_format(h_, i, nullptr, &size) == 0) {
                std::vector<uint8_t> cfg(size);
                if (size && swmfd_get_format(h_, i, cfg.data(), &size) == 0) s.config = cfg;
            }
            out.push_back(s);
        }
        return out;
    }

    std::vector<Tag> tags() const override {
        static const char *const kNames[KELOFF_TAG_TEXTS] = {
            "title", "author", "album", "genre", "album_artist", "original_lyricist", "composer", "writer",
            "original_release"};
        if (!info_.meta) return {};
        auto out = tags_of(*info_.meta, kNames);
        for (auto &t : out)
            if (t.name == "disc") t.name = "part_of_set";
        return out;
    }

    std::vector<std::pair<std::string, std::string>> properties() const override {
        std::vector<std::pair<std::string, std::string>> out;
        const swmfd_drm *d = info_.drm;
        // Without a protection record the list is empty, so a missing "protected" entry is the
        // negative answer; there is no "0" value.
        if (!d) return out;
        out.push_back({"protected", "1"});
        out.push_back({"protection_objects", std::to_string(d->flags)});
        if (d->flags & SWMFD_DRM_PROTECTION_SYSTEM_ID) {
            // The 16 bytes become 32 hex digits. These three entries appear only when the flag
            // says the record carries a system id.
            out.push_back({"protection_system_id", hex(d->system_id, 16)});
            out.push_back({"playready", swmf_cmp_guid(d->system_id, SWMF_GUID_SYSTEM_ID_PLAYREADY) ? "1" : "0"});
            out.push_back({"protection_data_size", std::to_string(d->system_data.length)});
        }
        // Only the length of the URL is reported, and nothing when it is empty.
        if (d->license_url.length) out.push_back({"license_url_size", std::to_string(d->license_url.length)});
        return out;
    }

    std::vector<Region> regions() const override {
        std::vector<Region> out;
        for (uint32_t i = 0; i < info_.region_count && i < SWMFD_MAX_REGIONS; ++i) {
            const keloff_region &r = info_.region[i];
            out.push_back({r.kind == 0 ? "media" : r.kind == 1 ? "header" : "index", r.offset, r.size});
        }
        return out;
    }

    IndexCaps caps() const override { return {true, {0, 1, 2, 3}, true}; }

    int read(uint32_t stream, Frame &out) override {
        void *s = open(stream);
        // open() has just stored the reason in open_code_, so it belongs to this failure.
        if (!s) return open_code_;
        return read_sized(get_frm, s, out);
    }

    int seek(uint32_t stream, int64_t target, int mode, int64_t &reached) override {
        void *s = open(stream);
        if (!s) return open_code_;
        // Times before the start are clamped to 0. The library takes a pointer, so it gets the
        // local copy.
        int64_t t = target < 0 ? 0 : target;
        return swmfds_seek(s, &t, &reached, mode);
    }

    // Two calls: the first yields the table's size in bytes and its number of entries, the second
    // fills it. Entries are appended to `out`, which is not cleared, and nothing is added when
    // either call fails.
    int index(uint32_t stream, std::vector<IndexEntry> &out) override {
        uint32_t bytes = 0, count = 0;
        int rc = swmfd_get_idx_table(h_, stream, nullptr, 0, &bytes, &count);
        if (rc != 0) return rc;
        std::vector<keloff_idx> idx(count);
        rc = swmfd_get_idx_table(h_, stream, idx.data(), bytes, &bytes, &count);
        if (rc != 0) return rc;
        for (const auto &e : idx) out.push_back({e.frame, e.time});
        return 0;
    }

private:
    // Returns the cached handle, or opens and caches one. A failure is not cached, so the next
    // call tries again.
    void *open(uint32_t stream) {
        auto it = open_.find(stream);
        if (it != open_.end()) return it->second;
        int32_t err = 0;
        void *s = swmfds_open(h_, stream, &err);
        if (!s) {
            // A null handle with error 0 must not reach the caller as 0, since read would then
            // claim a frame.
            open_code_ = err ? err : SWMFD_ERR_ARG;
            return nullptr;
        }
        return open_[stream] = s;
    }

    void *h_;
    swmfd_info info_;
    std::map<uint32_t, void *> open_;
    // Reason for the latest failed open, meaningful only right after open() returned null.
    int open_code_ = SWMFD_ERR_ARG;
};

}  // namespace

// The new object takes over the handle. On failure the result is null and `code` says why.
std::unique_ptr<Demuxer> open_asf(const keloff_io &io, int &code) {
    swmfd_info info;
    int32_t err = 0;
    void *h = swmfd_create(&io, nullptr, &info, &err);
    code = err;
    if (!h) return nullptr;
    return std::make_unique<AsfDemuxer>(h, info);
}

const char *meaning_asf(int code) {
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
    default: return "unknown code";
    }
}

}  // namespace tool
