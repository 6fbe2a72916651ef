// The EBML readers exported as building blocks: thin adapters over the
// family's one header decoder.
#include "core/io.h"
#include "formats/mkv/ebml.h"
#include "keloff_mkv.h"

using namespace kl::mkv;
using kl::Status;

namespace {

// Reads one EBML-coded field byte by byte through the record: its value
// (marker removed unless keep_marker) and its length.
bool read_field(const keloff_io *io, keloff_fh fh, uint32_t max_len, bool keep_marker, uint64_t *v, uint32_t *len) {
    if (!io || !fh || !io->read) return false;
    kl::File f{io, fh};
    uint8_t b[8];
    // A first byte of 0 has no marker bit, so the length would pass 8; refusing it here also keeps
    // n within the 8 bytes of b.
    if (!f.read_exact(b, 1) || b[0] == 0) return false;
    uint32_t n = clz8(b[0]) + 1;
    if (n > max_len) return false;
    if (n > 1 && !f.read_exact(b + 1, int32_t(n - 1))) return false;
    // The mask clears the marker and the zero bits before it: 0x40 0x02 has n 2 and mask 0x3F,
    // giving 2, or 0x4002 with the marker kept.
    uint64_t x = keep_marker ? b[0] : b[0] & (0xFFu >> n);
    for (uint32_t i = 1; i < n; ++i) x = x << 8 | b[i];
    *v = x;
    *len = n;
    return true;
}

// The header at the handle's position, through the one element decoder.
int32_t id_and_size(const keloff_io *io, keloff_fh fh, uint32_t *id, uint64_t *size) {
    if (!io || !fh || !io->read || !io->getpos || !id || !size) return -1;
    kl::File f{io, fh};
    int64_t at = f.pos();
    if (at < 0) return -1;
    Header h;
    Status s = read_header(f, uint64_t(at), &h);
    // End, malformed and io all become -1, and the outputs are written only once a header was
    // read.
    if (s != Status::ok) return -1;
    *id = h.id;
    *size = h.size;
    return 0;
}

}  // namespace

extern "C" {

KELOFF_API uint32_t smkvd_get_clz(uint8_t byte) { return clz8(byte); }

KELOFF_API uint64_t smkvd_b2v_u64(const uint8_t *bytes, uint32_t n) {
    // be_uint keeps the last 8 bytes of a longer run; the cap makes it the first 8 instead. A null
    // pointer gives 0.
    return bytes ? be_uint(bytes, n > 8 ? 8 : n) : 0;
}

KELOFF_API uint32_t smkvd_b2v_u32(const uint8_t *bytes, uint32_t n) {
    // Capped the same way: 01 02 03 04 05 with n 5 gives 0x01020304, where a cast of all five
    // would give 0x02030405.
    return bytes ? uint32_t(be_uint(bytes, n > 4 ? 4 : n)) : 0;
}

KELOFF_API int32_t smkvd_ebml_get_len64(const keloff_io *io, keloff_fh fh, uint64_t *size) {
    uint64_t v;
    uint32_t n;
    if (!size || !read_field(io, fh, 8, false, &v, &n)) return -1;
    *size = v;
    return 0;
}

KELOFF_API int32_t smkvd_ebml_get_len32_rel(const keloff_io *io, keloff_fh fh, uint32_t *size, uint32_t *field) {
    uint64_t v;
    uint32_t n;
    // Four bytes carry at most 28 value bits, so the cast below loses nothing.
    if (!size || !read_field(io, fh, 4, false, &v, &n)) return -1;
    *size = uint32_t(v);
    if (field) *field = n;
    return 0;
}

KELOFF_API int32_t smkvd_ebml_get_len32(const keloff_io *io, keloff_fh fh, uint32_t *size) {
    return smkvd_ebml_get_len32_rel(io, fh, size, nullptr);
}

KELOFF_API int32_t smkvd_ebml_get_id_len64(const keloff_io *io, keloff_fh fh, uint32_t *id, uint64_t *size) {
    return id_and_size(io, fh, id, size);
}

KELOFF_API int32_t smkvd_ebml_get_id_len32(const keloff_io *io, keloff_fh fh, uint32_t *id, uint32_t *size) {
    uint64_t v;
    if (!size || id_and_size(io, fh, id, &v) != 0) return -1;
    *size = uint32_t(v);
    return 0;
}

KELOFF_API int32_t smkvd_ebml_get_id_len64_buff(const uint8_t *bytes, uint32_t available, uint32_t *id,
                                                uint64_t *size) {
    if (!bytes || !id || !size) return -1;
    Header h;
    int32_t r = decode_header(bytes, available, &h);
    // A header cut short (0) and an invalid one both give -1; otherwise the data begins at bytes
    // plus the returned length.
    if (r <= 0) return -1;
    *id = h.id;
    *size = h.size;
    return r;
}

}  // extern "C"
