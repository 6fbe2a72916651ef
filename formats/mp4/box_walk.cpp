// The box walk: one pass from the first byte with a sorted handler table,
// a stack of open containers, and the file-level box handlers.
#include <algorithm>
#include <array>
#include <cstring>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "core/checked.h"
#include "formats/mp4/context.h"

namespace kl::mp4 {

namespace {

int32_t skip_box(Ctx &, File &f, const Box &b) { return f.setpos(int64_t(b.end)) ? 0 : -1; }

int32_t on_ftyp(Ctx &c, File &f, const Box &b) {
    c.ftyp_seen = true;
    if (b.size <= 15) return 0;
    uint8_t head[8];
    if (!f.read_exact(head, 8)) return -1;
    auto brand_is = [](const uint8_t *p, const char *s) { return std::memcmp(p, s, 4) == 0; };
    if (head[0] == 'q' && head[1] == 't') c.brand_qt = 1;
    for (const uint8_t *p : {head, head + 4}) {
        if (brand_is(p, "piff")) {
            c.fragmented = 1;
            c.fragment_kind = kFragmentPiff;
        } else if (brand_is(p, "dash")) {
            c.fragmented = 1;
            c.fragment_kind = kFragmentDash;
        } else if (brand_is(p, "ss01")) {
            c.brand_ss01 = 1;
        }
    }
    int64_t pos = f.pos();
    if (pos < 0 || uint64_t(pos) > b.limit) return -1;
    uint64_t n = (b.limit - uint64_t(pos)) / 4;
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t br[4];
        if (!f.read_exact(br, 4)) return -1;
        if (brand_is(br, "ss01")) {
            c.brand_ss01 = 1;
        } else if (brand_is(br, "piff") || brand_is(br, "dash")) {
            c.fragmented = 1;
            if (c.fragment_kind == kFragmentNone) c.fragment_kind = br[0] == 'p' ? kFragmentPiff : kFragmentDash;
            break;
        }
        if (i >= 4 && !std::strchr("Mmq3ai", br[0] ? char(br[0]) : '.')) break;
    }
    return 0;
}

int32_t on_mvhd(Ctx &c, File &f, const Box &b) {
    uint8_t p[108];
    uint32_t need = b.version == 1 ? 108 : 96;
    if (!f.read_exact(p, int32_t(need))) return -1;
    Cursor r(p, need);
    uint64_t created = versioned(r, b.version);
    versioned(r, b.version);  // modification time
    uint32_t timescale = r.u32be();
    uint64_t duration = versioned_duration(r, b.version);
    c.movie_timescale = timescale ? timescale : 1;
    c.duration = conv_time(duration, c.movie_timescale);
    if (created) creation_date(c, created);
    return 0;
}

int32_t on_mehd(Ctx &c, File &f, const Box &b) {
    uint8_t p[8];
    uint32_t n = b.version == 1 ? 8 : 4;
    if (!f.read_exact(p, int32_t(n))) return -1;
    Cursor r(p, n);
    uint64_t v = versioned_duration(r, b.version);
    c.fragment_duration = conv_time(v, c.movie_timescale ? c.movie_timescale : 1);
    return 0;
}

int32_t on_trex(Ctx &c, File &f, const Box &b) {
    if (c.trex_count >= kMaxTrex) return skip_box(c, f, b);
    uint8_t p[20];
    if (!f.read_exact(p, 20)) return -1;
    Cursor r(p, 20);
    for (uint32_t &w : c.trex[c.trex_count]) w = r.u32be();
    ++c.trex_count;
    return 0;
}

int32_t on_moof(Ctx &c, File &f, const Box &b) {
    if (c.first_moof == 0) c.first_moof = b.start;
    if (count_moof(c.fragment_counts, f, b, uint64_t(c.file_size)) != Status::ok) return no_memory(c);
    return f.setpos(int64_t(b.end)) ? 0 : -1;
}

int32_t on_mfra(Ctx &c, File &, const Box &b) {
    c.mfra_pos = b.start;
    return 0;
}

int32_t on_mdat(Ctx &c, File &, const Box &b) {
    c.mdat_seen = true;
    c.mdat_pos = b.start;
    // A region never reaches past the end of the file.
    uint64_t in_file = uint64_t(c.file_size) > b.start ? uint64_t(c.file_size) - b.start : 0;
    c.mdat_size = b.size < in_file ? b.size : in_file;
    return 0;
}

// The children of "moov" are looked over for "mvex" before the walk enters
// it: the tracks come first, and whether their empty sample tables are
// kept depends on it (fragments then hold the samples).
bool holds_mvex(File &f, const Box &b, bool *found) {
    *found = false;
    const int64_t back = f.pos();
    if (back < 0) return false;
    uint64_t at = b.start + b.header;
    for (uint32_t n = 0; n < 4096 && at <= b.end && b.end - at >= 8; ++n) {
        Element child;
        if (!f.setpos(int64_t(at))) return false;
        if (read_element(f, Form::iso, at, b.end, &child) != Status::ok) break;
        if (child.id == fcc("mvex")) {
            *found = true;
            break;
        }
        if (child.overruns(b.end)) break;
        at = child.end;  // a size 0 child runs to the end of "moov": the look ends
    }
    return f.setpos(back);
}

int32_t on_moov(Ctx &c, File &f, const Box &b) {
    c.moov_end = b.end;
    c.moov_seen = true;
    if (c.fragmented || c.has_mvex) return 0;
    bool found;
    if (!holds_mvex(f, b, &found)) return fail(c, Status::io);
    c.has_mvex = found;
    return 0;
}

constexpr uint8_t kPiffProtection[16] = {0xd0, 0x8a, 0x4f, 0x18, 0x10, 0xf3, 0x4a, 0x82,
                                         0xb6, 0xc8, 0x32, 0xd8, 0xab, 0xa1, 0x83, 0xd3};
constexpr uint8_t kPiffTrackEncryption[16] = {0x89, 0x74, 0xdb, 0xce, 0x7b, 0xe7, 0x4c, 0x51,
                                              0x84, 0xf9, 0x71, 0x48, 0xf9, 0x88, 0x25, 0x54};
constexpr uint8_t kFfcc[16] = {0xff, 0xcc, 0x82, 0x63, 0xf8, 0x55, 0x4a, 0x93,
                               0x88, 0x14, 0x58, 0x7a, 0x02, 0x52, 0x1f, 0xdd};

int32_t on_uuid(Ctx &c, File &f, const Box &b) {
    if (std::memcmp(b.ext, kFfcc, 16) == 0) {
        c.uuid_ffcc_seen = true;
        return 0;
    }
    if (std::memcmp(b.ext, kPiffTrackEncryption, 16) == 0) {
        if (!c.building) return 0;
        Box inner = b;  // a full box after its extended type
        if (read_full_box(f, &inner) != Status::ok || read_tenc(f, c.building->tenc) != Status::ok) return -1;
        c.building->has_tenc = true;
        return 0;
    }
    if (std::memcmp(b.ext, kPiffProtection, 16) != 0 || c.protection_present) return 0;
    uint8_t head[24];  // version/flags, system ID, data size
    int64_t pos = f.pos();
    if (pos < 0 || uint64_t(pos) + 24 > b.limit || !f.read_exact(head, 24)) return -1;
    Cursor r(head + 20, 4);
    uint32_t size = r.u32be();
    if (size > b.limit - uint64_t(pos) - 24) return -1;  // the data must be inside the box and the file
    Owned<uint8_t> data(static_cast<uint8_t *>(kl::alloc(size ? size : 1)));
    Owned<uint8_t> copy(static_cast<uint8_t *>(kl::alloc(size ? size : 1)));
    if (!data || !copy) return no_memory(c);
    if (!f.read_exact(data.get(), int32_t(size))) return -1;
    std::memcpy(copy.get(), data.get(), size);
    std::memcpy(c.protection_system, head + 4, 16);
    c.protection_size = size;
    c.protection_data = data.release();
    c.protection = {size, copy.release()};
    c.protection_present = true;
    return 0;
}

using Entry = kl::Entry<Handler>;

constexpr Entry E(const char (&t)[5], uint8_t full, uint8_t skip, Handler h) { return {fcc(t), full, skip, h}; }

// Stored sorted by the little-endian type value; sortedness is checked at
// compile time below.
constexpr Entry kTable[] = {
    E("wma ", 0, 0, on_audio),      E("j420", 0, 0, on_visual),     E("vc-1", 0, 0, on_visual),
    E("avc1", 0, 0, on_visual),     E("dvc1", 0, 1, on_dvc1),       E("hvc1", 0, 0, on_visual),
    E("hev1", 0, 0, on_visual),     E("ac-3", 0, 0, on_audio),      E("ec-3", 0, 0, on_audio),
    E("H263", 0, 0, on_visual),     E("h263", 0, 0, on_visual),     E("s263", 0, 0, on_visual),
    E("dac3", 0, 0, on_raw_config), E("dec3", 0, 0, on_raw_config), E("avc3", 0, 0, on_visual),
    E("co64", 1, 1, on_co64),       E("avcC", 0, 1, on_avcc),       E("hvcC", 0, 1, on_hvcc),
    E("smhC", 0, 1, on_smhc),       E("mp4a", 0, 0, on_audio),      E("enca", 0, 0, on_audio),
    E("mdia", 0, 0, nullptr),       E("frma", 0, 0, on_frma),       E("mjpa", 0, 0, on_visual),
    E("mfra", 0, 0, on_mfra),       E("tfra", 1, 0, on_tfra),       E("udta", 0, 1, on_udta),
    E("meta", 0, 1, on_meta),       E("mjpb", 0, 0, on_visual),     E("sawb", 0, 0, on_audio),
    E("tenc", 1, 1, on_tenc),       E("evrc", 0, 1, on_evrc),       E("stsc", 1, 1, on_stsc),
    E("sevc", 0, 1, on_evrc),       E("mdhd", 1, 1, on_mdhd),       E("mehd", 1, 1, on_mehd),
    E("tkhd", 1, 1, on_tkhd),       E("mvhd", 1, 1, on_mvhd),       E("uuid", 0, 1, on_uuid),
    E("stsd", 1, 0, on_stsd),       E("traf", 0, 0, nullptr),       E("dinf", 0, 0, nullptr),
    E("minf", 0, 0, nullptr),       E("sinf", 0, 0, nullptr),       E("moof", 0, 0, on_moof),
    E("tx3g", 1, 0, on_tx3g),       E("jpeg", 0, 0, on_visual),     E("schi", 0, 0, nullptr),
    E("svmi", 1, 1, on_svmi),       E("trak", 0, 0, on_trak),       E("stbl", 0, 0, on_stbl),
    E("schm", 1, 1, on_schm),       E("stco", 1, 1, on_stco),       E("ipro", 1, 0, nullptr),
    E("sqcp", 0, 0, on_audio),      E("ftyp", 0, 1, on_ftyp),       E("hdlr", 1, 1, on_hdlr),
    E("samr", 0, 0, on_audio),      E("esds", 1, 1, on_esds),       E("stss", 1, 1, on_stss),
    E("edts", 0, 0, nullptr),       E("ctts", 1, 1, on_ctts),       E("stts", 1, 1, on_stts),
    E("mdat", 0, 1, on_mdat),       E("elst", 1, 1, on_elst),       E("mp4v", 0, 0, on_visual),
    E("encv", 0, 0, on_visual),     E("moov", 0, 0, on_moov),       E("sidx", 1, 1, on_sidx),
    E("wfex", 0, 1, on_wfex),       E("trex", 1, 1, on_trex),       E("mvex", 0, 0, nullptr),
    E("divx", 0, 0, on_visual),     E("stsz", 1, 1, on_stsz),
};
static_assert(std::size(kTable) == 74);
static_assert(kl::sorted_unique(kTable), "the handler table must be sorted by type value, each type once");

constexpr uint32_t kContainers[] = {fcc("moov"), fcc("trak"), fcc("mdia"), fcc("minf"), fcc("sinf"),
                                    fcc("mfra"), fcc("stbl"), fcc("encv"), fcc("enca"), fcc("schi"),
                                    fcc("edts")};

int32_t search_fcc(uint32_t type, const uint32_t *list, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (list[i] == type) return int32_t(i);
    return -1;
}

}  // namespace

