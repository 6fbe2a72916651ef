// keloff: info, frames, seek and index over any file the library reads.
#include <sys/stat.h>
#include <unistd.h>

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

// One row of the command table. The name is matched exactly, and the synopsis and help are printed
// as they stand.
struct Command {
    const char *name;
    const char *synopsis;
    const char *help;  // what it does and its options
};

// The rows are printed in this order by usage. A name added here is accepted by parse_args at
// once, but main must also dispatch it, or it ends in cmd_index.
const Command kCommands[] = {
    {"info", "keloff info FILE [--json] [--family NAME]",
     "Shows the file's format, duration, streams (codec, profile and level, size, frame rate, frame\n"
     "count, rotation, language, bit rate, encryption, how key frames are known), tags, properties,\n"
     "regions and what seeking offers.\n"},
    {"frames", "keloff frames FILE [--stream N] [--hash] [--json] [--family NAME] [--fps N]",
     "Lists every frame of every stream (or of stream N): number, time, end, size, key flag,\n"
     "with --hash the MD5 of its bytes, and a subtitle cue's text. --fps N: the frame rate of a\n"
     "MicroDVD file that does not give one.\n"},
    {"seek", "keloff seek FILE --stream N --time TIME [--mode 0..3] [--json] [--family NAME]",
     "Seeks stream N to a key frame near TIME and shows the time reached and the frame read next.\n"
     "TIME is seconds (90, 1.5) or hh:mm:ss(.fff) (1:30, 00:01:02.250). --mode: 0 at or before,\n"
     "1 the next key frame, 2 the previous one, 3 the nearest (families without modes ignore it).\n"},
    {"index", "keloff index FILE --stream N [--json] [--family NAME]",
     "Prints the key-frame table of stream N (frame number and time), or says in one line why the\n"
     "stream has none.\n"},
    {"remux", "keloff remux IN OUT.mp4 [--drop-unsupported] [--start-codes] [--family NAME]",
     "Writes the streams of IN into OUT.mp4 (H.264, MPEG-4 Visual, H.263, AAC, MP3, AMR, QCELP,\n"
     "EVRC), frames interleaved by time with their key flags, through a temporary file in OUT's\n"
     "folder renamed at the end. A stream the MP4 writer cannot take fails the command (naming the\n"
     "stream and why) unless --drop-unsupported is given; then it is left out and named.\n"
     "--start-codes: H.264 goes from reader to writer in start-code form even where both take it\n"
     "as the file stores it (the same output, more work; for checking).\n"},
};

// Returns a pointer into the static table, or null for an unknown name. An empty name matches
// nothing, which main uses to choose the general help.
const Command *command_named(const std::string &name) {
    for (const Command &c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// These are the process exit codes. Bad arguments give 1; whatever goes through fail gives 2,
// including a stream number that does not exist; a failed read or seek, or a damaged file, gives
// 3; a file that opens without streams gives 4.
enum Exit { kOk = 0, kUsageError = 1, kFileError = 2, kStreamError = 3, kNoStream = 4 };

// Filled by parse_args, after which main sets path. Messages use file, the name as typed, while
// the opening and diagnosis use path; the two differ only for standard input.
struct Args {
    std::string command, file, family, output;
    std::string path;  // what is opened: file, or the copy of standard input for "-"
    bool json = false, hash = false, drop_unsupported = false, start_codes = false;
    bool help = false, version = false;
    std::string help_for;  // keloff help CMD
    // Optional, so that stream 0 and time 0 can be told from an option that was not given.
    std::optional<uint32_t> stream;
    std::optional<int64_t> time;  // 100 ns
    int mode = 0;
    keloff_options options{};
};

// The name --family takes for the MP4 writer, which reads nothing.
const char kWriter[] = "mp4mux";

// Writes the synopses from kCommands and the families from the library's own list, so both follow
// their tables.
void usage(FILE *to) {
    std::fputs("usage: ", to);
    bool first = true;
    for (const Command &c : kCommands) {
        std::fprintf(to, "%s%s\n", first ? "" : "       ", c.synopsis);
        first = false;
    }
    std::fputs("       keloff help COMMAND | keloff COMMAND --help | keloff --version\n"
               "Options: --avi-index-mode 0|1|2 (AVI: full index, none, seek-only), --fps N (MicroDVD)\n"
               "\n"
               "Times are in seconds (or hh:mm:ss.fff); the JSON form gives them in 100-ns units.\n"
               "Families (--family, else picked from the file's content):\n",
               to);
    for (int32_t f = 1; f < KELOFF_FORMAT_COUNT; ++f) {
        std::fprintf(to, "  %-7s %s%s\n", keloff_format_name(f), keloff_format_description(f),
                     keloff_format_readable(f) ? "" : " (not built yet)");
        // The writer is not one of the library's formats and would be missing from this loop, so
        // its row is added after MP4.
        if (f == KELOFF_FORMAT_MP4) std::fprintf(to, "  %-7s %s\n", kWriter, "MP4 writer (remux output)");
    }
}

void command_usage(const Command &c) { std::printf("usage: %s\n\n%s", c.synopsis, c.help); }

// Accepts a number only when the whole string is used up: "3" passes, "3x" and "" do not. A
// leading minus is refused by hand because strtoul would wrap it to a large value. The limit is
// checked before narrowing to 32 bits, and out is left alone on failure.
bool parse_uint(const char *s, uint32_t max, uint32_t &out) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 10);
    if (errno || end == s || *end || s[0] == '-' || v > max) return false;
    out = uint32_t(v);
    return true;
}

