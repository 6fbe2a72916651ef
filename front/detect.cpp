// Format detection from a file's first bytes, and the names of formats.
// The families never guess across formats; this is the one place that does.
#include <cstring>

#include "core/tags.h"
#include "front/context.h"

namespace kl::front {

namespace {

bool at(const uint8_t *h, size_t n, size_t off, const char *sig, size_t len) {
    return off <= n && len <= n - off && std::memcmp(h + off, sig, len) == 0;
}

template <size_t N>
bool at(const uint8_t *h, size_t n, size_t off, const char (&sig)[N]) {
    return at(h, n, off, sig, N - 1);
}

uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }

template <size_t N>
bool at_nocase(const uint8_t *h, size_t n, size_t off, const char (&sig)[N]) {
    if (off > n || N - 1 > n - off) return false;
    for (size_t i = 0; i + 1 < N; ++i)
        if (lower(h[off + i]) != uint8_t(sig[i])) return false;
    return true;
}

// Bytes an ID3v2 tag takes at the start (header, body, footer), or 0.
size_t id3_size(const uint8_t *h, size_t n) {
    kl::Id3v2Header id3;
    if (!kl::id3v2_header(h, n, &id3)) return 0;
    return kl::kId3v2HeaderSize + id3.size + ((id3.flags & 0x10) ? kl::kId3v2HeaderSize : 0);
}

bool is_mp4(const uint8_t *h, size_t n) {
    static const char *const kBoxes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "styp", "sidx", "moof"};
    for (const char *box : kBoxes)
        if (at(h, n, 4, box, 4)) return true;
    return false;
}

