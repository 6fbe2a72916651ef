// An in-memory caller I/O record for tests. Every open gives an independent
// handle with its own position over the same bytes; every call is logged;
// faults can be injected.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "keloff_core.h"

namespace kt {

enum Slot { OPEN = 0, CLOSE, READ, WRITE, GETPOS, SETPOS, SKIP, GETSIZE, QUERY };

struct Call {
    int slot;
    int handle;       // 1-based handle number, 0 for a failed open
    int64_t a = 0;    // open: mode; read/write: count; setpos: position; skip: count; query: code
    int64_t b = 0;    // open: hint; read/write: bytes done
};

class MemIo {
public:
    explicit MemIo(std::vector<uint8_t> bytes = {});
    MemIo(const MemIo &) = delete;
    MemIo &operator=(const MemIo &) = delete;

    // The record to hand to a create function. user9 points back here.
    const keloff_io *io() const { return &rec_; }
    keloff_io *mutable_io() { return &rec_; }

    std::vector<uint8_t> data;  // the file; writes land here too

    // Faults.
    int fail_open_at = 0;          // open number k (1-based) returns 0
    int64_t read_limit = -1;       // no byte at or beyond this offset can be read
    int64_t short_read_at = -1;    // a read that crosses this offset stops there once
    int64_t fail_read_at = -1;     // a read that would reach a byte at or beyond this offset returns -1
    bool fail_getpos = false;
    bool fail_setpos = false;
    bool fail_skip = false;
    bool fail_getsize = false;
    bool fail_write = false;
    int32_t query_answer = 0;
    void remove_query() { rec_.query = nullptr; }

    // What happened.
    std::vector<Call> calls;
    int opens() const;             // successful opens
    int open_handles() const;      // opened and not yet closed
    int count(int slot) const;
    int64_t bytes_read() const;    // total bytes delivered by read
    std::vector<int32_t> open_modes() const;
    void clear_log() { calls.clear(); }

private:
    struct Handle {
        MemIo *owner;
        int number;
        int64_t pos = 0;
        bool open = true;
    };
    static MemIo *self(keloff_fh fh);
    static Handle *handle(keloff_fh fh);
    static keloff_fh s_open(const keloff_io *io, int32_t mode, uintptr_t hint);
    static void s_close(keloff_fh fh);
    static int32_t s_read(keloff_fh fh, void *dst, int32_t n);
    static int32_t s_write(keloff_fh fh, const void *src, int32_t n);
    static int32_t s_getpos(keloff_fh fh, int64_t *pos);
    static int32_t s_setpos(keloff_fh fh, const int64_t *pos);
    static int32_t s_skip(keloff_fh fh, const int64_t *n);
    static int32_t s_getsize(keloff_fh fh, int64_t *size);
    static int32_t s_query(keloff_fh fh, int32_t code, int32_t *answer);

    keloff_io rec_{};
    int open_attempts_ = 0;
    std::deque<Handle> handles_;
};

// Reads a whole file from tests/data.
std::vector<uint8_t> read_data_file(const std::string &name);

}  // namespace kt
