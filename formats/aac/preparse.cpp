// The raw data block pre-parser: walks one AAC raw_data_block's syntax from
// its first bit to END, decoding exactly what is needed to know where the
// block ends (section data, scale factors, pulse, TNS, gain control and the
// spectral Huffman codewords), and reports its length and channel count.
// Every read goes through the bounded bit reader; running past the bytes
// given is -9.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "formats/aac/preparse.h"
#include "formats/aac/tables.h"
#include "kelocmn.h"

namespace kl::aac {

namespace {

enum { SCE = 0, CPE, CCE, LFE, DSE, PCE, FIL, END };
enum { ONLY_LONG = 0, LONG_START, EIGHT_SHORT, LONG_STOP };
enum { ZERO_HCB = 0, ESC_HCB = 11, NOISE_HCB = 13, INTENSITY_HCB2 = 14, INTENSITY_HCB = 15 };

constexpr int kMaxSfb = 64;

// Huffman decoding by table: the first kPrimaryBits bits of a codeword
// index a primary table; longer codewords continue in a sub-table under
// their prefix. Each entry also carries what the spectral walk needs of its
// values: the sign bits that follow an unsigned codebook's codeword and
// which values of codebook 11 take an escape sequence.
constexpr uint32_t kPrimaryBits = 9;
constexpr uint32_t kPeekBits = 19;   // the longest codeword
constexpr uint32_t kSubPool = 2048;  // the sub-tables of all twelve books (1754 entries)

// One table entry in a word: the codeword's length (0: no codeword), its
// length with the sign bits that follow it, the width of a sub-table under
// this prefix, which values of codebook 11 are escapes (bit d: value d),
// and the codeword's index or the sub-table's offset in the pool.
using Entry = uint32_t;
constexpr uint32_t entry_len(Entry e) { return e & 0x1F; }
constexpr uint32_t entry_advance(Entry e) { return e >> 5 & 0x1F; }
constexpr uint32_t entry_sub(Entry e) { return e >> 10 & 0xF; }
constexpr uint32_t entry_escapes(Entry e) { return e >> 14 & 3; }
constexpr uint32_t entry_index(Entry e) { return e >> 16 & 0x7FFF; }
// Set on a codeword with neither a sub-table nor escapes: its advance is all
// the spectral walk needs.
constexpr Entry kPlain = 0x80000000u;
constexpr Entry make_entry(uint32_t len, uint32_t advance, uint32_t sub, uint32_t escapes, uint32_t index) {
    const Entry e = len | advance << 5 | sub << 10 | escapes << 14 | index << 16;
    return len && !sub && !escapes ? e | kPlain : e;
}

struct Tables {
    Entry primary[12][1u << kPrimaryBits];
    Entry pool[kSubPool];

    constexpr Tables() : primary(), pool() {
        uint32_t used = 0;
        build(0, kScalefactor, uint16_t(std::size(kScalefactor)), &used);
        for (int b = 1; b <= 11; ++b) build(b, kBooks[b].codes, kBooks[b].count, &used);
    }

    // The entry of codeword `index` of `book`, `bits` long.
    static constexpr Entry value_entry(int book, uint16_t index, uint32_t bits) {
        uint32_t signs = 0, escapes = 0;
        if (book != 0) {
            const Book &bk = kBooks[book];
            const uint32_t mod = bk.is_signed ? 2u * bk.lav + 1 : bk.lav + 1u;
            uint32_t x = index;
            for (int d = bk.dimension - 1; d >= 0; --d) {  // the last value in the lowest digit
                const uint32_t v = x % mod;
                x /= mod;
                if (!bk.is_signed && v != 0) ++signs;
                if (book == ESC_HCB && v == 16) escapes |= 1u << d;
            }
        }
        return make_entry(bits, bits + signs, 0, escapes, index);
    }

