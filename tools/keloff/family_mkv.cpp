// Matroska/WebM adapter: one library stream per track, opened on first
// use. Laced Vorbis and Opus blocks come one lace a frame; other tracks one
// block a frame. Subtitle tracks give empty frames while they are quiet.
#include <map>

#include "family.h"
#include "keloff_mkv.h"

namespace tool {

namespace {

// Any track type besides these three becomes "other". Such a track still appears in streams() with
// its codec and config, but without video or audio details.
const char *kind_name(uint32_t type) {
    switch (type) {
    case SMKVD_TRACK_VIDEO: return "video";
    case SMKVD_TRACK_AUDIO: return "audio";
    case SMKVD_TRACK_SUBTITLE: return "text";
    default: return "other";
    }
}

int32_t get_frm(void *s, uint8_t *buf, uint32_t cap, uint32_t *len, int64_t *t, int64_t *e) {
    // The signed and unsigned forms of one integer type may alias each other in C++, so the
    // library can write straight into the caller's variables and no copies are needed.
    return smkvds_get_frm(s, buf, cap, len, reinterpret_cast<uint64_t *>(t), reinterpret_cast<uint64_t *>(e));
}

// Holds the file handle for track facts, tags, sections and the index of unopened tracks, plus a
// map of track handles that read and seek fill on first use. The track number is the key
// throughout: the index given by streams() is the one that read, seek and index expect. Each open
// track keeps its own handle, so its position is reached only through that handle.
class MkvDemuxer : public Demuxer {
public:
    MkvDemuxer(void *h, const smkvd_info &info) : h_(h), info_(info) {}
    ~MkvDemuxer() override {
        // The track handles came from h_, so they have to be closed while it still exists.
        for (auto &[n, s] : open_) smkvds_close(s);
        smkvd_delete(h_);
    }

    std::optional<int64_t> duration() const override { return int64_t(info_.duration); }

    std::vector<StreamInfo> streams() const override {
        std::vector<StreamInfo> out;
        for (uint32_t i = 0; i < info_.track_count; ++i) {
            StreamInfo s;
            s.index = i;
            s.kind = kind_name(info_.track_type[i]);
            s.codec = fourcc_text(info_.codec_tag[i]);
            s.codec_tag = info_.codec_tag[i];
            if (info_.track_type[i] == SMKVD_TRACK_VIDEO) {
                smkvd_vid_info v;
                if (smkvd_get_info_vid(h_, int32_t(i), &v) == 0) {
                    s.width = v.width;
                    s.height = v.height;
                }
            } else if (info_.track_type[i] == SMKVD_TRACK_AUDIO) {
                smkvd_aud_info a;
                if (smkvd_get_info_aud(h_, int32_t(i), &a) == 0) {
                    s.sample_rate = a.sample_rate;
                    s.channels = a.channels;
                    s.bits_per_sample = a.bits_per_sample;
                }
            }
            uint32_t size = 0;
            if (smkvd_get_format(h_, int32_t(i), nullptr, &size) == 0 && size > 0) {
                std::vector<uint8_t> cfg(size);
                if (smkvd_get_format(h_, int32_t(i), cfg.data(), &size) == 0) {
                    // The second call may report a smaller size than the first, so the buffer is
                    // cut to what was delivered before it becomes the config.
                    cfg.resize(size);
                    s.config = cfg;
                }
            }
            out.push_back(s);
        }
        return out;
    }

    std::vector<Tag> tags() const override {
        // The slots are positional and the eighth differs by format: "writer" here and in MP4,
        // "lyricist" in FLAC, unnamed in FLV.
        static const char *const kNames[KELOFF_TAG_TEXTS] = {"title", "artist",   "album",  "genre", nullptr,
                                                             nullptr, "composer", "writer", "date"};
        return info_.tags ? tags_of(*info_.tags, kNames) : std::vector<Tag>{};
    }

