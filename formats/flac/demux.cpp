// The FLAC demuxer: ID3v2 skip, metadata blocks (STREAMINFO, Vorbis
// comments, pictures), frames located by two consecutive headers that pass
// the quick test and the CRC-8, times from frame numbers, and an
// interpolating seek.
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "core/handle.h"
#include "core/ring.h"
#include "core/tags.h"
#include "keloff_flac.h"

namespace kl::flac {

namespace {

struct Ctx {
    ContextHead head;  // "DCLF", self
    Ring fal;
    sflacfd_info info;
    int64_t first_pos;
    keloff_tags tags;
    bool has_tags;
    uint8_t streaminfo[42];
    bool has_streaminfo;
    int64_t file_size;
    uint8_t *scratch;  // the ring's bytes, for scanning headers
    uint32_t scratch_size;
};

Ctx *ctx_of(void *h) { return context_of<Ctx>(h, SFLACFD_TAG); }

uint8_t crc8(const uint8_t *p, uint32_t n) {
    uint8_t c = 0;
    for (uint32_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = uint8_t(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

struct Header {
    uint64_t number;
    uint32_t rate_code, channels, size_code;
};

// The frame header at p (n bytes available): quick test on the first 32
// bits, then the coded frame number, the optional fields, the CRC-8 and the
// first subframe header.
bool parse_header(const uint8_t *p, uint32_t n, Header &h) {
    if (n < 6) return false;
    uint32_t w = load_u32be(p);
    if ((w >> 18) != 0x3FFE || (w >> 17 & 1)) return false;
    uint32_t bs = w >> 12 & 0xF, rate = w >> 8 & 0xF, chan = w >> 4 & 0xF, size = w >> 1 & 7;
    if (bs == 0 || rate == 15 || chan >= 11 || size == 3 || size == 7 || (w & 1)) return false;
    uint32_t at = 4;
    uint8_t lead = p[at++];
    uint32_t extra;
    uint64_t number;
    if (lead < 0x80) extra = 0, number = lead;
    else if ((lead & 0xE0) == 0xC0) extra = 1, number = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0) extra = 2, number = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0) extra = 3, number = lead & 0x07;
    else if ((lead & 0xFC) == 0xF8) extra = 4, number = lead & 0x03;
    else if ((lead & 0xFE) == 0xFC) extra = 5, number = lead & 0x01;
    else if (lead == 0xFE) extra = 6, number = 0;
    else return false;
    if (at + extra > n) return false;
    for (uint32_t i = 0; i < extra; ++i) {
        uint8_t b = p[at++];
        if ((b & 0xC0) != 0x80) return false;
        number = number << 6 | (b & 0x3F);
    }
    at += bs == 6 ? 1 : bs == 7 ? 2 : 0;
    at += rate == 12 ? 1 : (rate == 13 || rate == 14) ? 2 : 0;
    if (at + 2 > n) return false;
    if (crc8(p, at) != p[at]) return false;
    uint8_t sub = p[at + 1];
    uint32_t type = sub >> 1 & 0x3F;
    if ((sub & 0x80) || (type >= 2 && type <= 7) || (type & 0x30) == 0x10) return false;
    h = {number, rate, chan < 8 ? chan + 1 : 2, size};
    return true;
}

// Copies up to `want` of the ring's available bytes (after topping it up)
// into scratch; *all is set when that is everything available.
uint32_t window(Ctx &c, uint32_t want, bool *all) {
    uint32_t avail = ring_bytes_peek(c.fal);
    uint32_t n = avail < want ? avail : want;
    if (n > c.scratch_size) n = c.scratch_size;
    if (all) *all = n == avail;
    return ring_peek(c.fal, c.scratch, n);
}

// The next frame from the read position: 0 (reader at its start), 1 none.
// A frame is a header that passes both checks followed, within the ring,
// by the next such header of the same rate, channels and sample size (or
// by the end of the file).
int32_t find_frm(Ctx &c, Header &h, uint32_t *length) {
    // The window grows only while a frame needs it, so the cost per frame
    // follows the frame's size, not the ring's.
    uint32_t want = 4096;
    for (;;) {
        bool all = false;
        uint32_t n = window(c, want, &all);
        if (n == 0) return 1;
        const uint8_t *p = c.scratch;
        bool grow = false;
        for (uint32_t at = 0; at + 6 <= n; ++at) {
            if (p[at] != 0xFF || (p[at + 1] & 0xFE) != 0xF8 || !parse_header(p + at, n - at, h)) continue;
            if (at > 0) {  // the candidate first, so the window holds as much after it as it can
                ring_skip(c.fal, at);
                grow = true;
                break;
            }
            Header next;
            for (uint32_t k = 4; k + 6 <= n; ++k) {
                if (p[k] == 0xFF && (p[k + 1] & 0xFE) == 0xF8 && parse_header(p + k, n - k, next) &&
                    next.rate_code == h.rate_code && next.channels == h.channels && next.size_code == h.size_code) {
                    *length = k;
                    return 0;
                }
            }
            if (!all) {  // more bytes to look at: a larger window
                want = want > 0x40000000 ? want : want * 2;
                grow = true;
                break;
            }
            if (c.fal.eof) {  // the rest of the file is in the ring: the frame runs to its end
                *length = n;
                return 0;
            }
            // Longer than the ring can hold: not a frame; look further.
        }
        if (grow) continue;
        // Keep the last bytes in case a header straddles the window's end.
        uint32_t step = n > 16 ? n - 16 : n;
        if (!c.fal.eof && n <= 16) step = 1;
        ring_skip(c.fal, step);
        if (c.fal.eof && ring_available(c.fal) == 0) return 1;
        want = 4096;
    }
}

// The last frame: a header that passes both checks, scanning back from the
// end of the ring (filled from `from`); the reader is left at it.
int32_t find_prev_frm(Ctx &c, int64_t from, Header &h) {
    if (from < 0 || ring_setpos(c.fal, from) != 0) return -3;
    uint32_t n = window(c, c.scratch_size, nullptr);
    for (uint32_t at = n >= 6 ? n - 6 : 0; n >= 6; --at) {
        if (c.scratch[at] == 0xFF && (c.scratch[at + 1] & 0xFE) == 0xF8 && parse_header(c.scratch + at, n - at, h)) {
            ring_skip(c.fal, at);
            return 0;
        }
        if (at == 0) break;
    }
    return -3;
}

// Where the search for the last frame starts: a frame's length before the
// end of the file, or the first byte that can hold a frame. -1 when the
// file size is unknown (the end cannot be found then).
int64_t last_frame_search_start(const Ctx &c, int64_t earliest) {
    if (c.file_size < 1) return -1;
    int64_t from = c.file_size - int64_t(c.info.max_frame_size);
    return from < earliest ? earliest : from;
}

int64_t frame_time(const Ctx &c, uint64_t number) {
    if (c.info.sample_rate == 0) return 0;
    return mul_div(int64_t(number) * int64_t(c.info.max_block_size), 10000000, c.info.sample_rate);
}

// ---- metadata ------------------------------------------------------------------

enum Slot { kTitle = 0, kArtist, kAlbum, kGenre, kAlbumArtist, kAuthor, kComposer, kLyricist, kDate };
enum Number { kYear = 0, kTrack, kTrackTotal, kDisc, kCompilation };

int32_t leading_number(const uint8_t *p, uint32_t n, uint32_t *used) {
    int64_t v = 0;
    uint32_t i = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
        v = v * 10 + (p[i] - '0');
        if (v > INT32_MAX) v = INT32_MAX;
    }
    if (used) *used = i;
    return i ? int32_t(v) : -1;
}

void set_text(keloff_text &t, const uint8_t *p, uint32_t n) {
    if (t.bytes) return;  // the first one stays
    auto *copy = static_cast<uint8_t *>(kl::alloc(size_t(n) + 1));
    if (!copy) return;
    if (n) std::memcpy(copy, p, n);
    copy[n] = 0;
    t = {KELOFF_TEXT_UTF8, n, copy, 0};
}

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

void comment(Ctx &c, const uint8_t *p, uint32_t n) {
    keloff_tags &t = c.tags;
    struct Key {
        const char *key;
        int slot;     // text slot or -1
        int number;   // number or -1
    } keys[] = {{"TITLE=", kTitle, -1},        {"ARTIST=", kArtist, -1},       {"ALBUM=", kAlbum, -1},
                {"ALBUMARTIST=", kAlbumArtist, -1}, {"ALBUM ARTIST=", kAlbumArtist, -1},
                {"COMPILATION=", -1, kCompilation}, {"COMPOSER=", kComposer, -1}, {"GENRE=", kGenre, -1},
                {"AUTHOR=", kAuthor, -1},      {"DATE=", kDate, kYear},        {"TRACKNUMBER=", -1, kTrack},
                {"DISCNUMBER=", -1, kDisc},    {"LYRICIST=", kLyricist, -1}};
    for (const Key &k : keys) {
        if (!key_is(p, n, k.key)) continue;
        uint32_t kl_ = uint32_t(std::strlen(k.key));
        const uint8_t *v = p + kl_;
        uint32_t vn = n - kl_;
        if (k.slot >= 0) set_text(t.text[k.slot], v, vn);
        if (k.number >= 0) {
            uint32_t used = 0;
            t.number[k.number] = leading_number(v, vn, &used);
            if (k.number == kTrack && used < vn && v[used] == '/')
                t.number[kTrackTotal] = leading_number(v + used + 1, vn - used - 1, nullptr);
        }
        return;
    }
}

// The Vorbis comment block (`body`, `n` bytes): 0, or -1 when a comment
// runs past the block.
int32_t vorbis_comments(Ctx &c, const uint8_t *body, uint32_t n) {
    Cursor r(body, n);
    uint32_t vendor = r.u32le();
    r.skip(vendor);
    uint32_t count = r.u32le();
    for (int32_t &x : c.tags.number) x = -1;
    c.has_tags = true;
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        uint32_t len = r.u32le();
        if (!r.ok() || len > r.remaining()) return -1;
        comment(c, r.here(), len);
        r.skip(len);
    }
    return 0;
}

int32_t picture(Ctx &c, const uint8_t *body, uint32_t n) {
    keloff_tags &t = c.tags;
    if (t.picture_count >= KELOFF_TAG_PICTURES) return 0;
    Cursor r(body, n);
    r.skip(4);
    r.skip(r.u32be());  // MIME type
    r.skip(r.u32be());  // description
    r.skip(16);
    uint32_t size = r.u32be();
    if (!r.ok() || size > r.remaining()) return 0;  // the data must be in the block
    auto *copy = static_cast<uint8_t *>(kl::alloc(size ? size : 1));
    if (!copy) return -2;
    std::memcpy(copy, r.here(), size);
    uint32_t format = image_format(copy, size);
    if (format == KELOFF_IMAGE_OTHER && size >= 3 && std::memcmp(copy, "GIF", 3) == 0) format = KELOFF_IMAGE_GIF;
    if (format == KELOFF_IMAGE_OTHER && size >= 2 && copy[0] == 0xFF && copy[1] == 0xD8) format = KELOFF_IMAGE_JPEG;
    if (format == KELOFF_IMAGE_OTHER && size >= 2 && copy[0] == 'B' && copy[1] == 'M') format = KELOFF_IMAGE_BMP;
    t.picture[t.picture_count++] = {copy, size, format};
    c.has_tags = true;
    return 0;
}

int32_t streaminfo(Ctx &c, const uint8_t *b) {
    Cursor r(b, 34);
    uint32_t min_block = r.u16be(), max_block = r.u16be();
    uint32_t min_frame = r.u24be(), max_frame = r.u24be();
    uint64_t x = r.u64be();
    if (min_block != max_block) return -6;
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
    std::memcpy(c.streaminfo + 8, b, 34);
    c.has_streaminfo = true;
    // The ring holds a frame and the next header, but never more than the
    // file itself can (a claimed 16 MiB frame in a small file allocates nothing).
    uint64_t need = uint64_t(max_frame) + 13;
    if (c.file_size > 0 && need > uint64_t(c.file_size)) need = uint64_t(c.file_size);
    if (ring_resize(c.fal, uint32_t(need)) != 0) return -2;
    auto *s = static_cast<uint8_t *>(kl::alloc(c.fal.size));
    if (!s) return -2;
    kl::free(c.scratch);
    c.scratch = s;
    c.scratch_size = c.fal.size;
    return 0;
}

int32_t parse_meta(Ctx &c) {
    for (;;) {
        uint8_t h[4];
        if (ring_read(c.fal, h, 4) != 4) break;
        bool last = h[0] & 0x80;
        uint32_t type = h[0] & 0x7F, len = uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
        int64_t here;
        if (ring_getpos(c.fal, &here) != 0) break;  // the reader cannot tell where the block is
        if (c.file_size > 0 && uint64_t(here) + len > uint64_t(c.file_size)) break;  // a block past the end
        if ((type == 0 || type == 4 || type == 6) && len > 0) {
            Owned<uint8_t> body(static_cast<uint8_t *>(kl::alloc(len)));
            if (!body) return -2;
            if (ring_read(c.fal, body.get(), len) != len) break;
            int32_t rc = 0;
            // A STREAMINFO too short to hold its fields is not one. A damaged
            // comment block keeps the comments before the damage; the block's
            // length is intact, so the walk goes on behind it.
            if (type == 0) rc = len >= 34 ? streaminfo(c, body.get()) : 0;
            else if (type == 4) vorbis_comments(c, body.get(), len);
            else rc = picture(c, body.get(), len);
            if (rc != 0) return rc;
        } else if (type == 127) {
            break;  // invalid: the metadata ends here
        } else {
            // Padding, application, seek table, cue sheet and the reserved
            // types are stepped over, and so is any empty block (an empty
            // padding block or seek table is valid and may be followed by
            // more metadata).
            if (type == 3) c.info.seekable = 1;
            if (len > 0 && ring_skip(c.fal, len) != 0) break;
        }
        if (last) break;
    }
    return c.has_streaminfo ? 0 : -3;  // no STREAMINFO: no stream to read
}

int32_t check_flac(Ctx &c) {
    uint8_t h[10];
    if (ring_peek(c.fal, h, 10) >= 3 && std::memcmp(h, "ID3", 3) == 0) {
        uint32_t size = uint32_t(h[6] & 0x7F) << 21 | uint32_t(h[7] & 0x7F) << 14 | uint32_t(h[8] & 0x7F) << 7 |
                        (h[9] & 0x7F);
        ring_skip(c.fal, 10 + uint64_t(size));
    }
    if (ring_read4(c.fal) != 0x664C6143 /* fLaC */) return -5;
    return 0;
}

void destroy(Ctx *c) {
    for (keloff_text &t : c->tags.text) kl::free(const_cast<uint8_t *>(t.bytes));
    for (uint32_t i = 0; i < c->tags.picture_count; ++i) kl::free(const_cast<uint8_t *>(c->tags.picture[i].bytes));
    kl::free(c->scratch);
    ring_delete(c->fal);
    clear_head(c);
    kl::free(c);
}

int32_t create(Ctx &c, const keloff_io *io, int64_t duration_in) {
    int32_t rc = ring_create(c.fal, io, KELOFF_OPEN_BUFFERED, 4096, kRingPiece);
    if (rc == -4) return -4;
    if (rc == -1) return -2;
    if (ring_getsize(c.fal, &c.file_size) != 0) c.file_size = 0;  // unknown
    // Numbers not given by a comment stay unknown, also when the file holds
    // only pictures.
    for (int32_t &x : c.tags.number) x = -1;
    c.scratch_size = c.fal.size;
    c.scratch = static_cast<uint8_t *>(kl::alloc(c.scratch_size));
    if (!c.scratch) return -2;
    if ((rc = check_flac(c)) != 0 || (rc = parse_meta(c)) != 0) return rc;
    int64_t meta_end;
    if (ring_getpos(c.fal, &meta_end) != 0) return -3;
    if (duration_in) {
        c.info.duration = duration_in;
    } else if (c.info.total_samples && c.info.sample_rate) {
        c.info.duration = mul_div(int64_t(c.info.total_samples), 10000000, c.info.sample_rate);
    } else {
        Header last;
        if (find_prev_frm(c, last_frame_search_start(c, meta_end), last) != 0) return -3;
        c.info.duration = frame_time(c, last.number + 1);
        ring_setpos(c.fal, meta_end);
    }
    Header h;
    uint32_t len;
    if (find_frm(c, h, &len) != 0 || ring_getpos(c.fal, &c.first_pos) != 0) return -3;
    if (c.info.duration <= 0) return -3;  // a stream without a sample rate has no timeline
    if (c.file_size >= 1) {
        // A short caller duration must not wrap the rate (seeking starts from it).
        int64_t avg = mul_div(c.file_size - c.first_pos, 10000000, c.info.duration);
        c.info.avg_bytes_per_second = avg > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(avg);
        c.info.seekable = 1;
    }
    c.info.codec = 0xF1AC;
    c.info.tags = c.has_tags ? &c.tags : nullptr;
    return 0;
}

int32_t get_frm(Ctx &c, uint8_t *buf, uint32_t capacity, uint32_t *length, int64_t *time, int64_t *end) {
    Header h;
    uint32_t len;
    if (find_frm(c, h, &len) != 0) return 1;
    if (length) *length = len;
    if (time) *time = frame_time(c, h.number);
    if (end) *end = frame_time(c, h.number + 1);
    if (!buf) return 0;
    if (len > c.info.max_frame_size) {
        ring_skip(c.fal, len);
        return -7;
    }
    if (len > capacity) return -4;  // not consumed
    uint32_t got = ring_read(c.fal, buf, len);
    if (length) *length = got;
    return got ? 0 : 1;
}

int32_t seek(Ctx &c, int64_t target, int64_t *time_out) {
    if (target < 0) target = 0;
    const sflacfd_info &i = c.info;
    if (!i.sample_rate || !i.max_block_size) return -3;
    Header last;
    if (find_prev_frm(c, last_frame_search_start(c, c.first_pos), last) != 0) return -3;
    int64_t last_pos;
    if (ring_getpos(c.fal, &last_pos) != 0) return -3;
    // A target beyond the last frame seeks to the last frame.
    int64_t F = mul_div(target, i.sample_rate, 10000000) / i.max_block_size;
    if (F > int64_t(last.number)) F = int64_t(last.number);
    const int64_t B = int64_t(i.avg_bytes_per_second) * i.max_block_size / i.sample_rate;
    int64_t lo_n = 0, lo_pos = c.first_pos, hi_n = int64_t(last.number), hi_pos = c.file_size;
    // Every probe lies between the first and the last frame, so each one
    // finds a frame; products of file values go through 128 bits.
    auto clamp = [&](int64_t p) { return p < c.first_pos ? c.first_pos : p > last_pos ? last_pos : p; };
    int64_t estimate = mul_div(F, B, 1);
    int64_t pos = estimate > last_pos - c.first_pos ? last_pos : c.first_pos + estimate;
    int64_t N = int64_t(last.number), at = last_pos;  // the frame the reader is left at
    for (int guard = 0; guard < 64; ++guard) {
        ring_setpos(c.fal, clamp(pos));
        Header h;
        uint32_t len;
        if (find_frm(c, h, &len) != 0) break;
        ring_getpos(c.fal, &pos);
        N = int64_t(h.number), at = pos;
        if ((F > N ? F - N : N - F) < 2) break;
        int64_t step;
        if (N >= F) {
            step = N > lo_n ? mul_div(pos - lo_pos, F - N, N - lo_n) : 0;
            if (N < hi_n) hi_n = N, hi_pos = pos;
        } else {
            step = hi_n > N ? mul_div(hi_pos - pos, F - N, hi_n - N) : 0;
            if (N > lo_n) lo_n = N, lo_pos = pos;
        }
        if (step == 0) break;
        pos += step;
    }
    ring_setpos(c.fal, at);
    // Walk the last frames to the target frame (the interpolation stops
    // within two frames of it).
    for (int k = 0; k < 4 && N < F; ++k) {
        Header h;
        uint32_t len;
        if (find_frm(c, h, &len) != 0) break;
        N = int64_t(h.number);
        if (N >= F) break;
        ring_skip(c.fal, len);
        N = int64_t(h.number) + 1;
    }
    if (time_out) *time_out = frame_time(c, uint64_t(N));
    return 0;
}

}  // namespace

}  // namespace kl::flac

