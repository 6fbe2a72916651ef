// The committed sample against what the reference prober reported for it
// (tests/data/sample.qcp.csv): every packet, its time, payload size and MD5.
// The prober strips the rate byte; we deliver packets as stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keloff_qcp.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"
#include "tools/keloff/md5.h"

namespace {

TEST(QcpOracle, SampleMatchesTheReferenceProber) {
    const kt::Probe probe = kt::read_probe("sample.qcp.csv");
    ASSERT_TRUE(probe.ok()) << probe.error;
    const std::vector<kt::ProbePacket> &want = probe.packets;
    ASSERT_EQ(want.size(), 200u);
    kt::MemIo mem(kt::read_data_file("sample.qcp"));
    sqcpfd_info info;
    int32_t err = 1;
    void *h = sqcpfd_create(mem.io(), nullptr, &info, &err);
    ASSERT_NE(h, nullptr) << err;
    EXPECT_EQ(info.packets, 200u);
    EXPECT_EQ(info.duration, 200 * 200000);

    size_t k = 0;
    uint8_t buf[1000];
    int32_t len = 0, rc;
    int64_t time = -1, next = -1;
    while ((rc = sqcpfd_get_frm(h, buf, sizeof buf, &len, &time, &next)) == 0) {
        for (int32_t at = 0; at < len; ++k, time += 200000) {
            uint32_t size = info.rate_size[buf[at] & 7];
            ASSERT_LT(k, want.size());
            ASSERT_LE(at + 1 + int32_t(size), len);
            EXPECT_EQ(size, want[k].size) << k;
            EXPECT_EQ(time, want[k].pts * 10000000 / 90000) << k;
            EXPECT_EQ(tool::md5_hex(buf + at + 1, size), want[k].md5) << k;
            at += 1 + int32_t(size);
        }
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(k, want.size());
    sqcpfd_delete(h);
}

}  // namespace
