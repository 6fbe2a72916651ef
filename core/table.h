// An on-file table of fixed-size entries (sample tables, idx1 and ASF
// index entries, INDX records, ...) read on demand through a window: the
// reader has its own file handle, or borrows one the caller already has
// open; consecutive entries come from the window, an entry outside it loads
// the window from there, so reads in any order are correct and reads in
// order cost one callback per window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/io.h"
#include "core/status.h"

namespace kl {

// Where a table's entries are in the file.
struct TableSpan {
    uint32_t count;
    uint64_t pos;  // first entry
    uint32_t entry_size;
};

// The reader's state; the window bytes are kept beside it (TableReader).
struct TableState {
    TableSpan table;
    uint32_t window_entries;
    uint32_t base;     // entry number of window[0]
    uint32_t loaded;   // entries in the window
    uint32_t file_at;  // entry the handle's position is at (UINT32_MAX: unknown)
    File file;                // the reader's own handle (table_open)
    const File *borrowed;     // or the caller's (table_borrow), never closed here
    bool keep_position;       // borrowed: each load puts the handle's position back
};

Status table_open(TableState &st, uint8_t *window, uint32_t window_bytes, const keloff_io *io, int32_t mode,
                  const TableSpan &t);
// The same over a handle the caller has open and keeps (it must outlive the
// reader; a failed read shows in its failure flag). Nothing is read until an
// entry is asked for. Others may move the handle between loads, so every
// load sets its position; with keep_position the position is put back
// after the load (a stream handle reading frames between index reads).
// malformed: an entry size of 0 or over the window.
Status table_borrow(TableState &st, uint8_t *window, uint32_t window_bytes, const File &f, const TableSpan &t,
                    bool keep_position);
// Loads the window with the entries from n on (n < count).
bool table_load(TableState &st, uint8_t *window, uint32_t n);
void table_close(TableState &st);

// Entry n's bytes (entry_size of them, valid until the next read): ok, end
// when there is no entry n, io when the file fails. An entry in the window
// costs no call.
inline Status table_entry(TableState &st, uint8_t *window, uint32_t n, const uint8_t **entry) {
    if (n >= st.table.count) return Status::end;
    if (!(st.loaded && n >= st.base && n - st.base < st.loaded) && !table_load(st, window, n)) return Status::io;
    *entry = window + std::size_t(n - st.base) * st.table.entry_size;
    return Status::ok;
}

// A reader with a window of WindowBytes (at least one entry's size).
template <uint32_t WindowBytes>
struct TableReader {
    TableState st;
    uint8_t window[WindowBytes];

    // Opens the reader's own handle (mode as the family opens tables) and
    // loads the first window. malformed: an entry size of 0 or over the
    // window; io: the open or the first read failed (the reader is closed).
    Status open(const keloff_io *io, int32_t mode, const TableSpan &t) {
        return table_open(st, window, WindowBytes, io, mode, t);
    }
    Status borrow(const File &f, const TableSpan &t, bool keep_position) {
        return table_borrow(st, window, WindowBytes, f, t, keep_position);
    }
    Status entry(uint32_t n, const uint8_t **e) { return table_entry(st, window, n, e); }
    void close() { table_close(st); }
    uint32_t count() const { return st.table.count; }
    const TableSpan &span() const { return st.table; }
};

}  // namespace kl
