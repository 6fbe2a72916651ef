// Decoder configuration records to start-code parameter sets, and the
// in-memory forms of the length-prefixed conversion.
#include "core/nal.h"

#include "core/alloc.h"
#include "core/cursor.h"

namespace kl::nal {

namespace {

// Outputs of 2 GiB or more are refused: every caller hands sizes on as
// 32-bit counts.
constexpr std::size_t kMaxOutput = 0x7FFFFFFF;

// Appends one start-code unit, or only counts it when it does not fit.
bool emit(Output &o, const uint8_t *p, uint16_t len) {
    std::size_t need = 4u + len;
    if (o.out && o.size <= o.cap && need <= o.cap - o.size) {
        std::memcpy(o.out + o.size, kStartCode, 4);
        if (len) std::memcpy(o.out + o.size + 4, p, len);
    }
    o.size += need;
    return o.size < kMaxOutput;
}

// One unit: u16 length and its bytes.
bool unit(Cursor &r, const uint8_t **p, uint16_t *len) {
    *len = r.u16be();
    *p = r.here();
    return r.skip(*len);
}

// The units of an hvcC array list with NAL type `only` (or all of them when
// `only` is 0 and every unit is wanted). False when the record is malformed;
// a cut with rules.cut_ends stops quietly.
bool hevc_pass(Cursor r, const HevcRules &rules, uint32_t only, Output &o) {
    uint32_t arrays = r.u8();
    for (uint32_t a = 0; a < arrays && r.ok(); ++a) {
        uint32_t type = r.u8() & 0x3F;
        uint32_t count = r.u16be();
        for (uint32_t i = 0; i < count && r.ok(); ++i) {
            const uint8_t *p;
            uint16_t len;
            if (!unit(r, &p, &len)) break;
            bool wanted = rules.parameter_sets_only ? type == only : true;
            if (wanted && !(rules.skip_empty && len == 0) && !emit(o, p, len)) return false;
        }
    }
    o.consumed = r.pos();
    return r.ok() || rules.cut_ends;
}

template <class Fill>
Status alloc_form(const Fill &fill, uint8_t **out, std::size_t *size, uint32_t *length_size) {
    *out = nullptr;
    *size = 0;
    Output o;
    Status st = fill(o);
    if (st != Status::ok) return st;
    Output w;
    w.out = static_cast<uint8_t *>(kl::alloc(o.size ? o.size : 1));
    if (!w.out) return Status::nomem;
    w.cap = o.size;
    fill(w);  // the same bytes again: every unit lands where the first pass counted it
    *out = w.out;
    *size = w.size;
    *length_size = w.length_size;
    return Status::ok;
}

}  // namespace

Status avc_config(const uint8_t *rec, std::size_t n, const AvcRules &rules, Output &o) {
    o.size = 0;
    Cursor r(rec, n);
    r.skip(4);
    o.length_size = (r.u8() & 3) + 1u;
    for (int kind = 0; kind < 2; ++kind) {
        if (kind == 1 && rules.pps_optional && r.ok() && r.remaining() == 0) break;
        uint32_t count = r.u8() & (kind == 0 ? rules.sps_count_mask : rules.pps_count_mask);
        for (uint32_t i = 0; i < count && r.ok(); ++i) {
            const uint8_t *p;
            uint16_t len;
            if (!unit(r, &p, &len) || len > rules.max_unit) return Status::malformed;
            if (i < rules.max_per_kind && !emit(o, p, len)) return Status::malformed;
        }
    }
    o.consumed = r.pos();
    return r.ok() ? Status::ok : Status::malformed;
}

Status hevc_config(const uint8_t *rec, std::size_t n, const HevcRules &rules, Output &o) {
    o.size = 0;
    Cursor r(rec, n);
    o.length_size = (r.u8() & 3) + 1u;
    if (!r.ok()) return Status::malformed;
    if (!rules.parameter_sets_only) return hevc_pass(r, rules, 0, o) ? Status::ok : Status::malformed;
    for (uint32_t type : {kHevcVps, kHevcSps, kHevcPps})
        if (!hevc_pass(r, rules, type, o)) return Status::malformed;
    return Status::ok;
}

Status avc_config_alloc(const uint8_t *rec, std::size_t n, const AvcRules &rules, uint8_t **out,
                        std::size_t *size, uint32_t *length_size) {
    return alloc_form([&](Output &o) { return avc_config(rec, n, rules, o); }, out, size, length_size);
}

Status hevc_config_alloc(const uint8_t *rec, std::size_t n, const HevcRules &rules, uint8_t **out,
                         std::size_t *size, uint32_t *length_size) {
    return alloc_form([&](Output &o) { return hevc_config(rec, n, rules, o); }, out, size, length_size);
}

Status length_prefixed(const uint8_t *src, std::size_t n, uint32_t length_size, uint8_t *out, std::size_t cap,
                       std::size_t *produced) {
    MemorySource s{src};
    uint64_t made = 0;
    Status st = length_prefixed_stream(s, n, length_size, out, cap, &made);
    // Up to 4 bytes out for each byte in (1-byte lengths of empty units):
    // beyond what size_t holds on a 32-bit target, it saturates.
    *produced = made > SIZE_MAX ? SIZE_MAX : std::size_t(made);
    return st;
}

Status length_prefixed_in_place(uint8_t *buf, std::size_t n, std::size_t cap, uint32_t length_size,
                                std::size_t *produced) {
    Status st = length_prefixed(buf, n, length_size, nullptr, 0, produced);
    if (st != Status::ok || *produced > cap) return st;
    // Units of a length size under 4 grow by 4 - length_size each. With the
    // input moved up by the whole growth, the write position never passes
    // the read position: before each unit it trails by at least the growth
    // still to come.
    std::size_t lift = *produced > n ? *produced - n : 0;
    if (lift) std::memmove(buf + lift, buf, n);
    return length_prefixed(buf + lift, n, length_size, buf, cap, produced);
}

}  // namespace kl::nal
