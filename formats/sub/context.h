// The subtitle file and stream contexts, the cue list and the character
// reader the index builders scan with.
#pragma once

#include <cstdint>

#include "core/handle.h"
#include "core/io.h"
#include "core/status.h"
#include "keloff_sub.h"

namespace kl::subt {


constexpr uint32_t kDetectBytes = 2048;  // what encoding and format detection look at
constexpr uint32_t kReadBuffer = 4096;   // the builders' character reader
constexpr uint32_t kCueGrowth = 2048;    // cue array capacity step
constexpr uint32_t kSamiDefaultClass = 10001;

// One display change: text shown from start (until the next entry's start
// in the display-change formats, until end in SSA and TTML); length 0 clears.
struct Cue {
    uint64_t start;
    uint64_t pos;   // byte offset of the text in the file
    uint32_t len;   // bytes of text in the file
    uint64_t end;
};

struct Ctx;

struct Stream {
    ContextHead head;  // SSUBS_TAG, self
    Ctx *file;
    Cue *cues;
    uint32_t cap, count;
    int32_t current;   // -1 before the first entry
    bool sorted_out_of_order;  // an entry started before its predecessor
    File fh;           // while open
    uint32_t max_raw;  // longest text in the file, bytes
    uint32_t format;
    uint32_t class_id; // SAMI class; 0 elsewhere
    // Work area of an open stream: raw text, then its UTF-8 form, then the
    // delivered form (each sized for the longest cue at open).
    uint8_t *work;
    uint32_t raw_cap, conv_cap, out_cap;
};

// TTML head element, recorded by the index build.
struct Head {
    uint64_t start, end;  // its '<' and the position after "</head>"
    bool found;
};

struct Ctx {
    ContextHead head;  // SSUB_TAG, self
    uint32_t format;
    uint32_t encoding;  // as detected: 700, 701, 702, 703
    keloff_io io;
    int64_t size;       // file size
    Stream *streams[SSUB_MAX_STREAMS];
    uint32_t stream_count;
    // Language per class: SAMI classes, TTML tt elements (class id 0).
    uint32_t class_count;
    uint32_t class_id[SSUB_MAX_STREAMS];
    char class_lang[SSUB_MAX_STREAMS][4];
    Head ttml_head;
    bool no_frame_rate;  // MicroDVD cues met without a usable frame rate
};

inline Ctx *ctx_of(void *h) { return context_of<Ctx>(h, SSUB_TAG); }
inline Stream *stream_of(void *h) { return context_of<Stream>(h, SSUBS_TAG); }

inline bool is_utf16(uint32_t enc) { return enc == KELOFF_TEXT_UTF16LE || enc == KELOFF_TEXT_UTF16BE; }

// ---- character reader -------------------------------------------------
// Reads a file from its start through a buffer. In UTF-16 files a
// character is one 16-bit unit in the file's byte order (its value: ASCII
// for the characters that carry structure); in other files one byte. A
// read that stops before the file's size is an I/O failure, never an end.
class Reader {
public:
    // Opens its own handle (mode 0) on a file of `size` bytes.
    Status init(const keloff_io *io, uint32_t encoding, int64_t size);
    // Reads through the caller's open handle (kept open by deinit); size -1
    // when not known (a short read is then the end).
    Status attach(const keloff_io *io, keloff_fh fh, uint32_t capacity, uint32_t encoding, int64_t size);
    void deinit();
    // Forgets the buffered bytes and reads on from the handle's position.
    void reset();
    // Reads up to n more bytes behind the unread ones; the bytes read.
    uint32_t fill_more(uint32_t n);
    // Skips n bytes; false when that reaches the end of the file.
    bool skip_bytes(uint64_t n);
    // Byte offset from the cursor of the next character c, or -1; the
    // cursor does not move.
    int64_t search(int32_t c);
    // Characters through the next c (c's upper-case form too unless exact),
    // at most limit when limit > 0, giving up before stop; the bytes
    // consumed, or -1 (nothing consumed past what was scanned).
    int64_t skip_through(int32_t c, int32_t stop, uint32_t limit, bool exact);
    // Past the next occurrence of s among the buffered bytes; false when
    // it is not there.
    bool skip_str_buffered(const char *s);
    // Next character, or -1 at the end (or after a failure: see status()).
    int32_t get() {
        if (cur_ + width_ > fill_ && !refill(width_)) return -1;
        int32_t c = width_ == 1 ? buf_[cur_] : unit(buf_ + cur_);
        cur_ += width_;
        return c;
    }
    int32_t peek() {
        if (cur_ + width_ > fill_ && !refill(width_)) return -1;
        return width_ == 1 ? buf_[cur_] : unit(buf_ + cur_);
    }
    // The character k places ahead (k < kLookahead), or -1.
    int32_t peek_at(uint32_t k);
    // File position of the next character.
    int64_t pos() const { return base_ + int64_t(cur_); }
    uint32_t width() const { return width_; }
    // True when the next characters equal s (ASCII); case-insensitive when
    // ci (s in upper case then). Consumes them when they match.
    bool match(const char *s, bool ci = false);
    // Consumes through the next c; false at the end.
    bool skip_past(int32_t c);
    // Status::io when a read failed before the end of the file.
    Status status() const { return status_; }
    bool at_end() { return peek() < 0; }
    // Consumes a byte order mark at the start of the file.
    void skip_bom() {
        if (width_ == 2) {
            if (peek() == 0xFEFF) get();
        } else if (peek_at(0) == 0xEF && peek_at(1) == 0xBB && peek_at(2) == 0xBF) {
            get(), get(), get();
        }
    }

