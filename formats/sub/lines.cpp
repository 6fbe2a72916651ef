// The line-oriented formats: SubRip, MicroDVD, MPSub and SubViewer. Each
// builder reads the file once, line by line, collects the timed cues and
// turns them into a display-change list.
#include <cmath>
#include <cstring>

#include "core/checked.h"
#include "formats/sub/context.h"

namespace kl::subt {

namespace {

// One line of the file: where it starts, where its text ends (before the
// line break) and where the next line starts, and its first characters as
// ASCII (others as 0x80) for the timing parsers.
struct Line {
    int64_t start = 0, text_end = 0, next = 0;
    char head[Reader::kLookahead];
    uint32_t n = 0;  // characters in head
    uint32_t chars = 0;  // characters before the line break (may exceed n)
    bool blank = true;  // only spaces, tabs and NULs
    uint32_t commas = 0;  // ',' anywhere in the line
    // The file ends in this line, without a line break: a line that a cut
    // may have shortened.
    bool cut() const { return next == text_end; }
};

// Reads the next line; false at the end of the file (or after a failure).
// LF, CR LF and a lone CR end a line.
bool next_line(Reader &r, Line &ln) {
    if (r.at_end()) return false;
    ln.start = r.pos();
    ln.n = ln.chars = ln.commas = 0;
    ln.blank = true;
    for (;;) {
        ln.text_end = r.pos();
        int32_t c = r.get();
        if (c < 0) break;
        if (c == '\n') break;
        if (c == '\r') {
            if (r.peek() == '\n') r.get();
            break;
        }
        if (c != ' ' && c != '\t' && c != 0 && c != 0xFEFF) ln.blank = false;
        if (c == ',') ++ln.commas;
        if (ln.n < sizeof ln.head) ln.head[ln.n++] = c < 0x80 ? char(c) : char(0x80);
        ++ln.chars;
    }
    ln.next = r.pos();
    return true;
}

// A small parser over a line's head.
struct Scan {
    const char *p;
    uint32_t n, i = 0;
    int peek() const { return i < n ? uint8_t(p[i]) : -1; }
    bool eat(char c) {
        if (peek() != uint8_t(c)) return false;
        ++i;
        return true;
    }
    void spaces() {
        while (peek() == ' ' || peek() == '\t' || peek() == 0) ++i;
    }
    // Digits (at most 18 kept); *digits the count.
    bool number(uint64_t *v, uint32_t *digits = nullptr) {
        uint64_t x = 0;
        uint32_t d = 0;
        while (peek() >= '0' && peek() <= '9') {
            if (d < 18) x = x * 10 + uint64_t(p[i] - '0');
            ++d;
            ++i;
        }
        *v = x;
        if (digits) *digits = d;
        return d > 0;
    }
    bool decimal(double *v) {
        double x = 0, scale = 0;
        uint32_t taken = 0;
        for (; i < n; ++i, ++taken) {
            char c = p[i];
            if (c == '.' && scale == 0) scale = 1;
            else if (c >= '0' && c <= '9') {
                if (scale != 0) x += (scale /= 10) * (c - '0');
                else if (x < 1e12) x = x * 10 + (c - '0');
            } else break;
        }
        *v = x;
        return taken > 0 && !(taken == 1 && scale != 0);
    }
    bool rest_blank() {
        spaces();
        return i >= n;
    }
};

// [h:]m:s then ',' or '.' and milliseconds (SubRip), or a fraction of a
// second (SubViewer: "44.40" is 44.400 s).
bool clock(Scan &s, uint64_t *t, bool fraction_is_decimal, bool need_fraction) {
    uint64_t part[3] = {0, 0, 0};
    uint32_t parts = 0;
    uint64_t v;
    if (!s.number(&v)) return false;
    part[parts++] = v;
    while (parts < 3 && s.eat(':')) {
        if (!s.number(&v)) return false;
        part[parts++] = v;
    }
    if (parts < 2) return false;
    uint64_t h = parts == 3 ? part[0] : 0, m = part[parts - 2], sec = part[parts - 1];
    uint64_t ms = 0;
    if (s.peek() == ',' || s.peek() == '.') {
        ++s.i;
        uint32_t digits = 0;
        if (!s.number(&ms, &digits)) return false;
        if (fraction_is_decimal) {
            // Scale the digits given to thousandths.
            if (digits > 18) digits = 18;
            while (digits < 3) ms *= 10, ++digits;
            while (digits > 3) ms /= 10, --digits;
        }
    } else if (need_fraction) {
        return false;
    }
    *t = clock_time(h, m, sec, ms);
    return true;
}

// What a line is to the SubRip builder: a timing line, a line that tried
// to be one (a start time, then "-->", that does not parse to the end: cut
// short, a wrong separator, an end before the start), or text.
enum class Timing { none, valid, damaged };

Timing srt_timing(const Line &ln, uint64_t *start, uint64_t *end) {
    Scan s{ln.head, ln.n};
    s.spaces();
    if (!(s.peek() >= '0' && s.peek() <= '9')) return Timing::none;
    // Only a line holding "-->" can be a damaged timing line.
    bool arrow = false;
    for (uint32_t i = s.i; i + 2 < ln.n && !arrow; ++i) arrow = ln.head[i] == '-' && ln.head[i + 1] == '-' && ln.head[i + 2] == '>';
    if (!clock(s, start, false, false)) return arrow ? Timing::damaged : Timing::none;
    s.spaces();
    if (!(s.eat('-') && s.eat('-') && s.eat('>'))) return arrow ? Timing::damaged : Timing::none;
    s.spaces();
    if (!clock(s, end, false, false)) return Timing::damaged;
    // The end time ends the line or is followed by white space (and the
    // position coordinates some writers add); a line longer than what was
    // kept of it may hold more digits.
    bool ends = s.i < ln.n ? s.peek() == ' ' || s.peek() == '\t' || s.peek() == 0 : ln.chars == ln.n;
    if (!ends || *end < *start) return Timing::damaged;
    return Timing::valid;
}

bool number_only(const Line &ln) {
    Scan s{ln.head, ln.n};
    s.spaces();
    uint64_t v;
    return s.number(&v) && s.rest_blank() && ln.chars == ln.n;
}

uint32_t clamp_len(int64_t n) { return n <= 0 ? 0 : n > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(n); }

// Builder frame: one stream, a reader, and the cue being collected.
struct Build {
    Ctx &c;
    Stream *s = nullptr;
    Reader r;
    explicit Build(Ctx &ctx) : c(ctx) {}
    ~Build() { r.deinit(); }
    Status start(uint32_t format) {
        s = new_stream(c, format, 0);
        if (!s) return Status::nomem;
        Status st = r.init(&c.io, c.encoding, c.size);
        if (st == Status::ok) r.skip_bom();
        return st;
    }
    Status finish(Status st) {
        if (st == Status::ok) st = r.status();
        if (st == Status::ok) st = finish_display_list(*s);
        return st;
    }
};

}  // namespace

// A cue is its timing line and the lines after it up to the next cue:
// blank lines inside the text stay, trailing ones do not, and the text
// keeps its last line's break. A cue ends at the next timing line (a
// sequence number straight before it is not text), or at a blank line
// followed by a number line (the next cue's number, whatever follows it).
// Lines before the first timing line are skipped. A damaged timing line
// is no cue: it ends the cue before it, and it and the lines after it are
// skipped up to the next timing line; so is a number line after a blank
// line that no timing line follows. A timing line that ends the file
// without a line break (a file cut short) is no cue either: no text can
// follow it.
Status build_srt(Ctx &c) {
    Build b(c);
    Status st = b.start(SSUB_FMT_SUBRIP);
    if (st != Status::ok) return st;
    enum class Mode { skip, text, number } mode = Mode::skip;
    Line ln;
    Cue cue{};
    int64_t text_start = -1, text_end = -1, end_before_number = -1;
    bool prev_number = false;  // the last text line is a number line
    bool blank = false;        // a blank line since the last text line
    auto close = [&](bool drop_number) -> Status {
        if (mode != Mode::text) return Status::ok;
        int64_t e = drop_number && prev_number ? end_before_number : text_end;
        if (text_start >= 0 && e > text_start) {
            cue.pos = uint64_t(text_start);
            cue.len = clamp_len(e - text_start);
        } else {
            cue.pos = 0;
            cue.len = 0;
        }
        mode = Mode::skip;
        return append(*b.s, cue);
    };
    while (st == Status::ok && next_line(b.r, ln)) {
        uint64_t t0, t1;
        Timing t = srt_timing(ln, &t0, &t1);
        if (t == Timing::valid && ln.cut()) t = Timing::damaged;  // no line break: cut short
        if (t != Timing::none) {
            st = close(true);
            if (t == Timing::valid) {
                mode = Mode::text;
                cue = Cue{t0, 0, 0, t1};
                text_start = text_end = end_before_number = -1;
                prev_number = blank = false;
            }
            continue;
        }
        if (ln.blank) {
            blank = true;
            continue;
        }
        if (mode != Mode::text) {
            mode = Mode::skip;  // a number line not followed by a timing line, or stray text
            continue;
        }
        bool number = number_only(ln);
        if (number && blank) {  // the next cue's number
            st = close(false);
            mode = Mode::number;
            continue;
        }
        prev_number = number;
        end_before_number = text_end;
        blank = false;
        if (text_start < 0) text_start = ln.start;
        text_end = ln.next;
    }
    if (st == Status::ok) st = close(false);
    return b.finish(st);
}

// {start}{end}text, '|' between lines; {1}{1}rate sets the frame rate.
Status build_microdvd(Ctx &c, float hint_fps) {
    Build b(c);
    Status st = b.start(SSUB_FMT_MICRODVD);
    if (st != Status::ok) return st;
    auto usable = [](double f) { return std::isfinite(f) && f > 0.001 && f <= 1000.0; };
    double fps = usable(hint_fps) ? double(hint_fps) : 0;
    Line ln;
    while (st == Status::ok && next_line(b.r, ln)) {
        Scan s{ln.head, ln.n};
        s.spaces();
        uint64_t f0, f1 = 0;
        if (!s.eat('{') || !s.number(&f0) || !s.eat('}') || !s.eat('{')) continue;
        bool has_end = s.number(&f1);
        if (!s.eat('}')) continue;
        if (!has_end) f1 = f0;
        if (f0 == 1 && f1 == 1) {
            double rate;
            if (s.decimal(&rate) && usable(rate)) fps = rate;
            continue;
        }
        int64_t text = ln.start + int64_t(s.i) * b.r.width();
        // Not cues: an end before the start, and a cue line that ends the
        // file before any text (cut short).
        if (f1 < f0 || (ln.cut() && ln.text_end <= text)) continue;
        if (fps == 0) {
            c.no_frame_rate = true;
            continue;
        }
        Cue cue{seconds_to_hns(double(f0) / fps), 0, 0, seconds_to_hns(double(f1) / fps)};
        if (ln.text_end > text) {
            cue.pos = uint64_t(text);
            cue.len = clamp_len(ln.text_end - text);
        }
        st = append(*b.s, cue);
    }
    return b.finish(st);
}

// "delay duration" in seconds (or in frames after FORMAT=<rate>), then the
// text lines up to an empty line, each with its line break.
Status build_mpsub(Ctx &c) {
    Build b(c);
    Status st = b.start(SSUB_FMT_MPSUB);
    if (st != Status::ok) return st;
    Line ln;
    double unit = 1.0;  // seconds per value
    double prev_end = 0;
    bool in_text = false;
    Cue cue{};
    int64_t text_start = -1, text_end = -1;
    auto close = [&]() -> Status {
        if (!in_text) return Status::ok;
        in_text = false;
        cue.pos = text_start >= 0 ? uint64_t(text_start) : 0;
        cue.len = text_start >= 0 ? clamp_len(text_end - text_start) : 0;
        return append(*b.s, cue);
    };
    while (st == Status::ok && next_line(b.r, ln)) {
        if (in_text) {
            if (ln.blank) {
                st = close();
            } else {
                if (text_start < 0) text_start = ln.start;
                text_end = ln.next;
            }
            continue;
        }
        Scan s{ln.head, ln.n};
        s.spaces();
        if (s.i + 7 <= ln.n && std::memcmp(ln.head + s.i, "FORMAT=", 7) == 0) {
            Scan f{ln.head + s.i + 7, ln.n - s.i - 7};
            double rate;
            if (f.decimal(&rate) && rate > 0.001 && rate <= 1000.0) unit = 1.0 / rate;
            continue;
        }
        double delay, duration;
        if (!s.decimal(&delay) || !s.eat(' ')) continue;
        while (s.eat(' ')) {
        }
        // A timing line that ends the file is cut short (no text follows).
        if (!s.decimal(&duration) || !s.rest_blank() || ln.cut()) continue;
        double start = prev_end + delay * unit;
        double end = start + duration * unit;
        if (!(end < 4e11)) end = start = 4e11;  // beyond any display time
        prev_end = end;
        cue = Cue{seconds_to_hns(start), 0, 0, seconds_to_hns(end)};
        in_text = true;
        text_start = text_end = -1;
    }
    if (st == Status::ok) st = close();
    return b.finish(st);
}

// "h:m:s.ff,h:m:s.ff", then the text lines up to an empty line or the next
// timing line; the last line's break is not part of the text.
Status build_subviewer(Ctx &c) {
    Build b(c);
    Status st = b.start(SSUB_FMT_SUBVIEWER);
    if (st != Status::ok) return st;
    Line ln;
    bool in_text = false;
    Cue cue{};
    int64_t text_start = -1, text_end = -1;
    auto close = [&]() -> Status {
        if (!in_text) return Status::ok;
        in_text = false;
        cue.pos = text_start >= 0 ? uint64_t(text_start) : 0;
        cue.len = text_start >= 0 ? clamp_len(text_end - text_start) : 0;
        return append(*b.s, cue);
    };
    while (st == Status::ok && next_line(b.r, ln)) {
        Scan s{ln.head, ln.n};
        s.spaces();
        uint64_t t0, t1;
        // A start time and its comma make a timing line; one that does not
        // parse to its end (or ends before it starts, or ends the file, cut
        // short) is damaged: no cue, and the lines after it are skipped.
        bool attempt = clock(s, &t0, true, true) && (s.spaces(), s.eat(','));
        bool timing = attempt && (s.spaces(), clock(s, &t1, true, true)) && s.rest_blank() && ln.chars == ln.n &&
                      t1 >= t0 && !ln.cut();
        if (attempt && !timing) {
            st = close();
            continue;
        }
        if (timing) {
            st = close();
            cue = Cue{t0, 0, 0, t1};
            in_text = true;
            text_start = text_end = -1;
            continue;
        }
        if (!in_text) continue;
        if (ln.blank) {
            st = close();
            continue;
        }
        if (text_start < 0) text_start = ln.start;
        text_end = ln.text_end;
    }
    if (st == Status::ok) st = close();
    return b.finish(st);
}

// Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect: the
// commas a dialogue line holds before its Text.
constexpr uint32_t kSsaFieldsBeforeText = 9;

// The Dialogue lines of the [Events] section: "Dialogue: layer,start,end,"
// then the stored text (Style, Name, margins, Effect, Text). Each entry
// keeps its own end; an empty entry runs from 0 to the earliest dialogue
// and a closing one stands at the latest end.
Status build_ssa(Ctx &c) {
    Build b(c);
    Status st = b.start(SSUB_FMT_SSA);
    if (st != Status::ok) return st;
    if (ssub_prev_text_len != 0) ssub_prev_text_len = 0;  // nothing else writes it
    Line ln;
    bool events = false, any = false;
    uint64_t last_end = 0, first_start = UINT64_MAX;
    while (st == Status::ok && next_line(b.r, ln)) {
        Scan s{ln.head, ln.n};
        s.spaces();
        if (s.peek() == '[') {
            events = ln.n - s.i >= 8 && std::memcmp(ln.head + s.i, "[Events]", 8) == 0;
            continue;
        }
        if (!events || ln.n - s.i < 9 || std::memcmp(ln.head + s.i, "Dialogue:", 9) != 0) continue;
        s.i += 9;
        while (s.peek() >= 0 && s.peek() != ',') ++s.i;
        if (!s.eat(',')) continue;
        uint64_t t0, t1;
        s.spaces();
        if (!clock(s, &t0, true, true)) continue;
        s.spaces();
        if (!s.eat(',')) continue;
        s.spaces();
        if (!clock(s, &t1, true, true)) continue;
        while (s.peek() >= 0 && s.peek() != ',') ++s.i;
        if (!s.eat(',')) continue;
        int64_t text = ln.start + int64_t(s.i) * b.r.width();
        // Not cues: a line without every field before Text (cut short or
        // damaged), an end before the start, a line that ends the file
        // before its text.
        if (ln.commas < kSsaFieldsBeforeText || t1 < t0 || (ln.cut() && ln.text_end <= text)) continue;
        Cue cue{t0, uint64_t(text), 0, t1};
        if (ln.text_end > text) cue.len = clamp_len(ln.text_end - text);
        else cue.pos = 0;
        st = append(*b.s, cue);
        if (t0 < first_start) first_start = t0;
        if (t1 > last_end) last_end = t1;
        any = true;
    }
    // The empty entries before the first dialogue and after the last.
    if (st == Status::ok && any) st = append(*b.s, Cue{0, 0, 0, first_start});
    if (st == Status::ok && any) st = append(*b.s, Cue{last_end, 0, 0, last_end});
    if (st == Status::ok) st = b.r.status();
    if (st == Status::ok) sort_by_start(*b.s);
    return st;
}

}  // namespace kl::subt

