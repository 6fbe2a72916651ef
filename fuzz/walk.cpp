// Bytes -> the element decoder of every form, over a cursor and over a file
// handle on the same bytes: both decode alike, and every element keeps the
// invariants walks rely on. The first byte picks the form and how deep the
// walk descends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/walk.h"
#include "tests/support/memio.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const kl::Form form = kl::Form(data[0] % 6);
    const bool descend = data[0] & 0x80;
    const std::vector<uint8_t> bytes(data + 1, data + size);
    kt::MemIo mem(bytes);
    kl::File f;
    if (!f.open(mem.io(), 0)) return 0;
    kl::Cursor c(bytes.data(), bytes.size());
    kl::Walk<8> walk(bytes.size(), 64);
    uint64_t at = 0;
    for (int round = 0; round < 4096 && at < bytes.size(); ++round) {
        walk.leave_finished(at);
        const uint64_t parent = walk.limit();
        kl::Element ef{}, em{};
        check(f.setpos(int64_t(at)));
        check(c.seek(size_t(at)));
        kl::Status sf = kl::read_element(f, form, at, parent, &ef);
        kl::Status sm = kl::read_element(c, form, 0, parent, &em);
        check(sf == sm);
        if (sf != kl::Status::ok) {
            check(c.pos() == at);
            break;
        }
        check(std::memcmp(&ef, &em, sizeof ef) == 0);
        check(uint64_t(f.pos()) == at + ef.header && c.pos() == at + ef.header);
        check(ef.start == at && ef.data() <= ef.end && ef.start < ef.end);
        check(ef.limit <= ef.end && ef.limit <= (parent > ef.end ? ef.end : parent));
        check(ef.header + ef.payload <= ef.size);
        if (form == kl::Form::iso && (ef.id & 1)) {
            kl::Element g = ef;
            if (kl::read_full_box(f, &g) == kl::Status::ok) check(g.header == ef.header + 4 && g.payload + 4 == ef.payload);
        }
        uint64_t next = ef.end;
        if (descend && ef.payload >= 8 && walk.enter(ef.end)) next = ef.data();
        if (!walk.advance(at, next)) break;
        at = next;
    }
    f.close();
    return 0;
}
