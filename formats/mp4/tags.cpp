// Metadata: the kept "udta" and "meta" payloads turned into the tag block
// (iTunes-style items and 3GPP boxes in one pass), embedded ID3v2, the
// QuickTime "keys" pass and the vendor recording tags of "smta".
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/alloc.h"
#include "core/id3v2.h"
#include "core/tags.h"
#include "formats/mp4/context.h"

namespace kl::mp4 {

namespace {

using Slot = TextSlot;
using Number = NumberSlot;

constexpr uint64_t k1904To1970 = 2082844800;

bool is_metadata(uint32_t type) {
    for (const char *t : {"clsf", "yrrc", "meta", "smta", "gnre", "perf", "kywd", "titl", "dscp", "cprt", "albm",
                          "auth", "loci", "rtng"})
        if (type == load_u32le(reinterpret_cast<const uint8_t *>(t))) return true;
    return false;
}

// The texts follow the builder's rule: a copy, two zero bytes behind it
// that the length does not count. A failed allocation leaves the entry as
// it was; the builder remembers it and get_tags reports it.
void set_text(Ctx &c, Slot s, uint32_t code, const uint8_t *p, size_t n, Keep keep = Keep::replace) {
    c.tags.set_text(s, code, p, n, keep);
}

void add_picture(Ctx &c, const uint8_t *p, size_t n) {
    c.tags.add_picture(p, n, false);  // points into the kept payload
}

void set_genre_number(Ctx &c, uint64_t number, uint32_t first) {
    // first: the number of the first name (1 for iTunes items, 0 for ID3v2).
    if (number < first || number - first >= kGenreCount) return;
    c.tags.set_genre(uint32_t(number - first));
}

// ---- the item scan -----------------------------------------------------------

struct Item {
    uint32_t type;
    const uint8_t *p;  // item start
    uint32_t size;
    bool has_data;     // a "data" child follows the 8-byte header
    uint32_t type_indicator;
    const uint8_t *value;  // at item + 24
    uint32_t value_len;
};

Item item_at(const uint8_t *p, uint32_t size) {
    Item it{};
    it.type = load_u32le(p + 4);
    it.p = p;
    it.size = size;
    if (size >= 24 && load_u32le(p + 12) == fcc("data")) {
        it.has_data = true;
        it.type_indicator = load_u32be(p + 16) & 0xFFFFFF;
        it.value = p + 24;
        it.value_len = size - 24;
    }
    return it;
}

// A QuickTime user-data text ("\xA9nam" and its kind without a "data"
// child): u16 text size, u16 language, the text. A Macintosh language code
// (below 0x400) means 8-bit text in a Mac code page, a packed ISO code UTF-8.
bool qt_text(const Item &it, const uint8_t **text, uint32_t *len, uint32_t *code) {
    if (it.has_data || (it.type & 0xFF) != 0xA9 || it.size < 12) return false;
    const uint32_t n = load_u16be(it.p + 8), language = load_u16be(it.p + 10);
    *text = it.p + 12;
    *len = n < it.size - 12 ? n : it.size - 12;
    *code = language < 0x400 ? KELOFF_TEXT_8BIT : KELOFF_TEXT_UTF8;
    return true;
}

// A text item: its "data" value (703), a QuickTime text, or a 3GPP string
// from offset 14 with a byte order mark deciding the code.
void text_item(Ctx &c, Slot dst, const Item &it, Keep keep) {
    if (keep == Keep::first && c.tags.has_text(dst)) return;
    if (it.has_data) {
        set_text(c, dst, KELOFF_TEXT_UTF8, it.value, it.value_len);
        return;
    }
    const uint8_t *text;
    uint32_t len, code;
    if (qt_text(it, &text, &len, &code)) {
        set_text(c, dst, code, text, len);
        return;
    }
    if (it.size < 14) return;
    const uint8_t *s = it.p + 14;
    uint32_t n = it.size - 14;
    // Only the two UTF-16 marks decide here (a UTF-8 mark stays in the text).
    if (n >= 2 && s[0] == 0xFE && s[1] == 0xFF)
        set_text(c, dst, KELOFF_TEXT_UTF16BE, s + 2, n - 2);
    else if (n >= 2 && s[0] == 0xFF && s[1] == 0xFE)
        set_text(c, dst, KELOFF_TEXT_UTF16LE, s + 2, n - 2);
    else
        set_text(c, dst, KELOFF_TEXT_UTF8, s, n);
}

void handle_item(Ctx &c, const Item &it) {
    Tags &t = c.tags;
    const uint32_t ty = it.type;
    auto is = [&](const char *name) { return ty == load_u32le(reinterpret_cast<const uint8_t *>(name)); };
    if (is("\xA9nam") || is("titl")) {
        text_item(c, Slot::title, it, Keep::first);
    } else if (is("\xA9" "ART") || is("perf") || is("auth")) {
        text_item(c, Slot::artist, it, Keep::first);
    } else if (is("\xA9" "alb") || is("albm")) {
        bool was_empty = !t.has_text(Slot::album);
        text_item(c, Slot::album, it, Keep::first);
        if (was_empty && is("albm") && !it.has_data && it.size > 14 && it.p[it.size - 1] != 0)
            t.set_number(Number::track, it.p[it.size - 1]);
    } else if (is("\xA9gen")) {
        text_item(c, Slot::genre, it, Keep::first);
    } else if (is("gnre")) {
        if (t.has_text(Slot::genre)) return;
        if (it.has_data && it.type_indicator == 0) {
            const uint8_t *v = it.value;
            uint32_t n = it.value_len;
            if (n == 0) return;
            if (n > 4) v += n - 4, n = 4;
            uint64_t number = 0;
            for (uint32_t i = 0; i < n; ++i) number = number << 8 | v[i];
            set_genre_number(c, number, 1);
        } else {
            text_item(c, Slot::genre, it, Keep::first);
        }
    } else if (is("aART")) {
        text_item(c, Slot::album_artist, it, Keep::replace);
    } else if (is("\xA9" "com")) {
        text_item(c, Slot::composer, it, Keep::replace);
    } else if (is("\xA9wrt")) {
        text_item(c, Slot::writer, it, Keep::replace);
    } else if (is("\xA9" "day")) {
        const uint8_t *text;
        uint32_t len, code;
        if (it.has_data)
            t.set_number_text(Number::year, it.value, it.value_len < 31 ? it.value_len : 31);
        else if (qt_text(it, &text, &len, &code))
            t.set_number_text(Number::year, text, len < 31 ? len : 31);
    } else if (is("yrrc")) {
        if (it.size >= 14) t.set_number(Number::year, load_u16be(it.p + 12));
    } else if (is("trkn")) {
        if (it.has_data && it.value_len >= 6) {
            t.set_number(Number::track, load_u16be(it.value + 2));
            t.set_number(Number::track_total, load_u16be(it.value + 4));
        }
    } else if (is("disk")) {
        if (it.has_data && it.value_len >= 4) t.set_number(Number::disc, load_u16be(it.value + 2));
    } else if (is("cpil")) {
        if (it.has_data && it.value_len >= 1) t.set_number(Number::compilation, it.value[0]);
    } else if (is("covr")) {
        if (it.has_data && it.value_len >= 32) add_picture(c, it.value, it.value_len);
    } else if (is("\xA9xyz")) {
        if (it.size >= 12 && copy_text(c.location, KELOFF_TEXT_UTF8, it.p + 12, it.size - 12) == Status::nomem)
            c.tags.nomem = true;
    } else if (is("ID32")) {
        if (it.size > 14) parse_id3v2(c, it.p + 14, it.size - 14);  // after the 3GPP header
    } else if (is("smta")) {
        get_qortags(c, it.p + 8, it.size - 8);
    }
}

// Walks items; "meta" (after its version/flags) and "ilst" are descended
// into, "hdlr" is skipped. Depth is bounded by the nesting of the bytes.
void scan(Ctx &c, const uint8_t *p, uint32_t n, int depth) {
    uint32_t at = 0;
    while (n - at >= 8) {
        uint32_t size = load_u32be(p + at);
        if (size < 8 || size > n - at) return;
        uint32_t type = load_u32le(p + at + 4);
        if (type == fcc("meta")) {
            if (size >= 12 && depth < 8) scan(c, p + at + 12, size - 12, depth + 1);
        } else if (type == fcc("ilst")) {
            if (depth < 8) scan(c, p + at + 8, size - 8, depth + 1);
        } else if (type != fcc("hdlr")) {
            handle_item(c, item_at(p + at, size));
        }
        at += size;
    }
}

// QuickTime metadata: "keys" names the "ilst" items by index.
void keys_pass(Ctx &c, const uint8_t *p, uint32_t n) {
    if (n >= 4 && load_u32be(p) == 0) p += 4, n -= 4;  // ISO "meta" with version/flags
    struct Key {
        const uint8_t *name;
        uint32_t len;
    };
    Key keys[64];
    uint32_t key_count = 0;
    uint32_t at = 0;
    while (n - at >= 8) {
        uint32_t size = load_u32be(p + at);
        if (size < 8 || size > n - at) return;
        uint32_t type = load_u32le(p + at + 4);
        const uint8_t *body = p + at + 8;
        uint32_t blen = size - 8;
        if (type == fcc("ID32")) {
            if (blen > 6) parse_id3v2(c, body + 6, blen - 6);
            return;
        }
        if (type == fcc("keys") && blen >= 8) {
            uint32_t count = load_u32be(body + 4), k = 8;
            key_count = 0;
            for (uint32_t i = 0; i < count && key_count < 64 && blen - k >= 8; ++i) {
                uint32_t ks = load_u32be(body + k);
                if (ks < 8 || ks > blen - k) break;
                bool mdta = load_u32le(body + k + 4) == fcc("mdta");
                keys[key_count++] = {mdta ? body + k + 8 : nullptr, mdta ? ks - 8 : 0};
                k += ks;
            }
        } else if (type == fcc("ilst")) {
            uint32_t k = 0;
            while (blen - k >= 8) {
                uint32_t is = load_u32be(body + k);
                if (is < 8 || is > blen - k) break;
                uint32_t index = load_u32be(body + k + 4);
                Item it = item_at(body + k, is);
                static const char kFps[] = "com.android.capture.fps";
                if (index >= 1 && index <= key_count && it.has_data && it.type_indicator == 23 && it.value_len >= 4 &&
                    keys[index - 1].len == 23 && std::memcmp(keys[index - 1].name, kFps, 23) == 0) {
                    c.capture_fps = load_u32be(it.value);
                    c.has_capture_fps = true;
                }
                k += is;
            }
        }
        at += size;
    }
}

}  // namespace

void creation_date(Ctx &c, uint64_t seconds_since_1904) {
    char date[32];
    std::memset(date, 0, sizeof date);
    smp4f_conv_date(seconds_since_1904, date);
    // An unconvertible time leaves an empty date (the entry is still there).
    set_text(c, Slot::date, KELOFF_TEXT_UTF8, reinterpret_cast<const uint8_t *>(date), strnlen(date, sizeof date));
    c.qortag.creation_ms = smp4f_conv_date_1970utc(seconds_since_1904);
    c.has_metadata = true;
}

int32_t on_udta(Ctx &c, File &f, const Box &b) {
    // Only the movie's own user data: a track's "udta" is left alone.
    if (c.building && b.start < c.trak_end) return 0;
    if (c.udta) return 0;
    uint32_t n;
    uint8_t *p = read_payload(c, f, b, &n);
    if (!p) return 0;  // read_payload has marked a failed allocation: create fails
    c.udta = p;
    c.udta_size = n;
    for (uint32_t at = 0; n - at >= 8;) {
        uint32_t size = load_u32be(p + at);
        if (is_metadata(load_u32le(p + at + 4))) c.has_metadata = true;
        if (size < 8 || size > n - at) break;
        at += size;
    }
    return 0;
}

int32_t on_meta(Ctx &c, File &f, const Box &b) {
    if (c.building && b.start < c.trak_end) return 0;
    if (c.meta) return 0;
    uint32_t n;
    uint8_t *p = read_payload(c, f, b, &n);
    if (!p) return 0;
    c.meta = p;
    c.meta_size = n;
    return 0;
}

// Embedded ID3v2 ("ID32" items and boxes): its texts replace what the items
// set, its pictures point into the kept payload.
void parse_id3v2(Ctx &c, const uint8_t *data, uint32_t size) { id3v2_frames(c.tags, data, size); }

void get_qortags(Ctx &c, const uint8_t *data, uint32_t size) {
    if (size <= 4) return;
    uint32_t at = 4;
    smp4fd_qortag &q = c.qortag;
    while (size - at >= 8) {
        uint32_t n = load_u32be(data + at);
        if (n < 8 || n > size - at) return;
        uint32_t type = load_u32le(data + at + 4);
        Cursor r(data + at + 8, n - 8);
        if (type == fcc("saut")) {
            q.saut = r.u32be();
            while (r.ok() && r.remaining() >= 2) {
                uint16_t e = r.u16be();
                if (e < 256) q.saut_low = e;
                else if ((e >> 8) == 1) q.saut_high_low = e & 0xFF;
            }
        } else if (type == fcc("scid")) {
            uint64_t v = r.u64be();
            if (r.ok()) q.scid = v;
        } else if (type == fcc("sclk")) {
            uint64_t v = r.u64be();
            if (r.ok()) q.sclk = v;
        } else if (type == fcc("srfr")) {
            uint32_t v = r.u32be();
            if (r.ok()) q.srfr = v & 0xFFFF;
        } else if (type == fcc("swtr")) {
            uint32_t v = r.u32be();
            if (r.ok()) q.swtr = v;
        }
        at += n;
    }
}

Status get_tags(Ctx &c) {
    for (int32_t &n : c.tags.number) n = -1;
    c.tags.clear_pictures();  // pictures point into the kept payloads: a new scan finds them again
    if (c.udta && c.udta_size > 8) scan(c, c.udta, c.udta_size, 0);
    if (c.meta && c.meta_size > 8) {
        scan(c, c.meta, c.meta_size, 0);
        keys_pass(c, c.meta, c.meta_size);
    }
    // Whatever was found is reported, also when no child type announced
    // metadata (an "ID32" box alone, for one).
    if (c.tags.any()) c.has_metadata = true;
    return c.tags.status();
}

void free_tags(Ctx &c) {
    c.tags.release();
    free_text(c.location);
    kl::free(c.udta);
    kl::free(c.meta);
    c.udta = c.meta = nullptr;
}

}  // namespace kl::mp4

