// How every family meets the caller I/O record: which slot-0 mode and hint
// each open passes, what a failed open leaves behind, that every handle
// opened is closed, that entry points refuse null, foreign and deleted
// handles without calling back, and that failing callbacks give the
// family's own codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "keloff_aac.h"
#include "keloff_asf.h"
#include "keloff_flac.h"
#include "keloff_mkv.h"
#include "keloff_flv.h"
#include "keloff_mp4.h"
#include "keloff_mp4mux.h"
#include "keloff_qcp.h"
#include "keloff_avi.h"
#include "keloff_rm.h"
#include "keloff_sub.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"

namespace {

using kt::MemIo;
using Bytes = std::vector<uint8_t>;

// ---- the families ----------------------------------------------------------

void *qcp_create(const keloff_io *io, int32_t *err) {
    sqcpfd_info info;
    return sqcpfd_create(io, nullptr, &info, err);
}
void *mp4_create(const keloff_io *io, int32_t *err) {
    smp4fd_info info;
    return smp4fd_create(io, nullptr, &info, err);
}
void *mux_create(const keloff_io *io, int32_t *err) { return smp4fm_create(io, nullptr, err); }
void *aac_create(const keloff_io *io, int32_t *err) {
    saacfd_info info;
    return saacfd_create(io, nullptr, &info, err);
}
void *flv_create(const keloff_io *io, int32_t *err) {
    sflvd_info info;
    return sflvd_create(io, nullptr, &info, err);
}
void *flac_create(const keloff_io *io, int32_t *err) {
    sflacfd_info info;
    return sflacfd_create(io, nullptr, &info, err);
}

void *mkv_create(const keloff_io *io, int32_t *err) {
    smkvd_info info;
    return smkvd_create(io, nullptr, &info, err);
}

void *avi_create(const keloff_io *io, int32_t *err) {
    savid_info info;
    uint32_t mode = 0;
    return savid_create(io, &mode, &info, err);
}

void *rm_create(const keloff_io *io, int32_t *err) {
    srmfd_info info;
    return srmfd_create(io, nullptr, &info, err);
}

// ---- the read loop every family runs ------------------------------------------

// One seek of the loop: a target in 100 ns and a mode (ignored by the
// families that have one seek).
struct Seek {
    int64_t target;
    int32_t mode;
};

// What the read loop needs of a stream-level API: its frame call (returning
// the code and the length delivered), its seek, the seeks to make, its
// buffer size and when frame reading stops:
//
//   static int32_t frame(void *s, uint8_t *buf, uint32_t cap, uint32_t *len);
//   static int32_t seek(void *s, int64_t target, int32_t mode);
//   static constexpr Seek kSeeks[] = {...};
//   static constexpr uint32_t kBuffer = ...;
//   static bool stop(int32_t rc, uint32_t len);
//
// Families with streams of their own add
//
//   // 0 opened (*s), 1 no such stream (the last was passed), else the
//   // open's code
//   static int32_t open(void *file, int32_t stream, void **s);
//   static void close(void *s);
//
// and, where a stream exports its key-frame table,
//
//   static int32_t index(void *s, keloff_idx *t, uint32_t cap, uint32_t *bytes, uint32_t *count);
//
// A new family writes one such record and names read_all<Its> (one stream:
// the file handle) or read_streams<Its> in families().

// Every frame (at most 10000), then the seeks, each followed by one frame;
// the codes seen are added to `codes`.
template <class Api>
void read_stream(void *s, std::set<int32_t> &codes) {
    static uint8_t buf[Api::kBuffer];
    uint32_t len = 0;
    for (int i = 0; i < 10000; ++i) {
        int32_t rc = Api::frame(s, buf, Api::kBuffer, &len);
        codes.insert(rc);
        if (Api::stop(rc, len)) break;
    }
    for (const Seek &k : Api::kSeeks) {
        codes.insert(Api::seek(s, k.target, k.mode));
        codes.insert(Api::frame(s, buf, Api::kBuffer, &len));
    }
}

// Families whose file handle is their one stream.
template <class Api>
std::set<int32_t> read_all(void *h) {
    std::set<int32_t> codes;
    read_stream<Api>(h, codes);
    return codes;
}

// Families with a handle per stream: every stream in turn; a failed open is
// recorded as 1000 + its code, kept apart from the frame codes.
template <class Api>
std::set<int32_t> read_streams(void *file) {
    std::set<int32_t> codes;
    for (int32_t stream = 0; stream < 64; ++stream) {
        void *s = nullptr;
        int32_t rc = Api::open(file, stream, &s);
        if (rc == 1) break;
        if (rc != 0) {
            codes.insert(1000 + rc);
            continue;
        }
        read_stream<Api>(s, codes);
        Api::close(s);
    }
    return codes;
}

struct QcpApi {
    static int32_t frame(void *h, uint8_t *buf, uint32_t cap, uint32_t *len) {
        int32_t n = 0;
        int64_t t, t2;
        int32_t rc = sqcpfd_get_frm(h, buf, int32_t(cap), &n, &t, &t2);
        *len = uint32_t(n);
        return rc;
    }
    static int32_t seek(void *h, int64_t target, int32_t) {
        int64_t t;
        return sqcpfd_seek(h, &target, &t);
    }
    static constexpr Seek kSeeks[] = {{20000000, 0}, {0, 0}};
    static constexpr uint32_t kBuffer = 350;
    static bool stop(int32_t rc, uint32_t len) { return rc != 0 || len == 0; }
};

struct AacApi {
    static int32_t frame(void *h, uint8_t *buf, uint32_t cap, uint32_t *len) {
        int64_t t, t2;
        return saacfd_get_frm(h, buf, cap, len, &t, &t2);
    }
    static int32_t seek(void *h, int64_t target, int32_t) {
        int64_t t;
        return saacfd_seek(h, &target, &t);
    }
    static constexpr Seek kSeeks[] = {{20000000, 0}, {0, 0}};
    static constexpr uint32_t kBuffer = 8192;
    static bool stop(int32_t rc, uint32_t) { return rc != 0; }
};

struct FlacApi {
    static int32_t frame(void *h, uint8_t *buf, uint32_t cap, uint32_t *len) {
        int64_t t, t2;
        return sflacfd_get_frm(h, buf, cap, len, &t, &t2);
    }
    static int32_t seek(void *h, int64_t target, int32_t) {
        int64_t t;
        return sflacfd_seek(h, &target, &t);
    }
    static constexpr Seek kSeeks[] = {{5000000, 0}, {0, 0}};
    static constexpr uint32_t kBuffer = 1 << 16;
    static bool stop(int32_t rc, uint32_t) { return rc != 0; }
};

struct Mp4Api {
    static int32_t open(void *file, int32_t track, void **s) {
        smp4fd_vid_info v;
        smp4fd_aud_info a;
        if (smp4fd_get_info_vid(file, track, &v) != 0 || smp4fd_get_info_aud(file, track, &a) != 0) return 1;
        int32_t err = 99;
        *s = smp4fds_open(file, track, &err);
        return *s ? 0 : err;
    }
    static void close(void *s) { smp4fds_close(s); }
    static int32_t frame(void *s, uint8_t *buf, uint32_t cap, uint32_t *len) {
        int64_t t, t2;
        return smp4fds_get_frm(s, buf, cap, len, &t, &t2);
    }
    static int32_t seek(void *s, int64_t target, int32_t mode) {
        uint64_t in = uint64_t(target), t;
        return smp4fds_seek(s, &in, &t, mode);
    }
    static constexpr Seek kSeeks[] = {{20000000, 0}, {0, 0}};
    static constexpr uint32_t kBuffer = 1 << 18;
    static bool stop(int32_t rc, uint32_t) { return rc == 1 || rc == -1; }  // the end, or a read that keeps failing
    static int32_t index(void *s, keloff_idx *t, uint32_t cap, uint32_t *bytes, uint32_t *count) {
        return smp4fds_get_idx_table(s, t, cap, bytes, count);
    }
};

struct AviApi {
    static int32_t open(void *file, int32_t stream, void **s) {
        int32_t err = 99;
        *s = savids_open(file, uint32_t(stream), &err);
        return *s ? 0 : err == -7 ? 1 : err;  // -7: past the last stream
    }
    static void close(void *s) { savids_close(s); }
    static int32_t frame(void *s, uint8_t *buf, uint32_t cap, uint32_t *len) {
        int64_t t, t2;
        return savids_get_frm(s, buf, cap, len, &t, &t2);
    }
    static int32_t seek(void *s, int64_t target, int32_t mode) {
        int64_t t;
        return savids_seek(s, &target, &t, mode);
    }
    static constexpr Seek kSeeks[] = {{5000000, 0}, {5000000, 1}, {5000000, 2}, {5000000, 3}, {0, 0}};
    static constexpr uint32_t kBuffer = 1 << 16;
    static bool stop(int32_t rc, uint32_t) { return rc == 1 || rc == -4 || rc == -10; }
    static int32_t index(void *s, keloff_idx *t, uint32_t cap, uint32_t *bytes, uint32_t *count) {
        return savids_get_idx_table(s, t, cap, bytes, count);
    }
};

struct RmApi {
    static int32_t open(void *file, int32_t stream, void **s) {
        int32_t err = 99;
        *s = srmfds_open(file, stream, &err);
        return *s ? 0 : err == -7 ? 1 : err;  // -7: past the last stream
    }
    static void close(void *s) { srmfds_close(s); }
    static int32_t frame(void *s, uint8_t *buf, uint32_t cap, uint32_t *len) {
        int64_t t, t2;
        return srmfds_get_frm(s, buf, cap, len, &t, &t2);
    }
    static int32_t seek(void *s, int64_t target, int32_t mode) {
        int64_t t;
        return srmfds_seek(s, &target, &t, mode);
    }
    static constexpr Seek kSeeks[] = {{5000000, 0}, {5000000, 1}, {5000000, 3}};
    static constexpr uint32_t kBuffer = 1 << 16;
    static bool stop(int32_t rc, uint32_t) { return rc == 1 || rc == -4 || rc == -1; }
    static int32_t index(void *s, keloff_idx *t, uint32_t cap, uint32_t *bytes, uint32_t *count) {
        return srmfds_get_idx_table(s, t, cap, bytes, count);
    }
};

struct MkvApi {
    static int32_t open(void *file, int32_t track, void **s) {
        smkvd_vid_info v;
        if (smkvd_get_info_vid(file, track, &v) != 0) return 1;  // past the last track
        int32_t err = 99;
        *s = smkvds_open(file, track, &err);
        return *s ? 0 : err;
    }
    static void close(void *s) { smkvds_close(s); }
    static int32_t frame(void *s, uint8_t *buf, uint32_t cap, uint32_t *len) {
        uint64_t t, t2;
        return smkvds_get_frm(s, buf, cap, len, &t, &t2);
    }
    static int32_t seek(void *s, int64_t target, int32_t mode) {
        uint64_t in = uint64_t(target), t;
        return smkvds_seek(s, &in, &t, mode);
    }
    static constexpr Seek kSeeks[] = {{5000000, 0}, {5000000, 1}, {0, 0}};
    static constexpr uint32_t kBuffer = 1 << 16;
    static bool stop(int32_t rc, uint32_t) { return rc != 0; }
    static int32_t index(void *s, keloff_idx *t, uint32_t cap, uint32_t *bytes, uint32_t *count) {
        return smkvds_get_idx_table(s, t, cap, bytes, count);
    }
};

struct FlvApi {
    static int32_t open(void *file, int32_t stream, void **s) {
        sflvd_info info;
        if (sflvd_get_info(file, &info) != 0 || stream >= int32_t(info.stream_count)) return 1;
        int32_t err = 99;
        *s = sflvds_open(file, stream, &err);
        return *s ? 0 : err;
    }
    static void close(void *s) { sflvds_close(s); }
    static int32_t frame(void *s, uint8_t *buf, uint32_t cap, uint32_t *len) {
        uint64_t t, t2;
        return sflvds_get_frm(s, buf, cap, len, &t, &t2);
    }
    static int32_t seek(void *s, int64_t target, int32_t mode) {
        uint64_t in = uint64_t(target), t;
        return sflvds_seek(s, &in, &t, mode);
    }
    static constexpr Seek kSeeks[] = {{5000000, 0}, {5000000, 1}, {5000000, 3}, {0, 0}};
    static constexpr uint32_t kBuffer = 1 << 16;
    static bool stop(int32_t rc, uint32_t) { return rc != 0; }
    static int32_t index(void *s, keloff_idx *t, uint32_t cap, uint32_t *bytes, uint32_t *count) {
        return sflvds_get_idx_table(s, t, cap, bytes, count);
    }
};

struct Family {
    const char *name;
    const char *file;  // under tests/data
    void *(*create)(const keloff_io *, int32_t *);
    void (*destroy)(void *);
    std::set<int32_t> (*read)(void *);
    int32_t mode, hint;
    int32_t open_failure, no_memory;
    bool keeps_handle;                // single-stream families read through the create handle
    std::set<int32_t> create_codes;   // every code create may store
    std::set<int32_t> frame_codes;    // every code reading and seeking may return
};

const std::vector<Family> &families() {
    static const std::vector<Family> f = {
        {"qcp", "sample.qcp", qcp_create, sqcpfd_delete, read_all<QcpApi>, KELOFF_OPEN_HEADER, 0, -4, -2, true,
         {-2, -4, -5, -6}, {0, 1, -4}},
        // Stream opens are reported as 1000 + code: 0 never, -2 or -5.
        {"mp4", "mp4/audio_only.m4a", mp4_create, smp4fd_delete, read_streams<Mp4Api>, KELOFF_OPEN_HEADER, 0, -6, -5, false,
         {-2, -5, -6}, {0, 1, -1, -3, -4, -6, 1000 - 2, 1000 - 5}},
        {"aac", "aac/mono_8k_pns.aac", aac_create, saacfd_delete, read_all<AacApi>, KELOFF_OPEN_HEADER, 4612, -4, -1,
         true, {-1, -3, -4, -6}, {0, 1, -3, -4, -6, -7}},
        {"flac", "flac/tagged.flac", flac_create, sflacfd_delete, read_all<FlacApi>, KELOFF_OPEN_BUFFERED, 4096, -4, -2,
         true, {-2, -3, -4, -5, -6}, {0, 1, -3, -4, -7, -8}},
        // Stream opens are reported as 1000 + code: -3 no cluster, -4 open failure, -8 no memory.
        {"mkv", "mkv/h264_aac.mkv", mkv_create, smkvd_delete, read_streams<MkvApi>, KELOFF_OPEN_HEADER, 0, -4, -8,
         false, {-2, -4, -6, -8}, {0, 1, -1, -2, -3, -4, 1000 - 3, 1000 - 4, 1000 - 8}},
        // -1 is a file shorter than its signature; stream opens as 1000 + code.
        {"flv", "flv/h264_aac_kfi.flv", flv_create, sflvd_delete, read_streams<FlvApi>, KELOFF_OPEN_HEADER, 0, -6, -5,
         false, {-1, -3, -5, -6}, {0, 1, -3, -4, -5, -6, 1000 - 5, 1000 - 6}},
        // Stream opens are reported as 1000 + code: -4 (open slot or index) or -10.
        {"avi", "avi/xvid_mp3.avi", avi_create, savid_delete, read_streams<AviApi>, KELOFF_OPEN_HEADER, 0, -4, -10,
         false, {-1, -2, -3, -4, -6, -10}, {0, 1, -2, -3, -4, -8, -10, 1000 - 4, 1000 - 10}},
        // Stream opens are reported as 1000 + code: -4 (open slot) or -8.
        {"rm", "rm/multi_data.rm", rm_create, srmfd_delete, read_streams<RmApi>, KELOFF_OPEN_HEADER, 0, -4, -8, false,
         {-2, -4, -8}, {0, 1, -1, -2, -3, -4, -8, 1000 - 4, 1000 - 8}},
    };
    return f;
}

// Every handle the record opened was closed exactly once.
void expect_all_closed(const MemIo &m, const std::string &what) {
    std::map<int, int> closes;
    for (const kt::Call &c : m.calls)
        if (c.slot == kt::CLOSE) ++closes[c.handle];
    for (const kt::Call &c : m.calls)
        if (c.slot == kt::OPEN && c.handle != 0) {
            EXPECT_EQ(closes[c.handle], 1) << what << ": handle " << c.handle;
        }
    EXPECT_EQ(m.open_handles(), 0) << what;
}

// ---- create: slot 0 and the handle's life ----------------------------------

TEST(Contract, CreateOpensWithTheFamilysModeAndClosesEverything) {
    for (const Family &f : families()) {
        MemIo m(kt::read_data_file(f.file));
        int32_t err = 99;
        void *h = f.create(m.io(), &err);
        ASSERT_NE(h, nullptr) << f.name;
        EXPECT_EQ(err, 0) << f.name;
        ASSERT_FALSE(m.calls.empty());
        EXPECT_EQ(m.calls[0].slot, kt::OPEN) << f.name;
        EXPECT_EQ(m.calls[0].a, f.mode) << f.name;
        EXPECT_EQ(m.calls[0].b, f.hint) << f.name;
        EXPECT_EQ(m.opens(), 1) << f.name << ": create opens one handle";
        EXPECT_EQ(m.open_handles(), f.keeps_handle ? 1 : 0) << f.name;
        f.read(h);
        f.destroy(h);
        expect_all_closed(m, f.name);
    }
}

TEST(Contract, MuxerCreateOpensForWriting) {
    MemIo m;
    int32_t err = 99;
    void *h = smp4fm_create(m.io(), nullptr, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(err, 0);
    ASSERT_FALSE(m.calls.empty());
    EXPECT_EQ(m.calls[0].slot, kt::OPEN);
    EXPECT_EQ(m.calls[0].a, KELOFF_OPEN_WRITE);
    EXPECT_EQ(m.open_handles(), 1);
    smp4fm_delete(h);
    expect_all_closed(m, "mux");
}

// A failed open: the open-failure code (also with no err_out), no other
// callback, nothing left allocated.
TEST(Contract, FailedOpenCallsNothingElse) {
    struct Case {
        const char *name;
        void *(*create)(const keloff_io *, int32_t *);
        int32_t code;
        const char *file;
    };
    const Case cases[] = {
        {"qcp", qcp_create, -4, "sample.qcp"},       {"mp4", mp4_create, -6, "mp4/audio_only.m4a"},
        {"mux", mux_create, -2, nullptr},            {"aac", aac_create, -4, "aac/mono_8k_pns.aac"},
        {"flac", flac_create, -4, "flac/tagged.flac"}, {"flv", flv_create, -6, "flv/h264_aac.flv"},
        {"rm", rm_create, -4, "rm/rv10_ac3.rm"},        {"avi", avi_create, -4, "avi/xvid_mp3.avi"},
        {"mkv", mkv_create, -4, "mkv/h264_aac.mkv"},
    };
    for (const Case &c : cases) {
        for (bool with_err : {true, false}) {
            MemIo m(c.file ? kt::read_data_file(c.file) : Bytes{});
            m.fail_open_at = 1;
            kt::AllocFaults counting;
            int32_t err = 99;
            void *h = c.create(m.io(), with_err ? &err : nullptr);
            EXPECT_EQ(h, nullptr) << c.name;
            if (with_err) {
                EXPECT_EQ(err, c.code) << c.name;
            }
            ASSERT_EQ(m.calls.size(), 1u) << c.name;
            EXPECT_EQ(m.calls[0].slot, kt::OPEN) << c.name;
            EXPECT_EQ(counting.live(), 0) << c.name;
        }
    }
}

// A record without an open slot (or none at all) is refused before anything
// is called.
TEST(Contract, MissingRecordIsRefused) {
    struct Case {
        const char *name;
        void *(*create)(const keloff_io *, int32_t *);
        int32_t code;
    };
    const Case cases[] = {{"qcp", qcp_create, -4}, {"mp4", mp4_create, -6}, {"mux", mux_create, -2},
                          {"aac", aac_create, -4}, {"flac", flac_create, -4}, {"flv", flv_create, -6},
                          {"rm", rm_create, -4},   {"avi", avi_create, -4}, {"mkv", mkv_create, -4}};
    for (const Case &c : cases) {
        kt::AllocFaults counting;
        int32_t err = 99;
        EXPECT_EQ(c.create(nullptr, &err), nullptr) << c.name;
        EXPECT_EQ(err, c.code) << c.name;
        EXPECT_EQ(c.create(nullptr, nullptr), nullptr) << c.name;
        MemIo m;
        m.mutable_io()->open = nullptr;
        err = 99;
        EXPECT_EQ(c.create(m.io(), &err), nullptr) << c.name;
        EXPECT_EQ(err, c.code) << c.name;
        EXPECT_EQ(counting.live(), 0) << c.name;
    }
}

// Every allocation of a create failing in turn: the memory code or another
// create code, every handle closed, nothing live.
TEST(Contract, AllocationFailureAtCreateClosesAndFrees) {
    for (const Family &f : families()) {
        const Bytes file = kt::read_data_file(f.file);
        kt::for_each_alloc_failure(
            [&] {
                MemIo m(file);
                int32_t err = 99;
                void *h = f.create(m.io(), &err);
                if (h) {
                    EXPECT_EQ(err, 0) << f.name;
                    f.destroy(h);
                } else {
                    EXPECT_TRUE(f.create_codes.count(err)) << f.name << " stored " << err;
                }
                expect_all_closed(m, f.name);
            },
            [&](int k, const kt::AllocFaults &faults) {
                EXPECT_EQ(faults.live(), 0) << f.name << ", allocation " << k;
            });
    }
}

// A record over a MemIo whose one slot fails from its k-th call on: reads
// then deliver nothing, the other slots return -1.
struct FailFrom {
    int slot = -1;
    int from = 0;
    int seen = 0;
    keloff_io inner{};
    bool hit(int s) { return slot == s && ++seen >= from; }
};
FailFrom g_fail;

keloff_io failing_record(const MemIo &m, int slot, int from) {
    g_fail = {};
    g_fail.slot = slot;
    g_fail.from = from;
    g_fail.inner = *m.io();
    keloff_io r = *m.io();  // user9 still leads the open back to m
    r.read = [](keloff_fh fh, void *dst, int32_t n) {
        return g_fail.hit(kt::READ) ? 0 : g_fail.inner.read(fh, dst, n);
    };
    r.getpos = [](keloff_fh fh, int64_t *pos) {
        return g_fail.hit(kt::GETPOS) ? -1 : g_fail.inner.getpos(fh, pos);
    };
    r.setpos = [](keloff_fh fh, const int64_t *pos) {
        return g_fail.hit(kt::SETPOS) ? -1 : g_fail.inner.setpos(fh, pos);
    };
    r.skip = [](keloff_fh fh, const int64_t *n) { return g_fail.hit(kt::SKIP) ? -1 : g_fail.inner.skip(fh, n); };
    r.getsize = [](keloff_fh fh, int64_t *size) {
        return g_fail.hit(kt::GETSIZE) ? -1 : g_fail.inner.getsize(fh, size);
    };
    return r;
}

// Each of read, getpos, setpos, skip and getsize failing from its k-th call
// on (every k a clean run reaches): create stores one of its codes or
// succeeds, reading and seeking return only documented codes and end,
// nothing leaks, every handle is closed. Short reads at a few offsets too.
TEST(Contract, FailingCallbacksGiveDocumentedCodes) {
    for (const Family &f : families()) {
        const Bytes file = kt::read_data_file(f.file);
        auto run = [&](MemIo &m, const keloff_io *rec, const std::string &what) {
            kt::AllocFaults counting;
            int32_t err = 99;
            void *h = f.create(rec, &err);
            if (h) {
                EXPECT_EQ(err, 0) << what;
                for (int32_t rc : f.read(h)) EXPECT_TRUE(f.frame_codes.count(rc)) << what << ": read " << rc;
                f.destroy(h);
            } else {
                EXPECT_TRUE(f.create_codes.count(err)) << what << ": create stored " << err;
            }
            expect_all_closed(m, what);
            EXPECT_EQ(counting.live(), 0) << what;
        };
        MemIo clean(file);
        run(clean, clean.io(), std::string(f.name) + " clean");
        for (int slot : {kt::READ, kt::GETPOS, kt::SETPOS, kt::SKIP, kt::GETSIZE}) {
            const int calls = clean.count(slot);
            // Every call of the first 64, then a spread over the rest.
            for (int k = 1; k <= calls; k += k < 64 ? 1 : calls / 32 + 1) {
                MemIo m(file);
                keloff_io rec = failing_record(m, slot, k);
                run(m, &rec, std::string(f.name) + " slot " + std::to_string(slot) + " from call " + std::to_string(k));
            }
        }
        for (int64_t at : {int64_t(4), int64_t(40), int64_t(400), int64_t(file.size() / 2)}) {
            MemIo m(file);
            m.short_read_at = at;
            run(m, m.io(), std::string(f.name) + " short read at " + std::to_string(at));
        }
    }
}

// A reader that can never learn its position (getpos always fails) cannot
// locate the stream: create fails with the family's code and closes its
// handle; it never goes on with a position it did not get.
TEST(Contract, CreateWithoutPositionFails) {
    struct Case {
        const char *name;
        void *(*create)(const keloff_io *, int32_t *);
        const char *file;
        int32_t code;
    };
    const Case cases[] = {
        {"qcp", qcp_create, "sample.qcp", -4},
        {"mp4", mp4_create, "mp4/audio_only.m4a", -2},
        {"mux", mux_create, nullptr, -2},
        {"aac", aac_create, "aac/mono_8k_pns.aac", -4},
        {"flac", flac_create, "flac/tagged.flac", -4},
        {"avi", avi_create, "avi/xvid_mp3.avi", -4},
    };
    for (const Case &c : cases) {
        MemIo m(c.file ? kt::read_data_file(c.file) : Bytes{});
        m.fail_getpos = true;
        kt::AllocFaults counting;
        int32_t err = 99;
        EXPECT_EQ(c.create(m.io(), &err), nullptr) << c.name;
        EXPECT_EQ(err, c.code) << c.name;
        expect_all_closed(m, c.name);
        EXPECT_EQ(counting.live(), 0) << c.name;
    }
}

// ---- MP4 streams: their own handles -----------------------------------------

// A stream opens its own handle (mode 2, or 6 for video of a fragmented
// file) and, in an ordinary file, its table cursors (mode 0); closing the
// stream closes all of them. Any of those opens failing fails the stream
// open with -2 and leaves nothing open.
TEST(Contract, Mp4StreamHandles) {
    struct Case {
        const char *file;
        int32_t track;
        int32_t mode;
        int cursors;  // handles opened after the stream's own
    };
    const Case cases[] = {
        {"mp4/audio_only.m4a", 0, KELOFF_OPEN_STREAM, 4},
        {"mp4/h264_aac.mp4", 0, KELOFF_OPEN_STREAM, 4},
        {"frag/iso5.mp4", 0, KELOFF_OPEN_VIDEO, 0},
    };
    for (const Case &c : cases) {
        MemIo m(kt::read_data_file(c.file));
        smp4fd_info info;
        int32_t err = 99;
        void *file = smp4fd_create(m.io(), nullptr, &info, &err);
        ASSERT_NE(file, nullptr) << c.file;
        ASSERT_LT(uint32_t(c.track), info.stream_count);
        const int before = m.opens();
        m.clear_log();
        void *s = smp4fds_open(file, c.track, &err);
        ASSERT_NE(s, nullptr) << c.file;
        EXPECT_EQ(err, 0);
        std::vector<int32_t> modes = m.open_modes();
        ASSERT_FALSE(modes.empty());
        EXPECT_EQ(modes[0], c.mode) << c.file;
        EXPECT_EQ(m.opens() - before - 1, c.cursors) << c.file;
        for (size_t i = 1; i < modes.size(); ++i) EXPECT_EQ(modes[i], KELOFF_OPEN_HEADER) << c.file;
        smp4fds_close(s);
        EXPECT_EQ(m.open_handles(), 0) << c.file;

        // The k-th open of the stream failing.
        for (int k = 1; k <= int(modes.size()); ++k) {
            MemIo m2(m.data);
            m2.fail_open_at = before + k;  // after the opens of the create
            void *f2 = smp4fd_create(m2.io(), nullptr, &info, &err);
            ASSERT_NE(f2, nullptr);
            {
                kt::AllocFaults counting;
                err = 99;
                EXPECT_EQ(smp4fds_open(f2, c.track, &err), nullptr) << c.file << " open " << k;
                EXPECT_EQ(err, -2) << c.file << " open " << k;
                EXPECT_EQ(m2.open_handles(), 0) << c.file << " open " << k;
                EXPECT_EQ(counting.live(), 0) << c.file << " open " << k;
            }
            smp4fd_delete(f2);
            expect_all_closed(m2, c.file);
        }
        smp4fd_delete(file);
        expect_all_closed(m, c.file);
    }
}

// ---- allocation failures past create: reading, seeking, the index ----------

// What a caller sees of a file, call by call: the create, each stream's open,
// every frame (its code, length and bytes), each seek and the frame after
// it, the key-frame table's size query and contents. An allocation that
// fails anywhere must show as the family's no-memory code at the first call
// that differs from the intact run; any other first difference (a stream
// that ends early, a frame missing or changed, an index entry lost, another
// code) is a finding.
struct Event {
    char what;  // c create, o stream open, f frame, s seek, i index size, t index table
    int32_t stream, rc;
    uint32_t len;
    uint64_t hash;
    bool operator==(const Event &) const = default;
};
using Transcript = std::vector<Event>;

uint64_t hash_bytes(const uint8_t *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

template <class Api>
void frame_event(void *s, int32_t stream, uint8_t *buf, Transcript &t, bool *stop) {
    uint32_t len = 0;
    int32_t rc = Api::frame(s, buf, Api::kBuffer, &len);
    const bool data = rc >= 0 && len <= Api::kBuffer;
    t.push_back({'f', stream, rc, data ? len : 0, data ? hash_bytes(buf, len) : 0});
    if (stop) *stop = Api::stop(rc, len);
}

template <class Api>
void transcribe_stream(void *s, int32_t stream, Transcript &t) {
    static uint8_t buf[Api::kBuffer];
    bool stop = false;
    for (int i = 0; i < 10000 && !stop; ++i) frame_event<Api>(s, stream, buf, t, &stop);
    for (const Seek &k : Api::kSeeks) {
        t.push_back({'s', stream, Api::seek(s, k.target, k.mode), 0, 0});
        frame_event<Api>(s, stream, buf, t, nullptr);
    }
    if constexpr (requires { Api::index; }) {
        static keloff_idx table[4096];
        uint32_t bytes = 0, count = 0;
        int32_t rc = Api::index(s, nullptr, 0, &bytes, &count);
        t.push_back({'i', stream, rc, bytes, count});
        if (rc == 0 && bytes <= sizeof table) {
            rc = Api::index(s, table, sizeof table, &bytes, &count);
            const bool ok = rc == 0 && count <= 4096;
            t.push_back({'t', stream, rc, bytes,
                         ok ? hash_bytes(reinterpret_cast<const uint8_t *>(table), count * sizeof(keloff_idx)) : 0});
        }
    }
}

template <class Api>
void transcribe_one(void *h, Transcript &t) {
    transcribe_stream<Api>(h, 0, t);
}

template <class Api>
void transcribe_streams(void *file, Transcript &t) {
    for (int32_t stream = 0; stream < 64; ++stream) {
        void *s = nullptr;
        int32_t rc = Api::open(file, stream, &s);
        if (rc == 1) break;
        t.push_back({'o', stream, rc, 0, 0});
        if (rc != 0) continue;
        transcribe_stream<Api>(s, stream, t);
        Api::close(s);
    }
}

struct AsfApi {
    static int32_t open(void *file, int32_t stream, void **s) {
        int32_t err = 99;
        *s = swmfds_open(file, uint32_t(stream), &err);
        return *s ? 0 : err == SWMFD_ERR_ARG ? 1 : err;  // -1: past the last stream
    }
    static void close(void *s) { swmfds_close(s); }
    static int32_t frame(void *s, uint8_t *buf, uint32_t cap, uint32_t *len) {
        int64_t t, t2;
        return swmfds_get_frm(s, buf, cap, len, &t, &t2, nullptr);
    }
    static int32_t seek(void *s, int64_t target, int32_t mode) {
        int64_t t;
        return swmfds_seek(s, &target, &t, mode);
    }
    static int32_t index(void *s, keloff_idx *t, uint32_t cap, uint32_t *bytes, uint32_t *count) {
        return swmfds_get_idx_table(s, t, cap, bytes, count);
    }
    static constexpr Seek kSeeks[] = {{5000000, 0}, {5000000, 1}, {5000000, 2}, {5000000, 3}, {0, 0}};
    static constexpr uint32_t kBuffer = 1 << 18;
    static bool stop(int32_t rc, uint32_t) { return rc != 0; }
};

// A subtitle stream open gives no code: a null for a stream that exists is
// written as kNoCode.
constexpr int32_t kNoCode = -1000;

struct SubApi {
    static int32_t open(void *file, int32_t stream, void **s) {
        ssubs_info si;
        if (ssub_get_info(file, uint32_t(stream), &si) != 0) return 1;  // past the last stream
        *s = ssubs_open(file, uint32_t(stream));
        return *s ? 0 : kNoCode;
    }
    static void close(void *s) { ssubs_close(s); }
    static int32_t frame(void *s, uint8_t *buf, uint32_t cap, uint32_t *len) {
        uint64_t t, t2;
        return ssubs_get_frm(s, buf, cap, len, &t, &t2);
    }
    static int32_t seek(void *s, int64_t target, int32_t) {
        uint64_t t = uint64_t(target);
        return ssubs_seek(s, &t);
    }
    static constexpr Seek kSeeks[] = {{15000000, 0}, {0, 0}};
    static constexpr uint32_t kBuffer = 4096;
    static bool stop(int32_t rc, uint32_t) { return rc != 0; }
};

void *asf_create(const keloff_io *io, int32_t *err) {
    swmfd_info info;
    return swmfd_create(io, nullptr, &info, err);
}
void *sub_create(const keloff_io *io, int32_t *err) {
    ssub_info info;
    return ssub_create(io, nullptr, &info, err);
}

// The code each kind of call gives when an allocation fails.
struct NoMemory {
    int32_t create, open, frame, seek, index;
    int32_t of(char what) const {
        return what == 'c' ? create : what == 'o' ? open : what == 'f' ? frame : what == 's' ? seek : index;
    }
};
constexpr NoMemory same(int32_t code) { return {code, code, code, code, code}; }

struct SweepFamily {
    const char *name;
    const char *file;  // under tests/data
    void *(*create)(const keloff_io *, int32_t *);
    void (*destroy)(void *);
    void (*transcribe)(void *, Transcript &);
    NoMemory no_memory;
};

const std::vector<SweepFamily> &sweep_families() {
    static const std::vector<SweepFamily> f = {
        {"qcp", "sample.qcp", qcp_create, sqcpfd_delete, transcribe_one<QcpApi>, same(-2)},
        {"mp4", "mp4/h264_aac.mp4", mp4_create, smp4fd_delete, transcribe_streams<Mp4Api>, same(-5)},
        {"mp4 tags", "mp4/tagged.m4a", mp4_create, smp4fd_delete, transcribe_streams<Mp4Api>, same(-5)},
        {"frag", "frag/iso5.mp4", mp4_create, smp4fd_delete, transcribe_streams<Mp4Api>, same(-5)},
        {"moov+frag", "frag/moov_frag.mp4", mp4_create, smp4fd_delete, transcribe_streams<Mp4Api>, same(-5)},
        {"frag sidx", "frag/sidx.mp4", mp4_create, smp4fd_delete, transcribe_streams<Mp4Api>, same(-5)},
        {"aac", "aac/mono_8k_pns.aac", aac_create, saacfd_delete, transcribe_one<AacApi>, same(-1)},
        {"aac id3", "aac/id3v2.aac", aac_create, saacfd_delete, transcribe_one<AacApi>, same(-1)},
        {"flac", "flac/tagged.flac", flac_create, sflacfd_delete, transcribe_one<FlacApi>, same(-2)},
        // Matroska's own mapping: -8 at create and a stream open, -4
        // (temporary buffer) at a frame, -5 at a seek (cue or cluster list)
        // or the table.
        {"mkv", "mkv/h264_aac.mkv", mkv_create, smkvd_delete, transcribe_streams<MkvApi>, {-8, -8, -4, -5, -5}},
        {"mkv crawl", "mkv/nocues.mkv", mkv_create, smkvd_delete, transcribe_streams<MkvApi>, {-8, -8, -4, -5, -5}},
        {"flv", "flv/h264_aac_kfi.flv", flv_create, sflvd_delete, transcribe_streams<FlvApi>, same(-5)},
        {"flv scan", "flv/h264_aac.flv", flv_create, sflvd_delete, transcribe_streams<FlvApi>, same(-5)},
        {"avi", "avi/xvid_mp3.avi", avi_create, savid_delete, transcribe_streams<AviApi>, same(-10)},
        {"avi odml", "avi/odml.avi", avi_create, savid_delete, transcribe_streams<AviApi>, same(-10)},
        {"avi noidx", "avi/noidx.avi", avi_create, savid_delete, transcribe_streams<AviApi>, same(-10)},
        {"rm", "rm/multi_data.rm", rm_create, srmfd_delete, transcribe_streams<RmApi>, same(-8)},
        {"rm multi", "rm/rv_multi.rm", rm_create, srmfd_delete, transcribe_streams<RmApi>, same(-8)},
        {"rm scan", "rm/keys.rm", rm_create, srmfd_delete, transcribe_streams<RmApi>, same(-8)},
        {"asf", "asf/index_object.wmv", asf_create, swmfd_delete, transcribe_streams<AsfApi>, same(SWMFD_ERR_MEMORY)},
        {"sub", "sub/basic.smi", sub_create, ssub_delete, transcribe_streams<SubApi>,
         {SSUB_ERR_MEMORY, kNoCode, SSUB_ERR_MEMORY, SSUB_ERR_MEMORY, SSUB_ERR_MEMORY}},
    };
    return f;
}

// Known faults in the families' code: reported, not failed, until mended (a
// listed fault that no longer shows is reported too, so the list shrinks).
struct KnownAllocFault {
    const char *family;
    char what;  // the kind of call that shows it (Event::what)
};
const KnownAllocFault kKnownAllocFaults[] = {
    {nullptr, 0},
};

const char *call_name(char what) {
    switch (what) {
    case 'c': return "create";
    case 'o': return "stream open";
    case 'f': return "frame";
    case 's': return "seek";
    case 'i': return "index size";
    case 't': return "index table";
    default: return "end of the calls";
    }
}

std::string describe(const Event &e) {
    return std::string(call_name(e.what)) + " of stream " + std::to_string(e.stream) + ": code " +
           std::to_string(e.rc) + ", length " + std::to_string(e.len);
}

Transcript transcribe(const SweepFamily &f, const MemIo &m) {
    Transcript t;
    int32_t err = 99;
    void *h = f.create(m.io(), &err);
    t.push_back({'c', -1, h ? err : err == 0 ? kNoCode : err, 0, 0});
    if (h) {
        f.transcribe(h, t);
        f.destroy(h);
    }
    return t;
}

// Every allocation from the create to the delete failing in turn, on one
// file of every family: nothing leaks, every handle is closed, and the run
// is the intact one up to a no-memory code.
TEST(Contract, AllocationFailureWhileReadingIsAnErrorNotAShorterResult) {
    for (const SweepFamily &f : sweep_families()) {
        const Bytes file = kt::read_data_file(f.file);
        Transcript intact;
        {
            MemIo m(file);
            kt::AllocFaults counting;
            intact = transcribe(f, m);
            ASSERT_EQ(intact[0].rc, 0) << f.name << ": " << f.file;
            ASSERT_GT(intact.size(), 2u) << f.name;
        }
        std::set<char> found;
        int k = 0;
        const int allocations = kt::for_each_alloc_failure(
            [&] {
                ++k;
                MemIo m(file);
                const Transcript got = transcribe(f, m);
                expect_all_closed(m, std::string(f.name) + ", allocation " + std::to_string(k));
                size_t i = 0;
                while (i < got.size() && i < intact.size() && got[i] == intact[i]) ++i;
                if (i == got.size() && i == intact.size()) return;  // the failure changed nothing
                const Event e = i < got.size() ? got[i] : Event{0, -1, 0, 0, 0};
                const int32_t want = f.no_memory.of(i < intact.size() ? intact[i].what : e.what);
                if (i < got.size() && e.rc == want && e.what == (i < intact.size() ? intact[i].what : 0)) return;
                bool known = false;
                for (const KnownAllocFault &kf : kKnownAllocFaults)
                    known = known || (kf.family && std::strcmp(kf.family, f.name) == 0 &&
                                      kf.what == (i < intact.size() ? intact[i].what : e.what));
                const std::string msg = std::string(f.name) + ", allocation " + std::to_string(k) + " failing: " +
                                        (i < intact.size() ? describe(intact[i]) : std::string("no further call")) +
                                        " intact, " + describe(e) + " instead of code " + std::to_string(want);
                if (known) {
                    found.insert(i < intact.size() ? intact[i].what : e.what);
                    std::printf("known: %s\n", msg.c_str());
                } else {
                    ADD_FAILURE() << msg;
                }
            },
            [&](int, const kt::AllocFaults &faults) {
                EXPECT_EQ(faults.live(), 0) << f.name << ", allocation " << k;
            });
        EXPECT_GT(allocations, 0) << f.name;
        for (const KnownAllocFault &kf : kKnownAllocFaults)
            if (kf.family && std::strcmp(kf.family, f.name) == 0 && !found.count(kf.what))
                std::printf("mended (drop from the known list): %s [%s]\n", kf.family, call_name(kf.what));
    }
}

// ---- bad handles -------------------------------------------------------------

// One entry point called with a handle; returns its code (void entry points
// return 0 and must simply do nothing).
struct Entry {
    const char *name;
    int32_t (*call)(void *h);
    int32_t bad;
};

uint8_t g_buf[4096];
int64_t g_time;
uint32_t g_u32;

#define ENTRY(name, bad, ...) {#name, [](void *h) -> int32_t { __VA_ARGS__; }, bad}

const std::vector<Entry> kQcp = {
    ENTRY(sqcpfd_delete, 0, sqcpfd_delete(h); return 0),
    ENTRY(sqcpfd_get_info, -1, sqcpfd_info i; return sqcpfd_get_info(h, &i)),
    ENTRY(sqcpfd_get_frm, -1, int32_t n; int64_t t2;
          return sqcpfd_get_frm(h, g_buf, sizeof g_buf, &n, &g_time, &t2)),
    ENTRY(sqcpfd_seek, -1, int64_t t = 0; return sqcpfd_seek(h, &t, &g_time)),
    ENTRY(sqcpfd_check_qcp, -1, return sqcpfd_check_qcp(h)),
    ENTRY(sqcpfd_parse_meta, -1, return sqcpfd_parse_meta(h)),
    ENTRY(sqcpfd_parse_meta_FMT, -1, return sqcpfd_parse_meta_FMT(h)),
    ENTRY(sqcpfd_parse_meta_VRAT, -1, return sqcpfd_parse_meta_VRAT(h)),
    ENTRY(sqcpfd_parse_meta_OFFS, -1, return sqcpfd_parse_meta_OFFS(h)),
    ENTRY(sqcpfd_parse_meta_CNFG, -1, return sqcpfd_parse_meta_CNFG(h)),
    ENTRY(sqcpfd_parse_meta_TEXT, -1, return sqcpfd_parse_meta_TEXT(h)),
    ENTRY(sqcpfd_parse_meta_DATA, -1, return sqcpfd_parse_meta_DATA(h)),
    ENTRY(sqcpfd_parse_meta_LABL, -1, return sqcpfd_parse_meta_LABL(h)),
    ENTRY(sqcpfd_make_OFFS, -1, return sqcpfd_make_OFFS(h)),
    ENTRY(sqcpfd_build_OFFS, -1, return sqcpfd_build_OFFS(h)),
};

const std::vector<Entry> kMp4File = {
    ENTRY(smp4fd_delete, 0, smp4fd_delete(h); return 0),
    ENTRY(smp4fd_get_info_vid, -1, smp4fd_vid_info v; return smp4fd_get_info_vid(h, 0, &v)),
    ENTRY(smp4fd_get_info_aud, -1, smp4fd_aud_info a; return smp4fd_get_info_aud(h, 0, &a)),
    ENTRY(smp4fd_get_info_txt, -1, smp4fd_txt_info t; return smp4fd_get_info_txt(h, 0, &t)),
    ENTRY(smp4fd_get_format, -1, g_u32 = sizeof g_buf; return smp4fd_get_format(h, 0, g_buf, &g_u32)),
    ENTRY(smp4fd_get_idx_table, -1, uint32_t n;
          return smp4fd_get_idx_table(h, 0, reinterpret_cast<keloff_idx *>(g_buf), sizeof g_buf, &g_u32, &n)),
    // The stream open stores its code through err: -2 for a bad file handle.
    ENTRY(smp4fds_open, -2, int32_t err = 99; void *s = smp4fds_open(h, 0, &err);
          if (s) smp4fds_close(s); return s ? 0 : err),
    ENTRY(smp4fd_get_tags, -1, return smp4fd_get_tags(h)),
    ENTRY(smp4fd_parse_id3v2, -1, return smp4fd_parse_id3v2(h, g_buf, 16)),
    ENTRY(smp4fd_get_qortags, -1, return smp4fd_get_qortags(h, g_buf, 16)),
    ENTRY(smp4fd_get_info_qortag, -1, smp4fd_qortag q; return smp4fd_get_info_qortag(h, &q)),
    ENTRY(smp4fd_get_udta, -1, g_u32 = 0; return smp4fd_get_udta(h, nullptr, &g_u32)),
    ENTRY(smp4fd_get_capture_fps, -1, return smp4fd_get_capture_fps(h, &g_u32)),
    ENTRY(smp4fd_get_location, -1, keloff_text t; return smp4fd_get_location(h, &t)),
};

const std::vector<Entry> kMp4Stream = {
    ENTRY(smp4fds_close, 0, smp4fds_close(h); return 0),
    ENTRY(smp4fds_get_frm, -1, uint32_t n; int64_t t2;
          return smp4fds_get_frm(h, g_buf, sizeof g_buf, &n, &g_time, &t2)),
    ENTRY(smp4fds_get_info_vid, -1, smp4fd_vid_info v; return smp4fds_get_info_vid(h, &v)),
    ENTRY(smp4fds_get_info_aud, -1, smp4fd_aud_info a; return smp4fds_get_info_aud(h, &a)),
    ENTRY(smp4fds_get_info_txt, -1, smp4fd_txt_info t; return smp4fds_get_info_txt(h, &t)),
    ENTRY(smp4fds_get_format, -1, g_u32 = sizeof g_buf; return smp4fds_get_format(h, g_buf, &g_u32)),
    ENTRY(smp4fds_get_idx_table, -1, uint32_t n;
          return smp4fds_get_idx_table(h, reinterpret_cast<keloff_idx *>(g_buf), sizeof g_buf, &g_u32, &n)),
    ENTRY(smp4fds_seek, -1, uint64_t t = 0, out; return smp4fds_seek(h, &t, &out, 0)),
    ENTRY(smp4fds_stts_gettime, -1, return smp4fds_stts_gettime(h, 0, &g_time)),
};

smp4fm_desc amr_desc() {
    smp4fm_desc d{};
    d.media_type = 309;
    d.chunk_capacity = 1024;
    d.width = 8000;
    d.height = 16;
    d.depth = 1;
    return d;
}

const std::vector<Entry> kMuxer = {
    ENTRY(smp4fm_delete, 0, smp4fm_delete(h); return 0),
    ENTRY(smp4fm_status, -1, uint64_t size; return smp4fm_status(h, &size)),
    // A track open on a bad muxer gives no track (null, reported as -1 here).
    ENTRY(smp4fms_open, -1, smp4fm_desc d = amr_desc(); return smp4fms_open(h, &d) ? 0 : -1),
};

const std::vector<Entry> kMuxTrack = {
    ENTRY(smp4fms_close, 0, smp4fms_close(h); return 0),
    ENTRY(smp4fms_put_frm, -1, uint64_t t = 0; return smp4fms_put_frm(h, g_buf, 16, &t, 1)),
};

const std::vector<Entry> kAac = {
    ENTRY(saacfd_delete, 0, saacfd_delete(h); return 0),
    ENTRY(saacfd_get_fmt, -2, return saacfd_get_fmt(h, g_buf, sizeof g_buf, &g_u32)),
    ENTRY(saacfd_get_frm, -2, int64_t t2; return saacfd_get_frm(h, g_buf, sizeof g_buf, &g_u32, &g_time, &t2)),
    ENTRY(saacfd_seek, -2, int64_t t = 0; return saacfd_seek(h, &t, &g_time)),
    ENTRY(saacfd_time_seek, -2, int64_t t = 0, p = 0; return saacfd_time_seek(h, &t, &p)),
    ENTRY(saacfd_seek_frm0, -2, return saacfd_seek_frm0(h)),
    ENTRY(saacfd_seek_frm, -2, saacfd_adts a; return saacfd_seek_frm(h, &a)),
    ENTRY(saacfd_parse_adts, -2, saacfd_adts a; return saacfd_parse_adts(h, &a)),
    ENTRY(saacfd_add_idx, -2, return saacfd_add_idx(h, 0, 0)),
    ENTRY(saacfd_get_info, -2, saacfd_info i; return saacfd_get_info(h, &i)),
};

const std::vector<Entry> kFlac = {
    ENTRY(sflacfd_delete, 0, sflacfd_delete(h); return 0),
    ENTRY(sflacfd_get_info, -1, sflacfd_info i; return sflacfd_get_info(h, &i)),
    ENTRY(sflacfd_get_fmt, -1, return sflacfd_get_fmt(h, g_buf, &g_u32)),
    ENTRY(sflacfd_get_frm, -1, int64_t t2; return sflacfd_get_frm(h, g_buf, sizeof g_buf, &g_u32, &g_time, &t2)),
    ENTRY(sflacfd_seek, -1, int64_t t = 0; return sflacfd_seek(h, &t, &g_time)),
    ENTRY(sflacfd_check_flac, -1, return sflacfd_check_flac(h)),
    ENTRY(sflacfd_parse_meta, -1, return sflacfd_parse_meta(h)),
    ENTRY(sflacfd_find_frm, -1, uint64_t n; return sflacfd_find_frm(h, &n, &g_u32)),
    ENTRY(sflacfd_find_prev_frm, -1, uint64_t n; return sflacfd_find_prev_frm(h, &n)),
};

keloff_io g_no_io{};

const std::vector<Entry> kFlvFile = {
    ENTRY(sflvd_delete, 0, sflvd_delete(h); return 0),
    ENTRY(sflvd_get_info, -1, sflvd_info i; return sflvd_get_info(h, &i)),
    ENTRY(sflvd_get_info_vid, -1, sflvd_vid_info v; return sflvd_get_info_vid(h, 0, &v)),
    ENTRY(sflvd_get_info_aud, -1, sflvd_aud_info a; return sflvd_get_info_aud(h, 0, &a)),
    ENTRY(sflvd_get_format, -1, return sflvd_get_format(h, 0, nullptr, &g_u32)),
    ENTRY(sflvd_get_idx_table, -1, uint32_t n;
          return sflvd_get_idx_table(h, 1, reinterpret_cast<keloff_idx *>(g_buf), sizeof g_buf, &g_u32, &n)),
    // A stream open on a bad file handle gives no stream (null, -1 here).
    ENTRY(sflvds_open, -1, void *s = sflvds_open(h, 0, nullptr); if (s) sflvds_close(s); return s ? 0 : -1),
    ENTRY(sflvd_sh_init, -1, sflvd_stream r{}; return sflvd_sh_init(&r, &g_no_io, 0, h, 0, &g_u32)),
    // The record accessors give null for a bad handle (-1 here).
    ENTRY(sflvd_get_tags, -1, return sflvd_get_tags(h) ? 0 : -1),
    ENTRY(sflvd_get_metadata, -1, return sflvd_get_metadata(h) ? 0 : -1),
};

const std::vector<Entry> kFlvStream = {
    ENTRY(sflvds_close, 0, sflvds_close(h); return 0),
    ENTRY(sflvds_get_frm, -1, uint64_t t, t2; return sflvds_get_frm(h, g_buf, sizeof g_buf, &g_u32, &t, &t2)),
    ENTRY(sflvds_seek, -1, uint64_t t = 0, out; return sflvds_seek(h, &t, &out, 0)),
    ENTRY(sflvds_frm_is_key, -1, return sflvds_frm_is_key(h)),
    ENTRY(sflvds_get_format, -1, return sflvds_get_format(h, nullptr, &g_u32)),
    ENTRY(sflvds_get_info_vid, -1, sflvd_vid_info v; return sflvds_get_info_vid(h, &v)),
    ENTRY(sflvds_get_info_aud, -1, sflvd_aud_info a; return sflvds_get_info_aud(h, &a)),
    ENTRY(sflvds_get_idx_table, -1, uint32_t n;
          return sflvds_get_idx_table(h, reinterpret_cast<keloff_idx *>(g_buf), sizeof g_buf, &g_u32, &n)),
};

#undef ENTRY

struct Level {
    const char *name;
    const std::vector<Entry> *entries;
};
const Level kLevels[] = {{"qcp", &kQcp},         {"mp4 file", &kMp4File}, {"mp4 stream", &kMp4Stream},
                         {"muxer", &kMuxer},     {"mux track", &kMuxTrack}, {"aac", &kAac},
                         {"flac", &kFlac},       {"flv file", &kFlvFile}, {"flv stream", &kFlvStream}};

// A library block freed while this is installed keeps its bytes until the
// end of the test, so a deleted handle can still be looked at without
// touching freed memory: what it must show then is its cleared tag.
class KeepFreed {
public:
    KeepFreed() {
        hook_ = {alloc, release, this};
        kl::g_alloc_hook = &hook_;
    }
    ~KeepFreed() {
        kl::g_alloc_hook = nullptr;
        for (void *p : kept_) std::free(p);
    }

private:
    static void *alloc(std::size_t size, void *) { return std::malloc(size ? size : 1); }
    static void release(void *block, void *user) { static_cast<KeepFreed *>(user)->kept_.push_back(block); }
    kl::AllocHook hook_;
    std::vector<void *> kept_;
};

// One live handle of every level, and one of every level already deleted.
struct Handles {
    MemIo qcp_io{kt::read_data_file("sample.qcp")}, mp4_io{kt::read_data_file("mp4/h264_aac.mp4")}, mux_io,
        aac_io{kt::read_data_file("aac/mono_8k_pns.aac")}, flac_io{kt::read_data_file("flac/tagged.flac")},
        flv_io{kt::read_data_file("flv/h264_aac.flv")};
    std::vector<std::pair<std::string, void *>> live, stale;
    void *qcp, *mp4, *stream, *mux, *track, *aac, *flac, *flv, *flv_stream;

    Handles() {
        int32_t err;
        qcp = qcp_create(qcp_io.io(), &err);
        mp4 = mp4_create(mp4_io.io(), &err);
        stream = mp4 ? smp4fds_open(mp4, 0, &err) : nullptr;
        mux = mux_create(mux_io.io(), &err);
        smp4fm_desc d = amr_desc();
        track = mux ? smp4fms_open(mux, &d) : nullptr;
        aac = aac_create(aac_io.io(), &err);
        flac = flac_create(flac_io.io(), &err);
        flv = flv_create(flv_io.io(), &err);
        flv_stream = flv ? sflvds_open(flv, 0, &err) : nullptr;
        live = {{"qcp", qcp},         {"mp4 file", mp4}, {"mp4 stream", stream}, {"muxer", mux},
                {"mux track", track}, {"aac", aac},      {"flac", flac},         {"flv file", flv},
                {"flv stream", flv_stream}};

        // The same again, deleted at once.
        int32_t e;
        MemIo *ios[] = {&qcp_io, &mp4_io, &mux_io, &aac_io, &flac_io, &flv_io};
        void *q = qcp_create(ios[0]->io(), &e);
        sqcpfd_delete(q);
        void *f = mp4_create(ios[1]->io(), &e);
        void *s = f ? smp4fds_open(f, 0, &e) : nullptr;
        smp4fds_close(s);
        smp4fd_delete(f);
        void *m = mux_create(ios[2]->io(), &e);
        void *t = m ? smp4fms_open(m, &d) : nullptr;
        smp4fm_delete(m);
        void *a = aac_create(ios[3]->io(), &e);
        saacfd_delete(a);
        void *l = flac_create(ios[4]->io(), &e);
        sflacfd_delete(l);
        void *v = flv_create(ios[5]->io(), &e);
        void *vs = v ? sflvds_open(v, 0, &e) : nullptr;
        sflvds_close(vs);
        sflvd_delete(v);
        stale = {{"qcp", q},      {"mp4 file", f}, {"mp4 stream", s}, {"muxer", m},         {"mux track", t},
                 {"aac", a},      {"flac", l},     {"flv file", v},   {"flv stream", vs}};
    }
    ~Handles() {
        sqcpfd_delete(qcp);
        smp4fds_close(stream);
        smp4fd_delete(mp4);
        smp4fm_delete(mux);
        saacfd_delete(aac);
        sflacfd_delete(flac);
        sflvds_close(flv_stream);
        sflvd_delete(flv);
    }
    bool quiet() {
        bool q = true;
        for (MemIo *m : {&qcp_io, &mp4_io, &mux_io, &aac_io, &flac_io, &flv_io}) {
            q = q && m->calls.empty();
            m->clear_log();
        }
        return q;
    }
};

// Every entry point given a null handle, a live handle of another family or
// level, or a handle of its own kind that was deleted: the invalid-handle
// code, and no callback at all.
TEST(Contract, EntryPointsRefuseNullForeignAndDeletedHandles) {
    KeepFreed keep;
    Handles all;
    for (const auto &[name, h] : all.live) ASSERT_NE(h, nullptr) << name;
    for (const auto &[name, h] : all.stale) ASSERT_NE(h, nullptr) << name;
    all.quiet();
    for (const Level &level : kLevels) {
        std::vector<std::pair<std::string, void *>> bad = {{"null", nullptr}};
        for (const auto &[name, h] : all.live)
            if (name != level.name) bad.push_back({name, h});
        for (const auto &[name, h] : all.stale) bad.push_back({"deleted " + name, h});
        for (const Entry &e : *level.entries) {
            for (const auto &[name, h] : bad) {
                EXPECT_EQ(e.call(h), e.bad) << e.name << " given " << name;
                EXPECT_TRUE(all.quiet()) << e.name << " given " << name << " called back";
            }
        }
    }
    // The live handles still work after all that.
    static uint8_t buf[1 << 16];
    int32_t n;
    int64_t t, t2;
    EXPECT_EQ(sqcpfd_get_frm(all.qcp, buf, sizeof buf, &n, &t, &t2), 0);
    uint32_t size;
    EXPECT_EQ(smp4fds_get_frm(all.stream, buf, sizeof buf, &size, &t, &t2), 0);
    uint64_t zero = 0;
    EXPECT_EQ(smp4fms_put_frm(all.track, buf, 16, &zero, 1), 0);
    EXPECT_EQ(saacfd_get_frm(all.aac, buf, sizeof buf, &size, &t, &t2), 0);
    EXPECT_EQ(sflacfd_get_frm(all.flac, buf, sizeof buf, &size, &t, &t2), 0);
    uint64_t u, u2;
    EXPECT_EQ(sflvds_get_frm(all.flv_stream, buf, sizeof buf, &size, &u, &u2), 0);
}

}  // namespace
