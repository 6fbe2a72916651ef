// MP4 adapter: one library stream per track, opened on first use. Key
// flags come from the track's sync samples (every sample of a track without
// a sync table is a sync sample).
#include <algorithm>
#include <cstring>
#include <map>

#include "family.h"
#include "keloff_mp4.h"

namespace tool {

namespace {

const char *kind_name(uint32_t type) {
    switch (type) {
    case SMP4FD_VIDEO: return "video";
    case SMP4FD_AUDIO: return "audio";
    case SMP4FD_TEXT: return "text";
    default: return "other";
    }
}

// Combines a file handle for track facts, tags and indexes with one Open record per track used.
// The library's frame call does not say whether a sample is a sync sample, so the record counts
// samples itself and compares that count with the track's sync table. Reads and seeks therefore
// have to go through this class: moving the library stream in any other way would put the count,
// and with it the key flags, out of step.
class Mp4Demuxer : public Demuxer {
public:
    Mp4Demuxer(void *h, const smp4fd_info &info) : h_(h), info_(info) {}
    ~Mp4Demuxer() override {
        // Track handles depend on the file handle they were opened from, so they go first.
        for (auto &[n, s] : open_) smp4fds_close(s.handle);
        smp4fd_delete(h_);
    }

    std::optional<int64_t> duration() const override { return int64_t(info_.duration); }

    std::vector<StreamInfo> streams() const override {
        std::vector<StreamInfo> out;
        for (uint32_t i = 0; i < info_.stream_count; ++i) {
            StreamInfo s;
            s.index = i;
            s.kind = kind_name(info_.stream_type[i]);
            s.codec = fourcc_text(info_.codec_tag[i]);
            s.codec_tag = info_.codec_tag[i];
            if (info_.stream_type[i] == SMP4FD_VIDEO) {
                smp4fd_vid_info v;
                if (smp4fd_get_info_vid(h_, int32_t(i), &v) == 0) {
                    s.width = v.width;
                    s.height = v.height;
                }
            } else if (info_.stream_type[i] == SMP4FD_AUDIO) {
                smp4fd_aud_info a;
                if (smp4fd_get_info_aud(h_, int32_t(i), &a) == 0) {
                    s.sample_rate = a.sample_rate;
                    s.channels = a.channels;
                    // Zero means no sample size was given, so the field keeps its initial state
                    // instead of claiming 0 bits.
                    if (a.bits_per_sample) s.bits_per_sample = a.bits_per_sample;
                }
            }
            uint32_t size = 0;
            if (smp4fd_get_format(h_, int32_t(i), nullptr, &size) == 0 && size > 0) {
                std::vector<uint8_t> cfg(size);
                if (smp4fd_get_format(h_, int32_t(i), cfg.data(), &size) == 0) s.config = cfg;
            }
            out.push_back(s);
        }
        return out;
    }

    std::vector<Tag> tags() const override {
        static const char *const kNames[KELOFF_TAG_TEXTS] = {"title",    "artist",   "album",  "genre", "album_artist",
                                                             nullptr,    "composer", "writer", "date"};
        std::vector<Tag> out;
        if (info_.tags) out = tags_of(*info_.tags, kNames);
        keloff_text loc;
        // The location has its own library call and is not among the positional texts, so it is
        // added even when the file has no other tags.
        if (smp4fd_get_location(h_, &loc) == 0) {
            Tag t;
            t.name = "location";
            t.text = text_utf8(loc.code, loc.bytes, loc.length);
            out.push_back(t);
        }
        uint32_t fps;
        if (smp4fd_get_capture_fps(h_, &fps) == 0) {
            float f;
            // The library hands over the bits of a 32-bit float in an integer. Copying the bytes
            // keeps the pattern, where a numeric conversion would not: 0x43700000 becomes 240.0,
            // which to_string then writes as "240.000000".
            std::memcpy(&f, &fps, 4);
            Tag t;
            t.name = "capture_fps";
            t.text = std::to_string(f);
            out.push_back(t);
        }
        return out;
    }

    std::vector<std::pair<std::string, std::string>> properties() const override {
        static const char *const kKinds[] = {"none", "piff", "dash"};
        std::vector<std::pair<std::string, std::string>> out;
        // The bound check keeps a kind of 3 or more from indexing past the three names.
        out.push_back({"fragment_kind", info_.fragment_kind < 3 ? kKinds[info_.fragment_kind] : "unknown"});
        if (info_.protection && info_.protection->data) {
            static const char d[] = "0123456789abcdef";
            std::string hex;
            for (uint32_t i = 0; i < info_.protection->size; ++i) {
                // Two digits a byte, high half first: 0x3c gives 3 and 12, written as "3c".
                hex += d[info_.protection->data[i] >> 4];
                hex += d[info_.protection->data[i] & 15];
            }
            out.push_back({"protection_header", hex});
        }
        return out;
    }

    std::vector<Region> regions() const override {
        std::vector<Region> out;
        for (uint32_t i = 0; i < info_.region_count && i < SMP4FD_MAX_REGIONS; ++i) {
            const keloff_region &r = info_.regions[i];
            out.push_back({r.kind == 0 ? "media" : r.kind == 1 ? "header" : "index", r.offset, r.size});
        }
        return out;
    }

    IndexCaps caps() const override { return {true, {0, 1, 2, 3}, true}; }

