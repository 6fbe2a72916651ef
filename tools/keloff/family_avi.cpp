// AVI adapter: one library stream per AVI stream, opened on first use. Key
// flags come from the key-frame table of video streams (every audio chunk
// is a sync point); the DivX DRM pseudo-stream reads like any other.
#include <algorithm>
#include <map>

#include "family.h"
#include "keloff_avi.h"

namespace tool {

namespace {

// Adapts an AVI file to the demuxer interface. open_avi creates the file handle with the index
// mode held in the variable here, so set_avi_index_mode has to run before it. read and seek open a
// stream on first use and keep it, for video together with a sorted list of key-frame times that
// read uses to flag frames. streams() works from the file handle, but may open a stream briefly to
// dig a codec configuration out of its first frame.
uint32_t g_index_mode = SAVID_INDEX_FULL;

const char *kind_name(uint32_t type) {
    switch (type) {
    case SAVID_TYPE_VIDEO: return "video";
    case SAVID_TYPE_AUDIO: return "audio";
    case SAVID_TYPE_DRM: return "drm";
    default: return "other";
    }
}

// Packs four characters with the first in the low byte, so "H264" gives 0x34363248. The inner
// casts stop a negative char from spreading its sign bits. The string needs at least four
// characters.
uint32_t tag_of(const char *s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// Exact comparison, so each spelling in upper or lower case has to be listed.
bool tag_in(uint32_t tag, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (tag == tag_of(n)) return true;
    return false;
}

// Where the next start code (00 00 01) begins at or after i, or n.
size_t next_start(const std::vector<uint8_t> &f, size_t i) {
    // The bound leaves room for all three bytes. In 00 00 00 01 the match is at the second zero,
    // not the first.
    for (; i + 3 <= f.size(); ++i)
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) return i;
    return f.size();
}

// AVI keeps MPEG-4 Visual and AVC stream headers in the frames, not in the
// format block: the configuration is what leads the first frame, the VOS/VOL
// headers before the first VOP, or the SPS and PPS units in start-code form.
std::vector<uint8_t> config_from_frame(uint32_t codec, const std::vector<uint8_t> &f) {
    bool avc = tag_in(codec, {"H264", "h264", "X264", "x264", "avc1", "AVC1", "DAVC"});
    // `first` equal to the size means no parameter set seen yet.
    size_t first = f.size(), last = 0;
    // Needs a fourth byte, the one after the start code that tells the unit's type.
    for (size_t i = next_start(f, 0); i + 4 <= f.size();) {
        size_t next = next_start(f, i + 3);
        uint8_t code = f[i + 3];
        if (avc) {
            uint8_t type = code & 0x1F;
            // Types 1 to 5 are slice data, so the headers are over.
            if (type >= 1 && type <= 5) break;
            if (type == 7 || type == 8) {
                if (first == f.size()) first = i;
                // The span runs from the first parameter set to the end of the last one, including
                // whatever lies between. With an SPS at 0, a PPS at 12 and a slice at 20, bytes 0
                // to 19 are returned.
                last = next;
            }
        } else if (code == 0xB6 || code == 0xB3) {
            // The group-of-VOP header and the VOP belong to the frame.
            return std::vector<uint8_t>(f.begin(), f.begin() + long(i));
        }
        // After the last unit `next` is the frame's size, which ends the loop.
        i = next;
    }
    // Without a parameter set `first` is still the size and `last` 0, so the result is empty. It
    // is also empty for other codecs when neither header code turned up.
    if (!avc || first >= last) return {};
    return std::vector<uint8_t>(f.begin() + long(first), f.begin() + long(last));
}

class AviDemuxer : public Demuxer {
public:
    AviDemuxer(void *h, const savid_info &info) : h_(h), info_(info) {}
    ~AviDemuxer() override {
        // Streams go before the file handle they were opened from.
        for (auto &[n, s] : open_) savids_close(s.handle);
        savid_delete(h_);
    }

    std::optional<int64_t> duration() const override {
        savid_info i;
        // Asks the library again on each call and falls back on the record from the open when that
        // fails.
        if (savid_get_info(h_, &i) == 0) return int64_t(i.duration);
        return int64_t(info_.duration);
    }

