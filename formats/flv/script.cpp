// onMetaData: the AMF0 script data of the first tag, read into the fixed
// metadata record through a key table and per-type value handlers.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "core/alloc.h"
#include "core/cursor.h"
#include "formats/flv/context.h"

namespace kl::flv {

namespace {

enum Amf : uint8_t {
    kNumber = 0,
    kBoolean = 1,
    kString = 2,
    kObject = 3,
    kMovieClip = 4,
    kNull = 5,
    kUndefined = 6,
    kReference = 7,
    kEcmaArray = 8,
    kObjectEnd = 9,
    kStrictArray = 10,
    kDate = 11,
    kLongString = 12,
};

// The limit holds where a property may be stored: a longer name there ends the parse. Names inside
// skipped values may have any length.
constexpr uint32_t kMaxName = 32;
// The test is depth > kMaxDepth, so level 16 is still read and level 17 ends the parse. This
// bounds the recursion that nested input can cause.
constexpr int kMaxDepth = 16;  // nested objects and arrays

enum class Handler : uint8_t { boolean, number, object, number_array };

// A value is stored only when its type byte equals `amf`; the handler then writes at `field`
// without a further check. A boolean entry must therefore point at a one-byte field and a number
// entry at a double.
struct Key {
    const char *name;
    uint8_t amf;
    Handler handler;
    size_t field;  // offset in sflvd_metadata
};

#define FIELD(f) offsetof(sflvd_metadata, f)
// The lookup ignores nesting: "filepositions" and "times" are found by the same search whether
// they stand inside "keyframes" or beside it. The object entry's offset is unused, since its
// members bring their own.
const Key kKeys[] = {
    {"hasKeyframes", kBoolean, Handler::boolean, FIELD(has_keyframes)},
    {"hasVideo", kBoolean, Handler::boolean, FIELD(has_video)},
    {"hasMetadata", kBoolean, Handler::boolean, FIELD(has_metadata)},
    {"hasCuePoints", kBoolean, Handler::boolean, FIELD(has_cue_points)},
    {"canSeekToEnd", kBoolean, Handler::boolean, FIELD(can_seek_to_end)},
    {"duration", kNumber, Handler::number, FIELD(duration)},
    {"lasttimestamp", kNumber, Handler::number, FIELD(lasttimestamp)},
    {"lastkeyframetimestamp", kNumber, Handler::number, FIELD(lastkeyframetimestamp)},
    {"filesize", kNumber, Handler::number, FIELD(filesize)},
    {"datasize", kNumber, Handler::number, FIELD(datasize)},
    {"videocodecid", kNumber, Handler::number, FIELD(videocodecid)},
    {"width", kNumber, Handler::number, FIELD(width)},
    {"height", kNumber, Handler::number, FIELD(height)},
    {"framerate", kNumber, Handler::number, FIELD(framerate)},
    {"videodatarate", kNumber, Handler::number, FIELD(videodatarate)},
    {"videosize", kNumber, Handler::number, FIELD(videosize)},
    {"audiocodecid", kNumber, Handler::number, FIELD(audiocodecid)},
    {"audiosize", kNumber, Handler::number, FIELD(audiosize)},
    {"audiodatarate", kNumber, Handler::number, FIELD(audiodatarate)},
    {"audiodelay", kNumber, Handler::number, FIELD(audiodelay)},
    {"keyframes", kObject, Handler::object, 0},
    {"filepositions", kStrictArray, Handler::number_array, FIELD(filepositions)},
    {"times", kStrictArray, Handler::number_array, FIELD(times)},
};
#undef FIELD

// Texts of onMetaData that land in the tag block (UTF-8 strings).
struct TextKey {
    const char *name;
    TextSlot slot;
};
const TextKey kTextKeys[] = {
    {"title", TextSlot::title},       {"artist", TextSlot::artist},     {"album", TextSlot::album},
    {"genre", TextSlot::genre},       {"author", TextSlot::author},     {"composer", TextSlot::composer},
    {"date", TextSlot::date},         {"creationdate", TextSlot::date},
};

// The name points into the tag body and has no terminating NUL, so the lengths must agree before
// the bytes are compared. The match is case-sensitive.
const Key *find_key(const uint8_t *name, uint32_t len) {
    for (const Key &k : kKeys)
        if (std::strlen(k.name) == len && std::memcmp(k.name, name, len) == 0) return &k;
    return nullptr;
}

// NaN and infinities become 0.0, so only finite numbers reach the record. The caller must make
// sure that eight bytes were there, before the call or through ok() after it.
double read_double(Cursor &c) {
    uint64_t bits = c.u64be();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return std::isfinite(d) ? d : 0.0;
}

// The marker is an empty name (00 00) followed by type 9. This only looks; the caller skips the
// three bytes.
bool at_object_end(const Cursor &c) {
    return c.remaining() >= 3 && c.here()[0] == 0 && c.here()[1] == 0 && c.here()[2] == kObjectEnd;
}

// Parses by recursion over its own copy of the cursor. Each value is stored as soon as it is read,
// so whatever came before a failure stays in the record. False means only that parsing cannot go
// on; status() tells whether memory was the cause.
class Parser {
public:
    Parser(Cursor c, sflvd_metadata *m, Tags *tags) : c_(c), m_(m), tags_(tags) {}

