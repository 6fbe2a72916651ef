// Seeking without an index: a bounded crawl over the DATA packets.
//
// Packet headers carry no sync word, so a position inside the data is
// brought back onto a packet boundary by scanning for a header that is
// followed by a chain of plausible ones (or by the end of its chunk). A seek
// then bisects the byte range on the times of the stream's packets until
// the span left is short, walks forward from there collecting the stream's
// landing points (key packets; for RealVideo a key packet that starts a
// frame), and, when none lies at or before the target, steps back in
// doubling spans. Every step reads through one window, and every walk is
// bounded in bytes, so a seek costs a bounded number of callbacks whatever
// the file's length. Bare RealAudio files have frames of one size at a
// constant rate: their seeks are computed.
//
// A video stream's key-frame table, asked for without a usable INDX chunk,
// is every landing point of the stream from one walk over the packet
// headers (scan_keys): about 15 bytes looked at a packet, read through the
// same window, so it costs about one read of the DATA chunks. It is kept,
// and the seeks after it choose their point from it without reading.
#include <cstring>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "formats/rm/context.h"

namespace kl::rm {

namespace {

constexpr uint32_t kWindow = 16384;
constexpr uint32_t kProbeRead = 4096;       // a bisection probe needs a few headers
constexpr uint32_t kPeek = 15;              // the longest header (13 bytes) and two payload bytes
constexpr int64_t kNear = 32768;            // the bisection stops within this span
constexpr int64_t kMaxWalk = int64_t(16) << 20;  // bytes one walk may cover, forward or back
constexpr uint32_t kChain = 3;              // headers that must follow one found by scanning
constexpr uint32_t kProbeHops = 256;        // packets a probe passes to find one of the stream
constexpr int kMaxProbes = 64;
constexpr uint32_t kMaxCandidates = 256;    // plausible headers one resynchronisation tries
constexpr uint32_t kMaxKeys = 1u << 20;     // entries a scanned key table may hold
constexpr uint32_t kScanResyncs = 16;       // damaged stretches a scan steps over

// A packet header met by the crawl.
struct Hdr {
    uint32_t chunk;
    int64_t pos;
    uint32_t length;
    uint16_t stream;
    uint32_t ts;
    bool landing;  // a packet of the stream a seek may land on
};

class Crawler {
public:
    explicit Crawler(Stream &s) : s_(s), c_(*s.file) {}

    // The window over [pos, pos + want) of a chunk, no further than `limit`:
    // *p and *n (n may be short at the limit). io when a read fails.
    Status bytes(int64_t pos, uint32_t want, int64_t limit, const uint8_t **p, uint32_t *n) {
        int64_t room = limit - pos;
        if (room <= 0) {
            *n = 0;
            return Status::ok;
        }
        const uint32_t need = room < int64_t(want) ? uint32_t(room) : want;
        if (!(at_ >= 0 && pos >= at_ && pos - at_ + int64_t(need) <= int64_t(len_))) {
            const uint32_t n_read = room < int64_t(read_size_) ? uint32_t(room) : read_size_;
            if (!s_.fh.setpos(pos)) return Status::io;
            const int32_t got = s_.fh.read(s_.crawl, int32_t(n_read));
            if (s_.fh.failed()) return Status::io;
            at_ = pos;
            len_ = uint32_t(got);
        }
        const uint32_t off = uint32_t(pos - at_);
        *p = s_.crawl + off;
        *n = len_ - off < need ? len_ - off : need;
        return Status::ok;
    }

    // The first six bytes of a header at p could be one (p[0] is 0).
    bool plausible(const uint8_t *p) const {
        return p[1] <= 1 && load_u16be(p + 2) >= 12 && known_stream(load_u16be(p + 4));
    }

    bool known_stream(uint16_t number) const {
        for (uint32_t i = 0; i < c_.stream_count; ++i)
            if (c_.mdpr[i].stream_number == number) return true;
        return false;
    }

