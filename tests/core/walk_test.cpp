/*
 * Checks how container element headers are decoded and how a walk over nested elements is kept
 * within bounds. The header tests send the same bytes through a file handle and a memory cursor in
 * decode_both(), which requires equal results before a test looks at the fields. walk_boxes()
 * joins the decoder to kl::Walk the way a parser would: the decoder reports where an element ends,
 * and the walk supplies the limit for the next decode and refuses excess depth, too many unknown
 * elements or a step that gains nothing. The sorted handler tables and their lookup are tested
 * last.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/fourcc.h"
#include "core/walk.h"
#include "tests/support/build.h"
#include "tests/support/memio.h"

namespace {

using kl::Element;
using kl::Form;
using kl::Status;
using kt::Bytes;

// Decodes the first element of `bytes` both ways (a file handle opened on
// them and a cursor over them, at file offset 0); both must agree.
struct Decoded {
    Status status;
    Element e;
    uint64_t consumed;  // bytes the decoder took
};

// Returns the element decoded from the file; the cursor's copy serves only the comparison. After a
// failed decode the caller should look at the status alone.
Decoded decode_both(const std::vector<uint8_t> &bytes, Form form, uint64_t parent_limit) {
    kt::MemIo io(bytes);
    kl::File f;
    EXPECT_TRUE(f.open(io.io(), 0));
    // Both elements start value-initialized because memcmp compares them whole: a field that a
    // form does not set would otherwise hold leftover stack bytes.
    Element ef{};
    Status sf = kl::read_element(f, form, 0, parent_limit, &ef);
    // The position has to be read while the handle is still open.
    int64_t taken_file = f.pos();
    f.close();

    kl::Cursor c(bytes.data(), bytes.size());
    Element em{};
    Status sm = kl::read_element(c, form, 0, parent_limit, &em);
    EXPECT_EQ(sf, sm);
    // Holds for input cut short too: running out of bytes is reported through the status and does
    // not leave the cursor failed.
    EXPECT_TRUE(c.ok());
    if (sf == Status::ok) {
        EXPECT_EQ(0, std::memcmp(&ef, &em, sizeof ef)) << "file and memory decoders disagree";
        EXPECT_EQ(uint64_t(taken_file), c.pos()) << "both read exactly the header";
    } else {
        EXPECT_EQ(c.pos(), 0u) << "a failed decode consumes nothing";
    }
    return {sf, ef, uint64_t(taken_file)};
}

struct Case {
    const char *what;
    Form form;
    Bytes bytes;
    // Often larger than the bytes supplied. A header is judged by its own bytes and this limit;
    // whether the payload is really there is not checked.
    uint64_t parent_limit;
    Status status;
    uint32_t id;
    // Includes what a form adds to its basic header: an ISO 64-bit size makes 8 into 16, a uuid
    // type makes it 24, a RIFF list type makes it 12.
    uint32_t header;
    // Bytes behind the header, without padding or trailing fields and not clipped by the parent.
    uint64_t payload;
    // Offset behind the element with all that trails it: a RIFF chunk of 5 bytes ends at 8 + 5 + 1
    // pad = 14, an FLV tag of 5 at 11 + 5 + 4 = 20.
    uint64_t end;
    // The end clipped to the parent: a moov claiming 400 bytes in a parent of 50 keeps end 400 but
    // gets limit 50.
    uint64_t limit;
};

TEST(Walk, DecodesEveryFormsHeader) {
    // In EBML the leading zero bits of a size byte give its length and the marker bit is dropped:
    // 0x83 is a one-byte size of 3, and 0x01 starts an eight-byte one. 0xFF has all value bits
    // set, which means unknown, so with a header of 5 and a parent limit of 40 the payload is 35.
    const Case cases[] = {
        {"iso 32-bit", Form::iso, Bytes().box("free", Bytes().fill(4)), 100, Status::ok, kl::fcc("free"), 8, 4, 12,
         12},
        {"iso 64-bit", Form::iso, Bytes().be32(1).str("mdat").be64(20).fill(4), 100, Status::ok, kl::fcc("mdat"), 16,
         4, 20, 20},
        {"iso size 0 runs to the parent's limit", Form::iso, Bytes().be32(0).str("mdat").fill(10), 18, Status::ok,
         kl::fcc("mdat"), 8, 10, 18, 18},
        {"iso end beyond the parent: limit clips", Form::iso, Bytes().be32(400).str("moov"), 50, Status::ok,
         kl::fcc("moov"), 8, 392, 400, 50},
        {"iso uuid", Form::iso, Bytes().be32(28).str("uuid").fill(16, 0xAB).fill(4), 100, Status::ok, kl::fcc("uuid"),
         24, 4, 28, 28},
        {"iso smaller than its header", Form::iso, Bytes().be32(7).str("free"), 100, Status::malformed, 0, 0, 0, 0, 0},
        {"iso 64-bit smaller than its header", Form::iso, Bytes().be32(1).str("free").be64(15), 100,
         Status::malformed, 0, 0, 0, 0, 0},
        {"iso uuid without room for its type", Form::iso, Bytes().be32(20).str("uuid").fill(16, 0xAB), 100,
         Status::ok, kl::fcc("uuid"), 8, 12, 20, 20},
        {"iso cut short", Form::iso, Bytes().be32(8).str("fr"), 100, Status::end, 0, 0, 0, 0, 0},
        {"iso 64-bit size cut short", Form::iso, Bytes().be32(1).str("mdat").be32(0), 100, Status::end, 0, 0, 0, 0,
         0},
        {"riff odd chunk is padded", Form::riff, Bytes().str("fmt ").le32(5).fill(6), 100, Status::ok,
         kl::fcc("fmt "), 8, 5, 14, 14},
        {"riff LIST with its type", Form::riff, Bytes().str("LIST").le32(8).str("hdrl").fill(4), 100, Status::ok,
         kl::fcc("LIST"), 12, 4, 16, 16},
        {"riff LIST too small for a type", Form::riff, Bytes().str("LIST").le32(3).fill(4), 100, Status::malformed, 0,
         0, 0, 0, 0},
        {"ebml 4-byte id, 1-byte size", Form::ebml, Bytes().be32(0x1A45DFA3).u8(0x83).fill(3), 100, Status::ok,
         0x1A45DFA3, 5, 3, 8, 8},
        {"ebml 1-byte id, 8-byte size", Form::ebml, Bytes().u8(0xA3).u8(0x01).raw({0, 0, 0, 0, 0, 0, 2}).fill(2), 100,
         Status::ok, 0xA3, 9, 2, 11, 11},
        {"ebml unknown size runs to the parent's limit", Form::ebml, Bytes().be32(0x1F43B675).u8(0xFF).fill(5), 40,
         Status::ok, 0x1F43B675, 5, 35, 40, 40},
        {"ebml zero length byte", Form::ebml, Bytes().u8(0).u8(0x81), 100, Status::malformed, 0, 0, 0, 0, 0},
        {"ebml id longer than 4 bytes", Form::ebml, Bytes().u8(0x08).fill(4).u8(0x81), 100, Status::malformed, 0, 0,
         0, 0, 0},
        {"ebml size cut short", Form::ebml, Bytes().u8(0xA3).u8(0x40), 100, Status::end, 0, 0, 0, 0, 0},
        {"asf object", Form::asf, Bytes().le32(0x75B22630).fill(12, 0x11).le64(30).fill(6), 100, Status::ok,
         0x75B22630, 24, 6, 30, 30},
        {"asf smaller than its header", Form::asf, Bytes().fill(16).le64(23), 100, Status::malformed, 0, 0, 0, 0, 0},
        {"rm chunk", Form::rm, Bytes().str("PROP").be32(18).be16(0).fill(8), 100, Status::ok, kl::fcc("PROP"), 10, 8,
         18, 18},
        {"rm smaller than its header", Form::rm, Bytes().str("DATA").be32(9).be16(0), 100, Status::malformed, 0, 0, 0,
         0, 0},
        {"flv tag and its trailing size", Form::flv,
         Bytes().u8(9).be24(5).be24(0x123456).u8(0x7F).be24(0).fill(5).be32(16), 100, Status::ok, 9, 11, 5, 20, 20},
        {"flv cut short", Form::flv, Bytes().u8(9).be24(5).be24(0), 100, Status::end, 0, 0, 0, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Decoded d = decode_both(k.bytes.vec(), k.form, k.parent_limit);
        ASSERT_EQ(d.status, k.status);
        // The zeros in the rows that fail are placeholders and are not compared.
        if (k.status != Status::ok) continue;
        EXPECT_EQ(d.e.id, k.id);
        EXPECT_EQ(d.e.header, k.header);
        EXPECT_EQ(d.e.payload, k.payload);
        EXPECT_EQ(d.e.end, k.end);
        EXPECT_EQ(d.e.limit, k.limit);
        EXPECT_EQ(d.e.start, 0u);
        EXPECT_EQ(d.consumed, k.header) << "reads the header and nothing more";
        // Only the moov row, with end 400 against 50, overruns; an element ending exactly at the
        // limit does not.
        EXPECT_EQ(d.e.overruns(k.parent_limit), k.end > k.parent_limit);
    }
}

TEST(Walk, FormExtras) {
    // 28 = 8 header + 16 type + 4 payload. The type bytes count up from 0, so a shifted or
    // reversed copy would show.
    Bytes uuid = Bytes().be32(28).str("uuid");
    for (int i = 0; i < 16; ++i) uuid.u8(uint32_t(i));
    uuid.fill(4);
    Decoded u = decode_both(uuid.vec(), Form::iso, 100);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(u.e.ext[i], i);

    Decoded l = decode_both(Bytes().str("RIFF").le32(4).str("QLCM").vec(), Form::riff, 100);
    EXPECT_EQ(l.e.form, kl::fcc("QLCM"));
    // A chunk that is no list has no type, and its form stays 0.
    Decoded plain = decode_both(Bytes().str("data").le32(0).vec(), Form::riff, 100);
    EXPECT_EQ(plain.e.form, 0u);

    Decoded known = decode_both(Bytes().u8(0xA3).u8(0x82).fill(2).vec(), Form::ebml, 100);
    EXPECT_FALSE(known.e.unknown_size);
    // 0x7F starts with one zero bit, so the size takes two bytes; the 14 bits left are all ones,
    // and the element runs to the parent's limit.
    Decoded unknown = decode_both(Bytes().u8(0xA3).u8(0x7F).u8(0xFF).vec(), Form::ebml, 50);  // 2-byte all ones
    EXPECT_TRUE(unknown.e.unknown_size);
    EXPECT_EQ(unknown.e.end, 50u);
    // An ISO box of size 0 says so the same way (QuickTime's 32-bit zero
    // terminator reads as one).
    EXPECT_TRUE(decode_both(Bytes().be32(0).str("mdat").vec(), Form::iso, 40).e.unknown_size);
    // Size 8 is a stated size, an empty box, unlike size 0.
    EXPECT_FALSE(decode_both(Bytes().be32(8).str("free").vec(), Form::iso, 40).e.unknown_size);

    // ext keeps the 16 GUID bytes in file order, while the id used elsewhere is the first four
    // read little-endian, 0x75B22630. The size of 24 counts the header itself and so leaves no
    // payload.
    Bytes guid = Bytes().raw({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62,
                              0xCE, 0x6C}).le64(24);
    Decoded a = decode_both(guid.vec(), Form::asf, 100);
    EXPECT_EQ(a.e.ext[15], 0x6C);
    EXPECT_EQ(a.e.payload, 0u);

    Decoded r = decode_both(Bytes().str(".RMF").be32(18).be16(1).fill(8).vec(), Form::rm, 100);
    EXPECT_EQ(r.e.rm_version, 1);

    // The byte after the 24-bit timestamp holds its top 8 bits: 0x03 << 24 | 0x000102 =
    // 0x03000102.
    Decoded t = decode_both(Bytes().u8(8).be24(0).be24(0x000102).u8(0x03).be24(0x0A0B0C).be32(11).vec(), Form::flv,
                            100);
    EXPECT_EQ(t.e.timestamp, 0x03000102u);
    EXPECT_EQ(t.e.stream_id, 0x0A0B0Cu);
}

TEST(Walk, FullBoxVersionAndFlags) {
    std::vector<uint8_t> b = Bytes().be32(16).str("tfhd").u8(1).be24(0x020039).fill(4).vec();
    kl::Cursor c(b.data(), b.size());
    Element e;
    ASSERT_EQ(kl::read_element(c, Form::iso, 1000, 2000, &e), Status::ok);
    EXPECT_EQ(e.start, 1000u);  // file offset of the cursor's first byte + its position
    // Has to follow read_element on the same cursor, as it continues where the header ended. The 4
    // bytes of version and flags move from payload to header: 8 + 4 = 12, and 16 - 12 = 4.
    ASSERT_EQ(kl::read_full_box(c, &e), Status::ok);
    EXPECT_EQ(e.version, 1);
    EXPECT_EQ(e.flags, 0x020039u);
    EXPECT_EQ(e.header, 12u);
    EXPECT_EQ(e.payload, 4u);
    EXPECT_EQ(c.pos(), 12u);

    // A box too small for version and flags.
    std::vector<uint8_t> small = Bytes().be32(10).str("mvhd").fill(4).vec();
    kl::Cursor s(small.data(), small.size());
    ASSERT_EQ(kl::read_element(s, Form::iso, 0, 100, &e), Status::ok);
    // The box says 10 bytes, which leaves 2 behind its header. Four more bytes are in the buffer,
    // but the box's size decides.
    EXPECT_EQ(kl::read_full_box(s, &e), Status::malformed);

    // An end beyond 2^64.
    std::vector<uint8_t> huge = Bytes().be32(1).str("free").be64(UINT64_MAX).vec();
    kl::Cursor h(huge.data(), huge.size());
    // Starting at offset 1, a size of 2^64 - 1 would wrap the end round to 0, in front of the
    // element.
    EXPECT_EQ(kl::read_element(h, Form::iso, 1, UINT64_MAX, &e), Status::malformed);
}

// A walk over a cursor with the bounds: siblings and children, no progress,
// depth and unknown elements.
struct Summary {
    // Counts decoded boxes, including one that then breaks a bound.
    int visited = 0;
    Status ended = Status::ok;
};

// Walks depth first without recursion: `at` is the only position, and stepping into a container or
// over a box differs only in the value of `next`.
Summary walk_boxes(const std::vector<uint8_t> &bytes, uint32_t max_unknown) {
    constexpr uint32_t kDepth = 3;
    kl::Walk<kDepth> w(bytes.size(), max_unknown);
    kl::Cursor c(bytes.data(), bytes.size());
    Summary s;
    uint64_t at = 0;
    while (at < bytes.size()) {
        // Must come before limit() is asked for, or a box behind a finished container would still
        // be clipped to that container's end.
        w.leave_finished(at);
        // The decoder leaves the cursor behind the header, so each step seeks to its box, past any
        // payload skipped.
        c.seek(at);
        Element e;
        Status st = kl::read_element(c, Form::iso, 0, w.limit(), &e);
        if (st != Status::ok) {
            s.ended = st;
            break;
        }
        ++s.visited;
        uint64_t next = e.end;
        if (e.id == kl::fcc("moov")) {
            if (!w.enter(e.end)) {
                s.ended = Status::malformed;
                break;
            }
            // Going on at the payload makes the children the next boxes read; e.end would skip
            // them.
            next = e.data();
        } else if (e.id != kl::fcc("free") && !w.unknown()) {
            // Only boxes other than moov and free use up the allowance for unknown ones.
            s.ended = Status::malformed;
            break;
        }
        // Tested before `at` changes: without it, a step that does not move forward would loop for
        // ever.
        if (!w.advance(at, next)) {
            s.ended = Status::malformed;
            break;
        }
        at = next;
    }
    return s;
}

TEST(Walk, BoundsEndEveryWalk) {
    Bytes nested = Bytes().box("moov", Bytes().box("moov", Bytes().box("free", {})));
    // The boxes are 24, 16 and 8 bytes long, so `at` goes 0, 8, 16 and 24.
    EXPECT_EQ(walk_boxes(nested.vec(), 0).visited, 3);
    EXPECT_EQ(walk_boxes(nested.vec(), 0).ended, Status::ok);

    // Four containers deep: one beyond the bound.
    Bytes deep = Bytes().box("moov", Bytes().box("moov", Bytes().box("moov", Bytes().box("moov", {}))));
    EXPECT_EQ(walk_boxes(deep.vec(), 0).ended, Status::malformed);
    // The fourth moov is still decoded and counted; entering it is what fails.
    EXPECT_EQ(walk_boxes(deep.vec(), 0).visited, 4);

    // Two unknown boxes pass with a bound of 2, not with 1.
    Bytes unknown = Bytes().box("abcd", {}).box("efgh", {});
    EXPECT_EQ(walk_boxes(unknown.vec(), 2).ended, Status::ok);
    EXPECT_EQ(walk_boxes(unknown.vec(), 1).ended, Status::malformed);

    // A zero-size container holding nothing does not advance past its start.
    Bytes empty_container = Bytes().be32(8).str("moov").box("free", {});
    // The moov's payload starts at its end, so `at` moves from 0 to 8, where the container is
    // closed and the free box is read as its sibling.
    EXPECT_EQ(walk_boxes(empty_container.vec(), 0).visited, 2);
    kl::Walk<2> w(100, 0);
    EXPECT_FALSE(w.advance(10, 10));
    EXPECT_FALSE(w.advance(10, 4));
    EXPECT_TRUE(w.advance(10, 11));

    // An entered container is clipped to the file, and closes once passed.
    EXPECT_TRUE(w.enter(500));
    EXPECT_EQ(w.limit(), 100u);
    // The stated end is kept beside the clipped limit.
    EXPECT_EQ(w.innermost_end(), 500u);
    EXPECT_TRUE(w.enter(50));
    EXPECT_FALSE(w.enter(40));  // depth 2 reached
    // Reaching the end is enough to close the inner container; the outer one, ending at 500, stays
    // open and its limit of 100 applies again.
    w.leave_finished(50);
    EXPECT_EQ(w.depth(), 1u);
    EXPECT_EQ(w.limit(), 100u);
}

TEST(Walk, HandlerTablesAreCheckedAndSearched) {
    using H = int (*)();
    // The first number is the key. The handlers are null because checking and searching use only
    // the keys.
    constexpr kl::Entry<H> sorted[] = {{1, 0, 0, nullptr}, {5, 1, 0, nullptr}, {9, 0, 1, nullptr}};
    constexpr kl::Entry<H> unsorted[] = {{5, 0, 0, nullptr}, {1, 0, 0, nullptr}};
    constexpr kl::Entry<H> twice[] = {{1, 0, 0, nullptr}, {1, 0, 0, nullptr}};
    static_assert(kl::sorted_unique(sorted));
    static_assert(!kl::sorted_unique(unsorted));
    // Equal neighbours are refused as well, so a key can name only one entry.
    static_assert(!kl::sorted_unique(twice));
    // The result points into the table itself and is not a copy.
    EXPECT_EQ(kl::find_entry(sorted, 5), &sorted[1]);
    EXPECT_EQ(kl::find_entry(sorted, 9), &sorted[2]);
    // 4 lies between the keys 1 and 5: a near miss gives null, not a neighbour.
    EXPECT_EQ(kl::find_entry(sorted, 4), nullptr);
}

}  // namespace
