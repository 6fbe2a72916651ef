/*
 * Serves the caller I/O record from a byte vector, logging calls and applying the faults a test
 * has set. Opening finds the MemIo through user9 and returns the address of a new handle record;
 * the other callbacks start from that handle and reach the shared bytes, log and faults through
 * its owner. Handles keep separate positions, but a write through one is seen by all. The MemIo
 * must outlive the handles it gives out.
 */
#include "tests/support/memio.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kt {

MemIo::MemIo(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
    rec_.open = s_open;
    rec_.close = s_close;
    rec_.read = s_read;
    rec_.write = s_write;
    rec_.getpos = s_getpos;
    rec_.setpos = s_setpos;
    rec_.skip = s_skip;
    rec_.getsize = s_getsize;
    rec_.query = s_query;
    rec_.user9 = reinterpret_cast<uintptr_t>(this);
}

MemIo::Handle *MemIo::handle(keloff_fh fh) { return reinterpret_cast<Handle *>(fh); }
MemIo *MemIo::self(keloff_fh fh) { return handle(fh)->owner; }

keloff_fh MemIo::s_open(const keloff_io *io, int32_t mode, uintptr_t hint) {
    MemIo *m = reinterpret_cast<MemIo *>(io->user9);
    ++m->open_attempts_;
    // Attempts are counted apart from handles, so a failed open uses up an attempt but no handle
    // number. With fail_open_at = 2, the third attempt gets handle 2.
    if (m->fail_open_at == m->open_attempts_) {
        m->calls.push_back({OPEN, 0, mode, int64_t(hint)});
        return 0;
    }
    m->handles_.push_back(Handle{m, int(m->handles_.size()) + 1});
    // The address of this element becomes the caller's handle. A deque keeps it valid when later
    // opens append more, where a growing vector would move it.
    Handle &h = m->handles_.back();
    m->calls.push_back({OPEN, h.number, mode, int64_t(hint)});
    return reinterpret_cast<keloff_fh>(&h);
}

void MemIo::s_close(keloff_fh fh) {
    Handle *h = handle(fh);
    h->owner->calls.push_back({CLOSE, h->number});
    // The record stays in the deque after closing, so handle numbers are not reused and opens()
    // can still count it.
    h->open = false;
}

int32_t MemIo::s_read(keloff_fh fh, void *dst, int32_t n) {
    Handle *h = handle(fh);
    MemIo *m = h->owner;
    int64_t end = int64_t(m->data.size());
    if (m->read_limit >= 0) end = std::min(end, m->read_limit);
    // A position at or past the end leaves nothing available, so the read returns 0 and not an
    // error.
    int64_t avail = std::max<int64_t>(0, end - h->pos);
    int64_t want = std::max<int32_t>(0, n);
    // The test uses the requested count, even where the data ends sooner. With fail_read_at = 100,
    // a read of 10 at position 90 succeeds, while a read of 11 returns -1 and leaves the position
    // alone.
    if (m->fail_read_at >= 0 && want > 0 && h->pos + want > m->fail_read_at) {
        m->calls.push_back({READ, h->number, n, -1});
        return -1;
    }
    // With short_read_at = 100, a read of 20 at position 90 gives 10 bytes. The fault then
    // switches itself off, so the next read carries on from 100.
    if (m->short_read_at >= 0 && h->pos < m->short_read_at && h->pos + want > m->short_read_at) {
        want = m->short_read_at - h->pos;
        m->short_read_at = -1;
    }
    int64_t got = std::min(want, avail);
    if (got > 0) std::memcpy(dst, m->data.data() + h->pos, size_t(got));
    h->pos += got;
    m->calls.push_back({READ, h->number, n, got});
    return int32_t(got);
}

int32_t MemIo::s_write(keloff_fh fh, const void *src, int32_t n) {
    Handle *h = handle(fh);
    MemIo *m = h->owner;
    if (m->fail_write || n < 0) {
        m->calls.push_back({WRITE, h->number, n, 0});
        return 0;
    }
    // Writing past the end grows the file, and resize fills any gap before the position with
    // zeros. This must come before data() is taken, since growing can move the bytes.
    if (size_t(h->pos) + size_t(n) > m->data.size()) m->data.resize(size_t(h->pos) + size_t(n));
    std::memcpy(m->data.data() + h->pos, src, size_t(n));
    h->pos += n;
    m->calls.push_back({WRITE, h->number, n, n});
    return n;
}

int32_t MemIo::s_getpos(keloff_fh fh, int64_t *pos) {
    Handle *h = handle(fh);
    h->owner->calls.push_back({GETPOS, h->number, h->pos});
    if (h->owner->fail_getpos) return -1;
    *pos = h->pos;
    return 0;
}

int32_t MemIo::s_setpos(keloff_fh fh, const int64_t *pos) {
    Handle *h = handle(fh);
    h->owner->calls.push_back({SETPOS, h->number, *pos});
    // Only negative positions are refused. One past the end is accepted, as a seek in a real file
    // would be.
    if (h->owner->fail_setpos || *pos < 0) return -1;
    h->pos = *pos;
    return 0;
}

int32_t MemIo::s_skip(keloff_fh fh, const int64_t *n) {
    Handle *h = handle(fh);
    h->owner->calls.push_back({SKIP, h->number, *n});
    if (h->owner->fail_skip || h->pos + *n < 0) return -1;
    h->pos += *n;
    return 0;
}

int32_t MemIo::s_getsize(keloff_fh fh, int64_t *size) {
    Handle *h = handle(fh);
    h->owner->calls.push_back({GETSIZE, h->number});
    if (h->owner->fail_getsize) return -1;
    *size = int64_t(h->owner->data.size());
    return 0;
}

int32_t MemIo::s_query(keloff_fh fh, int32_t code, int32_t *answer) {
    Handle *h = handle(fh);
    h->owner->calls.push_back({QUERY, h->number, code});
    *answer = h->owner->query_answer;
    return 0;
}

int MemIo::opens() const { return int(handles_.size()); }

int MemIo::open_handles() const {
    return int(std::count_if(handles_.begin(), handles_.end(), [](const Handle &h) { return h.open; }));
}

int MemIo::count(int slot) const {
    return int(std::count_if(calls.begin(), calls.end(), [slot](const Call &c) { return c.slot == slot; }));
}

int64_t MemIo::bytes_read() const {
    int64_t n = 0;
    for (const Call &c : calls)
        if (c.slot == READ) n += c.b;
    return n;
}

std::vector<int32_t> MemIo::open_modes() const {
    std::vector<int32_t> modes;
    // Failed opens are logged too, so this can return more modes than opens() counts.
    for (const Call &c : calls)
        if (c.slot == OPEN) modes.push_back(int32_t(c.a));
    return modes;
}

std::vector<uint8_t> read_data_file(const std::string &name) {
    // A file that cannot be opened gives an empty vector, with no error of its own.
    std::ifstream f(std::string(KELOFF_TEST_DATA) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace kt
