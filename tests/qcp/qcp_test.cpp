#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "keloff_qcp.h"
#include "tests/qcp/qcp_fixture.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"

namespace {

using kt::Bytes;
using kt::MemIo;
using kt::QcpCodec;
using kt::QcpFile;

struct Opened {
    MemIo mem;
    sqcpfd_info info{};
    int32_t err = 99;
    void *h = nullptr;
    explicit Opened(std::vector<uint8_t> bytes, const int64_t *duration = nullptr) : mem(std::move(bytes)) {
        h = sqcpfd_create(mem.io(), duration, &info, &err);
    }
    ~Opened() { sqcpfd_delete(h); }
};

int32_t create_code(const std::vector<uint8_t> &bytes) {
    Opened o(bytes);
    EXPECT_EQ(o.h == nullptr, o.err != 0);
    return o.err;
}

// One packet per call (capacity 35 admits one 35-byte packet but never two);
// returns the packet numbers read from the payload bytes, and checks times.
std::vector<int> read_all(void *h, int64_t first_time = 0, int32_t *end_code = nullptr) {
    std::vector<int> got;
    if (end_code) *end_code = SQCPFD_END;
    uint8_t buf[35];
    int32_t len;
    int64_t t = -1, next = -1;
    int64_t expect = first_time;
    for (int guard = 0; guard < 100000; ++guard) {
        int32_t rc = sqcpfd_get_frm(h, buf, sizeof buf, &len, &t, &next);
        if (rc == SQCPFD_END) break;
        if (end_code && rc != 0) {
            *end_code = rc;
            break;
        }
        EXPECT_EQ(rc, 0);
        if (rc != 0) break;
        EXPECT_GT(len, 0);
        EXPECT_EQ(t, expect);
        expect += 200000;
        got.push_back(len > 1 ? buf[1] : -1);
    }
    return got;
}

TEST(Qcp, OpensAndDeliversEveryPacketWithTimes) {
    QcpFile f;
    f.rates = kt::rates_of(120);
    Opened o(f.build());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(o.info.codec, 0x70637173u);  // "sqcp"
    EXPECT_EQ(o.info.has_fmt, 1);
    EXPECT_EQ(o.info.has_offs, 1);  // built
    EXPECT_EQ(o.info.sample_rate, 8000);
    EXPECT_EQ(o.info.sample_size, 16);
    EXPECT_EQ(o.info.avg_bps, 14000);
    EXPECT_EQ(o.info.packet_size, 35);
    EXPECT_EQ(o.info.block_size, 160);
    EXPECT_EQ(o.info.num_rates, 5u);
    EXPECT_EQ(o.info.variable_rate, 1u);
    EXPECT_EQ(o.info.packets, 120u);
    EXPECT_EQ(o.info.duration, 120 * 200000);
    const uint8_t sizes[8] = {0, 3, 7, 16, 34, 0, 0, 0};
    EXPECT_EQ(std::memcmp(o.info.rate_size, sizes, 8), 0);
    std::vector<int> got = read_all(o.h);
    ASSERT_EQ(got.size(), 120u);
    for (int n = 0; n < 120; ++n) EXPECT_EQ(got[n], n);
    // Only the one handle of the file was ever opened, with mode 0.
    EXPECT_EQ(o.mem.open_modes(), std::vector<int32_t>{0});
}

TEST(Qcp, FiftyPacketsLastTenMillion) {
    QcpFile f;
    f.rates = kt::rates_of(50);
    Opened o(f.build());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.info.duration, 10000000);
}