// Seconds ("90", "1.5") or [hh:]mm:ss[.fff] ("1:30", "00:01:02.250"), to
// 100-ns units exactly (digits past the seventh decimal are dropped).
bool parse_time(const char *s, int64_t &out) {
    // Fields are read from left to right and folded by 60. "00:01:02.250" makes whole 0, 1, then
    // 62, and frac 2500000, so out becomes 622500000. Nothing is written to out unless the whole
    // text is valid.
    constexpr int64_t kMax = int64_t(1) << 53;  // far past any file, and no overflow below
    int64_t whole = 0;
    int fields = 0;
    const char *p = s;
    for (;;) {
        if (*p < '0' || *p > '9') return false;
        int64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            // Checked after each digit: v is at most 2^53 before the next multiplication by ten,
            // which therefore stays well inside 64 bits.
            if (v > kMax) return false;
        }
        // The first field has no such limit: "90:00" is 5400 seconds, while "1:75" is refused.
        if (fields > 0 && v >= 60) return false;  // minutes and seconds after a colon
        whole = whole * 60 + v;
        // Keeps whole at or below 900719925 seconds, so that the final multiplication by 10000000
        // cannot overflow.
        if (whole > kMax / 10000000) return false;
        ++fields;
        if (*p != ':') break;
        // A colon after the third field would start a fourth one, which has no meaning here.
        if (fields == 3) return false;
        ++p;
    }
    int64_t frac = 0;
    if (*p == '.') {
        ++p;
        if (*p < '0' || *p > '9') return false;
        // The first decimal is worth 1000000 units and the seventh 1. After that the division
        // leaves scale at 0, so further digits are still checked but add nothing: ".5" gives
        // 5000000.
        int64_t scale = 1000000;
        for (; *p >= '0' && *p <= '9'; ++p, scale /= 10) frac += (*p - '0') * scale;
    }
    if (*p) return false;
    out = whole * 10000000 + frac;
    return true;
}

// Returns false with a message in error, or true with a filled in. Help and version return early,
// without asking for a file. The returns use the comma operator: the message is assigned first,
// then the last operand is the result.
bool parse_args(int argc, char **argv, Args &a, std::string &error) {
    if (argc < 2) return error = "no command", false;
    a.command = argv[1];
    if (a.command == "-h" || a.command == "--help") return a.help = true, true;
    if (a.command == "--version" || a.command == "-V") return a.version = true, true;
    if (a.command == "help") {
        a.help = true;
        if (argc > 2) {
            a.help_for = argv[2];
            // The command is cleared here and for an unknown command below because main appends it
            // to its "see keloff help" hint, and only a name with help of its own is useful there.
            if (!command_named(a.help_for)) return a.command.clear(), error = "unknown command '" + a.help_for + "'", false;
        }
        return true;
    }
    if (!command_named(a.command)) {
        std::string bad = a.command;
        a.command.clear();
        return error = "unknown command '" + bad + "'", false;
    }
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves i past it, so a value is not looked at again as an
        // option. In "--time -5" the -5 therefore reaches parse_time and is reported as a bad
        // time, not as an unknown option.
        auto value = [&](const char *what) -> const char * {
            if (i + 1 >= argc) {
                error = arg + " needs " + what;
                return nullptr;
            }
            return argv[++i];
        };
        // Help wins as soon as it is met: later arguments are not checked, and no file is needed.
        if (arg == "--help" || arg == "-h") {
            a.help = true;
            a.help_for = a.command;
            return true;
        } else if (arg == "--json") {
            a.json = true;
        } else if (arg == "--hash") {
            a.hash = true;
        } else if (arg == "--drop-unsupported" && a.command == "remux") {
            // Outside remux the condition fails and the option ends in the "unknown option"
            // branch; the same goes for --start-codes.
            a.drop_unsupported = true;
        } else if (arg == "--start-codes" && a.command == "remux") {
            a.start_codes = true;
        } else if (arg == "--family") {
            const char *v = value("a family name");
            if (!v) return false;
            // The writer's name is let through although the library does not list it, so that main
            // can answer that it reads no file.
            if (keloff_format_named(v) == KELOFF_FORMAT_UNKNOWN && std::strcmp(v, kWriter) != 0)
                return error = std::string("unknown family '") + v + "'", false;
            a.family = v;
        } else if (arg == "--stream") {
            const char *v = value("a stream number");
            uint32_t n;
            if (!v) return false;
            // This bounds only the number. Whether the file has such a stream is known after
            // opening, and the commands check it with stream_exists.
            if (!parse_uint(v, 1u << 20, n)) return error = "bad stream number '" + std::string(v) + "'", false;
            a.stream = n;
        } else if (arg == "--time") {
            const char *v = value("a time (seconds or hh:mm:ss.fff)");
            if (!v) return false;
            int64_t t;
            if (!parse_time(v, t))
                return error = "bad time '" + std::string(v) + "' (seconds or hh:mm:ss.fff, not negative)", false;
            a.time = t;
        } else if (arg == "--mode") {
            const char *v = value("a mode 0..3");
            uint32_t m;
            if (!v) return false;
            if (!parse_uint(v, 3, m)) return error = "bad mode '" + std::string(v) + "' (0..3)", false;
            a.mode = int(m);
        } else if (arg == "--fps") {
            const char *v = value("a frame rate");
            if (!v) return false;
            char *end = nullptr;
            double r = std::strtod(v, &end);
            // Written as !(r > 0) so that NaN, which fails every comparison, is refused too; the
            // upper limit also stops infinity.
            if (end == v || *end || !(r > 0) || r > 1000)
                return error = "bad frame rate '" + std::string(v) + "' (0 < N <= 1000)", false;
            a.options.subtitle_fps = float(r);
        } else if (arg == "--avi-index-mode") {
            const char *v = value("an index mode 0..2");
            uint32_t m;
            if (!v) return false;
            if (!parse_uint(v, 2, m)) return error = "bad AVI index mode '" + std::string(v) + "' (0..2)", false;
            a.options.avi_index_mode = m;
        } else if (arg.size() > 1 && arg[0] == '-') {  // "-" alone is standard input
            return error = "unknown option '" + arg + "'", false;
        } else if (a.file.empty()) {
            // The first plain argument is the input and, for remux only, the second is the output.
            // One more than that is an error.
            a.file = arg;
        } else if (a.command == "remux" && a.output.empty()) {
            a.output = arg;
        } else {
            return error = "more than one file given", false;
        }
    }
    // Needs are checked after the loop, so that options and files may come in any order.
    if (a.file.empty()) return error = "no file given", false;
    if (a.command == "remux" && a.output.empty()) return error = "remux needs an output file", false;
    // cmd_seek and cmd_index dereference the stream without a test, and cmd_seek the time as well;
    // these two lines are what they rely on.
    if ((a.command == "seek" || a.command == "index") && !a.stream) return error = a.command + " needs --stream N", false;
    if (a.command == "seek" && !a.time) return error = "seek needs --time TIME", false;
    return true;
}

