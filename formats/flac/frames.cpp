// Frame headers (the quick test, the coded frame or sample number, the
// block size, the CRC-8 and the first subframe header) and the frame search
// forwards and backwards. The search works on the ring's own bytes: sync
// candidates are found with memchr over contiguous spans, only a header's
// few bytes are copied (in two parts at the wrap), each byte is scanned
// once however far the search has to look, and a located frame is kept
// until the reader moves, so a size query and the read that follows it
// locate the frame once.
#include <cstring>

#include "core/checked.h"
#include "core/cursor.h"
#include "formats/flac/context.h"

namespace kl::flac {

namespace {

// CRC-8, polynomial x^8 + x^2 + x + 1, and CRC-16, polynomial
// x^16 + x^15 + x^2 + 1, both most significant bit first from 0.
struct CrcTables {
    uint8_t crc8[256];
    uint16_t crc16[256];
    constexpr CrcTables() : crc8(), crc16() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 0x80 ? (c << 1) ^ 0x07 : c << 1;
            crc8[i] = uint8_t(c);
            uint32_t d = i << 8;
            for (int k = 0; k < 8; ++k) d = d & 0x8000 ? (d << 1) ^ 0x8005 : d << 1;
            crc16[i] = uint16_t(d);
        }
    }
};
constexpr CrcTables kCrc;

uint8_t crc8(const uint8_t *p, uint32_t n) {
    uint8_t c = 0;
    for (uint32_t i = 0; i < n; ++i) c = kCrc.crc8[c ^ p[i]];
    return c;
}

uint16_t crc16(uint16_t c, const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) c = uint16_t(c << 8 ^ kCrc.crc16[(c >> 8) ^ p[i]]);
    return c;
}

// The CRC-16 of n ring bytes from offset `from`, span by span, going on
// from `c`.
uint16_t crc16_ring(const Ring &r, uint32_t from, uint32_t n, uint16_t c = 0) {
    while (n) {
        const uint8_t *p;
        uint32_t run = ring_span(r, from, &p);
        if (run == 0) break;
        if (run > n) run = n;
        c = crc16(c, p, run);
        from += run;
        n -= run;
    }
    return c;
}

// A header at ring offset `at` that passes both checks.
bool header_at(const Ring &r, uint32_t at, Header &h) {
    uint8_t b[kMaxHeader];
    const uint32_t n = ring_peek_at(r, at, b, kMaxHeader);
    return n >= kMinHeader && b[0] == 0xFF && (b[1] & 0xFE) == 0xF8 && parse_header(b, n, h);
}

bool same_stream(const Header &a, const Header &b) {
    return a.rate_code == b.rate_code && a.channels == b.channels && a.size_code == b.size_code;
}

// The first header at an offset from *next on (one like `like` when given),
// topping the ring up a piece at a time; *next is where the scan stopped,
// so a later call goes on from there. ok with *found, or end when the bytes
// the ring holds (up to the end of the file, or as many as it can take)
// hold none; io when they stopped for a failing callback.
Status scan(Ring &r, uint32_t *next, const Header *like, Header &h, uint32_t *found) {
    for (;;) {
        const uint32_t avail = ring_available(r);
        // Offsets whose header may not be in yet wait for more bytes, unless
        // the file has ended.
        const uint32_t limit = r.eof ? avail : avail > kMaxHeader ? avail - kMaxHeader + 1 : 0;
        while (*next < limit) {
            const uint8_t *p;
            uint32_t run = ring_span(r, *next, &p);
            if (run > limit - *next) run = limit - *next;
            const auto *ff = static_cast<const uint8_t *>(std::memchr(p, 0xFF, run));
            if (!ff) {
                *next += run;
                continue;
            }
            const uint32_t at = *next + uint32_t(ff - p);
            *next = at + 1;
            Header x;
            if (header_at(r, at, x) && (!like || same_stream(x, *like))) {
                h = x;
                *found = at;
                return Status::ok;
            }
        }
        if (r.eof) return ring_stop(r);
        ring_fill(r);
        if (ring_available(r) == avail && !r.eof) return Status::end;  // the ring is full
    }
}

// Whether the 14-bit frame sync starts at ring offset `at` (the first byte
// alone when only one is left).
bool sync_at(const Ring &r, uint32_t at, uint32_t left) {
    uint8_t b[2];
    const uint32_t n = ring_peek_at(r, at, b, left < 2 ? 1 : 2);
    return n >= 1 && b[0] == 0xFF && (n < 2 || (b[1] & 0xFE) == 0xF8);
}

