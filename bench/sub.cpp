// Subtitle index build and delivery over 100,000-cue files of each format
// (the SubRip one is bench/make_inputs.sh's 100k.srt), beside libavformat
// reading the same bytes (SubRip, ASS, SAMI, MicroDVD; it has no TTML
// reader) and the floor. "All" is open, every cue, then 100 seeks each
// followed by one cue; "Open" is the open alone (both sides read the whole
// file there).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/harness.h"
#include "bench/support/lavf.h"
#include "keloff_sub.h"

namespace {

// Generates the same cues in five subtitle formats and times opening, reading and seeking them
// with the ssub_ calls and, where it has a reader, libavformat. A Kind picks the format
// throughout: file_of builds its text once and caches it, and the run and open functions take it
// as their argument. The cue timing, the 25 fps rate and the list of seeks must stay alike on both
// sides, or the rows no longer compare the same work. A static object at the end registers the
// cases for each format.
constexpr int kCues = 100000;

// Two fraction digits select the ASS form, with an unpadded hour and hundredths cut, not rounded;
// any other value gives padded hours and milliseconds. 3723456 ms becomes 1:02:03.45 or
// 01:02:03,456 with the matching separators.
std::string clock(int ms, const char *sep, int frac_digits) {
    char b[32];
    int h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
    if (frac_digits == 2)
        std::snprintf(b, sizeof b, "%d:%02d:%02d%s%02d", h, m, s, sep, f / 10);
    else
        std::snprintf(b, sizeof b, "%02d:%02d:%02d%s%03d", h, m, s, sep, f);
    return b;
}

// The values index both the file cache and kLavfName, so a new format needs a place in each, in
// the same order.
enum Kind { kSrt, kAss, kSami, kTtml, kMicroDvd };

// An empty slot means the file is not built yet. The array never moves, so the returned reference
// stays valid until exit.
const std::vector<uint8_t> &file_of(Kind k) {
    static std::vector<uint8_t> files[5];
    std::vector<uint8_t> &out = files[k];
    if (!out.empty()) return out;
    std::string s;
    s.reserve(size_t(kCues) * 90);
    if (k == kAss) s += "[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, "
                        "MarginR, MarginV, Effect, Text\n";
    if (k == kSami) s += "<SAMI><HEAD><STYLE><!-- .ENCC { Name: English; lang: en-US; } --></STYLE></HEAD><BODY>\n";
    if (k == kTtml) s += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tt xml:lang=\"en\"><body><div>\n";
    for (int i = 0; i < kCues; ++i) {
        // Cue 0 runs from 500 to 2000 ms and cue 1 starts at 2500, so cues never overlap and lie
        // 500 ms apart. The last one ends at 200000000 ms, which still fits an int.
        int start = i * 2000 + 500, end = start + 1500;
        std::string text = "Cue number " + std::to_string(i) + " says hello";
        switch (k) {
        case kSrt:
            s += std::to_string(i + 1) + "\n" + clock(start, ",", 3) + " --> " + clock(end, ",", 3) + "\n" + text + "\n\n";
            break;
        case kAss:
            // The fields follow the Format line in the header, with Name and Effect left empty.
            // Text comes last and opens with an italics tag, so the reader has markup to deal
            // with.
            s += "Dialogue: 0," + clock(start, ".", 2) + "," + clock(end, ".", 2) + ",Default,,0,0,0,,{\\i1}" + text + "\n";
            break;
        case kSami:
            // SAMI gives only start times, so a second SYNC holding a blank ends the cue. Each cue
            // therefore costs two blocks.
            s += "<SYNC Start=" + std::to_string(start) + "><P Class=ENCC>" + text + "\n<SYNC Start=" +
                 std::to_string(end) + "><P Class=ENCC>&nbsp;\n";
            break;
        case kTtml:
            s += "<p begin=\"" + clock(start, ".", 3) + "\" end=\"" + clock(end, ".", 3) + "\">" + text + "</p>\n";
            break;
        case kMicroDvd:
            // Times are frame numbers at 25 fps, 40 ms each: 500 ms becomes frame 12 (12.5 cut)
            // and 2000 ms frame 50. The bar is this format's line break.
            s += "{" + std::to_string(start / 40) + "}{" + std::to_string(end / 40) + "}" + text + "|second line\n";
            break;
        }
    }
    if (k == kSami) s += "</BODY></SAMI>\n";
    if (k == kTtml) s += "</div></body></tt>\n";
    out.assign(s.begin(), s.end());
    return out;
}

// Hands over the bits of the float, not its value as an integer: 25.0f becomes 0x41C80000. It must
// agree with the 40 ms frames in file_of and the subfps option for libavformat.
uint32_t fps_hint() {
    float fps = 25;
    uint32_t hint;
    std::memcpy(&hint, &fps, 4);
    return hint;
}

// Open, every cue, 100 seeks with one cue after each; the number of cues, or
// -1 when the open fails.
int64_t keloff_all(const keloff_io *io, std::vector<uint8_t> &buf) {
    uint32_t hint = fps_hint();
    ssub_info info;
    int32_t err;
    void *h = ssub_create(io, &hint, &info, &err);
    if (!h) return -1;
    int64_t cues = 0;
    void *s = ssubs_open(h, 0);
    uint32_t len;
    uint64_t t0, t1;
    while (ssubs_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t0, &t1) == 0) ++cues;
    for (int i = 0; i < 100; ++i) {
        // Targets rise in steps of a hundredth of the duration, from 0 to 99 steps. Dividing first
        // cuts the step: a duration of 1050 gives steps of 10 and a last target of 990.
        uint64_t t = info.duration / 100 * uint64_t(i);
        ssubs_seek(s, &t);
        // The cue read after a seek is not added to the count, so the result is that of the full
        // pass alone.
        ssubs_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t0, &t1);
    }
    ssubs_close(s);
    ssub_delete(h);
    return cues;
}