namespace kl::subt {

namespace {

// A MicroDVD control code "{y:i}", "{C:$0000FF}", ... at p: its length
// through the '}', or 0.
uint32_t control_code(const uint8_t *p, uint32_t n) {
    if (n < 4 || p[0] != '{' || p[2] != ':') return 0;
    uint8_t k = p[1] | 0x20;
    if (k != 'y' && k != 'c' && k != 'f' && k != 's' && k != 'p' && k != 'h') return 0;
    for (uint32_t i = 3; i < n; ++i) {
        if (p[i] == '}') return i + 1;
        if (p[i] == '{' || p[i] == '|') return 0;
    }
    return 0;
}

}  // namespace

// Control codes at the start of each line are removed; '|' between lines
// becomes CR LF (a last '|' stays).
uint32_t transform_microdvd(const uint8_t *in, uint32_t n, uint8_t *out) {
    uint32_t o = 0, i = 0;
    bool line_start = true;
    while (i < n) {
        if (line_start) {
            uint32_t k;
            while ((k = control_code(in + i, n - i)) != 0) i += k;
            line_start = false;
            continue;
        }
        if (in[i] == '|' && i + 1 < n) {
            out[o++] = '\r';
            out[o++] = '\n';
            ++i;
            line_start = true;
            continue;
        }
        out[o++] = in[i++];
    }
    return o;
}

// "[br]" with text after it becomes CR LF.
uint32_t transform_subviewer(const uint8_t *in, uint32_t n, uint8_t *out) {
    uint32_t o = 0;
    for (uint32_t i = 0; i < n;) {
        if (i + 4 < n && std::memcmp(in + i, "[br]", 4) == 0) {
            out[o++] = '\r';
            out[o++] = '\n';
            i += 4;
            continue;
        }
        out[o++] = in[i++];
    }
    return o;
}

}  // namespace kl::subt

