// EBML headers and numbers.
#include "formats/mkv/ebml.h"

#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "core/walk.h"

namespace kl::mkv {

uint32_t clz8(uint8_t b) {
    // Leading zeros of a nibble, from its value.
    static const uint8_t kNibble[16] = {4, 3, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t hi = kNibble[b >> 4];
    return hi == 4 ? 4 + kNibble[b & 15] : hi;
}

int32_t decode_vint(const uint8_t *p, size_t n, uint32_t max_len, uint64_t *v) {
    if (n == 0) return 0;
    uint32_t len = clz8(p[0]) + 1;
    if (len > 8 || len > max_len) return -1;
    if (n < len) return 0;
    uint64_t x = p[0] & (0xFFu >> len);
    for (uint32_t i = 1; i < len; ++i) x = x << 8 | p[i];
    *v = x;
    return int32_t(len);
}

namespace {

// An element of the core walk as this family's header.
void take(const Element &e, Header *h) {
    h->id = e.id;
    h->unknown = e.unknown_size;
    h->size = e.unknown_size ? UINT64_MAX >> 8 : e.payload;
    h->len = e.header;
}

}  // namespace

// In memory (a read-ahead window, an element's body) the header is decoded
// here, with this family's number reader: the Cues of a long file and the
// blocks of every cluster pass through it, and the element walk's general
// decoder costs several times as much per header. It reads the same forms:
// an ID of 1-4 bytes with its marker, a size of 1-8 bytes, all ones unknown.
int32_t decode_header(const uint8_t *p, size_t n, Header *h) {
    if (n == 0) return 0;
    uint32_t id_len = clz8(p[0]) + 1;
    if (id_len > 4) return -1;
    if (n <= id_len) return 0;
    uint64_t size = 0;
    int32_t m = decode_vint(p + id_len, n - id_len, 8, &size);
    if (m <= 0) return m;
    uint32_t id = p[0];
    for (uint32_t i = 1; i < id_len; ++i) id = id << 8 | p[i];
    h->id = id;
    h->unknown = size == (uint64_t(1) << (7 * uint32_t(m))) - 1;
    h->size = h->unknown ? UINT64_MAX >> 8 : size;
    h->len = id_len + uint32_t(m);
    return int32_t(h->len);
}

uint64_t be_uint(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

bool be_float(const uint8_t *p, size_t n, double *v) {
    if (n == 4) {
        uint32_t bits = uint32_t(be_uint(p, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        *v = f;
        return true;
    }
    if (n == 8) {
        uint64_t bits = be_uint(p, 8);
        std::memcpy(v, &bits, 8);
        return true;
    }
    return false;
}

Status read_header(const File &f, uint64_t pos, Header *h) {
    if (pos > uint64_t(INT64_MAX) || !f.setpos(int64_t(pos))) return Status::io;
    Element e;
    Status s = read_element(f, Form::ebml, pos, UINT64_MAX, &e);
    if (s == Status::end && f.failed()) return Status::io;
    if (s != Status::ok) return s;
    take(e, h);
    return Status::ok;
}

Status Children::next(Child *c) {
    if (at_ >= n_) return Status::end;
    Header h;
    int32_t r = decode_header(p_ + at_, size_t(n_ - at_), &h);
    if (r <= 0 || h.unknown) {
        at_ = n_;
        return Status::malformed;
    }
    uint64_t data = at_ + h.len;
    if (h.size > n_ - data) {
        at_ = n_;
        return Status::malformed;
    }
    c->id = h.id;
    c->data = p_ + data;
    c->size = h.size;
    c->start = abs_ + at_;
    c->pos = abs_ + data;
    at_ = data + h.size;
    return Status::ok;
}

void child_string(const Child &ch, char *dst, size_t cap) {
    size_t n = ch.size < cap - 1 ? size_t(ch.size) : cap - 1;
    std::memcpy(dst, ch.data, n);
    dst[n] = 0;
}

Status read_body(const File &f, const Elem &e, uint64_t limit, uint8_t **out) {
    *out = nullptr;
    if (e.size > limit || e.size > 0x7FFFFFFF) return Status::malformed;
    uint8_t *b = static_cast<uint8_t *>(kl::alloc(e.size ? size_t(e.size) : 1));
    if (!b) return Status::nomem;
    if (!f.setpos(int64_t(e.pos)) || !f.read_exact(b, int32_t(e.size))) {
        kl::free(b);
        return Status::io;
    }
    *out = b;
    return Status::ok;
}

bool is_top_level(uint32_t id) {
    switch (id) {
    case kSeekHead:
    case kInfo:
    case kTracks:
    case kCues:
    case kCluster:
    case kTags:
    case kAttachments:
    case kChapters:
    case kEbml:
    case kSegment:
        return true;
    default:
        return false;
    }
}

}  // namespace kl::mkv