    static constexpr uint32_t kLookahead = 64;

private:
    int32_t unit(const uint8_t *p) const { return big_ ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); }
    bool refill(uint32_t need);
    File file_;
    bool owns_ = false;
    uint8_t *buf_ = nullptr;
    uint32_t cap_ = kReadBuffer;
    uint32_t cur_ = 0, fill_ = 0;
    int64_t base_ = 0, size_ = 0;
    uint32_t width_ = 1;
    bool big_ = false;
    Status status_ = Status::ok;
};

// ---- detection ----------------------------------------------------------
// 0 for UTF-32; whole: the bytes are the whole file (no character is cut).
uint32_t detect_encoding(const uint8_t *p, uint32_t n, bool whole);
bool utf8_plausible(const uint8_t *p, uint32_t n, bool whole);
uint32_t detect_format(const uint8_t *p, uint32_t n, uint32_t encoding);

// ---- cue lists ------------------------------------------------------------
Stream *new_stream(Ctx &c, uint32_t format, uint32_t class_id);  // null: no memory or 32 streams
Status append(Stream &s, const Cue &cue);
void sort_by_start(Stream &s);
// Turns a list of timed cues into display changes: sorted by start when
// out of order, an empty entry wherever a cue ends before the next starts
// (and at 0 before a later first cue), and a closing empty entry at the last
// cue's end.
Status finish_display_list(Stream &s);
void seek(Stream &s, uint64_t *time);

// Numbers in the text: digits (at most 18 taken, the rest skipped, so no
// overflow); false when no digit stands at the cursor.
bool read_number(Reader &r, uint64_t *v);
// Digits and '.' as a decimal number (seconds, frame rates); false when
// none. Values beyond 1e12 are clamped.
bool read_decimal(Reader &r, double *v, uint32_t max_chars = UINT32_MAX);
// White space: space, tab, CR, LF and NUL.
int32_t skip_space(Reader &r);
// 100-ns units of h:m:s.fraction parts (each already bounded), saturating.
uint64_t clock_time(uint64_t h, uint64_t m, uint64_t s, uint64_t ms);
// Seconds (or frames / rate) to 100 ns, clamped to [0, 2^62]; NaN gives 0.
uint64_t seconds_to_hns(double seconds);

// ---- builders ---------------------------------------------------------------
Status build_srt(Ctx &c);
Status build_microdvd(Ctx &c, float fps);
Status build_mpsub(Ctx &c);
Status build_subviewer(Ctx &c);
Status build_sami(Ctx &c);
Status build_ssa(Ctx &c);
Status build_ttml(Ctx &c);
Status build_index(Ctx &c, const uint32_t *hint);

// ---- delivery ---------------------------------------------------------------
// Frame result codes are the family's (0, 1, -3, -4, -5, -6).
int32_t get_frm(Stream &s, uint8_t *buf, uint32_t cap, uint32_t *len, uint64_t *start, uint64_t *end);
int32_t get_frm_as(Stream &s, uint32_t format, uint8_t *buf, uint32_t cap, uint32_t *len, uint64_t *start,
                   uint64_t *end);
Status open_stream(Stream &s);
void close_stream(Stream &s);
int32_t get_head(Ctx &c, uint8_t *buf, uint32_t *len);

// Per-format text transforms over UTF-8 (or 8-bit) text: in -> out (room
// for the format's growth), the length written.
uint32_t transform_microdvd(const uint8_t *in, uint32_t n, uint8_t *out);
uint32_t transform_subviewer(const uint8_t *in, uint32_t n, uint8_t *out);
uint32_t transform_ssa(const uint8_t *in, uint32_t n, uint8_t *out);
// *structural (when given): the text ended at a SAMI, HEAD or BODY tag
// (SAMI), a div, body or tt tag (TTML).
uint32_t transform_sami(const uint8_t *in, uint32_t n, uint8_t *out, bool *structural = nullptr);
uint32_t transform_ttml(const uint8_t *in, uint32_t n, uint8_t *out, bool *structural = nullptr);
// How much a format's transform may grow a text (factor).
uint32_t growth_of(uint32_t format);

const char *language_of(const char two[2]);  // three-letter code or "und"

}  // namespace kl::subt