namespace kl::subt {

// Drops the six fields before Text (commas inside override blocks do not
// count), the override blocks {...}, and turns \N and \n into CR LF.
uint32_t transform_ssa(const uint8_t *in, uint32_t n, uint8_t *out) {
    uint32_t i = 0, commas = 0, depth = 0;
    for (; i < n && commas < 6; ++i) {
        if (in[i] == '{') ++depth;
        else if (in[i] == '}' && depth) --depth;
        else if (in[i] == ',' && depth == 0) ++commas;
    }
    if (commas < 6) {
        std::memcpy(out, in, n);
        return n;
    }
    uint32_t o = 0;
    while (i < n) {
        if (in[i] == '{') {
            uint32_t k = i + 1;
            while (k < n && in[k] != '}' && in[k] != '{') ++k;
            if (k < n && in[k] == '}') {
                i = k + 1;
                continue;
            }
            if (k >= n) {  // never closed: stays with what follows
                std::memcpy(out + o, in + i, n - i);
                o += n - i;
                break;
            }
            out[o++] = in[i++];  // a '{' that another one replaces
            continue;
        }
        if (in[i] == '\\' && i + 1 < n && (in[i + 1] == 'N' || in[i + 1] == 'n')) {
            out[o++] = '\r';
            out[o++] = '\n';
            i += 2;
            continue;
        }
        out[o++] = in[i++];
    }
    return o;
}

}  // namespace kl::subt
