// The segmented element list in its three flavours: block capacity from the
// real header size, the two-level find and its directory rules, iteration at
// the ends, record by position, dumps, and allocation failure.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/faults.h"
#include "keloff_avi.h"
#include "keloff_flv.h"
#include "keloff_mp4.h"

namespace {

// 16-byte record keyed by its first field (u32 for MP4, u64 for AVI/FLV).
struct Rec32 {
    uint32_t key;
    uint32_t a, b, c;
};
struct Rec64 {
    uint64_t key;
    uint64_t value;
};
static_assert(sizeof(Rec32) == 16 && sizeof(Rec64) == 16);

// A stored record, copied out: records sit 12 bytes into a block on 32-bit
// targets, so a 64-bit field is not 8-aligned there.
Rec64 rec64(const void *p) {
    Rec64 r;
    std::memcpy(&r, p, sizeof r);
    return r;
}

constexpr uint32_t kPerBlock = (KELOFF_MBLK_BLOCK_SIZE - sizeof(keloff_mblk_block)) / 16;
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(kPerBlock == 255, "12-byte block header: 4084 / 16 records");
#else
static_assert(kPerBlock == 254, "24-byte block header: 4072 / 16 records");
#endif

// Records the block the record search ran in.
keloff_mblk_block *g_searched;

int32_t cmp32(const void *key, const void *rec, void *block) {
    g_searched = static_cast<keloff_mblk_block *>(block);
    uint32_t k = *static_cast<const uint32_t *>(key), r;
    std::memcpy(&r, rec, 4);
    return k < r ? -1 : k > r ? 1 : 0;
}

int32_t cmp64(const void *key, const void *rec, void *block) {
    g_searched = static_cast<keloff_mblk_block *>(block);
    uint64_t k = *static_cast<const uint64_t *>(key), r;
    std::memcpy(&r, rec, 8);
    return k < r ? -1 : k > r ? 1 : 0;
}

uint32_t key32(const void *rec) {
    uint32_t k;
    std::memcpy(&k, rec, 4);
    return k;
}

uint64_t key64(const void *rec) {
    uint64_t k;
    std::memcpy(&k, rec, 8);
    return k;
}

// Keys 10, 20, 30, ... so that there are gaps between them.
void fill(smp4f_mblk *l, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        Rec32 r{(i + 1) * 10, i, 0, 0};
        ASSERT_EQ(smp4f_mblk_elem_add(l, &r), 0);
    }
}

// Keys (start + 1) * 10, (start + 2) * 10, ...; values start, start + 1, ...
template <class List, class Add>
void fill64(List *l, uint32_t n, Add add, uint32_t start = 0) {
    for (uint32_t i = start; i < start + n; ++i) {
        Rec64 r{uint64_t(i + 1) * 10, i};
        ASSERT_EQ(add(l, &r), 0);
    }
}

uint32_t found32(smp4f_mblk *l, uint32_t key) {
    const void *p = smp4f_mblk_elem_find(l, &key, cmp32);
    return p ? static_cast<const Rec32 *>(p)->a : UINT32_MAX;
}

TEST(Mblk, CapacityFromTheRealHeader) {
    smp4f_mblk l;
    smp4f_mblk_ctor(&l, 16);
    fill(&l, kPerBlock);
    EXPECT_EQ(l.blocks, 1u);
    Rec32 r{0, 0, 0, 0};
    ASSERT_EQ(smp4f_mblk_elem_add(&l, &r), 0);  // opens the second block
    EXPECT_EQ(l.blocks, 2u);
    EXPECT_EQ(l.total, kPerBlock + 1);
    EXPECT_EQ(l.first->count, kPerBlock);
    EXPECT_EQ(l.last->count, 1u);
    EXPECT_EQ(l.first->next, l.last);
    EXPECT_EQ(l.last->prev, l.first);
    EXPECT_EQ(smp4f_mblk_datasize(&l), uint64_t(kPerBlock + 1) * 16);
    smp4f_mblk_dtor(&l);
    EXPECT_EQ(l.first, nullptr);
    EXPECT_EQ(l.total, 0u);
}

