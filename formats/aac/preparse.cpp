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

// Codes of one codebook grouped by length, sorted by code within a length.
struct Lookup {
    uint16_t start[21];  // entries of length L: [start[L], start[L + 1])
    uint16_t index[289];
    uint32_t code[289];
};

Lookup build(const Code *codes, uint16_t count) {
    Lookup l{};
    uint16_t order[289];
    for (uint16_t i = 0; i < count; ++i) order[i] = i;
    std::sort(order, order + count, [&](uint16_t a, uint16_t b) {
        return codes[a].bits != codes[b].bits ? codes[a].bits < codes[b].bits : codes[a].code < codes[b].code;
    });
    uint16_t k = 0;
    for (int len = 0; len <= 19; ++len) {
        l.start[len] = k;
        while (k < count && codes[order[k]].bits == len) {
            l.index[k] = order[k];
            l.code[k] = codes[order[k]].code;
            ++k;
        }
    }
    l.start[20] = k;
    return l;
}

const Lookup &lookup(int book) {  // 0: the scale factor codebook
    static const struct All {
        Lookup l[12];
        All() {
            l[0] = build(kScalefactor, uint16_t(std::size(kScalefactor)));
            for (int b = 1; b <= 11; ++b) l[b] = build(kBooks[b].codes, kBooks[b].count);
        }
    } all;
    return all.l[book];
}

struct Ics {
    uint32_t window_sequence;
    uint32_t max_sfb;
    uint32_t groups;
    uint32_t group_len[8];
    uint8_t sfb_cb[8][kMaxSfb];
};

struct Walk {
    scmn_bsr r;
    uint32_t sf_index;
    uint32_t channels;
    uint32_t elements;
    uint32_t couplings;
    Ics ics[2];
};

// One Huffman codeword, bit by bit: its index, or -1 when none matches.
int32_t huff(Walk &w, int book) {
    const Lookup &l = lookup(book);
    uint32_t code = 0;
    for (int len = 1; len <= 19; ++len) {
        code = code << 1 | scmn_bsr_read1(&w.r);
        if (scmn_bsr_overrun(&w.r)) return -1;
        const uint32_t *b = l.code + l.start[len], *e = l.code + l.start[len + 1];
        const uint32_t *hit = std::lower_bound(b, e, code);
        if (hit != e && *hit == code) return l.index[hit - l.code];
    }
    return -1;
}

bool is_long(const Ics &s) { return s.window_sequence != EIGHT_SHORT; }
uint32_t num_swb(const Walk &w, const Ics &s) { return is_long(s) ? kNumSwbLong[w.sf_index] : kNumSwbShort[w.sf_index]; }
const uint16_t *swb(const Walk &w, const Ics &s) { return is_long(s) ? kSwbLong[w.sf_index] : kSwbShort[w.sf_index]; }

int32_t ics_info(Walk &w, Ics &s) {
    scmn_bsr_skip(&w.r, 1);  // ics_reserved_bit
    s.window_sequence = scmn_bsr_read(&w.r, 2);
    scmn_bsr_skip(&w.r, 1);  // window_shape
    if (s.window_sequence == EIGHT_SHORT) {
        s.max_sfb = scmn_bsr_read(&w.r, 4);
        uint32_t grouping = scmn_bsr_read(&w.r, 7);
        s.groups = 1;
        s.group_len[0] = 1;
        for (int i = 6; i >= 0; --i) {
            if (grouping >> i & 1)
                ++s.group_len[s.groups - 1];
            else
                s.group_len[s.groups++] = 1;
        }
    } else {
        s.max_sfb = scmn_bsr_read(&w.r, 6);
        s.groups = 1;
        s.group_len[0] = 1;
        if (scmn_bsr_read1(&w.r)) return kPreparseUnsupported;  // predictor data: prediction is not supported
    }
    // Beyond the band table the band offsets cannot be read.
    if (s.max_sfb > 52 || s.max_sfb > num_swb(w, s)) return kPreparseBad;
    return scmn_bsr_overrun(&w.r) ? kPreparseShort : 0;
}

