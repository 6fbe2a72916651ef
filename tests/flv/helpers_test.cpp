// The exported helpers: the read buffer, byte order, the H.264 bit reader
// and writer, and the allocation accounting.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "keloff_flv.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"

namespace {

// The 16 bytes are taken strictly in order: 1 + 2 + 3 + 4 for the big-endian integers, 2 for the
// string length 0x0003, 3 for its text, and 0xA5 last for the bit reads. Changing one read shifts
// all that follow.
TEST(FlvHelpers, ReadBuffer) {
    kt::MemIo io({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x00, 0x03, 'a', 'b', 'c', 0xA5});
    const keloff_io *rec = io.io();
    keloff_fh fh = rec->open(rec, 0, 0);
    std::vector<uint8_t> mem(16);
    sflvd_rdbuf rd;
    EXPECT_EQ(sflvd_rdbuf_init(&rd, mem.data(), 17, rec, fh, 1), 1);  // one byte more than the file
    EXPECT_EQ(rd.start, nullptr);
    // The refused init may have moved the file position, so it goes back to 0 before the second
    // try. The temporary vector lives until the call returns.
    rec->setpos(fh, std::vector<int64_t>{0}.data());
    ASSERT_EQ(sflvd_rdbuf_init(&rd, mem.data(), 16, rec, fh, 1), 0);
    EXPECT_EQ(sflvd_rdbuf_byte(&rd), 0x01);
    EXPECT_EQ(sflvd_rdbuf_int16(&rd), 0x0203);
    EXPECT_EQ(sflvd_rdbuf_int24(&rd), 0x040506);
    EXPECT_EQ(sflvd_rdbuf_int32(&rd), 0x0708090A);
    uint8_t s[8];
    uint32_t len = 0;
    EXPECT_EQ(sflvd_rdbuf_ecma_str(&rd, s, &len, 2), -1);  // longer than allowed: nothing taken
    ASSERT_EQ(sflvd_rdbuf_ecma_str(&rd, s, &len, 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s), len), "abc");
    uint32_t v = 0;
    // 0xA5 is 1010 0101: the top three bits 101 give 5, and the other five, 00101, give 5 again.
    ASSERT_EQ(sflvd_rdbuf_bits(&rd, 3, &v), 0);
    EXPECT_EQ(v, 5u);
    ASSERT_EQ(sflvd_rdbuf_bits(&rd, 5, &v), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(sflvd_rdbuf_bits(&rd, 1, &v), -1);
    EXPECT_TRUE(sflvd_rdbuf_eob(&rd));
    EXPECT_EQ(sflvd_rdbuf_cur(&rd), nullptr);
    // A non-zero count steps back from the end, leaving the last 4 bytes to read; the 0 further
    // down restores the whole buffer.
    sflvd_rdbuf_rewind(&rd, 4);
    EXPECT_EQ(sflvd_rdbuf_remained(&rd), 4u);
    // Neither refused read may consume anything, or the read of 4 after them would fail.
    EXPECT_EQ(sflvd_rdbuf_read(&rd, nullptr, 5), -1);
    EXPECT_EQ(sflvd_rdbuf_read(&rd, nullptr, -1), -1);
    EXPECT_EQ(sflvd_rdbuf_read(&rd, s, 4), 0);
    EXPECT_EQ(s[3], 0xA5);
    sflvd_rdbuf_rewind(&rd, 0);
    EXPECT_EQ(sflvd_rdbuf_remained(&rd), 16u);
    rec->close(fh);
}

TEST(FlvHelpers, ByteOrderAndTime) {
    uint8_t b16[2] = {0x12, 0x34};
    uint16_t v16;
    std::memcpy(&v16, b16, 2);
    sflv_conv_u16(&v16);
    EXPECT_EQ(v16, 0x1234);
    // The fourth byte is 0xFF to show that it is masked out of the 24-bit result.
    uint8_t b24[4] = {0x12, 0x34, 0x56, 0xFF};
    uint32_t v24;
    std::memcpy(&v24, b24, 4);
    sflv_conv_u24(&v24);
    EXPECT_EQ(v24, 0x123456u);
    uint8_t b64[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t v64;
    std::memcpy(&v64, b64, 8);
    sflv_conv_u64(&v64);
    EXPECT_EQ(v64, 0x0102030405060708ull);
    uint8_t r[5] = {1, 2, 3, 4, 5};
    sflv_conv_reverse(r, 5);
    EXPECT_EQ(r[0], 5);
    EXPECT_EQ(r[2], 3);
    // Times come out in 100 ns units: 1500 ticks at 1000 per second are 1.5 s, or 15000000.
    EXPECT_EQ(sflv_conv_time(1500, 1000), 15000000u);
    EXPECT_EQ(sflv_conv_time(1, 0), UINT64_MAX);  // no scale: saturates, never divides by 0
}

TEST(FlvHelpers, BitReaderAndWriter) {
    uint8_t buf[4] = {0};
    sflvd_bs w;
    sflvd_bs_init(&w, buf, sizeof buf, 1);
    // The three writes leave the bits 0010011 in buf, with no flush before the reader starts on
    // them. Seven bits count as one byte written.
    sflvd_bs_write(&w, 5, 0x4);  // 00100: ue 3
    sflvd_bs_write1(&w, 1);      // se 0
    sflvd_bs_write1(&w, 1);
    EXPECT_EQ(sflvd_bs_bits_written(&w), 7u);
    EXPECT_EQ(sflvd_bs_bytes_written(&w), 1u);
    sflvd_bs r;
    sflvd_bs_init(&r, buf, sizeof buf, 0);
    // Peeking must leave the two zeros in place, as read_ue needs them: two zeros, a 1, then 00
    // gives (1 << 2) - 1 + 0 = 3.
    EXPECT_EQ(sflvd_bs_peek_clz(&r), 2u);
    EXPECT_EQ(sflvd_bs_read_ue(&r), 3u);   // 00100
    EXPECT_EQ(sflvd_bs_read_se(&r), 0);    // 1
    EXPECT_EQ(sflvd_bs_read1(&r), 1u);
    EXPECT_EQ(sflvd_bs_read(&r, 32), 0u);  // past the end: zeros
    // The argument is taken as a 4-bit code: 0001 has three leading zeros, 1000 has none.
    EXPECT_EQ(sflvd_bs_clz_in_code(1), 3u);
    EXPECT_EQ(sflvd_bs_clz_in_code(8), 0u);
    // Each 3 that follows two zeros is dropped in place, the one at the very end too, so 11 bytes
    // become 8.
    uint8_t ebsp[] = {0, 0, 3, 1, 0, 0, 3, 0, 0, 0, 3};
    EXPECT_EQ(sflvd_bs_ebsp_to_rbsp(ebsp, sizeof ebsp), 8u);
    EXPECT_EQ(ebsp[2], 1);
    uint8_t annexb[] = {9, 0, 0, 1, 0x67};
    // 4 is the index of 0x67, the first byte after the start code.
    EXPECT_EQ(sflvd_bs_annexb_to_ebsp(annexb, sizeof annexb), 4u);
    uint8_t rbsp[] = {0xC0};  // 1 data bit, then the stop bit and zeros
    sflvd_bs m;
    sflvd_bs_init(&m, rbsp, 1, 0);
    EXPECT_EQ(sflvd_bs_is_more_rbsp_data(&m), 1);
    sflvd_bs_read1(&m);
    EXPECT_EQ(sflvd_bs_is_more_rbsp_data(&m), 0);
}

TEST(FlvHelpers, AllocationAccounting) {
    kt::AllocFaults counting;
    sflv_memstat_init();
    sflv_memstat_init();  // counted: the second deinit frees
    void *a = sflv_malloc_ext(100, 1, 2, 3);
    void *b = sflv_malloc_ext(28, 0, 0, 0);
    ASSERT_NE(a, nullptr);
    uint64_t bytes = 0;
    uint32_t blocks = 0;
    sflv_memstat_totals(&bytes, &blocks);
    EXPECT_EQ(bytes, 128u);
    EXPECT_EQ(blocks, 2u);
    // Only the pointer is passed, so the accounting itself has to know that this block was 100
    // bytes.
    sflv_mfree_ext(a);
    sflv_memstat_totals(&bytes, &blocks);
    EXPECT_EQ(bytes, 28u);
    sflv_memstat_deinit();
    EXPECT_EQ(counting.live(), 1);  // b still held
    sflv_memstat_deinit();           // the last reference frees what is left
    EXPECT_EQ(counting.live(), 0);
    (void)b;
}

}  // namespace
