// Metadata: Content Description, Extended Content Description, Metadata and
// Metadata Library attributes, WM/Picture, the Language List and the
// language codes of the audio streams.
#include <cstring>

#include "core/checked.h"
#include "core/tags.h"
#include "core/text.h"
#include "formats/asf/context.h"

namespace kl::asf {

namespace {

// store() casts these values straight to TextSlot, so each must keep the numeric value of its
// TextSlot counterpart; reordering the list files text under the wrong tag.
enum Slot : uint8_t { kTitle, kAuthor, kAlbum, kGenre, kAlbumArtist, kLyricist, kComposer, kWriter, kRelease };
// Cast to NumberSlot in store(), hence the explicit values with a gap at 2, which no attribute in
// the table uses.
enum Number : uint8_t { kYear = 0, kTrack = 1, kPartOfSet = 3 };
enum Kind : uint8_t { kText, kNumber, kPicture };

struct Attribute {
    const char *name;
    bool prefix;  // the name only opens the attribute's (WM/OriginalReleaseTime, ...Year)
    Kind kind;
    // Read according to kind: a Slot for kText, a Number for kNumber, and ignored for kPicture.
    uint8_t index;
};

// The first match wins, so a prefix entry must come after any exact name that it would also cover.
// Names must be plain ASCII, because the comparison expects a zero high byte in each UTF-16 unit.
constexpr Attribute kAttributes[] = {
    {"WM/AlbumTitle", false, kText, kAlbum},
    {"WM/AlbumArtist", false, kText, kAlbumArtist},
    {"WM/Genre", false, kText, kGenre},
    {"WM/Year", false, kNumber, kYear},
    {"WM/PartOfSet", false, kNumber, kPartOfSet},
    {"WM/Picture", false, kPicture, 0},
    {"WM/OriginalLyricist", false, kText, kLyricist},
    {"WM/OriginalRelease", true, kText, kRelease},
    {"WM/Composer", false, kText, kComposer},
    {"WM/Writer", false, kText, kWriter},
    {"WM/TrackNumber", false, kNumber, kTrack},
};

// The attribute named by the UTF-16LE name (trailing NULs ignored), or null.
const Attribute *attribute_named(const uint8_t *p, uint32_t n) {
    n = utf16_trimmed(p, n);
    for (const Attribute &a : kAttributes) {
        uint32_t len = uint32_t(std::strlen(a.name));
        // n counts bytes and len counts characters, so n / 2 is compared. This also keeps the
        // reads below inside the name. "WM/OriginalReleaseTime" has 22 units and passes the
        // 18-character prefix entry, while an exact entry needs equal lengths.
        if (n / 2 < len || (!a.prefix && n / 2 != len)) continue;
        bool same = true;
        for (uint32_t i = 0; i < len && same; ++i) same = p[2 * i] == uint8_t(a.name[i]) && p[2 * i + 1] == 0;
        if (same) return &a;
    }
    return nullptr;
}

// A number stored as UTF-16 text (its leading decimal digits) or as a
// little-endian integer of up to four bytes; -1 when it is neither.
int32_t attribute_number(uint16_t type, const uint8_t *p, uint32_t n) {
    // Type 0 is the text form. Other types are not told apart: the length alone decides whether
    // the value can be an integer.
    if (type == 0) {
        uint8_t digits[32];
        size_t len = text_convert(TextForm::utf16le, p, n, TextForm::utf8, digits, sizeof digits);
        return leading_number(digits, len);
    }
    if (n > 4) return -1;
    uint32_t v = 0;
    // Assembled byte by byte, so neither alignment nor host byte order matters: the bytes 07 01
    // give 0x0107, or 263. An empty value gives 0.
    for (uint32_t i = 0; i < n; ++i) v |= uint32_t(p[i]) << (8 * i);
    // Values above INT32_MAX would turn negative in the result, so they become -1, which store()
    // drops.
    return v > uint32_t(INT32_MAX) ? -1 : int32_t(v);
}

// WM/Picture value: u8 type, u32 image size, MIME type and description
// (NUL-terminated UTF-16), the image.
void add_picture(FileCtx &c, const uint8_t *p, uint32_t n) {
    // The five bytes are the type and the size field, so this test has to come before the size is
    // loaded and before n - 5 is computed.
    if (c.meta.pictures_full() || n < 5) return;
    uint32_t size = load_u32le(p + 1);
    // The image may not reach back into the five-byte head. With n = 1000 and size = 900 it starts
    // at offset 100, found from the end without parsing the two strings.
    if (size == 0 || size > n - 5) return;
    // The MIME type and description come before the image, which ends the value.
    c.meta.add_picture(p + n - size, size, false, ImageTest::leading_bytes);
    c.meta_flag = 1;
}

// The stored type matters only for numbers; text is taken as UTF-16LE and pictures by their fixed
// layout, whatever the type says.
void store(FileCtx &c, const Attribute &a, uint16_t type, const uint8_t *v, uint32_t n) {
    switch (a.kind) {
    case kText:
        // Trimming first makes a value of nothing but NULs count as empty, so it neither replaces
        // a text nor sets meta_flag.
        n = utf16_trimmed(v, n);
        if (n == 0) return;
        c.meta.borrow_text(TextSlot(a.index), KELOFF_TEXT_UTF16LE, v, n);
        c.meta_flag = 1;
        return;
    case kNumber: {
        int32_t number = attribute_number(type, v, n);
        if (number >= 0) {
            c.meta.set_number(NumberSlot(a.index), number);
            c.meta_flag = 1;
        }
        return;
    }
    case kPicture:
        add_picture(c, v, n);
        return;
    }
}

// ISO 639-1 -> ISO 639-2/B, sorted by the two-letter code.
struct Language {
    char two[3];
    char three[4];
};
// assign_languages() scans the whole table and keeps the last match, so a two-letter code must
// appear only once.
constexpr Language kLanguages[] = {
    {"aa", "aar"}, {"ab", "abk"}, {"af", "afr"}, {"ak", "aka"}, {"am", "amh"}, {"an", "arg"}, {"ar", "ara"},
    {"as", "asm"}, {"av", "ava"}, {"ay", "aym"}, {"az", "aze"}, {"ba", "bak"}, {"be", "bel"}, {"bg", "bul"},
    {"bh", "bih"}, {"bi", "bis"}, {"bm", "bam"}, {"bn", "ben"}, {"bo", "tib"}, {"br", "bre"}, {"bs", "bos"},
    {"ca", "cat"}, {"ce", "che"}, {"ch", "cha"}, {"co", "cos"}, {"cr", "cre"}, {"cs", "cze"}, {"cu", "chu"},
    {"cv", "chv"}, {"cy", "wel"}, {"da", "dan"}, {"de", "ger"}, {"dv", "div"}, {"dz", "dzo"}, {"ee", "ewe"},
    {"el", "gre"}, {"en", "eng"}, {"eo", "epo"}, {"es", "spa"}, {"et", "est"}, {"eu", "baq"}, {"fa", "per"},
    {"ff", "ful"}, {"fi", "fin"}, {"fj", "fij"}, {"fo", "fao"}, {"fr", "fre"}, {"fy", "fry"}, {"ga", "gle"},
    {"gd", "gla"}, {"gl", "glg"}, {"gn", "grn"}, {"gu", "guj"}, {"gv", "glv"}, {"ha", "hau"}, {"he", "heb"},
    {"hi", "hin"}, {"ho", "hmo"}, {"hr", "scr"}, {"ht", "hat"}, {"hu", "hun"}, {"hy", "arm"}, {"hz", "her"},
    {"ia", "ina"}, {"id", "ind"}, {"ie", "ile"}, {"ig", "ibo"}, {"ii", "iii"}, {"ik", "ipk"}, {"io", "ido"},
    {"is", "ice"}, {"it", "ita"}, {"iu", "iku"}, {"ja", "jpn"}, {"jv", "jav"}, {"ka", "geo"}, {"kg", "kon"},
    {"ki", "kik"}, {"kj", "kua"}, {"kk", "kaz"}, {"kl", "kal"}, {"km", "khm"}, {"kn", "kan"}, {"ko", "kor"},
    {"kr", "kau"}, {"ks", "kas"}, {"ku", "kur"}, {"kv", "kom"}, {"kw", "cor"}, {"ky", "kir"}, {"la", "lat"},
    {"lb", "ltz"}, {"lg", "lug"}, {"li", "lim"}, {"ln", "lin"}, {"lo", "lao"}, {"lt", "lit"}, {"lu", "lub"},
    {"lv", "lav"}, {"mg", "mlg"}, {"mh", "mah"}, {"mi", "mao"}, {"mk", "mac"}, {"ml", "mal"}, {"mn", "mon"},
    {"mo", "mol"}, {"mr", "mar"}, {"ms", "may"}, {"mt", "mlt"}, {"my", "bur"}, {"na", "nau"}, {"nb", "nob"},
    {"nd", "nde"}, {"ne", "nep"}, {"ng", "ndo"}, {"nl", "dut"}, {"nn", "nno"}, {"no", "nor"}, {"nr", "nbl"},
    {"nv", "nav"}, {"ny", "nya"}, {"oc", "oci"}, {"od", "osd"}, {"oj", "oji"}, {"om", "orm"}, {"or", "ori"},
    {"os", "oss"}, {"pa", "pan"}, {"pi", "pli"}, {"pl", "pol"}, {"ps", "pus"}, {"pt", "por"}, {"qu", "que"},
    {"rm", "roh"}, {"rn", "run"}, {"ro", "rum"}, {"ru", "rus"}, {"rw", "kin"}, {"sa", "san"}, {"sc", "srd"},
    {"sd", "snd"}, {"se", "sme"}, {"sg", "sag"}, {"si", "sin"}, {"sk", "slo"}, {"sl", "slv"}, {"sm", "smo"},
    {"sn", "sna"}, {"so", "som"}, {"sq", "alb"}, {"sr", "scc"}, {"ss", "ssw"}, {"st", "sot"}, {"su", "sun"},
    {"sv", "swe"}, {"sw", "swa"}, {"ta", "tam"}, {"te", "tel"}, {"tg", "tgk"}, {"th", "tha"}, {"ti", "tir"},
    {"tk", "tuk"}, {"tl", "tgl"}, {"tn", "tsn"}, {"to", "ton"}, {"tr", "tur"}, {"ts", "tso"}, {"tt", "tat"},
    {"tw", "twi"}, {"ty", "tah"}, {"ug", "uig"}, {"uk", "ukr"}, {"ur", "urd"}, {"uz", "uzb"}, {"ve", "ven"},
    {"vi", "vie"}, {"vo", "vol"}, {"wa", "wln"}, {"wo", "wol"}, {"xh", "xho"}, {"yi", "yid"}, {"yo", "yor"},
    {"za", "zha"}, {"zh", "chi"}, {"zu", "zul"},
};

// The first letter goes in the lowest byte: "eng" becomes 0x676E65. The uint8_t casts stop a
// negative char from spreading into the upper bits.
uint32_t pack3(const char *s) { return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16; }

}  // namespace

uint32_t utf16_trimmed(const uint8_t *p, uint32_t n) {
    // Drops an odd last byte so that the loop tests whole units. Five bytes 41 00 00 00 00 shrink
    // to 4 and then to 2, keeping the zero high byte of the "A".
    n &= ~1u;
    while (n >= 2 && p[n - 2] == 0 && p[n - 1] == 0) n -= 2;
    return n;
}

// The text points into p without a copy, so those bytes must outlive t. The length is in bytes,
// not characters.
void set_utf16_text(keloff_text &t, const uint8_t *p, uint32_t n) {
    t.code = KELOFF_TEXT_UTF16LE;
    t.bytes = p;
    t.length = utf16_trimmed(p, n);
    t.reserved = 0;
}

Status parse_content_dsc(Cursor b, FileCtx &c) {
    uint16_t len[5];
    // All five lengths stand before the first string, so they are read up front; the strings then
    // follow in the same order.
    for (uint16_t &l : len) l = b.u16le();
    for (int i = 0; i < 5; ++i) {
        // Must precede here(), which is read for len[i] bytes. Fields already stored stay stored
        // when a later one is malformed.
        if (!b.need(len[i])) return Status::malformed;
        if (i < 2 && len[i] > 0) {  // title and author; rights, description and rating are not kept
            uint32_t n = utf16_trimmed(b.here(), len[i]);
            if (n) {
                c.meta.borrow_text(i == 0 ? TextSlot::title : TextSlot::artist, KELOFF_TEXT_UTF16LE, b.here(), n);
                c.meta_flag = 1;
            }
        }
        b.skip(len[i]);
    }
    return b.ok() ? Status::ok : Status::malformed;
}

// Handles two record layouts, chosen by ext_content; they differ in field order and in the width
// of the value length. Unknown names are stepped over, and attributes stored before a malformed
// record are kept.
Status parse_attributes(Cursor b, FileCtx &c, uint32_t count, bool ext_content) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t name_len, value_len;
        uint16_t type;
        if (ext_content) {
            name_len = b.u16le();
            if (!b.need(name_len)) return Status::malformed;
            const uint8_t *name = b.here();
            b.skip(name_len);
            type = b.u16le();
            value_len = b.u16le();
            if (!b.need(value_len)) return Status::malformed;
            if (const Attribute *a = attribute_named(name, name_len)) store(c, *a, type, b.here(), value_len);
        } else {
            // Since the stream number is skipped, an attribute tied to one stream lands in the
            // same file-wide metadata as the others.
            b.skip(2 + 2);  // language index, stream number
            name_len = b.u16le();
            type = b.u16le();
            value_len = b.u32le();
            // Here both lengths come before the name, whereas the other layout puts the type and
            // value length after it.
            if (!b.need(name_len)) return Status::malformed;
            const uint8_t *name = b.here();
            b.skip(name_len);
            if (!b.need(value_len)) return Status::malformed;
            if (const Attribute *a = attribute_named(name, name_len)) store(c, *a, type, b.here(), value_len);
        }
        // In both layouts the cursor still stands at the start of the value, because store() gets
        // only a pointer.
        b.skip(value_len);
        if (!b.ok()) return Status::malformed;
    }
    return Status::ok;
}