int32_t section_data(Walk &w, Ics &s) {
    const uint32_t bits = is_long(s) ? 5 : 3, esc = (1u << bits) - 1;
    for (uint32_t g = 0; g < s.groups; ++g) {
        uint32_t k = 0;
        while (k < s.max_sfb) {
            uint32_t cb = scmn_bsr_read(&w.r, 4);
            if (cb == 12) return kPreparseBad;  // reserved
            uint32_t len = 0, incr;
            do {
                incr = scmn_bsr_read(&w.r, bits);
                len += incr;
                if (scmn_bsr_overrun(&w.r)) return kPreparseShort;
            } while (incr == esc);
            if (len == 0 || k + len > s.max_sfb) return kPreparseBad;
            for (uint32_t i = 0; i < len; ++i) s.sfb_cb[g][k + i] = uint8_t(cb);
            k += len;
        }
    }
    return 0;
}

int32_t scale_factors(Walk &w, Ics &s) {
    bool noise_first = true;
    for (uint32_t g = 0; g < s.groups; ++g)
        for (uint32_t sfb = 0; sfb < s.max_sfb; ++sfb) {
            uint32_t cb = s.sfb_cb[g][sfb];
            if (cb == ZERO_HCB) continue;
            if (cb == NOISE_HCB && noise_first) {
                noise_first = false;
                scmn_bsr_skip(&w.r, 9);  // noise energy, as PCM
                continue;
            }
            if (huff(w, 0) < 0) return kPreparseShort;
        }
    return 0;
}

int32_t pulse_tns_gain(Walk &w, Ics &s) {
    if (scmn_bsr_read1(&w.r)) {  // pulse_data_present
        if (!is_long(s)) return kPreparseBad;
        uint32_t n = scmn_bsr_read(&w.r, 2) + 1;
        scmn_bsr_skip(&w.r, 6);
        scmn_bsr_skip(&w.r, 9 * n);  // offset 5 and amplitude 4 per pulse
    }
    if (scmn_bsr_read1(&w.r)) {  // tns_data_present
        const bool lng = is_long(s);
        const uint32_t windows = lng ? 1 : 8;
        for (uint32_t win = 0; win < windows; ++win) {
            uint32_t n_filt = scmn_bsr_read(&w.r, lng ? 2 : 1);
            if (!n_filt) continue;
            uint32_t coef_res = scmn_bsr_read1(&w.r);
            for (uint32_t f = 0; f < n_filt; ++f) {
                scmn_bsr_skip(&w.r, lng ? 6 : 4);  // length
                uint32_t order = scmn_bsr_read(&w.r, lng ? 5 : 3);
                if (!order) continue;
                scmn_bsr_skip(&w.r, 1);  // direction
                uint32_t compress = scmn_bsr_read1(&w.r);
                scmn_bsr_skip(&w.r, order * (coef_res + 3 - compress));
            }
        }
    }
    if (scmn_bsr_read1(&w.r)) {  // gain_control_data_present
        uint32_t max_band = scmn_bsr_read(&w.r, 2);
        uint32_t wins = s.window_sequence == ONLY_LONG ? 1 : s.window_sequence == EIGHT_SHORT ? 8 : 2;
        for (uint32_t bd = 1; bd <= max_band; ++bd)
            for (uint32_t wd = 0; wd < wins; ++wd) {
                uint32_t adjust = scmn_bsr_read(&w.r, 3);
                uint32_t loc = s.window_sequence == ONLY_LONG    ? 5
                               : s.window_sequence == EIGHT_SHORT ? 2
                               : s.window_sequence == LONG_START  ? (wd == 0 ? 4 : 2)
                                                                  : (wd == 0 ? 4 : 5);
                scmn_bsr_skip(&w.r, adjust * (4 + loc));
            }
    }
    return scmn_bsr_overrun(&w.r) ? kPreparseShort : 0;
}