void keloff_run(benchmark::State &state, Kind k) {
    const std::vector<uint8_t> &bytes = file_of(k);
    std::vector<uint8_t> buf(4096);
    int64_t cues = 0;
    kt::MemIo mem(bytes);  // one copy of the bytes; every open reads them afresh
    for (auto _ : state) {
        int64_t n = keloff_all(mem.io(), buf);
        if (n < 0) return state.SkipWithError("create failed");
        cues += n;
        mem.clear_log();
    }
    state.SetItemsProcessed(cues);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    // Memory and I/O are measured in passes of their own after the timed loop, through a record
    // that counts.
    kb::CountIo count(bytes);
    kb::peak_memory(state, [&] { keloff_all(count.io(), buf); });
    // Drops what the memory pass counted, so the I/O figures cover one pass. That pass includes
    // the open and the 100 seeks, while the number handed over is the cues of the full read.
    count.clear();
    kb::io_per_frame(state, count, keloff_all(count.io(), buf));
}

void keloff_open(benchmark::State &state, Kind k) {
    // The file is built here, before the loop, so its generation is not timed.
    kt::MemIo mem(file_of(k));
    for (auto _ : state) {
        uint32_t hint = fps_hint();
        ssub_info info;
        int32_t err;
        ssub_delete(ssub_create(mem.io(), &hint, &info, &err));
        mem.clear_log();
    }
}

#ifdef KELOFF_HAVE_LIBAV
// Indexed by Kind. The null entry stands for TTML, and the registration below tests it so that no
// libavformat case is added for that format.
const char *const kLavfName[] = {"srt", "ass", "sami", nullptr, "microdvd"};

kb::LavfOptions lavf_options(Kind k) {
    kb::LavfOptions o;
    o.io_buffer = 4096;
    // MicroDVD counts in frames, so libavformat needs the rate to turn them into times.
    if (k == kMicroDvd) o.subfps = "25";
    return o;
}

// libavformat reads the whole file at open, as our index build does; then
// every packet and the same 100 seeks.
int64_t lavf_all(Kind k) {
    kb::Lavf l(file_of(k), kLavfName[k], lavf_options(k));
    if (!l.ok()) return -1;
    int64_t cues = l.read_all();
    // This is the end of the last cue, 200000 s. In microseconds that is 200000000000, too large
    // for 32 bits, hence the cast before multiplying.
    int64_t duration = int64_t(kCues) * 2000 * 1000;  // microseconds
    for (int i = 0; i < 100; ++i) {
        // With stream -1 the times are in microseconds. The target is also the upper bound, so the
        // seek may land at or before it but not after.
        avformat_seek_file(l.fmt(), -1, INT64_MIN, duration / 100 * i, duration / 100 * i, 0);
        l.read_one(-1);
    }
    return cues;
}

void lavf_run(benchmark::State &state, Kind k) {
    // Fetching the bytes before the loop also fills the cache, so lavf_all inside it finds the
    // file ready.
    const std::vector<uint8_t> &bytes = file_of(k);
    int64_t cues = 0;
    for (auto _ : state) {
        int64_t n = lavf_all(k);
        if (n < 0) return state.SkipWithError("libavformat cannot open it");
        cues += n;
    }
    state.SetItemsProcessed(cues);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    kb::peak_memory(state, [&] { lavf_all(k); });
}

void lavf_open(benchmark::State &state, Kind k) {
    for (auto _ : state) kb::Lavf l(file_of(k), kLavfName[k], lavf_options(k));
}
#endif

struct Register {
    Register() {
        const std::pair<const char *, Kind> kinds[] = {
            {"srt", kSrt}, {"ass", kAss}, {"sami", kSami}, {"ttml", kTtml}, {"microdvd", kMicroDvd}};
        for (auto [name, k] : kinds) {
            // The name and kind are captured as copies under their own names, since C++17 does not
            // let a lambda capture structured bindings directly. The inner lambda also copies what
            // it needs, because it runs long after this constructor has returned.
            auto add = [&, name = name, k = k](const char *what, void (*fn)(benchmark::State &, Kind)) {
                benchmark::RegisterBenchmark((std::string(what) + "/" + name).c_str(),
                                             [fn, k](benchmark::State &s) { fn(s, k); })
                    ->Unit(benchmark::kMillisecond);
            };
            add("BM_KeloffAll", keloff_run);
            add("BM_KeloffOpen", keloff_open);
#ifdef KELOFF_HAVE_LIBAV
            if (kLavfName[k]) {
                add("BM_LavfAll", lavf_run);
                add("BM_LavfOpen", lavf_open);
            }
#endif
            // A lambda without captures converts to the plain function pointer add expects. With
            // libavformat built in, this makes 23 cases: three for each of the five formats and
            // two more for the four it can read.
            add("BM_Floor", [](benchmark::State &s, Kind kind) { kb::floor_read(s, file_of(kind)); });
        }
    }
} registered;

}  // namespace

BENCHMARK_MAIN();