    // One property: name, type byte, value. False ends the parse.
    bool property(int depth) {
        uint32_t len = c_.u16be();
        if (!c_.ok() || len > kMaxName || !c_.need(len)) return false;
        const uint8_t *name = c_.here();
        c_.skip(len);
        uint8_t type = c_.u8();
        // 13 passes although the enum ends at 12; skip() then takes it as a value without payload.
        if (!c_.ok() || type > 13) return false;
        const Key *k = find_key(name, len);
        // A known key whose value has another type than its own is skipped
        // like any other value, not read as if it had the expected one.
        if (k && k->amf == type) return known(*k, depth);
        // Texts are taken from the top level only; a string inside a nested object is skipped, as
        // is every string when the caller passes no tag block.
        if (type == kString && depth == 0 && tags_) return text(name, len);
        return skip(type, depth);
    }

    Status status() const { return nomem_ ? Status::nomem : Status::ok; }
    Cursor &cursor() { return c_; }

private:
    bool text(const uint8_t *name, uint32_t len) {
        uint32_t n = c_.u16be();
        if (!c_.need(n)) return false;
        const uint8_t *v = c_.here();
        c_.skip(n);
        for (const TextKey &t : kTextKeys) {
            if (std::strlen(t.name) != len || std::memcmp(t.name, name, len) != 0) continue;
            // Only a lack of memory stops the parse; on other results of set_text the parse goes
            // on, as the cursor is already past the value.
            if (tags_->set_text(t.slot, KELOFF_TEXT_UTF8, v, n, Keep::first) == Status::nomem) {
                nomem_ = true;
                return false;
            }
            if (t.slot == TextSlot::date) tags_->set_number_text(NumberSlot::year, v, n, Keep::first);
        }
        return true;
    }

    bool known(const Key &k, int depth) {
        uint8_t *base = reinterpret_cast<uint8_t *>(m_);
        switch (k.handler) {
        case Handler::boolean: {
            uint8_t v = c_.u8();
            // Checked before the store, so a value cut off by the end of the body leaves the field
            // as it was.
            if (!c_.ok()) return false;
            base[k.field] = v;
            return true;
        }
        case Handler::number: {
            double d = read_double(c_);
            if (!c_.ok()) return false;
            std::memcpy(base + k.field, &d, sizeof d);
            return true;
        }
        case Handler::object: return object(depth + 1);
        case Handler::number_array: return number_array(k.field);
        }
        return false;
    }

    // Properties until 00 00 09, each stored through the key table.
    bool object(int depth) {
        if (depth > kMaxDepth) return false;
        while (c_.ok() && c_.remaining() > 0) {
            // This must come before property(), which would read 00 00 09 as an empty name with
            // type 9, skip no payload and carry on past the object's end.
            if (at_object_end(c_)) {
                c_.skip(3);
                return true;
            }
            if (!property(depth)) return false;
        }
        // The bytes ran out before the end marker.
        return false;
    }

