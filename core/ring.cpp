/*
 * Buffers a file in a power-of-two ring, so small reads and peeks can be served from memory. The
 * file handle stands just after the last buffered byte, so the reader's own position is the
 * handle's position minus the unread bytes; skip, getpos and setpos rely on that. Consumers move
 * rd, refills move wr, and both wrap by masking with size - 1. Since rd == wr means empty, one
 * byte must stay free. Once eof is set, ring_fill reads nothing until a setpos clears it. After
 * ring_create returns 0 or 1, ring_delete must release the handle and the buffer.
 */
#include "core/ring.h"

#include <cstring>

#include "core/alloc.h"
#include "core/cursor.h"

namespace kl {

namespace {

// The handle as a File (the record holds only the handle, so it can be copied).
File file(const Ring &r) { return File{&r.io, r.handle}; }

// Reads up to n bytes at wr (n never crosses the end of the ring).
// Nothing more arrives: the end of the file, or a failing callback.
void stop(Ring &r, const File &f) { r.eof = f.failed() ? kRingFailed : 1; }

void read_at_wr(Ring &r, uint32_t n) {
    File f = file(r);
    int32_t got = f.read(r.buffer + r.wr, int32_t(n));
    if (got <= 0) {
        stop(r, f);
        return;
    }
    // A short read just moves wr less far, and the next fill goes on from there. The mask turns a
    // wr that reaches the end of the ring into 0.
    r.wr = (r.wr + uint32_t(got)) & (r.size - 1);
}

// Empties the ring and loads it from file position `pos`: the handle is set
// to `at` and `n` bytes are read into the ring start, rd = pos - at.
int32_t reload(Ring &r, int64_t at, uint32_t rd, uint32_t n) {
    // Emptied before the seek, so that a failing seek or read leaves no bytes from the old
    // position to be taken for the new one.
    r.rd = r.wr = 0;
    File f = file(r);
    if (!f.setpos(at)) {
        r.eof = kRingFailed;
        return 1;
    }
    int32_t got = f.read(r.buffer, int32_t(n));
    if (got <= 0) {
        stop(r, f);
        return 1;
    }
    r.wr = uint32_t(got);
    // The file may end before the wanted offset; rd then stops at wr and the ring is empty instead
    // of holding a bogus run.
    r.rd = rd < r.wr ? rd : r.wr;
    ring_fill(r);
    return 0;
}

}  // namespace

int32_t ring_create(Ring &r, const keloff_io *io, int32_t mode, uint32_t hint, uint32_t first) {
    std::memset(static_cast<void *>(&r), 0, sizeof r);
    if (!io || !io->open) return -4;
    r.io = *io;
    File f;
    if (!f.open(&r.io, mode, hint)) return -4;
    r.handle = f.fh;
    // The size must stay a power of two for the index masks. A hint of 4096 gives 8192, a hint of
    // 5000 gives 16384.
    uint32_t size = 8192;
    while (size <= hint + 4095 && size < (1u << 30)) size *= 2;
    r.size = size;
    r.buffer = static_cast<uint8_t *>(kl::alloc(size));
    if (!r.buffer) {
        file(r).close();
        r.handle = 0;
        return -1;
    }
    // A read that filled the whole ring would wrap wr to 0, equal to rd, and the ring would look
    // empty.
    if (first > size - 1) first = size - 1;
    int32_t got = f.read(r.buffer, int32_t(first));
    if (got <= 0) {
        stop(r, f);
        // The handle and buffer are kept here, unlike on the -1 path, so the caller still has to
        // call ring_delete.
        return 1;
    }
    r.wr = uint32_t(got) & (size - 1);
    return 0;
}

void ring_delete(Ring &r) {
    if (r.handle) file(r).close();
    r.handle = 0;
    kl::free(r.buffer);
    r.buffer = nullptr;
    r.rd = r.wr = 0;
}

// With size 8192, rd 8000 and wr 100, the unread bytes wrap: 100 + 8192 - 8000 = 292.
uint32_t ring_available(const Ring &r) { return r.rd <= r.wr ? r.wr - r.rd : r.wr + r.size - r.rd; }

// Reads at most one piece per call, and none when fewer than 4097 bytes are free, so callers must
// check ring_available afterwards. With wr at 1000 in an 8192-byte ring that has room, the piece
// is 3096 bytes and brings wr to 4096.
void ring_fill(Ring &r) {
    if (r.eof || !r.buffer) return;
    if (r.rd <= r.wr) {
        uint32_t run = r.size - r.wr;
        if (run + r.rd < kRingPiece + 1) return;
        // Up to the next 4096-byte boundary of the ring (which keeps one byte
        // free when rd is 0: the ring never fills completely).
        uint32_t n = ((run - 1) & (kRingPiece - 1)) + 1;
        if (r.rd == 0 && n == run) n -= 1;
        if (n) read_at_wr(r, n);
    } else {
        // The free gap lies between wr and rd. Asking for one byte more than the piece keeps wr
        // from catching up with rd, and the read ends before the end of the ring.
        if (r.rd - r.wr < kRingPiece + 1) return;
        read_at_wr(r, kRingPiece);
    }
}

uint8_t ring_peek1(Ring &r, uint32_t i) {
    ring_fill(r);
    if (i >= ring_available(r)) return 0;  // not i + 1: an index near the top would wrap
    return r.buffer[(r.rd + i) & (r.size - 1)];
}

uint8_t ring_read1(Ring &r) {
    ring_fill(r);
    if (ring_available(r) < 1) return 0;
    uint8_t v = r.buffer[r.rd];
    r.rd = (r.rd + 1) & (r.size - 1);
    return v;
}

uint32_t ring_peek4(Ring &r, uint32_t i) {
    ring_fill(r);
    const uint32_t have = ring_available(r);
    // The test for 4 bytes comes first because have - 4 would wrap below zero.
    if (have < 4 || i > have - 4) return 0;
    const uint32_t at = (r.rd + i) & (r.size - 1);
    if (at <= r.size - 4) return load_u32be(r.buffer + at);  // the common case: no wrap inside
    uint32_t v = 0;
    for (uint32_t k = 0; k < 4; ++k) v = v << 8 | r.buffer[(at + k) & (r.size - 1)];
    return v;
}

uint32_t ring_read4(Ring &r) {
    ring_fill(r);
    if (ring_available(r) < 4) {
        r.rd = r.wr;
        return 0;
    }
    uint32_t v = ring_peek4(r, 0);
    r.rd = (r.rd + 4) & (r.size - 1);
    return v;
}

uint32_t ring_read(Ring &r, void *dst, uint32_t n) {
    auto *out = static_cast<uint8_t *>(dst);
    uint32_t done = 0;
    // Each pass copies one contiguous run, so bytes that wrap take a second pass. The refill
    // inside the loop lets n exceed the ring size; a result below n means that the bytes ran out.
    while (done < n) {
        ring_fill(r);
        uint32_t avail = ring_available(r);
        if (avail == 0) break;
        uint32_t run = r.rd <= r.wr ? r.wr - r.rd : r.size - r.rd;  // contiguous
        uint32_t take = n - done < run ? n - done : run;
        std::memcpy(out + done, r.buffer + r.rd, take);
        r.rd = (r.rd + take) & (r.size - 1);
        done += take;
    }
    return done;
}

uint32_t ring_peek_at(const Ring &r, uint32_t from, void *dst, uint32_t n) {
    const uint32_t avail = ring_available(r);
    if (from >= avail) return 0;
    if (n > avail - from) n = avail - from;
    const uint32_t at = (r.rd + from) & (r.size - 1);
    const uint32_t first = n < r.size - at ? n : r.size - at;  // up to the end of the ring
    auto *out = static_cast<uint8_t *>(dst);
    std::memcpy(out, r.buffer + at, first);
    if (n > first) std::memcpy(out + first, r.buffer, n - first);  // the rest from its start
    return n;
}

uint32_t ring_peek(Ring &r, void *dst, uint32_t n) { return ring_peek_at(r, 0, dst, n); }

uint32_t ring_span(const Ring &r, uint32_t from, const uint8_t **p) {
    const uint32_t avail = ring_available(r);
    if (from >= avail) return 0;
    const uint32_t at = (r.rd + from) & (r.size - 1);
    const uint32_t run = r.size - at;
    *p = r.buffer + at;
    return avail - from < run ? avail - from : run;
}

int32_t ring_skip(Ring &r, uint64_t n) {
    uint32_t avail = ring_available(r);
    // Skipping exactly the available bytes does not count as inside the buffer: it goes on to the
    // reload, or returns 1 when eof is set.
    if (avail > n) {
        r.rd = (r.rd + uint32_t(n)) & (r.size - 1);
        ring_fill(r);
        return 0;
    }
    if (r.eof) {
        r.rd = r.wr;
        return 1;
    }
    int64_t handle = file(r).pos();
    if (handle < 0) {
        r.eof = kRingFailed;
        return 1;
    }
    // With the handle at 8192, 1000 bytes unread and n = 5000, the target is 12192: the reload
    // starts at 8192 with rd = 4000.
    int64_t target = handle - int64_t(avail) + int64_t(n);
    return reload(r, target & ~int64_t(kRingPiece - 1), uint32_t(target & (kRingPiece - 1)), kRingPiece);
}

int32_t ring_getpos(Ring &r, int64_t *pos) {
    int64_t handle = file(r).pos();
    if (handle < 0) return -1;
    *pos = handle - int64_t(ring_available(r));
    return 0;
}

int32_t ring_getsize(Ring &r, int64_t *size) {
    int64_t s = file(r).size();
    if (s < 0) return -1;
    *size = s;
    return 0;
}

namespace {

int32_t setpos(Ring &r, int64_t pos, bool aligned) {
    int64_t size = file(r).size();
    if (pos < 0) return 1;
    if (size < 0) {
        r.eof = kRingFailed;
        return 1;
    }
    if (pos > size) {
        file(r).setpos(size);
        r.rd = r.wr = 0;
        r.eof = 1;
        return 1;
    }
    // Cleared because the new position may have bytes after it even when the old one had reached
    // the end.
    r.eof = 0;
    int64_t handle = file(r).pos();
    uint32_t avail = ring_available(r);
    // The handle's own position is excluded, as no byte is buffered there. With the handle at 8192
    // and 3000 bytes unread, the range is 5192 to 8191, and position 6000 moves rd on by 808.
    if (handle >= 0 && pos >= handle - int64_t(avail) && pos < handle) {  // inside the buffered range
        r.rd = (r.rd + uint32_t(pos - (handle - int64_t(avail)))) & (r.size - 1);
        return 0;
    }
    if (aligned) return reload(r, pos & ~int64_t(kRingPiece - 1), uint32_t(pos & (kRingPiece - 1)), kRingPiece);
    // Reads from pos itself up to the next 4096-byte file boundary: for 5000 that is 3192 bytes,
    // ending at 8192.
    return reload(r, pos, 0, kRingPiece - uint32_t(pos & (kRingPiece - 1)));
}

}  // namespace

int32_t ring_setpos(Ring &r, int64_t pos) { return setpos(r, pos, true); }

int32_t ring_resize(Ring &r, uint32_t need) {
    uint32_t size = 8192;
    while (size <= uint64_t(need) + 4095 && size < (1u << 30)) size *= 2;
    if (size <= r.size) return 0;
    auto *grown = static_cast<uint8_t *>(kl::alloc(size));
    if (!grown) return -1;
    // The copy straightens wrapped bytes out from index 0, which is why rd becomes 0 and wr the
    // count. The old buffer is freed after it, and a failed allocation leaves the ring as it was.
    const uint32_t n = ring_peek_at(r, 0, grown, ring_available(r));
    kl::free(r.buffer);
    r.buffer = grown;
    r.size = size;
    r.rd = 0;
    r.wr = n;
    return 0;
}

// Fills until a call adds nothing, which happens when too little room is left or eof is set.
uint32_t ring_bytes_peek(Ring &r) {
    for (;;) {
        uint32_t before = ring_available(r);
        ring_fill(r);
        if (ring_available(r) == before) return before;
    }
}
int32_t ring_setpos_wo_align(Ring &r, int64_t pos) { return setpos(r, pos, false); }

}  // namespace kl
