// The windowed table reader.
#include "core/table.h"

#include <cstring>

#include "core/checked.h"

namespace kl {

// Needs n < count, or the subtraction below wraps. A failure before the read leaves the old window
// usable, as base and loaded are untouched.
bool table_load(TableState &st, uint8_t *window, uint32_t n) {
    const File &f = st.borrowed ? *st.borrowed : st.file;
    int64_t here = 0;
    if (st.keep_position && (here = f.pos()) < 0) return false;
    // Loads in order on the reader's own handle need no seek. For a borrowed handle file_at stays
    // UINT32_MAX, which no valid n equals, so each load seeks.
    if (st.file_at != n) {
        uint64_t pos;
        if (!kl::add(st.table.pos, uint64_t(n) * st.table.entry_size, &pos) || pos > uint64_t(INT64_MAX) ||
            !f.setpos(int64_t(pos)))
            return false;
        st.file_at = n;
    }
    uint32_t want = st.table.count - n;
    if (want > st.window_entries) want = st.window_entries;
    // The read overwrites the window, so it counts as empty until the read has succeeded.
    st.loaded = 0;
    bool ok = want != 0 && f.read_exact(window, int32_t(want * st.table.entry_size));
    // A borrowed handle may be moved by its owner before the next load.
    st.file_at = ok && !st.borrowed ? n + want : UINT32_MAX;
    // A position that cannot be put back fails the load even though the entries were read.
    if (st.keep_position && !f.setpos(here)) ok = false;
    if (!ok) return false;
    st.base = n;
    st.loaded = want;
    return true;
}

Status table_open(TableState &st, uint8_t *window, uint32_t window_bytes, const keloff_io *io, int32_t mode,
                  const TableSpan &t) {
    std::memset(static_cast<void *>(&st), 0, sizeof st);
    if (t.entry_size == 0 || t.entry_size > window_bytes) return Status::malformed;
    st.table = t;
    if (!st.file.open(io, mode)) return Status::io;
    uint32_t per = window_bytes / t.entry_size;
    // A 4096-byte window holds 341 entries of 12 bytes; a table of 100 such entries lowers that to
    // 100.
    st.window_entries = t.count && t.count < per ? t.count : per;
    st.file_at = UINT32_MAX;
    if (t.count && !table_load(st, window, 0)) {
        table_close(st);
        return Status::io;
    }
    return Status::ok;
}

Status table_borrow(TableState &st, uint8_t *window, uint32_t window_bytes, const File &f, const TableSpan &t,
                    bool keep_position) {
    (void)window;
    std::memset(static_cast<void *>(&st), 0, sizeof st);
    if (t.entry_size == 0 || t.entry_size > window_bytes) return Status::malformed;
    st.table = t;
    st.borrowed = &f;
    st.keep_position = keep_position;
    uint32_t per = window_bytes / t.entry_size;
    st.window_entries = t.count && t.count < per ? t.count : per;
    st.file_at = UINT32_MAX;
    return Status::ok;
}

void table_close(TableState &st) {
    if (!st.borrowed) st.file.close();
    // Zeroing also sets the count to 0, so a later table_entry returns end.
    std::memset(static_cast<void *>(&st), 0, sizeof st);
}

}  // namespace kl
