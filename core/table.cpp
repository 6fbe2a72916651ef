// The windowed table reader.
#include "core/table.h"

#include <cstring>

#include "core/checked.h"

namespace kl {

bool table_load(TableState &st, uint8_t *window, uint32_t n) {
    if (st.file_at != n) {
        uint64_t pos;
        if (!kl::add(st.table.pos, uint64_t(n) * st.table.entry_size, &pos) || pos > uint64_t(INT64_MAX) ||
            !st.file.setpos(int64_t(pos)))
            return false;
        st.file_at = n;
    }
    uint32_t want = st.table.count - n;
    if (want > st.window_entries) want = st.window_entries;
    st.loaded = 0;
    if (want == 0 || !st.file.read_exact(window, int32_t(want * st.table.entry_size))) {
        st.file_at = UINT32_MAX;  // unknown after a failed read
        return false;
    }
    st.base = n;
    st.loaded = want;
    st.file_at = n + want;
    return true;
}

Status table_open(TableState &st, uint8_t *window, uint32_t window_bytes, const keloff_io *io, int32_t mode,
                  const TableSpan &t) {
    std::memset(static_cast<void *>(&st), 0, sizeof st);
    if (t.entry_size == 0 || t.entry_size > window_bytes) return Status::malformed;
    st.table = t;
    if (!st.file.open(io, mode)) return Status::io;
    uint32_t per = window_bytes / t.entry_size;
    st.window_entries = t.count && t.count < per ? t.count : per;
    st.file_at = UINT32_MAX;
    if (t.count && !table_load(st, window, 0)) {
        table_close(st);
        return Status::io;
    }
    return Status::ok;
}

void table_close(TableState &st) {
    st.file.close();
    std::memset(static_cast<void *>(&st), 0, sizeof st);
}

}  // namespace kl
