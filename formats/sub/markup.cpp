// The markup formats: SAMI (one stream per class) and TTML (p elements),
// read with one attribute reader; their frame transforms.
#include <cmath>
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/text.h"
#include "formats/sub/context.h"

namespace kl::subt {

namespace {

constexpr uint32_t kAttrText = 64;  // longer names and values are cut (and consumed)

struct Attr {
    char name[kAttrText];
    char value[kAttrText];
    uint32_t name_len, value_len;
    bool has_value;
    bool empty_element;  // the tag ended in "/>" (set when next_attr gives false)
    bool tag_end;        // its '>' was read (set when next_attr gives false; else the file ended)
};

bool is_space(int32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0; }

// The next attribute of the tag at the cursor; false at the tag's end
// ('>' consumed) or the file's end. Values may be double-quoted,
// single-quoted or bare; an attribute may have no value.
bool next_attr(Reader &r, Attr &a) {
    a.name_len = a.value_len = 0;
    a.has_value = false;
    a.empty_element = false;
    a.tag_end = false;
    int32_t c;
    bool slash = false;
    for (;;) {
        c = r.peek();
        if (c < 0) return false;
        if (c == '>') {
            r.get();
            a.empty_element = slash;
            a.tag_end = true;
            return false;
        }
        if (!is_space(c) && c != '/') break;
        if (c == '/') slash = true;
        r.get();
    }
    while ((c = r.peek()) >= 0 && !is_space(c) && c != '=' && c != '>') {
        r.get();
        if (a.name_len < kAttrText - 1) a.name[a.name_len++] = char(c < 0x80 ? c : 0x7F);
    }
    a.name[a.name_len] = 0;
    while (is_space(r.peek())) r.get();
    if (r.peek() != '=') {
        a.value[0] = 0;
        return true;
    }
    r.get();
    while (is_space(r.peek())) r.get();
    a.has_value = true;
    int32_t quote = r.peek();
    if (quote == '"' || quote == '\'')
        r.get();
    else
        quote = -2;
    while ((c = r.peek()) >= 0) {
        if (quote == -2 ? (is_space(c) || c == '>') : c == quote) break;
        r.get();
        if (a.value_len < kAttrText - 1) a.value[a.value_len++] = char(c < 0x80 ? c : 0x7F);
    }
    if (quote != -2 && c == quote) r.get();
    a.value[a.value_len] = 0;
    return true;
}

bool name_is(const Attr &a, const char *upper) {
    uint32_t n = uint32_t(std::strlen(upper));
    if (a.name_len != n) return false;
    for (uint32_t i = 0; i < n; ++i) {
        char c = a.name[i];
        if (c >= 'a' && c <= 'z') c = char(c - 32);
        if (c != upper[i]) return false;
    }
    return true;
}

// Consumes the rest of a tag through its '>'; true when it was "/>".
bool end_tag(Reader &r) {
    Attr a;
    while (next_attr(r, a)) {
    }
    return a.empty_element;
}

// Past "-->" (or the end of the file).
void skip_comment(Reader &r) {
    int32_t dashes = 0;
    for (int32_t c; (c = r.get()) >= 0;) {
        if (c == '>' && dashes >= 2) return;
        dashes = c == '-' ? dashes + 1 : 0;
    }
}

// A SAMI class id: the name's characters in upper case, 8 bits each
// (the last four count).
uint32_t class_id_of(const char *s, uint32_t n) {
    uint32_t id = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t c = uint8_t(s[i]);
        if (c >= 'a' && c <= 'z') c = uint8_t(c - 32);
        id = (id << 8) + c;
    }
    return id;
}

void set_language(Ctx &c, uint32_t id, const char *code) {
    for (uint32_t i = 0; i < c.class_count; ++i)
        if (c.class_id[i] == id) return;  // the first rule of a class holds
    if (c.class_count >= SSUB_MAX_STREAMS) return;
    c.class_id[c.class_count] = id;
    char two[2] = {0, 0};
    for (int k = 0; k < 2 && code[k]; ++k) two[k] = char(code[k] >= 'A' && code[k] <= 'Z' ? code[k] + 32 : code[k]);
    std::memcpy(c.class_lang[c.class_count], language_of(two), 4);
    ++c.class_count;
}

// ".NAME { ...; lang: xx-YY; }" rules up to "</STYLE".
void sami_style(Ctx &c, Reader &r) {
    for (;;) {
        int32_t ch = r.get();
        if (ch < 0) return;
        if (ch == '<' && r.match("/STYLE", true)) {
            end_tag(r);
            return;
        }
        if (ch != '.') continue;
        char name[kAttrText];
        uint32_t n = 0;
        while ((ch = r.peek()) >= 0 && (ch == '-' || ch == '_' || (ch >= '0' && ch <= '9') ||
                                        ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z'))) {
            r.get();
            if (n < kAttrText - 1) name[n++] = char(ch);
        }
        if (n == 0) continue;
        while (is_space(r.peek())) r.get();
        if (r.peek() != '{') continue;
        r.get();
        // The rule's body, bounded by its '}'.
        char lang[2] = {0, 0};
        bool found = false;
        for (uint32_t k = 0; k < 4096 && (ch = r.peek()) >= 0 && ch != '}'; ++k) {
            if (!found && r.match("LANG", true)) {
                while (is_space(r.peek())) r.get();
                if (r.peek() != ':') continue;
                r.get();
                while (is_space(r.peek())) r.get();
                for (int i = 0; i < 2; ++i) {
                    int32_t l = r.peek();
                    if (l < 0 || l >= 0x80) break;
                    lang[i] = char(l);
                    r.get();
                }
                found = true;
                continue;
            }
            r.get();
        }
        if (found) set_language(c, class_id_of(name, n), lang);
    }
}

uint32_t clamp_len(int64_t n) { return n <= 0 ? 0 : n > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(n); }

struct Pending {
    Stream *s;
    uint32_t entry;
};

}  // namespace

// Each SYNC starts a time; each P after it gives its class's stream an
// entry whose text is that paragraph (to the next P or SYNC tag); text
// after a SYNC without a paragraph goes to the default class.
Status build_sami(Ctx &c) {
    Reader r;
    Status st = r.init(&c.io, c.encoding, c.size);
    if (st != Status::ok) return st;
    r.skip_bom();
    uint64_t sync_start = 0;
    int64_t sync_pos = 0;
    bool pending = false, content = false;
    Pending open[SSUB_MAX_STREAMS];
    uint32_t open_count = 0;
    // Gives the entries waiting for their length the text up to `at`.
    auto close_open = [&](int64_t at) {
        for (uint32_t i = 0; i < open_count; ++i) {
            Cue &cue = open[i].s->cues[open[i].entry];
            cue.len = clamp_len(at - int64_t(cue.pos));
            if (cue.len > open[i].s->max_raw) open[i].s->max_raw = cue.len;
        }
        open_count = 0;
    };
    auto stream_for = [&](uint32_t id) -> Stream * {
        for (uint32_t i = 0; i < c.stream_count; ++i)
            if (c.streams[i]->class_id == id) return c.streams[i];
        return new_stream(c, SSUB_FMT_SAMI, id);
    };
    bool timed = false;  // the last SYNC has a start time
    auto add = [&](uint32_t id, int64_t pos) -> Status {
        if (!timed) return Status::ok;
        Stream *s = stream_for(id);
        if (!s) return c.stream_count >= SSUB_MAX_STREAMS ? Status::ok : Status::nomem;  // a 33rd class is dropped
        uint64_t t = sync_start;
        if (s->count && s->cues[s->count - 1].start == t) t += 100000;  // same start: 10 ms later
        Status a = append(*s, Cue{t, uint64_t(pos), 0, t});
        if (a != Status::ok) return a;
        for (uint32_t i = 0; i < open_count; ++i)
            if (open[i].s == s) {
                open[i].entry = s->count - 1;
                return Status::ok;
            }
        open[open_count++] = Pending{s, s->count - 1};
        return Status::ok;
    };
    while (st == Status::ok) {
        int64_t at = r.pos();
        int32_t ch = r.get();
        if (ch < 0) break;
        if (ch != '<') {
            if (!is_space(ch)) content = true;
            continue;
        }
        if (r.match("!--")) {
            skip_comment(r);
            continue;
        }
        bool closing = r.match("/");
        if (r.match("SYNC", true) && !closing) {
            close_open(at);
            if (pending && content) st = add(kSamiDefaultClass, sync_pos);
            if (st != Status::ok) break;
            close_open(at);
            sync_start = 0;
            timed = false;
            Attr a;
            while (next_attr(r, a)) {
                if (name_is(a, "START")) {
                    uint64_t ms = 0;
                    uint32_t i = 0;
                    for (; i < a.value_len && a.value[i] >= '0' && a.value[i] <= '9' && i < 15; ++i)
                        ms = ms * 10 + uint64_t(a.value[i] - '0');
                    sync_start = ms * 10000;
                    timed = i > 0;
                }
            }
            // A SYNC without a Start time, or one the file ends in (cut
            // short): its paragraphs are no cues.
            if (!a.tag_end) timed = false;
            sync_pos = r.pos();
            pending = true;
            content = false;
        } else if (!closing && (r.peek() | 0x20) == 'p' && (r.peek_at(1) == '>' || is_space(r.peek_at(1)))) {
            close_open(at);
            r.get();
            uint32_t id = kSamiDefaultClass;
            Attr a;
            while (next_attr(r, a))
                if (name_is(a, "CLASS") && a.value_len) id = class_id_of(a.value, a.value_len);
            st = add(id, r.pos());
            pending = false;
        } else if (!closing && r.match("STYLE", true)) {
            end_tag(r);
            sami_style(c, r);
        }
    }
    if (st == Status::ok) st = r.status();
    if (st == Status::ok) {
        if (pending && content) st = add(kSamiDefaultClass, sync_pos);
        close_open(r.pos());
    }
    r.deinit();
    if (st != Status::ok) return st;
    for (uint32_t i = 0; i < c.stream_count; ++i) sort_by_start(*c.streams[i]);
    return Status::ok;
}

}  // namespace kl::subt