TEST(Qcp, EvrcRatesAndMixedSizes) {
    QcpFile f;
    f.codec = QcpCodec::Evrc;
    f.rates = {1, 3, 4, 2, 4, 1};
    Opened o(f.build());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.info.codec, 0x63727665u);  // "evrc"
    const uint8_t sizes[8] = {0, 2, 0, 10, 22, 0, 0, 0};
    EXPECT_EQ(std::memcmp(o.info.rate_size, sizes, 8), 0);
    uint8_t buf[1000];
    int32_t len;
    int64_t t = -1, next = -1;
    ASSERT_EQ(sqcpfd_get_frm(o.h, buf, sizeof buf, &len, &t, &next), 0);
    EXPECT_EQ(len, 3 + 11 + 23 + 1 + 23 + 3);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(next, -1);  // everything fitted
    EXPECT_EQ(sqcpfd_get_frm(o.h, buf, sizeof buf, &len, &t, &next), SQCPFD_END);
}

TEST(Qcp, UpperCaseChunkIdsParseLikeLowerCase) {
    QcpFile f;
    f.upper_case = true;
    Opened o(f.build());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(read_all(o.h).size(), 100u);
}

TEST(Qcp, PadByteBetweenChunks) {
    // A zero byte after an odd-sized chunk is padding; a non-zero byte there
    // starts the next chunk id.
    QcpFile f;
    f.extra_before_data = Bytes().chunk("text", Bytes().str("odd"));  // 3 bytes + pad 0
    Opened padded(f.build());
    ASSERT_NE(padded.h, nullptr);
    EXPECT_EQ(read_all(padded.h).size(), 100u);

    f.extra_before_data = Bytes().str("text").le32(3).str("odd");  // no pad: "data" follows at once
    Opened unpadded(f.build());
    ASSERT_NE(unpadded.h, nullptr);
    EXPECT_EQ(read_all(unpadded.h).size(), 100u);
}

// A vrat chunk longer than its two fields: the walk goes on after the
// chunk, not inside it.
TEST(Qcp, LongerVratChunkIsPassedOver) {
    QcpFile f;
    f.vrat = false;
    f.extra_before_data = Bytes().chunk("vrat", Bytes().le32(1).le32(100).le32(0x61746164).le32(0));
    Opened o(f.build());
    ASSERT_NE(o.h, nullptr) << o.err;
    EXPECT_EQ(o.info.packets, 100u);
    EXPECT_EQ(read_all(o.h).size(), 100u);
}

TEST(Qcp, ChunksAfterDataAreWalked) {
    QcpFile f;
    f.after_data = Bytes().chunk("labl", Bytes().str("label")).chunk("cnfg", Bytes().le16(1));
    Opened ok(f.build());
    ASSERT_NE(ok.h, nullptr);
    EXPECT_EQ(read_all(ok.h).size(), 100u);
    f.after_data = Bytes().chunk("LIST", Bytes().str("INFO"));
    EXPECT_EQ(create_code(f.build()), SQCPFD_ERR_FORMAT);
}