    // The header at pos of a chunk: *ok false when none can stand there
    // (no room, a version or length that cannot be, a packet past its chunk).
    Status header(uint32_t chunk, int64_t pos, Hdr *h, bool *ok) {
        *ok = false;
        const DataChunk &d = c_.data[chunk];
        if (pos > d.end - 12) return Status::ok;
        const uint8_t *p;
        uint32_t n;
        Status st = bytes(pos, kPeek, d.end, &p, &n);
        if (st != Status::ok || n < 12) return st;
        const uint16_t version = load_u16be(p), length = load_u16be(p + 2);
        const uint32_t head = version == 1 ? 13 : 12;
        if (version > 1 || length < head || length > d.end - pos || n < head) return Status::ok;
        h->chunk = chunk;
        h->pos = pos;
        h->length = length;
        h->stream = load_u16be(p + 4);
        h->ts = load_u32be(p + 6);
        const uint8_t flags = p[11];
        const uint32_t payload = length - head < n - head ? length - head : n - head;
        h->landing = h->stream == s_.stream_number && lands(flags, p + head, payload);
        *ok = true;
        return Status::ok;
    }

    // The first header at or after (chunk, pos), as the packet reader would
    // meet it: chunks without room are passed, a packet that cannot be
    // ends the walk (*ok false).
    Status first_at(uint32_t chunk, int64_t pos, Hdr *h, bool *ok) {
        *ok = false;
        for (; chunk < c_.data_count; ++chunk) {
            const DataChunk &d = c_.data[chunk];
            if (pos < d.first_packet) pos = d.first_packet;
            if (pos <= d.end - 12) return header(chunk, pos, h, ok);
        }
        return Status::ok;
    }

    Status next(const Hdr &cur, Hdr *h, bool *ok) { return first_at(cur.chunk, cur.pos + cur.length, h, ok); }

    // A packet boundary at or after pos in a chunk: a plausible header
    // followed by kChain more, or by the end of the chunk. *ok false when
    // the chunk holds none within a packet's length (gave_up_ then set), or
    // none is left before the end of the data (of this chunk with one_chunk).
    Status resync(uint32_t chunk, int64_t pos, Hdr *h, bool *ok, bool one_chunk = false) {
        *ok = false;
        gave_up_ = false;
        for (; chunk < c_.data_count; ++chunk, pos = 0) {
            const DataChunk &d = c_.data[chunk];
            if (pos < d.first_packet) pos = d.first_packet;
            if (pos == d.first_packet) return first_at(chunk, pos, h, ok);
            const int64_t stop = pos + 65536 + 13 < d.end - 12 ? pos + 65536 + 13 : d.end - 12;
            uint32_t candidates = 0;
            for (int64_t q = pos; q <= stop; ++q) {
                // Over the window: to the next bytes that can begin a header
                // (a version of 0 or 1, a length, a stream of the file)
                // before the whole header is looked at.
                const uint8_t *p = nullptr;
                uint32_t n = 0;
                Status st = bytes(q, kPeek, d.end, &p, &n);
                if (st != Status::ok) return st;
                if (n == 0) break;
                const uint32_t avail = len_ - uint32_t(q - at_);
                if (avail >= kPeek) {
                    const uint32_t span = avail - kPeek + 1;
                    const void *z = std::memchr(p, 0, span);
                    uint32_t i = z ? uint32_t(static_cast<const uint8_t *>(z) - p) : span;
                    while (i < span && !plausible(p + i)) {
                        z = std::memchr(p + i + 1, 0, span - i - 1);
                        i = z ? uint32_t(static_cast<const uint8_t *>(z) - p) : span;
                    }
                    if (i == span) {
                        q += span - 1;  // the loop steps one more
                        continue;
                    }
                    q += i;
                }
                if (q > stop) break;
                bool valid;
                if ((st = header(chunk, q, h, &valid)) != Status::ok) return st;
                if (!valid || !known_stream(h->stream)) continue;
                // Data full of headers whose chains break is no place to land.
                if (++candidates > kMaxCandidates) {
                    gave_up_ = true;
                    return Status::ok;
                }
                const Hdr found = *h;
                bool chained = true;
                int64_t r = q + found.length;
                for (uint32_t k = 0; k < kChain && r <= d.end - 12; ++k) {
                    Hdr x;
                    if ((st = header(chunk, r, &x, &valid)) != Status::ok) return st;
                    if (!valid || !known_stream(x.stream)) {
                        chained = false;
                        break;
                    }
                    r += x.length;
                }
                if (chained) {
                    *h = found;
                    *ok = true;
                    return Status::ok;
                }
            }
            if (stop < d.end - 12) {  // a packet's length passed without a boundary
                gave_up_ = true;
                return Status::ok;
            }
            if (one_chunk) break;
        }
        return Status::ok;
    }