    std::vector<StreamInfo> streams() const override {
        std::vector<StreamInfo> out;
        for (uint32_t i = 0; i < info_.stream_count; ++i) {
            StreamInfo s;
            s.index = i;
            s.kind = kind_name(info_.stream_type[i]);
            s.codec = fourcc_text(info_.codec_tag[i]);
            s.codec_tag = info_.codec_tag[i];
            if (info_.stream_type[i] == SAVID_TYPE_VIDEO) {
                savid_vid_info v;
                if (savid_get_info_vid(h_, i, &v) == 0) {
                    s.width = v.width;
                    s.height = v.height;
                }
            } else if (info_.stream_type[i] == SAVID_TYPE_AUDIO) {
                savid_aud_info a;
                if (savid_get_info_aud(h_, i, &a) == 0) {
                    s.sample_rate = a.sample_rate;
                    s.channels = a.channels;
                    // Zero is taken as unknown and left unset.
                    if (a.bits_per_sample) s.bits_per_sample = a.bits_per_sample;
                }
            }
            uint32_t size = 0;
            if (savid_get_format(h_, i, nullptr, &size) == 0 && size > 0) {
                std::vector<uint8_t> cfg(size);
                if (savid_get_format(h_, i, cfg.data(), &size) == 0) s.config = cfg;
            }
            // Last resort for video without a format block. It costs a temporary stream and some
            // frame reads, so it runs only when the cheaper query gave nothing.
            if (!s.config && info_.stream_type[i] == SAVID_TYPE_VIDEO) {
                std::vector<uint8_t> cfg = config_from_frame(info_.codec_tag[i], first_frame(i));
                if (!cfg.empty()) s.config = cfg;
            }
            out.push_back(s);
        }
        return out;
    }

    std::vector<Tag> tags() const override {
        // Slots with a null name are skipped by tags_of, even when the file fills them.
        static const char *const kNames[KELOFF_TAG_TEXTS] = {"title", "artist", nullptr, "genre", nullptr,
                                                             nullptr, nullptr,  nullptr, "date"};
        return info_.tags ? tags_of(*info_.tags, kNames) : std::vector<Tag>{};
    }

    std::vector<Region> regions() const override {
        std::vector<Region> out;
        for (uint32_t i = 0; i < info_.region_count && i < SAVID_MAX_REGIONS; ++i) {
            const savid_region &r = info_.regions[i];
            out.push_back({r.kind == 0 ? "media" : r.kind == 1 ? "header" : "index", r.offset, r.size});
        }
        return out;
    }

    std::vector<std::pair<std::string, std::string>> properties() const override {
        return {{"index_mode", std::to_string(g_index_mode)}, {"index_caps", std::to_string(info_.index_caps)}};
    }

    IndexCaps caps() const override { return {true, {0, 1, 2, 3}, true}; }

    int read(uint32_t stream, Frame &out) override {
        Open *s = open(stream);
        if (!s) return open_code_;
        int rc = read_sized(savids_get_frm, s->handle, out);
        if (rc != 0) return rc;
        if (info_.stream_type[stream] == SAVID_TYPE_VIDEO) {
            // A frame is a key frame when its start time is in the table: with keys at 0 and
            // 4000000, a frame at 4000000 is one and a frame at 400000 is not. Without a table the
            // flag stays unset, meaning unknown, because read_sized has cleared it.
            if (s->has_index) out.key = std::binary_search(s->keys.begin(), s->keys.end(), out.time);
        } else {
            out.key = true;
        }
        return 0;
    }

    int seek(uint32_t stream, int64_t target, int mode, int64_t &reached) override {
        Open *s = open(stream);
        if (!s) return open_code_;
        int64_t t = target < 0 ? 0 : target, r = 0;
        int rc = savids_seek(s->handle, &t, &r, mode);
        // `reached` is left alone when the seek fails.
        if (rc == 0) reached = r;
        return rc;
    }

