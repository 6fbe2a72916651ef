// The start of the file (an ID3v2 tag stepped over, the "fLaC" marker), the
// metadata blocks (STREAMINFO, Vorbis comments and pictures into the core
// tag builder, the other blocks stepped over), and the opening of the
// stream behind them (duration, first frame, byte rate).
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "core/id3v2.h"
#include "formats/flac/context.h"

namespace kl::flac {

namespace {

bool key_is(const uint8_t *p, uint32_t n, const char *key) {
    uint32_t k = uint32_t(std::strlen(key));
    if (n < k) return false;
    for (uint32_t i = 0; i < k; ++i) {
        uint8_t ch = p[i];
        if (ch >= 'a' && ch <= 'z') ch = uint8_t(ch - 32);
        if (ch != uint8_t(key[i])) return false;
    }
    return true;
}

// One comment "KEY=value": the first key that matches decides. A text slot
// keeps the first value; a number takes each one.
Status comment(Ctx &c, const uint8_t *p, uint32_t n) {
    Tags &t = c.tags;
    constexpr int kNone = -1;
    static const struct Key {
        const char *key;
        int text;    // TextSlot or kNone
        int number;  // NumberSlot or kNone
    } keys[] = {
        {"TITLE=", int(TextSlot::title), kNone},
        {"ARTIST=", int(TextSlot::artist), kNone},
        {"ALBUM=", int(TextSlot::album), kNone},
        {"ALBUMARTIST=", int(TextSlot::album_artist), kNone},
        {"ALBUM ARTIST=", int(TextSlot::album_artist), kNone},
        {"COMPILATION=", kNone, int(NumberSlot::compilation)},
        {"COMPOSER=", int(TextSlot::composer), kNone},
        {"GENRE=", int(TextSlot::genre), kNone},
        {"AUTHOR=", int(TextSlot::author), kNone},
        {"DATE=", int(TextSlot::date), int(NumberSlot::year)},
        {"TRACKNUMBER=", kNone, int(NumberSlot::track)},
        {"DISCNUMBER=", kNone, int(NumberSlot::disc)},
        {"LYRICIST=", int(TextSlot::writer), kNone},  // slot 7 holds the lyricist here
    };
    for (const Key &k : keys) {
        if (!key_is(p, n, k.key)) continue;
        const uint32_t klen = uint32_t(std::strlen(k.key));
        const uint8_t *v = p + klen;
        const uint32_t vn = n - klen;
        if (k.text != kNone) {
            Status st = t.set_text(TextSlot(k.text), KELOFF_TEXT_UTF8, v, vn, Keep::first);
            if (st == Status::nomem) return st;
        }
        if (k.number != kNone) {
            size_t used = 0;
            t.set_number(NumberSlot(k.number), leading_number(v, vn, &used));
            if (NumberSlot(k.number) == NumberSlot::track && used < vn && v[used] == '/')
                t.set_number_text(NumberSlot::track_total, v + used + 1, vn - used - 1);
        }
        return Status::ok;
    }
    return Status::ok;
}

// The Vorbis comment block. A comment that runs past the block ends it,
// keeping the comments before it (the block's own length is intact, so
// the walk goes on behind it).
Status vorbis_comments(Ctx &c, const uint8_t *body, uint32_t n) {
    Cursor r(body, n);
    uint32_t vendor = r.u32le();
    r.skip(vendor);
    uint32_t count = r.u32le();
    for (int32_t &x : c.tags.number) x = -1;
    c.has_tags = true;
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        uint32_t len = r.u32le();
        if (!r.ok() || len > r.remaining()) return Status::ok;
        Status st = comment(c, r.here(), len);
        if (st != Status::ok) return st;
        r.skip(len);
    }
    return Status::ok;
}

Status picture(Ctx &c, const uint8_t *body, uint32_t n) {
    if (c.tags.pictures_full()) return Status::ok;
    Cursor r(body, n);
    r.skip(4);          // picture type
    r.skip(r.u32be());  // MIME type
    r.skip(r.u32be());  // description
    r.skip(16);         // width, height, depth, colours
    uint32_t size = r.u32be();
    if (!r.ok() || size > r.remaining()) return Status::ok;  // the data must be in the block
    Status st = c.tags.add_picture(r.here(), size, true, ImageTest::leading_bytes);
    if (st != Status::ok) return st;
    c.has_tags = true;
    return Status::ok;
}

Status streaminfo(Ctx &c, const uint8_t *b) {
    Cursor r(b, kStreamInfoSize);
    uint32_t min_block = r.u16be(), max_block = r.u16be();
    uint32_t min_frame = r.u24be(), max_frame = r.u24be();
    uint64_t x = r.u64be();
    // Minimum and maximum block sizes may differ: a variable block size
    // stream, whose frames carry their first sample's number.
    sflacfd_info &i = c.info;
    i.min_block_size = min_block;
    i.max_block_size = max_block;
    i.min_frame_size = min_frame;
    i.sample_rate = uint32_t(x >> 44);
    i.channels = uint32_t(x >> 41 & 7) + 1;
    i.bits_per_sample = uint32_t(x >> 36 & 31) + 1;
    i.total_samples = x & 0xFFFFFFFFFull;
    if (max_frame == 0) max_frame = max_block * i.bits_per_sample * i.channels;
    i.max_frame_size = max_frame;
    std::memcpy(c.streaminfo, "fLaC\0\0\0\x22", 8);
    std::memcpy(c.streaminfo + 8, b, kStreamInfoSize);
    c.has_streaminfo = true;
    // The ring holds a frame and the next header, but never more than the
    // file itself can (a claimed 16 MiB frame in a small file allocates nothing).
    uint64_t need = uint64_t(max_frame) + kFrameTail;
    if (c.file_size > 0 && need > uint64_t(c.file_size)) need = uint64_t(c.file_size);
    if (ring_resize(c.fal, uint32_t(need)) != 0) return Status::nomem;
    return Status::ok;
}

}  // namespace