    // The chunk whose packets lie at or after pos.
    uint32_t chunk_of(int64_t pos) const {
        uint32_t i = 0;
        while (i + 1 < c_.data_count && pos >= c_.data[i].end) ++i;
        return i;
    }

    // What a seek to t_ms finds: the last landing point at or before t_ms
    // (a), the first after it (b), the first of all when no point lies at or
    // before (first).
    struct Found {
        bool a_ok = false, b_ok = false;
        Hdr a{}, b{};
    };

    Status locate(int64_t t_ms, Found *out);

    // Every landing point of the stream in file order (*n of them in *out,
    // allocated; none is no error here). A packet that cannot be is stepped
    // over to the next boundary, as a seek would find it, a few times; more
    // damage than that, or more points than kMaxKeys, is malformed: no table
    // rather than one that ends early.
    Status scan(KeyPoint **out, uint32_t *n);

private:
    bool lands(uint8_t flags, const uint8_t *payload, uint32_t n) const {
        switch (s_.reader) {
        case Reader::video: {
            if (!(flags & 2) || n < 2) return false;
            const uint32_t type = payload[0] >> 6;
            return type == 1 || type == 3 || (payload[1] & 0x7F) <= 1;
        }
        case Reader::audio_block: return (flags & 2) != 0;
        default: return true;
        }
    }

    // Walks from `from` until the position `until` (exclusive) or, with
    // until < 0, until the first landing point after the last one at or
    // before t_ms; at most kMaxWalk bytes.
    Status walk(const Hdr &from, int64_t until, int64_t t_ms, Found *f) {
        Hdr h = from;
        bool ok = true;
        const int64_t limit = from.pos + kMaxWalk;
        while (ok && h.pos < limit && (until < 0 || h.pos < until)) {
            if (h.landing) {
                if (int64_t(h.ts) <= t_ms) {
                    f->a = h;
                    f->a_ok = true;
                    f->b_ok = false;
                } else if (!f->b_ok) {
                    f->b = h;
                    f->b_ok = true;
                    if (until < 0) return Status::ok;
                }
            }
            Status st = next(h, &h, &ok);
            if (st != Status::ok) return st;
        }
        return Status::ok;
    }

    // The time of the stream's last packet (from a walk over the last kNear
    // bytes, found once and kept by the stream; 0 when none is there).
    Status end_time(int64_t *t) {
        if (s_.crawl_end < 0) {
            const int64_t hi = c_.data[c_.data_count - 1].end;
            Hdr h;
            bool ok;
            Status st = resync(chunk_of(hi - kNear), hi - kNear, &h, &ok);
            if (st != Status::ok) return st;
            uint32_t last = 0;
            for (uint32_t k = 0; ok && k < kNear / 12; ++k) {
                if (h.stream == s_.stream_number) last = h.ts;
                if ((st = next(h, &h, &ok)) != Status::ok) return st;
            }
            s_.crawl_end = last;
        }
        *t = s_.crawl_end;
        return Status::ok;
    }

    // The first packet of the stream at or after a boundary, within
    // kProbeHops packets: its time in *ts (*found false at the end of the
    // data; the last packet's time when the hops run out).
    Status probe(const Hdr &from, uint32_t *ts, bool *found) {
        Hdr h = from;
        bool ok = true;
        *found = false;
        for (uint32_t k = 0; ok && k < kProbeHops; ++k) {
            *ts = h.ts;
            if (h.stream == s_.stream_number) break;
            Status st = next(h, &h, &ok);
            if (st != Status::ok) return st;
        }
        *found = ok;
        return Status::ok;
    }

