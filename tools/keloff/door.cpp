/*
 * Wraps the keloff C calls for one media file in C++ strings, vectors and optionals, turning tag
 * and cue text into UTF-8 on the way. Door::open comes first: it sets file_, info_ and streams_,
 * which the other methods rely on. Tags, properties and regions are gathered afresh on each call,
 * while frames are pulled one at a time through the shared buffer_ and copied out to the caller.
 */
#include "door.h"

#include "json.h"

namespace tool {

namespace {

void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        // For 0x80 to 0x7FF: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. The shift binds
        // tighter than the OR.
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

// Decodes up to n bytes, stopping at the first zero unit, so the text need not be terminated. A
// null p gives an empty string.
std::string text_utf8(uint32_t code, const uint8_t *p, size_t n) {
    std::string out;
    if (!p) return out;
    if (code == KELOFF_TEXT_UTF16LE || code == KELOFF_TEXT_UTF16BE) {
        bool be = code == KELOFF_TEXT_UTF16BE;
        size_t i = 0;
        // A byte order mark overrides the order given by code and is skipped, so it never reaches
        // the output.
        if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) be = false, i = 2;
        else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) be = true, i = 2;
        // Needs two bytes per unit, so an odd last byte is dropped.
        for (; i + 1 < n; i += 2) {
            uint32_t u = be ? uint32_t(p[i]) << 8 | p[i + 1] : uint32_t(p[i + 1]) << 8 | p[i];
            if (u == 0) break;
            if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
                uint32_t l = be ? uint32_t(p[i + 2]) << 8 | p[i + 3] : uint32_t(p[i + 3]) << 8 | p[i + 2];
                if (l >= 0xDC00 && l < 0xE000) {
                    // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    // The extra step below skips the low half.
                    put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            // A surrogate without its partner becomes U+FFFD; only that unit is consumed, so the
            // next one is still decoded by itself.
            put_utf8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
        }
        return out;
    }
    size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    if (code == KELOFF_TEXT_8BIT) {
        // Each byte is taken as the code point of the same value, as in Latin-1.
        for (size_t i = 0; i < len; ++i) put_utf8(out, p[i]);
        return out;
    }
    return utf8_clean(std::string_view(reinterpret_cast<const char *>(p), len));
}

bool Door::open(const std::string &path, int32_t format, const std::string &extension, const keloff_options &options,
                keloff_open_status &status) {
    path_ = path;
    // Takes the pointer from the member copy, which outlives the caller's path argument.
    keloff_file_io(&io_, path_.c_str());
    file_ = keloff_open_ex(&io_, format, extension.c_str(), &options, &status);
    if (!file_) return false;
    keloff_get_info(file_, &info_);
    for (uint32_t i = 0; i < info_.stream_count; ++i) {
        keloff_stream s;
        if (keloff_stream_info(file_, i, &s) == KELOFF_OK) streams_.push_back(s);
    }
    return true;
}

std::vector<Tag> Door::tags() const {
    std::vector<Tag> out;
    if (const keloff_tags *t = keloff_tags_of(file_)) {
        for (uint32_t i = 0; i < KELOFF_TAG_TEXTS; ++i) {
            const char *name = keloff_tag_name(file_, i);
            // Slots with no bytes or no name are left out, as are texts that decode to nothing.
            if (!t->text[i].bytes || !name) continue;
            std::string text = text_utf8(t->text[i].code, t->text[i].bytes, t->text[i].length);
            if (text.empty()) continue;
            out.push_back({name, text, {}, {}, 0});
        }
        // A negative number marks an unset slot; zero is a real value and is kept.
        for (uint32_t i = 0; i < KELOFF_TAG_NUMBERS; ++i)
            if (t->number[i] >= 0) out.push_back({keloff_tag_number_name(file_, i), {}, t->number[i], {}, 0});
        // Bounded by the array size too, since picture_count may exceed the pictures held.
        for (uint32_t i = 0; i < t->picture_count && i < KELOFF_TAG_PICTURES; ++i)
            out.push_back({"picture", {}, {}, image_name(t->picture[i].format), t->picture[i].size});
    }
    for (const keloff_property &p : properties())
        if (p.kind == KELOFF_PROPERTY_TAG) out.push_back({p.name, utf8_clean(p.value), {}, {}, 0});
    return out;
}

std::vector<keloff_property> Door::properties() const {
    std::vector<keloff_property> out;
    for (uint32_t i = 0; i < info_.property_count; ++i) {
        keloff_property p;
        if (keloff_property_at(file_, i, &p) == KELOFF_OK) out.push_back(p);
    }
    return out;
}

std::vector<keloff_region> Door::regions() const {
    std::vector<keloff_region> out;
    for (uint32_t i = 0; i < info_.region_count; ++i) {
        keloff_region r;
        if (keloff_region_at(file_, i, &r) == KELOFF_OK) out.push_back(r);
    }
    return out;
}

// Reads into a buffer kept between calls, which starts at 64 KiB and grows to fit a larger frame.
// It retries just once, so a second failure goes back to the caller.
int32_t Door::read_into(uint32_t stream, std::vector<uint8_t> &buffer, keloff_frame &fr) {
    if (buffer.size() < 64 * 1024) buffer.resize(64 * 1024);
    int32_t rc = keloff_read(file_, stream, buffer.data(), uint32_t(buffer.size()), &fr);
    if (rc == KELOFF_E_SMALL_BUFFER) {  // the frame stays next: grow and read it
        buffer.resize(fr.size);
        rc = keloff_read(file_, stream, buffer.data(), uint32_t(buffer.size()), &fr);
    }
    return rc;
}

int32_t Door::read(uint32_t stream, Frame &out) {
    keloff_frame fr;
    int32_t rc = read_into(stream, buffer_, fr);
    if (rc != KELOFF_OK) return rc;
    // Copies only fr.size bytes, because the buffer is usually longer than the frame.
    out.data.assign(buffer_.data(), buffer_.data() + fr.size);
    out.time = fr.time;
    // The optionals are reset first so that a Frame reused across reads keeps nothing from the
    // previous one.
    out.pts.reset();
    if (fr.flags & KELOFF_FRAME_PTS) out.pts = fr.pts;
    out.end.reset();
    if (fr.end >= 0) out.end = fr.end;
    out.key.reset();
    // Left empty when the key state is unknown, so callers can tell that from a plain non-key
    // frame.
    if (!(fr.flags & KELOFF_FRAME_KEY_UNKNOWN)) out.key = (fr.flags & KELOFF_FRAME_KEY) != 0;
    // Subtitle cues are UTF-8 text (a subtitle file's with its NUL).
    const keloff_stream &s = streams_[stream];
    out.text.reset();
    if (s.kind == KELOFF_KIND_TEXT &&
        (info_.format == KELOFF_FORMAT_SUBTITLE || s.codec == KELOFF_CODEC_SUBRIP || s.codec == KELOFF_CODEC_ASS)) {
        // Trailing NULs are trimmed from text only; out.data keeps them.
        size_t n = out.data.size();
        while (n > 0 && out.data[n - 1] == 0) --n;
        out.text = std::string(out.data.begin(), out.data.begin() + long(n));
    }
    return KELOFF_OK;
}

int32_t Door::index(uint32_t stream, std::vector<keloff_idx> &out) {
    uint32_t count = 0;
    // The first call passes no array and only asks for the count, which sizes out for the second.
    int32_t rc = keloff_index(file_, stream, nullptr, 0, &count);
    if (rc != KELOFF_OK) return rc;
    out.resize(count);
    rc = keloff_index(file_, stream, out.data(), count, &count);
    // The second call rewrites count, so out is cut to the entries reported.
    if (rc == KELOFF_OK) out.resize(count);
    return rc;
}

// Prefers the format family's own code when it is nonzero, worded for this format and op;
// otherwise it describes rc.
std::string Door::failure(int32_t op, int32_t rc) const {
    int32_t fc = family_code();
    if (fc != 0) return std::to_string(fc) + " (" + keloff_family_strerror(info_.format, op, fc) + ")";
    return std::to_string(rc) + " (" + keloff_strerror(rc) + ")";
}

}  // namespace tool
