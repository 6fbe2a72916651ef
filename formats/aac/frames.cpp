// The frame search: the ADTS header, ADTS frames by their sync word and the
// look-ahead rules, ADIF raw data blocks sized by the pre-parser.
#include "formats/aac/context.h"
#include "formats/aac/preparse.h"

namespace kl::aac {

namespace {

bool tag_follows(Ring &r, uint32_t at) {
    uint32_t v = ring_peek4(r, at) >> 8;
    return v == kTagId3v1 || v == kTagApe;
}

}  // namespace

bool parse_adts(Ring &r, Adts &a) {
    uint32_t w1 = ring_peek4(r, 0), w2 = ring_peek4(r, 3);
    if ((w1 >> 20) != kAdtsSync) return false;
    uint32_t id = (w1 >> 19) & 1, layer = (w1 >> 17) & 3, absent = (w1 >> 16) & 1;
    a.profile = (w1 >> 14) & 3;
    a.sf_index = (w1 >> 10) & 0xF;
    a.channel_config = (w1 >> 6) & 7;
    a.length = (w2 >> 13) & 0x1FFF;
    a.fullness = (w2 >> 2) & 0x7FF;
    a.header = absent ? 7 : 9;
    if (a.sf_index > 11 || a.length == 0) return false;
    if (id && (a.profile == 3 || layer != 0)) return false;
    return a.length > a.header;  // a frame shorter than its header cannot be delivered
}

Status next_adts(Ctx &c, Adts &a) {
    Ring &r = c.fal;
    for (;;) {
        ring_fill(r);
        if (ring_available(r) == 0 && r.eof) return Status::end;
        if (parse_adts(r, a)) {
            if ((ring_peek4(r, a.length) >> 20) == kAdtsSync) {
                if (a.length <= kMaxFrame) return Status::ok;
                if (ring_skip(r, a.length) != 0) return Status::end;  // too long: skipped whole
                continue;
            }
            // The last frame: a tag follows, or the file ends with it.
            int64_t pos;
            if (tag_follows(r, a.length) || (ring_getpos(r, &pos) == 0 && pos + int64_t(a.length) == c.file_size))
                return Status::ok;
        }
        if (ring_skip(r, 1) != 0) return Status::end;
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