// Every create failure of the family, with the code it must give.
TEST(Qcp, CreateFailures) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int32_t code;
    };
    QcpFile good;
    std::vector<uint8_t> base = good.build();
    auto with = [&](auto edit) {
        std::vector<uint8_t> b = base;
        edit(b);
        return b;
    };
    QcpFile list;
    list.extra_before_data = Bytes().chunk("LIST", Bytes().str("INFO"));
    QcpFile unknown_codec;
    unknown_codec.codec = QcpCodec::Unknown;
    QcpFile bad_offs;
    bad_offs.extra_before_data = Bytes().chunk("offs", Bytes().le32(10).le32(2).le32(0));  // 12 bytes for 2 entries
    QcpFile bad_cnfg;
    bad_cnfg.extra_before_data = Bytes().chunk("cnfg", Bytes().le32(0));
    QcpFile huge_offs;  // claims a billion entries in a tiny file
    huge_offs.extra_before_data = Bytes().str("offs").le32(8 + 4 * 1000000000u).le32(10).le32(1000000000u);

    const Case cases[] = {
        {"empty", {}, SQCPFD_ERR_FORMAT},
        {"short header", Bytes().str("RIFF").le32(100).str("QL").vec(), SQCPFD_ERR_FORMAT},
        {"not riff", with([](auto &b) { b[0] = 'X'; }), SQCPFD_ERR_FORMAT},
        {"not qlcm", with([](auto &b) { b[8] = 'W'; }), SQCPFD_ERR_FORMAT},
        {"riff size 4", with([](auto &b) { b[4] = 4, b[5] = b[6] = b[7] = 0; }), SQCPFD_ERR_FORMAT},
        {"header only", Bytes().str("RIFF").le32(4000).str("QLCM").vec(), SQCPFD_ERR_IO},
        {"unknown chunk", list.build(), SQCPFD_ERR_FORMAT},
        {"short fmt body", Bytes().str("RIFF").le32(400).str("QLCM").str("fmt ").le32(150).fill(20).vec(),
         SQCPFD_ERR_FORMAT},
        {"short vrat", Bytes().str("RIFF").le32(400).str("QLCM").str("vrat").le32(8).le32(1).vec(),
         SQCPFD_ERR_FORMAT},
        {"offs size mismatch", bad_offs.build(), SQCPFD_ERR_FORMAT},
        {"offs beyond the file", huge_offs.build(), SQCPFD_ERR_FORMAT},
        {"cnfg size not 2", bad_cnfg.build(), SQCPFD_ERR_FORMAT},
        {"data beyond riff end", with([](auto &b) { b[4] = 20, b[5] = b[6] = b[7] = 0; }), SQCPFD_ERR_FORMAT},
        {"unsupported codec", unknown_codec.build(), SQCPFD_ERR_CODEC},
    };
    for (const Case &c : cases) {
        kt::AllocFaults counting;
        EXPECT_EQ(create_code(c.bytes), c.code) << c.name;
        EXPECT_EQ(counting.live(), 0) << c.name;
    }
}

