// Sample tables through the core windowed table reader, opened with the
// header mode; entries come out as host-order u32 words.
#include "formats/mp4/context.h"

namespace kl::mp4 {

int32_t tbl_open(TableCursor &tc, const keloff_io *io, const Table &t) {
    return tc.open(io, KELOFF_OPEN_HEADER, t) == Status::ok ? 0 : -1;
}

int32_t tbl_seek(TableCursor &tc, uint32_t n) { return n < tc.count() ? 0 : -1; }

// Entry n: 0, 1 when there is no entry n, -1 on a read failure.
int32_t tbl_read(TableCursor &tc, void *out, uint32_t n) {
    const uint8_t *e = nullptr;
    Status st = tc.entry(n, &e);
    if (st != Status::ok) return st == Status::end ? 1 : -1;
    // Every entry is big-endian u32 words (a co64 offset is two: high, low).
    auto *words = static_cast<uint32_t *>(out);
    for (uint32_t i = 0; i < tc.span().entry_size / 4; ++i) words[i] = load_u32be(e + 4 * i);
    return 0;
}

void tbl_close(TableCursor &tc) { tc.close(); }

}  // namespace kl::mp4