int32_t spectral_data(Walk &w, Ics &s) {
    const uint16_t *off = swb(w, s);
    for (uint32_t g = 0; g < s.groups; ++g) {
        for (uint32_t sfb = 0; sfb < s.max_sfb;) {
            const uint32_t cb = s.sfb_cb[g][sfb];
            uint32_t end = sfb;
            while (end < s.max_sfb && s.sfb_cb[g][end] == cb) ++end;
            if (cb != ZERO_HCB && cb <= ESC_HCB) {
                const Book &book = kBooks[cb];
                const uint32_t coefs = uint32_t(off[end] - off[sfb]) * s.group_len[g];
                const uint32_t mod = book.is_signed ? 2u * book.lav + 1 : book.lav + 1u;
                for (uint32_t k = 0; k < coefs; k += book.dimension) {
                    int32_t idx = huff(w, int(cb));
                    if (idx < 0) return kPreparseShort;
                    // The values of the codeword, last one in the lowest digit.
                    uint32_t v[4], x = uint32_t(idx);
                    for (int d = book.dimension - 1; d >= 0; --d) {
                        v[d] = x % mod;
                        x /= mod;
                    }
                    // The sign bits of all values come first, then the escapes:
                    // an escape's length depends on where its prefix starts.
                    if (!book.is_signed)
                        for (uint32_t d = 0; d < book.dimension; ++d)
                            if (v[d] != 0) scmn_bsr_skip(&w.r, 1);
                    if (cb == ESC_HCB) {
                        for (uint32_t d = 0; d < book.dimension; ++d) {
                            if (v[d] != 16) continue;
                            uint32_t n = 4;
                            while (scmn_bsr_read1(&w.r)) {
                                if (++n > 24 || scmn_bsr_overrun(&w.r)) return kPreparseShort;
                            }
                            scmn_bsr_skip(&w.r, n);
                        }
                    }
                    if (scmn_bsr_overrun(&w.r)) return kPreparseShort;
                }
            }
            sfb = end;
        }
    }
    return 0;
}

int32_t channel_stream(Walk &w, Ics &s, bool common_window) {
    scmn_bsr_skip(&w.r, 8);  // global_gain
    int32_t rc;
    if (!common_window && (rc = ics_info(w, s)) != 0) return rc;
    if ((rc = section_data(w, s)) != 0 || (rc = scale_factors(w, s)) != 0 || (rc = pulse_tns_gain(w, s)) != 0 ||
        (rc = spectral_data(w, s)) != 0)
        return rc;
    return scmn_bsr_overrun(&w.r) ? kPreparseShort : 0;
}

int32_t cpe(Walk &w) {
    scmn_bsr_skip(&w.r, 4);
    bool common = scmn_bsr_read1(&w.r);
    int32_t rc;
    if (common) {
        if ((rc = ics_info(w, w.ics[0])) != 0) return rc;
        uint32_t ms = scmn_bsr_read(&w.r, 2);
        if (ms == 3) return kPreparseUnsupported;
        if (ms == 1) scmn_bsr_skip(&w.r, w.ics[0].groups * w.ics[0].max_sfb);
        w.ics[1] = w.ics[0];
    }
    if ((rc = channel_stream(w, w.ics[0], common)) != 0) return rc;
    return channel_stream(w, w.ics[1], common);
}

int32_t cce(Walk &w) {
    scmn_bsr_skip(&w.r, 4);
    bool ind_sw = scmn_bsr_read1(&w.r);
    uint32_t coupled = scmn_bsr_read(&w.r, 3);
    uint32_t lists = 0;
    for (uint32_t c = 0; c <= coupled; ++c) {
        ++lists;
        bool is_cpe = scmn_bsr_read1(&w.r);
        scmn_bsr_skip(&w.r, 4);
        if (is_cpe) {
            bool l = scmn_bsr_read1(&w.r), r = scmn_bsr_read1(&w.r);
            if (l && r) ++lists;
        }
    }
    scmn_bsr_skip(&w.r, 4);  // cc_domain, gain_element_sign, gain_element_scale
    Ics &s = w.ics[0];
    int32_t rc = channel_stream(w, s, false);
    if (rc != 0) return rc;
    for (uint32_t c = 1; c < lists; ++c) {
        bool cge = ind_sw ? true : scmn_bsr_read1(&w.r);
        if (cge) {
            if (huff(w, 0) < 0) return kPreparseShort;
            continue;
        }
        for (uint32_t g = 0; g < s.groups; ++g)
            for (uint32_t sfb = 0; sfb < s.max_sfb; ++sfb)
                if (s.sfb_cb[g][sfb] != ZERO_HCB && huff(w, 0) < 0) return kPreparseShort;
    }
    return 0;
}

