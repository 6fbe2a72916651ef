// The character reader the index builders scan with, and the number forms
// the formats share.
#include <cmath>
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "formats/sub/context.h"

namespace kl::subt {

// Scans a text file character by character through a sliding buffer, for 8-bit and UTF-16 text
// alike. Unread bytes lie in buf_ from cur_ to fill_, and base_ is the file offset of buf_[0], so
// a change to one must keep the others in step. attach or init comes first; then peek_at pulls
// bytes in through refill, which stops reading once status_ records a failure. The number readers
// use only peek and get, and two helpers turn clock parts or seconds into 100 ns counts.
Status Reader::attach(const keloff_io *io, keloff_fh fh, uint32_t capacity, uint32_t encoding, int64_t size) {
    width_ = is_utf16(encoding) ? 2 : 1;
    big_ = encoding == KELOFF_TEXT_UTF16BE;
    size_ = size;
    cur_ = fill_ = 0;
    status_ = Status::ok;
    cap_ = capacity < 16 ? 16 : capacity;
    if (cap_ < 2 * kLookahead * width_) cap_ = 2 * kLookahead * width_;  // room for the lookahead
    buf_ = static_cast<uint8_t *>(kl::alloc(cap_));
    if (!buf_) return Status::nomem;
    file_.io = io;
    file_.fh = fh;
    owns_ = false;
    base_ = fh ? file_.pos() : 0;
    if (base_ < 0) base_ = 0;
    return Status::ok;
}

Status Reader::init(const keloff_io *io, uint32_t encoding, int64_t size) {
    File f;
    if (!f.open(io, KELOFF_OPEN_HEADER)) return Status::io;
    Status st = attach(io, f.fh, kReadBuffer, encoding, size);
    if (st != Status::ok) {
        // attach leaves owns_ false, so deinit would not close this handle.
        f.close();
        return st;
    }
    base_ = 0;
    owns_ = true;
    return Status::ok;
}

void Reader::deinit() {
    if (owns_) file_.close();
    file_.fh = 0;
    owns_ = false;
    kl::free(buf_);
    buf_ = nullptr;
}

// Drops the buffered bytes and goes on from the file's own position. If there is none, the
// buffer's end is the new base: 4096 with fill_ 1000 gives 5096.
void Reader::reset() {
    int64_t p = file_.is_open() ? file_.pos() : -1;
    base_ = p >= 0 ? p : base_ + int64_t(fill_);
    cur_ = fill_ = 0;
}

// Returns the bytes added, which can be more than n because refill reads as much as there is room
// for.
uint32_t Reader::fill_more(uint32_t n) {
    if (!buf_) return 0;
    uint32_t before = fill_ - cur_;
    uint64_t want = uint64_t(before) + n;
    refill(uint32_t(want < cap_ ? want : cap_));
    return (fill_ - cur_) - before;
}

bool Reader::skip_bytes(uint64_t n) {
    uint32_t left = fill_ - cur_;
    if (n <= left) {
        cur_ += uint32_t(n);
        return !at_end();
    }
    int64_t target;
    // A count or sum too large for int64_t becomes INT64_MAX, which a known size then cuts to the
    // end of the file.
    if (!add(pos(), int64_t(n > uint64_t(INT64_MAX) ? INT64_MAX : n), &target)) target = INT64_MAX;
    if (size_ >= 0 && target > size_) target = size_;
    if (!file_.setpos(target)) {
        status_ = Status::io;
        return false;
    }
    base_ = target;
    cur_ = fill_ = 0;
    return !at_end();
}

int64_t Reader::search(int32_t c) {
    int64_t start = pos();
    int64_t found = -1;
    for (int32_t x; (x = peek()) >= 0; get()) {
        if (x == c) {
            found = pos() - start;
            break;
        }
    }
    // Back to where the search started.
    if (start >= base_ && start - base_ <= int64_t(cur_)) {
        // The start is still buffered: with base_ 90 and start 100, cur_ goes back to 10. A refill
        // on the way can move base_ past the start, and then the file itself must be repositioned.
        cur_ = uint32_t(start - base_);
    } else if (file_.setpos(start)) {
        base_ = start;
        cur_ = fill_ = 0;
    } else {
        status_ = Status::io;
    }
    return found;
}

// Returns the bytes consumed, c included. A stop character is left unread, a limit of 0 means no
// limit, and unlike search a miss does not go back.
int64_t Reader::skip_through(int32_t c, int32_t stop, uint32_t limit, bool exact) {
    int64_t start = pos();
    // Only a lower-case c matches both cases: 'a' (97) also accepts 'A' (65).
    int32_t upper = !exact && c >= 'a' && c <= 'z' ? c - 32 : c;
    for (uint32_t k = 0; limit == 0 || k < limit; ++k) {
        int32_t x = peek();
        if (x < 0 || x == stop) return -1;
        get();
        if (x == c || x == upper) return pos() - start;
    }
    return -1;
}

// Looks only at bytes already buffered, so the caller fills the buffer first; on a miss the cursor
// stays.
bool Reader::skip_str_buffered(const char *s) {
    uint32_t n = uint32_t(std::strlen(s));
    if (n == 0) return true;
    for (uint32_t at = cur_; at + n * width_ <= fill_; at += width_) {
        bool hit = true;
        for (uint32_t k = 0; k < n && hit; ++k) {
            const uint8_t *p = buf_ + at + k * width_;
            hit = (width_ == 1 ? *p : unit(p)) == uint8_t(s[k]);
        }
        if (hit) {
            cur_ = at + n * width_;
            return true;
        }
    }
    return false;
}

// Keeps the unread bytes, moves them to the front and reads behind them
// until `need` bytes are there or the file ends.
bool Reader::refill(uint32_t need) {
    if (!buf_ || status_ != Status::ok) return false;
    uint32_t left = fill_ - cur_;
    if (left >= need) return true;
    if (cur_ > 0) {
        std::memmove(buf_, buf_ + cur_, left);
        base_ += cur_;
        cur_ = 0;
        fill_ = left;
    }
    if (need > cap_) need = cap_;
    int64_t in_file = size_ >= 0 ? size_ - (base_ + fill_) : INT64_MAX;
    while (fill_ < need && in_file > 0) {
        uint32_t room = cap_ - fill_;
        int32_t want = int32_t(in_file < int64_t(room) ? in_file : room);
        int32_t got = file_.read(buf_ + fill_, want);
        if (got <= 0) {
            if (size_ >= 0) status_ = Status::io;  // the size said more bytes were there
            return false;
        }
        fill_ += uint32_t(got);
        in_file -= got;
        if (size_ < 0 && got < want) break;  // unknown size: a short read is the end
    }
    return fill_ - cur_ >= need;
}

// attach made the buffer at least twice the lookahead, so need always fits. The end, a read error
// and k outside the lookahead all give -1.
int32_t Reader::peek_at(uint32_t k) {
    if (k >= kLookahead) return -1;
    uint32_t need = (k + 1) * width_;
    if (cur_ + need > fill_ && !refill(need)) return -1;
    const uint8_t *p = buf_ + cur_ + k * width_;
    return width_ == 1 ? *p : unit(p);
}

// Consumes s only when all of it matches. With ci only the file's letters are raised, so s must be
// in upper case; an s longer than kLookahead cannot match.
bool Reader::match(const char *s, bool ci) {
    uint32_t n = uint32_t(std::strlen(s));
    for (uint32_t i = 0; i < n; ++i) {
        int32_t c = peek_at(i);
        if (ci && c >= 'a' && c <= 'z') c -= 32;
        if (c != uint8_t(s[i])) return false;
    }
    cur_ += n * width_;
    return true;
}

bool Reader::skip_past(int32_t c) {
    for (;;) {
        int32_t x = get();
        if (x < 0) return false;
        if (x == c) return true;
    }
}

bool read_number(Reader &r, uint64_t *v) {
    uint64_t n = 0;
    uint32_t digits = 0;
    for (;;) {
        int32_t c = r.peek();
        if (c < '0' || c > '9') break;
        r.get();
        // Digits after the 18th are consumed but dropped, which keeps n below 10^18 and free of
        // overflow.
        if (digits < 18) n = n * 10 + uint64_t(c - '0');
        ++digits;
    }
    *v = n;
    return digits > 0;
}

bool read_decimal(Reader &r, double *v, uint32_t max_chars) {
    double n = 0, scale = 0;
    uint32_t taken = 0;
    while (taken < max_chars) {
        int32_t c = r.peek();
        if (c == '.' && scale == 0) {
            scale = 1;
        } else if (c >= '0' && c <= '9') {
            if (scale != 0) {
                // For 2.48, scale goes 1, 0.1, 0.01 and n goes 2, 2.4, 2.48. A second point ends
                // the number, since scale is no longer 0.
                scale /= 10;
                n += scale * (c - '0');
            } else if (n < 1e12) {
                n = n * 10 + (c - '0');
            }
        } else {
            break;
        }
        r.get();
        ++taken;
    }
    *v = n;
    return taken > 0;
}

int32_t skip_space(Reader &r) {
    for (;;) {
        int32_t c = r.peek();
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != 0) return c;
        r.get();
    }
}

