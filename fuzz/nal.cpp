// Bytes -> the NAL forms. Byte 0 picks the rules and the length size; the
// rest is an avcC record, an hvcC record (from its length-size byte) and a
// run of length-prefixed units. The size query and the fill must agree, and
// the forms of the length-prefixed conversion (into a buffer, in place,
// from a file, from held-apart bytes and a file) must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/alloc.h"
#include "core/nal.h"
#include "tests/support/memio.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

template <class Run>
void config(const Run &run) {
    kl::nal::Output q;
    kl::Status st = run(q);
    if (st != kl::Status::ok) return;
    std::vector<uint8_t> out(q.size + 1, 0xA5);
    kl::nal::Output w;
    w.out = out.data();
    w.cap = q.size;
    check(run(w) == kl::Status::ok && w.size == q.size && out.back() == 0xA5);
    // An output one byte short is counted, not written past.
    if (q.size) {
        std::vector<uint8_t> small(q.size, 0xA5);
        kl::nal::Output s;
        s.out = small.data();
        s.cap = q.size - 1;
        check(run(s) == kl::Status::ok && s.size == q.size && small.back() == 0xA5);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    const uint8_t *p = data + 1;
    const size_t n = size - 1;

    kl::nal::AvcRules avc;
    if (pick & 1) avc = {0x07, 0x07, UINT32_MAX, 0x7FFF};
    if (pick & 2) avc.max_per_kind = 1;
    config([&](kl::nal::Output &o) { return kl::nal::avc_config(p, n, avc, o); });
    kl::nal::HevcRules hevc;
    hevc.parameter_sets_only = !(pick & 4);
    hevc.skip_empty = pick & 8;
    hevc.cut_ends = pick & 16;
    config([&](kl::nal::Output &o) { return kl::nal::hevc_config(p, n, hevc, o); });

    const uint32_t ls = (pick >> 5) % 5;  // 0 is refused
    size_t need = 0;
    kl::Status st = kl::nal::length_prefixed(p, n, ls, nullptr, 0, &need);
    if (need > (1u << 22)) return 0;
    std::vector<uint8_t> into(need + 1, 0xA5);
    size_t made = 0;
    check(kl::nal::length_prefixed(p, n, ls, into.data(), need, &made) == st && made == need);
    check(into[need] == 0xA5);

    std::vector<uint8_t> place(p, p + n);
    place.resize(need > n ? need : n);
    size_t placed = 0;
    check(kl::nal::length_prefixed_in_place(place.data(), n, place.size(), ls, &placed) == st && placed == need);
    if (st == kl::Status::ok && need) check(std::memcmp(place.data(), into.data(), need) == 0);

    kt::MemIo mem(std::vector<uint8_t>(p, p + n));
    kl::File f;
    if (!f.open(mem.io(), 0)) return 0;
    kl::nal::FileSource src{f};
    std::vector<uint8_t> read(need + 1, 0xA5);
    uint64_t got = 0;
    check(kl::nal::length_prefixed_stream(src, n, ls, read.data(), need, &got) == st && got == need);
    if (st == kl::Status::ok && need) check(std::memcmp(read.data(), into.data(), need) == 0);
    f.close();

    // The first bytes held apart in front of the rest of the file.
    const size_t held = n < size_t(pick & 7) ? n : size_t(pick & 7);
    kt::MemIo rest(std::vector<uint8_t>(p + held, p + n));
    kl::File g;
    if (!g.open(rest.io(), 0)) return 0;
    kl::nal::FileSource tail{g};
    kl::nal::PrefixSource<kl::nal::FileSource> both{p, held, tail};
    std::vector<uint8_t> joined(need + 1, 0xA5);
    got = 0;
    check(kl::nal::length_prefixed_stream(both, n, ls, joined.data(), need, &got) == st && got == need);
    if (st == kl::Status::ok && need) check(std::memcmp(joined.data(), into.data(), need) == 0);
    g.close();
    return 0;
}
