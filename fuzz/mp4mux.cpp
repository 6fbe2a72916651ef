// Bytes -> a muxer session: options, up to 8 track descriptions with their
// chunk sizes, and frames (sizes, times, key flags, bytes thick with 00s and
// 01s, each put from the caller's memory or made in place in the chunk
// buffer) drawn from the input. The session runs twice, the second time with
// every frame copied in from the caller's memory (after the same requests
// for room): both files must be the same, byte for byte; and a third time
// with the AVC tracks taking their frames in length form
// (smp4fms_set_nal_lengths: the start codes turned into lengths here, some
// last lengths made to run past the frame, which the muxer cuts back):
// the same file again. The
// finished file is read back through the demuxer, which must deliver every
// frame the muxer took, in order, with its bytes (AVC frames too: start codes
// become lengths and back; the frames have no empty unit, which the demuxer
// refuses).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "keloff_mp4.h"
#include "keloff_mp4mux.h"
#include "tests/support/memio.h"

namespace {

struct Bytes {
    const uint8_t *p;
    size_t n;
    uint32_t u8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint32_t u16() { return u8() << 8 | u8(); }
    uint32_t u32() { return u16() << 16 | u16(); }
    uint64_t u64() { return uint64_t(u32()) << 32 | u32(); }
};

const uint32_t kTypes[] = {102, 103, 104, 305, 306, 309, 310, 311, 321};
const uint8_t kSps[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x0A};
const uint8_t kPps[] = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const uint8_t kConfig[] = {0x12, 0x10, 0x56, 0xE5, 0x00};

struct Track {
    void *handle = nullptr;
    bool avc = false;
    std::vector<std::vector<uint8_t>> frames;  // the ones the muxer took
};

struct Frame {
    uint32_t track;
    uint64_t time;
    int32_t key;
    bool with_cto, in_place;
    int64_t cto;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> lengths;  // AVC: the same units after 4-byte lengths
};

// A start-code frame's units each after its 4-byte length, split where the
// muxer splits them (each unit runs to the next 00 00 00 01 after its own);
// the bytes as they are when the frame does not begin with a start code
// (refused either way). With `overrun`, the last length runs past the end.
std::vector<uint8_t> to_lengths(std::vector<uint8_t> f, bool overrun) {
    auto code = [&f](size_t i) { return i + 4 <= f.size() && !f[i] && !f[i + 1] && !f[i + 2] && f[i + 3] == 1; };
    if (!code(0)) return f;
    size_t last = 0;
    for (size_t at = 0; at < f.size();) {
        size_t next = at + 4;
        while (next < f.size() && !code(next)) ++next;
        const uint32_t len = uint32_t(next - at - 4);
        for (int b = 0; b < 4; ++b) f[at + size_t(b)] = uint8_t(len >> (24 - 8 * b));
        last = at;
        at = next;
    }
    if (overrun) f[last] = 0x7F;
    return f;
}

struct Plan {
    bool options;
    smp4fm_options opt{};
    std::vector<smp4fm_desc> descs;
    std::vector<uint32_t> chunk_sizes;
    std::vector<Frame> frames;
};

// One session over the plan: the file, the frames each track took, the
// status's promised size and what finishing said.
struct Session {
    std::vector<uint8_t> file;
    std::vector<Track> tracks;
    uint64_t promised = 0;
    int32_t finished = 1;
};

Session run(const Plan &plan, bool copy_all, bool lengths = false) {
    Session out;
    kt::MemIo io;
    int32_t err = 0;
    void *m = smp4fm_create(io.io(), plan.options ? &plan.opt : nullptr, &err);
    if (!m) return out;
    out.tracks.resize(plan.descs.size());
    for (size_t i = 0; i < plan.descs.size(); ++i) {
        Track &t = out.tracks[i];
        t.handle = smp4fms_open(m, &plan.descs[i]);
        t.avc = plan.descs[i].media_type == 104;
        if (t.handle && smp4fms_set_chunk_size(t.handle, plan.chunk_sizes[i]) != 0) std::abort();
        if (t.handle && lengths && smp4fms_set_nal_lengths(t.handle, t.avc ? 4 : 0) != (t.avc ? 0 : -2)) std::abort();
    }
    for (const Frame &f : plan.frames) {
        Track &t = out.tracks[f.track];
        if (!t.handle) continue;
        const std::vector<uint8_t> &bytes = lengths && t.avc ? f.lengths : f.bytes;
        const uint32_t n = uint32_t(bytes.size());
        const uint8_t *data = bytes.data();
        if (f.in_place) {  // room made in the chunk buffer (both runs), the frame made there (the first)
            uint8_t *at = nullptr;
            uint32_t room = 0;
            int32_t rc = smp4fms_frm_buffer(t.handle, 0, &at, &room);  // writes nothing
            if (rc == 0 && room < n) rc = smp4fms_frm_buffer(t.handle, n, &at, &room);
            if (rc != 0) {
                if (rc != -4) std::abort();  // a memory record's writes never fail
                continue;  // larger than the buffer
            }
            if (room < n) std::abort();
            if (!copy_all) {
                if (n) std::memcpy(at, data, n);
                data = at;
            }
        }
        const int32_t rc = f.with_cto ? smp4fms_put_frm_cto(t.handle, data, n, &f.time, f.key, f.cto)
                                      : smp4fms_put_frm(t.handle, data, n, &f.time, f.key);
        if (rc == 0) t.frames.push_back(f.bytes);
    }
    smp4fm_status(m, &out.promised);
    out.finished = smp4fm_finish(m);
    smp4fm_delete(m);
    out.file = io.data;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes in{data, size};
    Plan plan;
    plan.opt.rotation = in.u8() % 5 * 90;
    plan.options = in.u8() & 1;
    const size_t track_count = 1 + in.u8() % 9;
    for (size_t k = 0; k < track_count; ++k) {
        smp4fm_desc d{};
        d.media_type = kTypes[in.u8() % 9];
        d.profile = in.u8() & 1 ? 66 : 100 + in.u8() % 4;
        d.level = in.u8() % 2 ? 30 : 10 * (in.u8() % 8);
        d.chunk_capacity = 1 + in.u16();
        d.width = in.u16();
        d.height = in.u16();
        d.depth = in.u8();
        d.frame_rate = in.u8() % 4 ? 25 : in.u32();
        if (in.u8() & 1) {
            d.config = kConfig;
            d.config_len = in.u8() % (sizeof kConfig + 1);
        }
        d.sps_count = in.u8() % 3;
        d.pps_count = in.u8() % 3;
        for (uint32_t i = 0; i < 2; ++i) {
            d.sps[i] = kSps;
            d.sps_len[i] = sizeof kSps - in.u8() % 3;
            d.pps[i] = kPps;
            d.pps_len[i] = sizeof kPps;
        }
        plan.descs.push_back(d);
        plan.chunk_sizes.push_back(in.u8() & 1 ? in.u16() : 0);
    }
    for (int i = 0; i < 200 && in.n > 0; ++i) {
        Frame f;
        f.track = uint32_t(in.u8() % track_count);
        f.time = in.u8() & 0x80 ? in.u64() : uint64_t(i) * in.u16() * 1000;
        f.key = int32_t(in.u8() & 1);
        f.bytes.assign(in.u16() % 600, uint8_t(i));
        const uint8_t how = in.u8();
        if (how & 0x20) {  // bytes of 00, 01 and others, so that start codes fall anywhere
            uint32_t x = in.u16();
            for (uint8_t &b : f.bytes) {
                x = x * 1103515245u + 12345u;
                const uint32_t r = x >> 28;
                b = r < 6 ? 0 : r < 9 ? 1 : uint8_t(x >> 20);
            }
        }
        if (plan.descs[f.track].media_type == 104) {
            if (f.bytes.size() >= 5) std::memcpy(f.bytes.data(), "\0\0\0\1\x65", 5);
            // No empty unit (a start code at the end or right after
            // another; a frame of a start code alone): the demuxer takes a
            // unit of length 0 as broken.
            auto code = [&f](size_t i) {
                return i + 4 <= f.bytes.size() && !f.bytes[i] && !f.bytes[i + 1] && !f.bytes[i + 2] && f.bytes[i + 3] == 1;
            };
            for (size_t i = 0; i + 4 <= f.bytes.size(); ++i)
                if (code(i) && (i + 4 == f.bytes.size() || code(i + 4))) f.bytes[i + 3] = 2;
            f.lengths = to_lengths(f.bytes, how & 0x08);
        }
        f.with_cto = how & 0x40;  // some frames with a composition offset (may be negative)
        f.cto = f.with_cto ? int64_t(int16_t(in.u16())) * 10000 : 0;
        f.in_place = how & 0x10;
        plan.frames.push_back(std::move(f));
    }
    Session a = run(plan, false), b = run(plan, true), c = run(plan, false, true);
    if (a.file != b.file || a.promised != b.promised || a.finished != b.finished) std::abort();
    if (a.file != c.file || a.promised != c.promised || a.finished != c.finished) std::abort();
    std::vector<Track> &tracks = a.tracks;
    std::vector<uint8_t> &file = a.file;
    const uint64_t promised = a.promised;
    int32_t err = 0;

    // Read back: every track that took frames, every frame.
    std::vector<size_t> taken;
    for (const Track &t : tracks)
        if (t.handle && !t.frames.empty()) taken.push_back(&t - tracks.data());
    if (tracks.empty()) return 0;  // the muxer was not made
    if (a.finished != (taken.empty() ? -2 : 0)) std::abort();  // finishing never fails on memory's writes
    if (taken.empty()) return 0;
    if (file.size() != promised) std::abort();  // the status promised the file's size
    kt::MemIo back(file);
    smp4fd_info info;
    void *f = smp4fd_create(back.io(), nullptr, &info, &err);
    if (!f || info.stream_count != taken.size()) std::abort();
    static uint8_t buf[1 << 16];
    for (uint32_t k = 0; k < info.stream_count; ++k) {
        const Track &t = tracks[taken[k]];
        void *s = smp4fds_open(f, int32_t(k), &err);
        if (!s) std::abort();
        for (const auto &want : t.frames) {
            uint32_t n = 0;
            int64_t time, end;
            if (smp4fds_get_frm(s, buf, sizeof buf, &n, &time, &end) != 0) std::abort();
            if (n != want.size() || (n && std::memcmp(buf, want.data(), n) != 0)) std::abort();
        }
        uint32_t n = 0;
        if (smp4fds_get_frm(s, buf, sizeof buf, &n, nullptr, nullptr) != 1) std::abort();
        smp4fds_close(s);
    }
    smp4fd_delete(f);
    return 0;
}