uint64_t conv_time(uint64_t value, uint64_t timescale) { return mul_div_u64(value, 10000000, timescale ? timescale : 1); }

Status read_body(File &f, const Box &b, Owned<uint8_t> *out, uint32_t *size) {
    *size = 0;
    int64_t pos = f.pos();
    if (pos < 0) return Status::io;
    if (uint64_t(pos) > b.limit) return Status::malformed;
    uint64_t n = b.limit - uint64_t(pos);
    if (n > 0x7FFFFFFF) return Status::malformed;
    Owned<uint8_t> p(static_cast<uint8_t *>(kl::alloc(n ? n : 1)));
    if (!p) return Status::nomem;
    if (!f.read_exact(p.get(), int32_t(n))) return Status::end;
    *size = uint32_t(n);
    *out = std::move(p);
    return Status::ok;
}

uint8_t *read_payload(Ctx &c, File &f, const Box &b, uint32_t *size) {
    Owned<uint8_t> p;
    Status s = read_body(f, b, &p, size);
    if (is_hard_failure(s)) fail(c, s);
    return p.release();
}

namespace {

// The walk from the first byte: ok when it is complete (also when it
// stopped on a box it cannot read past or a handler that failed: creation
// goes on with what was gathered), malformed when nothing was found before
// it stopped, nomem or io when an allocation or a callback failed.
Status walk_file(Ctx &c, File &f) {
    int64_t fsize = f.size();
    if (fsize < 0) return Status::io;
    c.file_size = fsize;
    const uint64_t size = uint64_t(fsize);
    // More than kMaxUnknownBoxes boxes passed over before this one end it.
    kl::Walk<kMaxDepth> walk(size, kMaxUnknownBoxes + 1);
    uint64_t start = 0;
    for (;;) {
        if (start + 8 >= size) {
            c.walked_to_end = true;
            break;
        }
        walk.leave_finished(start);
        if (!c.fragmented && c.moov_seen && !c.mdat_seen) {
            // A media data region even when its box is missing or unreadable.
            c.mdat_pos = start;
            c.mdat_size = size - start;
        }
        // Fewer bytes than a box header left in the open container (a
        // QuickTime sample entry's 4-byte zero terminator, padding): its
        // children end there.
        if (walk.depth() > 0 && walk.innermost_end() - start < 8) {
            start = walk.innermost_end();
            if (!f.setpos(int64_t(start))) return Status::io;
            continue;
        }
        Box b;
        // Cut short, or smaller than its own header: it cannot be stepped over.
        if (read_element(f, Form::iso, start, size, &b) != Status::ok) return Status::ok;
        // A 32-bit zero where a child would start (the terminator with room
        // after it), a child that runs past its container or past the file:
        // that container's children end, the walk goes on after it.
        if (walk.depth() > 0 && (b.unknown_size || b.end > size || b.overruns(walk.innermost_end()))) {
            start = walk.innermost_end();
            if (!f.setpos(int64_t(start))) return Status::io;
            continue;
        }
        const Entry *e = find_entry(kTable, b.id);
        // Sample descriptions and their entries hold children as well, so
        // each entry's children end with it.
        const bool container = search_fcc(b.id, kContainers, uint32_t(std::size(kContainers))) >= 0 ||
                               (e && (e->handler == on_stsd || e->handler == on_visual || e->handler == on_audio));
        if (container && !walk.enter(b.end)) return Status::ok;  // nested beyond sense
        uint64_t next;
        if (e) {
            Status vf = e->full_box ? read_full_box(f, &b) : Status::ok;
            if (vf == Status::end) return Status::ok;
            if (vf == Status::malformed) {
                // Too small for its version and flags: passed over.
                if (!f.setpos(int64_t(b.end))) return Status::io;
                start = b.end;
                continue;
            }
            if (e->handler && e->handler(c, f, b) != 0) return c.status;
            if (c.status != Status::ok) return c.status;
            int64_t pos = f.pos();
            if (pos < 0) return Status::io;
            next = uint64_t(pos);
            if (next < b.end && e->skip_rest) {
                if (!f.setpos(int64_t(b.end))) return Status::io;
                next = b.end;
            }
            if (c.moov_seen && next >= c.moov_end) {
                commit(c);
                if (c.status != Status::ok) return c.status;
            }
        } else {
            if (!walk.unknown()) return Status::ok;
            if (!f.setpos(int64_t(b.end))) return Status::io;
            next = b.end;
        }
        // Every round moves forward: a handler that went back ends the walk.
        if (!walk.advance(start, next)) return Status::ok;
        start = next;
    }
    if (start <= size) return Status::ok;
    if (!c.moov_seen) return Status::malformed;
    int64_t pos = f.pos();
    uint64_t at = pos >= 0 ? uint64_t(pos) : start;
    return at < c.moov_end ? Status::malformed : Status::ok;
}

}  // namespace

