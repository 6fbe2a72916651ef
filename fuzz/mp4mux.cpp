// Bytes -> a muxer session: options, up to 8 track descriptions and frames
// (sizes, times, key flags) drawn from the input; the finished file is read
// back through the demuxer, which must deliver every frame the muxer took,
// in order, with its bytes (AVC frames: their count, since start codes
// become lengths and back).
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes in{data, size};
    smp4fm_options opt{};
    opt.rotation = in.u8() % 5 * 90;
    kt::MemIo out;
    int32_t err = 0;
    void *m = smp4fm_create(out.io(), in.u8() & 1 ? &opt : nullptr, &err);
    if (!m) return 0;
    std::vector<Track> tracks(1 + in.u8() % 9);
    for (Track &t : tracks) {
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
        t.handle = smp4fms_open(m, &d);
        t.avc = d.media_type == 104;
    }
    std::vector<uint8_t> frame;
    for (int i = 0; i < 200 && in.n > 0; ++i) {
        Track &t = tracks[in.u8() % tracks.size()];
        uint64_t time = in.u8() & 0x80 ? in.u64() : uint64_t(i) * in.u16() * 1000;
        int32_t key = int32_t(in.u8() & 1);
        frame.assign(in.u16() % 600, uint8_t(i));
        if (t.avc && frame.size() >= 5) std::memcpy(frame.data(), "\0\0\0\1\x65", 5);
        const uint8_t how = in.u8();  // some frames with a composition offset (may be negative)
        const int64_t cto = how & 0x40 ? int64_t(int16_t(in.u16())) * 10000 : 0;
        if (!t.handle) continue;
        const int32_t rc = how & 0x40 ? smp4fms_put_frm_cto(t.handle, frame.data(), uint32_t(frame.size()), &time, key, cto)
                                      : smp4fms_put_frm(t.handle, frame.data(), uint32_t(frame.size()), &time, key);
        if (rc == 0) t.frames.push_back(frame);
    }
    uint64_t promised = 0;
    smp4fm_status(m, &promised);
    smp4fm_delete(m);

    // Read back: every track that took frames, every frame.
    std::vector<size_t> taken;
    for (const Track &t : tracks)
        if (t.handle && !t.frames.empty()) taken.push_back(&t - tracks.data());
    if (taken.empty()) return 0;
    if (out.data.size() != promised) std::abort();  // the status promised the file's size
    kt::MemIo back(out.data);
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
            if (!t.avc && (n != want.size() || (n && std::memcmp(buf, want.data(), n) != 0))) std::abort();
        }
        uint32_t n = 0;
        if (smp4fds_get_frm(s, buf, sizeof buf, &n, nullptr, nullptr) != 1) std::abort();
        smp4fds_close(s);
    }
    smp4fd_delete(f);
    return 0;
}
