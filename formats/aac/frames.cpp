// The frame search: the ADTS header, ADTS frames by their sync word and the
// look-ahead rules, ID3v2 tags stepped over wherever a frame may start, ADIF
// raw data blocks sized by the pre-parser.
#include "core/cursor.h"
#include "core/tags.h"
#include "formats/aac/context.h"
#include "formats/aac/preparse.h"

namespace kl::aac {

bool tag_follows(Ring &r, uint32_t at) {
    uint32_t v = ring_peek4(r, at) >> 8;
    return v == kTagId3v1 || v == kTagApe;
}

// Where neither a frame (0xFF) nor an ID3v2 tag ('I') nor, for detection,
// an ADIF id (`also`) can start: the count of such bytes at the read
// position within one contiguous run of the ring (0 when the first byte
// may start one), so a search passes over them a run at a time.
uint32_t no_start(const Ring &r, uint8_t also) {
    const uint8_t *p;
    const uint32_t run = ring_span(r, 0, &p);
    uint32_t k = 0;
    while (k < run && p[k] != 0xFF && p[k] != 'I' && p[k] != also) ++k;
    return k;
}

uint32_t id3v2_at(Ring &r, uint32_t at) {
    if ((ring_peek4(r, at) >> 8) != kTagId3v2) return 0;
    uint8_t h[kId3v2HeaderSize + 1];
    if (ring_peek_at(r, at, h, kId3v2HeaderSize) != kId3v2HeaderSize) return 0;
    Id3v2Header id3;
    // A version byte of 0xFF or a size byte with its top bit set is no tag
    // header (those bytes cannot be one), so audio that merely begins "ID3"
    // is not taken for one.
    if (!id3v2_header(h, kId3v2HeaderSize, &id3) || id3.version == 0xFF || id3.revision == 0xFF ||
        ((h[6] | h[7] | h[8] | h[9]) & 0x80))
        return 0;
    return kId3v2HeaderSize + id3.size + ((id3.flags & 0x10) ? kId3v2HeaderSize : 0);  // the footer
}

bool parse_adts(Ring &r, Adts &a) {
    ring_fill(r);
    const uint8_t *p;
    if (ring_span(r, 0, &p) >= 7) return parse_adts(p, a);  // in place, the common case
    uint8_t h[8];
    return ring_peek(r, h, 7) == 7 && parse_adts(h, a);
}

bool parse_adts(const uint8_t *h, Adts &a) {
    const uint32_t w1 = load_u32be(h), w2 = load_u32be(h + 3);
    if ((w1 >> 20) != kAdtsSync) return false;
    uint32_t id = (w1 >> 19) & 1, layer = (w1 >> 17) & 3, absent = (w1 >> 16) & 1;
    a.profile = (w1 >> 14) & 3;
    a.sf_index = (w1 >> 10) & 0xF;
    a.channel_config = (w1 >> 6) & 7;
    a.length = (w2 >> 13) & 0x1FFF;
    a.fullness = (w2 >> 2) & 0x7FF;
    a.header = absent ? 7 : 9;
    a.blocks = (h[6] & 3) + 1u;
    if (a.sf_index > 12 || a.length == 0) return false;  // 12 is 7350 Hz; 13 to 15 name no rate
    if (id && (a.profile == 3 || layer != 0)) return false;
    return a.length > a.header;  // a frame shorter than its header cannot be delivered
}

bool frame_ends(Ctx &c, const Adts &a, const int64_t *pos) {
    Ring &r = c.fal;
    // Another frame, a tag after the last frame, timed metadata between
    // frames, or the end of the file right after it (or after the first
    // bytes of a cut header).
    if ((ring_peek4(r, a.length) >> 20) == kAdtsSync) return true;
    if (tag_follows(r, a.length) || id3v2_at(r, a.length) != 0) return true;
    int64_t at;
    if (pos) at = *pos;
    else if (ring_getpos(r, &at) != 0) return false;  // unknown: no frame then ends the file
    if (c.file_size <= 0) return false;
    const int64_t left = c.file_size - at - int64_t(a.length);
    if (left == 0) return true;
    // The start of a header cut by the end of the file (too short for the
    // 4-byte test above): this frame is whole, the cut one is the reader's
    // error to report.
    if (left < 0 || left >= 7 || ring_peek1(r, a.length) != 0xFF) return false;
    return left == 1 || (ring_peek1(r, a.length + 1) & 0xF6) == 0xF0;
}

namespace {

// The frame at the read position (a boundary) is the last one: it matches
// the stream's first frame, lies within the file, and no sync word follows
// it up to the end of the file, all of which is in the ring.
bool last_before_junk(Ctx &c, const Adts &a, const int64_t *pos) {
    Ring &r = c.fal;
    if (a.length > kMaxFrame || a.profile != c.first.profile || a.sf_index != c.first.sf_index ||
        a.channel_config != c.first.channel_config || c.file_size <= 0)
        return false;
    int64_t at;
    if (pos) at = *pos;
    else if (ring_getpos(r, &at) != 0) return false;
    const int64_t end = at + int64_t(a.length);
    if (end > c.file_size || c.file_size - end > int64_t(ring_available(r)) - int64_t(a.length)) return false;
    uint32_t from = a.length, left = uint32_t(c.file_size - end);
    uint8_t prev = 0;
    while (left > 0) {
        const uint8_t *p;
        uint32_t run = ring_span(r, from, &p);
        if (run == 0) return false;
        if (run > left) run = left;
        for (uint32_t i = 0; i < run; ++i) {
            if (prev == 0xFF && (p[i] & 0xF6) == 0xF0) return false;
            prev = p[i];
        }
        from += run;
        left -= run;
    }
    return true;
}

}  // namespace

Status next_adts(Ctx &c, Adts &a, int64_t *pos, bool boundary) {
    Ring &r = c.fal;
    auto step = [&](uint32_t n) {
        boundary = false;
        if (ring_skip(r, n) != 0) return false;
        if (pos) *pos += n;
        return true;
    };
    for (;;) {
        ring_fill(r);
        if (ring_available(r) == 0 && r.eof) return ring_stop(r);
        if (uint32_t n = no_start(r, 0xFF)) {
            if (!step(n)) return ring_stop(r);
            continue;
        }
        if (parse_adts(r, a)) {
            if ((ring_peek4(r, a.length) >> 20) == kAdtsSync) {
                if (a.length <= kMaxFrame) return Status::ok;
                if (!step(a.length)) return ring_stop(r);  // too long: skipped whole
                continue;
            }
            if (frame_ends(c, a, pos) || (boundary && last_before_junk(c, a, pos))) return Status::ok;
        } else if (uint32_t tag = id3v2_at(r, 0)) {
            // Timed metadata between frames: the whole tag is stepped over,
            // so no sync-like bytes inside it are taken for a frame.
            if (!step(tag)) return ring_stop(r);
            continue;
        }
        if (!step(1)) return ring_stop(r);
    }
}

// A block may take the whole buffer size the information record announces
// (six channels of 768 bytes); most are far shorter, so the first try
// copies only 2048 bytes.
int32_t adif_block(Ctx &c, uint32_t *length) {
    uint8_t peek[kMaxFrame];
    const uint32_t avail = ring_bytes_peek(c.fal);
    if (avail == 0) return 1;
    uint32_t n = ring_peek(c.fal, peek, kAdifFirstTry), ch = 0;
    int32_t rc = preparse(c.info.sample_rate, peek, n, length, &ch);
    if (rc == kPreparseShort && avail > n) {
        n = ring_peek(c.fal, peek, sizeof peek);
        rc = preparse(c.info.sample_rate, peek, n, length, &ch);
    }
    return rc;
}

}  // namespace kl::aac