void byte_align(Walk &w) {
    uint64_t pos = scmn_bsr_tell(&w.r);
    if (pos % 8) scmn_bsr_skip(&w.r, uint32_t(8 - pos % 8));
}

}  // namespace

// The program config element (also the ADIF header's); `front` receives the
// number of front channel elements.
int32_t program_config(scmn_bsr &r, uint32_t *object_type, uint32_t *sf_index, uint32_t *front) {
    scmn_bsr_skip(&r, 4);
    uint32_t ot = scmn_bsr_read(&r, 2), sfi = scmn_bsr_read(&r, 4);
    uint32_t nf = scmn_bsr_read(&r, 4), ns = scmn_bsr_read(&r, 4), nb = scmn_bsr_read(&r, 4);
    uint32_t nl = scmn_bsr_read(&r, 2), na = scmn_bsr_read(&r, 3), nc = scmn_bsr_read(&r, 4);
    if (scmn_bsr_read1(&r)) scmn_bsr_skip(&r, 4);  // mono mixdown
    if (scmn_bsr_read1(&r)) scmn_bsr_skip(&r, 4);  // stereo mixdown
    if (scmn_bsr_read1(&r)) scmn_bsr_skip(&r, 3);  // matrix mixdown
    scmn_bsr_skip(&r, 5 * (nf + ns + nb) + 4 * (nl + na) + 5 * nc);
    uint64_t pos = scmn_bsr_tell(&r);
    if (pos % 8) scmn_bsr_skip(&r, uint32_t(8 - pos % 8));
    uint32_t comment = scmn_bsr_read(&r, 8);
    scmn_bsr_skip(&r, 8 * comment);
    if (object_type) *object_type = ot;
    if (sf_index) *sf_index = sfi;
    if (front) *front = nf;
    return scmn_bsr_overrun(&r) ? kPreparseShort : 0;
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
    std::memset(w, 0, sizeof *w);
    scmn_bsr_init(&w->r, data, size, 0);
    w->sf_index = frequency_index_for(sample_rate);
    int32_t rc = 0;
    for (;;) {
        uint32_t id = scmn_bsr_read(&w->r, 3);
        if (scmn_bsr_overrun(&w->r)) {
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
            scmn_bsr_skip(&w->r, 4);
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
            scmn_bsr_skip(&w->r, 4);
            bool align = scmn_bsr_read1(&w->r);
            uint32_t count = scmn_bsr_read(&w->r, 8);
            if (count == 255) count += scmn_bsr_read(&w->r, 8);
            if (align) byte_align(*w);
            scmn_bsr_skip(&w->r, 8 * count);
            break;
        }
        case PCE:
            rc = program_config(w->r, nullptr, nullptr, nullptr);
            break;
        case FIL: {
            uint32_t count = scmn_bsr_read(&w->r, 4);
            if (count == 15) count += scmn_bsr_read(&w->r, 8) - 1;
            scmn_bsr_skip(&w->r, 8 * count);  // the extension payloads fill exactly these bytes
            break;
        }
        }
        if (rc == 0 && scmn_bsr_overrun(&w->r)) rc = kPreparseShort;
        if (rc != 0) break;
    }
    if (rc == 0) {
        if (length) *length = uint32_t((scmn_bsr_tell(&w->r) + 7) / 8);
        if (channels) *channels = w->channels;
    }
    scmn_mfree_align32(w);
    return rc;
}

}  // namespace kl::aac
