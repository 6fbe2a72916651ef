/*
 * Drives libavformat as a demuxer over a memory block or a path and counts or steps through
 * packets without decoding them. In the memory case av_read_frame pulls its bytes through mem_read
 * and mem_seek, which share the position in mem_. A failed open leaves fmt_ null, and the reading
 * and seeking methods then report nothing read or failure.
 */
#include "bench/support/lavf.h"

#ifdef KELOFF_HAVE_LIBAV

#include <cstring>

namespace kb {

int Lavf::mem_read(void *opaque, uint8_t *buf, int n) {
    Mem *m = static_cast<Mem *>(opaque);
    int64_t left = m->size - m->pos;
    if (left <= 0) return AVERROR_EOF;
    // Near the end the read is short: size 100, position 96 and n = 32 give 4 bytes.
    if (n > left) n = int(left);
    std::memcpy(buf, m->data + m->pos, size_t(n));
    m->pos += n;
    return n;
}

int64_t Lavf::mem_seek(void *opaque, int64_t off, int whence) {
    Mem *m = static_cast<Mem *>(opaque);
    // A query for the size, which must not move the position.
    if (whence == AVSEEK_SIZE) return m->size;
    whence &= ~AVSEEK_FORCE;
    int64_t p = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->pos + off : m->size + off;
    if (p < 0 || p > m->size) return -1;
    m->pos = p;
    return p;
}

Lavf::Lavf(const std::vector<uint8_t> &bytes, const char *format, const LavfOptions &opt)
    : mem_{bytes.data(), int64_t(bytes.size()), 0} {
    av_log_set_level(AV_LOG_QUIET);
    pkt_ = av_packet_alloc();
    io_ = avio_alloc_context(static_cast<unsigned char *>(av_malloc(size_t(opt.io_buffer))), opt.io_buffer, 0, &mem_,
                             mem_read, nullptr, mem_seek);
    fmt_ = avformat_alloc_context();
    // Has to be set before avformat_open_input, which otherwise would try to open a file itself.
    fmt_->pb = io_;
    AVDictionary *opts = nullptr;
    if (opt.subfps) av_dict_set(&opts, "subfps", opt.subfps, 0);
    // On failure avformat_open_input frees the context (not our AVIO one).
    if (avformat_open_input(&fmt_, nullptr, av_find_input_format(format), &opts) < 0) fmt_ = nullptr;
    av_dict_free(&opts);
    if (fmt_ && opt.find_stream_info) avformat_find_stream_info(fmt_, nullptr);
}

Lavf::Lavf(const std::string &path) {
    av_log_set_level(AV_LOG_QUIET);
    pkt_ = av_packet_alloc();
    if (avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr) != 0) fmt_ = nullptr;
}

Lavf::~Lavf() {
    if (fmt_) avformat_close_input(&fmt_);
    if (io_) {
        // libavformat leaves a caller's AVIO context open and may have replaced its buffer, so the
        // current one is freed through io_->buffer.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    av_packet_free(&pkt_);
}

int64_t Lavf::read_all() {
    int64_t n = 0;
    while (fmt_ && av_read_frame(fmt_, pkt_) >= 0) {
        ++n;
        av_packet_unref(pkt_);
    }
    return n;
}

bool Lavf::read_one(int stream) {
    while (fmt_ && av_read_frame(fmt_, pkt_) >= 0) {
        // Taken before the unref, which resets the packet's fields.
        bool mine = stream < 0 || pkt_->stream_index == stream;
        av_packet_unref(pkt_);
        if (mine) return true;
    }
    return false;
}

bool Lavf::read_one_each() {
    if (!fmt_) return false;
    unsigned left = fmt_->nb_streams;
    std::vector<bool> seen(left);
    while (left && av_read_frame(fmt_, pkt_) >= 0) {
        unsigned i = unsigned(pkt_->stream_index);
        av_packet_unref(pkt_);
        // Packets 0, 0, 1 of two streams take left from 2 to 1, 1, 0. Streams that appear during
        // reading lie beyond seen and are ignored.
        if (i < seen.size() && !seen[i]) seen[i] = true, --left;
    }
    return left == 0;
}

int Lavf::seek(int stream, int64_t ts, int flags) { return fmt_ ? av_seek_frame(fmt_, stream, ts, flags) : -1; }

int64_t Lavf::to_stream_time(int stream, int64_t hns) const {
    AVRational tb = stream < 0 || !fmt_ ? AVRational{1, AV_TIME_BASE} : fmt_->streams[stream]->time_base;
    // For example 15000000 units (1.5 s) become 1500 in a 1/1000 time base.
    return av_rescale_q(hns, AVRational{1, 10000000}, tb);
}

}  // namespace kb

#endif