bool is_aac(const uint8_t *h, size_t n) {
    if (at(h, n, 0, "ADIF")) return true;
    // ADTS: the 12-bit sync word, layer 00, and a second header where the
    // first frame's length says, when the bytes reach it.
    if (n < 7 || h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return false;
    size_t len = size_t(h[3] & 0x03) << 11 | size_t(h[4]) << 3 | h[5] >> 5;
    if (len < 7) return false;
    if (len + 2 > n) return true;
    return h[len] == 0xFF && (h[len + 1] & 0xF6) == 0xF0;
}

bool xml_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the line that starts at i (its line break, or n).
size_t line_end(const uint8_t *h, size_t n, size_t i) {
    while (i < n && h[i] != '\n' && h[i] != '\r') ++i;
    return i;
}

// A SubRip timing line at i: a time (digits and ':') and "-->" on the line.
bool srt_timing_at(const uint8_t *h, size_t n, size_t i) {
    const size_t e = line_end(h, n, i);
    if (i >= e || h[i] < '0' || h[i] > '9') return false;
    size_t k = i;
    while (k < e && ((h[k] >= '0' && h[k] <= '9') || h[k] == ':' || h[k] == ',' || h[k] == '.')) ++k;
    if (std::memchr(h + i, ':', k - i) == nullptr) return false;
    while (k < e && (h[k] == ' ' || h[k] == '\t')) ++k;
    return at(h, n, k, "-->");
}

// The subtitle formats are text: a SubRip cue (its number line may be
// missing), a SAMI or TTML root, an SSA/ASS script header, MicroDVD braces,
// MPSub and SubViewer headers.
bool is_subtitle(const uint8_t *h, size_t n) {
    size_t o = 0;
    if (at(h, n, 0, "\xEF\xBB\xBF")) o = 3;
    else if (at(h, n, 0, "\xFF\xFE") || at(h, n, 0, "\xFE\xFF")) return true;  // UTF-16 text
    while (o < n && xml_space(h[o])) ++o;
    const bool microdvd = at(h, n, o, "{") && o + 1 < n && h[o + 1] >= '0' && h[o + 1] <= '9';
    if (microdvd || at_nocase(h, n, o, "<sami") || at_nocase(h, n, o, "[script info]") ||
        at(h, n, o, "TITLE=") || at(h, n, o, "FILE=") || at(h, n, o, "FORMAT=") || at_nocase(h, n, o, "[information]"))
        return true;
    if (at(h, n, o, "<?xml") || at_nocase(h, n, o, "<tt")) {
        // The root element: "<tt" or a prefixed "<tt:tt", then white space,
        // '>' or '/' (the attributes may stand on the lines after it).
        for (size_t i = o; i + 3 < n; ++i) {
            if (!at(h, n, i, "<tt")) continue;
            size_t k = i + 3;
            if (at(h, n, k, ":tt")) k += 3;
            if (k < n && (xml_space(h[k]) || h[k] == '>' || h[k] == '/')) return true;
        }
        return false;
    }
    // SubRip: a number line, then the timing line; or the timing line first.
    if (srt_timing_at(h, n, o)) return true;
    size_t i = o;
    while (i < n && h[i] >= '0' && h[i] <= '9') ++i;
    if (i == o) return false;
    while (i < n && (h[i] == ' ' || h[i] == '\t')) ++i;
    if (i < n && h[i] == '\r') ++i;
    if (i < n && h[i] == '\n') ++i;
    else if (i == o || h[i - 1] != '\r') return false;
    return srt_timing_at(h, n, i);
}

struct Row {
    int32_t format;
    const char *name;
    bool (*signature)(const uint8_t *h, size_t n);  // on the bytes after any ID3v2 tag
    bool after_id3;                                  // the format may follow an ID3v2 tag
    const char *extensions;                          // space-separated, lower case
    const char *description;
};

bool sig_qcp(const uint8_t *h, size_t n) { return at_nocase(h, n, 0, "riff") && at_nocase(h, n, 8, "qlcm"); }
bool sig_avi(const uint8_t *h, size_t n) { return at(h, n, 0, "RIFF") && at(h, n, 8, "AVI"); }
bool sig_mkv(const uint8_t *h, size_t n) { return at(h, n, 0, "\x1A\x45\xDF\xA3"); }
bool sig_flv(const uint8_t *h, size_t n) { return at(h, n, 0, "FLV\x01"); }
bool sig_asf(const uint8_t *h, size_t n) {
    return at(h, n, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C");
}
bool sig_rm(const uint8_t *h, size_t n) { return at(h, n, 0, ".RMF") || at(h, n, 0, ".ra\xFD"); }
bool sig_flac(const uint8_t *h, size_t n) { return at(h, n, 0, "fLaC"); }

// The first row whose signature the bytes carry wins; without one, the
// first whose extension it is.
const Row kRows[] = {
    {KELOFF_FORMAT_QCP, "qcp", sig_qcp, false, "qcp", "QCP (QCELP-13K, EVRC)"},
    {KELOFF_FORMAT_AVI, "avi", sig_avi, false, "avi divx", "AVI, OpenDML"},
    {KELOFF_FORMAT_MKV, "mkv", sig_mkv, false, "mkv mka mks mk3d webm", "Matroska, WebM"},
    {KELOFF_FORMAT_FLV, "flv", sig_flv, false, "flv", "FLV"},
    {KELOFF_FORMAT_ASF, "asf", sig_asf, false, "asf wmv wma", "ASF, WMV, WMA"},
    {KELOFF_FORMAT_RM, "rm", sig_rm, false, "rm rmvb ra", "RealMedia, bare RealAudio"},
    {KELOFF_FORMAT_FLAC, "flac", sig_flac, true, "flac", "FLAC"},
    {KELOFF_FORMAT_MP4, "mp4", is_mp4, false, "mp4 m4a m4v m4b 3gp 3g2 mov ismv isma mj2",
     "MP4, 3GP, MOV, M4A (plain and fragmented)"},
    {KELOFF_FORMAT_AAC, "aac", is_aac, true, "aac adts adif", "ADTS and ADIF AAC"},
    {KELOFF_FORMAT_SUBTITLE, "sub", is_subtitle, false, "srt smi sami ssa ass ttml dfxp xml sub txt",
     "SubRip, SAMI, SSA/ASS, TTML, MicroDVD, MPSub, SubViewer"},
};

bool ext_in(const char *list, const char *ext) {
    size_t len = std::strlen(ext);
    if (len == 0) return false;
    for (const char *p = list; *p;) {
        const char *e = std::strchr(p, ' ');
        size_t n = e ? size_t(e - p) : std::strlen(p);
        if (n == len) {
            size_t i = 0;
            while (i < n && uint8_t(p[i]) == lower(uint8_t(ext[i]))) ++i;
            if (i == n) return true;
        }
        if (!e) break;
        p = e + 1;
    }
    return false;
}

}  // namespace

int32_t detect(const uint8_t *h, size_t n, const char *ext) {
    if (!h) n = 0;
    const size_t id3 = id3_size(h, n);
    int32_t by_ext = KELOFF_FORMAT_UNKNOWN;
    for (const Row &r : kRows) {
        if (n > 0 && r.signature(h, n)) return r.format;
        if (id3 && r.after_id3 && id3 < n && r.signature(h + id3, n - id3)) return r.format;
        if (by_ext == KELOFF_FORMAT_UNKNOWN && ext && ext_in(r.extensions, ext)) by_ext = r.format;
    }
    return by_ext;
}

const char *format_name(int32_t format) {
    for (const Row &r : kRows)
        if (r.format == format) return r.name;
    return nullptr;
}

const char *format_description(int32_t format) {
    for (const Row &r : kRows)
        if (r.format == format) return r.description;
    return nullptr;
}

int32_t format_named(const char *name) {
    if (!name) return KELOFF_FORMAT_UNKNOWN;
    for (const Row &r : kRows)
        if (std::strcmp(r.name, name) == 0) return r.format;
    return KELOFF_FORMAT_UNKNOWN;
}

}  // namespace kl::front
