// keloff: info, frames, seek and index over any file the library reads.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "family.h"
#include "keloff.h"
#include "json.h"
#include "md5.h"
#include "remux.h"

namespace {

using namespace tool;

const char kUsage[] =
    "usage: keloff info FILE [--json] [--family NAME]\n"
    "       keloff frames FILE [--stream N] [--hash] [--json] [--family NAME] [--fps N]\n"
    "       keloff seek FILE --stream N --time SECONDS [--mode 0..3] [--json] [--family NAME]\n"
    "       keloff index FILE --stream N [--json] [--family NAME]\n"
    "       keloff remux IN OUT.mp4 [--family NAME]\n"
    "Options: --avi-index-mode 0|1|2 (AVI: full index, none, seek-only)\n"
    "\n"
    "Times are in seconds; the JSON form gives them in 100-ns units.\n"
    "Families (--family, else picked from the file's first bytes):\n";

enum Exit { kOk = 0, kUsageError = 1, kFileError = 2, kStreamError = 3 };

struct Args {
    std::string command, file, family, output;
    bool json = false, hash = false;
    std::optional<uint32_t> stream;
    std::optional<double> time;
    int mode = 0;
};

void usage(FILE *to) {
    std::fputs(kUsage, to);
    for (const Family &f : families())
        std::fprintf(to, "  %-7s %s%s\n", f.name, f.formats, f.open || f.writer ? "" : " (not built yet)");
}

bool parse_uint(const char *s, uint32_t max, uint32_t &out) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 10);
    if (errno || end == s || *end || s[0] == '-' || v > max) return false;
    out = uint32_t(v);
    return true;
}

bool parse_args(int argc, char **argv, Args &a, std::string &error) {
    if (argc < 2) return error = "no command", false;
    a.command = argv[1];
    if (a.command == "-h" || a.command == "--help" || a.command == "help") return true;
    if (a.command != "info" && a.command != "frames" && a.command != "seek" && a.command != "index" &&
        a.command != "remux")
        return error = "unknown command '" + a.command + "'", false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char *what) -> const char * {
            if (i + 1 >= argc) {
                error = arg + " needs " + what;
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "--json") {
            a.json = true;
        } else if (arg == "--hash") {
            a.hash = true;
        } else if (arg == "--family") {
            const char *v = value("a family name");
            if (!v) return false;
            if (!family_named(v)) return error = std::string("unknown family '") + v + "'", false;
            a.family = v;
        } else if (arg == "--stream") {
            const char *v = value("a stream number");
            uint32_t n;
            if (!v) return false;
            if (!parse_uint(v, 1u << 20, n)) return error = "bad stream number '" + std::string(v) + "'", false;
            a.stream = n;
        } else if (arg == "--time") {
            const char *v = value("a time in seconds");
            if (!v) return false;
            char *end = nullptr;
            double t = std::strtod(v, &end);
            if (end == v || *end || !(t >= 0) || t > 9.2e11)
                return error = "bad time '" + std::string(v) + "' (seconds, not negative)", false;
            a.time = t;
        } else if (arg == "--fps") {
            const char *v = value("a frame rate");
            if (!v) return false;
            char *end = nullptr;
            double r = std::strtod(v, &end);
            if (end == v || *end || !(r > 0) || r > 1000)
                return error = "bad frame rate '" + std::string(v) + "' (0 < N <= 1000)", false;
            open_options().fps = float(r);
        } else if (arg == "--mode") {
            const char *v = value("a mode 0..3");
            uint32_t m;
            if (!v) return false;
            if (!parse_uint(v, 3, m)) return error = "bad mode '" + std::string(v) + "' (0..3)", false;
            a.mode = int(m);
        } else if (arg == "--avi-index-mode") {
            const char *v = value("an index mode 0..2");
            uint32_t m;
            if (!v) return false;
            if (!parse_uint(v, 2, m)) return error = "bad AVI index mode '" + std::string(v) + "' (0..2)", false;
            set_avi_index_mode(m);
        } else if (!arg.empty() && arg[0] == '-') {
            return error = "unknown option '" + arg + "'", false;
        } else if (a.file.empty()) {
            a.file = arg;
        } else if (a.command == "remux" && a.output.empty()) {
            a.output = arg;
        } else {
            return error = "more than one file given", false;
        }
    }
    if (a.file.empty()) return error = "no file given", false;
    if (a.command == "remux" && a.output.empty()) return error = "remux needs an output file", false;
    if ((a.command == "seek" || a.command == "index") && !a.stream) return error = a.command + " needs --stream N", false;
    if (a.command == "seek" && !a.time) return error = "seek needs --time SECONDS", false;
    return true;
}

