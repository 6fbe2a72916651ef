// Calls through the caller I/O record. Families never index slots or repeat
// the "fewer bytes than asked" test themselves.
#pragma once

#include <cstdint>
#include <cstring>

#include "keloff_core.h"

namespace kl {

// One open file handle with the record it was opened through.
struct File {
    const keloff_io *io = nullptr;
    keloff_fh fh = 0;
    mutable bool failed_ = false;

    bool is_open() const { return fh != 0; }

    // Opens through slot 0; false when the callback returns 0.
    bool open(const keloff_io *rec, int32_t mode, uintptr_t hint = 0) {
        io = rec;
        failed_ = false;
        fh = rec->open ? rec->open(rec, mode, hint) : 0;
        return fh != 0;
    }
    void close() {
        if (fh && io->close) io->close(fh);
        fh = 0;
    }

    // Bytes read (0..count); a short count means end of file or failure,
    // told apart by failed().
    int32_t read(void *dst, int32_t count) const {
        if (count <= 0) return 0;
        int32_t got = io->read(fh, dst, count);
        if (got < 0) {
            failed_ = true;
            return 0;
        }
        return got > count ? count : got;
    }
    // True once a read callback has returned a failure on this handle: a
    // short read after it is not the end of the file, and whatever stops for
    // want of bytes reports an I/O error instead of an end.
    bool failed() const { return failed_; }
    // True only when all count bytes arrived.
    bool read_exact(void *dst, int32_t count) const { return read(dst, count) == count; }

    bool write_exact(const void *src, int32_t count) const {
        return count <= 0 || io->write(fh, src, count) == count;
    }

    // Current position, or -1 when the callback fails.
    int64_t pos() const {
        int64_t p = 0;
        if (io->getpos(fh, &p) != 0) return -1;
        return p;
    }
    bool setpos(int64_t p) const { return io->setpos(fh, &p) == 0; }
    bool skip(int64_t n) const { return io->skip(fh, &n) == 0; }
    // File size, or -1 when the callback fails.
    int64_t size() const {
        int64_t s = 0;
        if (io->getsize(fh, &s) != 0) return -1;
        return s;
    }
    // Slot 8 may be null: false then, and nothing is called.
    bool query(int32_t code, int32_t *answer) const {
        return io->query && io->query(fh, code, answer) == 0;
    }

    bool read_u8(uint8_t *v) const { return read_exact(v, 1); }
    bool read_u32le(uint32_t *v) const {
        uint8_t b[4];
        if (!read_exact(b, 4)) return false;
        *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        return true;
    }
    bool read_u32be(uint32_t *v) const {
        uint8_t b[4];
        if (!read_exact(b, 4)) return false;
        *v = uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[0]) << 24;
        return true;
    }
};

}  // namespace kl
