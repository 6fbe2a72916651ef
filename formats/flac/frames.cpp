// Frame headers (the quick test, the coded frame number, the CRC-8 and the
// first subframe header) and the frame search forwards and backwards.
#include "core/checked.h"
#include "core/cursor.h"
#include "formats/flac/context.h"

namespace kl::flac {

namespace {

uint8_t crc8(const uint8_t *p, uint32_t n) {
    uint8_t c = 0;
    for (uint32_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = uint8_t(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

// The two sync bytes of a frame header (either blocking strategy).
bool sync_at(const uint8_t *p) { return p[0] == 0xFF && (p[1] & 0xFE) == 0xF8; }

// Copies up to `want` of the ring's available bytes (after topping it up)
// into scratch; *all is set when that is everything available.
uint32_t window(Ctx &c, uint32_t want, bool *all) {
    uint32_t avail = ring_bytes_peek(c.fal);
    uint32_t n = avail < want ? avail : want;
    if (n > c.scratch_size) n = c.scratch_size;
    if (all) *all = n == avail;
    return ring_peek(c.fal, c.scratch, n);
}

}  // namespace

bool parse_header(const uint8_t *p, uint32_t n, Header &h) {
    if (n < kMinHeader) return false;
    uint32_t w = load_u32be(p);
    if ((w >> 18) != 0x3FFE || (w >> 17 & 1)) return false;
    uint32_t bs = w >> 12 & 0xF, rate = w >> 8 & 0xF, chan = w >> 4 & 0xF, size = w >> 1 & 7;
    if (bs == 0 || rate == 15 || chan >= 11 || size == 3 || size == 7 || (w & 1)) return false;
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
    at += bs == 6 ? 1 : bs == 7 ? 2 : 0;
    at += rate == 12 ? 1 : (rate == 13 || rate == 14) ? 2 : 0;
    if (at + 2 > n) return false;
    if (crc8(p, at) != p[at]) return false;
    uint8_t sub = p[at + 1];
    uint32_t type = sub >> 1 & 0x3F;
    if ((sub & 0x80) || (type >= 2 && type <= 7) || (type & 0x30) == 0x10) return false;
    h = {number, rate, chan < 8 ? chan + 1 : 2, size};
    return true;
}

// A frame is a header that passes both checks followed, within the ring,
// by the next such header of the same rate, channels and sample size (or
// by the end of the file).
Status find_frm(Ctx &c, Header &h, uint32_t *length) {
    // The window grows only while a frame needs it, so the cost per frame
    // follows the frame's size, not the ring's.
    uint32_t want = kFirstWindow;
    for (;;) {
        bool all = false;
        uint32_t n = window(c, want, &all);
        if (n == 0) return Status::end;
        const uint8_t *p = c.scratch;
        bool grow = false;
        for (uint32_t at = 0; at + kMinHeader <= n; ++at) {
            if (!sync_at(p + at) || !parse_header(p + at, n - at, h)) continue;
            if (at > 0) {  // the candidate first, so the window holds as much after it as it can
                if (ring_skip(c.fal, at) != 0) return Status::end;
                grow = true;
                break;
            }
            Header next;
            for (uint32_t k = 4; k + kMinHeader <= n; ++k) {
                if (sync_at(p + k) && parse_header(p + k, n - k, next) && next.rate_code == h.rate_code &&
                    next.channels == h.channels && next.size_code == h.size_code) {
                    *length = k;
                    return Status::ok;
                }
            }
            if (!all) {  // more bytes to look at: a larger window
                want = want > 0x40000000 ? want : want * 2;
                grow = true;
                break;
            }
            if (c.fal.eof) {  // the rest of the file is in the ring: the frame runs to its end
                *length = n;
                return Status::ok;
            }
            // Longer than the ring can hold: not a frame; look further.
        }
        if (grow) continue;
        // Keep the last bytes in case a header straddles the window's end.
        uint32_t step = n > 16 ? n - 16 : n;
        if (!c.fal.eof && n <= 16) step = 1;
        if (ring_skip(c.fal, step) != 0) return Status::end;
        if (c.fal.eof && ring_available(c.fal) == 0) return Status::end;
        want = kFirstWindow;
    }
}

Status find_prev_frm(Ctx &c, int64_t from, Header &h) {
    if (from < 0 || ring_setpos(c.fal, from) != 0) return Status::end;
    uint32_t n = window(c, c.scratch_size, nullptr);
    for (uint32_t at = n >= kMinHeader ? n - kMinHeader : 0; n >= kMinHeader; --at) {
        if (sync_at(c.scratch + at) && parse_header(c.scratch + at, n - at, h)) {
            if (ring_skip(c.fal, at) != 0) return Status::end;
            return Status::ok;
        }
        if (at == 0) break;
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

int64_t frame_time(const Ctx &c, uint64_t number) {
    if (c.info.sample_rate == 0) return 0;
    return mul_div(int64_t(number) * int64_t(c.info.max_block_size), 10000000, c.info.sample_rate);
}

}  // namespace kl::flac
