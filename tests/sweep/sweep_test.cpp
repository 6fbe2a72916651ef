// The truncation and byte-change sweep over every committed fixture, through
// the format-independent door.
//
// Cuts: each file is cut at 40 points; a cut file must fail, or deliver for
// every frame it gives the bytes (and time) of the same frame of the intact
// file: a frame that runs past the cut never comes out as good.
// Families the door does not read yet are swept through the keloff tool
// (`frames --hash` for cuts; `frames`, `index` and `seek` in turn for changes).
//
// Byte changes: 60 files per fixture with one byte changed; each is opened,
// read to the end, seeked in every mode and indexed. It must not crash, hang
// (every loop here has a bound far above the intact file's frame count) or
// trip a sanitizer.
//
// Known faults of other code are listed in kKnown with the fixture and the
// kind of finding; they are reported, not failed, until mended. A listed
// fault that no longer shows is reported too, so the list can shrink.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "keloff.h"
#include "tests/support/memio.h"

namespace {

namespace fs = std::filesystem;
using V = std::vector<uint8_t>;

const std::string kData = KELOFF_TEST_DATA;
constexpr int kCuts = 40;
constexpr int kChanges = 60;
// Under an emulator every start of the tool costs tens of milliseconds:
// there the tool-driven sweep takes every third case.
#ifdef KELOFF_TOOL_EMULATED
constexpr int kToolStride = 3;
#else
constexpr int kToolStride = 1;
#endif
constexpr uint32_t kMaxFrame = 64u << 20;  // a larger frame is a finding, not an allocation

#ifdef KELOFF_TOOL
const std::string kTool = KELOFF_TOOL;
#else
const std::string kTool;
#endif

// Known findings in code this sweep does not own: fixture path (below
// tests/data) and kind ("cut" or "change").
struct Known {
    const char *fixture;
    const char *kind;
};
const Known kKnown[] = {
    {nullptr, nullptr},  // keeps the list a valid array when nothing is known
};

// A known fixture ending in '/' stands for every fixture in that folder.
bool known_matches(const char *known, const std::string &fixture) {
    const size_t n = std::strlen(known);
    return n > 0 && known[n - 1] == '/' ? fixture.compare(0, n, known) == 0 : fixture == known;
}

bool is_known(const std::string &fixture, const char *kind) {
    for (const Known &k : kKnown)
        if (k.fixture && known_matches(k.fixture, fixture) && std::strcmp(kind, k.kind) == 0) return true;
    return false;
}

V slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return V((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The media files under tests/data: everything but the side files the
// fixture scripts write beside them.
std::vector<std::string> fixtures() {
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(kData)) {
        if (!e.is_regular_file()) continue;
        std::string ext = e.path().extension().string();
        if (ext == ".probe" || ext == ".json" || ext == ".csv" || ext == ".sh" || ext == ".py" || ext == ".index" ||
            ext == ".md" || ext == ".txt")
            continue;
        out.push_back(fs::relative(e.path(), kData).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Frame {
    V bytes;
    int64_t time, end;
};

struct Stream {
    int32_t codec = 0;
    uint32_t codec_tag = 0;
    std::vector<Frame> frames;
    int32_t end = KELOFF_OK;  // the code that ended the reading
    bool runaway = false;     // more rounds than the bound allows
};

struct Opened {
    int32_t err = 0;
    keloff_file *f = nullptr;
    std::vector<Stream> streams;
};

// Reads every stream of an open file to its end, at most `bound` frames a
// stream; the frames are kept when `keep` is set.
void read_streams(Opened &r, size_t bound, bool keep) {
    keloff_info info{};
    if (keloff_get_info(r.f, &info) != KELOFF_OK) return;
    V buf(4096);
    for (uint32_t i = 0; i < info.stream_count && i < 64; ++i) {
        Stream s;
        keloff_stream si{};
        if (keloff_stream_info(r.f, i, &si) == KELOFF_OK) {
            s.codec = si.codec;
            s.codec_tag = si.codec_tag;
        }
        size_t rounds = 0;
        for (;;) {
            if (++rounds > bound) {
                s.runaway = true;
                break;
            }
            keloff_frame fr{};
            int32_t rc = keloff_read(r.f, i, buf.data(), uint32_t(buf.size()), &fr);
            if (rc == KELOFF_E_SMALL_BUFFER && fr.size > buf.size() && fr.size <= kMaxFrame) {
                buf.resize(fr.size);
                continue;
            }
            if (rc != KELOFF_OK) {
                s.end = rc;
                break;
            }
            if (fr.size > buf.size()) {
                s.end = -1000;  // a size past the buffer is a fault of its own
                break;
            }
            if (keep) s.frames.push_back({V(buf.begin(), buf.begin() + fr.size), fr.time, fr.end});
        }
        r.streams.push_back(std::move(s));
    }
}

// Findings are gathered per fixture and kind: how many cases, and the
// first one in full.
struct Finding {
    std::string fixture;
    const char *kind;
    size_t cases;
    std::string first;
};

struct Sweep : testing::Test {
    std::vector<Finding> found;

    void report(const std::string &fixture, const char *kind, const std::string &what) {
        for (Finding &f : found)
            if (f.fixture == fixture && std::strcmp(f.kind, kind) == 0) {
                ++f.cases;
                return;
            }
        found.push_back({fixture, kind, 1, what});
    }
    void sweep_cuts_with_tool(const std::string &name, const V &whole);
    void sweep_changes_with_tool(const std::string &name, const V &whole);

    // Known findings are printed, new ones fail; a known one that did not
    // show is printed so that the list is kept short.
    void conclude(const char *kind) {
        for (const Finding &f : found) {
            char line[400];
            std::snprintf(line, sizeof line, "%s [%s] %zu case(s), first: %s", f.fixture.c_str(), f.kind, f.cases,
                          f.first.c_str());
            if (is_known(f.fixture, f.kind))
                std::printf("known: %s\n", line);
            else
                ADD_FAILURE() << line;
        }
        for (const Known &k : kKnown) {
            if (!k.fixture || std::strcmp(k.kind, kind) != 0) continue;
            bool seen = false;
            for (const Finding &f : found)
                seen = seen || (known_matches(k.fixture, f.fixture) && std::strcmp(f.kind, k.kind) == 0);
            if (!seen) std::printf("mended (drop from the known list): %s [%s]\n", k.fixture, k.kind);
        }
    }
};


// A small, fixed pseudo-random sequence, so a failing change can be rerun.
struct Rand {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
};

// ---- through the tool ------------------------------------------------------

// A tool run: exit status (or how it ended) and its standard output.
struct ToolRun {
    enum Ending { exited, crashed, hung, sanitizer } ending = exited;
    int status = 0;
    std::string out;
};

// Runs the tool (through the emulator of a cross build) without a shell:
// an alarm set before the exec bounds its time, and the sanitizers' exit
// code is set to 86 so that a report is told from the tool's own failures.
ToolRun run_tool(const std::vector<std::string> &args) {
    std::vector<std::string> words;
    for (size_t at = 0; at < kTool.size();) {
        size_t sp = kTool.find(' ', at);
        if (sp == std::string::npos) sp = kTool.size();
        if (sp > at) words.push_back(kTool.substr(at, sp - at));
        at = sp + 1;
    }
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The child's environment is made here: between fork and exec only
    // async-signal-safe calls are made (runs happen on several threads).
    std::vector<std::string> env;
    bool asan = false, ubsan = false;
    for (char **e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("ASAN_OPTIONS=", 0) == 0) v += ":exitcode=86", asan = true;
        if (v.rfind("UBSAN_OPTIONS=", 0) == 0) v += ":exitcode=86", ubsan = true;
        env.push_back(v);
    }
    if (!asan) env.push_back("ASAN_OPTIONS=exitcode=86");
    if (!ubsan) env.push_back("UBSAN_OPTIONS=exitcode=86");
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    ToolRun r;
    int fds[2];
    if (pipe(fds) != 0) {
        r.ending = ToolRun::crashed;
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        alarm(20);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    close(fds[0]);
    int rc = 0;
    if (pid < 0 || waitpid(pid, &rc, 0) != pid) {
        r.ending = ToolRun::crashed;
        return r;
    }
    if (WIFSIGNALED(rc)) {
        r.ending = WTERMSIG(rc) == SIGALRM ? ToolRun::hung : ToolRun::crashed;
    } else {
        r.status = WEXITSTATUS(rc);
        if (r.status == 86) r.ending = ToolRun::sanitizer;
    }
    return r;
}

// Runs the commands on a few threads (the tool's start-up is most of the
// cost); results in the commands' order.
std::vector<ToolRun> run_tools(const std::vector<std::vector<std::string>> &commands) {
    std::vector<ToolRun> out(commands.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < commands.size();) out[i] = run_tool(commands[i]);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(work);
    for (std::thread &t : threads) t.join();
    return out;
}

const char *ending_name(ToolRun::Ending e) {
    switch (e) {
    case ToolRun::crashed: return "crash";
    case ToolRun::hung: return "hang";
    case ToolRun::sanitizer: return "sanitizer report";
    default: return "";
    }
}

// `frames --hash` output: per stream, the rows "time end size key md5"
// (without the frame number), and the stream's ending line.
struct ToolFrames {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> endings;
};

ToolFrames parse_frames(const std::string &out) {
    ToolFrames t;
    size_t at = 0;
    while (at < out.size()) {
        size_t eol = out.find('\n', at);
        if (eol == std::string::npos) eol = out.size();
        std::string line = out.substr(at, eol - at);
        at = eol + 1;
        if (line.rfind("stream ", 0) == 0) {
            t.rows.emplace_back();
            t.endings.emplace_back();
        } else if (!t.rows.empty() && !line.empty() && line[0] >= '0' && line[0] <= '9') {
            size_t tab = line.find('\t');
            t.rows.back().push_back(tab == std::string::npos ? line : line.substr(tab + 1));
        } else if (!t.rows.empty() && line.rfind("# ", 0) == 0) {
            t.endings.back() = line;
        }
    }
    return t;
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/keloff-sweep-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string write(const std::string &name, const V &bytes) const {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), long(bytes.size()));
        return p;
    }
};

// The door does not read it, but the tool does.
bool tool_reads(const fs::path &file) {
    if (kTool.empty()) return false;
    ToolRun r = run_tool({"info", file.string()});
    return r.ending == ToolRun::exited && r.status == 0;
}

// Text subtitle files have no framing: a cue ends at a blank line, a tag or
// the end of the file, so the last cue before a cut is the text that is
// there, and nothing can tell it was cut. And the cues are delivered in
// time order, so in a file whose cues are not in that order the cue a cut
// shortens can be any frame. So a cut subtitle stream is held to this:
// every cue (a frame with text) is one of the intact file's cues, time and
// bytes, but for one that starts where an intact cue starts (the one cut
// short); no frame ends before it starts. The empty entries between cues
// follow from the cues' times. (Every subtitle fixture opens through the
// door, which tests/sub checks, so the tool's sweep has no such rule.)
// What is wrong with the first frame of `cut` (*at) that this does not
// allow, or "".
std::string unheld_cue(const std::vector<Frame> &intact, const std::vector<Frame> &cut, size_t *at) {
    auto empty = [](const Frame &f) { return f.bytes.empty() || f.bytes == V{'\r', '\n'}; };
    std::vector<bool> used(intact.size(), false);
    bool shortened = false;
    for (size_t n = 0; n < cut.size(); ++n) {
        const Frame &c = cut[n];
        *at = n;
        if (c.end >= 0 && c.end < c.time) return "ends before it starts";
        if (empty(c)) continue;
        size_t same_time = intact.size();
        bool found = false;
        for (size_t k = 0; k < intact.size() && !found; ++k) {
            if (used[k] || empty(intact[k]) || intact[k].time != c.time) continue;
            if (intact[k].bytes == c.bytes) found = used[k] = true;
            else if (same_time == intact.size()) same_time = k;
        }
        if (found) continue;
        if (!shortened && same_time < intact.size()) {
            shortened = used[same_time] = true;
            continue;
        }
        return "is none of the intact file's cues";
    }
    return "";
}

// The stream of the intact file that a stream of a cut file stands for:
// the same index when the layout is the same, else null.
const Stream *intact_of(const Opened &intact, const Opened &cut, size_t i) {
    if (i >= intact.streams.size()) return nullptr;
    const Stream &a = intact.streams[i], &b = cut.streams[i];
    if (intact.streams.size() != cut.streams.size() && (a.codec != b.codec || a.codec_tag != b.codec_tag))
        return nullptr;
    return &a;
}

std::string cut_case(size_t cut, size_t size, size_t stream, size_t frame, const char *what) {
    char line[200];
    std::snprintf(line, sizeof line, "cut at %zu of %zu: stream %zu frame %zu %s", cut, size, stream, frame, what);
    return line;
}

void Sweep::sweep_cuts_with_tool(const std::string &name, const V &whole) {
    TempDir dir;
    const std::string ext = fs::path(name).extension().string();
    const ToolFrames intact = parse_frames(run_tool({"frames", (fs::path(kData) / name).string(), "--hash"}).out);
    size_t total = 0;
    for (const auto &s : intact.rows) total += s.size();
    int opened = 0, bad = 0;
    std::vector<std::vector<std::string>> commands;
    std::vector<size_t> cuts;
    for (int k = 1; k <= kCuts; ++k) {
        if (k % kToolStride != 0) continue;
        const size_t cut = k == kCuts ? whole.size() - 1 : whole.size() * size_t(k) / kCuts;
        cuts.push_back(cut);
        const std::string file = dir.write("cut" + std::to_string(k) + ext, V(whole.begin(), whole.begin() + long(cut)));
        commands.push_back({"frames", file, "--hash"});
    }
    const std::vector<ToolRun> runs = run_tools(commands);
    for (size_t k = 0; k < runs.size(); ++k) {
        const size_t cut = cuts[k];
        const ToolRun &r = runs[k];
        if (r.ending != ToolRun::exited) {
            report(name, "cut", cut_case(cut, whole.size(), 0, 0, ending_name(r.ending)));
            ++bad;
            continue;
        }
        ToolFrames got = parse_frames(r.out);
        if (!got.rows.empty()) ++opened;
        for (size_t i = 0; i < got.rows.size() && i < intact.rows.size(); ++i) {
            if (got.rows.size() != intact.rows.size()) break;  // another layout: nothing to compare
            for (size_t n = 0; n < got.rows[i].size(); ++n) {
                if (n < intact.rows[i].size() && got.rows[i][n] == intact.rows[i][n]) continue;
                std::string line = cut_case(cut, whole.size(), i, n,
                                            n < intact.rows[i].size() ? "differs" : "beyond the intact file's frames");
                line += " (" + got.rows[i][n] + (n < intact.rows[i].size() ? ", intact " + intact.rows[i][n] : "") +
                        "; " + got.endings[i] + ")";
                report(name, "cut", line);
                ++bad;
                break;
            }
        }
    }
    std::printf("%-28s tool %zu stream(s), %zu frames; %d of %d cuts open, %d stream(s) with damaged frames\n",
                name.c_str(), intact.rows.size(), total, opened, kCuts, bad);
}

void Sweep::sweep_changes_with_tool(const std::string &name, const V &whole) {
    TempDir dir;
    const std::string ext = fs::path(name).extension().string();
    Rand rnd{std::hash<std::string>{}(name)};
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> cases;
    for (int k = 0; k < kChanges; ++k) {
        V changed = whole;
        const size_t span = k % 2 == 0 ? std::min<size_t>(whole.size(), 2048) : whole.size();
        const size_t at = size_t(rnd.next() % span);
        changed[at] = uint8_t(changed[at] ^ uint8_t(1 + rnd.next() % 255));
        if ((k / 3) % kToolStride != 0) continue;  // whole rounds of the three commands
        const std::string file = dir.write("changed" + std::to_string(k) + ext, changed);
        // One command a change, in turn: the stream, time and mode vary with k.
        const std::string stream = std::to_string(k / 3 % 2);
        const std::vector<std::string> choice[] = {
            {"frames", file},
            {"index", file, "--stream", stream},
            {"seek", file, "--stream", stream, "--time", std::to_string(k % 7) + ".5", "--mode",
             std::to_string(k / 3 % 4)},
        };
        commands.push_back(choice[k % 3]);
        char line[120];
        std::snprintf(line, sizeof line, "byte %zu changed to 0x%02x: %s gives a ", at, unsigned(changed[at]),
                      choice[k % 3][0].c_str());
        cases.push_back(line);
    }
    const std::vector<ToolRun> runs = run_tools(commands);
    for (size_t k = 0; k < runs.size(); ++k)
        if (runs[k].ending != ToolRun::exited) report(name, "change", cases[k] + ending_name(runs[k].ending));
}

TEST_F(Sweep, CutFilesFailOrDeliverIntactFrames) {
    size_t files = 0;
    for (const std::string &name : fixtures()) {
        const V whole = slurp(fs::path(kData) / name);
        kt::MemIo mem(whole);
        Opened intact;
        intact.f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, &intact.err);
        if (!intact.f) {
            if (tool_reads(fs::path(kData) / name)) {
                ++files;
                sweep_cuts_with_tool(name, whole);
            }
            continue;  // else not a file the library reads (yet)
        }
        ++files;
        keloff_info info{};
        keloff_get_info(intact.f, &info);
        read_streams(intact, 1000000, true);
        keloff_close(intact.f);

        size_t most = 0, total = 0;
        for (const Stream &s : intact.streams) {
            most = std::max(most, s.frames.size());
            total += s.frames.size();
        }
        int opened = 0, bad = 0;
        for (int k = 1; k <= kCuts; ++k) {
            const size_t cut = k == kCuts ? whole.size() - 1 : whole.size() * size_t(k) / kCuts;
            kt::MemIo part(V(whole.begin(), whole.begin() + long(cut)));
            Opened r;
            r.f = keloff_open_io(part.io(), info.format, &r.err);
            if (!r.f) continue;
            ++opened;
            read_streams(r, 2 * most + 1000, true);
            keloff_close(r.f);
            for (size_t i = 0; i < r.streams.size(); ++i) {
                const Stream &s = r.streams[i];
                if (s.runaway) report(name, "cut", cut_case(cut, whole.size(), i, s.frames.size(), "runaway"));
                const Stream *o = intact_of(intact, r, i);
                if (!o) continue;
                if (info.format == KELOFF_FORMAT_SUBTITLE) {  // see unheld_cue
                    size_t n = 0;
                    const std::string why = unheld_cue(o->frames, s.frames, &n);
                    if (!why.empty()) {
                        report(name, "cut", cut_case(cut, whole.size(), i, n, why.c_str()));
                        ++bad;
                    }
                    continue;
                }
                for (size_t n = 0; n < s.frames.size(); ++n) {
                    const char *what = nullptr;
                    if (n >= o->frames.size())
                        what = "beyond the intact file's frames";
                    else if (s.frames[n].bytes != o->frames[n].bytes)
                        what = s.frames[n].bytes.size() != o->frames[n].bytes.size() ? "differs in size" : "differs";
                    else if (s.frames[n].time != o->frames[n].time)
                        what = "differs in time";
                    if (!what) continue;
                    std::string line = cut_case(cut, whole.size(), i, n, what);
                    if (n < o->frames.size()) {
                        char sizes[96];
                        std::snprintf(sizes, sizeof sizes, " (%zu bytes, intact %zu; end code %d)",
                                      s.frames[n].bytes.size(), o->frames[n].bytes.size(), int(s.end));
                        line += sizes;
                    }
                    report(name, "cut", line);
                    ++bad;
                    break;  // one case per stream and cut
                }
            }
        }
        std::printf("%-28s %-4s %zu stream(s), %zu frames; %d of %d cuts open, %d stream(s) with damaged frames\n",
                    name.c_str(), keloff_format_name(info.format), intact.streams.size(), total, opened, kCuts, bad);
    }
    EXPECT_GT(files, 0u);
    conclude("cut");
}


// A read callback that fails part-way (a network file, a card pulled out):
// each file is read with every read reaching past one of a few offsets
// failing. A stream may stop with an error code, but one that ends (KELOFF_END)
// must have given all of the intact file's frames, and every frame it gives
// must be the intact file's.
TEST_F(Sweep, FailingReadsAreErrorsNotEnds) {
    size_t files = 0;
    for (const std::string &name : fixtures()) {
        const V whole = slurp(fs::path(kData) / name);
        kt::MemIo mem(whole);
        Opened intact;
        intact.f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, &intact.err);
        if (!intact.f) continue;
        ++files;
        keloff_info info{};
        keloff_get_info(intact.f, &info);
        read_streams(intact, 1000000, true);
        keloff_close(intact.f);
        size_t most = 0;
        for (const Stream &s : intact.streams) most = std::max(most, s.frames.size());
        for (int k = 1; k <= 6; ++k) {
            const size_t at = k == 6 ? whole.size() - 1 : whole.size() * size_t(k) / 6;
            kt::MemIo failing(whole);
            failing.fail_read_at = int64_t(at);
            Opened r;
            r.f = keloff_open_io(failing.io(), info.format, &r.err);
            if (!r.f) continue;
            read_streams(r, 2 * most + 1000, true);
            keloff_close(r.f);
            for (size_t i = 0; i < r.streams.size(); ++i) {
                const Stream &s = r.streams[i];
                const Stream *o = intact_of(intact, r, i);
                if (!o) continue;
                char line[200];
                line[0] = 0;
                for (size_t n = 0; n < s.frames.size() && !line[0]; ++n)
                    if (n >= o->frames.size() || s.frames[n].bytes != o->frames[n].bytes || s.frames[n].time != o->frames[n].time)
                        std::snprintf(line, sizeof line, "reads failing from byte %zu of %zu: stream %zu frame %zu differs",
                                      at, whole.size(), i, n);
                if (!line[0] && s.end == KELOFF_END && s.frames.size() < o->frames.size())
                    std::snprintf(line, sizeof line,
                                  "reads failing from byte %zu of %zu: stream %zu ends after %zu of %zu frames", at,
                                  whole.size(), i, s.frames.size(), o->frames.size());
                if (line[0]) report(name, "failing read", line);
            }
        }
    }
    EXPECT_GT(files, 0u);
    conclude("failing read");
}

// Everything a caller may do with a file: information, tags, regions,
// every stream read to its end, seeks in every mode (each followed by a few
// reads), the index. Only crashes, hangs and sanitizer reports count here.
bool exercise(keloff_file *f, size_t bound) {
    bool ok = true;
    keloff_info info{};
    if (keloff_get_info(f, &info) != KELOFF_OK) return ok;
    keloff_tags_of(f);
    for (uint32_t i = 0; i < info.region_count && i < 64; ++i) {
        keloff_region reg;
        keloff_region_at(f, i, &reg);
    }
    Opened r;
    r.f = f;
    read_streams(r, bound, false);
    for (const Stream &s : r.streams) ok = ok && !s.runaway;
    V buf(1 << 16);
    const int64_t d = info.duration > 0 ? info.duration : 10000000;
    const int64_t targets[] = {0, d / 3, d / 2, d - 1, d + 10000000, -1, INT64_MAX};
    for (uint32_t i = 0; i < info.stream_count && i < 64; ++i) {
        for (int32_t mode = 0; mode <= 3; ++mode) {
            for (int64_t t : targets) {
                int64_t reached;
                if (keloff_seek(f, i, t, mode, &reached) != KELOFF_OK) continue;
                keloff_frame fr;
                for (int n = 0; n < 3; ++n)
                    if (keloff_read(f, i, buf.data(), uint32_t(buf.size()), &fr) != KELOFF_OK) break;
            }
        }
        uint32_t count = 0;
        if (keloff_index(f, i, nullptr, 0, &count) == KELOFF_E_SMALL_BUFFER || count > 0) {
            if (count > 0 && count <= 1000000) {
                std::vector<keloff_idx> idx(count);
                keloff_index(f, i, idx.data(), count, &count);
            }
        }
    }
    return ok;
}

TEST_F(Sweep, ChangedBytesNeitherCrashNorHang) {
    size_t runs = 0;
    for (const std::string &name : fixtures()) {
        const V whole = slurp(fs::path(kData) / name);
        if (whole.empty()) continue;
        Rand rnd{std::hash<std::string>{}(name)};
        size_t most = 0;
        {
            kt::MemIo mem(whole);
            Opened intact;
            intact.f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, &intact.err);
            if (!intact.f) {
                if (tool_reads(fs::path(kData) / name)) {
                    sweep_changes_with_tool(name, whole);
                    runs += kChanges / kToolStride;
                }
                continue;
            }
            read_streams(intact, 1000000, false);
            keloff_close(intact.f);
            for (const Stream &s : intact.streams) most = std::max(most, s.frames.size());
        }
        (void)most;
        for (int k = 0; k < kChanges; ++k) {
            V changed = whole;
            // Half the changes fall in the first 2 KiB, where the headers are.
            const size_t span = k % 2 == 0 ? std::min<size_t>(whole.size(), 2048) : whole.size();
            const size_t at = size_t(rnd.next() % span);
            changed[at] = uint8_t(changed[at] ^ uint8_t(1 + rnd.next() % 255));
            kt::MemIo mem(changed);
            int32_t err;
            keloff_file *f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, &err);
            if (!f) continue;
            ++runs;
            if (!exercise(f, 4 * whole.size() + 1000)) {
                char line[120];
                std::snprintf(line, sizeof line, "byte %zu changed to 0x%02x: a stream runs away", at,
                              unsigned(changed[at]));
                report(name, "change", line);
            }
            keloff_close(f);
            EXPECT_EQ(mem.open_handles(), 0) << name << " byte " << at;
        }
    }
    EXPECT_GT(runs, 0u);
    std::printf("%zu changed files opened and exercised\n", runs);
    conclude("change");
}

}  // namespace
