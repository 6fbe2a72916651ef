// QCP adapter. The library's get_frm fills the buffer with as many whole
// packets as fit (rate byte + payload each); the tool splits them again by
// the payload sizes the information record gives per rate byte, so every
// packet is one 20 ms frame.
#include "family.h"
#include "keloff_qcp.h"

namespace tool {

namespace {

constexpr int64_t kPacket = 200000;  // 20 ms

class QcpDemuxer : public Demuxer {
public:
    explicit QcpDemuxer(void *h, const sqcpfd_info &info) : h_(h), info_(info) {}
    ~QcpDemuxer() override { sqcpfd_delete(h_); }

    std::optional<int64_t> duration() const override { return info_.duration; }

    std::vector<StreamInfo> streams() const override {
        StreamInfo s;
        s.kind = "audio";
        s.codec = fourcc_text(info_.codec);
        s.codec_tag = info_.codec;
        s.channels = 1;
        if (info_.has_fmt) {
            s.sample_rate = info_.sample_rate;
            s.bits_per_sample = info_.sample_size;
        }
        return {s};
    }

    std::vector<Region> regions() const override { return {}; }

    IndexCaps caps() const override { return {true, {}, false}; }

    int read(uint32_t stream, Frame &out) override {
        if (stream != 0) return -1;
        if (at_ == len_) {
            int32_t length = 0;
            int64_t time = 0, next = 0;
            int32_t rc = sqcpfd_get_frm(h_, buf_, int32_t(sizeof buf_), &length, &time, &next);
            if (rc != 0) return rc;
            if (length <= 0) return -4;  // cannot happen with a buffer over 35 bytes
            at_ = 0;
            len_ = uint32_t(length);
            time_ = time;
        }
        uint8_t rate = buf_[at_];
        uint32_t size = 1 + (rate < 8 ? info_.rate_size[rate] : 0);
        if (size > len_ - at_) size = len_ - at_;
        out.data.assign(buf_ + at_, buf_ + at_ + size);
        out.time = time_;
        out.end = time_ + kPacket;
        out.key = true;
        at_ += size;
        time_ += kPacket;
        return 0;
    }

    int seek(uint32_t stream, int64_t target, int, int64_t &reached) override {
        if (stream != 0) return -1;
        at_ = len_ = 0;  // drop what was buffered
        reached = 0;
        int32_t rc = sqcpfd_seek(h_, &target, &reached);
        return rc;
    }

private:
    void *h_;
    sqcpfd_info info_;
    uint8_t buf_[4096];
    uint32_t at_ = 0, len_ = 0;
    int64_t time_ = 0;
};

}  // namespace

std::unique_ptr<Demuxer> open_qcp(const keloff_io &io, int &code) {
    sqcpfd_info info;
    int32_t err = 0;
    void *h = sqcpfd_create(&io, nullptr, &info, &err);
    code = err;
    if (!h) return nullptr;
    return std::make_unique<QcpDemuxer>(h, info);
}

const char *meaning_qcp(int code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the packets";
    case -1: return "bad handle";
    case -2: return "out of memory";
    case -4: return "cannot open or read the file, or packets are missing";
    case -5: return "not a QCP file, or its chunks are damaged";
    case -6: return "unsupported codec (neither QCELP-13K nor EVRC)";
    default: return "unknown code";
    }
}

}  // namespace tool