    constexpr void build(int book, const Code *codes, uint16_t count, uint32_t *used) {
        Entry *t = primary[book];
        // Sub-table widths under each long prefix first.
        uint8_t width[1u << kPrimaryBits] = {};
        for (uint16_t i = 0; i < count; ++i) {
            const Code &c = codes[i];
            if (c.bits <= kPrimaryBits) continue;
            uint8_t &w = width[c.code >> (c.bits - kPrimaryBits)];
            w = uint8_t(std::max<uint32_t>(w, c.bits - kPrimaryBits));
        }
        for (uint32_t prefix = 0; prefix < (1u << kPrimaryBits); ++prefix) {
            if (!width[prefix]) continue;
            if (*used + (1u << width[prefix]) > kSubPool) {
                width[prefix] = 0;  // cannot happen with the standard's books; the codes then decode as none
                continue;
            }
            t[prefix] = make_entry(0, 0, width[prefix], 0, *used);
            *used += 1u << width[prefix];
        }
        for (uint16_t i = 0; i < count; ++i) {
            const Code &c = codes[i];
            const Entry v = value_entry(book, i, c.bits);
            if (c.bits <= kPrimaryBits) {
                const uint32_t spread = kPrimaryBits - c.bits;
                for (uint32_t k = 0; k < (1u << spread); ++k) t[(c.code << spread) | k] = v;
                continue;
            }
            const uint32_t prefix = c.code >> (c.bits - kPrimaryBits);
            if (!width[prefix]) continue;
            const uint32_t rest = c.bits - kPrimaryBits, spread = width[prefix] - rest;
            const uint32_t low = c.code & ((1u << rest) - 1);
            for (uint32_t k = 0; k < (1u << spread); ++k) pool[entry_index(t[prefix]) + ((low << spread) | k)] = v;
        }
    }
};

// Built by the compiler: constant data, no initialisation at run time.
constexpr Tables kTables;

struct Ics {
    uint32_t window_sequence;
    uint32_t max_sfb;
    uint32_t groups;
    uint32_t group_len[8];
    uint8_t sfb_cb[8][kMaxSfb];
};

struct Walk {
    BlockBits r;
    uint32_t sf_index;
    uint32_t channels;
    uint32_t elements;
    uint32_t couplings;
    Ics ics[2];
};

// One Huffman codeword: its entry (length 0 when none matches). The bits
// are peeked (bits past the end read as 0), then exactly the codeword's bits
// are consumed; a codeword that needed bits past the end leaves the reader
// overrun.
[[gnu::always_inline]] inline Entry huff(Walk &w, int book) {
    const uint32_t bits = w.r.peek(kPeekBits);
    Entry e = kTables.primary[book][bits >> (kPeekBits - kPrimaryBits)];
    if (const uint32_t sub = entry_sub(e)) {
        const uint32_t rest = kPeekBits - kPrimaryBits;
        e = kTables.pool[entry_index(e) + ((bits & ((1u << rest) - 1)) >> (rest - sub))];
    }
    w.r.skip(entry_len(e));
    return e;
}

bool is_long(const Ics &s) { return s.window_sequence != EIGHT_SHORT; }
uint32_t num_swb(const Walk &w, const Ics &s) { return is_long(s) ? kNumSwbLong[w.sf_index] : kNumSwbShort[w.sf_index]; }
const uint16_t *swb(const Walk &w, const Ics &s) { return is_long(s) ? kSwbLong[w.sf_index] : kSwbShort[w.sf_index]; }

int32_t ics_info(Walk &w, Ics &s) {
    w.r.skip(1);  // ics_reserved_bit
    s.window_sequence = w.r.read(2);
    w.r.skip(1);  // window_shape
    if (s.window_sequence == EIGHT_SHORT) {
        s.max_sfb = w.r.read(4);
        uint32_t grouping = w.r.read(7);
        s.groups = 1;
        s.group_len[0] = 1;
        for (int i = 6; i >= 0; --i) {
            if (grouping >> i & 1)
                ++s.group_len[s.groups - 1];
            else
                s.group_len[s.groups++] = 1;
        }
    } else {
        s.max_sfb = w.r.read(6);
        s.groups = 1;
        s.group_len[0] = 1;
        if (w.r.read1()) return kPreparseUnsupported;  // predictor data: prediction is not supported
    }
    // Beyond the band table the band offsets cannot be read.
    if (s.max_sfb > 52 || s.max_sfb > num_swb(w, s)) return kPreparseBad;
    return w.r.overrun() ? kPreparseShort : 0;
}

int32_t section_data(Walk &w, Ics &s) {
    const uint32_t bits = is_long(s) ? 5 : 3, esc = (1u << bits) - 1;
    for (uint32_t g = 0; g < s.groups; ++g) {
        uint32_t k = 0;
        while (k < s.max_sfb) {
            uint32_t cb = w.r.read(4);
            if (cb == 12) return kPreparseBad;  // reserved
            uint32_t len = 0, incr;
            do {
                incr = w.r.read(bits);
                len += incr;
                if (w.r.overrun()) return kPreparseShort;
            } while (incr == esc);
            if (len == 0 || k + len > s.max_sfb) return kPreparseBad;
            for (uint32_t i = 0; i < len; ++i) s.sfb_cb[g][k + i] = uint8_t(cb);
            k += len;
        }
    }
    return 0;
}

// Scale factor codewords from a register-held window, as the spectral
// sections are read (see section_codewords).
int32_t scale_factors(Walk &w, Ics &s) {
    BlockBits &r = w.r;
    uint64_t pos = r.position(), win = r.window(pos);
    uint32_t used = 0;
    bool noise_first = true;
    const Entry *primary = kTables.primary[0];
    for (uint32_t g = 0; g < s.groups; ++g)
        for (uint32_t sfb = 0; sfb < s.max_sfb; ++sfb) {
            uint32_t cb = s.sfb_cb[g][sfb];
            if (cb == ZERO_HCB) continue;
            if (used > 57 - kPeekBits) {
                pos += used;
                win = r.window(pos);
                used = 0;
            }
            if (cb == NOISE_HCB && noise_first) {
                noise_first = false;
                used += 9;  // noise energy, as PCM
                continue;
            }
            const uint32_t bits = uint32_t((win << used) >> (64 - kPeekBits));
            Entry e = primary[bits >> (kPeekBits - kPrimaryBits)];
            if (const uint32_t sub = entry_sub(e)) {
                const uint32_t rest = kPeekBits - kPrimaryBits;
                e = kTables.pool[entry_index(e) + ((bits & ((1u << rest) - 1)) >> (rest - sub))];
            }
            if (entry_len(e) == 0) return kPreparseShort;
            used += entry_len(e);
        }
    r.set_position(pos + used);
    return r.overrun() ? kPreparseShort : 0;
}

int32_t pulse_tns_gain(Walk &w, Ics &s) {
    if (w.r.read1()) {  // pulse_data_present
        if (!is_long(s)) return kPreparseBad;
        uint32_t n = w.r.read(2) + 1;
        w.r.skip(6);
        w.r.skip(9 * n);  // offset 5 and amplitude 4 per pulse
    }
    if (w.r.read1()) {  // tns_data_present
        const bool lng = is_long(s);
        const uint32_t windows = lng ? 1 : 8;
        for (uint32_t win = 0; win < windows; ++win) {
            uint32_t n_filt = w.r.read(lng ? 2 : 1);
            if (!n_filt) continue;
            uint32_t coef_res = w.r.read1();
            for (uint32_t f = 0; f < n_filt; ++f) {
                w.r.skip(lng ? 6 : 4);  // length
                uint32_t order = w.r.read(lng ? 5 : 3);
                if (!order) continue;
                w.r.skip(1);  // direction
                uint32_t compress = w.r.read1();
                w.r.skip(order * (coef_res + 3 - compress));
            }
        }
    }
    if (w.r.read1()) {  // gain_control_data_present
        uint32_t max_band = w.r.read(2);
        uint32_t wins = s.window_sequence == ONLY_LONG ? 1 : s.window_sequence == EIGHT_SHORT ? 8 : 2;
        for (uint32_t bd = 1; bd <= max_band; ++bd)
            for (uint32_t wd = 0; wd < wins; ++wd) {
                uint32_t adjust = w.r.read(3);
                uint32_t loc = s.window_sequence == ONLY_LONG    ? 5
                               : s.window_sequence == EIGHT_SHORT ? 2
                               : s.window_sequence == LONG_START  ? (wd == 0 ? 4 : 2)
                                                                  : (wd == 0 ? 4 : 5);
                w.r.skip(adjust * (4 + loc));
            }
    }
    return w.r.overrun() ? kPreparseShort : 0;
}

// One section's codewords, decoded from a 64-bit window held in a register
// (at least 57 bits of it are valid; a codeword with its sign bits takes at
// most 23), reloaded every few codewords; escapes, which are rare, go
// through the reader itself.
int32_t section_codewords(BlockBits &r, uint32_t cb, uint32_t coefs) {
    constexpr uint32_t kLongest = kPeekBits + 4;  // a codeword and four sign bits
    const Entry *primary = kTables.primary[cb];
    const uint32_t dimension = kBooks[cb].dimension;
    uint64_t pos = r.position(), win = r.window(pos);
    uint32_t used = 0;
    for (uint32_t k = 0; k < coefs; k += dimension) {
        if (used > 57 - kLongest) {
            pos += used;
            win = r.window(pos);
            used = 0;
        }
        const uint32_t bits = uint32_t((win << used) >> (64 - kPeekBits));
        Entry e = primary[bits >> (kPeekBits - kPrimaryBits)];
        if (e & kPlain) {  // most codewords
            used += entry_advance(e);
            continue;
        }
        if (const uint32_t sub = entry_sub(e)) {
            const uint32_t rest = kPeekBits - kPrimaryBits;
            e = kTables.pool[entry_index(e) + ((bits & ((1u << rest) - 1)) >> (rest - sub))];
        }
        if (entry_len(e) == 0) return kPreparseShort;
        // The codeword and the sign bits of all its values come first, then
        // the escapes: an escape's length depends on where its prefix starts.
        used += entry_advance(e);
        if (const uint32_t escapes = entry_escapes(e)) {
            r.set_position(pos + used);
            for (uint32_t esc = escapes; esc; esc &= esc - 1) {
                uint32_t n = 4;
                while (r.read1()) {
                    if (++n > 24 || r.overrun()) return kPreparseShort;
                }
                r.skip(n);
            }
            pos = r.position();
            win = r.window(pos);
            used = 0;
        }
    }
    r.set_position(pos + used);
    return r.overrun() ? kPreparseShort : 0;
}

int32_t spectral_data(Walk &w, Ics &s) {
    const uint16_t *off = swb(w, s);
    for (uint32_t g = 0; g < s.groups; ++g) {
        for (uint32_t sfb = 0; sfb < s.max_sfb;) {
            const uint32_t cb = s.sfb_cb[g][sfb];
            uint32_t end = sfb;
            while (end < s.max_sfb && s.sfb_cb[g][end] == cb) ++end;
            if (cb != ZERO_HCB && cb <= ESC_HCB) {
                const int32_t rc = section_codewords(w.r, cb, uint32_t(off[end] - off[sfb]) * s.group_len[g]);
                if (rc != 0) return rc;
            }
            sfb = end;
        }
    }
    return 0;
}

int32_t channel_stream(Walk &w, Ics &s, bool common_window) {
    w.r.skip(8);  // global_gain
    int32_t rc;
    if (!common_window && (rc = ics_info(w, s)) != 0) return rc;
    if ((rc = section_data(w, s)) != 0 || (rc = scale_factors(w, s)) != 0 || (rc = pulse_tns_gain(w, s)) != 0 ||
        (rc = spectral_data(w, s)) != 0)
        return rc;
    return w.r.overrun() ? kPreparseShort : 0;
}

int32_t cpe(Walk &w) {
    w.r.skip(4);
    bool common = w.r.read1();
    int32_t rc;
    if (common) {
        if ((rc = ics_info(w, w.ics[0])) != 0) return rc;
        uint32_t ms = w.r.read(2);
        if (ms == 3) return kPreparseUnsupported;
        if (ms == 1) w.r.skip(w.ics[0].groups * w.ics[0].max_sfb);
        w.ics[1] = w.ics[0];
    }
    if ((rc = channel_stream(w, w.ics[0], common)) != 0) return rc;
    return channel_stream(w, w.ics[1], common);
}

int32_t cce(Walk &w) {
    w.r.skip(4);
    bool ind_sw = w.r.read1();
    uint32_t coupled = w.r.read(3);
    uint32_t lists = 0;
    for (uint32_t c = 0; c <= coupled; ++c) {
        ++lists;
        bool is_cpe = w.r.read1();
        w.r.skip(4);
        if (is_cpe) {
            bool l = w.r.read1(), r = w.r.read1();
            if (l && r) ++lists;
        }
    }
    w.r.skip(4);  // cc_domain, gain_element_sign, gain_element_scale
    Ics &s = w.ics[0];
    int32_t rc = channel_stream(w, s, false);
    if (rc != 0) return rc;
    for (uint32_t c = 1; c < lists; ++c) {
        bool cge = ind_sw ? true : w.r.read1();
        if (cge) {
            if (entry_len(huff(w, 0)) == 0) return kPreparseShort;
            continue;
        }
        for (uint32_t g = 0; g < s.groups; ++g)
            for (uint32_t sfb = 0; sfb < s.max_sfb; ++sfb)
                if (s.sfb_cb[g][sfb] != ZERO_HCB && entry_len(huff(w, 0)) == 0) return kPreparseShort;
    }
    return 0;
}

void byte_align(Walk &w) {
    uint64_t pos = w.r.tell();
    if (pos % 8) w.r.skip(uint32_t(8 - pos % 8));
}

}  // namespace

// The program config element (also the ADIF header's); `front` receives the
// number of front channel elements.
int32_t program_config(BlockBits &r, uint32_t *object_type, uint32_t *sf_index, uint32_t *channels) {
    r.skip(4);
    uint32_t ot = r.read(2), sfi = r.read(4);
    uint32_t nf = r.read(4), ns = r.read(4), nb = r.read(4);
    uint32_t nl = r.read(2), na = r.read(3), nc = r.read(4);
    if (r.read1()) r.skip(4);  // mono mixdown
    if (r.read1()) r.skip(4);  // stereo mixdown
    if (r.read1()) r.skip(3);  // matrix mixdown
    // Front, side and back elements: a channel pair (is_cpe set) is two
    // channels, a single channel one; each LFE one more. Associated data
    // and coupling elements carry no output channel.
    uint32_t count = nl;
    for (uint32_t i = 0; i < nf + ns + nb; ++i) {
        count += r.read1() ? 2 : 1;
        r.skip(4);
    }
    r.skip(4 * (nl + na) + 5 * nc);
    uint64_t pos = r.tell();
    if (pos % 8) r.skip(uint32_t(8 - pos % 8));
    uint32_t comment = r.read(8);
    r.skip(8 * comment);
    if (object_type) *object_type = ot;
    if (sf_index) *sf_index = sfi;
    if (channels) *channels = count;
    return r.overrun() ? kPreparseShort : 0;
}

uint32_t frequency_index_for(uint32_t rate) {
    const uint32_t bounds[11] = {92017, 75132, 55426, 46009, 37566, 27713, 23004, 18783, 13856, 11502, 9391};
    for (uint32_t i = 0; i < 11; ++i)
        if (rate >= bounds[i]) return i;
    return 11;
}

int32_t preparse(uint32_t sample_rate, const uint8_t *data, uint32_t size, uint32_t *length, uint32_t *channels) {
    auto *w = static_cast<Walk *>(scmn_malloc_align32(sizeof(Walk)));
    if (!w) return kPreparseNoMemory;
    std::memset(static_cast<void *>(w), 0, sizeof *w);
    w->r = BlockBits(data, size);
    w->sf_index = frequency_index_for(sample_rate);
    int32_t rc = 0;
    for (;;) {
        uint32_t id = w->r.read(3);
        if (w->r.overrun()) {
            rc = kPreparseShort;
            break;
        }
        if (id == END || w->elements == 9) {
            rc = w->channels ? 0 : kPreparseBad;
            break;
        }
        ++w->elements;
        switch (id) {
        case SCE:
        case LFE:
            if (w->channels >= 6) {
                rc = kPreparseUnsupported;
                break;
            }
            w->r.skip(4);
            rc = channel_stream(*w, w->ics[0], false);
            ++w->channels;
            break;
        case CPE:
            if (w->channels > 4) {
                rc = kPreparseUnsupported;
                break;
            }
            rc = cpe(*w);
            w->channels += 2;
            break;
        case CCE:
            rc = cce(*w);
            ++w->couplings;
            break;
        case DSE: {
            w->r.skip(4);
            bool align = w->r.read1();
            uint32_t count = w->r.read(8);
            if (count == 255) count += w->r.read(8);
            if (align) byte_align(*w);
            w->r.skip(8 * count);
            break;
        }
        case PCE:
            rc = program_config(w->r, nullptr, nullptr, nullptr);
            break;
        case FIL: {
            uint32_t count = w->r.read(4);
            if (count == 15) count = 14 + w->r.read(8);  // the escape count less one
            w->r.skip(8 * count);  // the extension payloads fill exactly these bytes
            break;
        }
        }
        if (rc == 0 && w->r.overrun()) rc = kPreparseShort;
        if (rc != 0) break;
    }
    if (rc == 0) {
        if (length) *length = uint32_t((w->r.tell() + 7) / 8);
        if (channels) *channels = w->channels;
    }
    scmn_mfree_align32(w);
    return rc;
}

}  // namespace kl::aac