// Formats 100-ns units as seconds with seven decimals: 15000000 gives "1.5000000" and -5 gives
// "-0.0000005". The sign is written apart because dividing -5 would lose it.
std::string seconds(int64_t hns) {
    char buf[48];
    const char *sign = hns < 0 ? "-" : "";
    // The negation is done unsigned, so that the smallest int64_t, which has no positive
    // counterpart, also comes out right.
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

// A dot before the last slash belongs to a folder name: "a.d/clip" has no extension,
// "a/clip.tar.gz" has "gz".
std::string extension(const std::string &path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot + 1);
}

// Prints one line on standard error and returns the exit code, so a caller can report and leave in
// one statement. The family is left out when it is null, that is, when none is settled or it does
// not matter.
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
    // A tag is stored with its first letter in the low byte: 0x31637661 reads as "avc1". One
    // unprintable byte is enough to give the whole tag as a decimal number.
    if (s.codec != KELOFF_CODEC_UNKNOWN) return keloff_codec_name(s.codec);
    std::string t;
    for (int i = 0; i < 4; ++i) {
        char c = char((s.codec_tag >> (8 * i)) & 0xFF);
        if (c < 0x20 || c > 0x7E) return std::to_string(s.codec_tag);
        t += c;
    }
    return t;
}

// A null config gives an empty string, and no range is built from the null pointer.
std::string hex(const keloff_stream &s) {
    return s.config ? hex(std::vector<uint8_t>(s.config, s.config + s.config_size)) : std::string();
}

// Profile names people know, by codec and number.
const char *profile_name(const keloff_stream &s) {
    // A profile number has a meaning only together with its codec: 2 is "Main 10" for HEVC but
    // "LC" for AAC. Both must match.
    struct Row {
        int32_t codec, profile;
        const char *name;
    };
    static const Row kRows[] = {
        {KELOFF_CODEC_H264, 66, "Baseline"},   {KELOFF_CODEC_H264, 77, "Main"},
        {KELOFF_CODEC_H264, 88, "Extended"},   {KELOFF_CODEC_H264, 100, "High"},
        {KELOFF_CODEC_H264, 110, "High 10"},   {KELOFF_CODEC_H264, 122, "High 4:2:2"},
        {KELOFF_CODEC_H264, 244, "High 4:4:4 Predictive"}, {KELOFF_CODEC_H264, 44, "CAVLC 4:4:4"},
        {KELOFF_CODEC_HEVC, 1, "Main"},        {KELOFF_CODEC_HEVC, 2, "Main 10"},
        {KELOFF_CODEC_HEVC, 3, "Main Still Picture"}, {KELOFF_CODEC_HEVC, 4, "Range Extensions"},
        {KELOFF_CODEC_AAC, 1, "Main"},         {KELOFF_CODEC_AAC, 2, "LC"},
        {KELOFF_CODEC_AAC, 3, "SSR"},          {KELOFF_CODEC_AAC, 4, "LTP"},
        {KELOFF_CODEC_AAC, 5, "HE-AAC"},       {KELOFF_CODEC_AAC, 29, "HE-AAC v2"},
        {KELOFF_CODEC_AAC, 23, "LD"},          {KELOFF_CODEC_AAC, 39, "ELD"},
    };
    for (const Row &r : kRows)
        if (r.codec == s.codec && r.profile == s.profile) return r.name;
    // Null lets profile_text write the bare number and stream_json leave the name out.
    return nullptr;
}

// "High, level 3.1" / "LC" / "profile 7"; empty when unknown.
std::string profile_text(const keloff_stream &s) {
    // A negative profile means unknown, and then the level is not shown either. Profile 0 is a
    // real number and is shown as one.
    if (s.profile < 0) return "";
    const char *name = profile_name(s);
    std::string t = name ? name : "profile " + std::to_string(s.profile);
    if (s.level > 0) {
        // AVC levels are ten times the number, HEVC's thirty times.
        const int div = s.codec == KELOFF_CODEC_HEVC ? 30 : 10;
        // For HEVC, level 93 gives 93 / 30 = 3 and a remainder of 3, then 3 * 10 / 30 = 1, so
        // "3.1"; 120 divides evenly and is shown as "4". For the other codecs 31 gives "3.1" with
        // the divisor 10.
        char lv[32];
        if (s.level % div == 0)
            std::snprintf(lv, sizeof lv, ", level %d", s.level / div);
        else
            std::snprintf(lv, sizeof lv, ", level %d.%d", s.level / div, (s.level % div) * 10 / div);
        t += lv;
    }
    return t;
}

