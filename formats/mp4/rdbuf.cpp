// The exported in-memory payload reader: a thin record over the core
// cursor (bytes) and the common bit reader (bits). Every read is checked
// against the end pointer; the bit offset stays inside the current byte.
#include <cstring>

#include "core/alloc.h"
#include "core/cursor.h"
#include "core/io.h"
#include "kelocmn.h"
#include "keloff_mp4.h"

namespace {

uint64_t left(const smp4fd_rdbuf *b) { return b->cursor && b->end > b->cursor ? uint64_t(b->end - b->cursor) : 0; }

// A cursor over what is left; after reading, `done` moves the record on.
kl::Cursor view(const smp4fd_rdbuf *b) { return kl::Cursor(b->cursor, std::size_t(left(b))); }
void done(smp4fd_rdbuf *b, const kl::Cursor &c) {
    b->cursor += c.pos();
    b->bit = 0;
}

// Space for n bytes: the inline buffer or a heap block of exactly n.
bool reserve(smp4fd_rdbuf *b, uint32_t n) {
    if (n <= sizeof b->inline_buf) {
        b->data = b->inline_buf;
    } else {
        b->data = static_cast<uint8_t *>(kl::alloc(n));
        if (!b->data) return false;
    }
    b->capacity = n;
    b->cursor = b->data;
    b->end = b->data + n;
    b->bit = 0;
    return true;
}

// A big-endian value of n (1..4) bytes, or -1 when fewer remain.
int64_t be(smp4fd_rdbuf *b, uint32_t n) {
    if (!b) return -1;
    kl::Cursor c = view(b);
    uint32_t v = n == 1 ? c.u8() : n == 2 ? c.u16be() : n == 3 ? c.u24be() : c.u32be();
    if (!c.ok()) return -1;
    done(b, c);
    return int64_t(v);
}

}  // namespace

extern "C" {

KELOFF_API void smp4fd_rdbuf_deinit(smp4fd_rdbuf *buf) {
    if (!buf) return;
    if (buf->data && buf->data != buf->inline_buf) kl::free(buf->data);
    std::memset(buf, 0, sizeof *buf);
}

KELOFF_API int32_t smp4fd_rdbuf_init(smp4fd_rdbuf *buf, uint32_t size, const keloff_io *io, keloff_fh file,
                                     int32_t clear) {
    if (!buf || !io) return -1;
    if (clear) std::memset(buf, 0, sizeof *buf);
    smp4fd_rdbuf_deinit(buf);
    if (size > 0x7FFFFFFF) return 1;
    if (!reserve(buf, size)) return -5;
    kl::File f{io, file};
    if (!f.read_exact(buf->data, int32_t(size))) {
        smp4fd_rdbuf_deinit(buf);
        return 1;
    }
    return 0;
}

KELOFF_API int32_t smp4fd_rdbuf_meminit(smp4fd_rdbuf *buf, uint32_t size, const void *data) {
    if (!buf || (!data && size)) return -1;
    std::memset(buf, 0, sizeof *buf);
    if (!reserve(buf, size)) return -1;
    if (size) std::memcpy(buf->data, data, size);
    return 0;
}

KELOFF_API int32_t smp4fd_rdbuf_eob(const smp4fd_rdbuf *buf) { return !buf || left(buf) == 0; }

KELOFF_API int32_t smp4fd_rdbuf_read(smp4fd_rdbuf *buf, void *dest, uint32_t n) {
    if (!buf) return -1;
    kl::Cursor c = view(buf);
    if (!(dest ? c.bytes(dest, n) : c.skip(n))) return -1;
    done(buf, c);
    return 0;
}

KELOFF_API int32_t smp4fd_rdbuf_byte(smp4fd_rdbuf *buf) { return int32_t(be(buf, 1)); }
KELOFF_API int32_t smp4fd_rdbuf_int16(smp4fd_rdbuf *buf) { return int32_t(be(buf, 2)); }
KELOFF_API int32_t smp4fd_rdbuf_int24(smp4fd_rdbuf *buf) { return int32_t(be(buf, 3)); }
KELOFF_API int64_t smp4fd_rdbuf_int32(smp4fd_rdbuf *buf) { return be(buf, 4); }

KELOFF_API int32_t smp4fd_rdbuf_bits(smp4fd_rdbuf *buf, uint32_t n, uint32_t *out) {
    if (!buf || !out || n == 0 || n > 32) return -1;
    const uint64_t avail = left(buf);
    if (uint64_t(n) + buf->bit > avail * 8) return -1;
    // At most the bytes the bits touch: the record may hold more than 4 GiB.
    const uint32_t span = uint32_t((buf->bit + n + 7) / 8);
    scmn_bsr r;
    scmn_bsr_init(&r, buf->cursor, span, 0);
    scmn_bsr_skip(&r, buf->bit);
    *out = scmn_bsr_read(&r, n);
    const uint64_t at = scmn_bsr_tell(&r);
    buf->cursor += at / 8;
    buf->bit = uint32_t(at % 8);
    return 0;
}
}