TEST(Qcp, CallbackFailures) {
    QcpFile f;
    f.extra_before_data = Bytes().chunk("text", Bytes().str("note"));
    {
        MemIo mem(f.build());
        mem.fail_skip = true;  // the text chunk's skip
        int32_t err = 0;
        EXPECT_EQ(sqcpfd_create(mem.io(), nullptr, nullptr, &err), nullptr);
        EXPECT_EQ(err, SQCPFD_ERR_IO);
        EXPECT_EQ(mem.open_handles(), 0);
    }
    {
        MemIo mem(f.build());
        mem.fail_getsize = true;
        int32_t err = 0;
        EXPECT_EQ(sqcpfd_create(mem.io(), nullptr, nullptr, &err), nullptr);
        EXPECT_EQ(err, SQCPFD_ERR_IO);
        EXPECT_EQ(mem.open_handles(), 0);
    }
    {
        // The open fails: -4, and no other callback runs.
        MemIo mem(f.build());
        mem.fail_open_at = 1;
        int32_t err = 0;
        EXPECT_EQ(sqcpfd_create(mem.io(), nullptr, nullptr, &err), nullptr);
        EXPECT_EQ(err, SQCPFD_ERR_IO);
        ASSERT_EQ(mem.calls.size(), 1u);
        EXPECT_EQ(mem.calls[0].slot, kt::OPEN);
    }
    for (bool getpos : {true, false}) {
        // A packet that does not fit is stepped back over for the next call;
        // when the position cannot be restored the call fails rather than
        // leave the next one to take a payload byte for a rate byte.
        Opened o(f.build());
        ASSERT_NE(o.h, nullptr);
        (getpos ? o.mem.fail_getpos : o.mem.fail_setpos) = true;
        uint8_t buf[20];
        int32_t len = -1;
        int64_t t, next;
        EXPECT_EQ(sqcpfd_get_frm(o.h, buf, sizeof buf, &len, &t, &next), SQCPFD_ERR_IO) << getpos;
        EXPECT_EQ(len, 0);
    }
    {
        // Null err_out still gives null; a null record is refused the same way.
        MemIo mem(f.build());
        mem.fail_open_at = 1;
        EXPECT_EQ(sqcpfd_create(mem.io(), nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(sqcpfd_create(nullptr, nullptr, nullptr, nullptr), nullptr);
    }
}

TEST(Qcp, EveryAllocationFailureIsReportedAndFreesAll) {
    QcpFile f;
    f.rates = kt::rates_of(200);
    std::vector<uint8_t> bytes = f.build();
    int clean = kt::for_each_alloc_failure(
        [&] {
            MemIo mem(bytes);
            int32_t err = 99;
            void *h = sqcpfd_create(mem.io(), nullptr, nullptr, &err);
            if (h) {
                EXPECT_EQ(err, 0);
                sqcpfd_delete(h);
            } else {
                EXPECT_EQ(err, SQCPFD_ERR_MEMORY);
            }
            EXPECT_EQ(mem.open_handles(), 0);
        },
        [](int k, const kt::AllocFaults &a) { EXPECT_EQ(a.live(), 0) << "failing allocation " << k; });
    EXPECT_GE(clean, 2);  // the context and the table at least
}

TEST(Qcp, ContextAllocationFailureIsLogged) {
    QcpFile f;
    MemIo mem(f.build());
    kt::AllocFaults first(1);
    testing::internal::CaptureStderr();
    int32_t err = 0;
    EXPECT_EQ(sqcpfd_create(mem.io(), nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot create context\n");
    EXPECT_EQ(err, SQCPFD_ERR_MEMORY);
    EXPECT_TRUE(mem.calls.empty());
}

TEST(Qcp, BadHandles) {
    QcpFile f;
    Opened o(f.build());
    ASSERT_NE(o.h, nullptr);
    // A handle of another family: word 0 holds another tag.
    struct {
        uint32_t tag;
        void *self;
        uint8_t rest[512];
    } foreign = {0x4D503446u, &foreign, {}};
    sqcpfd_info info;
    uint8_t buf[64];
    int32_t len = 7;
    int64_t t = 0;
    size_t calls = o.mem.calls.size();
    for (void *h : {static_cast<void *>(nullptr), static_cast<void *>(&foreign)}) {
        EXPECT_EQ(sqcpfd_get_info(h, &info), SQCPFD_ERR_HANDLE);
        EXPECT_EQ(sqcpfd_get_frm(h, buf, sizeof buf, &len, &t, &t), SQCPFD_ERR_HANDLE);
        EXPECT_EQ(sqcpfd_seek(h, &t, &t), SQCPFD_ERR_HANDLE);
        EXPECT_EQ(sqcpfd_parse_meta(h), SQCPFD_ERR_HANDLE);
        sqcpfd_delete(h);
    }
    EXPECT_EQ(o.mem.calls.size(), calls);  // no callback ran
    EXPECT_EQ(sqcpfd_get_info(o.h, &info), 0);
    EXPECT_EQ(info.packets, 100u);
}

TEST(Qcp, CallerDurationIsReportedUnchanged) {
    QcpFile f;
    int64_t d = 123456789;
    Opened o(f.build(), &d);
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.info.duration, d);
    int64_t zero = 0;
    Opened computed(f.build(), &zero);
    EXPECT_EQ(computed.info.duration, 100 * 200000);
}

TEST(Qcp, CapacityRules) {
    QcpFile f;
    f.rates = {4, 1, 1, 4, 2, 4};  // 35, 4, 4, 35, 8, 35 bytes
    Opened o(f.build());
    ASSERT_NE(o.h, nullptr);
    uint8_t buf[200];
    int32_t len = -1;
    int64_t t = -1, next = -1;
    // Capacity 0 or less: nothing, 0.
    EXPECT_EQ(sqcpfd_get_frm(o.h, buf, 0, &len, &t, &next), 0);
    EXPECT_EQ(len, 0);
    // Capacity 35 delivers the largest packet alone.
    EXPECT_EQ(sqcpfd_get_frm(o.h, buf, 35, &len, &t, &next), 0);
    EXPECT_EQ(len, 35);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(next, -1);  // the buffer is full: nothing was left out
    // Capacity 20: packets 1 and 2 (4 + 4), then packet 3 does not fit.
    EXPECT_EQ(sqcpfd_get_frm(o.h, buf, 20, &len, &t, &next), 0);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(t, 200000);
    EXPECT_EQ(next, 600000);
    // Below 35 and the next packet is a full one: 0 with length 0.
    EXPECT_EQ(sqcpfd_get_frm(o.h, buf, 20, &len, &t, &next), 0);
    EXPECT_EQ(len, 0);
    // Capacity 100: packets 3, 4, 5 (35 + 8 + 35 = 78) and the end.
    next = -1;
    EXPECT_EQ(sqcpfd_get_frm(o.h, buf, 100, &len, &t, &next), 0);
    EXPECT_EQ(len, 78);
    EXPECT_EQ(t, 600000);
    EXPECT_EQ(sqcpfd_get_frm(o.h, buf, 100, &len, &t, &next), SQCPFD_END);
}

TEST(Qcp, SeekThroughBuiltTable) {
    QcpFile f;
    f.rates = kt::rates_of(300);
    Opened o(f.build());
    ASSERT_NE(o.h, nullptr);
    struct {
        int64_t target, time;
        int packet;
    } cases[] = {
        {15000000, 15000000, 75},  // 1.5 s: entry at 1 s, then 25 packets forward
        {0, 0, 0},
        {5000000, 0, 0},          // before the first entry: the first packet, time 0
        {10000000, 10000000, 50},
        {10100000, 10200000, 51}, // between packets: the next packet
        {59800000, 59800000, 299},
        {99000000, 60000000, 300},  // past the end: walk stops at the duration
    };
    for (auto &c : cases) {
        int64_t t = -1;
        EXPECT_EQ(sqcpfd_seek(o.h, &c.target, &t), 0) << c.target;
        EXPECT_EQ(t, c.time) << c.target;
        std::vector<int> rest = read_all(o.h, c.time);
        EXPECT_EQ(rest.size(), size_t(300 - c.packet)) << c.target;
        if (!rest.empty()) {
            EXPECT_EQ(rest[0], c.packet & 0xFF) << c.target;
        }
    }
    // A negative target changes nothing.
    int64_t neg = -5, t = 777;
    EXPECT_EQ(sqcpfd_seek(o.h, &neg, &t), 0);
    EXPECT_EQ(t, 777);
}

TEST(Qcp, FewerThanFiftyPacketsSeekToStart) {
    QcpFile f;
    f.rates = kt::rates_of(40);
    Opened o(f.build());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.info.has_offs, 0);
    for (int64_t target : {0ll, 3000000ll, 700000000ll}) {
        int64_t t = -1;
        EXPECT_EQ(sqcpfd_seek(o.h, &target, &t), 0);
        EXPECT_EQ(t, 0);
        EXPECT_EQ(read_all(o.h).size(), 40u);
    }
}

TEST(Qcp, SeekThroughStoredTable) {
    // An offs chunk with a 200 ms step: entry k-1 is the offset of packet 10k.
    QcpFile f;
    f.rates = kt::rates_of(60);
    Bytes offs;
    offs.le32(2).le32(5);
    for (uint32_t k = 1; k <= 5; ++k) offs.le32(k * 10 * 35);
    f.extra_before_data = Bytes().chunk("offs", offs);
    Opened o(f.build());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.info.has_offs, 1);
    int64_t target = 4700000, t = -1;  // entry 2 (packet 20, 4 s), then to the first packet at or after 4.7 s
    EXPECT_EQ(sqcpfd_seek(o.h, &target, &t), 0);
    EXPECT_EQ(t, 4800000);
    std::vector<int> rest = read_all(o.h, 4800000);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest[0], 24);
}