TEST(Mblk, RecordsNeverMove) {
    smp4f_mblk l;
    smp4f_mblk_ctor(&l, 16);
    fill(&l, 1);
    smp4f_mblk_iter it;
    const void *first = smp4f_mblk_elem_first(&l, &it);
    fill(&l, 3 * kPerBlock);
    EXPECT_EQ(smp4f_mblk_elem_first(&l, &it), first);
    EXPECT_EQ(static_cast<const Rec32 *>(first)->key, 10u);
    smp4f_mblk_dtor(&l);
}

TEST(Mblk, FindWithAndWithoutDirectory) {
    smp4f_mblk l;
    smp4f_mblk_ctor(&l, 16);
    fill(&l, kPerBlock / 2);
    // One block: searched directly, no directory is built.
    EXPECT_EQ(smp4f_mblk_upd_meta(&l, key32), 0);
    EXPECT_EQ(l.directory, nullptr);
    EXPECT_EQ(found32(&l, 10), 0u);
    EXPECT_EQ(found32(&l, 15), UINT32_MAX);
    smp4f_mblk_dtor(&l);

    smp4f_mblk_ctor(&l, 16);
    fill(&l, 3 * kPerBlock + 7);
    const uint32_t last_key = (3 * kPerBlock + 7) * 10;
    // Several blocks, no directory: only the first block is searched.
    EXPECT_EQ(found32(&l, 10), 0u);
    EXPECT_EQ(found32(&l, (kPerBlock + 1) * 10), UINT32_MAX);
    EXPECT_EQ(g_searched, l.first);

    ASSERT_EQ(smp4f_mblk_upd_meta(&l, key32), 0);
    ASSERT_NE(l.directory, nullptr);
    EXPECT_EQ(smp4f_mblk_upd_meta(&l, key32), -1);  // built once
    struct {
        uint32_t key, index;
    } cases[] = {
        {10, 0},
        {kPerBlock * 10, kPerBlock - 1},      // last of block 0
        {(kPerBlock + 1) * 10, kPerBlock},    // first of block 1
        {(2 * kPerBlock + 5) * 10, 2 * kPerBlock + 4},
        {last_key, 3 * kPerBlock + 6},
        {5, UINT32_MAX},                      // below the first key
        {(kPerBlock + 1) * 10 + 5, UINT32_MAX},  // a gap
    };
    for (auto c : cases) EXPECT_EQ(found32(&l, c.key), c.index) << c.key;
    // Beyond the last key: searched in the last block.
    g_searched = nullptr;
    EXPECT_EQ(found32(&l, last_key + 10), UINT32_MAX);
    EXPECT_EQ(g_searched, l.last);
    smp4f_mblk_dtor(&l);
}

// A record that opens a block is found through the directory, also when the
// previous block ends with the same key.
TEST(Mblk, KeyOpeningABlock) {
    smp4f_mblk l;
    smp4f_mblk_ctor(&l, 16);
    for (uint32_t i = 0; i < 2 * kPerBlock; ++i) {
        Rec32 r{i < kPerBlock - 1 ? i : 1000, i, 0, 0};
        ASSERT_EQ(smp4f_mblk_elem_add(&l, &r), 0);
    }
    ASSERT_EQ(smp4f_mblk_upd_meta(&l, key32), 0);
    uint32_t key = 1000;
    auto *hit = static_cast<Rec32 *>(smp4f_mblk_elem_find(&l, &key, cmp32));
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->key, 1000u);
    smp4f_mblk_dtor(&l);
    // Unique keys: the first record of every block, over 2 to 9 blocks.
    for (uint32_t blocks = 2; blocks <= 9; ++blocks) {
        smp4f_mblk_ctor(&l, 16);
        fill(&l, blocks * kPerBlock);
        ASSERT_EQ(smp4f_mblk_upd_meta(&l, key32), 0);
        for (uint32_t b = 0; b < blocks; ++b)
            EXPECT_EQ(found32(&l, (b * kPerBlock + 1) * 10), b * kPerBlock) << blocks << " " << b;
        smp4f_mblk_dtor(&l);
    }
}

