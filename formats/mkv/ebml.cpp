// EBML headers and numbers.
#include "formats/mkv/ebml.h"

#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "core/walk.h"

namespace kl::mkv {

// A zero byte has no set bit, so a length of 0 maps to 8. Otherwise 0x40, the mark of a two-byte
// number, gives 1.
uint32_t clz8(uint8_t b) {
    uint32_t n = ebml_length(b);
    return n ? n - 1 : 8;
}

int32_t decode_vint(const uint8_t *p, size_t n, uint32_t max_len, uint64_t *v) {
    return ebml_number(p, n, max_len, v);
}

namespace {

// An element of the core walk as this family's header.
void take(const Element &e, Header *h) {
    h->id = e.id;
    h->unknown = e.unknown_size;
    // Unknown size is stored as 2^56 - 1, so test the unknown flag before doing arithmetic with
    // size.
    h->size = e.unknown_size ? UINT64_MAX >> 8 : e.payload;
    h->len = e.header;
}

}  // namespace

uint64_t be_uint(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    // Big-endian: 01 F4 gives 500 and no bytes give 0. Past 8 bytes the leading ones are shifted
    // out, so callers check the length first.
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
    // Any other length, zero included, leaves *v as the caller set it.
    return false;
}

Status read_header(const File &f, uint64_t pos, Header *h) {
    if (pos > uint64_t(INT64_MAX) || !f.setpos(int64_t(pos))) return Status::io;
    Element e;
    Status s = read_element(f, Form::ebml, pos, UINT64_MAX, &e);
    // A failed read can also look like the end of the data, so the handle is asked which it was.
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
        // Jumping to the end makes the call after an error return end, so a loop cannot stick on a
        // bad child.
        at_ = n_;
        return Status::malformed;
    }
    uint64_t data = at_ + h.len;
    // Subtracting avoids the wrap that data + h.size could suffer. With n_ 10 and data 4, a size
    // of 7 exceeds the 6 left.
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
    // cap must be at least 1. Longer text is cut to leave room for the terminator.
    size_t n = ch.size < cap - 1 ? size_t(ch.size) : cap - 1;
    std::memcpy(dst, ch.data, n);
    dst[n] = 0;
}

Status read_body(const File &f, const Elem &e, uint64_t limit, uint8_t **out) {
    *out = nullptr;
    // The second bound keeps the size within the int32_t count passed to read_exact.
    if (e.size > limit || e.size > 0x7FFFFFFF) return Status::malformed;
    // An empty element still gets one byte, so success always hands the caller a non-null buffer
    // to free.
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