TEST(Qcp, WithoutPacketCountEveryPacketIsCounted) {
    // No vrat chunk: the packets of a short file are still counted, including
    // the last ones that sit within a packet's length of the end.
    for (size_t n : {3u, 49u, 51u, 149u}) {
        QcpFile f;
        f.vrat = false;
        f.rates = kt::rates_of(n);
        Opened o(f.build());
        ASSERT_NE(o.h, nullptr) << n;
        EXPECT_EQ(o.info.packets, n);
        EXPECT_EQ(read_all(o.h).size(), n);
    }
}

TEST(Qcp, ScanStoppedByBadRateKeepsEntries) {
    QcpFile f;
    f.rates = kt::rates_of(130);
    f.rates[120] = 0;  // the table scan refuses rate 0
    f.vrat_packets = 130;
    Opened o(f.build());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.info.packets, 130u);
    int64_t target = 22000000, t = -1;
    EXPECT_EQ(sqcpfd_seek(o.h, &target, &t), 0);
    EXPECT_EQ(t, 22000000);  // entry at 2 s kept, then 10 packets
}

TEST(Qcp, DamagedRateByteInData) {
    // A rate byte above 4 has no payload size: delivery stops before it,
    // and a call that starts on it reports -4; the seek walk stops there too.
    QcpFile f;
    f.rates = kt::rates_of(120);
    f.rates[3] = 9;
    f.rates[60] = 200;
    Opened o(f.build(), nullptr);
    ASSERT_NE(o.h, nullptr);
    uint8_t buf[200];
    int32_t len;
    int64_t t, next;
    EXPECT_EQ(sqcpfd_get_frm(o.h, buf, sizeof buf, &len, &t, &next), 0);
    EXPECT_EQ(len, 3 * 35);
    EXPECT_EQ(sqcpfd_get_frm(o.h, buf, sizeof buf, &len, &t, &next), SQCPFD_ERR_IO);
    EXPECT_EQ(len, 0);

    QcpFile g;
    g.rates = kt::rates_of(120);
    Bytes offs;
    offs.le32(10).le32(2).le32(50 * 35).le32(100 * 35);
    g.extra_before_data = Bytes().chunk("offs", offs);
    g.rates[55] = 9;
    Opened s(g.build());
    ASSERT_NE(s.h, nullptr);
    int64_t target = 12000000;
    EXPECT_EQ(sqcpfd_seek(s.h, &target, &t), SQCPFD_ERR_IO);
    EXPECT_EQ(t, 11000000);  // walked to packet 55
}

