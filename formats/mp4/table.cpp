// Table cursors: a sample table read on demand through the cursor's own
// file handle and a window of at most 1024 bytes. Consecutive entries come
// from the window; an entry outside it loads the window starting there, so
// reads in any order are correct and reads in order cost one callback per
// window. Entries come out as host-order u32 words.
#include <cstring>

#include "core/checked.h"
#include "formats/mp4/context.h"

namespace kl::mp4 {

namespace {

// Loads the window with the entries from n on.
bool load(TableCursor &tc, uint32_t n) {
    if (tc.file_at != n) {
        uint64_t pos;
        if (!kl::add(tc.table.pos, uint64_t(n) * tc.table.entry_size, &pos) || !tc.file.setpos(int64_t(pos)))
            return false;
        tc.file_at = n;
    }
    uint32_t want = tc.table.count - n;
    if (want > tc.window_entries) want = tc.window_entries;
    tc.loaded = 0;
    if (want == 0 || !tc.file.read_exact(tc.window, int32_t(want * tc.table.entry_size))) {
        tc.file_at = UINT32_MAX;  // unknown after a failed read
        return false;
    }
    tc.base = n;
    tc.loaded = want;
    tc.file_at = n + want;
    return true;
}

}  // namespace

int32_t tbl_open(TableCursor &tc, const keloff_io *io, const Table &t) {
    std::memset(static_cast<void *>(&tc), 0, sizeof tc);
    if (t.entry_size == 0 || t.entry_size > kWindowBytes) return -1;
    tc.table = t;
    if (!tc.file.open(io, KELOFF_OPEN_HEADER)) return -1;
    uint32_t per = kWindowBytes / t.entry_size;
    tc.window_entries = t.count && t.count < per ? t.count : per;
    tc.file_at = UINT32_MAX;
    if (t.count && !load(tc, 0)) {
        tbl_close(tc);
        return -1;
    }
    return 0;
}

int32_t tbl_seek(TableCursor &tc, uint32_t n) { return n < tc.table.count ? 0 : -1; }

// Entry n: 0, 1 when there is no entry n, -1 on a read failure.
int32_t tbl_read(TableCursor &tc, void *out, uint32_t n) {
    if (tc.table.count == 0 || n >= tc.table.count) return 1;
    if (!(tc.loaded && n >= tc.base && n - tc.base < tc.loaded) && !load(tc, n)) return -1;
    const uint8_t *e = tc.window + size_t(n - tc.base) * tc.table.entry_size;
    // Every entry is big-endian u32 words (a co64 offset is two: high, low).
    auto *words = static_cast<uint32_t *>(out);
    for (uint32_t i = 0; i < tc.table.entry_size / 4; ++i) words[i] = load_u32be(e + 4 * i);
    return 0;
}

void tbl_close(TableCursor &tc) {
    tc.file.close();
    std::memset(static_cast<void *>(&tc), 0, sizeof tc);
}

}  // namespace kl::mp4