// A whole quotient is printed without decimals, others with three: 50/2 gives "25" and 30000/1001
// gives "29.970". A zero denominator gives an empty text, which stream_line leaves out.
std::string rate_text(uint32_t num, uint32_t den) {
    char b[32];
    if (den == 0) return "";
    if (num % den == 0)
        std::snprintf(b, sizeof b, "%u", num / den);
    else
        std::snprintf(b, sizeof b, "%.3f", double(num) / den);
    return b;
}

const char *keys_name(uint32_t keys) {
    switch (keys) {
    case KELOFF_KEYS_TABLE: return "table";
    case KELOFF_KEYS_ALL: return "all";
    case KELOFF_KEYS_FRAGMENTED: return "fragmented";
    default: return "none";
    }
}

// Why a stream has no key-frame table, for info and index alike.
std::string no_table_reason(const keloff_stream &s) {
    // Meant for streams without a table: callers test for KELOFF_KEYS_TABLE first, as that value
    // would land in the default and get a wrong reason.
    switch (s.keys) {
    case KELOFF_KEYS_ALL:
        return s.kind == KELOFF_KIND_VIDEO ? "every frame is a key frame (no sync table)"
                                           : std::string("every frame is a key frame (") + kind_name(s.kind) + ")";
    case KELOFF_KEYS_FRAGMENTED: return "the frames are in fragments, which carry no key-frame table";
    default: return "the file keeps no key-frame table for it";
    }
}

// "und" is the ISO 639 code for an undetermined language, so it counts as unknown, like an empty
// field.
bool language_known(const keloff_stream &s) { return s.language[0] && std::strcmp(s.language, "und") != 0; }

// A FourCC stored like a codec tag as text ("cenc"); "" when not printable.
std::string fourcc_text(uint32_t v) {
    // Value 0 also gives the empty string, since its bytes are not printable. Callers use that to
    // leave out a scheme that is not set.
    std::string t;
    for (int i = 0; i < 4; ++i) {
        char c = char((v >> (8 * i)) & 0xFF);
        if (c < 0x20 || c > 0x7E) return "";
        t += c;
    }
    return t;
}

// The key ID is 16 raw bytes without a length of its own. Callers look at has_key_id before using
// it.
std::string key_id_hex(const keloff_stream &s) { return hex(std::vector<uint8_t>(s.key_id, s.key_id + 16)); }

// Writes members into an object the caller has opened and will close. Unknown facts are left out
// instead of written as 0: profile, duration and frame count are unknown when negative, so a frame
// count of 0 is still written, while most other numbers are skipped at 0.
void stream_json(Json &j, const keloff_stream &s) {
    j.num("index", s.index).str("kind", kind_name(s.kind)).str("codec", codec_text(s)).unum("codec_tag", s.codec_tag);
    if (s.profile >= 0) {
        j.num("profile", s.profile);
        if (const char *n = profile_name(s)) j.str("profile_name", n);
    }
    if (s.level > 0) j.num("level", s.level);
    if (s.width) j.unum("width", s.width);
    if (s.height) j.unum("height", s.height);
    if (s.frame_rate_num && s.frame_rate_den)
        j.str("frame_rate", std::to_string(s.frame_rate_num) + "/" + std::to_string(s.frame_rate_den));
    // The rotation is given for video only, here and in stream_line.
    if (s.kind == KELOFF_KIND_VIDEO && s.rotation) j.num("rotation", s.rotation);
    if (s.sample_rate) j.unum("sample_rate", s.sample_rate);
    if (s.channels) j.unum("channels", s.channels);
    if (s.bits_per_sample) j.unum("bits_per_sample", s.bits_per_sample);
    if (s.duration >= 0) j.num("duration", s.duration);
    if (s.frame_count >= 0) j.num("frame_count", s.frame_count);
    if (s.bit_rate) j.unum("bit_rate", s.bit_rate);
    if (language_known(s)) j.str("language", s.language);
    if (s.encrypted) j.boolean("encrypted", true);
    if (!fourcc_text(s.encryption_scheme).empty()) j.str("encryption_scheme", fourcc_text(s.encryption_scheme));
    if (s.has_key_id) j.str("key_id", key_id_hex(s));
    if (s.media_start) j.num("media_start", s.media_start);
    if (s.start_delay) j.num("start_delay", s.start_delay);
    j.str("key_frames", keys_name(s.keys));
    if (s.config) j.str("config", hex(s));
}

