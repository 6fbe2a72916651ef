// FLV tag headers over the caller's file (decoded by the shared element
// walk's FLV form): the forward step to the next tag of a type, and the resynchronising
// scan that finds a tag start at an arbitrary position.
#include <cstring>

#include "core/checked.h"
#include "core/cursor.h"
#include "core/walk.h"
#include "formats/flv/context.h"

namespace kl::flv {

namespace {

// A tag header as the shared walk decodes it.
void to_tag(const Element &e, sflvd_tag *t) {
    t->type = uint8_t(e.id);
    t->data_size = uint32_t(e.payload);
    t->timestamp = uint64_t(e.timestamp) * uint64_t(kMsTo100ns);
    t->stream_id = e.stream_id;
    t->position = e.start;
    t->found = 0;
}

constexpr int32_t kWindow = 2048;

}  // namespace

Status read_tag_at(const File &f, int64_t pos, sflvd_tag *tag) {
    if (pos < 0) return Status::malformed;
    if (!f.setpos(pos)) return Status::io;
    return read_header(f, pos, tag);
}

Status read_header(const File &f, int64_t pos, sflvd_tag *tag) {
    Element e;
    Status st = read_element(f, Form::flv, uint64_t(pos), UINT64_MAX, &e);
    if (st == Status::end) return short_read(f);
    if (st != Status::ok) return st;
    to_tag(e, tag);
    return Status::ok;
}

Status next_tag(const File &f, int64_t pos, uint8_t type, int32_t max_tags, int64_t end, sflvd_tag *tag,
                bool *cut) {
    if (cut) *cut = false;
    // Every step moves at least one header and trailer forward, so the walk
    // ends at `end` whatever the sizes say.
    for (int32_t n = 0; max_tags <= 0 || n < max_tags; ++n) {
        if (pos < 0 || pos >= end) return Status::end;
        Status s = read_tag_at(f, pos, tag);
        if (s == Status::end && cut) *cut = true;
        if (s != Status::ok) return s;
        if (type == 0 || tag->type == type) {
            tag->found = 1;
            return Status::ok;
        }
        pos = after(*tag);
    }
    return Status::end;
}

// The 11 bytes at `pos` from the window when they are in it, else from the
// file; false when the file ends before them (io_failed set when a read or
// positioning callback failed instead).
bool header_at(const File &f, const uint8_t *win, int64_t base, int32_t have, int64_t pos, int64_t end,
               uint8_t *h, bool *io_failed) {
    if (pos + int64_t(kHeaderSize) > end) return false;
    if (pos >= base && pos + int64_t(kHeaderSize) <= base + have) {
        std::memcpy(h, win + (pos - base), kHeaderSize);
        return true;
    }
    if (!f.setpos(pos)) {
        *io_failed = true;
        return false;
    }
    if (f.read_exact(h, kHeaderSize)) return true;
    *io_failed = f.failed();
    return false;
}

bool plausible(const uint8_t *h) {
    return (h[0] == kAudio || h[0] == kVideo || h[0] == kScript) && !h[8] && !h[9] && !h[10];
}

uint32_t size_of(const uint8_t *h) { return uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3]; }

Status scan_tag(const File &f, int64_t start, int64_t end, sflvd_tag *tag) {
    if (start < 0) start = 0;
    uint8_t win[kWindow];
    int64_t base = start;  // file position of win[0]
    int32_t have = 0;
    for (;;) {
        int64_t room = end - (base + have);
        int32_t want = room > kWindow - have ? kWindow - have : room > 0 ? int32_t(room) : 0;
        if (want > 0) {
            if (!f.setpos(base + have)) return Status::io;
            int32_t got = f.read(win + have, want);
            if (got < want && f.failed()) return Status::io;
            have += got;
            if (got < want) end = base + have;  // the file ends here
        }
        if (have < int32_t(kHeaderSize)) return Status::end;
        for (int32_t i = 0; i + int32_t(kHeaderSize) <= have; ++i) {
            const uint8_t *p = win + i;
            if ((p[0] != kAudio && p[0] != kVideo && p[0] != kScript) || p[8] || p[9] || p[10]) continue;
            uint32_t size = uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
            int64_t trailer = base + i + kHeaderSize + size;
            uint8_t t4[4];
            int64_t off = trailer - base;
            if (off + 4 <= have) {
                std::memcpy(t4, win + off, 4);
            } else {
                if (trailer + 4 > end) continue;
                if (!f.setpos(trailer)) return Status::io;
                if (!f.read_exact(t4, 4)) {
                    if (f.failed()) return Status::io;
                    continue;
                }
            }
            uint32_t prev = load_u32be(t4);
            bool ok = prev == size + kHeaderSize || prev == size + kHeaderSize + kTrailerSize;
            if (!ok) {
                // Writers that get PreviousTagSize wrong: two more tag
                // headers in a row (or the file's end) say it instead.
                int64_t next = trailer + kTrailerSize;
                uint8_t h[kHeaderSize];
                bool io_failed = false;
                if (next == end) {
                    ok = true;
                } else if (header_at(f, win, base, have, next, end, h, &io_failed) && plausible(h)) {
                    int64_t next2 = next + kHeaderSize + size_of(h) + kTrailerSize;
                    ok = next2 == end || (header_at(f, win, base, have, next2, end, h, &io_failed) && plausible(h));
                }
                if (io_failed) return Status::io;
            }
            if (ok) {
                Cursor c(p, kHeaderSize);
                Element e;
                if (read_element(c, Form::flv, uint64_t(base + i), UINT64_MAX, &e) != Status::ok) continue;
                to_tag(e, tag);
                tag->found = 1;
                return Status::ok;
            }
        }
        // Keep the last 10 bytes: a header may begin there.
        int32_t keep = int32_t(kHeaderSize) - 1;
        std::memmove(win, win + have - keep, size_t(keep));
        base += have - keep;
        have = keep;
        if (base + have >= end) return Status::end;
    }
}

bool is_video_key(uint8_t first_byte) {
    // Extended header: frame type in bits 6..4; classic: in the high nibble.
    if (first_byte & 0x80) return ((first_byte >> 4) & 7) == 1;
    return (first_byte >> 4) == 1;
}

}  // namespace kl::flv
