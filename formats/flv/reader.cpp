// Frame delivery for one stream: the stream's tags in file order, AVC and
// HEVC frames in start-code form, sequence headers met on the way as
// parameter-set frames, AAC frames without their two header bytes. No
// allocation per frame except for a mid-stream sequence header.
#include <cstring>

#include "core/alloc.h"
#include "core/fourcc.h"
#include "formats/flv/context.h"
#include "core/nal.h"

namespace kl::flv {

namespace {

// What a tag holds for its stream.
enum class Kind : uint8_t {
    skip,    // nothing to deliver (sequence end, command frame, unknown form)
    plain,   // payload after `offset` header bytes, as stored
    nal,     // length-prefixed NAL units after `offset` header bytes
    config,  // a decoder configuration after `offset` header bytes
};

struct Frame {
    Kind kind = Kind::skip;
    uint32_t offset = 0;  // header bytes before the payload
    uint32_t form = 0;    // for config: 0 avcC, 1 hvcC
};

constexpr uint32_t kPeek = 8;

// The kind of a tag from its first body bytes.
Frame classify(const sflvd_stream &rec, const uint8_t *b, uint32_t n) {
    Frame f;
    if (n < 2) return f;
    if (rec.tag_type == kAudio) {
        if (rec.codec_tag == 0xFF) {
            // A sequence header met later is configuration, not a frame.
            if (b[1] == 1) f = {Kind::plain, 2, 0};
            return f;
        }
        return {Kind::plain, 1, 0};
    }
    if (b[0] & 0x80) {
        if (n < 5) return f;
        uint32_t tag = fcc_bytes(b + 1);
        if (tag != rec.codec_tag) return f;  // another track of a multitrack file
        bool nal = tag == fcc("hvc1") || tag == fcc("avc1");
        switch (b[0] & 0x0F) {
        case 0: return nal ? Frame{Kind::config, 5, tag == fcc("hvc1") ? 1u : 0u} : Frame{Kind::plain, 5, 0};
        case 1: return nal ? Frame{Kind::nal, 8, 0} : Frame{Kind::plain, 5, 0};
        case 3: return nal ? Frame{Kind::nal, 5, 0} : Frame{Kind::plain, 5, 0};
        default: return f;  // sequence end, metadata and forms not read here
        }
    }
    if ((b[0] >> 4) == 5) return f;  // video info / command frame
    uint32_t id = b[0] & 0x0F;
    if (id == 7 || id == 12) {
        if (n < 5) return f;
        if (b[1] == 0) return {Kind::config, 5, id == 12 ? 1u : 0u};
        if (b[1] == 1) return {Kind::nal, 5, 0};
        return f;
    }
    return {Kind::plain, 1, 0};
}

// The composition offset an AVC or HEVC frame's tag carries (signed 24
// bits, ms) in 100 ns: after the packet type (the classic header), or after
// the FourCC of a coded-frames packet (the extended one; its "X" form has
// none).
int64_t composition_offset(const Frame &f, const uint8_t *b, uint32_t n) {
    if (f.kind != Kind::nal) return 0;
    const bool extended = (b[0] & 0x80) != 0;
    if (extended && (b[0] & 0x0F) != 1) return 0;
    const uint32_t at = extended ? 5 : 2;
    if (n < at + 3) return 0;
    int32_t v = int32_t(uint32_t(b[at]) << 16 | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]));
    if (v & 0x800000) v -= 0x1000000;
    return int64_t(v) * kMsTo100ns;
}

bool moveto(Stream &s, int64_t p) {
    if (s.pos == p) return true;
    if (!s.file.setpos(p)) {
        s.pos = -1;
        return false;
    }
    s.pos = p;
    return true;
}

// Reads exactly n bytes; false on a short read (pos is then unknown).
bool sread(Stream &s, void *dst, uint32_t n) {
    if (n == 0) return true;
    if (n > 0x7FFFFFFF || !s.file.read_exact(dst, int32_t(n))) {
        s.pos = -1;
        return false;
    }
    s.pos += n;
    return true;
}