    std::vector<Region> regions() const override {
        std::vector<Region> out;
        for (uint32_t i = 0; i < info_.section_count && i < SMKVD_MAX_SECTIONS; ++i) {
            const keloff_region &r = info_.sections[i];
            // Kind 0 is media and 1 is header; every other value falls through to "index".
            out.push_back({r.kind == 0 ? "media" : r.kind == 1 ? "header" : "index", r.offset, r.size});
        }
        return out;
    }

    IndexCaps caps() const override { return {true, {0, 1, 2, 3}, true}; }

    int read(uint32_t stream, Frame &out) override {
        void *s = open(stream);
        if (!s) return open_code_;
        return read_sized(get_frm, s, out);
    }

    int seek(uint32_t stream, int64_t target, int mode, int64_t &reached) override {
        void *s = open(stream);
        if (!s) return open_code_;
        // Times before the start are treated as 0, because the library takes unsigned times and a
        // negative value would wrap to a huge one.
        uint64_t t = uint64_t(target < 0 ? 0 : target), out = 0;
        int rc = smkvds_seek(s, &t, &out, mode);
        if (rc == 0) reached = int64_t(out);
        return rc;
    }

    int index(uint32_t stream, std::vector<IndexEntry> &out) override {
        // Looks the track up without calling open(), so asking for an index never opens a track as
        // a side effect. An open track is asked through its own handle and an unopened one through
        // the file handle. Both the size query and the fill must use the same source, or the sizes
        // might not match the table.
        auto it = open_.find(stream);
        void *s = it == open_.end() ? nullptr : it->second;
        uint32_t bytes = 0, count = 0;
        int rc = s ? smkvds_get_idx_table(s, nullptr, 0, &bytes, &count)
                   : smkvd_get_idx_table(h_, int32_t(stream), nullptr, 0, &bytes, &count);
        if (rc != 0) return rc;
        // At least one element is allocated so that data() is a real address even for an empty
        // table. The loop below runs to count, not to the vector's size, so the spare element is
        // never reported.
        std::vector<keloff_idx> idx(count ? count : 1);
        rc = s ? smkvds_get_idx_table(s, idx.data(), bytes, &bytes, &count)
               : smkvd_get_idx_table(h_, int32_t(stream), idx.data(), bytes, &bytes, &count);
        if (rc != 0) return rc;
        for (uint32_t i = 0; i < count; ++i) out.push_back({idx[i].frame, idx[i].time});
        return 0;
    }

private:
    void *open(uint32_t stream) {
        auto it = open_.find(stream);
        if (it != open_.end()) return it->second;
        int32_t err = 0;
        void *s = smkvds_open(h_, int32_t(stream), &err);
        if (!s) {
            // Replaces a missing library code, so that read and seek return an error instead of 0
            // with no frame filled in.
            open_code_ = err ? err : SMKVD_ERR_HANDLE;
            return nullptr;
        }
        open_[stream] = s;
        return s;
    }

    void *h_;
    smkvd_info info_;
    std::map<uint32_t, void *> open_;
    int open_code_ = 0;
};

}  // namespace

std::unique_ptr<Demuxer> open_mkv(const keloff_io &io, int &code) {
    smkvd_info info;
    int32_t err = 0;
    uint32_t options = 0;
    void *h = smkvd_create(&io, &options, &info, &err);
    // Set on success and failure alike. On failure info is dropped without being read, since the
    // library may not have filled it.
    code = err;
    if (!h) return nullptr;
    return std::make_unique<MkvDemuxer>(h, info);
}

const char *meaning_mkv(int code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the stream";
    case -1: return "read error, or the format buffer is too small";
    case -2: return "stream not open, no track kept, bad lacing or no key frame found";
    case -3: return "no usable index or cluster, a laced NAL block, or a cue not on a Cluster";
    case -4: return "cannot open the file, or the stream is already open";
    case -6: return "not a Matroska file, or its header cannot be read";
    case -7: return "bad handle or argument";
    case -8: return "buffer too small, or out of memory";
    default: return "unknown code";
    }
}

}  // namespace tool