    // Works on the file handle, so the stream need not be open. Entries are appended in the
    // library's order, unlike the sorted copy kept for read.
    int index(uint32_t stream, std::vector<IndexEntry> &out) override {
        uint32_t bytes = 0, count = 0;
        int rc = savid_get_idx_table(h_, stream, nullptr, 0, &bytes, &count);
        if (rc != 0) return rc;
        std::vector<keloff_idx> idx(count);
        rc = savid_get_idx_table(h_, stream, idx.data(), bytes, &bytes, &count);
        if (rc != 0) return rc;
        for (const auto &e : idx) out.push_back({e.frame, e.time});
        return 0;
    }

private:
    // The first non-empty frame of a stream that is not open yet, through a
    // stream opened for the purpose.
    std::vector<uint8_t> first_frame(uint32_t stream) const {
        std::vector<uint8_t> f;
        // For a stream already open the result is empty, and the caller then reports no
        // configuration.
        if (open_.count(stream)) return f;
        int32_t err = 0;
        void *h = savids_open(h_, stream, &err);
        if (!h) return f;
        Frame fr;
        // Empty frames are skipped, but at most 16 frames are tried, so a stream of empty chunks
        // is not read to its end.
        for (int n = 0; n < 16 && read_sized(savids_get_frm, h, fr) == 0; ++n)
            if (!fr.data.empty()) {
                f = fr.data;
                break;
            }
        // This handle never enters open_, so a later read opens its own.
        savids_close(h);
        return f;
    }

    struct Open {
        void *handle = nullptr;
        bool has_index = false;
        std::vector<int64_t> keys;  // key-frame start times
    };

    // Returns the cached entry or opens the stream and loads its key-frame times. A missing table
    // does not fail the open; it only leaves has_index false. Failed opens are not cached.
    Open *open(uint32_t stream) {
        auto it = open_.find(stream);
        if (it != open_.end()) return &it->second;
        int32_t err = 0;
        void *h = savids_open(h_, stream, &err);
        if (!h) {
            // Guards against a null handle with error 0, which read would pass on as success.
            open_code_ = err ? err : -7;
            return nullptr;
        }
        Open o;
        o.handle = h;
        uint32_t bytes = 0, count = 0;
        if (info_.stream_type[stream] == SAVID_TYPE_VIDEO &&
            savids_get_idx_table(h, nullptr, 0, &bytes, &count) == 0) {
            std::vector<keloff_idx> idx(count);
            if (savids_get_idx_table(h, idx.data(), bytes, &bytes, &count) == 0) {
                o.has_index = true;
                for (const auto &e : idx) o.keys.push_back(e.time);
                // binary_search in read needs ascending times.
                std::sort(o.keys.begin(), o.keys.end());
            }
        }
        // Map entries keep their address when others are added, so the pointer stays good while
        // more streams are opened.
        return &open_.emplace(stream, std::move(o)).first->second;
    }

    void *h_;
    savid_info info_;
    std::map<uint32_t, Open> open_;
    int open_code_ = -7;
};

}  // namespace

// Affects only files opened afterwards.
void set_avi_index_mode(uint32_t mode) { g_index_mode = mode; }

std::unique_ptr<Demuxer> open_avi(const keloff_io &io, int &code) {
    savid_info info;
    int32_t err = 0;
    // The library takes the mode by pointer; the copy keeps the shared setting out of its reach.
    uint32_t mode = g_index_mode;
    void *h = savid_create(&io, &mode, &info, &err);
    code = err;
    if (!h) return nullptr;
    return std::make_unique<AviDemuxer>(h, info);
}

const char *meaning_avi(int code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the stream";
    case -1: return "cannot read the file size";
    case -2: return "no stream, no movi list, an audio stream without a format, or the stream is not open";
    case -3: return "not available for this stream or index (or a second DivX DRM stream)";
    case -4: return "cannot open or read the file";
    case -6: return "the chunk walk failed or found no movi list";
    case -7: return "bad handle or argument";
    case -8: return "the frame does not fit the buffer";
    case -10: return "out of memory";
    default: return "unknown code";
    }
}

// Seeks give -2 and -3 meanings of their own; the other codes read as in meaning_avi.
const char *seek_meaning_avi(int code) {
    switch (code) {
    case -2: return "no key frame found there, or a bad mode";
    case -3: return "this seek mode is not available with the stream's index (or no key frame within 502 chunks)";
    default: return meaning_avi(code);
    }
}

}  // namespace tool