namespace kl::subt {

namespace {

struct TimeBase {
    double frame_rate = 30;  // effective: ttp:frameRate x ttp:frameRateMultiplier
    double nominal = 30;     // ttp:frameRate as written: frames per time-code second
    double sub_frame_rate = 1, tick_rate = 1;
    bool smpte = false;  // ttp:timeBase="smpte": clock times are time-code labels
    enum { no_drop, drop_ntsc, drop_pal } drop = no_drop;
};

bool parse_double(const char *&p, double *v) {
    double x = 0, scale = 0;
    bool any = false;
    for (;; ++p) {
        if (*p == '.' && scale == 0) scale = 1;
        else if (*p >= '0' && *p <= '9') {
            any = true;
            if (scale != 0) x += (scale /= 10) * (*p - '0');
            else if (x < 1e15) x = x * 10 + (*p - '0');
        } else break;
    }
    *v = x;
    return any;
}

// To the nearest 100 ns: decimal fractions and frame rates such as
// 30000/1001 are not exact in binary, and truncation would lose a unit.
uint64_t hns_of(double seconds) { return seconds_to_hns(seconds + 0.5e-7); }

// Seconds of an SMPTE time-code label h:m:s:f.sub: the frames counted from
// 0 (less those the drop mode skips) at the effective frame rate.
double smpte_seconds(const TimeBase &tb, double h, double m, double s, double frames, double sub) {
    double count = (h * 3600 + m * 60 + s) * tb.nominal + frames;
    double minutes = std::floor(h * 60 + m);
    if (tb.drop == TimeBase::drop_ntsc)  // frames 0 and 1 of each minute but every tenth
        count -= 2 * (minutes - std::floor(minutes / 10));
    else if (tb.drop == TimeBase::drop_pal)  // frames 0 to 3 of each even minute but every twentieth
        count -= 4 * (std::floor(minutes / 2) - std::floor(minutes / 20));
    return (count + sub / tb.sub_frame_rate) / tb.frame_rate;
}

// TTML time expressions: clock times h:m:s, h:m:s.fraction, h:m:s:frames
// (and .subframes), and offsets in h, m, s, ms, f or t. False when the
// value is none of them.
bool ttml_time(const char *p, const TimeBase &tb, uint64_t *t) {
    double h, m, s, v;
    const char *q = p;
    if (!parse_double(q, &v)) return false;
    if (*q == ':') {
        h = v;
        ++q;
        if (!parse_double(q, &m) || *q != ':') return false;
        ++q;
        if (!parse_double(q, &s)) return false;
        double frames = 0, sub = 0;
        if (*q == ':') {
            ++q;
            if (!parse_double(q, &frames)) return false;
            if (*q == '.') {
                ++q;
                if (!parse_double(q, &sub)) return false;
            }
        }
        if (*q) return false;
        double seconds = tb.smpte ? smpte_seconds(tb, h, m, s, frames, sub)
                                  : h * 3600 + m * 60 + s + (frames + sub / tb.sub_frame_rate) / tb.frame_rate;
        *t = hns_of(seconds);
        return true;
    }
    double unit;
    if (!std::strcmp(q, "h")) unit = 3600;
    else if (!std::strcmp(q, "m")) unit = 60;
    else if (!std::strcmp(q, "s")) unit = 1;
    else if (!std::strcmp(q, "ms")) unit = 0.001;
    else if (!std::strcmp(q, "f")) unit = 1 / tb.frame_rate;
    else if (!std::strcmp(q, "t")) unit = 1 / tb.tick_rate;
    else return false;
    *t = hns_of(v * unit);
    return true;
}

bool name_eq(const Attr &a, const char *s) { return a.name_len == std::strlen(s) && !std::memcmp(a.name, s, a.name_len); }

// An attribute's name without its namespace prefix (ttp:frameRate).
bool local_eq(const Attr &a, const char *s) {
    const char *colon = static_cast<const char *>(std::memchr(a.name, ':', a.name_len));
    const char *local = colon ? colon + 1 : a.name;
    uint32_t n = a.name_len - uint32_t(local - a.name);
    return n == std::strlen(s) && !std::memcmp(local, s, n);
}

double usable_rate(const char *v, double fallback) {
    double x;
    const char *p = v;
    if (!parse_double(p, &x) || !(x > 0.001) || !(x <= 1e9)) return fallback;
    return x;
}

// An element name after '<' (or "</"): the whole name is consumed; `local`
// is its part after a namespace prefix (tt:p is p), cut to 15 characters.
struct ElementName {
    char qualified[24];
    char local[16];
};

void read_element_name(Reader &r, ElementName &e) {
    uint32_t qn = 0, ln = 0;
    for (int32_t c; (c = r.peek()) >= 0 && !is_space(c) && c != '>' && c != '/';) {
        r.get();
        char ch = char(c < 0x80 ? c : 0x7F);
        if (qn < sizeof e.qualified - 1) e.qualified[qn++] = ch;
        if (ch == ':') ln = 0;
        else if (ln < sizeof e.local - 1) e.local[ln++] = ch;
    }
    e.qualified[qn] = 0;
    e.local[ln] = 0;
}

// The language of an xml:lang value as a stream reports it: the
// three-letter code of its primary subtag (two letters through the
// table; three letters as written), else "und".
void ttml_language(const char *value, char out[4]) {
    char primary[4] = {0, 0, 0, 0};
    uint32_t n = 0;
    for (; value[n] && value[n] != '-' && value[n] != '_'; ++n) {
        char ch = value[n];
        if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
        if (n >= 3 || ch < 'a' || ch > 'z') {
            n = 0;
            break;
        }
        primary[n] = ch;
    }
    if (n == 3 && std::strcmp(primary, "und") != 0)
        std::memcpy(out, primary, 4);
    else
        std::memcpy(out, n == 2 ? language_of(primary) : "und", 4);
}

constexpr uint32_t kLangKey = 36;  // xml:lang values are told apart by their first 35 characters

// The times an element gives the elements inside it. In a parallel
// container (the default) each child's times count from the container's
// begin; in timeContainer="seq" each child's count from the end of the
// child before it (the first's from the container's begin).
struct Timeline {
    uint64_t begin;   // the element's begin
    uint64_t next;    // seq: the end of the last child so far
    uint64_t latest;  // the latest end of its timed content so far: its end when it gives none
    bool seq;