// The walk, then what a walk that stopped early cannot tell by itself: a
// read callback that failed made it stop (io, never a shorter file), and a
// "moov" that runs past the end of the file is cut short (malformed: the
// tracks after the cut, or their tables, are missing, and what is left
// must not look complete).
Status parse(Ctx &c, File &f) {
    const Status st = walk_file(c, f);
    if (is_hard_failure(st)) return st;
    if (f.failed()) return Status::io;
    if (st == Status::ok && c.moov_seen && c.moov_end > uint64_t(c.file_size)) return Status::malformed;
    return st;
}

}  // namespace kl::mp4

using namespace kl::mp4;

extern "C" {

KELOFF_API const smp4fd_handler_entry *smp4fd_handlers(void) {
    // The exported view of the table: same rows, handlers as opaque pointers.
    static const auto table = [] {
        std::array<smp4fd_handler_entry, std::size(kTable)> t{};
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = {kTable[i].id, kTable[i].full_box, kTable[i].skip_rest,
                    reinterpret_cast<void (*)(void)>(kTable[i].handler)};
        return t;
    }();
    return table.data();
}

KELOFF_API uint32_t smp4fd_handlers_cnt(void) { return uint32_t(std::size(kTable)); }
KELOFF_API const uint32_t *smp4fd_handlers_containr_fcc(void) { return kContainers; }
KELOFF_API uint32_t smp4fd_handlers_containr_fcc_cnt(void) { return uint32_t(std::size(kContainers)); }
KELOFF_API int32_t smp4fd_search_fcc(uint32_t type, const uint32_t *list, uint32_t count) {
    return list ? search_fcc(type, list, count) : -1;
}
}
