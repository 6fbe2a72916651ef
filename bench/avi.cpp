// AVI delivery, open and seeking over two hour-long files, beside
// libavformat reading the same bytes from memory and the floor: "built" (made
// here: 25 fps video of 600-byte frames with a key frame a second, 0.1 s PCM
// chunks between them, an idx1 index) and "hour" (hour.avi from
// bench/make_inputs.sh: H.264 + AAC).
#include <string>
#include <vector>

#include "bench/support/harness.h"
#include "bench/support/lavf.h"
#include "tests/support/build.h"
#include "keloff_avi.h"

namespace {

constexpr uint32_t kFrames = 25 * 3600;

// The built file: 25 fps video of 600-byte frames, a key frame a second,
// 0.1 s chunks of 16 kHz mono PCM between them, an idx1 index.
const std::vector<uint8_t> &built() {
    static const std::vector<uint8_t> file = [] {
        kt::Bytes avih, hdrl;
        for (uint32_t x : {40000u, 0u, 0u, 0x10u, kFrames, 0u, 2u, 0u, 320u, 240u, 0u, 0u, 0u, 0u}) avih.le32(x);
        hdrl.str("hdrl").chunk("avih", avih);
        auto strl = [&](const char *type, const std::string &handler, uint32_t scale, uint32_t rate, uint32_t length,
                        uint32_t sample, const kt::Bytes &strf) {
            kt::Bytes strh;
            strh.str(type).str(handler);
            for (uint32_t x : {0u, 0u, 0u, scale, rate, 0u, length, 65536u, 0u, sample, 0u, 0u}) strh.le32(x);
            hdrl.chunk("LIST", kt::Bytes().str("strl").chunk("strh", strh).chunk("strf", strf));
        };
        kt::Bytes bmp;
        bmp.le32(40).le32(320).le32(240).le16(1).le16(24).str("XVID").fill(20);
        strl("vids", "XVID", 1, 25, kFrames, 0, bmp);
        kt::Bytes wav;
        wav.le16(1).le16(1).le32(8000).le32(16000).le16(2).le16(16).le16(0);
        strl("auds", std::string("\1\0\0\0", 4), 2, 16000, kFrames / 25 * 8000, 2, wav);
        kt::Bytes movi, idx;
        movi.str("movi");
        auto chunk = [&](const char *id, uint32_t size, uint32_t flags, uint8_t value) {
            idx.str(id).le32(flags).le32(uint32_t(movi.size())).le32(size);
            movi.str(id).le32(size).fill(size, value);
        };
        for (uint32_t i = 0; i < kFrames; ++i) {
            chunk("00dc", 600, i % 25 == 0 ? 0x10 : 0, uint8_t(i));
            if (i % 25 % 5 == 4) chunk("01wb", 3200, 0x10, uint8_t(i));  // 0.1 s of 16-bit mono at 16 kHz
        }
        kt::Bytes riff;
        riff.str("AVI ").chunk("LIST", hdrl).chunk("LIST", movi).chunk("idx1", idx);
        return kt::Bytes().chunk("RIFF", riff).vec();
    }();
    return file;
}

const std::vector<uint8_t> &hour() { return kb::input("hour.avi"); }

using Input = const std::vector<uint8_t> &(*)();

// Every frame of both streams, interleaved as a player would (the stream
// behind in time goes next); the number of frames.
int64_t read_all(const keloff_io *io, std::vector<uint8_t> &buf) {
    int64_t frames = 0;
    uint32_t mode = 0;
    savid_info info;
    int32_t err;
    void *h = savid_create(io, &mode, &info, &err);
    void *v = h ? savids_open(h, 0, &err) : nullptr, *a = h ? savids_open(h, 1, &err) : nullptr;
    uint32_t len;
    int64_t t, e, vt = 0, at = 0;
    bool vdone = !v, adone = !a;
    while (!vdone || !adone) {
        bool video = !vdone && (adone || vt <= at);
        void *s = video ? v : a;
        if (savids_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e) != 0) {
            (video ? vdone : adone) = true;
            continue;
        }
        (video ? vt : at) = t;
        ++frames;
    }
    savids_close(v);
    savids_close(a);
    savid_delete(h);
    return frames;
}

void keloff_frames(benchmark::State &state, Input in) { kb::all_frames(state, in(), 1 << 16, read_all); }

void keloff_open(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    kt::MemIo mem(bytes);
    for (auto _ : state) {
        uint32_t mode = 0;
        savid_info info;
        int32_t err;
        savid_delete(savid_create(mem.io(), &mode, &info, &err));
        mem.clear_log();
    }
}

// 200 seeks over the hour in a scattered order, each followed by one frame
// (the open is part of each iteration).
void keloff_seek(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    std::vector<uint8_t> buf(1 << 16);
    kt::MemIo mem(bytes);
    for (auto _ : state) {
        uint32_t mode = 0;
        savid_info info;
        int32_t err;
        void *h = savid_create(mem.io(), &mode, &info, &err);
        void *v = h ? savids_open(h, 0, &err) : nullptr;
        uint32_t len;
        int64_t t, e;
        for (int i = 0; v && i < 200; ++i) {
            int64_t target = int64_t((i * 7919) % 3600) * 10000000 + 3000000, out;
            savids_seek(v, &target, &out, 0);
            savids_get_frm(v, buf.data(), uint32_t(buf.size()), &len, &t, &e);
        }
        mem.clear_log();
        savids_close(v);
        savid_delete(h);
    }
}

#ifdef KELOFF_HAVE_LIBAV
void lavf_frames(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    int64_t frames = 0;
    for (auto _ : state) {
        kb::Lavf l(bytes, "avi");
        frames += l.read_all();
    }
    state.SetItemsProcessed(frames);
    kb::peak_memory(state, [&] { kb::Lavf(bytes, "avi").read_all(); });
}

void lavf_open(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    for (auto _ : state) kb::Lavf l(bytes, "avi");
}

void lavf_seek(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    for (auto _ : state) {
        kb::Lavf l(bytes, "avi");
        for (int i = 0; l.ok() && i < 200; ++i) {
            int64_t target = int64_t((i * 7919) % 3600) * 25 + 7;  // frames at 25 fps
            l.seek(0, target);
            l.read_one(-1);
        }
    }
}
#endif

const bool registered = (kb::register_cases({{"built", built}, {"hour", hour}},
                                            {{"BM_KeloffFrames", keloff_frames, benchmark::kMillisecond},
                                             {"BM_KeloffOpen", keloff_open, benchmark::kMicrosecond},
                                             {"BM_KeloffSeek", keloff_seek, benchmark::kMillisecond},
#ifdef KELOFF_HAVE_LIBAV
                                             {"BM_LavfFrames", lavf_frames, benchmark::kMillisecond},
                                             {"BM_LavfOpen", lavf_open, benchmark::kMicrosecond},
                                             {"BM_LavfSeek", lavf_seek, benchmark::kMillisecond},
#endif
                                            }),
                           true);

}  // namespace

BENCHMARK_MAIN();