// The next tag of the stream's type from `p`, the handle after its header.
Status find(Stream &s, int64_t p, sflvd_tag *t) {
    int64_t end = int64_t(s.rec.end_pos);
    for (;;) {
        if (p < 0 || p + int64_t(kHeaderSize) > end) return Status::end;
        if (!moveto(s, p)) return Status::io;
        sflvd_tag tag;
        Status st = read_header(s.file, p, &tag);
        if (st != Status::ok) {
            s.pos = -1;
            return st == Status::io ? st : Status::end;
        }
        s.pos = p + kHeaderSize;
        tag.found = 1;
        if (tag.type == s.rec.tag_type) {
            *t = tag;
            return Status::ok;
        }
        p = after(tag);
    }
}

void prefetch(Stream &s, uint64_t *next) {
    s.has_next = find(s, after(s.cur), &s.next) == Status::ok;
    if (next) *next = s.has_next ? s.next.timestamp : s.cur.timestamp;
}

int32_t code(Status st) {
    switch (st) {
    case Status::ok: return SFLVD_OK;
    case Status::end: return SFLVD_END;
    case Status::nomem: return SFLVD_ERR_MEMORY;
    case Status::io: return SFLVD_ERR_OPEN;
    default: return SFLVD_ERR_FORMAT;
    }
}

// A callback failed while the current tag was read: the tag stays current,
// so a later call tries it again; nothing is delivered.
int32_t io_error(Stream &s, uint32_t *len) {
    s.advance = 0;
    s.pos = -1;
    *len = 0;
    return SFLVD_ERR_OPEN;
}

// A read of the current tag came up short: the file ends inside it (the
// stream ends there), or a read callback failed on the stream's handle,
// which is an I/O error and never the end.
int32_t stopped(Stream &s, uint32_t *len) {
    if (s.file.failed()) return io_error(s, len);
    *len = 0;
    s.has_cur = false;
    s.resume = int64_t(s.rec.end_pos);
    return SFLVD_END;
}

// Output size of the NAL units of the current tag: `payload` bytes at
// `payload_pos`. Length fields of 4 bytes keep the size; other widths are
// read field by field.
Status nal_size(Stream &s, int64_t payload_pos, uint32_t payload, uint32_t *out) {
    if (s.rec.nal_length_size == 4) {
        *out = payload;
        return Status::ok;
    }
    if (!moveto(s, payload_pos)) return Status::io;
    s.pos = -1;  // the source moves the handle
    nal::FileSource src{s.file};
    uint64_t made = 0;
    Status st = nal::length_prefixed_stream(src, payload, s.rec.nal_length_size, nullptr, 0, &made);
    // The source stops short when a read fails, or the file ends inside the tag,
    // or a skip fails inside the file.
    if (st == Status::io && !s.file.failed() && uint64_t(payload_pos) + payload > s.rec.end_pos) return Status::end;
    if (st != Status::ok) return st;
    if (made > 0x7FFFFFFF) return Status::malformed;
    *out = uint32_t(made);
    return Status::ok;
}

// A frame whose NAL units do not fill their tag (bytes too few for a length
// field at its end): that frame's error; the next call reads on. Told at
// the size query when lengths are read for it, else when the frame is read.
int32_t broken(Stream &s, uint32_t *len, uint64_t *next) {
    *len = 0;
    s.advance = 1;
    prefetch(s, next);
    return SFLVD_ERR_FORMAT;
}

}  // namespace

Status restart(Stream &s) {
    s.has_cur = s.has_next = false;
    s.advance = 1;
    s.pos = -1;
    s.resume = int64_t(s.rec.read_start);
    if (!moveto(s, int64_t(s.rec.read_start))) return Status::io;
    return Status::ok;
}

