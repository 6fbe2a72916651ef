// The family table. Which family reads a file the library's front door
// detects (keloff_detect_io).
#include <cstring>

#include "family.h"
#include "json.h"

namespace tool {

// Holds what the container families share: the table that names them and their entry points, the
// process-wide open options, and the conversions from library records to the tool's own types. A
// caller picks a row through families() or family_named() and opens files through its function
// pointer. An adapter's read then comes back here to read_sized, which asks for the size, grows
// the caller's buffer, fetches the frame and trims the buffer to the length delivered. Tag blocks
// pass through tags_of, which turns each text entry into UTF-8 with text_utf8.
int read_sized(GetFrm get, void *handle, Frame &out) {
    uint32_t need = 0;
    int64_t t = 0, e = 0;
    int rc = get(handle, nullptr, 0, &need, &t, &e);
    if (rc != 0) return rc;
    // An empty vector's data() may be null, so an empty frame still gets one byte of storage. The
    // capacity passed below stays 0.
    out.data.resize(need ? need : 1);
    uint32_t len = 0;
    rc = get(handle, out.data.data(), need, &len, &t, &e);
    if (rc != 0) return rc;
    out.data.resize(len);
    out.time = t;
    out.end = e;
    out.key.reset();  // the family says, when it knows
    return 0;
}

// Built on the first call and kept until exit, so pointers from family_named stay valid. Rows are
// filled by position: the writer row spells out its null meanings to reach the last field, the
// others leave theirs to the defaults.
const std::vector<Family> &families() {
    static const std::vector<Family> table = {
        {"qcp", "QCP (QCELP-13K, EVRC)", open_qcp, meaning_qcp},
        {"mp4", "MP4, 3GP, MOV, M4A (plain and fragmented)", open_mp4, meaning_mp4, seek_meaning_mp4,
         index_meaning_mp4},
        {"mp4mux", "MP4 writer (remux output)", nullptr, meaning_mp4mux, nullptr, nullptr, true},
        {"avi", "AVI, OpenDML", open_avi, meaning_avi, seek_meaning_avi},
        {"mkv", "Matroska, WebM", open_mkv, meaning_mkv},
        {"flv", "FLV (H.264, HEVC, Sorenson H.263, VP6, screen video; AAC, MP3, PCM, ADPCM, Nellymoser, Speex)",
         open_flv, meaning_flv},
        {"asf", "ASF, WMV, WMA", open_asf, meaning_asf},
        {"rm", "RealMedia, bare RealAudio", open_rm, meaning_rm, seek_meaning_rm, index_meaning_rm},
        {"aac", "ADTS and ADIF AAC", open_aac, meaning_aac},
        {"flac", "FLAC", open_flac, meaning_flac},
        {"sub", "SubRip, SAMI, SSA/ASS, TTML, MicroDVD, MPSub, SubViewer", open_sub, meaning_sub},
    };
    return table;
}

OpenOptions &open_options() {
    static OpenOptions options;
    return options;
}

// The match is exact and case-sensitive; an unknown name gives null.
const Family *family_named(std::string_view name) {
    for (const Family &f : families())
        if (name == f.name) return &f;
    return nullptr;
}

namespace {

// Appends one code point in one to four bytes; 0xE9 becomes C3 A9. Surrogates are not checked
// here, so the caller replaces them first.
void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

const char *image_name(uint32_t format) {
    switch (format) {
    case KELOFF_IMAGE_BMP: return "bmp";
    case KELOFF_IMAGE_JPEG: return "jpeg";
    case KELOFF_IMAGE_GIF: return "gif";
    case KELOFF_IMAGE_PNG: return "png";
    default: return "other";
    }
}

}  // namespace

std::string text_utf8(uint32_t code, const uint8_t *p, size_t n) {
    std::string out;
    if (!p) return out;
    if (code == KELOFF_TEXT_UTF16LE || code == KELOFF_TEXT_UTF16BE) {
        bool be = code == KELOFF_TEXT_UTF16BE;
        size_t i = 0;
        // A byte order mark wins over the order the code declares, and is skipped.
        if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) be = false, i = 2;
        else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) be = true, i = 2;
        // An odd last byte is dropped.
        for (; i + 1 < n; i += 2) {
            uint32_t u = be ? uint32_t(p[i]) << 8 | p[i + 1] : uint32_t(p[i + 1]) << 8 | p[i];
            if (u == 0) break;
            if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
                uint32_t l = be ? uint32_t(p[i + 2]) << 8 | p[i + 3] : uint32_t(p[i + 3]) << 8 | p[i + 2];
                if (l >= 0xDC00 && l < 0xE000) {
                    put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
                    // Together with the loop's own step this skips both halves: D83D DE00 gives
                    // the single code point 0x1F600.
                    i += 2;
                    continue;
                }
            }
            // A surrogate without its partner becomes U+FFFD, and the unit after it is decoded on
            // its own.
            put_utf8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
        }
        return out;
    }
    size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    if (code == KELOFF_TEXT_8BIT) {
        // Each byte is its own code point.
        for (size_t i = 0; i < len; ++i) put_utf8(out, p[i]);
        return out;
    }
    return utf8_clean(std::string_view(reinterpret_cast<const char *>(p), len));
}

std::vector<Tag> tags_of(const keloff_tags &t, const char *const names[KELOFF_TAG_TEXTS]) {
    std::vector<Tag> out;
    for (int i = 0; i < KELOFF_TAG_TEXTS; ++i) {
        // A null name is how a family leaves a slot out.
        if (!t.text[i].bytes || !names[i]) continue;
        Tag tag;
        tag.name = names[i];
        tag.text = text_utf8(t.text[i].code, t.text[i].bytes, t.text[i].length);
        out.push_back(tag);
    }
    static const char *const kNumbers[KELOFF_TAG_NUMBERS] = {"year", "track", "track_total", "disc", "compilation"};
    for (int i = 0; i < KELOFF_TAG_NUMBERS; ++i) {
        // A negative number means absent; zero is kept.
        if (t.number[i] < 0) continue;
        Tag tag;
        tag.name = kNumbers[i];
        tag.number = t.number[i];
        out.push_back(tag);
    }
    for (uint32_t i = 0; i < t.picture_count && i < KELOFF_TAG_PICTURES; ++i) {
        Tag tag;
        tag.name = "picture";
        tag.picture_format = image_name(t.picture[i].format);
        tag.picture_size = t.picture[i].size;
        out.push_back(tag);
    }
    return out;
}

std::string fourcc_text(uint32_t tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = char((tag >> (8 * i)) & 0xFF);
        // One unprintable byte turns the whole tag into decimal: 0x34363248 reads "H264", low byte
        // first, while 255 reads "255".
        if (c < 0x20 || c > 0x7E) return std::to_string(tag);
        s += c;
    }
    return s;
}

}  // namespace tool
