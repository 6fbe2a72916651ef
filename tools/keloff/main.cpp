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

#include "door.h"
#include "keloff.h"
#include "json.h"
#include "md5.h"
#include "remux.h"

namespace {

using namespace tool;

const char kUsage[] =
    "usage: keloff info FILE [--json] [--family NAME]\n"
    "       keloff frames FILE [--stream N] [--hash] [--json] [--family NAME]\n"
    "       keloff seek FILE --stream N --time SECONDS [--mode 0..3] [--json] [--family NAME]\n"
    "       keloff index FILE --stream N [--json] [--family NAME]\n"
    "       keloff remux IN OUT.mp4 [--family NAME]\n"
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

// The name --family takes for the MP4 writer, which reads nothing.
const char kWriter[] = "mp4mux";

void usage(FILE *to) {
    std::fputs(kUsage, to);
    for (int32_t f = 1; f < KELOFF_FORMAT_COUNT; ++f) {
        std::fprintf(to, "  %-7s %s%s\n", keloff_format_name(f), keloff_format_description(f),
                     keloff_format_readable(f) ? "" : " (not built yet)");
        if (f == KELOFF_FORMAT_MP4) std::fprintf(to, "  %-7s %s\n", kWriter, "MP4 writer (remux output)");
    }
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
            if (keloff_format_named(v) == KELOFF_FORMAT_UNKNOWN && std::strcmp(v, kWriter) != 0) return error = std::string("unknown family '") + v + "'", false;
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
        } else if (arg == "--mode") {
            const char *v = value("a mode 0..3");
            uint32_t m;
            if (!v) return false;
            if (!parse_uint(v, 3, m)) return error = "bad mode '" + std::string(v) + "' (0..3)", false;
            a.mode = int(m);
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
    return path.substr(dot + 1);
}

int fail(const Args &a, const char *family, const std::string &what) {
    if (family)
        std::fprintf(stderr, "keloff: %s: %s: %s\n", a.file.c_str(), family, what.c_str());
    else
        std::fprintf(stderr, "keloff: %s: %s\n", a.file.c_str(), what.c_str());
    return kFileError;
}

const char *kind_name(uint32_t kind) {
    switch (kind) {
    case KELOFF_KIND_AUDIO: return "audio";
    case KELOFF_KIND_VIDEO: return "video";
    case KELOFF_KIND_TEXT: return "text";
    default: return "other";
    }
}

// The codec's name; for a codec the library does not name, its tag as
// FourCC text when printable, else the number.
std::string codec_text(const keloff_stream &s) {
    if (s.codec != KELOFF_CODEC_UNKNOWN) return keloff_codec_name(s.codec);
    std::string t;
    for (int i = 0; i < 4; ++i) {
        char c = char((s.codec_tag >> (8 * i)) & 0xFF);
        if (c < 0x20 || c > 0x7E) return std::to_string(s.codec_tag);
        t += c;
    }
    return t;
}

std::string hex(const keloff_stream &s) {
    return s.config ? hex(std::vector<uint8_t>(s.config, s.config + s.config_size)) : std::string();
}

void stream_json(Json &j, const keloff_stream &s) {
    j.num("index", s.index).str("kind", kind_name(s.kind)).str("codec", codec_text(s)).unum("codec_tag", s.codec_tag);
    if (s.width) j.unum("width", s.width);
    if (s.height) j.unum("height", s.height);
    if (s.sample_rate) j.unum("sample_rate", s.sample_rate);
    if (s.channels) j.unum("channels", s.channels);
    if (s.bits_per_sample) j.unum("bits_per_sample", s.bits_per_sample);
    if (s.config) j.str("config", hex(s));
}

std::string stream_line(const keloff_stream &s) {
    std::string line = "stream " + std::to_string(s.index) + ": " + kind_name(s.kind) + " " + codec_text(s);
    char tag[16];
    std::snprintf(tag, sizeof tag, " (0x%08x)", s.codec_tag);
    line += tag;
    if (s.width && s.height) line += ", " + std::to_string(s.width) + "x" + std::to_string(s.height);
    if (s.sample_rate) line += ", " + std::to_string(s.sample_rate) + " Hz";
    if (s.channels) line += ", " + std::to_string(s.channels) + (s.channels == 1 ? " channel" : " channels");
    if (s.bits_per_sample) line += ", " + std::to_string(s.bits_per_sample) + " bits";
    return line;
}

void frame_json(Json &j, const Frame &f, bool hash, std::string_view key = {}) {
    j.begin_object(key).unum("size", f.data.size()).num("time", f.time);
    if (f.end) j.num("end", *f.end);
    if (f.key) j.boolean("key", *f.key);
    if (hash) j.str("md5", md5_hex(f.data.data(), f.data.size()));
    j.end_object();
}

std::string frame_line(uint64_t n, const Frame &f, bool hash) {
    std::string line = std::to_string(n) + "\t" + seconds(f.time) + "\t" + (f.end ? seconds(*f.end) : "-") + "\t" +
                       std::to_string(f.data.size()) + "\t" + (f.key ? (*f.key ? "K" : "_") : "-");
    if (hash) line += "\t" + md5_hex(f.data.data(), f.data.size());
    return line;
}

void head_json(Json &j, const Args &a, const Door &d) {
    j.str("file", a.file).str("family", d.name());
    if (d.info().duration >= 0) j.num("duration", d.info().duration);
}

std::vector<int> seek_modes(const Door &d) {
    std::vector<int> out;
    for (int m = 0; m < 4; ++m)
        if (d.info().seek_modes & (1u << m)) out.push_back(m);
    return out;
}

const char *region_kind(uint32_t kind) { return kind == 0 ? "media" : kind == 1 ? "header" : "index"; }

int cmd_info(const Args &a, Door &d) {
    const auto &streams = d.streams();
    const keloff_info &info = d.info();
    const auto modes = seek_modes(d);
    const auto tags = d.tags();
    if (a.json) {
        Json j;
        j.begin_object();
        head_json(j, a, d);
        j.begin_array("streams");
        for (const auto &s : streams) {
            j.begin_object();
            stream_json(j, s);
            j.end_object();
        }
        j.end_array().begin_array("tags");
        for (const Tag &t : tags) {
            j.begin_object().str("name", utf8_clean(t.name));
            if (t.text) j.str("text", utf8_clean(*t.text));
            if (t.number) j.num("number", *t.number);
            if (t.picture_format) j.begin_object("picture").str("format", *t.picture_format).unum("size", t.picture_size).end_object();
            j.end_object();
        }
        j.end_array().begin_array("regions");
        for (const keloff_region &r : d.regions())
            j.begin_object().str("kind", region_kind(r.kind)).unum("offset", r.offset).unum("size", r.size).end_object();
        j.end_array().begin_object("properties");
        for (const keloff_property &p : d.properties())
            if (p.kind == KELOFF_PROPERTY_FILE) j.str(p.name, utf8_clean(p.value));
        j.end_object().begin_object("index_caps").boolean("seek", info.seekable != 0).begin_array("seek_modes");
        for (int m : modes) j.num("", m);
        j.end_array().boolean("key_index", info.key_index != 0).end_object().end_object();
        std::printf("%s\n", j.text().c_str());
        return kOk;
    }
    std::printf("%s: %s, %zu stream%s, duration %s s\n", a.file.c_str(), d.name(), streams.size(),
                streams.size() == 1 ? "" : "s", info.duration >= 0 ? seconds(info.duration).c_str() : "unknown");
    for (const auto &s : streams) {
        std::printf("  %s\n", stream_line(s).c_str());
        if (s.config) std::printf("    config %u bytes: %s\n", s.config_size, hex(s).c_str());
    }
    for (const Tag &t : tags) {
        std::printf("  tag %s: ", utf8_clean(t.name).c_str());
        if (t.text) std::printf("%s", utf8_clean(*t.text).c_str());
        if (t.number) std::printf("%" PRId64, *t.number);
        if (t.picture_format) std::printf("%s, %" PRIu64 " bytes", t.picture_format->c_str(), t.picture_size);
        std::printf("\n");
    }
    for (const keloff_region &r : d.regions())
        std::printf("  region %s: offset %" PRIu64 ", %" PRIu64 " bytes\n", region_kind(r.kind), r.offset, r.size);
    for (const keloff_property &p : d.properties())
        if (p.kind == KELOFF_PROPERTY_FILE) std::printf("  %s: %s\n", p.name, utf8_clean(p.value).c_str());
    std::printf("  seek: %s", info.seekable ? "yes" : "no");
    if (!modes.empty()) {
        std::printf(" (modes");
        for (int m : modes) std::printf(" %d", m);
        std::printf(")");
    }
    std::printf("; key-frame index: %s\n", info.key_index ? "yes" : "no");
    return kOk;
}

bool stream_exists(const Door &d, uint32_t n) { return n < d.streams().size(); }

// The code a stream's read ended with, as the JSON gives it: 1 for its
// normal end, else the family's code (the front door's when the family
// gave none).
int32_t end_code(const Door &d, int32_t rc) {
    if (rc == KELOFF_END) return 1;
    return d.family_code() ? d.family_code() : rc;
}

std::string end_text(const Door &d, int32_t rc) {
    if (rc == KELOFF_END) return std::string("1 (") + keloff_family_strerror(d.format(), KELOFF_OP_READ, 1) + ")";
    return d.failure(KELOFF_OP_READ, rc);
}

int cmd_frames(const Args &a, Door &d) {
    if (a.stream && !stream_exists(d, *a.stream)) return fail(a, d.name(), "no stream " + std::to_string(*a.stream));
    Json j;
    if (a.json) {
        j.begin_object();
        head_json(j, a, d);
        j.begin_array("streams");
    }
    int status = kOk;
    for (const auto &s : d.streams()) {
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
        int32_t rc;
        while ((rc = d.read(s.index, fr)) == KELOFF_OK) {
            if (a.json)
                frame_json(j, fr, a.hash);
            else
                std::printf("%s\n", frame_line(n, fr, a.hash).c_str());
            ++n;
        }
        const std::string text = end_text(d, rc);
        if (a.json)
            j.end_array().num("end_code", end_code(d, rc)).end_object();
        else
            std::printf("# %" PRIu64 " frames, ended with %s\n", n, text.c_str());
        if (rc != KELOFF_END) {  // said on standard error in both forms; the JSON keeps its end_code
            status = kStreamError;
            std::fprintf(stderr, "keloff: %s: %s: stream %u: reading failed with %s\n", a.file.c_str(), d.name(),
                         s.index, text.c_str());
        }
    }
    if (a.json) std::printf("%s\n", j.end_array().end_object().text().c_str());
    return status;
}

int cmd_seek(const Args &a, Door &d) {
    uint32_t stream = *a.stream;
    if (!stream_exists(d, stream)) return fail(a, d.name(), "no stream " + std::to_string(stream));
    if (!d.info().seekable) return fail(a, d.name(), "this file cannot seek");
    int64_t target = int64_t(*a.time * 1e7 + 0.5);
    int64_t reached = 0;
    int32_t rc = d.seek(stream, target, a.mode, reached);
    const std::string why = rc == KELOFF_OK ? std::string("0 (success)") : d.failure(KELOFF_OP_SEEK, rc);
    const int32_t code = rc == KELOFF_OK ? 0 : d.family_code() ? d.family_code() : rc;
    Frame fr;
    int32_t next = rc == KELOFF_OK ? d.read(stream, fr) : rc;
    if (a.json) {
        Json j;
        j.begin_object().str("file", a.file).str("family", d.name()).num("stream", stream).num("target", target);
        j.num("mode", a.mode).num("code", code);
        if (rc == KELOFF_OK) j.num("reached", reached);
        if (next == KELOFF_OK)
            frame_json(j, fr, true, "next");
        else
            j.num("next_code", end_code(d, next));
        std::printf("%s\n", j.end_object().text().c_str());
    } else {
        std::printf("stream %u: seek to %s s", stream, seconds(target).c_str());
        if (d.info().seek_modes) std::printf(" (mode %d)", a.mode);
        std::printf(": %s", why.c_str());
        if (rc == KELOFF_OK) std::printf(", reached %s s", seconds(reached).c_str());
        std::printf("\n");
        if (next == KELOFF_OK)
            std::printf("next frame: time %s, size %zu, md5 %s\n", seconds(fr.time).c_str(), fr.data.size(),
                        md5_hex(fr.data.data(), fr.data.size()).c_str());
        else if (rc == KELOFF_OK)
            std::printf("next frame: none, %s\n", end_text(d, next).c_str());
    }
    if (rc != KELOFF_OK) {
        std::fprintf(stderr, "keloff: %s: %s: seek failed with %s\n", a.file.c_str(), d.name(), why.c_str());
        return kStreamError;
    }
    return kOk;
}

int cmd_index(const Args &a, Door &d) {
    uint32_t stream = *a.stream;
    if (!stream_exists(d, stream)) return fail(a, d.name(), "no stream " + std::to_string(stream));
    if (!d.info().key_index) return fail(a, d.name(), "this family exports no key-frame index");
    std::vector<keloff_idx> entries;
    int32_t rc = d.index(stream, entries);
    if (rc != KELOFF_OK)
        return fail(a, d.name(),
                    "no key-frame index for stream " + std::to_string(stream) + ": " + d.failure(KELOFF_OP_INDEX, rc));
    if (a.json) {
        Json j;
        j.begin_object().str("file", a.file).str("family", d.name()).num("stream", stream).begin_array("entries");
        for (const auto &e : entries) j.begin_object().unum("frame", e.frame).num("time", e.time).end_object();
        std::printf("%s\n", j.end_array().end_object().text().c_str());
    } else {
        std::printf("stream %u: %zu key frames\n#\tframe\ttime\n", stream, entries.size());
        for (size_t i = 0; i < entries.size(); ++i)
            std::printf("%zu\t%u\t%s\n", i, entries[i].frame, seconds(entries[i].time).c_str());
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
    if (a.family == kWriter)
        return fail(a, kWriter, "this family only writes (keloff remux IN OUT.mp4); it reads no file");

    const int32_t forced = a.family.empty() ? KELOFF_FORMAT_UNKNOWN : keloff_format_named(a.family.c_str());
    Door d;
    keloff_open_status os;
    if (!d.open(a.file, forced, extension(a.file), os)) {
        const char *name = keloff_format_name(os.format);
        if (os.format == KELOFF_FORMAT_UNKNOWN)
            return fail(a, nullptr, st.st_size == 0 ? "empty file" : "unknown format (use --family NAME to force one)");
        if (!keloff_format_readable(os.format)) return fail(a, name, "this family is not built yet");
        if (os.family_code)
            return fail(a, name, "cannot open: " + std::to_string(os.family_code) + " (" +
                                     keloff_family_strerror(os.format, KELOFF_OP_OPEN, os.family_code) + ")");
        return fail(a, name, "cannot open: " + std::to_string(os.code) + " (" + keloff_strerror(os.code) + ")");
    }

    if (a.command == "info") return cmd_info(a, d);
    if (a.command == "frames") return cmd_frames(a, d);
    if (a.command == "seek") return cmd_seek(a, d);
    if (a.command == "remux") return remux(a.file, d, a.output);
    return cmd_index(a, d);
}