using namespace kl::flac;

extern "C" {

KELOFF_API void *sflacfd_create(const keloff_io *io, const int64_t *duration_in, sflacfd_info *info, int32_t *err) {
    int32_t local;
    int32_t *e = err ? err : &local;
    if (info) std::memset(info, 0, sizeof *info);
    Ctx *c = kl::alloc_zeroed<Ctx>();
    if (!c) {
        *e = -2;
        return nullptr;
    }
    kl::set_head(c, SFLACFD_TAG);
    int32_t rc = create(*c, io, duration_in ? *duration_in : 0);
    if (rc != 0) {
        destroy(c);
        *e = rc;
        return nullptr;
    }
    if (info) *info = c->info;
    *e = 0;
    return c;
}

KELOFF_API void sflacfd_delete(void *handle) {
    if (Ctx *c = ctx_of(handle)) destroy(c);
}

KELOFF_API int32_t sflacfd_get_info(void *handle, sflacfd_info *info) {
    Ctx *c = ctx_of(handle);
    if (!c || !info) return -1;
    *info = c->info;
    return 0;
}

KELOFF_API int32_t sflacfd_get_fmt(void *handle, uint8_t *buffer, uint32_t *length) {
    Ctx *c = ctx_of(handle);
    if (!c) return -1;
    if (length) *length = 42;
    if (buffer) std::memcpy(buffer, c->streaminfo, 42);
    return 0;
}

KELOFF_API int32_t sflacfd_get_frm(void *handle, uint8_t *buffer, uint32_t capacity, uint32_t *length,
                                   int64_t *time, int64_t *end_time) {
    Ctx *c = ctx_of(handle);
    if (!c) return -1;
    if (length) *length = 0;
    return get_frm(*c, buffer, capacity, length, time, end_time);
}

KELOFF_API int32_t sflacfd_seek(void *handle, const int64_t *target, int64_t *time_out) {
    Ctx *c = ctx_of(handle);
    if (!c || !target) return -1;
    return seek(*c, *target, time_out);
}

KELOFF_API int32_t sflacfd_check_flac(void *handle) {
    Ctx *c = ctx_of(handle);
    return c ? check_flac(*c) : -1;
}

KELOFF_API int32_t sflacfd_parse_meta(void *handle) {
    Ctx *c = ctx_of(handle);
    return c ? parse_meta(*c) : -1;
}

KELOFF_API int32_t sflacfd_find_frm(void *handle, uint64_t *number, uint32_t *length) {
    Ctx *c = ctx_of(handle);
    if (!c) return -1;
    Header h;
    uint32_t len = 0;
    int32_t rc = find_frm(*c, h, &len);
    if (rc == 0 && number) *number = h.number;
    if (rc == 0 && length) *length = len;
    return rc;
}

KELOFF_API int32_t sflacfd_find_prev_frm(void *handle, uint64_t *number) {
    Ctx *c = ctx_of(handle);
    if (!c) return -1;
    int64_t from;
    Header h;
    if (kl::ring_getpos(c->fal, &from) != 0 || find_prev_frm(*c, from, h) != 0) return -3;
    if (number) *number = h.number;
    return 0;
}

KELOFF_API int32_t sflacf_fal_create(keloff_fal *fal, const keloff_io *io, uint32_t hint) {
    if (!fal) return -2;
    int32_t rc = kl::ring_create(*fal, io, KELOFF_OPEN_BUFFERED, hint, kl::kRingPiece);
    return rc == -1 ? -2 : rc;
}
KELOFF_API void sflacf_fal_delete(keloff_fal *fal) {
    if (fal) kl::ring_delete(*fal);
}
KELOFF_API int32_t sflacf_fal_resize_buf(keloff_fal *fal, uint32_t need) {
    return fal ? kl::ring_resize(*fal, need) : -1;
}
KELOFF_API uint32_t sflacf_fal_bytes_peek(keloff_fal *fal) { return fal ? kl::ring_bytes_peek(*fal) : 0; }
}