// Appends after the directory was built do not make find read past it.
TEST(Mblk, StaleDirectoryStaysInBounds) {
    smp4f_mblk l;
    smp4f_mblk_ctor(&l, 16);
    fill(&l, 2 * kPerBlock);
    ASSERT_EQ(smp4f_mblk_upd_meta(&l, key32), 0);
    fill(&l, 3 * kPerBlock);  // keys restart at 10; the directory knows 2 blocks
    uint32_t key = 20;
    EXPECT_NE(smp4f_mblk_elem_find(&l, &key, cmp32), nullptr);
    key = UINT32_MAX;
    EXPECT_EQ(smp4f_mblk_elem_find(&l, &key, cmp32), nullptr);
    smp4f_mblk_dtor(&l);
}

TEST(Mblk, IterationAtTheEnds) {
    smp4f_mblk l;
    smp4f_mblk_ctor(&l, 16);
    smp4f_mblk_iter it{};
    EXPECT_EQ(smp4f_mblk_elem_first(&l, &it), nullptr);
    EXPECT_EQ(smp4f_mblk_elem_last(&l, &it), nullptr);
    EXPECT_EQ(it.block, nullptr);
    EXPECT_EQ(it.record, nullptr);

    const uint32_t n = 2 * kPerBlock + 3;
    fill(&l, n);
    // Forward over block boundaries, then past the end.
    uint32_t seen = 0;
    for (void *p = smp4f_mblk_elem_first(&l, &it); p; p = smp4f_mblk_elem_next(&l, &it)) {
        EXPECT_EQ(static_cast<Rec32 *>(p)->a, seen);
        EXPECT_EQ(it.record, p);
        ++seen;
    }
    EXPECT_EQ(seen, n);
    EXPECT_EQ(it.block, nullptr);  // next from the last record clears the iterator
    EXPECT_EQ(it.index, 0u);
    EXPECT_EQ(it.record, nullptr);
    EXPECT_EQ(smp4f_mblk_elem_next(&l, &it), nullptr);

    // Backward, then prev from the first record.
    seen = n;
    for (void *p = smp4f_mblk_elem_last(&l, &it); p; p = smp4f_mblk_elem_prev(&l, &it))
        EXPECT_EQ(static_cast<Rec32 *>(p)->a, --seen);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(it.block, l.first);  // left on the first record
    EXPECT_EQ(it.index, 0u);
    EXPECT_EQ(static_cast<Rec32 *>(it.record)->a, 0u);
    smp4f_mblk_dtor(&l);
}

TEST(Mblk, Mp4DumpStopsAtAShortWrite) {
    smp4f_mblk l;
    smp4f_mblk_ctor(&l, 16);
    fill(&l, 2 * kPerBlock + 1);
    struct Sink {
        std::vector<uint8_t> bytes;
        uint32_t limit;
    };
    auto write = [](void *ctx, const void *data, uint32_t size) -> uint32_t {
        auto *s = static_cast<Sink *>(ctx);
        uint32_t take = size < s->limit ? size : s->limit;
        s->bytes.insert(s->bytes.end(), static_cast<const uint8_t *>(data),
                        static_cast<const uint8_t *>(data) + take);
        s->limit -= take;
        return take;
    };
    Sink all{{}, UINT32_MAX};
    EXPECT_EQ(smp4f_mblk_dump(&l, write, &all), 2 * kPerBlock + 1);
    ASSERT_EQ(all.bytes.size(), (2 * kPerBlock + 1) * 16u);
    Rec32 r;
    std::memcpy(&r, &all.bytes[kPerBlock * 16], 16);
    EXPECT_EQ(r.a, kPerBlock);
    // The second block takes 5 records and a half: 5 counted, then stop.
    Sink part{{}, kPerBlock * 16 + 5 * 16 + 8};
    EXPECT_EQ(smp4f_mblk_dump(&l, write, &part), kPerBlock + 5);
    smp4f_mblk_dtor(&l);
}