    void start(uint64_t at, bool sequential) {
        begin = next = latest = at;
        seq = sequential;
    }
    // Where a child's times count from.
    uint64_t base() const { return seq ? next : begin; }
    // A child ended at t.
    void ended(uint64_t t) {
        if (t > latest) latest = t;
        if (seq) next = t;
    }
};

// What an element passes on to the elements inside it.
struct Scope {
    char lang[kLangKey];  // xml:lang in force, lower case ("" when none)
    Timeline time;
    uint64_t end;         // its own end, when it gives one
    bool has_end;
    char kind;            // 't', 'b' or 'd': the element (tt, body, div) that opened it
};

// The timing attributes of an element: begin, end, dur, timeContainer.
struct Timing {
    uint64_t begin = 0, end = 0, dur = 0;
    bool has_begin = false, has_end = false, has_dur = false;
    bool damaged = false;  // a value that is no time expression
    bool seq = false;

    // True when `a` is one of them.
    bool read(const Attr &a, const TimeBase &tb) {
        bool *has;
        uint64_t *t;
        if (name_eq(a, "begin")) has = &has_begin, t = &begin;
        else if (name_eq(a, "end")) has = &has_end, t = &end;
        else if (name_eq(a, "dur")) has = &has_dur, t = &dur;
        else if (name_eq(a, "timeContainer")) {
            seq = !std::strcmp(a.value, "seq");
            return true;
        } else {
            return false;
        }
        damaged |= !(*has = ttml_time(a.value, tb, t));
        return true;
    }
    bool timed() const { return has_begin || has_end || has_dur; }
    // Its begin and, when it gives one, its end, counted from `base`.
    uint64_t begin_from(uint64_t base) const { return sat_add(base, begin); }
    bool end_from(uint64_t base, uint64_t *e) const {
        if (has_end) *e = sat_add(base, end);
        else if (has_dur) *e = sat_add(begin_from(base), dur);
        return has_end || has_dur;
    }
};

constexpr uint32_t kScopeDepth = 64;  // deeper tt, body and div elements share the 64th's scope

void set_lang(Scope &s, const Attr &a) {
    uint32_t n = a.value_len < kLangKey - 1 ? a.value_len : kLangKey - 1;
    for (uint32_t i = 0; i < n; ++i) {
        char ch = a.value[i];
        s.lang[i] = ch >= 'A' && ch <= 'Z' ? char(ch + 32) : ch;
    }
    s.lang[n] = 0;
}

}  // namespace

// Each timed p element becomes an entry whose text is the element itself,
// from its '<' through its "</p>". Each xml:lang in force at a p (on the p
// itself, or inherited from its div, body or tt) gets a stream of its own.
// Times count from the enclosing element's begin, or in timeContainer="seq"
// from the end of the element before. Timed spans inside a p (karaoke: one
// word after another) are part of its entry, whose text is the whole
// element: the entry covers the p's own interval, or when the p gives no
// end, reaches the last span's end, and an untimed p with timed spans runs
// from its first span's begin to its last span's end; the spans' own times
// stay in the delivered markup for a renderer that shows them one by one.
Status build_ttml(Ctx &c) {
    Reader r;
    Status st = r.init(&c.io, c.encoding, c.size);
    if (st != Status::ok) return st;
    r.skip_bom();
    TimeBase tb;
    Scope scopes[kScopeDepth];
    uint32_t depth = 0;  // open tt, body and div elements
    Scope root{};
    auto inner = [&]() -> Scope & { return depth == 0 ? root : scopes[(depth < kScopeDepth ? depth : kScopeDepth) - 1]; };
    // The xml:lang values met at p elements, in order: class id = index.
    char keys[SSUB_MAX_STREAMS][kLangKey];
    // The p whose entry (the last of open_s) waits for its "</p>", and the
    // spans open inside it (deeper ones share the last kept).
    Stream *open_s = nullptr;
    struct Para {
        Timeline time;
        bool timed, has_end;   // the p's own times
        bool spans;            // a timed span inside it
        uint64_t first, last;  // the earliest span begin, the latest span end
    } para{};
    constexpr uint32_t kSpanDepth = 16;
    Timeline spans[kSpanDepth];
    uint64_t span_end[kSpanDepth];
    bool span_has_end[kSpanDepth];
    uint32_t span_depth = 0;
    auto span_parent = [&]() -> Timeline & {
        return span_depth == 0 ? para.time : spans[(span_depth < kSpanDepth ? span_depth : kSpanDepth) - 1];
    };
    auto close_entry = [&](int64_t at) {
        if (!open_s) return;
        Stream *s = open_s;
        open_s = nullptr;
        span_depth = 0;
        Cue &cue = s->cues[s->count - 1];
        if (!para.timed && !para.spans) {  // untimed: no entry
            --s->count;
            return;
        }
        if (!para.timed) {
            cue.start = para.first;
            cue.end = para.last > para.first ? para.last : para.first;
        } else if (!para.has_end && para.spans && para.last > cue.end) {
            cue.end = para.last;
        }
        if (s->count >= 2 && cue.start < s->cues[s->count - 2].start) s->sorted_out_of_order = true;
        cue.len = clamp_len(at - int64_t(cue.pos));
        if (cue.len > s->max_raw) s->max_raw = cue.len;
        inner().time.ended(cue.end);
    };
    // The stream of a language, made at its first cue; null when 32
    // languages have streams (that cue is dropped) or on failure (*st).
    auto stream_for = [&](const char *key, Status *fail) -> Stream * {
        uint32_t id = 0;
        while (id < c.class_count && std::strcmp(keys[id], key) != 0) ++id;
        if (id == c.class_count) {
            if (c.class_count >= SSUB_MAX_STREAMS) return nullptr;
            std::memcpy(keys[id], key, kLangKey);
            c.class_id[id] = id;
            ttml_language(key, c.class_lang[id]);
            ++c.class_count;
        }
        for (uint32_t i = 0; i < c.stream_count; ++i)
            if (c.streams[i]->class_id == id) return c.streams[i];
        Stream *s = new_stream(c, SSUB_FMT_TTML, id);
        if (!s && c.stream_count < SSUB_MAX_STREAMS) *fail = Status::nomem;
        return s;
    };
    while (st == Status::ok) {
        int64_t at = r.pos();
        int32_t ch = r.get();
        if (ch < 0) break;
        if (ch != '<') continue;
        Attr a;
        if (r.match("!--")) {
            skip_comment(r);
            continue;
        }
        if (r.match("?xml")) {
            while (next_attr(r, a))
                if (name_eq(a, "encoding") && (!std::strcmp(a.value, "UTF-8") || !std::strcmp(a.value, "utf-8")) &&
                    c.encoding == KELOFF_TEXT_8BIT)
                    c.encoding = KELOFF_TEXT_UTF8;
            continue;
        }
        bool closing = r.match("/");
        ElementName e;
        read_element_name(r, e);
        bool scope_element = !std::strcmp(e.local, "tt") || !std::strcmp(e.local, "body") || !std::strcmp(e.local, "div");
        if (closing) {
            if (!std::strcmp(e.local, "p")) {
                end_tag(r);
                close_entry(r.pos());
            } else if (!std::strcmp(e.local, "span") && open_s && span_depth > 0) {
                uint32_t k = span_depth <= kSpanDepth ? span_depth - 1 : kSpanDepth;
                --span_depth;
                if (k < kSpanDepth) span_parent().ended(span_has_end[k] ? span_end[k] : spans[k].latest);
            } else if (scope_element && depth > 0) {
                // An end tag closes the innermost element only when it names it.
                if (depth > kScopeDepth) {
                    --depth;
                } else if (scopes[depth - 1].kind == e.local[0]) {
                    const Scope done = scopes[--depth];
                    inner().time.ended(done.has_end ? done.end : done.time.latest);
                }
            }
            continue;
        }
        if (scope_element) {
            Scope sc = inner();
            bool is_tt = !std::strcmp(e.local, "tt");
            Timing t;
            double fr = 0, mul_num = 1, mul_den = 1, sub_fr = 1, tick = 0;
            while (next_attr(r, a)) {
                if (name_eq(a, "xml:lang")) set_lang(sc, a);
                else if (t.read(a, tb)) continue;
                else if (!is_tt) continue;
                else if (local_eq(a, "frameRate")) fr = usable_rate(a.value, 0);
                else if (local_eq(a, "subFrameRate")) sub_fr = usable_rate(a.value, 1);
                else if (local_eq(a, "tickRate")) tick = usable_rate(a.value, 0);
                else if (local_eq(a, "timeBase")) tb.smpte = !std::strcmp(a.value, "smpte");
                else if (local_eq(a, "dropMode"))
                    tb.drop = !std::strcmp(a.value, "dropNTSC") ? TimeBase::drop_ntsc
                              : !std::strcmp(a.value, "dropPAL") ? TimeBase::drop_pal
                                                                  : TimeBase::no_drop;
                else if (local_eq(a, "frameRateMultiplier")) {
                    const char *p = a.value;
                    double x, y;
                    if (parse_double(p, &x) && *p == ' ' && (++p, parse_double(p, &y)) && x > 0 && y > 0) {
                        mul_num = x;
                        mul_den = y;
                    }
                }
            }
            if (is_tt) {
                if (fr > 0) {
                    tb.nominal = std::ceil(fr);
                    tb.frame_rate = fr * mul_num / mul_den;
                }
                tb.sub_frame_rate = sub_fr;
                tb.tick_rate = tick > 0 ? tick : fr > 0 ? tb.frame_rate * sub_fr : 1;
            }
            // A time that is no time expression counts as not given.
            const uint64_t base = inner().time.base();
            sc.time.start(t.has_begin ? t.begin_from(base) : base, t.seq);
            sc.has_end = t.end_from(base, &sc.end) && sc.end >= sc.time.begin;
            if (a.empty_element) {
                inner().time.ended(sc.has_end ? sc.end : sc.time.begin);
                continue;
            }
            sc.kind = e.local[0];
            if (depth < kScopeDepth) scopes[depth] = sc;
            if (depth < UINT32_MAX) ++depth;
        } else if (!std::strcmp(e.local, "head")) {
            if (end_tag(r)) continue;  // <head/>
            c.ttml_head.start = uint64_t(at);
            while ((ch = r.get()) >= 0) {
                if (ch != '<') continue;
                bool end_element = r.match("/");
                ElementName inside;
                read_element_name(r, inside);
                if (end_element && !std::strcmp(inside.local, "head")) {
                    end_tag(r);
                    c.ttml_head.end = uint64_t(r.pos());
                    c.ttml_head.found = true;
                    break;
                }
            }
        } else if (!std::strcmp(e.local, "p")) {
            close_entry(at);
            Scope own = inner();
            Timing t;
            while (next_attr(r, a))
                if (!t.read(a, tb) && name_eq(a, "xml:lang")) set_lang(own, a);
            // No cue: a time that is no time expression, a tag the file
            // ends in (cut short), an end before the begin.
            if (t.damaged || !a.tag_end) continue;
            const uint64_t base = own.time.base();
            uint64_t begin = t.begin_from(base), end = begin;
            bool has_end = t.end_from(base, &end);
            if (end < begin) continue;
            Stream *s = stream_for(own.lang, &st);
            if (!s) continue;
            st = append(*s, Cue{begin, uint64_t(at), 0, end});
            if (st != Status::ok) break;
            open_s = s;
            para = Para{};
            para.time.start(begin, t.seq);
            para.timed = t.timed();
            para.has_end = has_end;
            para.first = UINT64_MAX;
            span_depth = 0;
            if (a.empty_element) close_entry(r.pos());
        } else if (!std::strcmp(e.local, "span") && open_s) {
            Timing t;
            while (next_attr(r, a)) t.read(a, tb);
            Timeline &parent = span_parent();
            const uint64_t base = parent.base();
            // Damaged times (no time expression, an end before the begin)
            // count as not given.
            uint64_t begin = base, end = base;
            bool timed = !t.damaged && t.timed(), has_end = false;
            if (timed) {
                begin = end = t.begin_from(base);
                has_end = t.end_from(base, &end);
                if (has_end && end < begin) {
                    timed = has_end = false;
                    begin = end = base;
                }
            }
            if (timed) {
                para.spans = true;
                if (begin < para.first) para.first = begin;
                if (end > para.last) para.last = end;
            }
            if (a.empty_element || !a.tag_end) {
                parent.ended(has_end ? end : begin);
                continue;
            }
            if (span_depth < kSpanDepth) {
                spans[span_depth].start(begin, t.seq);
                span_end[span_depth] = end;
                span_has_end[span_depth] = has_end;
            }
            if (span_depth < UINT32_MAX) ++span_depth;
        }
    }
    if (st == Status::ok) st = r.status();
    if (st == Status::ok) close_entry(r.pos());
    r.deinit();
    if (st == Status::ok)
        for (uint32_t i = 0; i < c.stream_count; ++i) sort_by_start(*c.streams[i]);
    return st;
}

// The head element as the file has it, less every smpte:data and
// smpte:image element (embedded images), cut to the buffer.
int32_t get_head(Ctx &c, uint8_t *buf, uint32_t *len) {
    *len = 0;
    const Head &h = c.ttml_head;
    if (!h.found || h.end <= h.start) return SSUB_ERR_FORMAT;
    std::memset(buf, 0, SSUB_HEAD_SIZE);
    // Bytes of the file that can fill the buffer (UTF-16 takes 2 per unit).
    constexpr uint64_t kRaw = SSUB_HEAD_SIZE * 2;
    Owned<uint8_t> raw(static_cast<uint8_t *>(kl::alloc(kRaw)));
    if (!raw) return SSUB_ERR_MEMORY;
    File f;
    if (!f.open(&c.io, KELOFF_OPEN_HEADER)) return SSUB_ERR_OPEN;
    Reader r;
    Status st = r.init(&c.io, c.encoding, c.size);
    if (st != Status::ok) {
        f.close();
        return st == Status::nomem ? SSUB_ERR_MEMORY : SSUB_ERR_OPEN;
    }
    uint64_t n = 0;
    auto take = [&](uint64_t from, uint64_t to) {
        if (to <= from || n >= kRaw) return true;
        uint64_t k = to - from < kRaw - n ? to - from : kRaw - n;
        if (!f.setpos(int64_t(from)) || !f.read_exact(raw.get() + n, int32_t(k))) return false;
        n += k;
        return true;
    };
    bool ok = true;
    uint64_t from = h.start;
    r.skip_bytes(h.start);
    while (ok && n < kRaw && uint64_t(r.pos()) < h.end) {
        int64_t lt = r.pos();
        int32_t ch = r.get();
        if (ch < 0) break;
        if (ch != '<' || !(r.match("smpte:data") || r.match("smpte:image"))) continue;
        ok = take(from, uint64_t(lt));
        if (!end_tag(r)) {  // through its end tag, unless it was empty
            for (int32_t x; (x = r.get()) >= 0;)
                if (x == '<' && (r.match("/smpte:data") || r.match("/smpte:image"))) {
                    end_tag(r);
                    break;
                }
        }
        from = uint64_t(r.pos());
    }
    if (ok) ok = r.status() == Status::ok && take(from, h.end);
    r.deinit();
    f.close();
    if (!ok) return SSUB_ERR_OPEN;
    uint32_t out;
    if (is_utf16(c.encoding)) {
        TextForm tf = c.encoding == KELOFF_TEXT_UTF16BE ? TextForm::utf16be : TextForm::utf16le;
        out = uint32_t(text_convert(tf, raw.get(), size_t(n), TextForm::utf8, buf, SSUB_HEAD_SIZE - 1));
    } else {
        out = uint32_t(n < SSUB_HEAD_SIZE - 1 ? n : SSUB_HEAD_SIZE - 1);
        std::memcpy(buf, raw.get(), out);
    }
    *len = out;
    return SSUB_OK;
}

namespace {

bool starts_ci(const uint8_t *p, uint32_t n, const char *s) {
    uint32_t k = uint32_t(std::strlen(s));
    if (k > n) return false;
    for (uint32_t i = 0; i < k; ++i) {
        uint8_t c = p[i];
        if (c >= 'A' && c <= 'Z') c = uint8_t(c + 32);
        if (c != uint8_t(s[i])) return false;
    }
    return true;
}

// "&nbsp;" or "&nbsp" at p: its length, else 0.
uint32_t nbsp(const uint8_t *p, uint32_t n) {
    if (!starts_ci(p, n, "&nbsp")) return 0;
    return n > 5 && p[5] == ';' ? 6 : 5;
}

bool letter(uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// The character references of markup text that stand for an ASCII
// character ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;", with their ';'):
// the length at p and the character, else 0. (The bytes may still be in
// a legacy code page here, so no reference to another character is
// resolved.)
uint32_t named_ref(const uint8_t *p, uint32_t n, uint8_t *c) {
    static const struct {
        const char *name;
        uint8_t c;
    } kRefs[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto &r : kRefs) {
        const uint32_t len = uint32_t(std::strlen(r.name));
        if (len <= n && std::memcmp(p, r.name, len) == 0) {
            *c = r.c;
            return len;
        }
    }
    return 0;
}

}  // namespace

// SAMI display text: tags removed (BR becomes CR LF, comments go whole),
// line breaks of the file dropped, &nbsp; a space, &amp; &lt; &gt; &quot;
// &apos; their characters; a SYNC, SAMI, HEAD or
// BODY tag ends the text.
uint32_t transform_sami(const uint8_t *in, uint32_t n, uint8_t *out, bool *structural) {
    uint32_t o = 0, i = 0;
    if (structural) *structural = false;
    while (i < n) {
        uint8_t c = in[i];
        if (c == '<') {
            uint32_t k = i + 1;
            if (starts_ci(in + k, n - k, "!--")) {
                uint32_t e = k + 3;
                while (e + 2 < n && !(in[e] == '-' && in[e + 1] == '-' && in[e + 2] == '>')) ++e;
                i = e + 2 < n ? e + 3 : i + 4;
                continue;
            }
            if (k < n && in[k] == '/') ++k;
            const uint8_t *t = in + k;
            uint32_t left = n - k;
            if (starts_ci(t, left, "sync")) break;
            if (starts_ci(t, left, "sami") || starts_ci(t, left, "head") || starts_ci(t, left, "body")) {
                if (structural) *structural = true;
                break;
            }
            bool br = starts_ci(t, left, "br") && (left == 2 || !letter(t[2]));
            uint32_t e = k;
            while (e < n && in[e] != '>') ++e;
            if (br) {
                out[o++] = '\r';
                out[o++] = '\n';
            }
            i = e < n ? e + 1 : (br ? n : i + 1);
            continue;
        }
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (uint32_t k = nbsp(in + i, n - i)) {
            out[o++] = ' ';
            i += k;
            continue;
        }
        uint8_t ref;
        if (uint32_t k = c == '&' ? named_ref(in + i, n - i, &ref) : 0) {
            out[o++] = ref;
            i += k;
            continue;
        }
        out[o++] = c;
        ++i;
    }
    return o;
}

// TTML: the p element's markup through its end tag; LF becomes CR LF (a
// CR LF stays), &nbsp; a space; a div, body or tt tag ends the text.
// Element names may carry a namespace prefix (tt:p).
uint32_t transform_ttml(const uint8_t *in, uint32_t n, uint8_t *out, bool *structural) {
    uint32_t o = 0;
    if (structural) *structural = false;
    for (uint32_t i = 0; i < n;) {
        uint8_t c = in[i];
        if (c == '<') {
            uint32_t k = i + 1;
            bool closing = k < n && in[k] == '/';
            if (closing) ++k;
            // The name's local part: after its last ':'.
            uint32_t e = k, local = k;
            for (; e < n && in[e] != '>' && in[e] != '/' && in[e] != '<' && !is_space(in[e]); ++e)
                if (in[e] == ':') local = e + 1;
            auto is = [&](const char *name) {
                uint32_t len = uint32_t(std::strlen(name));
                return e - local == len && starts_ci(in + local, len, name);
            };
            if (closing && is("p")) {
                while (e < n && in[e] != '>') ++e;
                uint32_t k2 = e < n ? e + 1 - i : n - i;
                std::memcpy(out + o, in + i, k2);
                o += k2;
                break;
            }
            if (is("div") || is("body") || is("tt")) {
                if (structural) *structural = true;
                break;
            }
        }
        if (c == '\n' && !(i > 0 && in[i - 1] == '\r')) {
            out[o++] = '\r';
            out[o++] = '\n';
            ++i;
            continue;
        }
        if (uint32_t k = nbsp(in + i, n - i)) {
            out[o++] = ' ';
            i += k;
            continue;
        }
        out[o++] = c;
        ++i;
    }
    return o;
}

}  // namespace kl::subt