// The human form of the facts in stream_json, on one line. A part that is unknown takes its comma
// with it.
std::string stream_line(const keloff_stream &s) {
    std::string line = "stream " + std::to_string(s.index) + ": " + kind_name(s.kind) + " " + codec_text(s);
    char tag[16];
    std::snprintf(tag, sizeof tag, " (0x%08x)", s.codec_tag);
    line += tag;
    const std::string profile = profile_text(s);
    if (!profile.empty()) line += ", " + profile;
    if (s.width && s.height) line += ", " + std::to_string(s.width) + "x" + std::to_string(s.height);
    const std::string fps = rate_text(s.frame_rate_num, s.frame_rate_den);
    // The numerator is tested too, because 0 over a valid denominator would give "0 fps".
    if (s.frame_rate_num && !fps.empty()) line += ", " + fps + " fps";
    if (s.kind == KELOFF_KIND_VIDEO && s.rotation) line += ", rotated " + std::to_string(s.rotation);
    if (s.sample_rate) line += ", " + std::to_string(s.sample_rate) + " Hz";
    if (s.channels) line += ", " + std::to_string(s.channels) + (s.channels == 1 ? " channel" : " channels");
    if (s.bits_per_sample) line += ", " + std::to_string(s.bits_per_sample) + " bits";
    // Adding 500 rounds to the nearest thousand: 127600 bits per second is shown as 128 kb/s, not
    // 127.
    if (s.bit_rate) line += ", " + std::to_string((s.bit_rate + 500) / 1000) + " kb/s";
    if (s.frame_count >= 0) line += ", " + std::to_string(s.frame_count) + " frames";
    if (language_known(s)) line += std::string(", language ") + s.language;
    if (s.encrypted) {
        line += ", encrypted";
        const std::string scheme = fourcc_text(s.encryption_scheme);
        // The bracket appears when there is a scheme or a key ID, with a comma only between the
        // two: "(cenc)", "(key ID ...)" or "(cenc, key ID ...)".
        if (!scheme.empty() || s.has_key_id)
            line += " (" + scheme + (scheme.empty() || !s.has_key_id ? "" : ", ") +
                    (s.has_key_id ? "key ID " + key_id_hex(s) : "") + ")";
    }
    return line;
}

// Members that the reader did not supply are left out, so a missing "key" means not known, while
// false means known not to be a key frame. The key argument names the object when it is not an
// array element.
void frame_json(Json &j, const Frame &f, bool hash, std::string_view key = {}) {
    j.begin_object(key).unum("size", f.data.size()).num("time", f.time);
    if (f.pts) j.num("pts", *f.pts);
    if (f.end) j.num("end", *f.end);
    if (f.key) j.boolean("key", *f.key);
    if (hash) j.str("md5", md5_hex(f.data.data(), f.data.size()));
    if (f.text) j.str("text", utf8_clean(*f.text));
    j.end_object();
}