    Stream &s_;
    const Ctx &c_;
    int64_t at_ = -1;
    uint32_t len_ = 0;
    bool gave_up_ = false;
    uint32_t read_size_ = kProbeRead;  // bytes a refill asks for: few while probing, a window while walking
};

Status Crawler::locate(int64_t t_ms, Found *out) {
    Hdr lo;
    bool ok;
    Status st = first_at(0, 0, &lo, &ok);
    if (st != Status::ok || !ok) return st != Status::ok ? st : Status::end;
    const Hdr start = lo;
    int64_t hi = c_.data[c_.data_count - 1].end;
    // Bisection: lo stays a boundary whose next packet of the stream is at
    // or before the target; everything of the stream from hi on is after it.
    // The guess interpolates between the times known at lo and hi (packet
    // times run nearly in proportion to bytes); after a guess that did not
    // halve the range the next is the midpoint, so the range at least halves
    // every second probe.
    int64_t t_lo = 0, t_hi = 0;
    if (t_ms >= 0 && hi - lo.pos > kNear && (st = end_time(&t_hi)) != Status::ok) return st;
    bool halve = false;
    for (int k = 0; t_ms >= 0 && k < kMaxProbes && hi - lo.pos > kNear; ++k) {
        const int64_t range = hi - lo.pos;
        int64_t guess = lo.pos + range / 2;
        if (!halve && t_hi > t_lo && t_ms >= t_lo && t_ms < t_hi) {
            const double at = double(t_ms - t_lo) / double(t_hi - t_lo);
            guess = lo.pos + int64_t(double(range) * at) - kNear / 2;  // a little before: lo should end close
            const int64_t margin = range / 32;
            if (guess < lo.pos + margin) guess = lo.pos + margin;
            if (guess > hi - margin) guess = hi - margin;
        }
        Hdr b;
        if ((st = resync(chunk_of(guess), guess, &b, &ok)) != Status::ok) return st;
        uint32_t ts = 0;
        bool found = false;
        if (ok && b.pos < hi && (st = probe(b, &ts, &found)) != Status::ok) return st;
        if (ok && found && b.pos < hi && int64_t(ts) <= t_ms) {
            lo = b;
            t_lo = ts;
        } else {
            hi = guess;
            if (ok && found) t_hi = ts;
        }
        halve = !halve && hi - lo.pos > range / 2;
    }
    read_size_ = kWindow;
    Found f;
    if ((st = walk(lo, -1, t_ms, &f)) != Status::ok) return st;
    // Nothing at or before the target from lo on: step back in doubling
    // spans, each walked up to where the last one began.
    int64_t end = lo.pos, span = kNear;
    while (!f.a_ok && end > start.pos && span <= kMaxWalk) {
        const int64_t from = end - span > start.pos ? end - span : start.pos;
        Hdr b;
        if ((st = resync(chunk_of(from), from, &b, &ok)) != Status::ok) return st;
        if (ok && b.pos < end) {
            Found back;
            if ((st = walk(b, end, t_ms, &back)) != Status::ok) return st;
            if (back.a_ok) {
                f.a = back.a;
                f.a_ok = true;
                if (back.b_ok) {
                    f.b = back.b;
                    f.b_ok = true;
                }
            } else if (back.b_ok) {
                f.b = back.b;  // an earlier first point after the target
                f.b_ok = true;
            }
            end = b.pos;
        } else {
            end = from;
        }
        span *= 2;
    }
    if (!f.a_ok && end > start.pos) return Status::malformed;  // no landing point within reach
    *out = f;
    return Status::ok;
}

Status Crawler::scan(KeyPoint **out, uint32_t *n) {
    read_size_ = kWindow;
    *out = nullptr;
    *n = 0;
    KeyPoint *pts = nullptr;
    uint32_t count = 0, cap = 0, resyncs = 0;
    uint32_t chunk = 0;
    int64_t pos = 0;
    Status st = Status::ok;
    // Each pass moves past a packet, or on to a later byte or chunk.
    for (;;) {
        for (; chunk < c_.data_count; ++chunk, pos = 0) {
            const DataChunk &d = c_.data[chunk];
            if (pos < d.first_packet) pos = d.first_packet;
            if (pos <= d.end - 12) break;
        }
        if (chunk >= c_.data_count) break;
        Hdr h;
        bool ok;
        if ((st = header(chunk, pos, &h, &ok)) != Status::ok) break;
        if (!ok) {
            if (++resyncs > kScanResyncs) {
                st = Status::malformed;
                break;
            }
            if ((st = resync(chunk, pos + 1, &h, &ok, true)) != Status::ok) break;
            if (!ok) {
                if (gave_up_) {
                    st = Status::malformed;
                    break;
                }
                ++chunk;  // nothing left in this chunk
                pos = 0;
                continue;
            }
        }
        if (h.landing) {
            if (count == cap) {
                if (cap >= kMaxKeys) {
                    st = Status::malformed;
                    break;
                }
                const uint32_t ncap = cap ? cap * 2 : 256;
                KeyPoint *np = alloc_array<KeyPoint>(ncap);
                if (!np) {
                    st = Status::nomem;
                    break;
                }
                if (count) std::memcpy(np, pts, sizeof *pts * count);
                kl::free(pts);
                pts = np;
                cap = ncap;
            }
            pts[count++] = {h.pos, h.chunk, h.ts};
        }
        chunk = h.chunk;
        pos = h.pos + h.length;
    }
    if (st != Status::ok) {
        kl::free(pts);
        return st;
    }
    *out = pts;
    *n = count;
    return Status::ok;
}

// The points around t_ms from the stream's scanned table, as locate would
// find them by crawling.
void from_table(const Stream &s, int64_t t_ms, Crawler::Found *f) {
    const std::ptrdiff_t a =
        last_at_or_before(s.key_count, [&](size_t i) { return int64_t(s.keys[i].time) <= t_ms ? 0 : 1; });
    auto hdr = [&](size_t i) {
        const KeyPoint &k = s.keys[i];
        return Hdr{k.chunk, k.pos, 0, s.stream_number, k.time, true};
    };
    *f = {};
    if (a >= 0) {
        f->a = hdr(size_t(a));
        f->a_ok = true;
    }
    if (size_t(a + 1) < s.key_count) {
        f->b = hdr(size_t(a + 1));
        f->b_ok = true;
    }
}

// Lands the stream on a packet: nothing pending, the packet next.
void land(Stream &s, uint32_t chunk, int64_t pos, int64_t time, int64_t *time_out) {
    rewind(s);
    s.data_idx = chunk;
    s.packet_pos = pos;
    s.last_seek = time;
    s.crawl_cur = time;
    *time_out = time;
}

// Bare RealAudio: frame k starts k frames after the header, at k x F x
// 60000 / rate ms; super-blocks of h frames are landed on whole.
int32_t seek_bare(Stream &s, const int64_t *time_in, int64_t *time_out, int32_t mode) {
    const AudioParams &a = s.audio;
    const DataChunk &d = s.file->data[0];
    const uint64_t step = s.reader == Reader::audio_block && a.h > 1 ? a.h : 1;
    const uint64_t frames = d.end > d.first_packet ? uint64_t(d.end - d.first_packet) / a.F : 0;
    const uint64_t points = (frames + step - 1) / step;  // landing points
    if (points == 0 || a.rate == 0) return SRMFD_ERR_INDEX;
    auto time_of = [&](uint64_t i) {
        uint64_t ms = mul_div_u64(i * step * a.F, 60000, a.rate);  // the offset lies inside the file
        if (ms > uint64_t(INT64_MAX / kMsTo100ns)) ms = uint64_t(INT64_MAX / kMsTo100ns);
        return int64_t(ms) * kMsTo100ns;
    };
    // The last point at or before a time (0 when none).
    auto at_or_before = [&](int64_t t) {
        uint64_t lo = 0, hi = points;  // time_of(lo) <= t or lo == 0; time_of(hi) > t
        while (hi - lo > 1) {
            const uint64_t mid = lo + (hi - lo) / 2;
            (time_of(mid) <= t ? lo : hi) = mid;
        }
        return lo;
    };
    const uint64_t cur = s.crawl_cur >= 0 ? at_or_before(s.crawl_cur) : 0;
    uint64_t e = 0;
    switch (mode) {
    case 0: e = at_or_before(*time_in); break;
    case 1:
        e = time_in ? at_or_before(*time_in) : cur + 1;
        if (time_in && time_of(e) < *time_in) ++e;
        if (e >= points) return SRMFD_END;
        break;
    case 2: e = s.crawl_cur >= 0 && cur > 0 ? cur - 1 : 0; break;
    default: {
        const uint64_t lo = at_or_before(*time_in), hi = lo + 1 < points ? lo + 1 : lo;
        e = time_of(hi) - *time_in < *time_in - time_of(lo) ? hi : lo;
        break;
    }
    }
    land(s, 0, d.first_packet + int64_t(e * step * a.F), time_of(e), time_out);
    return 0;
}

}  // namespace

Status scan_keys(Stream &s) {
    if (s.keys_built) return Status::ok;
    if (s.keys_refused || s.file->file_kind != SRMFD_KIND_RMFF) return Status::malformed;
    if (!s.crawl) {
        s.crawl = static_cast<uint8_t *>(kl::alloc(kWindow));
        if (!s.crawl) return Status::nomem;
    }
    KeyPoint *pts = nullptr;
    uint32_t n = 0;
    Status st = Crawler(s).scan(&pts, &n);
    if (st == Status::ok && n == 0) st = Status::malformed;
    if (st != Status::ok) {
        kl::free(pts);
        if (st == Status::malformed) s.keys_refused = true;  // a failed read or allocation is tried again
        return st;
    }
    s.keys = pts;
    s.key_count = n;
    s.keys_built = true;
    return Status::ok;
}

int32_t crawl_seek(Stream &s, const int64_t *time_in, int64_t *time_out, int32_t mode) {
    if (s.file->file_kind == SRMFD_KIND_RA) return seek_bare(s, time_in, time_out, mode);
    if (!s.keys_built && !s.crawl) {
        s.crawl = static_cast<uint8_t *>(kl::alloc(kWindow));
        if (!s.crawl) return SRMFD_ERR_MEMORY;
    }
    // Mode 2 steps back from the point last landed on (the first point when
    // none); the other modes look around the time given.
    int64_t t_ms;
    if (mode == 2)
        t_ms = s.crawl_cur > 0 ? s.crawl_cur / kMsTo100ns - 1 : -1;
    else if (time_in)
        t_ms = *time_in / kMsTo100ns;
    else  // mode 1 without a time: the point after the current one (the first before any seek)
        t_ms = s.crawl_cur >= 0 ? s.crawl_cur / kMsTo100ns : 0;
    Crawler::Found f;
    Status st = Status::ok;
    if (s.keys_built)
        from_table(s, t_ms, &f);
    else
        st = Crawler(s).locate(t_ms, &f);
    if (st == Status::io) return SRMFD_ERR_IO;
    if (st != Status::ok) return SRMFD_ERR_INDEX;
    const bool a = f.a_ok, b = f.b_ok;
    auto time = [](const auto &h) { return int64_t(h.ts) * kMsTo100ns; };
    int which = 0;  // 1 a, 2 b
    switch (mode) {
    case 0:
    case 2: which = a ? 1 : b ? 2 : 0; break;
    case 1:
        if (time_in)
            which = a && time(f.a) >= *time_in ? 1 : b ? 2 : 0;
        else
            which = b ? 2 : 0;  // the point after the current one
        if (!which) return SRMFD_END;
        break;
    default:
        if (!a)
            which = b ? 2 : 0;
        else if (!b)
            which = 1;
        else
            which = time(f.b) - *time_in < *time_in - time(f.a) ? 2 : 1;
        break;
    }
    if (!which) return SRMFD_ERR_INDEX;
    const auto &h = which == 1 ? f.a : f.b;
    land(s, h.chunk, h.pos, time(h), time_out);
    return 0;
}

}  // namespace kl::rm
