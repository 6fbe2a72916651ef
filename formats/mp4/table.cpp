// Sample tables through the core windowed table reader, opened with the
// header mode; entries come out as host-order u32 words.
#include <cstring>
#include <new>

#include "formats/mp4/context.h"

namespace kl::mp4 {

// Reads tables of big-endian u32 words through a cursor that keeps one window of entries loaded,
// and offers this as a C interface. The public open builds the reader inside the caller's own
// cursor storage; seek, read and close cast that storage back, so open has to come first.
int32_t tbl_open(TableCursor &tc, const keloff_io *io, const Table &t) {
    return tc.open(io, KELOFF_OPEN_HEADER, t) == Status::ok ? 0 : -1;
}

// A range check only: the cursor does not move, and n equal to the count is refused.
int32_t tbl_seek(TableCursor &tc, uint32_t n) { return n < tc.count() ? 0 : -1; }

// The sum of the u32 entries first .. first + n - 1, a window at a time.
int32_t tbl_sum(TableCursor &tc, uint32_t first, uint32_t n, uint64_t *sum) {
    uint64_t total = 0;
    // The loop below steps 4 bytes per entry.
    if (tc.span().entry_size != 4) return -1;
    while (n > 0) {
        const uint8_t *e = nullptr;
        Status st = tc.entry(first, &e);
        // Running past the table gives 1, other failures -1; *sum stays unwritten in both cases.
        if (st != Status::ok) return st == Status::end ? 1 : -1;
        // Entries left from first on: base 100, loaded 50 and first 120 leave 30.
        uint32_t in_window = tc.st.loaded - (first - tc.st.base);
        if (in_window > n) in_window = n;
        for (uint32_t i = 0; i < in_window; ++i) total += load_u32be(e + 4 * i);
        first += in_window;
        n -= in_window;
    }
    *sum = total;
    return 0;
}

void tbl_close(TableCursor &tc) { tc.close(); }

}  // namespace kl::mp4

using kl::mp4::TableCursor;

static_assert(sizeof(TableCursor) <= sizeof(smp4fds_tbl_cursor), "the public cursor holds the reader");
static_assert(alignof(TableCursor) <= alignof(smp4fds_tbl_cursor), "the public cursor is aligned for the reader");

namespace {

TableCursor *cursor_of(smp4fds_tbl_cursor *c) { return reinterpret_cast<TableCursor *>(c); }

}  // namespace

extern "C" {

KELOFF_API int32_t smp4fds_tbl_open(smp4fds_tbl_cursor *cursor, const keloff_io *io,
                                    const smp4fds_tbl_desc *descriptor) {
    if (!cursor || !io || !descriptor) return -1;
    // Cleared before the size check, so a refused size leaves zeroed storage.
    std::memset(cursor, 0, sizeof *cursor);
    if (descriptor->entry_size % 4) return -1;  // entries come out as whole words
    TableCursor *tc = new (cursor_of(cursor)) TableCursor;
    const kl::mp4::Table t = {descriptor->count, descriptor->pos, descriptor->entry_size};
    return kl::mp4::tbl_open(*tc, io, t);
}

KELOFF_API int32_t smp4fds_tbl_seek(smp4fds_tbl_cursor *cursor, uint32_t n) {
    return cursor ? kl::mp4::tbl_seek(*cursor_of(cursor), n) : -1;
}

KELOFF_API int32_t smp4fds_tbl_read(smp4fds_tbl_cursor *cursor, uint32_t *out, uint32_t n) {
    // Zero passes the multiple-of-4 test in open, so it is caught here.
    if (!cursor || !out || cursor_of(cursor)->span().entry_size == 0) return -1;
    return kl::mp4::tbl_read(*cursor_of(cursor), out, n);
}

KELOFF_API void smp4fds_tbl_close(smp4fds_tbl_cursor *cursor) {
    if (cursor) kl::mp4::tbl_close(*cursor_of(cursor));
}

}
