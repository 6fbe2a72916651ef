// The exported in-memory payload reader. Reads are bounds-checked against
// the end pointer; the bit reader keeps its offset inside the current byte.
#include <cstring>

#include "core/alloc.h"
#include "core/io.h"
#include "keloff_mp4.h"

namespace {

uint64_t left(const smp4fd_rdbuf *b) { return b->cursor && b->end > b->cursor ? uint64_t(b->end - b->cursor) : 0; }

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

int64_t be(smp4fd_rdbuf *b, uint32_t n) {
    if (!b || left(b) < n) return -1;
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = v << 8 | b->cursor[i];
    b->cursor += n;
    b->bit = 0;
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
    if (!buf || left(buf) < n) return -1;
    if (dest && n) std::memcpy(dest, buf->cursor, n);
    buf->cursor += n;
    buf->bit = 0;
    return 0;
}

KELOFF_API int32_t smp4fd_rdbuf_byte(smp4fd_rdbuf *buf) { return int32_t(be(buf, 1)); }
KELOFF_API int32_t smp4fd_rdbuf_int16(smp4fd_rdbuf *buf) { return int32_t(be(buf, 2)); }
KELOFF_API int32_t smp4fd_rdbuf_int24(smp4fd_rdbuf *buf) { return int32_t(be(buf, 3)); }
KELOFF_API int64_t smp4fd_rdbuf_int32(smp4fd_rdbuf *buf) { return be(buf, 4); }

KELOFF_API int32_t smp4fd_rdbuf_bits(smp4fd_rdbuf *buf, uint32_t n, uint32_t *out) {
    if (!buf || !out || n == 0 || n > 32) return -1;
    if (uint64_t(n) + buf->bit > left(buf) * 8) return -1;
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) {
        v = v << 1 | ((*buf->cursor >> (7 - buf->bit)) & 1);
        if (++buf->bit == 8) {
            buf->bit = 0;
            ++buf->cursor;
        }
    }
    *out = uint32_t(v);
    return 0;
}
}