    int read(uint32_t stream, Frame &out) override {
        Open *s = open(stream);
        if (!s) return open_code_;
        int rc = read_sized(smp4fds_get_frm, s->handle, out);
        // Leaves before the count is advanced, so only samples actually delivered are counted.
        if (rc != 0) return rc;
        // A plain track without a sync table is all sync samples; a fragment's
        // sample flags are not reported by the library, so its key flag is
        // left out rather than guessed.
        if (s->has_sync)
            out.key = std::binary_search(s->sync.begin(), s->sync.end(), s->next);
        else if (info_.fragment_kind == 0)
            out.key = true;
        // Advances after the flag is set, because next is the number of the sample just read until
        // this point. With sync samples 0, 30 and 60, the read that finds next at 30 is marked as
        // key and leaves 31 for the one after.
        ++s->next;
        return 0;
    }

    int seek(uint32_t stream, int64_t target, int mode, int64_t &reached) override {
        Open *s = open(stream);
        if (!s) return open_code_;
        // The clamp to 0 comes before the cast, as a negative time would otherwise turn into a
        // very large unsigned one.
        uint64_t t = uint64_t(target < 0 ? 0 : target), out = 0;
        int rc = smp4fds_seek(s->handle, &t, &out, mode);
        if (rc != 0) return rc;
        reached = int64_t(out);
        // The sample reached, for the key flags: the sync sample of that time.
        s->next = 0;
        for (const auto &e : s->index)
            if (uint64_t(e.time) == out) s->next = e.frame;
        return 0;
    }

    int index(uint32_t stream, std::vector<IndexEntry> &out) override {
        uint32_t bytes = 0, count = 0;
        // Sized by a first call without a buffer, then fetched. It asks the file handle, so the
        // track need not be open and an open track's position and sample count are not involved.
        int rc = smp4fd_get_idx_table(h_, int32_t(stream), nullptr, 0, &bytes, &count);
        if (rc != 0) return rc;
        std::vector<keloff_idx> idx(count);
        rc = smp4fd_get_idx_table(h_, int32_t(stream), idx.data(), bytes, &bytes, &count);
        if (rc != 0) return rc;
        for (const auto &e : idx) out.push_back({e.frame, e.time});
        return 0;
    }

private:
    // State of one open track. When has_sync is false, sync and index are empty and next has no
    // effect on key flags.
    struct Open {
        void *handle = nullptr;
        bool has_sync = false;
        // Sample numbers in ascending order, which the binary search in read depends on.
        std::vector<uint32_t> sync;
        // The same table in the library's order with its times kept, so that seek can turn a time
        // back into a sample number.
        std::vector<keloff_idx> index;
        // Number of the sample the next read will deliver, counted from 0 like the table's frame
        // numbers.
        uint32_t next = 0;
    };

    // Finds the track's record or builds it on first use. The returned pointer stays valid while
    // other tracks are opened, because std::map does not move its elements on insertion. A failed
    // open stores no record and is tried again on the next call.
    Open *open(uint32_t stream) {
        auto it = open_.find(stream);
        if (it != open_.end()) return &it->second;
        int32_t err = 0;
        void *s = smp4fds_open(h_, int32_t(stream), &err);
        if (!s) {
            open_code_ = err ? err : -2;
            return nullptr;
        }
        Open o;
        o.handle = s;
        uint32_t bytes = 0, count = 0;
        // The sync table is optional: if it is empty or cannot be fetched, the track still opens
        // and read falls back on fragment_kind.
        if (smp4fds_get_idx_table(s, nullptr, 0, &bytes, &count) == 0 && count) {
            std::vector<keloff_idx> idx(count);
            if (smp4fds_get_idx_table(s, idx.data(), bytes, &bytes, &count) == 0) {
                for (const auto &e : idx) o.sync.push_back(e.frame);
                o.index = idx;
                std::sort(o.sync.begin(), o.sync.end());
                o.has_sync = true;
            }
        }
        // Storing the record also hands the library handle to the destructor, which closes what it
        // finds in this map.
        return &(open_[stream] = o);
    }

    void *h_;
    smp4fd_info info_;
    std::map<uint32_t, Open> open_;
    int open_code_ = -2;
};

}  // namespace

std::unique_ptr<Demuxer> open_mp4(const keloff_io &io, int &code) {
    smp4fd_info info;
    int32_t err = 0;
    void *h = smp4fd_create(&io, nullptr, &info, &err);
    code = err;
    if (!h) return nullptr;
    return std::make_unique<Mp4Demuxer>(h, info);
}

const char *meaning_mp4(int code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the stream";
    case -1: return "bad handle, or reading the file failed";
    case -2: return "the box walk failed or the track cannot be opened";
    case -3: return "a NAL length field with no data after it";
    case -4: return "the frame does not fit the buffer";
    case -5: return "out of memory";
    case -6: return "cannot open the file, or a NAL unit could not be read";
    default: return "unknown code";
    }
}

// Covers the codes that mean something narrower for index calls, such as -2 for a missing sync
// table, and leaves the others to meaning_mp4.
const char *index_meaning_mp4(int code) {
    switch (code) {
    case -1: return "bad handle";
    case -2: return "not a video track, or the track has no sync sample table";
    case -4: return "the buffer is too small";
    default: return meaning_mp4(code);
    }
}

// Code 1 shows why seeks need their own texts: here it means there is no sync sample to step to,
// while for a read it is the end of the stream. Codes not listed, including the -2 that open()
// uses when the library gives none, take their text from meaning_mp4.
const char *seek_meaning_mp4(int code) {
    switch (code) {
    case 0: return "success";
    case 1: return "no sync sample to step to";
    case -1: return "bad handle, mode or time";
    case -3: return "no key frame found; the stream is at its end";
    default: return meaning_mp4(code);
    }
}

}  // namespace tool
