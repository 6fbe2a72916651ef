// AVI delivery, open and seeking over two hour-long files, beside
// libavformat reading the same bytes from memory and the floor: "built" (made
// here: 25 fps video of 600-byte frames with a key frame a second, 0.1 s PCM
// chunks between them, an idx1 index) and "hour" (hour.avi from
// bench/make_inputs.sh: H.264 + AAC).
#include <string>
#include <vector>

#include "bench/support/harness.h"
#include "bench/support/lavf.h"
#include "keloff_avi.h"

namespace {

constexpr uint32_t kFrames = 25 * 3600;

void put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void put16(std::vector<uint8_t> &v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void str(std::vector<uint8_t> &v, const char *s) { v.insert(v.end(), s, s + 4); }
void patch(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

const std::vector<uint8_t> &built() {
    static std::vector<uint8_t> f;
    if (!f.empty()) return f;
    std::vector<uint8_t> h;
    str(h, "avih");
    put32(h, 56);
    for (uint32_t x : {40000u, 0u, 0u, 0x10u, kFrames, 0u, 2u, 0u, 320u, 240u, 0u, 0u, 0u, 0u}) put32(h, x);
    auto strl = [&](const char *type, const char *handler, uint32_t scale, uint32_t rate, uint32_t length,
                    uint32_t sample, const std::vector<uint8_t> &strf) {
        std::vector<uint8_t> s;
        str(s, "strh");
        put32(s, 56);
        str(s, type);
        str(s, handler);
        for (uint32_t x : {0u, 0u, 0u, scale, rate, 0u, length, 65536u, 0u, sample}) put32(s, x);
        put32(s, 0);
        put32(s, 0);
        str(s, "strf");
        put32(s, uint32_t(strf.size()));
        s.insert(s.end(), strf.begin(), strf.end());
        str(h, "LIST");
        put32(h, uint32_t(s.size() + 4));
        str(h, "strl");
        h.insert(h.end(), s.begin(), s.end());
    };
    std::vector<uint8_t> bmp;
    for (uint32_t x : {40u, 320u, 240u}) put32(bmp, x);
    put16(bmp, 1), put16(bmp, 24), str(bmp, "XVID");
    for (int i = 0; i < 5; ++i) put32(bmp, 0);
    strl("vids", "XVID", 1, 25, kFrames, 0, bmp);
    std::vector<uint8_t> wav;
    put16(wav, 1), put16(wav, 1), put32(wav, 8000), put32(wav, 16000), put16(wav, 2), put16(wav, 16), put16(wav, 0);
    strl("auds", "\1\0\0\0", 2, 16000, kFrames / 25 * 8000, 2, wav);
    str(f, "RIFF");
    put32(f, 0);
    str(f, "AVI ");
    str(f, "LIST");
    put32(f, uint32_t(h.size() + 4));
    str(f, "hdrl");
    f.insert(f.end(), h.begin(), h.end());
    str(f, "LIST");
    size_t movi_size = f.size();
    put32(f, 0);
    size_t movi = f.size();
    str(f, "movi");
    std::vector<uint8_t> idx;
    auto chunk = [&](const char *id, uint32_t size, uint32_t flags, uint8_t fillv) {
        str(idx, id);
        put32(idx, flags);
        put32(idx, uint32_t(f.size() - movi));
        put32(idx, size);
        str(f, id);
        put32(f, size);
        f.insert(f.end(), size, fillv);
    };
    for (uint32_t i = 0; i < kFrames; ++i) {
        chunk("00dc", 600, i % 25 == 0 ? 0x10 : 0, uint8_t(i));
        if (i % 25 % 5 == 4) chunk("01wb", 3200, 0x10, uint8_t(i));  // 0.1 s of 16-bit mono at 16 kHz
    }
    patch(f, movi_size, uint32_t(f.size() - movi));
    str(f, "idx1");
    put32(f, uint32_t(idx.size()));
    f.insert(f.end(), idx.begin(), idx.end());
    patch(f, 4, uint32_t(f.size() - 8));
    return f;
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