// with_pts: the stream's frames carry composition times (a column after
// the decode time).
std::string frame_line(uint64_t n, const Frame &f, bool hash, bool with_pts) {
    // The columns must stay in step with the header cmd_frames prints: number, time, pts if
    // with_pts, end, size, key and md5 if asked. A missing value becomes "-" so that later columns
    // do not move. The cue text comes last and has no heading.
    std::string line = std::to_string(n) + "\t" + seconds(f.time) + "\t" +
                       (with_pts ? (f.pts ? seconds(*f.pts) : std::string("-")) + "\t" : std::string()) +
                       (f.end ? seconds(*f.end) : "-") + "\t" +
                       std::to_string(f.data.size()) + "\t" + (f.key ? (*f.key ? "K" : "_") : "-");
    if (hash) line += "\t" + md5_hex(f.data.data(), f.data.size());
    if (f.text) {
        // A cue's text on the same line: line breaks shown as \n.
        std::string t;
        // Carriage returns are dropped and a tab becomes a space, so the text cannot break the
        // line or add a column. A cue of two lines, A and B, is shown as A\nB with a visible
        // backslash.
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

void head_json(Json &j, const Args &a, const Door &d) {
    j.str("file", a.file).str("family", d.name());
    if (d.info().duration >= 0) j.num("duration", d.info().duration);
}

// Bit m of seek_modes stands for mode m: a value of 5 gives the modes 0 and 2.
std::vector<int> seek_modes(const Door &d) {
    std::vector<int> out;
    for (int m = 0; m < 4; ++m)
        if (d.info().seek_modes & (1u << m)) out.push_back(m);
    return out;
}

const char *region_kind(uint32_t kind) { return kind == 0 ? "media" : kind == 1 ? "header" : "index"; }

// Declared ahead because cmd_info uses it before its definition further down.
std::string diagnosis(const std::string &path, int32_t format);

// A file the library opened although its structure is broken (cut short):
// what was shown may be incomplete, so say it and end with a failure.
int damaged(const Args &a, const Door &d, const std::string &problem) {
    // Called after everything has been printed: the data goes to standard output and this remark
    // to standard error, so JSON output stays whole. An empty problem is the normal case.
    if (problem.empty()) return kOk;
    std::fprintf(stderr, "keloff: %s: %s: %s; what is shown may be incomplete\n", a.file.c_str(), d.name(),
                 problem.c_str());
    return kStreamError;
}

// Gathers the facts first, then prints them either as one JSON object or as lines. Both forms end
// in damaged, so a broken structure changes the exit code in the same way.
int cmd_info(const Args &a, Door &d) {
    // Asked for before any output, since both forms also show the problem among the facts.
    const std::string problem = diagnosis(a.path, d.format());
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
            // A tag can carry a text, a number or a picture, and each is written only if present.
            // For a picture just the format and size are given, not its bytes.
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
        // Only properties of kind KELOFF_PROPERTY_FILE are shown, here and in the human form
        // below; others are passed over.
        for (const keloff_property &p : d.properties())
            if (p.kind == KELOFF_PROPERTY_FILE) j.str(p.name, utf8_clean(p.value));
        j.end_object().begin_object("index_caps").boolean("seek", info.seekable != 0).begin_array("seek_modes");
        // The empty key makes a bare array element.
        for (int m : modes) j.num("", m);
        j.end_array().boolean("key_index", info.key_index != 0).end_object();
        if (!problem.empty()) j.str("problem", problem);
        j.end_object();
        std::printf("%s\n", j.text().c_str());
        return damaged(a, d, problem);
    }
    if (info.duration >= 0)
        std::printf("%s: %s, %zu stream%s, duration %s s\n", a.file.c_str(), d.name(), streams.size(),
                    streams.size() == 1 ? "" : "s", seconds(info.duration).c_str());
    else
        std::printf("%s: %s, %zu stream%s, duration unknown\n", a.file.c_str(), d.name(), streams.size(),
                    streams.size() == 1 ? "" : "s");
    for (const auto &s : streams) {
        std::printf("  %s\n", stream_line(s).c_str());
        // A stream's duration is printed only when it differs from the file's, which the first
        // line has already shown.
        if (s.duration >= 0 && s.duration != info.duration) std::printf("    duration %s s\n", seconds(s.duration).c_str());
        if (s.config) std::printf("    config %u bytes: %s\n", s.config_size, hex(s).c_str());
        // The edit list's start: what a player trims or waits for.
        if (s.media_start || s.start_delay) {
            std::printf("    presentation starts");
            if (s.start_delay) std::printf(" %s s late", seconds(s.start_delay).c_str());
            // The comma is needed only when the delay was printed before it: "starts 0.5000000 s
            // late, at media time 1.0000000 s", or just "starts at media time 1.0000000 s".
            if (s.media_start)
                std::printf("%s at media time %s s", s.start_delay ? "," : "",
                            seconds(s.media_start).c_str());
            std::printf("\n");
        }
        if (s.keys == KELOFF_KEYS_TABLE)
            std::printf("    key frames: a key-frame table (keloff index)\n");
        else
            std::printf("    key frames: no table; %s\n", no_table_reason(s).c_str());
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
    if (!problem.empty()) std::printf("  problem: %s\n", problem.c_str());
    return damaged(a, d, problem);
}

// True when the bytes read as text (printable ASCII, tabs and line ends,
// UTF-8 sequences): a file of text that no family reads is said to be one.
bool looks_like_text(const std::string &b) {
    // An empty head is not text. That covers a file head_of could not read, so the caller then
    // gives the general message instead.
    if (b.empty()) return false;
    size_t i = 0;
    // Skips a UTF-8 byte order mark.
    if (b.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
    while (i < b.size()) {
        unsigned char c = (unsigned char)b[i];
        if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7F)) {
            ++i;
            continue;
        }
        size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        if (n == 0) return false;
        // head_of stops at 4096 bytes and may cut a character in two; such a tail still counts as
        // text.
        if (i + n > b.size()) return i + 4 >= b.size();  // a sequence cut by the end of what was read
        for (size_t k = 1; k < n; ++k)
            if (((unsigned char)b[i + k] & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Returns at most the first 4096 bytes. The string is cut to what was really read, so a shorter
// file gives a shorter string and a file that does not open an empty one.
std::string head_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string b(4096, '\0');
    in.read(&b[0], std::streamsize(b.size()));
    b.resize(size_t(in.gcount()));
    return b;
}

// A sentence on what is wrong with the file's structure, or "".
std::string diagnosis(const std::string &path, int32_t format) {
    // Opens the file anew through an I/O record of its own, apart from the Door in use. The text
    // buffer is looked at only when the library reports KELOFF_OK.
    keloff_io io;
    keloff_file_io(&io, path.c_str());
    char text[256];
    return keloff_diagnose(&io, format, text, sizeof text) == KELOFF_OK ? std::string(text) : std::string();
}

// Picks the most helpful message, from the least known to the most: no format found, a format
// without a reader, plain text taken for a family by its extension, and last a real failure inside
// the family. All of them end in fail.
int open_failure(const Args &a, const keloff_open_status &os) {
    const char *name = keloff_format_name(os.format);
    if (os.format == KELOFF_FORMAT_UNKNOWN) {
        const std::string head = head_of(a.path);
        if (looks_like_text(head)) return fail(a, nullptr, "text, not a media file of a known format");
        return fail(a, nullptr, "not a known media format (use --family NAME to force one)");
    }
    if (!keloff_format_readable(os.format)) {
        // Picked by the extension alone: the content is no known format.
        const std::string head = head_of(a.path);
        // Detection runs again on the content alone, with no extension given. If it finds nothing,
        // the file is described by its content instead of blaming the family.
        if (keloff_detect(reinterpret_cast<const uint8_t *>(head.data()), head.size(), nullptr) == KELOFF_FORMAT_UNKNOWN)
            return fail(a, nullptr, looks_like_text(head) ? "text, not a media file of a known format"
                                                          : "not a known media format (use --family NAME to force one)");
        return fail(a, name, "this family is not built yet");
    }
    std::string what = "cannot open: ";
    // A family forced with --family is not doubted, so this check is left out for it.
    if (os.family_code && a.family.empty()) {
        // Taken for the family by its extension alone: say what the content is.
        const std::string head = head_of(a.path);
        if (keloff_detect(reinterpret_cast<const uint8_t *>(head.data()), head.size(), nullptr) == KELOFF_FORMAT_UNKNOWN &&
            looks_like_text(head))
            return fail(a, nullptr, std::string("text, not a media file of a known format (as ") + name + ": " +
                                        std::to_string(os.family_code) + ", " +
                                        keloff_family_strerror(os.format, KELOFF_OP_OPEN, os.family_code) + ")");
    }
    // The family's own code is preferred to the general one when there is one, and each is
    // explained by its own table of messages.
    if (os.family_code)
        what += std::to_string(os.family_code) + " (" + keloff_family_strerror(os.format, KELOFF_OP_OPEN, os.family_code) + ")";
    else
        what += std::to_string(os.code) + " (" + keloff_strerror(os.code) + ")";
    const std::string why = diagnosis(a.path, os.format);
    if (!why.empty()) what += "; " + why;
    return fail(a, name, what);
}

// Stream numbers are positions in the list, and cmd_index uses the number as a subscript after
// this test.
bool stream_exists(const Door &d, uint32_t n) { return n < d.streams().size(); }

// The code a stream's read ended with, as the JSON gives it: 1 for its
// normal end, else the family's code (the front door's when the family
// gave none).
int32_t end_code(const Door &d, int32_t rc) {
    // The normal end is given as 1 whatever value KELOFF_END has, so that the JSON stays the same
    // for all families.
    if (rc == KELOFF_END) return 1;
    return d.family_code() ? d.family_code() : rc;
}

std::string end_text(const Door &d, int32_t rc) {
    if (rc == KELOFF_END) return std::string("1 (") + keloff_family_strerror(d.format(), KELOFF_OP_READ, 1) + ")";
    return d.failure(KELOFF_OP_READ, rc);
}

// Reads the wanted streams one after another to their end. A stream that fails does not stop the
// ones after it, but the command then ends with kStreamError.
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
        // The first frame tells whether the stream carries composition
        // times: the human form then has a "pts" column.
        Frame fr;
        uint64_t n = 0;
        // Read before the heading is printed, because the heading depends on it. The loop below
        // starts with this same frame, so it is not lost.
        int32_t rc = d.read(s.index, fr);
        // Decided once per stream: a later frame without a pts shows "-" in that column, and the
        // layout does not change halfway.
        const bool with_pts = rc == KELOFF_OK && fr.pts.has_value();
        if (a.json) {
            j.begin_object();
            stream_json(j, s);
            j.begin_array("frames");
        } else {
            std::printf("%s\n#\ttime\t%send\tsize\tkey%s\n", stream_line(s).c_str(), with_pts ? "pts\t" : "",
                        a.hash ? "\tmd5" : "");
        }
        // Ends on the first code other than KELOFF_OK, be it the end or an error; rc keeps that
        // code for the lines below.
        for (; rc == KELOFF_OK; rc = d.read(s.index, fr)) {
            if (a.json)
                frame_json(j, fr, a.hash);
            else
                std::printf("%s\n", frame_line(n, fr, a.hash, with_pts).c_str());
            ++n;
        }
        const std::string text = end_text(d, rc);
        if (a.json)
            j.end_array().num("end_code", end_code(d, rc)).end_object();
        else
            std::printf("# %" PRIu64 " frames, ended with %s\n", n, text.c_str());
        // Reaching the end is the only normal way out of the loop. The structure is diagnosed just
        // for a failure, as a likely reason to add to the message.
        if (rc != KELOFF_END) {  // said on standard error in both forms; the JSON keeps its end_code
            status = kStreamError;
            const std::string why = diagnosis(a.path, d.format());
            std::fprintf(stderr, "keloff: %s: %s: stream %u: reading failed with %s%s%s\n", a.file.c_str(), d.name(),
                         s.index, text.c_str(), why.empty() ? "" : "; ", why.c_str());
        }
    }
    // The JSON is printed in one piece at the very end, so a long listing is held in memory, while
    // the human form prints frame by frame.
    if (a.json) std::printf("%s\n", j.end_array().end_object().text().c_str());
    return status;
}

// Seeks, then reads one frame from the same Door, so the frame shown is the one a reader would get
// next. A failed seek is still printed in the chosen form before the error goes to standard error.
int cmd_seek(const Args &a, Door &d) {
    uint32_t stream = *a.stream;
    if (!stream_exists(d, stream)) return fail(a, d.name(), "no stream " + std::to_string(stream));
    if (!d.info().seekable) return fail(a, d.name(), "this file cannot seek");
    const int64_t target = *a.time;
    int64_t reached = 0;
    int32_t rc = d.seek(stream, target, a.mode, reached);
    const std::string why = rc == KELOFF_OK ? std::string("0 (success)") : d.failure(KELOFF_OP_SEEK, rc);
    // The code to show is 0 for success, else the family's own code, and the general one if the
    // family gave none.
    const int32_t code = rc == KELOFF_OK ? 0 : d.family_code() ? d.family_code() : rc;
    Frame fr;
    // After a failed seek nothing is read; next takes over the seek's code and shows up as
    // next_code.
    int32_t next = rc == KELOFF_OK ? d.read(stream, fr) : rc;
    if (a.json) {
        Json j;
        j.begin_object().str("file", a.file).str("family", d.name()).num("stream", stream).num("target", target);
        j.num("mode", a.mode).num("code", code);
        if (rc == KELOFF_OK) j.num("reached", reached);
        // The hash is given for this frame without --hash, so that it can be compared with a line
        // from the frames command.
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
        // When the seek itself failed, neither branch prints: the line above has already given the
        // reason.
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

// Prints the key-frame table, or one line saying why there is none. A missing table is a failure
// for this command, with the code from fail, even when the file is in order.
int cmd_index(const Args &a, Door &d) {
    uint32_t stream = *a.stream;
    if (!stream_exists(d, stream)) return fail(a, d.name(), "no stream " + std::to_string(stream));
    const keloff_stream &s = d.streams()[stream];
    if (s.keys != KELOFF_KEYS_TABLE) {
        // The library's code stays in the line where it gave one.
        std::vector<keloff_idx> none;
        // The table is asked for only to learn the family's code for the refusal; the entries are
        // not used. A file without any index is not asked.
        int32_t rc = d.info().key_index ? d.index(stream, none) : KELOFF_E_UNSUPPORTED;
        std::string why = "no key-frame index for stream " + std::to_string(stream) + ": " + no_table_reason(s);
        if (rc != KELOFF_OK && d.family_code()) why += "; " + d.failure(KELOFF_OP_INDEX, rc);
        return fail(a, d.name(), why);
    }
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

// A temporary copy of standard input, removed when the command ends.
class StdinCopy {
public:
    // An empty path_ means that no file was made, so nothing is removed.
    ~StdinCopy() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    // Copies standard input to a new file and gives its name in path, which is changed only on
    // success.
    bool make(std::string &path) {
        const char *dir = std::getenv("TMPDIR");
        std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/keloff-stdin-XXXXXX";
        // mkstemp writes the chosen name over the X letters, so it needs a writable array with a
        // closing zero.
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        int fd = mkstemp(name.data());
        if (fd < 0) return false;
        // Kept before the first byte is copied, so the destructor also removes a copy that failed
        // halfway.
        path_ = name.data();
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            // A call interrupted by a signal is tried again; other errors end the copy.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return ::close(fd), false;
            if (n == 0) break;
            // write may take fewer bytes than offered, so the rest is offered again until the
            // whole block is out.
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(fd, buf + done, size_t(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return ::close(fd), false;
                done += w;
            }
        }
        // Some write errors are reported only on closing, so a failed close counts as a failed
        // copy.
        if (::close(fd) != 0) return false;
        path = path_;
        return true;
    }

private:
    std::string path_;
};

}  // namespace

// Settles what needs no file first, then checks the path, opens the file and hands the Door to one
// command, whose result is the exit code.
int main(int argc, char **argv) {
    Args a;
    std::string error;
    if (!parse_args(argc, argv, a, error)) {
        std::fprintf(stderr, "keloff: %s; see keloff help%s%s\n", error.c_str(), a.command.empty() ? "" : " ",
                     a.command.c_str());
        return kUsageError;
    }
    if (a.version) {
        std::printf("keloff %d.%d.%d (libkeloff %s)\n", KELOFF_VERSION_MAJOR, KELOFF_VERSION_MINOR,
                    KELOFF_VERSION_PATCH, keloff_version());
        return kOk;
    }
    if (a.help) {
        // A null result, from a plain "help" without a command name, leads to the general usage.
        if (const Command *c = command_named(a.help_for))
            command_usage(*c);
        else
            usage(stdout);
        return kOk;
    }
    // Standard input is copied to a temporary file first: every family seeks,
    // and most open the file once per stream.
    StdinCopy copy;
    // The copy object is declared before the Door and so destroyed after it: the temporary file
    // stays in place until the Door has let go of it.
    a.path = a.file;
    if (a.file == "-") {
        if (a.command == "remux" && a.output == "-") return fail(a, nullptr, "remux writes a file, not standard output");
        if (!copy.make(a.path)) return fail(a, nullptr, std::string("cannot keep standard input: ") + std::strerror(errno));
    }
    struct stat st;
    if (stat(a.path.c_str(), &st) != 0) return fail(a, nullptr, std::string("cannot open: ") + std::strerror(errno));
    // Folders, pipes and devices are refused here, before a reader tries to seek in them.
    if (!S_ISREG(st.st_mode)) return fail(a, nullptr, "not a regular file");
    if (a.family == kWriter)
        return fail(a, kWriter, "this family only writes (keloff remux IN OUT.mp4); it reads no file");

    const int32_t forced = a.family.empty() ? KELOFF_FORMAT_UNKNOWN : keloff_format_named(a.family.c_str());
    // With a forced family an empty file goes on, and that family gives its own answer.
    if (st.st_size == 0 && forced == KELOFF_FORMAT_UNKNOWN) return fail(a, nullptr, "empty file");
    Door d;
    keloff_open_status os;
    // The extension comes from the name as typed. For standard input that is "-", which has none,
    // so the temporary file's name has no say in the choice.
    if (!d.open(a.path, forced, extension(a.file), a.options, os)) return open_failure(a, os);
    if (d.streams().empty()) {
        // Opened, yet nothing to read: say what the file is (info shows
        // what it found first).
        int shown = a.command == "info" ? cmd_info(a, d) : kOk;
        // With no streams the exit code is kNoStream, unless cmd_info has already reported damage;
        // then its code is kept.
        std::string what = "no stream to read";
        for (const keloff_property &p : d.properties())
            if (std::strcmp(p.name, "content") == 0) what += std::string(": ") + utf8_clean(p.value);
        std::fprintf(stderr, "keloff: %s: %s: %s\n", a.file.c_str(), d.name(), what.c_str());
        return shown == kOk ? kNoStream : shown;
    }
    if (a.command == "info") return cmd_info(a, d);
    if (a.command == "frames") return cmd_frames(a, d);
    if (a.command == "seek") return cmd_seek(a, d);
    if (a.command == "remux") return remux(a.file, a.path, d, a.output, a.drop_unsupported, a.start_codes);
    // Only index is left at this point, since parse_args lets through no name that is not in
    // kCommands.
    return cmd_index(a, d);
}