std::string seconds(int64_t hns) {
    char buf[48];
    const char *sign = hns < 0 ? "-" : "";
    uint64_t v = hns < 0 ? uint64_t(0) - uint64_t(hns) : uint64_t(hns);
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%07" PRIu64, sign, v / 10000000, v % 10000000);
    return buf;
}

std::string hex(const std::vector<uint8_t> &bytes) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

std::string extension(const std::string &path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string e = path.substr(dot + 1);
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return e;
}

// The family the library detects from the file's content (the extension
// breaks ties), or null.
const Family *pick_family(const std::string &path) {
    keloff_io io;
    keloff_file_io(&io, path.c_str());
    const char *name = keloff_format_name(keloff_detect_io(&io, extension(path).c_str()));
    return name ? family_named(name) : nullptr;
}

int fail(const Args &a, const char *family, const std::string &what) {
    if (family)
        std::fprintf(stderr, "keloff: %s: %s: %s\n", a.file.c_str(), family, what.c_str());
    else
        std::fprintf(stderr, "keloff: %s: %s\n", a.file.c_str(), what.c_str());
    return kFileError;
}

std::string code_text(const Family &f, int code) {
    return std::to_string(code) + " (" + f.meaning(code) + ")";
}

std::string seek_code_text(const Family &f, int code) {
    return std::to_string(code) + " (" + (f.seek_meaning ? f.seek_meaning : f.meaning)(code) + ")";
}

void stream_json(Json &j, const StreamInfo &s) {
    j.num("index", s.index).str("kind", s.kind).str("codec", s.codec).unum("codec_tag", s.codec_tag);
    if (s.width) j.unum("width", *s.width);
    if (s.height) j.unum("height", *s.height);
    if (s.sample_rate) j.unum("sample_rate", *s.sample_rate);
    if (s.channels) j.unum("channels", *s.channels);
    if (s.bits_per_sample) j.unum("bits_per_sample", *s.bits_per_sample);
    if (s.config) j.str("config", hex(*s.config));
    if (s.language) j.str("language", *s.language);
}

std::string stream_line(const StreamInfo &s) {
    std::string line = "stream " + std::to_string(s.index) + ": " + s.kind + " " + s.codec;
    char tag[16];
    std::snprintf(tag, sizeof tag, " (0x%08x)", s.codec_tag);
    line += tag;
    if (s.width && s.height) line += ", " + std::to_string(*s.width) + "x" + std::to_string(*s.height);
    if (s.sample_rate) line += ", " + std::to_string(*s.sample_rate) + " Hz";
    if (s.channels) line += ", " + std::to_string(*s.channels) + (*s.channels == 1 ? " channel" : " channels");
    if (s.bits_per_sample) line += ", " + std::to_string(*s.bits_per_sample) + " bits";
    if (s.language) line += ", language " + *s.language;
    return line;
}

void frame_json(Json &j, const Frame &f, bool hash, std::string_view key = {}) {
    j.begin_object(key).unum("size", f.data.size()).num("time", f.time);
    if (f.end) j.num("end", *f.end);
    if (f.key) j.boolean("key", *f.key);
    if (hash) j.str("md5", md5_hex(f.data.data(), f.data.size()));
    if (f.text) j.str("text", utf8_clean(*f.text));
    j.end_object();
}

std::string frame_line(uint64_t n, const Frame &f, bool hash) {
    std::string line = std::to_string(n) + "\t" + seconds(f.time) + "\t" + (f.end ? seconds(*f.end) : "-") + "\t" +
                       std::to_string(f.data.size()) + "\t" + (f.key ? (*f.key ? "K" : "_") : "-");
    if (hash) line += "\t" + md5_hex(f.data.data(), f.data.size());
    if (f.text) {
        // A cue's text on the same line: line breaks shown as \n.
        std::string t;
        for (char c : utf8_clean(*f.text)) {
            if (c == '\r') continue;
            if (c == '\n') t += "\\n";
            else if (c == '\t') t += ' ';
            else t += c;
        }
        line += "\t" + t;
    }
    return line;
}

void head_json(Json &j, const Args &a, const Family &f, const Demuxer &d) {
    j.str("file", a.file).str("family", f.name);
    if (auto dur = d.duration()) j.num("duration", *dur);
}