    bool number_array(size_t field) {
        uint32_t count = c_.u32be();
        if (!c_.ok()) return false;
        // The array and its count are chosen by the same offset test, so they always belong
        // together.
        double **arr = field == offsetof(sflvd_metadata, filepositions) ? &m_->filepositions : &m_->times;
        uint32_t *n = field == offsetof(sflvd_metadata, filepositions) ? &m_->filepositions_count : &m_->times_count;
        kl::free(*arr);  // a second array of the same name replaces the first
        *arr = nullptr;
        *n = 0;
        // Each element takes 9 bytes, so the body bounds the allocation.
        uint32_t fit = uint32_t(c_.remaining() / 9);
        // The declared count is not relied on for the allocation: with 1000 declared and 27 bytes
        // left, fit is 3 and room for 3 doubles is made.
        uint32_t cap = count < fit ? count : fit;
        if (uint64_t(count) * sizeof(double) > 0x7FFFFFFF) return false;
        double *v = cap ? kl::alloc_array<double>(cap) : nullptr;
        if (cap && !v) {
            nomem_ = true;
            return false;
        }
        uint32_t got = 0;
        // The remaining() test covers the type byte and the double together, so read_double cannot
        // run short here. An element of another type ends the loop.
        while (got < cap && c_.remaining() >= 9 && c_.here()[0] == kNumber) {
            c_.skip(1);
            v[got++] = read_double(c_);
        }
        *arr = v;
        *n = got;
        // With fewer elements than declared the next property's place is unknown, so the parse
        // ends, but the numbers read so far are kept. An empty array succeeds with a null pointer
        // and count 0.
        return got == count;
    }

    // Steps over a value whose type byte is already consumed, storing nothing. Containers recurse
    // through skip_property or directly, one level deeper each time.
    bool skip(uint8_t type, int depth) {
        if (depth > kMaxDepth) return false;
        switch (type) {
        case kNumber: return c_.skip(8);
        case kBoolean: return c_.skip(1);
        case kString: return c_.skip(c_.u16be());
        case kObject: {
            while (c_.ok() && c_.remaining() > 0) {
                if (at_object_end(c_)) return c_.skip(3);
                if (!skip_property(depth + 1)) return false;
            }
            return false;
        }
        case kNull:
        case kUndefined: return true;
        case kReference: return c_.skip(2);
        case kEcmaArray: {
            uint32_t count = c_.u32be();
            for (uint32_t i = 0; i < count && c_.ok() && c_.remaining() > 0; ++i) {
                // The marker may come before the declared count is reached, and it may also be
                // absent after the last element; both are accepted, unlike for a plain object.
                if (at_object_end(c_)) break;
                if (!skip_property(depth + 1)) return false;
            }
            if (at_object_end(c_)) c_.skip(3);
            return c_.ok();
        }
        case kStrictArray: {
            uint32_t count = c_.u32be();
            for (uint32_t i = 0; i < count && c_.ok(); ++i) {
                uint8_t t = c_.u8();
                // Elements have no names, only a type byte and a value. Types without a known
                // payload are refused, since the next element could not be located. Each element
                // takes at least its type byte, so a huge count ends with the body.
                if (!c_.ok() || t > kLongString || t == kMovieClip || t == kObjectEnd) return false;
                if (!skip(t, depth + 1)) return false;
            }
            return c_.ok();
        }
        // An eight-byte double and a two-byte time zone.
        case kDate: return c_.skip(10);
        case kLongString: return c_.skip(c_.u32be());
        default: return true;  // MovieClip, object end, 13: no payload known
        }
    }

    bool skip_property(int depth) {
        uint32_t len = c_.u16be();
        if (!c_.skip(len)) return false;
        uint8_t type = c_.u8();
        if (!c_.ok() || type > 13) return false;
        return skip(type, depth);
    }

