// The element header decoder: one template over where the bytes come from
// (a file handle or a cursor), one branch per form.
#include "core/walk.h"

#include <cstring>

#include "core/checked.h"
#include "core/fourcc.h"

namespace kl {

namespace {

// The largest read asked for here is 24 bytes, so the cast to int32_t loses nothing.
struct FileBytes {
    const File &f;
    bool get(uint8_t *dst, uint32_t n) { return f.read_exact(dst, int32_t(n)); }
};

struct MemoryBytes {
    Cursor &c;
    // A short read leaves the cursor usable: the walk ends, the caller goes on.
    bool get(uint8_t *dst, uint32_t n) { return n <= c.remaining() && c.bytes(dst, n); }
};

// n is at most 8; with more, the first bytes would be shifted out.
uint64_t be(const uint8_t *p, uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Sets size, end, limit from the header length and the data size claimed;
// malformed when the end is beyond 2^64.
Status place(Element *e, uint64_t parent_limit, uint64_t tail, uint64_t pad) {
    // The sums are checked because the payload may be any 64-bit value from the input. tail counts
    // in both size and end, pad in end alone: a RIFF chunk at 100 with 5 data bytes has size 13
    // and end 114.
    uint64_t size, end;
    if (!add(uint64_t(e->header), e->payload, &size) || !add(size, tail, &size)) return Status::malformed;
    if (!add(e->start, size, &end) || !add(end, pad, &end)) return Status::malformed;
    e->size = size;
    e->end = end;
    e->limit = end < parent_limit ? end : parent_limit;
    return Status::ok;
}

// Reads in stages, since the first bytes tell how long the header is; reading ahead would leave
// the position inside the data. Clearing *e first makes the extras of the other forms read as 0.
template <class Bytes>
Status decode(Bytes &in, Form form, uint64_t start, uint64_t parent_limit, Element *e) {
    std::memset(e, 0, sizeof *e);
    e->start = start;
    uint8_t h[24];
    switch (form) {
    case Form::iso: {
        if (!in.get(h, 8)) return Status::end;
        uint64_t size = load_u32be(h);
        e->id = load_u32le(h + 4);
        e->header = 8;
        if (size == 1) {
            if (!in.get(h + 8, 8)) return Status::end;
            size = be(h + 8, 8);
            e->header = 16;
        } else if (size == 0) {
            // When start is at or past the parent's limit this gives 0, which the header check
            // below turns into malformed.
            size = parent_limit > start ? parent_limit - start : 0;  // to the end of the parent
            e->unknown_size = true;
        }
        // The size must cover the 16 bytes on top of the header read so far: 24, or 32 with a
        // 64-bit size. Otherwise they stay unread and count as data.
        if (e->id == fcc("uuid") && size >= e->header + 16u) {
            if (!in.get(e->ext, 16)) return Status::end;
            e->header += 16;
        }
        if (size < e->header) return Status::malformed;  // cannot be stepped over
        e->payload = size - e->header;
        return place(e, parent_limit, 0, 0);
    }
    case Form::riff: {
        if (!in.get(h, 8)) return Status::end;
        e->id = load_u32le(h);
        uint32_t size = load_u32le(h + 4);
        e->header = 8;
        if (e->id == fcc("RIFF") || e->id == fcc("LIST")) {
            if (size < 4) return Status::malformed;
            if (!in.get(h + 8, 4)) return Status::end;
            e->form = load_u32le(h + 8);
            e->header = 12;
            // The stored size includes the form type, which moves from data to header: a stored
            // 100 gives header 12 and payload 96, still 108 in all. Taking off 4 keeps the size
            // odd or even, so the pad below is right.
            size -= 4;
        }
        e->payload = size;
        return place(e, parent_limit, 0, size & 1);
    }
    case Form::ebml: {
        if (!in.get(h, 1)) return Status::end;
        uint32_t n = ebml_length(h[0]);
        if (n == 0 || n > 4) return Status::malformed;
        if (n > 1 && !in.get(h + 1, n - 1)) return Status::end;
        e->id = uint32_t(be(h, n));
        // The size field goes to h[4] whatever the ID's length, so the two never overlap and need
        // 12 bytes at most.
        if (!in.get(h + 4, 1)) return Status::end;
        uint32_t m = ebml_length(h[4]);
        if (m == 0) return Status::malformed;
        if (m > 1 && !in.get(h + 5, m - 1)) return Status::end;
        // Each byte of the field carries 7 value bits: 40 02 has m = 2 and mask 0x3FFF, giving 2.
        // With m at most 8 the shift is at most 56.
        uint64_t value = be(h + 4, m) & ((uint64_t(1) << (7 * m)) - 1);  // marker bit removed
        e->header = n + m;
        if (value == (uint64_t(1) << (7 * m)) - 1) {
            e->unknown_size = true;
            uint64_t data = start + e->header;
            value = parent_limit > data ? parent_limit - data : 0;
        }
        e->payload = value;
        return place(e, parent_limit, 0, 0);
    }
    case Form::asf: {
        if (!in.get(h, 24)) return Status::end;
        std::memcpy(e->ext, h, 16);
        e->id = load_u32le(h);
        uint64_t size = uint64_t(load_u32le(h + 16)) | uint64_t(load_u32le(h + 20)) << 32;
        e->header = 24;
        if (size < 24) return Status::malformed;
        e->payload = size - 24;
        return place(e, parent_limit, 0, 0);
    }
    case Form::rm: {
        if (!in.get(h, 10)) return Status::end;
        e->id = load_u32le(h);
        uint32_t size = load_u32be(h + 4);
        e->rm_version = load_u16be(h + 8);
        e->header = 10;
        if (size < 10) return Status::malformed;
        e->payload = size - 10;
        return place(e, parent_limit, 0, 0);
    }
    case Form::flv: {
        if (!in.get(h, 11)) return Status::end;
        e->id = h[0];
        e->payload = be(h + 1, 3);
        // The fourth byte is the highest, not the lowest: 00 00 10 01 gives 0x01000010.
        e->timestamp = uint32_t(be(h + 4, 3)) | uint32_t(h[7]) << 24;
        e->stream_id = uint32_t(be(h + 8, 3));
        e->header = 11;
        // The 4 bytes of the trailing tag size count in size and end but not in payload: 100 data
        // bytes give size 115.
        return place(e, parent_limit, 4, 0);
    }
    }
    return Status::malformed;
}

// Must follow read_element directly, once per box, with the position still just after the header.
// Four bytes pass from payload to header, so size, end and limit stay right.
template <class Bytes>
Status full_box(Bytes &in, Element *e) {
    if (e->payload < 4) return Status::malformed;
    uint8_t vf[4];
    if (!in.get(vf, 4)) return Status::end;
    e->version = vf[0];
    e->flags = uint32_t(vf[1]) << 16 | uint32_t(vf[2]) << 8 | vf[3];
    e->header += 4;
    e->payload -= 4;
    return Status::ok;
}

}  // namespace

int32_t ebml_number(const uint8_t *p, size_t n, uint32_t max_len, uint64_t *v) {
    if (n == 0) return 0;
    uint32_t len = ebml_length(p[0]);
    // Judged before the byte count, so an invalid first byte gives -1 even when too few bytes
    // remain.
    if (len == 0 || len > 8 || len > max_len) return -1;
    if (n < len) return 0;
    // Drops the marker bit and the zeros before it; for 8 bytes the mask is 0 and the first byte
    // adds nothing. An all-ones value is returned as it is, for the caller to recognise.
    uint64_t x = p[0] & (0xFFu >> len);
    for (uint32_t i = 1; i < len; ++i) x = x << 8 | p[i];
    *v = x;
    return int32_t(len);
}

int32_t ebml_header_any(const uint8_t *p, size_t n, EbmlHeader *h) {
    if (n == 0) return 0;
    uint32_t id_len = ebml_length(p[0]);
    if (id_len == 0 || id_len > 4) return -1;
    // At least one byte of the size field must follow the ID. For 1A 45 DF A3 9F the ID takes 4
    // bytes and the size 1, giving size 0x1F and length 5.
    if (n <= id_len) return 0;
    uint64_t size = 0;
    int32_t m = ebml_number(p + id_len, n - id_len, 8, &size);
    if (m <= 0) return m;
    h->id = uint32_t(be(p, id_len));
    h->size = size;
    // Unlike in decode, size keeps the all-ones value, so callers must look at unknown before
    // using it.
    h->unknown = size == (uint64_t(1) << (7 * uint32_t(m))) - 1;
    h->len = id_len + uint32_t(m);
    return int32_t(h->len);
}

Status read_element(const File &f, Form form, uint64_t start, uint64_t parent_limit, Element *e) {
    FileBytes in{f};
    return decode(in, form, start, parent_limit, e);
}

Status read_element(Cursor &c, Form form, uint64_t base, uint64_t parent_limit, Element *e) {
    MemoryBytes in{c};
    const std::size_t at = c.pos();
    Status s = decode(in, form, base + at, parent_limit, e);
    // A staged decode may fail after its first reads succeeded, so the cursor goes back to the
    // element's start. The file overload does not rewind.
    if (s != Status::ok) c.seek(at);  // nothing consumed
    return s;
}

Status read_full_box(const File &f, Element *e) {
    FileBytes in{f};
    return full_box(in, e);
}

Status read_full_box(Cursor &c, Element *e) {
    MemoryBytes in{c};
    return full_box(in, e);
}

}  // namespace kl
