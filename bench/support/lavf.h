// The reference reader: libavformat over the same bytes in memory (or, for a
// benchmark that always did so, over a path), doing the work the library
// does in the same run. Only where libavformat's development package was
// found (KELOFF_HAVE_LIBAV).
#pragma once

#ifdef KELOFF_HAVE_LIBAV

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace kb {

struct LavfOptions {
    int io_buffer = 1 << 16;       // bytes of the AVIO buffer
    bool find_stream_info = false;  // avformat_find_stream_info after open
    const char *subfps = nullptr;   // the "subfps" option (MicroDVD)
};

class Lavf {
public:
    // Opens `bytes` as `format` (a libavformat demuxer name).
    Lavf(const std::vector<uint8_t> &bytes, const char *format, const LavfOptions &opt = {});
    // Opens a path, libavformat doing its own I/O and probing.
    explicit Lavf(const std::string &path);
    ~Lavf();
    Lavf(const Lavf &) = delete;
    Lavf &operator=(const Lavf &) = delete;

    bool ok() const { return fmt_ != nullptr; }
    AVFormatContext *fmt() const { return fmt_; }

    // Every packet of every stream in file order (av_read_frame); returns the
    // count.
    int64_t read_all();
    // One packet: of `stream`, skipping others, or of any stream for -1.
    // False at the end or on an error.
    bool read_one(int stream);
    // Packets until every stream has given one (after a seek). False at the
    // end or on an error.
    bool read_one_each();
    // av_seek_frame on `stream` (-1: the default stream, AV_TIME_BASE units)
    // to `ts` in that stream's time base.
    int seek(int stream, int64_t ts, int flags = AVSEEK_FLAG_BACKWARD);
    // 100-ns units to `stream`'s time base (AV_TIME_BASE for -1).
    int64_t to_stream_time(int stream, int64_t hns) const;

private:
    struct Mem {
        const uint8_t *data;
        int64_t size, pos;
    };
    static int mem_read(void *opaque, uint8_t *buf, int n);
    static int64_t mem_seek(void *opaque, int64_t off, int whence);

    Mem mem_{nullptr, 0, 0};
    AVFormatContext *fmt_ = nullptr;
    AVIOContext *io_ = nullptr;
    AVPacket *pkt_ = nullptr;
};

}  // namespace kb

#endif