// The frame at the read position runs to the end of the file (n bytes): it
// is whole when its CRC-16 holds over all of them, or over the bytes before
// what may follow the last frame: an ID3v1 tag, an APE tag (with or without
// an ID3v1 tag after it), or the start of a header the end of the file cuts
// (the reader reports that one as a cut frame).
bool whole_to_end(const Ring &r, uint32_t n, uint32_t *length) {
    *length = n;
    if (crc16_ring(r, 0, n) == 0) return true;
    auto ends_at = [&](uint32_t k) {
        if (k == 0 || k >= n || crc16_ring(r, 0, n - k) != 0) return false;
        *length = n - k;
        return true;
    };
    constexpr uint32_t kId3v1 = 128, kApeFooter = 32;
    auto text_at = [&](uint32_t at, const char *text, uint32_t len) {
        uint8_t b[8];
        return at <= n && len <= sizeof b && ring_peek_at(r, at, b, len) == len && std::memcmp(b, text, len) == 0;
    };
    // An APE tag ending `tail` bytes before the end: its footer gives its
    // size (items and footer) and whether a header leads it.
    auto ape = [&](uint32_t tail) -> uint32_t {
        if (n < tail + kApeFooter || !text_at(n - tail - kApeFooter, "APETAGEX", 8)) return 0;
        uint8_t f[kApeFooter];
        if (ring_peek_at(r, n - tail - kApeFooter, f, kApeFooter) != kApeFooter) return 0;
        uint64_t size = uint64_t(load_u32le(f + 12)) + ((load_u32le(f + 20) & 0x80000000u) ? kApeFooter : 0);
        return size >= kApeFooter && size + tail < n ? uint32_t(size) + tail : 0;
    };
    const bool id3v1 = n > kId3v1 && text_at(n - kId3v1, "TAG", 3);
    if (id3v1 && ends_at(kId3v1)) return true;
    if (ends_at(ape(0)) || (id3v1 && ends_at(ape(kId3v1)))) return true;
    // The CRC over each prefix that leaves 1 to kMaxHeader - 1 bytes, the
    // longest cut first, in one pass.
    const uint32_t most = n - 1 < kMaxHeader - 1 ? n - 1 : kMaxHeader - 1;
    uint16_t crc = crc16_ring(r, 0, n - most);
    for (uint32_t k = most; k >= 1; --k) {
        if (crc == 0 && sync_at(r, n - k, k)) {
            *length = n - k;
            return true;
        }
        crc = crc16_ring(r, n - k, 1, crc);
    }
    *length = n;
    return false;
}

}  // namespace

uint32_t block_samples(uint32_t code, uint32_t extra) {
    if (code == 1) return 192;
    if (code <= 5) return 576u << (code - 2);
    if (code <= 7) return extra + 1;
    return 256u << (code - 8);
}

bool parse_header(const uint8_t *p, uint32_t n, Header &h) {
    if (n < kMinHeader) return false;
    uint32_t w = load_u32be(p);
    if ((w >> 18) != 0x3FFE || (w >> 17 & 1)) return false;
    // Sample size code 7 is 32 bits; 3 is reserved.
    uint32_t bs = w >> 12 & 0xF, rate = w >> 8 & 0xF, chan = w >> 4 & 0xF, size = w >> 1 & 7;
    if (bs == 0 || rate == 15 || chan >= 11 || size == 3 || (w & 1)) return false;
    uint32_t at = 4;
    uint8_t lead = p[at++];
    uint32_t extra;
    uint64_t number;
    if (lead < 0x80) extra = 0, number = lead;
    else if ((lead & 0xE0) == 0xC0) extra = 1, number = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0) extra = 2, number = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0) extra = 3, number = lead & 0x07;
    else if ((lead & 0xFC) == 0xF8) extra = 4, number = lead & 0x03;
    else if ((lead & 0xFE) == 0xFC) extra = 5, number = lead & 0x01;
    else if (lead == 0xFE) extra = 6, number = 0;
    else return false;
    if (at + extra > n) return false;
    for (uint32_t i = 0; i < extra; ++i) {
        uint8_t b = p[at++];
        if ((b & 0xC0) != 0x80) return false;
        number = number << 6 | (b & 0x3F);
    }
    const uint32_t bs_bytes = bs == 6 ? 1 : bs == 7 ? 2 : 0;
    const uint32_t rate_bytes = rate == 12 ? 1 : (rate == 13 || rate == 14) ? 2 : 0;
    if (at + bs_bytes + rate_bytes + 2 > n) return false;
    uint32_t bs_value = 0;
    for (uint32_t i = 0; i < bs_bytes; ++i) bs_value = bs_value << 8 | p[at + i];
    at += bs_bytes + rate_bytes;
    if (crc8(p, at) != p[at]) return false;
    uint8_t sub = p[at + 1];
    uint32_t type = sub >> 1 & 0x3F;
    if ((sub & 0x80) || (type >= 2 && type <= 7) || (type & 0x30) == 0x10) return false;
    h.number = number;
    h.rate_code = rate;
    h.channels = chan < 8 ? chan + 1 : 2;
    h.size_code = size;
    h.variable = (w >> 16 & 1) != 0;
    h.samples = block_samples(bs, bs_value);
    h.size = at + 1;
    return true;
}