Status check_flac(Ctx &c) {
    uint8_t h[kId3v2HeaderSize];
    Id3v2Header id3;
    if (id3v2_header(h, ring_peek(c.fal, h, sizeof h), &id3) &&
        ring_skip(c.fal, uint64_t(kId3v2HeaderSize) + id3.size) != 0) {
        if (ring_failed(c.fal)) return Status::io;
        c.refusal = Refusal::no_marker;  // the tag runs past the end: nothing follows it
        return Status::malformed;
    }
    if (ring_read4(c.fal) != kMarker) {
        if (ring_failed(c.fal)) return Status::io;
        c.refusal = Refusal::no_marker;
        return Status::malformed;
    }
    return Status::ok;
}

Status parse_meta(Ctx &c) {
    // Metadata that stops for a failing callback is an error, never fewer
    // blocks (a tag or the STREAMINFO lost).
    bool cut = false;
    for (;;) {
        uint8_t h[4];
        if (ring_read(c.fal, h, 4) != 4) {
            cut = true;
            break;
        }
        const bool last = h[0] & 0x80;
        const uint32_t type = h[0] & 0x7F, len = uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
        int64_t here;
        if (ring_getpos(c.fal, &here) != 0) return Status::io;  // the reader cannot tell where the block is
        if (c.file_size > 0 && uint64_t(here) + len > uint64_t(c.file_size)) break;  // a block past the end
        if ((type == kStreamInfo || type == kVorbisComment || type == kPicture) && len > 0) {
            Owned<uint8_t> body(static_cast<uint8_t *>(kl::alloc(len)));
            if (!body) return Status::nomem;
            if (ring_read(c.fal, body.get(), len) != len) {
                cut = true;
                break;
            }
            Status st = Status::ok;
            // A STREAMINFO too short to hold its fields is not one.
            if (type == kStreamInfo) st = len >= kStreamInfoSize ? streaminfo(c, body.get()) : Status::ok;
            else if (type == kVorbisComment) st = vorbis_comments(c, body.get(), len);
            else st = picture(c, body.get(), len);
            if (st != Status::ok) return st;
        } else if (type == kInvalid) {
            break;  // the metadata ends here
        } else {
            // Padding, application, seek table, cue sheet and the reserved
            // types are stepped over, and so is any empty block (an empty
            // padding block or seek table is valid and may be followed by
            // more metadata).
            if (type == kSeekTable) c.info.seekable = 1;
            if (len > 0 && ring_skip(c.fal, len) != 0) {
                cut = true;
                break;
            }
        }
        if (last) break;
    }
    if (cut && ring_failed(c.fal)) return Status::io;
    return c.has_streaminfo ? Status::ok : Status::malformed;  // no STREAMINFO: no stream to read
}

Status open_stream(Ctx &c, int64_t duration_in) {
    if (ring_getsize(c.fal, &c.file_size) != 0) c.file_size = 0;  // unknown
    // Numbers not given by a comment stay unknown, also when the file holds
    // only pictures.
    c.tags.init();
    // An ID3v2 tag in front of the marker is read whole; what it gives
    // fills only what the file's own comments leave unset.
    Status st = id3v2_take(c.fal, c.file_size, &c.id3, &c.id3_size);
    if (st == Status::ok) st = check_flac(c);
    if (st == Status::ok) st = parse_meta(c);
    if (st != Status::ok) return st;
    if (c.id3) {
        id3v2_frames(c.tags, c.id3, c.id3_size, {Keep::first, false});
        if ((st = c.tags.status()) != Status::ok) return st;
        c.has_tags = c.has_tags || c.tags.any();
    }
    int64_t meta_end;
    if (ring_getpos(c.fal, &meta_end) != 0) return Status::io;
    if (duration_in) {
        c.info.duration = duration_in;
    } else if (c.info.total_samples && c.info.sample_rate) {
        c.info.duration = mul_div(int64_t(c.info.total_samples), 10000000, c.info.sample_rate);
    } else {
        Header last;
        if ((st = find_prev_frm(c, last_frame_search_start(c, meta_end), last)) != Status::ok) return st;
        c.info.duration = sample_time(c, end_sample(c, last));
        if (ring_setpos(c.fal, meta_end) != 0) return Status::io;
    }
    Header h;
    uint32_t len;
    if ((st = find_frm(c, h, &len)) != Status::ok) return st;
    if (ring_getpos(c.fal, &c.first_pos) != 0) return Status::io;
    if (c.info.duration <= 0) return Status::malformed;  // a stream without a sample rate has no timeline
    if (c.file_size >= 1) {
        // A short caller duration must not wrap the rate (seeking starts from it).
        int64_t avg = mul_div(c.file_size - c.first_pos, 10000000, c.info.duration);
        c.info.avg_bytes_per_second = avg > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(avg);
        c.info.seekable = 1;
    }
    c.info.codec = kCodecFlac;
    c.info.tags = c.has_tags ? &c.tags : nullptr;
    return Status::ok;
}

}  // namespace kl::flac