Status parse_language_list(Cursor b, FileCtx &c) {
    uint16_t count = b.u16le();
    if (!b.ok()) return Status::malformed;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t len = b.u8();
        if (!b.need(len)) return Status::malformed;
        // Entries beyond kMaxLanguages are stepped over but not kept. List order is preserved
        // because a stream's language_index refers to it.
        if (c.language_count < kMaxLanguages) set_utf16_text(c.languages[c.language_count++], b.here(), len);
        b.skip(len);
    }
    return Status::ok;
}

// Needs the language list and the streams to be filled in already. Without a list, the streams'
// language fields are left untouched.
void assign_languages(FileCtx &c) {
    if (c.language_count == 0 || c.audio_count == 0) return;
    for (uint32_t i = 0; i < c.stream_count; ++i) {
        Stream &s = c.streams[i];
        if (s.kind != SWMFD_KIND_AUDIO) continue;
        // Stays in place when the tag is too short, is not plain letters or is not in the table.
        s.language = pack3("und");
        // An index outside the kept list falls back to entry 0, which exists because
        // language_count is nonzero here.
        uint32_t li = s.language_index < c.language_count ? s.language_index : 0;
        const keloff_text &t = c.languages[li];
        if (t.length < 4) continue;
        // Setting bit 0x20 lowercases ASCII letters, so "EN-us" gives "en" and then "eng"; what
        // follows the first two letters is ignored.
        char two[2] = {char(t.bytes[0] | 0x20), char(t.bytes[2] | 0x20)};
        if (t.bytes[1] != 0 || t.bytes[3] != 0) continue;
        for (const Language &l : kLanguages)
            if (l.two[0] == two[0] && l.two[1] == two[1]) s.language = pack3(l.three);
    }
}

}  // namespace kl::asf