using namespace kl::mp4;

extern "C" {

KELOFF_API void smp4f_conv_date(uint64_t seconds_since_1904, char out[32]) {
    if (!out || seconds_since_1904 > uint64_t(INT32_MAX) * 64) return;
    // Seconds from 1970, negative for the dates of 1904 to 1969 (which a
    // 32-bit time_t holds as well).
    const int64_t s = int64_t(seconds_since_1904) - int64_t(k1904To1970);
    std::time_t t = std::time_t(s);
    if (int64_t(t) != s) return;  // beyond a 32-bit time_t (after 2038 there)
    std::tm tm;
    if (!gmtime_r(&t, &tm)) return;
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%Y %m %d", &tm) == 0) return;
    std::memcpy(out, buf, 32);
}

KELOFF_API uint64_t smp4f_conv_date_1970utc(uint64_t seconds_since_1904) {
    // A time before 1970 (or past 2^64 ms) has no such count: 0, as for a
    // file that gives no creation time.
    uint64_t ms;
    if (seconds_since_1904 < k1904To1970 || !kl::mul(seconds_since_1904 - k1904To1970, uint64_t(1000), &ms)) return 0;
    return ms;
}

KELOFF_API int32_t smp4fd_get_tags(void *file) {
    Ctx *c = ctx_of(file);
    if (!c) return -1;
    return get_tags(*c) == kl::Status::ok ? 0 : SMP4FD_ERR_MEMORY;
}

KELOFF_API int32_t smp4fd_parse_id3v2(void *file, const uint8_t *data, uint32_t size) {
    Ctx *c = ctx_of(file);
    if (!c || !data) return -1;
    parse_id3v2(*c, data, size);
    return 0;
}

KELOFF_API int32_t smp4fd_get_qortags(void *file, const uint8_t *data, uint32_t size) {
    Ctx *c = ctx_of(file);
    if (!c || !data) return -1;
    get_qortags(*c, data, size);
    return 0;
}

KELOFF_API int32_t smp4fd_get_info_qortag(void *file, smp4fd_qortag *out) {
    Ctx *c = ctx_of(file);
    if (!c || !out) return -1;
    *out = c->qortag;
    return 0;
}

KELOFF_API int32_t smp4fd_get_udta(void *file, uint8_t *buf, uint32_t *size) {
    Ctx *c = ctx_of(file);
    if (!c || !size) return -1;
    *size = c->udta ? c->udta_size : 0;
    if (buf && c->udta) std::memcpy(buf, c->udta, c->udta_size);
    return 0;
}

KELOFF_API int32_t smp4fd_get_capture_fps(void *file, uint32_t *raw_float) {
    Ctx *c = ctx_of(file);
    if (!c || !raw_float || !c->has_capture_fps) return -1;
    *raw_float = c->capture_fps;
    return 0;
}

KELOFF_API int32_t smp4fd_get_location(void *file, keloff_text *out) {
    Ctx *c = ctx_of(file);
    if (!c || !out || !c->location.bytes) return -1;
    *out = c->location;
    return 0;
}
}