int cmd_info(const Args &a, const Family &f, Demuxer &d) {
    auto streams = d.streams();
    IndexCaps caps = d.caps();
    if (a.json) {
        Json j;
        j.begin_object();
        head_json(j, a, f, d);
        j.begin_array("streams");
        for (const auto &s : streams) {
            j.begin_object();
            stream_json(j, s);
            j.end_object();
        }
        j.end_array().begin_array("tags");
        for (const Tag &t : d.tags()) {
            j.begin_object().str("name", utf8_clean(t.name));
            if (t.text) j.str("text", utf8_clean(*t.text));
            if (t.number) j.num("number", *t.number);
            if (t.picture_format) j.begin_object("picture").str("format", *t.picture_format).unum("size", t.picture_size).end_object();
            j.end_object();
        }
        j.end_array().begin_array("regions");
        for (const Region &r : d.regions())
            j.begin_object().str("kind", r.kind).unum("offset", r.offset).unum("size", r.size).end_object();
        j.end_array().begin_object("properties");
        for (const auto &[k, v] : d.properties()) j.str(k, v);
        j.end_object().begin_object("index_caps").boolean("seek", caps.seek).begin_array("seek_modes");
        for (int m : caps.seek_modes) j.num("", m);
        j.end_array().boolean("key_index", caps.key_index).end_object().end_object();
        std::printf("%s\n", j.text().c_str());
        return kOk;
    }
    auto dur = d.duration();
    std::printf("%s: %s, %zu stream%s, duration %s s\n", a.file.c_str(), f.name, streams.size(),
                streams.size() == 1 ? "" : "s", dur ? seconds(*dur).c_str() : "unknown");
    for (const auto &s : streams) {
        std::printf("  %s\n", stream_line(s).c_str());
        if (s.config) std::printf("    config %zu bytes: %s\n", s.config->size(), hex(*s.config).c_str());
    }
    for (const Tag &t : d.tags()) {
        std::printf("  tag %s: ", utf8_clean(t.name).c_str());
        if (t.text) std::printf("%s", utf8_clean(*t.text).c_str());
        if (t.number) std::printf("%" PRId64, *t.number);
        if (t.picture_format) std::printf("%s, %" PRIu64 " bytes", t.picture_format->c_str(), t.picture_size);
        std::printf("\n");
    }
    for (const Region &r : d.regions())
        std::printf("  region %s: offset %" PRIu64 ", %" PRIu64 " bytes\n", r.kind.c_str(), r.offset, r.size);
    for (const auto &[k, v] : d.properties()) std::printf("  %s: %s\n", k.c_str(), v.c_str());
    std::printf("  seek: %s", caps.seek ? "yes" : "no");
    if (!caps.seek_modes.empty()) {
        std::printf(" (modes");
        for (int m : caps.seek_modes) std::printf(" %d", m);
        std::printf(")");
    }
    std::printf("; key-frame index: %s\n", caps.key_index ? "yes" : "no");
    return kOk;
}

bool stream_exists(const std::vector<StreamInfo> &streams, uint32_t n) {
    return std::any_of(streams.begin(), streams.end(), [&](const StreamInfo &s) { return s.index == n; });
}

int cmd_frames(const Args &a, const Family &f, Demuxer &d) {
    auto streams = d.streams();
    if (a.stream && !stream_exists(streams, *a.stream))
        return fail(a, f.name, "no stream " + std::to_string(*a.stream));
    Json j;
    if (a.json) {
        j.begin_object();
        head_json(j, a, f, d);
        j.begin_array("streams");
    }
    int status = kOk;
    for (const auto &s : streams) {
        if (a.stream && s.index != *a.stream) continue;
        if (a.json) {
            j.begin_object();
            stream_json(j, s);
            j.begin_array("frames");
        } else {
            std::printf("%s\n#\ttime\tend\tsize\tkey%s\n", stream_line(s).c_str(), a.hash ? "\tmd5" : "");
        }
        Frame fr;
        uint64_t n = 0;
        int rc;
        while ((rc = d.read(s.index, fr)) == 0) {
            if (a.json)
                frame_json(j, fr, a.hash);
            else
                std::printf("%s\n", frame_line(n, fr, a.hash).c_str());
            ++n;
        }
        if (a.json)
            j.end_array().num("end_code", rc).end_object();
        else
            std::printf("# %" PRIu64 " frames, ended with %s\n", n, code_text(f, rc).c_str());
        if (rc < 0) {  // said on standard error in both forms; the JSON keeps its end_code
            status = kStreamError;
            std::fprintf(stderr, "keloff: %s: %s: stream %u: reading failed with %s\n", a.file.c_str(), f.name,
                         s.index, code_text(f, rc).c_str());
        }
    }
    if (a.json) std::printf("%s\n", j.end_array().end_object().text().c_str());
    return status;
}

