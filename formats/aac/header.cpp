// The ADTS header, format detection, the ADIF header, and the analysis at
// create (duration, byte rate, the first index entries).
#include "core/checked.h"
#include "core/id3v2.h"
#include "formats/aac/context.h"
#include "formats/aac/preparse.h"
#include "formats/aac/tables.h"

namespace kl::aac {

namespace {

// The ADIF header after its 4 id bytes.
Status adif_header(Ctx &c) {
    Ring &r = c.fal;
    // Bytes that stop for a failing callback are an I/O error, never a
    // malformed header.
    const auto refused = [&r] { return ring_failed(r) ? Status::io : Status::malformed; };
    if (ring_skip(r, 4) != 0) return refused();
    // A header with long comments can be far longer than one refill.
    ring_bytes_peek(r);
    uint8_t h[kMaxAdifHeader];
    uint32_t n = ring_peek(r, h, sizeof h);
    BlockBits b(h, n);
    if (b.read1()) b.skip(72);
    b.skip(2);
    uint32_t bitstream_type = b.read1();
    uint32_t bitrate = b.read(23);
    uint32_t pces = b.read(4) + 1;
    uint32_t ot = 1, sfi = 0, channels = 0;
    for (uint32_t i = 0; i < pces; ++i) {  // the last one describes the output
        if (bitstream_type == 0) b.skip(20);
        if (program_config(b, &ot, &sfi, &channels) != 0) return refused();
    }
    if (b.overrun() || sfi > 12) return refused();
    c.aot_minus1 = ot;
    c.info.sample_rate = kSampleRates[sfi];
    c.info.channels = channels;
    // The two-byte configuration carries no element list: the standard
    // configuration of that many channels (7 for eight), else 0.
    c.asc_channels = channels <= 6 ? channels : channels == 8 ? 7 : 0;
    c.info.variable_rate = bitstream_type;
    c.info.avg_bytes_per_second = bitrate / 8;
    // The header's bytes are all in the ring; a header that ends the file
    // leaves the reader at its end, and the first read reports that.
    static_cast<void>(ring_skip(r, (b.tell() + 7) / 8));
    return Status::ok;
}

// Channel configuration 0: the raw data block of the first frame tells
// (it ends with the frame). The reader returns to the frame.
Status channels_from_block(Ctx &c, const Adts &a) {
    uint8_t buf[kMaxFrame];
    uint32_t n = 0;
    if (ring_skip(c.fal, a.header) == 0) {
        ring_bytes_peek(c.fal);
        const uint32_t payload = a.length - a.header;
        n = ring_peek(c.fal, buf, payload < sizeof buf ? payload : uint32_t(sizeof buf));
    }
    uint32_t len = 0, ch = 0;
    if (preparse(c.info.sample_rate, buf, n, &len, &ch) == 0) c.info.channels = ch;
    else if (ring_failed(c.fal)) return Status::io;  // the block was not all there
    c.asc_channels = c.info.channels;
    return reposition(c, c.first_pos);
}

// Walks every frame (or the first 1000 for an estimate), indexing a
// variable-rate file every 5 s. *estimated when the duration was scaled.
// One pass with the position kept here: the reader's refills are the only
// callbacks. Frames followed by a sync word inside one contiguous run of
// the ring are walked there; anything else (a frame that is not, a tag, the
// last frame, the ring's wrap) goes through the frame search one frame at
// a time, whose rules are the same.
Status measure(Ctx &c, int64_t duration_in, bool *estimated) {
    Ring &r = c.fal;
    const int64_t dur = frame_duration(c.info.sample_rate);
    int64_t total = 0, bytes = 0, pos = c.first_pos;
    uint64_t frames = 0;
    *estimated = false;
    const bool limit = duration_in == -1;
    // Counts one frame of `length` bytes at `pos`: false when the walk stops
    // (st tells whether for memory).
    Status st = Status::ok;
    auto count = [&](const Adts &a) {
        const uint32_t length = a.length;
        if (c.info.variable_rate && total >= c.next_index_time && (st = index_add(c, total, pos)) != Status::ok)
            return false;
        total += dur * int64_t(a.blocks);
        bytes += length;
        pos += length;
        return !(++frames == 1000 && limit);
    };
    bool more = true;
    while (more) {
        ring_fill(r);
        const uint8_t *p;
        const uint32_t run = ring_span(r, 0, &p);
        uint32_t off = 0;
        Adts a;
        while (more && off + 7 <= run && parse_adts(p + off, a) && a.length <= kMaxFrame &&
               off + a.length + 4 <= run && p[off + a.length] == 0xFF && (p[off + a.length + 1] & 0xF0) == 0xF0) {
            more = count(a);
            off += a.length;
        }
        if (off) {
            r.rd = (r.rd + off) & (r.size - 1);  // inside the run: no reload
            continue;
        }
        if (!more) break;
        // The walk ends where the frames do; a failing callback fails it
        // (a shorter duration would look exact).
        // Every step of the walk starts where a frame ended.
        if ((st = next_adts(c, a, &pos, true)) != Status::ok) {
            if (st == Status::end) st = Status::ok;
            break;
        }
        more = count(a);
        if (st != Status::ok) break;
        if (ring_skip(r, a.length) != 0) {
            st = ring_failed(r) ? Status::io : Status::ok;
            break;
        }
    }
    if (st != Status::ok) return st;
    if (limit && frames == 1000) {
        if (pos < c.file_size && bytes > 0) {
            total = mul_div(c.file_size, total, bytes);
            *estimated = true;
        }
    }
    c.info.duration = total;
    st = reposition(c, c.first_pos);
    c.boundary = true;  // at the first frame again
    return st;
}

}  // namespace

Status detect_format(Ctx &c, uint32_t *format) {
    Ring &r = c.fal;
    const auto none = [&r] { return ring_failed(r) ? Status::io : Status::malformed; };
    if (ring_setpos(r, 0) != 0 && ring_available(r) == 0) return none();
    int64_t pos = 0;
    for (;;) {
        ring_fill(r);
        if (ring_available(r) == 0 && r.eof) return none();
        Adts a;
        // A frame is taken where it is followed by what may follow one: a
        // file of a single frame, or one whose first frame is followed by
        // an ID3 tag, starts there.
        if (parse_adts(r, a) && frame_ends(c, a, &pos)) {
            c.aot_minus1 = a.profile;
            *format = SAACFD_ADTS;
            return Status::ok;
        }
        if (ring_peek4(r, 0) == kAdifId) {
            *format = SAACFD_ADIF;
            return Status::ok;
        }
        uint32_t n = id3v2_at(r, 0);  // a tag is stepped over whole
        if (n == 0) n = no_start(r, 'A');
        if (n == 0) n = 1;
        if (ring_skip(r, n) != 0) return none();
        pos += n;
    }
}

Status analyse(Ctx &c, int64_t duration_in) {
    // An unknown size reads as 0: no frame then ends at the end of the file,
    // and there is no byte rate.
    if (ring_getsize(c.fal, &c.file_size) != 0) c.file_size = 0;
    // An ID3v2 tag in front of the first frame gives the tags; detection
    // steps over it again.
    c.tags.init();
    Status st = id3v2_take(c.fal, c.file_size, &c.id3, &c.id3_size);
    if (st != Status::ok) return st;
    if (c.id3) {
        id3v2_frames(c.tags, c.id3, c.id3_size);
        if ((st = c.tags.status()) != Status::ok) return st;
    }
    uint32_t format;
    st = detect_format(c, &format);
    if (st != Status::ok) return st;
    c.info.codec = kCodecAac;
    c.info.format = format;
    c.info.buffer_size = kMaxFrame;
    c.info.bits_per_sample = kBitsPerSample;
    if (format == SAACFD_ADIF) {
        if ((st = adif_header(c)) != Status::ok) return st;
        if (ring_getpos(c.fal, &c.adif_start) != 0) return Status::io;
        c.info.seekable = 1;
        if (c.info.avg_bytes_per_second >= 1)
            c.info.duration = mul_div(c.file_size - c.adif_start, 10000000, c.info.avg_bytes_per_second);
        return Status::ok;
    }
    Adts a;
    c.first_aot_minus1 = c.aot_minus1;
    if (ring_getpos(c.fal, &c.first_pos) != 0) return Status::io;
    if (!parse_adts(c.fal, a)) return Status::malformed;
    c.first = a;
    c.info.sample_rate = kSampleRates[a.sf_index];
    c.info.variable_rate = a.fullness == 0x7FF;
    if (a.channel_config) {
        // Configuration 7 is 7.1: eight channels, but the AudioSpecificConfig
        // carries the configuration itself.
        c.info.channels = a.channel_config == 7 ? 8 : a.channel_config;
        c.asc_channels = a.channel_config;
    } else if ((st = channels_from_block(c, a)) != Status::ok) {
        return st;
    }
    c.next_index_time = 0;
    if ((st = index_add(c, 0, c.first_pos)) != Status::ok) return st;
    c.info.seekable = 1;
    c.boundary = true;  // the reader is at the first frame
    if (duration_in == 0 || duration_in == -1) {
        bool estimated;
        if ((st = measure(c, duration_in, &estimated)) != Status::ok) return st;
        if (estimated) return Status::ok;  // an estimate leaves the byte rate 0
    } else if (duration_in == -2) {
        c.info.duration = 0;
        c.info.seekable = 0;
    } else {
        c.info.duration = duration_in;
    }
    if (c.info.duration > 0) {
        // A short caller duration saturates the rate instead of wrapping it.
        const int64_t rate = mul_div(c.file_size, 10000000, c.info.duration);
        c.info.avg_bytes_per_second = rate > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(rate);
    }
    return Status::ok;
}

}  // namespace kl::aac