TEST(Qcp, TruncatedDataEndsWithIoError) {
    // The header promises more packets than the file holds.
    QcpFile f;
    f.rates = kt::rates_of(10);
    f.vrat_packets = 20;
    std::vector<uint8_t> bytes = f.build();
    Opened o(bytes);
    ASSERT_NE(o.h, nullptr);
    int32_t end = 0;
    EXPECT_EQ(read_all(o.h, 0, &end).size(), 10u);
    EXPECT_EQ(end, SQCPFD_ERR_IO);
}

TEST(Qcp, OversizedFmtChunkIsAccepted) {
    QcpFile f;
    Bytes body;
    body.str("QLCM").chunk("fmt ", kt::qcp_fmt_body(QcpCodec::Qcelp, 3000));
    body.chunk("vrat", Bytes().le32(1).le32(5)).chunk("data", kt::qcp_packets(QcpCodec::Qcelp, kt::rates_of(5)));
    Opened o(Bytes().str("RIFF").le32(uint32_t(body.size())).raw(body).vec());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.info.sample_rate, 8000);
    EXPECT_EQ(read_all(o.h).size(), 5u);
}

}  // namespace

namespace {

struct Delivery {
    std::vector<std::vector<uint8_t>> packets;
    int32_t last = SQCPFD_END;  // the code that ended the reading
};

// Every packet the handle gives, split by the rate bytes, with the code
// that ended the reading.
Delivery deliver(void *h, int32_t capacity) {
    Delivery d;
    std::vector<uint8_t> buf(static_cast<size_t>(capacity));
    const uint8_t sizes[5] = {0, 3, 7, 16, 34};
    for (int guard = 0; guard < 10000; ++guard) {
        int32_t len = -1;
        int64_t t, next;
        int32_t rc = sqcpfd_get_frm(h, buf.data(), capacity, &len, &t, &next);
        if (rc != 0) {
            d.last = rc;
            if (rc < 0) {
                EXPECT_EQ(len, 0);
            }
            break;
        }
        for (int32_t at = 0; at < len;) {
            int32_t n = 1 + (buf[size_t(at)] <= 4 ? sizes[buf[size_t(at)]] : 0);
            EXPECT_LE(at + n, len);
            d.packets.emplace_back(buf.begin() + at, buf.begin() + std::min(at + n, len));
            at += n;
        }
    }
    return d;
}

TEST(Qcp, PacketCutShortIsAnErrorNeverData) {
    // Ten packets, the last of rate 3 (17 bytes); the header counts all ten.
    QcpFile f;
    f.rates = {4, 4, 1, 2, 4, 3, 4, 4, 4, 3};
    const std::vector<uint8_t> intact = f.build();
    Opened whole(intact);
    ASSERT_NE(whole.h, nullptr);
    const Delivery all = deliver(whole.h, 35);
    ASSERT_EQ(all.packets.size(), 10u);
    ASSERT_EQ(all.last, SQCPFD_END);
    const size_t data_end = intact.size();
    const size_t last_start = data_end - 17;
    const size_t ninth_start = last_start - 35;

    struct Case {
        const char *name;
        size_t cut;          // bytes kept
        size_t whole;        // packets that must come out
    } cases[] = {
        {"last byte of the last packet", data_end - 1, 9},
        {"rate byte of the last packet only", last_start + 1, 9},
        {"two bytes of a 35-byte packet", ninth_start + 2, 8},
        {"one byte short of the ninth packet", last_start - 1, 8},
    };
    for (const Case &c : cases) {
        for (int32_t capacity : {35, 200, 4096}) {
            std::vector<uint8_t> cut(intact.begin(), intact.begin() + long(c.cut));
            Opened o(cut);
            ASSERT_NE(o.h, nullptr) << c.name;
            Delivery d = deliver(o.h, capacity);
            EXPECT_EQ(d.last, SQCPFD_ERR_IO) << c.name << " capacity " << capacity;
            ASSERT_EQ(d.packets.size(), c.whole) << c.name << " capacity " << capacity;
            for (size_t n = 0; n < d.packets.size(); ++n) EXPECT_EQ(d.packets[n], all.packets[n]) << c.name;
            // The failure stays: the cut packet never turns into data later.
            uint8_t buf[64];
            int32_t len = -1;
            int64_t t, next;
            EXPECT_EQ(sqcpfd_get_frm(o.h, buf, sizeof buf, &len, &t, &next), SQCPFD_ERR_IO) << c.name;
            EXPECT_EQ(len, 0);
        }
    }
}

// A file long enough for the offset table to be built by scanning (50
// packets an entry), cut inside a packet or between two: the scan does not
// take the packets it found for the whole count, so reading fails at the
// cut (with or without the header's count) instead of ending.
TEST(Qcp, CutLongFileIsAnErrorNotAnEnd) {
    for (bool vrat : {true, false}) {
        QcpFile f;
        f.rates = kt::rates_of(160);
        f.vrat = vrat;
        const std::vector<uint8_t> intact = f.build();
        Opened whole(intact);
        ASSERT_NE(whole.h, nullptr);
        const Delivery all = deliver(whole.h, 35);
        ASSERT_EQ(all.packets.size(), 160u);
        ASSERT_EQ(all.last, SQCPFD_END);
        const size_t last = all.packets.back().size(), before = all.packets[158].size();
        struct Case {
            const char *name;
            size_t cut;   // bytes dropped from the end
            size_t whole; // packets that come out
        } cases[] = {
            {"inside the last packet", 1, 159},
            {"between the last two packets", last, 159},
            {"inside the one before", last + 2, 158},
            {"before the last two packets", last + before, 158},
        };
        for (const Case &c : cases) {
            std::vector<uint8_t> cut(intact.begin(), intact.end() - long(c.cut));
            Opened o(cut);
            ASSERT_NE(o.h, nullptr) << c.name;
            Delivery d = deliver(o.h, 35);
            EXPECT_EQ(d.last, SQCPFD_ERR_IO) << c.name << (vrat ? "" : ", no vrat");
            ASSERT_EQ(d.packets.size(), c.whole) << c.name << (vrat ? "" : ", no vrat");
            for (size_t n = 0; n < d.packets.size(); ++n) EXPECT_EQ(d.packets[n], all.packets[n]) << c.name;
        }
    }
}

TEST(Qcp, ReadFailingInsidePacketCanBeRetried) {
    // A read that stops once inside a packet: the call ends before that
    // packet (or fails when it would be the first), and a later call reads
    // it whole, so the packets come out as in the intact file.
    QcpFile f;
    f.rates = kt::rates_of(12);
    const std::vector<uint8_t> intact = f.build();
    Opened whole(intact);
    ASSERT_NE(whole.h, nullptr);
    const Delivery all = deliver(whole.h, 35);
    for (int32_t capacity : {35, 200}) {
        Opened o(intact);
        ASSERT_NE(o.h, nullptr);
        o.mem.short_read_at = int64_t(intact.size()) - 5 * 35 + 10;  // inside packet 7
        std::vector<std::vector<uint8_t>> got;
        int errors = 0;
        for (int round = 0; round < 3; ++round) {
            Delivery d = deliver(o.h, capacity);
            got.insert(got.end(), d.packets.begin(), d.packets.end());
            if (d.last == SQCPFD_END) break;
            EXPECT_EQ(d.last, SQCPFD_ERR_IO);
            ++errors;
        }
        EXPECT_EQ(got, all.packets) << capacity;
        // Alone in its call the packet fails once; behind others it waits.
        EXPECT_EQ(errors, capacity == 35 ? 1 : 0) << capacity;
    }
}

// A read callback that fails part-way is an I/O error wherever it stops the
// reading, never the end: create (the packet scan of a file without an
// offset table reads every packet), reading (after packets equal to the
// intact file's) and seeking, each -4.
TEST(Qcp, FailingReadsAreErrorsNotEnds) {
    const std::vector<uint8_t> bytes = kt::read_data_file("sample.qcp");
    const int64_t size = int64_t(bytes.size());
    Opened whole(bytes);
    ASSERT_NE(whole.h, nullptr);
    const Delivery all = deliver(whole.h, 200);
    ASSERT_EQ(all.last, SQCPFD_END);
    for (int64_t at : {int64_t(60), size / 5, size / 2, size - 40}) {
        SCOPED_TRACE("reads failing from " + std::to_string(at));
        {
            MemIo m(bytes);
            m.fail_read_at = at;
            int32_t err = 0;
            EXPECT_EQ(sqcpfd_create(m.io(), nullptr, nullptr, &err), nullptr);
            EXPECT_EQ(err, SQCPFD_ERR_IO);
        }
        if (at < 200) continue;  // inside the chunks: create is all there is
        Opened o(bytes);
        ASSERT_NE(o.h, nullptr);
        o.mem.fail_read_at = at;
        const Delivery d = deliver(o.h, 200);
        EXPECT_EQ(d.last, SQCPFD_ERR_IO);
        ASSERT_LT(d.packets.size(), all.packets.size());
        EXPECT_TRUE(std::equal(d.packets.begin(), d.packets.end(), all.packets.begin()));
        Opened s(bytes);
        ASSERT_NE(s.h, nullptr);
        s.mem.fail_read_at = at;
        int64_t target = s.info.duration - 1, reached = -1;
        EXPECT_EQ(sqcpfd_seek(s.h, &target, &reached), SQCPFD_ERR_IO);
    }
}

}  // namespace
