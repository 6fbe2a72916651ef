// AAC adapter: one stream of ADTS frames (without their headers) or ADIF
// raw data blocks.
#include "family.h"
#include "keloff_aac.h"

namespace tool {

namespace {

// Presents one AAC file as a demuxer with the single stream 0. open_aac creates the library handle
// and the info record; the object owns the handle until its destructor and answers most queries
// from the record. Frames come through the shared read_sized, and any other stream number gets -2,
// which meaning_aac words as a bad argument.
class AacDemuxer : public Demuxer {
public:
    AacDemuxer(void *h, const saacfd_info &info) : h_(h), info_(info) {}
    ~AacDemuxer() override { saacfd_delete(h_); }

    std::optional<int64_t> duration() const override { return info_.duration; }

    std::vector<StreamInfo> streams() const override {
        StreamInfo s;
        s.kind = "audio";
        s.codec = "255";
        s.codec_tag = info_.codec;
        s.sample_rate = info_.sample_rate;
        s.channels = info_.channels;
        s.bits_per_sample = info_.bits_per_sample;
        uint8_t asc[2];
        uint32_t len = 0;
        // Unless exactly two bytes come back, the configuration stays unset.
        if (saacfd_get_fmt(h_, asc, 2, &len) == 0 && len == 2) s.config = std::vector<uint8_t>(asc, asc + 2);
        return {s};
    }

    std::vector<std::pair<std::string, std::string>> properties() const override {
        return {{"format", info_.format == SAACFD_ADTS ? "adts" : "adif"},
                {"variable_rate", info_.variable_rate ? "yes" : "no"}};
    }

    // The mode list is empty because seek ignores its mode, and without a key table index() keeps
    // the base class's answer.
    IndexCaps caps() const override { return {info_.seekable != 0, {}, false}; }

    int read(uint32_t stream, Frame &out) override {
        if (stream != 0) return -2;
        int rc = read_sized(saacfd_get_frm, h_, out);
        // Set after read_sized, which clears the flag.
        if (rc == 0) out.key = true;
        return rc;
    }

    int seek(uint32_t stream, int64_t target, int, int64_t &reached) override {
        if (stream != 0) return -2;
        return saacfd_seek(h_, &target, &reached);
    }

private:
    void *h_;
    saacfd_info info_;
};

}  // namespace

std::unique_ptr<Demuxer> open_aac(const keloff_io &io, int &code) {
    saacfd_info info;
    int32_t err = 0;
    int64_t scan = 0;
    void *h = saacfd_create(&io, &scan, &info, &err);
    // Copied before the null test, so a failed open still reports its reason.
    code = err;
    if (!h) return nullptr;
    return std::make_unique<AacDemuxer>(h, info);
}

const char *meaning_aac(int code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the frames";
    case -1: return "out of memory";
    case -2: return "bad handle or argument";
    case -3: return "no ADTS frame or ADIF header found, or a frame too long";
    case -4: return "cannot open the file, or the frame does not fit";
    case -6: return "unknown format, or an ADIF block could not be parsed";
    default: return "unknown code";
    }
}

}  // namespace tool
