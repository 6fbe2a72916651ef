#include "core/id3v2.h"

#include <cstring>

#include "core/alloc.h"
#include "core/cursor.h"

namespace kl {

namespace {

// The frames of one tag, with the rules the family chose.
struct Reader {
    Tags &t;
    Id3v2Rules rules;

    // Texts and the genre follow the family's rule; the date and numbers
    // keep the first value found either way.
    void text(TextSlot s, uint32_t code, const uint8_t *p, size_t n) { t.set_text(s, code, p, n, rules.keep); }
    void first_text(TextSlot s, uint32_t code, const uint8_t *p, size_t n) { t.set_text(s, code, p, n, Keep::first); }
    void genre(uint32_t index) {
        if (index < kGenreCount) t.set_genre(index, rules.keep);
    }
    void picture(const uint8_t *p, size_t n) { t.add_picture(p, n, rules.copy_pictures); }

    void text_frame(const char *id, const uint8_t *v, uint32_t n);
    void picture_frame(const uint8_t *v, uint32_t n, bool v2);
};

// Synchsafe (version 4) or plain big-endian 32-bit value.
uint32_t frame_u32(const uint8_t *p, bool synchsafe) { return synchsafe ? synchsafe32(p) : load_u32be(p); }

void Reader::text_frame(const char *id, const uint8_t *v, uint32_t n) {
    if (n < 1) return;
    uint8_t enc = v[0];
    uint32_t code = enc <= 3 ? KELOFF_TEXT_8BIT + enc : KELOFF_TEXT_8BIT;
    const uint8_t *s = v + 1;
    uint32_t len = n - 1;
    // Trailing terminators are not part of the text: zero bytes in 8-bit
    // and UTF-8 texts, zero 16-bit units in UTF-16 ones (a unit's own zero
    // byte, as in "A" 41 00, belongs to the text).
    if (enc == 1 || enc == 2) {
        len &= ~1u;
        while (len >= 2 && s[len - 1] == 0 && s[len - 2] == 0) len -= 2;
    } else {
        while (len > 0 && s[len - 1] == 0) --len;
    }
    auto single_byte = enc == 0 || enc == 3;  // numbers are read from 8-bit and UTF-8 texts
    if (!std::strcmp(id, "TIT2")) text(TextSlot::title, code, s, len);
    else if (!std::strcmp(id, "TPE1")) text(TextSlot::artist, code, s, len);
    else if (!std::strcmp(id, "TPE2")) text(TextSlot::album_artist, code, s, len);
    else if (!std::strcmp(id, "TALB")) text(TextSlot::album, code, s, len);
    else if (!std::strcmp(id, "TCOM")) text(TextSlot::composer, code, s, len);
    else if (!std::strcmp(id, "TCON")) {
        if (single_byte && len >= 2 && s[0] == '(' && s[1] >= '0' && s[1] <= '9') {
            int32_t g = leading_number(s + 1, len - 1);
            if (g >= 0) genre(uint32_t(g));
        } else {
            text(TextSlot::genre, code, s, len);
        }
    } else if (!std::strcmp(id, "TDAT")) {
        first_text(TextSlot::date, code, s, len);
    } else if (single_byte && (!std::strcmp(id, "TYER") || !std::strcmp(id, "TDRC"))) {
        // The year, or version 4's recording time that starts with it.
        t.set_number_text(NumberSlot::year, s, len, Keep::first);
    } else if (single_byte && !std::strcmp(id, "TRCK")) {
        t.set_number_text(NumberSlot::track, s, len, Keep::first);
        const uint8_t *slash = static_cast<const uint8_t *>(std::memchr(s, '/', len));
        if (slash)
            t.set_number_text(NumberSlot::track_total, slash + 1, len - uint32_t(slash + 1 - s), Keep::first);
    } else if (single_byte && !std::strcmp(id, "TPOS")) {
        t.set_number_text(NumberSlot::disc, s, len, Keep::first);
    } else if (single_byte && !std::strcmp(id, "TCMP")) {
        t.set_number_text(NumberSlot::compilation, s, len, Keep::first);
    }
}

// APIC: encoding, MIME type (NUL-terminated), picture type, description
// (terminated per encoding), then the picture. Version 2 "PIC" has a
// 3-byte image format instead of the MIME type.
void Reader::picture_frame(const uint8_t *v, uint32_t n, bool v2) {
    Cursor r(v, n);
    uint8_t enc = r.u8();
    if (v2) {
        r.skip(3);
    } else {
        while (r.ok() && r.remaining() && r.u8() != 0) {
        }
    }
    r.u8();  // picture type
    bool wide = enc == 1 || enc == 2;
    while (r.ok() && r.remaining() >= (wide ? 2u : 1u)) {
        if (wide) {
            if (r.u16be() == 0) break;
        } else if (r.u8() == 0) {
            break;
        }
    }
    if (r.ok() && r.remaining() > 0) picture(r.here(), r.remaining());
}

// A header whose version and size bytes can be a tag's (so audio that merely
// begins "ID3" is not taken for one).
bool plausible(const uint8_t *h, const Id3v2Header &id3) {
    return id3.version >= 2 && id3.version <= 4 && id3.revision != 0xFF && ((h[6] | h[7] | h[8] | h[9]) & 0x80) == 0;
}

}  // namespace

void id3v2_frames(Tags &t, const uint8_t *data, size_t size, const Id3v2Rules &rules) {
    Id3v2Header h;
    if (!data || !id3v2_header(data, size, &h)) return;
    const uint8_t version = h.version;
    if (version < 2 || version > 4) return;
    // Offsets stay below 2^32: a larger input is read as its first 4 GiB.
    const uint32_t n = size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
    uint32_t end = h.size < n - kId3v2HeaderSize ? kId3v2HeaderSize + h.size : n;
    uint32_t at = kId3v2HeaderSize;
    if (version >= 3 && (h.flags & 0x40) && end - at >= 4) {  // extended header
        uint32_t ext = frame_u32(data + at, version == 4);
        // Version 3 counts the size field apart: 0xFFFFFFFF + 4 must not wrap.
        uint64_t skip = version == 4 ? ext : uint64_t(ext) + 4;
        if (skip > end - at) return;
        at += uint32_t(skip);
    }
    Reader reader{t, rules};
    const uint32_t header = version == 2 ? 6 : 10;
    while (end - at >= header) {
        char id[5] = {0, 0, 0, 0, 0};
        uint32_t fsize;
        if (version == 2) {
            std::memcpy(id, data + at, 3);
            fsize = uint32_t(data[at + 3]) << 16 | uint32_t(data[at + 4]) << 8 | data[at + 5];
        } else {
            std::memcpy(id, data + at, 4);
            fsize = frame_u32(data + at + 4, version == 4);
        }
        if (id[0] == 0) break;  // padding
        at += header;
        if (fsize > end - at) break;
        const uint8_t *v = data + at;
        // Version 2 frame ids map onto their version 3 forms.
        static const char *const kV2[][2] = {{"TT2", "TIT2"}, {"TP1", "TPE1"}, {"TP2", "TPE2"}, {"TAL", "TALB"},
                                            {"TCO", "TCON"}, {"TCM", "TCOM"}, {"TYE", "TYER"}, {"TDA", "TDAT"},
                                            {"TRK", "TRCK"}, {"TPA", "TPOS"}, {"TCP", "TCMP"}};
        if (version == 2)
            for (const auto &m : kV2)
                if (!std::strcmp(id, m[0])) std::memcpy(id, m[1], 5);
        if (id[0] == 'T')
            reader.text_frame(id, v, fsize);
        else if (!std::strcmp(id, "APIC") || (version == 2 && !std::strcmp(id, "PIC")))
            reader.picture_frame(v, fsize, version == 2);
        at += fsize;
    }
}

Status id3v2_take(Ring &r, int64_t file_size, uint8_t **bytes, uint32_t *size) {
    *bytes = nullptr;
    *size = 0;
    uint8_t h[kId3v2HeaderSize];
    Id3v2Header id3;
    ring_fill(r);
    if (ring_peek(r, h, sizeof h) != sizeof h || !id3v2_header(h, sizeof h, &id3) || !plausible(h, id3))
        return ring_failed(r) ? Status::io : Status::ok;
    int64_t at;
    if (ring_getpos(r, &at) != 0) return Status::io;
    // Header, frames and the footer a flag announces (at most 2^28 + 20 bytes).
    const uint32_t n = kId3v2HeaderSize + id3.size + ((id3.flags & 0x10) ? kId3v2HeaderSize : 0);
    if (file_size <= 0 || at > file_size || int64_t(n) > file_size - at) return Status::ok;  // not whole: stepped over elsewhere
    auto *p = static_cast<uint8_t *>(kl::alloc(n));
    if (!p) return Status::nomem;
    if (ring_read(r, p, n) != n) {
        kl::free(p);
        return ring_failed(r) ? Status::io : Status::ok;  // the file was shorter than its size said
    }
    *bytes = p;
    *size = n;
    return Status::ok;
}

}  // namespace kl