int cmd_seek(const Args &a, const Family &f, Demuxer &d) {
    uint32_t stream = *a.stream;
    if (!stream_exists(d.streams(), stream)) return fail(a, f.name, "no stream " + std::to_string(stream));
    if (!d.caps().seek) return fail(a, f.name, "this family cannot seek");
    int64_t target = int64_t(*a.time * 1e7 + 0.5);
    int64_t reached = 0;
    int rc = d.seek(stream, target, a.mode, reached);
    Frame fr;
    int next = rc >= 0 ? d.read(stream, fr) : rc;
    if (a.json) {
        Json j;
        j.begin_object().str("file", a.file).str("family", f.name).num("stream", stream).num("target", target);
        j.num("mode", a.mode).num("code", rc);
        if (rc >= 0) j.num("reached", reached);
        if (next == 0) {
            frame_json(j, fr, true, "next");
        } else {
            j.num("next_code", next);
        }
        std::printf("%s\n", j.end_object().text().c_str());
    } else {
        std::printf("stream %u: seek to %s s", stream, seconds(target).c_str());
        if (!d.caps().seek_modes.empty()) std::printf(" (mode %d)", a.mode);
        std::printf(": %s", seek_code_text(f, rc).c_str());
        if (rc >= 0) std::printf(", reached %s s", seconds(reached).c_str());
        std::printf("\n");
        if (next == 0)
            std::printf("next frame: time %s, size %zu, md5 %s\n", seconds(fr.time).c_str(), fr.data.size(),
                        md5_hex(fr.data.data(), fr.data.size()).c_str());
        else if (rc >= 0)
            std::printf("next frame: none, %s\n", code_text(f, next).c_str());
    }
    if (rc < 0) {
        std::fprintf(stderr, "keloff: %s: %s: seek failed with %s\n", a.file.c_str(), f.name,
                     seek_code_text(f, rc).c_str());
        return kStreamError;
    }
    return kOk;
}

int cmd_index(const Args &a, const Family &f, Demuxer &d) {
    uint32_t stream = *a.stream;
    if (!stream_exists(d.streams(), stream)) return fail(a, f.name, "no stream " + std::to_string(stream));
    std::vector<IndexEntry> entries;
    int rc = d.index(stream, entries);
    if (rc == Demuxer::kNoIndex) return fail(a, f.name, "this family exports no key-frame index");
    if (rc < 0)
        return fail(a, f.name,
                    "no key-frame index for stream " + std::to_string(stream) + ": " + std::to_string(rc) + " (" +
                        (f.index_meaning ? f.index_meaning : f.meaning)(rc) + ")");
    if (a.json) {
        Json j;
        j.begin_object().str("file", a.file).str("family", f.name).num("stream", stream).begin_array("entries");
        for (const auto &e : entries) j.begin_object().unum("frame", e.frame).num("time", e.time).end_object();
        std::printf("%s\n", j.end_array().end_object().text().c_str());
    } else {
        std::printf("stream %u: %zu key frames\n#\tframe\ttime\n", stream, entries.size());
        for (size_t i = 0; i < entries.size(); ++i)
            std::printf("%zu\t%" PRIu64 "\t%s\n", i, entries[i].frame, seconds(entries[i].time).c_str());
    }
    return kOk;
}

}  // namespace

int main(int argc, char **argv) {
    Args a;
    std::string error;
    if (!parse_args(argc, argv, a, error)) {
        std::fprintf(stderr, "keloff: %s\n\n", error.c_str());
        usage(stderr);
        return kUsageError;
    }
    if (a.file.empty()) {  // help
        usage(stdout);
        return kOk;
    }
    struct stat st;
    if (stat(a.file.c_str(), &st) != 0) return fail(a, nullptr, std::string("cannot open: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(a, nullptr, "not a regular file");

    const Family *f = a.family.empty() ? pick_family(a.file) : family_named(a.family);
    if (!f) return fail(a, nullptr, st.st_size == 0 ? "empty file" : "unknown format (use --family NAME to force one)");
    if (f->writer) return fail(a, f->name, "this family only writes (keloff remux IN OUT.mp4); it reads no file");
    if (!f->open) return fail(a, f->name, "this family is not built yet");

    keloff_io io;
    keloff_file_io(&io, a.file.c_str());
    int code = 0;
    std::unique_ptr<Demuxer> d = f->open(io, code);
    if (!d) return fail(a, f->name, "cannot open: " + code_text(*f, code));

    if (a.command == "info") return cmd_info(a, *f, *d);
    if (a.command == "frames") return cmd_frames(a, *f, *d);
    if (a.command == "seek") return cmd_seek(a, *f, *d);
    if (a.command == "remux") return remux(a.file, *f, *d, a.output);
    return cmd_index(a, *f, *d);
}