int32_t get_frm(Stream &s, uint8_t *buf, uint32_t cap, uint32_t *len, uint64_t *pts, uint64_t *next) {
    *len = 0;
    for (;;) {
        if (s.advance || !s.has_cur) {
            if (!s.advance && !s.has_cur) return SFLVD_ERR_HANDLE;
            if (s.has_next) {
                s.cur = s.next;
                s.has_next = false;
            } else {
                int64_t from = s.has_cur ? after(s.cur) : s.resume;
                Status st = find(s, from, &s.cur);
                if (st != Status::ok) {
                    // The search starts here again on the next call: after
                    // a failed callback it may succeed.
                    s.has_cur = false;
                    s.resume = from;
                    return code(st);
                }
            }
            s.has_cur = true;
            s.advance = 0;
        }
        const sflvd_tag &t = s.cur;
        int64_t body = int64_t(t.position) + kHeaderSize;
        uint8_t peek[kPeek];
        uint32_t np = t.data_size < kPeek ? t.data_size : kPeek;
        if (!moveto(s, body)) return io_error(s, len);
        if (!sread(s, peek, np)) return stopped(s, len);
        Frame f = classify(s.rec, peek, np);
        if (f.kind == Kind::skip || f.offset > t.data_size) {
            s.advance = 1;
            continue;
        }
        uint32_t payload = t.data_size - f.offset;
        int64_t ppos = body + f.offset;
        if (pts) *pts = t.timestamp;
        if (next) *next = t.timestamp;

        // The size the frame takes in the caller's buffer.
        uint32_t need = payload;
        Owned<uint8_t> record;
        if (f.kind == Kind::nal) {
            uint32_t ls = s.rec.nal_length_size;
            if (ls < 1 || ls > 4) {
                s.advance = 1;
                continue;
            }
            Status st = nal_size(s, ppos, payload, &need);
            if (st == Status::io) return io_error(s, len);
            if (st == Status::end) return stopped(s, len);
            if (st != Status::ok) return broken(s, len, next);
        } else if (f.kind == Kind::config) {
            if (t.position + kHeaderSize + t.data_size > s.rec.end_pos) return stopped(s, len);  // cut short
            record.reset(static_cast<uint8_t *>(kl::alloc(payload ? payload : 1)));
            if (!record) return SFLVD_ERR_MEMORY;
            if (!moveto(s, ppos)) return io_error(s, len);
            if (!sread(s, record.get(), payload)) return stopped(s, len);
            uint32_t ls = 0;
            if (config_to_annexb(f.form, record.get(), payload, nullptr, &need, &ls, nullptr, nullptr) != Status::ok) {
                s.advance = 1;  // a broken configuration is not a frame
                continue;
            }
        }
        *len = need;
        if (!buf) return SFLVD_OK;  // size query: the same tag comes again
        s.advance = 1;
        if (cap < need) {
            prefetch(s, next);
            return SFLVD_ERR_BUFFER;
        }
        switch (f.kind) {
        case Kind::plain:
            // The peeked bytes beyond the header are the payload's first.
            if (np > f.offset) std::memcpy(buf, peek + f.offset, np - f.offset);
            if (payload > np - f.offset && !sread(s, buf + (np - f.offset), payload - (np - f.offset)))
                return stopped(s, len);
            break;
        case Kind::nal: {
            if (!moveto(s, ppos)) return io_error(s, len);
            if (!sread(s, buf, payload)) return stopped(s, len);
            size_t made = 0;
            if (nal::length_prefixed_in_place(buf, payload, need, s.rec.nal_length_size, &made) != Status::ok ||
                made != need)
                return broken(s, len, next);
            *len = uint32_t(made);
            break;
        }
        case Kind::config: {
            uint32_t ls = 0;
            *len = need;
            if (config_to_annexb(f.form, record.get(), payload, buf, len, &ls, nullptr, nullptr) != Status::ok) {
                *len = 0;
                continue;
            }
            break;
        }
        case Kind::skip: break;
        }
        // Audio frames are all key frames; video ones by their tag's type.
        s.last_key = s.rec.tag_type == kAudio || is_video_key(peek[0]) ? 1 : 0;
        s.last_cto = composition_offset(f, peek, np);
        prefetch(s, next);
        return SFLVD_OK;
    }
}

}  // namespace kl::flv
