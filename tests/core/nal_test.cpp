/*
 * Tests the conversion of H.264 and HEVC configuration records, and of length-prefixed units, into
 * Annex B streams where a start code precedes every unit. Small builders produce the input (avcc,
 * hvcc, prefixed) and the expected stream (annexb), and wrappers such as run_avc and into_buffer
 * call the library and return status, bytes and size in one value. Tables of cases then go through
 * these wrappers. Sizes are counted even where the output doesn't fit, so many checks compare the
 * reported size separately from the bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/alloc.h"
#include "core/nal.h"
#include "tests/support/build.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"

namespace {

using kl::Status;
using kt::Bytes;
using V = std::vector<uint8_t>;

// An empty unit still gets its four-byte start code, so a 3-byte unit followed by an empty one
// gives 7 + 4 = 11 bytes. An empty list gives an empty stream.
V annexb(std::initializer_list<V> units) {
    V out;
    for (const V &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// The low five bits of the first byte are the unit type: 0x67 gives 7 (SPS) and 0x68 gives 8
// (PPS). The two SPS differ in length and content, so a swap or a wrong length shows in the
// output.
const V kSps1 = {0x67, 0x42, 0xC0, 0x1E}, kSps2 = {0x67, 0x64, 0x00}, kPps = {0x68, 0xCE, 0x3C, 0x80};

// avcC: version 1, profile, compatibility, level, 0xFC | (length size - 1).
Bytes avcc(uint8_t sps_count_byte, std::initializer_list<V> sps, std::initializer_list<V> pps, uint8_t ls = 3) {
    // The SPS count byte is written as passed and not derived from the list, so a case can claim
    // more units than follow or set the upper bits. The PPS count below does follow its list.
    Bytes b = Bytes().u8(1).u8(0x42).u8(0xC0).u8(0x1E).u8(0xFC | ls).u8(sps_count_byte);
    for (const V &u : sps) b.be16(uint32_t(u.size())).raw(u);
    b.u8(uint8_t(pps.size()));
    for (const V &u : pps) b.be16(uint32_t(u.size())).raw(u);
    return b;
}

// If the size query fails, only st is meaningful: out stays empty and both numbers stay 0.
struct Made {
    Status st;
    V out;
    uint32_t length_size = 0;
    size_t consumed = 0;
};

// Size query, then the fill into exactly that size; both must agree.
Made run_avc(const Bytes &rec, const kl::nal::AvcRules &rules = {}) {
    kl::nal::Output q;
    // q has no buffer set, so this call only validates the record and counts the output.
    Made m{kl::nal::avc_config(rec.vec().data(), rec.size(), rules, q), {}};
    if (m.st != Status::ok) return m;
    m.out.assign(q.size + 1, 0xEE);  // one guard byte
    kl::nal::Output w;
    w.out = m.out.data();
    // The capacity leaves out the guard byte, so a write one past the limit changes 0xEE and is
    // noticed below.
    w.cap = q.size;
    EXPECT_EQ(kl::nal::avc_config(rec.vec().data(), rec.size(), rules, w), Status::ok);
    EXPECT_EQ(w.size, q.size);
    EXPECT_EQ(m.out.back(), 0xEE);
    m.out.pop_back();
    m.length_size = w.length_size;
    m.consumed = w.consumed;
    return m;
}

TEST(NalConfig, AvcRecordsUnderEachFamilysRules) {
    kl::nal::AvcRules first_only;  // one unit of each kind kept
    first_only.max_per_kind = 1;
    kl::nal::AvcRules three_bit;   // counts in the low 3 bits, units under 32 KiB
    three_bit.sps_count_mask = 0x07;
    three_bit.pps_count_mask = 0x07;
    three_bit.max_unit = 0x7FFF;
    kl::nal::AvcRules pps_optional;
    pps_optional.pps_optional = true;
    // One byte more than the 0x7FFF bound of three_bit; the case at the bound uses exactly 0x7FFF
    // bytes.
    const V big(0x8000, 0x67);
    // Built by hand because avcc() always writes a PPS count, and this record has to end right
    // after its only SPS.
    const Bytes sps_only = Bytes().u8(1).u8(0x42).u8(0).u8(0x1E).u8(0xFF).u8(0xE1).be16(4).raw(kSps1);
    struct Case {
        const char *name;
        Bytes rec;
        kl::nal::AvcRules rules;
        Status st;
        V out;
    } cases[] = {
        {"two SPS one PPS", avcc(0xE2, {kSps1, kSps2}, {kPps}), {}, Status::ok, annexb({kSps1, kSps2, kPps})},
        {"first of each kind", avcc(0xE2, {kSps1, kSps2}, {kPps, kPps}), first_only, Status::ok,
         annexb({kSps1, kPps})},
        {"no PPS", avcc(0xE1, {kSps1}, {}), {}, Status::ok, annexb({kSps1})},
        {"empty unit kept", avcc(0xE1, {{}}, {kPps}), {}, Status::ok, annexb({{}, kPps})},
        // 0xE9: 9 SPS under a 5-bit mask (not there), 1 under a 3-bit one
        {"5-bit count", avcc(0xE9, {kSps1}, {kPps}), {}, Status::malformed, {}},
        {"3-bit count", avcc(0xE9, {kSps1}, {kPps}), three_bit, Status::ok, annexb({kSps1, kPps})},
        {"unit over the bound", avcc(0xE1, {big}, {}), three_bit, Status::malformed, {}},
        {"unit at the bound", avcc(0xE1, {V(0x7FFF, 1)}, {}), three_bit, Status::ok, annexb({V(0x7FFF, 1)})},
        {"unit runs past", Bytes().u8(1).u8(0x42).u8(0).u8(0x1E).u8(0xFF).u8(0xE1).be16(9).raw(kSps1), {},
         Status::malformed, {}},
        {"no PPS count", sps_only, {}, Status::malformed, {}},
        {"no PPS count, none needed", sps_only, pps_optional, Status::ok, annexb({kSps1})},
        {"header only", Bytes().u8(1).u8(0x42).u8(0).u8(0x1E), {}, Status::malformed, {}},
        {"empty", Bytes(), {}, Status::malformed, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Made m = run_avc(c.rec, c.rules);
        EXPECT_EQ(m.st, c.st);
        if (c.st == Status::ok) {
            EXPECT_EQ(m.out, c.out);
            // The whole record counts as consumed even under first_only, so units that are dropped
            // must still be walked over.
            EXPECT_EQ(m.consumed, c.rec.size());
        }
    }
    // The stored value is the length size minus one, so 1 reads back as 2 and 3 as 4.
    EXPECT_EQ(run_avc(avcc(0xE1, {kSps1}, {kPps}, 1)).length_size, 2u);
    EXPECT_EQ(run_avc(avcc(0xE1, {kSps1}, {kPps}, 3)).length_size, 4u);
}

TEST(NalConfig, OutputThatDoesNotFitIsOnlyCounted) {
    Bytes rec = avcc(0xE2, {kSps1, kSps2}, {kPps});
    V buf(40, 0xEE);
    kl::nal::Output o;
    o.out = buf.data();
    o.cap = 10;  // the first unit (8 bytes) fits, the second does not
    ASSERT_EQ(kl::nal::avc_config(rec.vec().data(), rec.size(), {}, o), Status::ok);
    // 8 + 7 + 8 = 23 bytes are reported although the capacity is 10. The status is ok all the
    // same, so a caller has to compare size with cap to learn whether the output is complete.
    EXPECT_EQ(o.size, annexb({kSps1, kSps2, kPps}).size());
    for (size_t i = 10; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << i;
}

// hvcC from its lengthSizeMinusOne byte: arrays of (type, count, units).
Bytes hvcc(std::initializer_list<std::pair<uint8_t, std::vector<V>>> arrays) {
    // The low two bits of 0xF3 are 3, which stands for 4-byte lengths; the HEVC test expects that
    // 4 back.
    Bytes b = Bytes().u8(0xF3).u8(uint8_t(arrays.size()));
    for (const auto &[type, units] : arrays) {
        b.u8(0x80 | type).be16(uint32_t(units.size()));
        for (const V &u : units) b.be16(uint32_t(u.size())).raw(u);
    }
    return b;
}

TEST(NalConfig, HevcArraysInParameterSetOrderOrRecordOrder) {
    const V vps = {0x40, 0x01, 0x0C}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01}, sei = {0x4E, 0x01, 0x05};
    // The arrays are stored as PPS, SEI, VPS, SPS, so parameter-set order and record order give
    // different streams. The second SPS is empty, to tell skip_empty apart from the other rules.
    Bytes rec = hvcc({{34, {pps}}, {39, {sei}}, {32, {vps}}, {33, {sps, {}}}});
    kl::nal::HevcRules every;
    every.parameter_sets_only = false;
    kl::nal::HevcRules every_nonempty = every;
    every_nonempty.skip_empty = true;
    struct Case {
        const char *name;
        kl::nal::HevcRules rules;
        V out;
    } cases[] = {
        {"parameter sets, VPS SPS PPS", {}, annexb({vps, sps, {}, pps})},
        {"every unit as stored", every, annexb({pps, sei, vps, sps, {}})},
        {"every non-empty unit", every_nonempty, annexb({pps, sei, vps, sps})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t *out = nullptr;
        size_t size = 0;
        uint32_t ls = 0;
        ASSERT_EQ(kl::nal::hevc_config_alloc(rec.vec().data(), rec.size(), c.rules, &out, &size, &ls), Status::ok);
        EXPECT_EQ(V(out, out + size), c.out);
        EXPECT_EQ(ls, 4u);
        // The stream returned by the alloc form belongs to the caller and is released with
        // kl::free.
        kl::free(out);
    }

    // Cut inside the last array: malformed, or what came before it.
    Bytes cut = hvcc({{32, {vps}}, {33, {sps}}});
    // Dropping two bytes leaves one byte of an SPS whose length field still says 3.
    V shorter(cut.vec().begin(), cut.vec().end() - 2);
    kl::nal::Output o;
    EXPECT_EQ(kl::nal::hevc_config(shorter.data(), shorter.size(), {}, o), Status::malformed);
    // With cut_ends the damaged unit is left out entirely, not shortened, so only the VPS comes
    // out.
    kl::nal::HevcRules lenient = every;
    lenient.cut_ends = true;
    uint8_t *out = nullptr;
    size_t size = 0;
    uint32_t ls = 0;
    ASSERT_EQ(kl::nal::hevc_config_alloc(shorter.data(), shorter.size(), lenient, &out, &size, &ls), Status::ok);
    EXPECT_EQ(V(out, out + size), annexb({vps}));
    kl::free(out);
    // An array count with no arrays after it.
    const uint8_t no_arrays[] = {0xF3, 2};
    EXPECT_EQ(kl::nal::hevc_config(no_arrays, sizeof no_arrays, {}, o), Status::malformed);
    EXPECT_EQ(kl::nal::hevc_config(no_arrays, 0, {}, o), Status::malformed);
}

TEST(NalConfig, AllocationFailureIsNoMemory) {
    Bytes rec = avcc(0xE1, {kSps1}, {kPps});
    kt::AllocFaults faults(1);
    // Starts as a non-null junk value, so the check for nullptr proves that a failed call resets
    // the pointer.
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    size_t size = 7;
    uint32_t ls = 0;
    EXPECT_EQ(kl::nal::avc_config_alloc(rec.vec().data(), rec.size(), {}, &out, &size, &ls), Status::nomem);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(faults.live(), 0);
}

// ---- length-prefixed units --------------------------------------------------

V prefixed(uint32_t ls, std::initializer_list<V> units) {
    V out;
    for (const V &u : units) {
        // Writes the size big-endian: 3 with a 2-byte field becomes 00 03. The test runs before
        // the decrement, so the unsigned i can reach 0 and the loop still ends. Sizes must fit in
        // ls bytes, as higher bytes are dropped.
        for (uint32_t i = ls; i-- > 0;) out.push_back(uint8_t(u.size() >> (8 * i)));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// The same conversion through the three forms: into a buffer, in place and
// from a file.
struct Forms {
    Status st;
    V out;
    // The full size of the conversion, which may exceed the capacity; out is then not a usable
    // stream.
    size_t produced;
};

// Runs the size query and then the real conversion. Both must give the same status and size, for
// malformed input and for a buffer that is too small as well.
Forms into_buffer(const V &in, uint32_t ls, size_t cap) {
    size_t need = 0;
    Status q = kl::nal::length_prefixed(in.data(), in.size(), ls, nullptr, 0, &need);
    V out(cap, 0xEE);
    size_t produced = 0;
    Status st = kl::nal::length_prefixed(in.data(), in.size(), ls, out.data(), cap, &produced);
    EXPECT_EQ(q, st);
    EXPECT_EQ(need, produced);
    if (produced <= cap) out.resize(produced);
    return {st, out, produced};
}

Forms in_place(const V &in, uint32_t ls, size_t cap) {
    V buf = in;
    // Output grows by 4 - ls bytes per unit, so the buffer may have to be longer than the input:
    // three units holding 9 bytes take 12 bytes with 1-byte lengths and 21 as a stream. The larger
    // of the two sizes also keeps the input whole when cap is smaller.
    buf.resize(std::max(cap, in.size()), 0xEE);
    size_t produced = 0;
    Status st = kl::nal::length_prefixed_in_place(buf.data(), in.size(), cap, ls, &produced);
    // On failure or lack of room the buffer keeps its length, so a caller can compare its front
    // with the input.
    if (st == Status::ok && produced <= cap) buf.resize(produced);
    return {st, buf, produced};
}

// With 4-byte lengths the one-pass form where nothing moves (other sizes:
// the general one).
Forms in_place4(const V &in, uint32_t ls, size_t cap) {
    // A 4-byte length and a start code have the same size, so each field can be overwritten where
    // it stands. This form has no capacity argument, and cap is ignored for ls 4.
    if (ls != 4) return in_place(in, ls, cap);
    V buf = in;
    size_t produced = 0;
    Status st = kl::nal::length4_in_place(buf.data(), buf.size(), &produced);
    EXPECT_EQ(kl::nal::length4_check(in.data(), in.size()), st) << "the check and the conversion agree";
    return {st, buf, produced};
}

Forms from_file(const V &in, uint32_t ls, size_t cap) {
    kt::MemIo mem(in);
    kl::File f;
    EXPECT_TRUE(f.open(mem.io(), 0));
    kl::nal::FileSource src{f};
    V out(cap, 0xEE);
    uint64_t produced = 0;
    Status st = kl::nal::length_prefixed_stream(src, in.size(), ls, out.data(), cap, &produced);
    // Success must leave the file exactly at the end of the input. After a failure the position is
    // compared with itself, so nothing is required of it.
    EXPECT_EQ(f.pos(), st == Status::ok ? int64_t(in.size()) : f.pos());
    f.close();
    if (produced <= cap) out.resize(produced);
    return {st, out, size_t(produced)};
}

TEST(NalUnits, EveryLengthSizeInEveryForm) {
    // The empty unit stands in the middle, so two start codes must follow each other directly.
    const V a = {0x65, 0x88, 0x84}, b = {0x06, 0x05, 0x11, 0x22, 0x33, 0x44}, e = {};
    for (uint32_t ls = 1; ls <= 4; ++ls) {
        SCOPED_TRACE(ls);
        const V in = prefixed(ls, {b, e, a});
        const V want = annexb({b, e, a});
        for (auto form : {into_buffer, in_place, in_place4, from_file}) {
            Forms f = form(in, ls, want.size());
            EXPECT_EQ(f.st, Status::ok);
            EXPECT_EQ(f.out, want);
            // One byte short: the whole size is reported; in place leaves the input alone.
            Forms g = form(in, ls, want.size() - 1);
            EXPECT_EQ(g.st, Status::ok);
            EXPECT_EQ(g.produced, want.size());
        }
        // With one byte too few, the in-place form must find out before it writes anything, or the
        // input would be half converted.
        Forms g = in_place(in, ls, want.size() - 1);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), g.out.begin()));
    }
}

TEST(NalUnits, HostileLengths) {
    const V a = {0x65, 0x88, 0x84, 0x21};
    struct Case {
        const char *name;
        uint32_t ls;
        V in;
        Status st;
        // Where a length runs past the end but bytes remain, the unit is shortened to them: length
        // 9 with two bytes left gives a 2-byte unit. With no byte left the input is malformed, and
        // produced still counts the units before it.
        V out;  // what is produced (ok) or counted before the fault
    } cases[] = {
        {"length past the end is clamped", 2, {0x00, 0x09, 0x65, 0x88}, Status::ok, annexb({{0x65, 0x88}})},
        {"4-byte length of 4 GiB - 1", 4, {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, Status::ok, annexb({{0x65}})},
        {"length field with nothing after it", 2, [&] {
             V v = prefixed(2, {a});
             v.insert(v.end(), {0x00, 0x01});
             return v;
         }(),
         Status::malformed, annexb({a})},
        {"a lone partial length", 4, {0x00, 0x00}, Status::malformed, {}},
        {"length size 0", 0, {0x01, 0x65}, Status::malformed, {}},
        {"length size 5", 5, prefixed(4, {a}), Status::malformed, {}},
        {"nothing", 4, {}, Status::ok, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto form : {into_buffer, in_place, in_place4, from_file}) {
            Forms f = form(c.in, c.ls, 64);
            EXPECT_EQ(f.st, c.st);
            EXPECT_EQ(f.produced, c.out.size());
            // Bytes are compared only on success; for malformed input just the status and the
            // count are fixed.
            if (c.st == Status::ok) {
                EXPECT_EQ(f.out, c.out);
            }
        }
    }
}

// Where the length that runs past the end stands, for a writer to cut it:
// none, the only unit's, the last of several; a cut field is refused.
TEST(NalUnits, LengthPastTheEndIsFound) {
    struct Case {
        V in;
        Status st;
        // Offset of the length field that reaches too far, or the input size if there is none. In
        // the third case the first unit takes 4 + 1 bytes, so the field claiming 256 bytes starts
        // at 5.
        size_t overlong;
    } cases[] = {
        {{0, 0, 0, 2, 0x65, 1, 0, 0, 0, 1, 0x41}, Status::ok, 11},
        {{0, 0, 0, 9, 0x65, 1}, Status::ok, 0},
        {{0, 0, 0, 1, 0x65, 0, 0, 1, 0, 0x41, 2}, Status::ok, 5},
        {{0, 0, 0, 1, 0x65, 0, 0}, Status::malformed, 7},
    };
    for (const Case &c : cases) {
        // A value that no case expects, so a call that leaves it unset is noticed.
        size_t at = 99;
        EXPECT_EQ(kl::nal::length4_check(c.in.data(), c.in.size(), &at), c.st);
        if (c.st == Status::ok) {
            EXPECT_EQ(at, c.overlong);
        }
    }
}

// Stripped header bytes in front of the file: the first length field
// begins in them.
TEST(NalUnits, PrefixInFrontOfTheFile) {
    const V a = {0x65, 0x88, 0x84}, b = {0x41, 0x9A};
    const V all = prefixed(2, {a, b});
    // The 9 bytes are cut before the first length field, inside it, right after it, and two bytes
    // into the first unit.
    for (size_t split : {size_t(0), size_t(1), size_t(2), size_t(4)}) {
        SCOPED_TRACE(split);
        kt::MemIo mem(V(all.begin() + long(split), all.end()));
        kl::File f;
        ASSERT_TRUE(f.open(mem.io(), 0));
        kl::nal::FileSource file{f};
        for (bool query : {true, false}) {
            // The query pass also moves through the file, so the second pass has to start again
            // from the front, with a new prefix source.
            ASSERT_TRUE(f.setpos(0));
            kl::nal::PrefixSource<kl::nal::FileSource> src{all.data(), split, file};
            V out(32);
            uint64_t produced = 0;
            EXPECT_EQ(kl::nal::length_prefixed_stream(src, all.size(), 2, query ? nullptr : out.data(), out.size(),
                                                      &produced),
                      Status::ok);
            ASSERT_EQ(produced, annexb({a, b}).size());
            if (!query) {
                EXPECT_EQ(V(out.begin(), out.begin() + long(produced)), annexb({a, b}));
            }
            // Only bytes that came from the file count here: with a split of 4 the position ends
            // at 9 - 4 = 5.
            EXPECT_EQ(f.pos(), int64_t(all.size() - split));
        }
        f.close();
    }
}

TEST(NalUnits, FileFailuresAreIo) {
    const V in = prefixed(4, {V(100, 0x41), V(100, 0x42)});
    // Each record is 4 + 100 bytes, so the limits fall inside the first length field, inside the
    // first unit, exactly before the second length field, and inside the second unit. Data that
    // ends before the announced size must be reported as io, not as malformed.
    for (int64_t limit : {2, 50, 104, 150}) {
        SCOPED_TRACE(limit);
        kt::MemIo mem(in);
        mem.read_limit = limit;
        kl::File f;
        ASSERT_TRUE(f.open(mem.io(), 0));
        kl::nal::FileSource src{f};
        // Larger than the 208 bytes of output, so lack of room plays no part in the result.
        V out(300);
        uint64_t produced = 0;
        EXPECT_EQ(kl::nal::length_prefixed_stream(src, in.size(), 4, out.data(), out.size(), &produced), Status::io);
        f.close();
    }
    // A size query skips the units: a failing skip is a failure too.
    kt::MemIo mem(in);
    mem.fail_skip = true;
    kl::File f;
    ASSERT_TRUE(f.open(mem.io(), 0));
    kl::nal::FileSource src{f};
    uint64_t produced = 0;
    EXPECT_EQ(kl::nal::length_prefixed_stream(src, in.size(), 4, nullptr, 0, &produced), Status::io);
    f.close();
}

}  // namespace