Status find_frm(Ctx &c, Header &h, uint32_t *length) {
    if (c.located) {
        h = c.loc_header;
        *length = c.loc_length;
        return Status::ok;
    }
    Ring &r = c.fal;
    for (;;) {
        uint32_t next = 0, at = 0;
        Status st = scan(r, &next, nullptr, h, &at);
        if (st != Status::ok) {
            // No header in what the ring holds: at the end that is all
            // (unless it is the start of a header the end cuts, right
            // where a frame would start: a cut frame); otherwise step over
            // what was scanned.
            if (r.eof) {
                const uint32_t left = ring_available(r);
                if (ring_failed(r) || left < 2 || left >= kMaxHeader || !sync_at(r, 0, left)) return ring_stop(r);
                h = Header{};
                h.damaged = true;
                *length = left;
                c.located = true;
                c.loc_header = h;
                c.loc_length = left;
                return Status::ok;
            }
            if (ring_skip(r, next ? next : 1) != 0) return ring_stop(r);
            continue;
        }
        if (at > 0 && ring_skip(r, at) != 0) return ring_stop(r);  // the bytes before the header
        // The next frame cannot start before this one's header, a subframe
        // header per channel and the CRC-16.
        next = h.size + h.channels + 2;
        Header following;
        uint32_t end_at = 0;
        bool whole = true;
        if ((st = scan(r, &next, &h, following, &end_at)) != Status::ok) {
            // What the ring holds is not the rest of the file when a
            // callback failed.
            if (st == Status::io) return st;
            if (!r.eof) {  // longer than the ring can hold: not a frame; look further
                if (ring_skip(r, 1) != 0) return ring_stop(r);
                continue;
            }
            // The rest of the file is in the ring: the frame runs to its end,
            // and its CRC-16 tells whether it is complete.
            whole = whole_to_end(r, ring_available(r), &end_at);
        }
        *length = end_at;
        h.damaged = !whole;
        c.located = true;
        c.loc_header = h;
        c.loc_length = end_at;
        return Status::ok;
    }
}

Status find_prev_frm(Ctx &c, int64_t from, Header &h) {
    c.located = false;
    if (from < 0) return Status::end;
    Ring &r = c.fal;
    if (ring_setpos(r, from) != 0) return ring_stop(r);
    const uint32_t n = ring_bytes_peek(r);
    if (ring_failed(r)) return Status::io;  // the last header may be in what did not come
    for (uint32_t at = n; at > 0;) {
        --at;
        if (r.buffer[(r.rd + at) & (r.size - 1)] != 0xFF || !header_at(r, at, h)) continue;
        if (ring_skip(r, at) != 0) return Status::end;
        return Status::ok;
    }
    return Status::end;
}

// A frame's length before the end of the file, or the first byte that can
// hold a frame.
int64_t last_frame_search_start(const Ctx &c, int64_t earliest) {
    if (c.file_size < 1) return -1;
    int64_t from = c.file_size - int64_t(c.info.max_frame_size);
    return from < earliest ? earliest : from;
}

uint64_t first_sample(const Ctx &c, const Header &h) {
    if (h.variable) return h.number;  // the header carries the sample number itself
    uint64_t s;
    return mul(h.number, uint64_t(c.info.max_block_size), &s) ? s : UINT64_MAX;
}

uint64_t end_sample(const Ctx &c, const Header &h) {
    uint64_t s;
    if (h.variable) return add(h.number, uint64_t(h.samples), &s) ? s : UINT64_MAX;
    return mul(h.number + 1, uint64_t(c.info.max_block_size), &s) ? s : UINT64_MAX;
}

int64_t sample_time(const Ctx &c, uint64_t sample) {
    if (c.info.sample_rate == 0) return 0;
    // 36-bit sample numbers take the plain product; 31-bit frame numbers
    // times 16-bit blocks may need 128 bits (saturating beyond).
    if (sample <= uint64_t(INT64_MAX / 10000000)) return int64_t(sample) * 10000000 / c.info.sample_rate;
    if (sample > uint64_t(INT64_MAX)) return INT64_MAX;
    return mul_div(int64_t(sample), 10000000, c.info.sample_rate);
}

}  // namespace kl::flac