TEST(Mblk, AviRefreshesItsDirectoryOnFind) {
    savid_mblk l;
    savid_mblk_ctor(&l, 16);
    fill64(&l, kPerBlock + 1, savid_mblk_elem_add);
    EXPECT_EQ(rec64(l.last_record).value, kPerBlock);
    uint64_t key = (kPerBlock + 1) * 10;
    EXPECT_NE(savid_mblk_elem_find(&l, &key, cmp64), nullptr);
    EXPECT_EQ(l.directory_size, 2u);  // exactly the blocks on first build
    fill64(&l, 2 * kPerBlock, savid_mblk_elem_add, kPerBlock + 1);  // now 4 blocks
    key = (3 * kPerBlock + 1) * 10;  // the last record
    const void *p = savid_mblk_elem_find(&l, &key, cmp64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(g_searched, l.last);
    EXPECT_EQ(l.directory_size, 8u);  // grown to twice the blocks
    savid_mblk_dtor(&l);
}

TEST(Mblk, NthAcrossBlocks) {
    savid_mblk a;
    sflvd_mblk f;
    savid_mblk_ctor(&a, 16);
    sflvd_mblk_ctor(&f, 16);
    const uint32_t n = 3 * kPerBlock + 2;
    fill64(&a, n, savid_mblk_elem_add);
    fill64(&f, n, sflvd_mblk_elem_add);
    ASSERT_EQ(sflvd_mblk_upd_meta(&f, key64), 0);
    EXPECT_EQ(sflvd_mblk_upd_meta(&f, key64), -3);
    EXPECT_EQ(sflvd_mblk_elem_cnt(&f), n);
    for (uint32_t i : {0u, 1u, kPerBlock - 1, kPerBlock, 2 * kPerBlock + 7, n - 1}) {
        const void *ra = savid_mblk_elem_nth(&a, i);
        const void *rf = sflvd_mblk_elem_nth(&f, i);
        ASSERT_NE(ra, nullptr) << i;
        ASSERT_NE(rf, nullptr) << i;
        EXPECT_EQ(rec64(ra).value, i);
        EXPECT_EQ(rec64(rf).value, i);
    }
    EXPECT_EQ(savid_mblk_elem_nth(&a, n), nullptr);
    EXPECT_EQ(sflvd_mblk_elem_nth(&f, n), nullptr);
    EXPECT_EQ(sflvd_mblk_elem_nth(&f, UINT32_MAX), nullptr);
    // Block ranges.
    EXPECT_EQ(static_cast<uint8_t *>(sflvd_mblk_data_end(f.last, 16)) -
                  static_cast<uint8_t *>(sflvd_mblk_data(f.last)),
              2 * 16);
    // FLV find with its directory.
    uint64_t key = (kPerBlock + 3) * 10;
    const void *hit = sflvd_mblk_elem_find(&f, &key, cmp64);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(rec64(hit).value, kPerBlock + 2);
    savid_mblk_dtor(&a);
    sflvd_mblk_dtor(&f);
}

TEST(Mblk, AviDump) {
    savid_mblk l;
    savid_mblk_ctor(&l, 16);
    uint32_t size = 0;
    EXPECT_EQ(savid_mblk_dump(&l, nullptr, &size, 0), 0);
    EXPECT_EQ(size, 4u);  // only the block count
    fill64(&l, kPerBlock + 2, savid_mblk_elem_add);
    EXPECT_EQ(savid_mblk_dump(&l, nullptr, &size, 0), 0);
    EXPECT_EQ(size, 4 + (4 + kPerBlock * 16) + (4 + 2 * 16));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(savid_mblk_dump(&l, out.data(), &size, size - 1), -8);
    ASSERT_EQ(savid_mblk_dump(&l, out.data(), &size, size), 0);
    uint32_t blocks, count0, count1;
    std::memcpy(&blocks, &out[0], 4);
    std::memcpy(&count0, &out[4], 4);
    std::memcpy(&count1, &out[8 + kPerBlock * 16], 4);
    EXPECT_EQ(blocks, 2u);
    EXPECT_EQ(count0, kPerBlock);
    EXPECT_EQ(count1, 2u);
    Rec64 r;
    std::memcpy(&r, &out[12 + kPerBlock * 16 + 16], 16);
    EXPECT_EQ(r.value, kPerBlock + 1);
    savid_mblk_dtor(&l);
}

// A failed block leaves the list as it was, with each flavour's code; a
// failed directory is reported; nothing leaks. Each case allocates and frees
// under one fault injector.
TEST(Mblk, AllocationFailure) {
    Rec32 r32{1, 0, 0, 0};
    Rec64 r64{1, 0};
    {
        kt::AllocFaults faults(1);
        smp4f_mblk m;
        smp4f_mblk_ctor(&m, 16);
        EXPECT_EQ(smp4f_mblk_elem_add(&m, &r32), -1);
        EXPECT_EQ(m.blocks, 0u);
        EXPECT_EQ(m.total, 0u);
        EXPECT_EQ(m.first, nullptr);
        EXPECT_EQ(smp4f_mblk_elem_add(&m, &r32), 0);
        smp4f_mblk_dtor(&m);
        EXPECT_EQ(faults.live(), 0);
    }
    {
        kt::AllocFaults faults(2);  // the second block
        sflvd_mblk f;
        sflvd_mblk_ctor(&f, 16);
        fill64(&f, kPerBlock, sflvd_mblk_elem_add);
        EXPECT_EQ(sflvd_mblk_elem_add(&f, &r64), -5);
        EXPECT_EQ(f.blocks, 1u);
        EXPECT_EQ(f.total, kPerBlock);
        EXPECT_EQ(f.first->next, nullptr);
        sflvd_mblk_dtor(&f);
        EXPECT_EQ(faults.live(), 0);
    }
    {
        kt::AllocFaults faults(3);  // the directory
        smp4f_mblk m;
        smp4f_mblk_ctor(&m, 16);
        fill(&m, kPerBlock + 1);
        EXPECT_EQ(smp4f_mblk_upd_meta(&m, key32), -1);
        EXPECT_EQ(m.directory, nullptr);
        smp4f_mblk_dtor(&m);
        EXPECT_EQ(faults.live(), 0);
    }
    {
        kt::AllocFaults faults(3);
        sflvd_mblk f;
        sflvd_mblk_ctor(&f, 16);
        fill64(&f, kPerBlock + 1, sflvd_mblk_elem_add);
        EXPECT_EQ(sflvd_mblk_upd_meta(&f, key64), -5);
        EXPECT_EQ(f.directory, nullptr);
        sflvd_mblk_dtor(&f);
        EXPECT_EQ(faults.live(), 0);
    }
    {
        kt::AllocFaults faults(3);
        savid_mblk a;
        savid_mblk_ctor(&a, 16);
        fill64(&a, kPerBlock + 1, savid_mblk_elem_add);
        EXPECT_EQ(savid_mblk_elem_add(&a, &r64), 0);
        uint64_t key = 10;
        EXPECT_EQ(savid_mblk_elem_find(&a, &key, cmp64), nullptr);  // no directory
        EXPECT_EQ(savid_mblk_update(&a, nullptr), 0);                 // the next try succeeds
        EXPECT_NE(savid_mblk_elem_find(&a, &key, cmp64), nullptr);
        savid_mblk_dtor(&a);
        EXPECT_EQ(faults.live(), 0);
    }
}

TEST(Mblk, UnusableRecordSizes) {
    smp4f_mblk l;
    Rec32 r{};
    for (uint32_t size : {0u, uint32_t(KELOFF_MBLK_BLOCK_SIZE)}) {
        smp4f_mblk_ctor(&l, size);
        EXPECT_EQ(smp4f_mblk_elem_add(&l, &r), -1) << size;
        EXPECT_EQ(smp4f_mblk_dump(&l, [](void *, const void *, uint32_t n) { return n; }, nullptr), 0u);
        smp4f_mblk_dtor(&l);
    }
}

TEST(Mblk, Bsearch) {
    const uint32_t v[] = {2, 4, 6, 8, 10};
    auto cmp = [](const void *k, const void *e, void *) -> int32_t {
        uint32_t a = *static_cast<const uint32_t *>(k), b = *static_cast<const uint32_t *>(e);
        return a < b ? -1 : a > b ? 1 : 0;
    };
    for (uint32_t key = 0; key <= 11; ++key) {
        const void *want = (key % 2 == 0 && key >= 2 && key <= 10) ? &v[key / 2 - 1] : nullptr;
        EXPECT_EQ(smp4f_bsearch(v, 5, 4, &key, cmp, nullptr), want) << key;
        EXPECT_EQ(savid_bsearch(v, 5, 4, &key, cmp, nullptr), want) << key;
        EXPECT_EQ(sflvd_bsearch(v, 5, 4, &key, cmp, nullptr), want) << key;
    }
    uint32_t key = 2;
    EXPECT_EQ(smp4f_bsearch(v, 0, 4, &key, cmp, nullptr), nullptr);
}

}  // namespace