// 1:02:03.004 is 3723004 ms, so 37230040000 units. An overflow at any step gives the cap of 2^62.
uint64_t clock_time(uint64_t h, uint64_t m, uint64_t s, uint64_t ms) {
    // Each part has at most 18 digits; the sum is kept in range.
    constexpr uint64_t kMax = uint64_t(1) << 62;
    uint64_t t = 0, part = 0;
    if (!mul(h, uint64_t(3600000), &part) || !add(t, part, &t)) return kMax;
    if (!mul(m, uint64_t(60000), &part) || !add(t, part, &t)) return kMax;
    if (!mul(s, uint64_t(1000), &part) || !add(t, part, &t)) return kMax;
    if (!add(t, ms, &t) || !mul(t, uint64_t(10000), &t) || t > kMax) return kMax;
    return t;
}

uint64_t seconds_to_hns(double seconds) {
    if (!(seconds > 0)) return 0;  // also NaN
    // A millionth of a unit before truncating: a decimal time such as
    // 2.48 s is a hair below its exact count in binary, and on x87 (i386)
    // the product keeps that hair where SSE rounds it away.
    double t = seconds * 1e7 + 1e-6;
    // Checked before the cast, since converting a double outside the range of uint64_t is
    // undefined; infinity lands here too.
    if (t >= 4.6e18) return uint64_t(1) << 62;
    return uint64_t(t);
}

}  // namespace kl::subt