    Cursor c_;
    sflvd_metadata *m_;
    Tags *tags_;
    bool nomem_ = false;
};

}  // namespace

// The pointers are freed first, so the record must be zeroed before its first use. Afterwards it
// is all zero and can be cleared again.
void clear_metadata(sflvd_metadata *m) {
    kl::free(m->filepositions);
    kl::free(m->times);
    std::memset(m, 0, sizeof *m);
}

Status parse_metadata(const uint8_t *body, uint32_t size, sflvd_metadata *m, Tags *tags) {
    Cursor c(body, size);
    // A body that starts with another type is no error: the result is ok and the record stays
    // untouched.
    if (c.u8() != kString) return c.ok() ? Status::ok : Status::malformed;
    uint32_t len = c.u16be();
    if (len != 10 || !c.need(10) || std::memcmp(c.here(), "onMetaData", 10) != 0) return Status::malformed;
    c.skip(10);
    // The properties come in an ECMA array, or (some servers' recordings)
    // in a plain object: the same properties up to the end marker.
    uint8_t form = c.u8();
    if (form != kEcmaArray && form != kObject) return Status::malformed;
    // Done only once the header is accepted, so a rejected body leaves the earlier values in
    // place.
    clear_metadata(m);
    uint32_t count = form == kEcmaArray ? c.u32be() : UINT32_MAX;
    Parser p(c, m, tags);
    for (uint32_t i = 0; i < count && p.cursor().ok() && p.cursor().remaining() > 0; ++i) {
        if (form == kObject && at_object_end(p.cursor())) break;
        // Damage in a property ends the loop but is not reported; what was read before it counts.
        if (!p.property(0)) break;
    }
    // Only complete pairs count: 5 positions and 4 times give 4 key frames.
    m->keyframe_count = m->filepositions_count < m->times_count ? m->filepositions_count : m->times_count;
    return p.status();
}

}  // namespace kl::flv

namespace kl::flv {

namespace {

// A script tag's body, read whole: it must lie inside the file.
Status script_body(const File &f, const sflvd_tag &t, uint64_t file_size, Owned<uint8_t> *body) {
    // Reads from where the handle stands, which must be the first body byte.
    if (t.data_size < 1 || t.position + kHeaderSize + t.data_size > file_size) return Status::malformed;
    body->reset(static_cast<uint8_t *>(kl::alloc(t.data_size)));
    if (!*body) return Status::nomem;
    if (!f.read_exact(body->get(), int32_t(t.data_size))) return short_read(f, Status::malformed);
    return Status::ok;
}

// onMetaData is looked for this many tags in when the first tag is media
// (a recorder that writes it after the first frames).
constexpr int32_t kLateMetadataTags = 100;

}  // namespace

// `media_start` is written only when the first tag is a script tag; otherwise the caller's value
// stands.
Status load_metadata(const File &f, uint64_t first_tag, uint64_t file_size, sflvd_metadata *m, uint64_t *media_start,
                     Tags *tags) {
    sflvd_tag t;
    if (first_tag > uint64_t(INT64_MAX)) return Status::malformed;
    Status st = read_tag_at(f, int64_t(first_tag), &t);
    if (st != Status::ok) return st == Status::io ? st : Status::malformed;
    Owned<uint8_t> body;
    if (t.type != kScript) {
        clear_metadata(m);
        // Its values only: the media still starts at the first tag.
        sflvd_tag late;
        st = next_tag(f, after(t), kScript, kLateMetadataTags, int64_t(file_size), &late);
        if (st == Status::io) return st;
        // Finding no late script tag is a success with an empty record; only a failed callback is
        // an error.
        if (st != Status::ok || !f.setpos(int64_t(late.position) + kHeaderSize)) return f.failed() ? Status::io : Status::ok;
        st = script_body(f, late, file_size, &body);
        if (st == Status::nomem || st == Status::io) return st;
        // The late tag is optional, so a damaged one does not fail the load.
        if (st != Status::ok) return Status::ok;
        st = parse_metadata(body.get(), late.data_size, m, tags);
        return st == Status::nomem ? st : Status::ok;
    }
    st = script_body(f, t, file_size, &body);
    if (st != Status::ok) return st;
    *media_start = after(t);
    // The media start is already set here, so it holds even when the script data turns out
    // malformed.
    return parse_metadata(body.get(), t.data_size, m, tags);
}

}  // namespace kl::flv
