// Fragmented files (PIFF, DASH, CENC): the file-level "tenc"/"tfra"/"sidx"
// handlers, the per-stream fragment walk with its own handler table, and
// sample delivery with the encryption header.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "core/checked.h"
#include "core/nal.h"
#include "formats/mp4/context.h"

namespace kl::mp4 {

namespace {

Track *track_by_id(Ctx &c, uint32_t id) {
    // The walk may still be inside the track's "trak": the record under
    // construction counts as well.
    if (c.building && c.building->track_id == id) return c.building;
    for (uint32_t i = 0; i < c.track_count; ++i)
        if (c.tracks[i].track_id == id) return &c.tracks[i];
    return nullptr;
}

// Bytes of the box left after the current position.
uint64_t left_in_box(File &f, const Box &b) {
    int64_t p = f.pos();
    return p < 0 || uint64_t(p) >= b.limit ? 0 : b.limit - uint64_t(p);
}

}  // namespace

// ---- file level ------------------------------------------------------------------

Status read_tenc(File &f, Encryption &e) {
    uint8_t p[20];
    if (!f.read_exact(p, 20)) return Status::end;
    std::memcpy(e.value, p, 3);
    e.iv_size = p[3];
    std::memcpy(e.kid, p + 4, 16);
    return Status::ok;
}

int32_t on_tenc(Ctx &c, File &f, const Box &) {
    Track *t = c.building;
    if (!t) return 0;
    if (read_tenc(f, t->tenc) != Status::ok) return -1;
    t->has_tenc = true;
    return 0;
}

int32_t on_tfra(Ctx &c, File &f, const Box &b) {
    uint8_t h[4];
    if (!f.read_exact(h, 4)) return -1;
    Track *t = track_by_id(c, load_u32be(h));
    if (!t || t->tfra) return f.setpos(int64_t(b.end)) ? 0 : -1;
    uint32_t n;
    Owned<uint8_t> p;
    Status st = read_body(f, b, &p, &n);
    if (st != Status::ok) return fail(c, st);
    Cursor r(p.get(), n);
    uint32_t word = r.u32be();
    uint32_t count = r.u32be();
    if (!r.ok() || count > 0x7FFFFFF) return -1;
    const uint32_t traf_len = ((word >> 4) & 3) + 1, trun_len = ((word >> 2) & 3) + 1, sample_len = (word & 3) + 1;
    const uint32_t entry = (b.version == 1 ? 16 : 8) + traf_len + trun_len + sample_len;
    if (uint64_t(count) * entry > r.remaining()) return -1;  // the entries must be in the box
    auto *e = alloc_array<TfraEntry>(count ? count : 1);
    if (!e) return no_memory(c);
    auto var = [&](uint32_t len) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < len; ++i) v = v << 8 | r.u8();
        return v;
    };
    for (uint32_t i = 0; i < count; ++i) {
        e[i].time = versioned(r, b.version);
        e[i].moof = versioned(r, b.version);
        e[i].traf = var(traf_len);
        e[i].trun = var(trun_len);
        e[i].sample = var(sample_len);
    }
    t->tfra = e;
    t->tfra_count = count;
    t->tfra_track = t->track_id;
    return 0;
}

// Appends a "sidx" box's references to the track's segment index.
Status read_sidx(File &f, const Box &b, Track &t, uint64_t timescale) {
    uint8_t h[8];
    if (!f.read_exact(h, 8)) return Status::end;
    uint32_t ts = load_u32be(h + 4);
    if (ts == 0) ts = uint32_t(timescale ? timescale : 1);
    uint8_t v[16];
    uint32_t vn = b.version == 1 ? 16 : 8;
    if (!f.read_exact(v, int32_t(vn))) return Status::end;
    Cursor vr(v, vn);
    versioned(vr, b.version);  // earliest presentation time
    uint64_t first_offset = versioned(vr, b.version);
    uint8_t rc[4];
    if (!f.read_exact(rc, 4)) return Status::end;
    uint32_t refs = load_u16be(rc + 2);
    if (uint64_t(refs) * 12 > left_in_box(f, b)) return Status::malformed;
    uint64_t total = uint64_t(t.sidx_count) + refs;
    // The table grows by doubling: a file of many small "sidx" boxes (one
    // per fragment) costs linear, not quadratic, copying.
    SidxEntry *table = t.sidx;
    if (!table || total > t.sidx_capacity) {
        uint64_t cap = std::max<uint64_t>({total, uint64_t(t.sidx_count) * 2, 16});
        if (cap > UINT32_MAX) return Status::malformed;
        table = alloc_array<SidxEntry>(cap);
        if (!table) return Status::nomem;
        if (t.sidx_count) std::memcpy(table, t.sidx, sizeof(SidxEntry) * t.sidx_count);
        kl::free(t.sidx);
        t.sidx = table;
        t.sidx_capacity = uint32_t(cap);
    }
    // The first reference starts at the box end plus the first offset, at
    // the time the previous references reached (0 for the first "sidx").
    // Offsets and times that would pass 2^64 make the box unusable.
    // Times are summed in the box's timescale and each start converted on
    // its own, so no rounding gathers over many subsegments.
    uint64_t offset, ticks = 0;
    if (!add(b.end, first_offset, &offset)) return Status::malformed;
    if (t.sidx_count) {
        const SidxEntry &last = t.sidx[t.sidx_count - 1];
        uint64_t end_ticks;
        if (!add(last.start_ticks, uint64_t(last.duration_ticks), &end_ticks)) return Status::malformed;
        ticks = last.timescale == ts ? end_ticks : mul_div_u64(end_ticks, ts, last.timescale);
    }
    for (uint32_t i = 0; i < refs; ++i) {
        uint8_t e[12];
        if (!f.read_exact(e, 12)) return Status::end;  // the table keeps what it had
        SidxEntry x;
        x.size = load_u32be(e) & 0x7FFFFFFF;
        const uint32_t d = load_u32be(e + 4);
        x.duration = mul_div_u64(d, 10000000, ts);
        x.sap = load_u32be(e + 8);
        x.offset = offset;
        x.start_ticks = ticks;
        x.duration_ticks = d;
        x.timescale = ts;
        x.start = mul_div_u64(ticks, 10000000, ts);
        if (!add(offset, uint64_t(x.size), &offset) || !add(ticks, uint64_t(d), &ticks)) return Status::malformed;
        table[t.sidx_count + i] = x;
    }
    t.sidx_count = uint32_t(total);
    t.sidx_next_pos = b.end;
    return Status::ok;
}

int32_t on_sidx(Ctx &c, File &f, const Box &b) {
    uint8_t h[4];
    if (!f.read_exact(h, 4)) return -1;
    if (!f.setpos(int64_t(b.data()))) return fail(c, Status::io);
    Track *t = track_by_id(c, load_u32be(h));
    if (!t) return 0;
    // A box that cannot be used (its references would lie past 2^64) adds
    // nothing and is passed over; the walk goes on to the fragments.
    t->sidx_ref = t->track_id;
    Status st = read_sidx(f, b, *t, t->timescale);
    return st == Status::ok || st == Status::malformed ? 0 : fail(c, st);
}

// A "sidx" met by a stream (reading fragments or looking for more index
// while seeking). The creation walk has read the ones it reached, so only a
// box beyond them is new: a fragment read again after a seek must not add
// its "sidx" twice. A box indexing another track is passed over.
Status stream_sidx(Stream &s, File &f, const Box &b, bool *appended) {
    *appended = false;
    Track &t = s.track;
    if (b.start < t.sidx_next_pos) return Status::ok;
    uint8_t id[4];
    if (!f.read_exact(id, 4)) return Status::end;
    if (!f.setpos(int64_t(b.data()))) return Status::io;
    const uint32_t ref = t.sidx ? t.sidx_ref : t.track_id;
    if (load_u32be(id) != ref) return Status::ok;
    t.sidx_ref = ref;
    Status st = read_sidx(f, b, t, t.timescale);
    *appended = st == Status::ok;
    return st;
}

bool copy_tables(Track &dst, const Track &src) {
    dst.sidx_capacity = 0;
    if (src.tfra) {
        dst.tfra = alloc_array<TfraEntry>(src.tfra_count ? src.tfra_count : 1);
        if (!dst.tfra) return false;
        std::memcpy(dst.tfra, src.tfra, sizeof(TfraEntry) * src.tfra_count);
    }
    if (src.sidx) {
        dst.sidx = alloc_array<SidxEntry>(src.sidx_count ? src.sidx_count : 1);
        if (!dst.sidx) return false;
        dst.sidx_capacity = src.sidx_count ? src.sidx_count : 1;
        std::memcpy(dst.sidx, src.sidx, sizeof(SidxEntry) * src.sidx_count);
    }
    return true;
}

// ---- the fragment walk -----------------------------------------------------------

namespace {

// ok to go on; a hard failure is the caller's; anything else ends the walk.
using FragHandler = Status (*)(Stream &s, File &f, const Box &b);

void free_senc(Fragment &g) {
    for (uint32_t i = 0; i < g.senc_count; ++i) kl::free(g.senc[i].subs);
    kl::free(g.senc);
    g.senc = nullptr;
    g.senc_count = 0;
}

Status p_moof(Stream &s, File &, const Box &b) {
    s.frag.moof_start = b.start;
    s.frag.moof_end = b.end;
    return Status::ok;
}

Status p_mfhd(Stream &s, File &f, const Box &) { return f.read_u32be(&s.frag.sequence) ? Status::ok : Status::end; }

Status p_tfhd(Stream &s, File &f, const Box &b) {
    Fragment &g = s.frag;
    uint8_t p[32];
    uint32_t n = uint32_t(std::min<uint64_t>(left_in_box(f, b), sizeof p));
    if (n < 4 || !f.read_exact(p, int32_t(n))) return Status::end;
    Cursor r(p, n);
    g.tfhd_seen = true;
    g.track = r.u32be();
    g.tfhd_flags = b.flags;
    g.base_offset = (b.flags & 0x01) ? r.u64be() : g.moof_start;
    if (b.flags & 0x02) g.description = r.u32be();
    g.def_duration = (b.flags & 0x08) ? r.u32be() : 0;
    g.def_size = (b.flags & 0x10) ? r.u32be() : 0;
    g.def_flags = (b.flags & 0x20) ? r.u32be() : 0;
    return r.ok() ? Status::ok : Status::malformed;
}

Status p_tfdt(Stream &s, File &f, const Box &b) {
    uint8_t p[8];
    uint32_t n = b.version == 1 ? 8 : 4;
    if (!f.read_exact(p, int32_t(n))) return Status::end;
    Cursor r(p, n);
    s.frag.tfdt = versioned(r, b.version);
    return Status::ok;
}

Status p_trun(Stream &s, File &f, const Box &b) {
    Fragment &g = s.frag;
    uint8_t h[4];
    if (!f.read_exact(h, 4)) return Status::end;
    uint32_t count = load_u32be(h);
    if (count > 0x0FFFFFFF) return Status::malformed;
    const uint32_t fl = b.flags;
    uint32_t per = 4 * (((fl >> 8) & 1) + ((fl >> 9) & 1) + ((fl >> 10) & 1) + ((fl >> 11) & 1));
    uint32_t head = 4 * (((fl >> 0) & 1) + ((fl >> 2) & 1));
    // The entries must be in the box (and so in the file).
    if (uint64_t(count) * per + head > left_in_box(f, b)) return Status::malformed;
    uint32_t n;
    Owned<uint8_t> p;
    Status st = read_body(f, b, &p, &n);
    if (st != Status::ok) return st;
    // Without per-sample fields every sample takes the defaults: no array,
    // so a large count in a small box allocates nothing.
    Owned<TrunEntry> e;
    if (per) {
        e.reset(alloc_array<TrunEntry>(count ? count : 1));
        if (!e) return Status::nomem;
    }
    // Every run of the traf is kept, in order: the list grows by doubling.
    const uint32_t before = g.run_count ? g.runs[g.run_count - 1].first + g.runs[g.run_count - 1].count : 0;
    uint32_t first;
    if (!add(before, count, &first)) return Status::malformed;  // more samples than a traf can number
    if (g.run_count == g.run_capacity) {
        if (g.run_capacity >= (1u << 24)) return Status::malformed;
        const uint32_t cap = g.run_capacity ? g.run_capacity * 2 : 4;
        Run *grown = alloc_array<Run>(cap);
        if (!grown) return Status::nomem;
        if (g.run_count) std::memcpy(grown, g.runs, sizeof(Run) * g.run_count);
        kl::free(g.runs);
        g.runs = grown;
        g.run_capacity = cap;
    }
    Cursor r(p.get(), n);
    Run &run = g.runs[g.run_count];
    run.data_offset = (fl & 0x01) ? int32_t(r.u32be()) : 0;
    run.flags = fl;
    run.first_flags = (fl & 0x04) ? r.u32be() : 0;
    run.first = before;
    run.count = count;
    if (fl & 0x800) s.any_cto = true;
    for (uint32_t i = 0; e && i < count; ++i) {
        if (fl & 0x100) e.get()[i].duration = r.u32be();
        if (fl & 0x200) e.get()[i].size = r.u32be();
        if (fl & 0x400) e.get()[i].flags = r.u32be();
        if (fl & 0x800) e.get()[i].cto = r.u32be();
    }
    run.samples = e.release();
    ++g.run_count;
    return Status::ok;
}

void free_runs(Fragment &g) {
    kl::free(g.sdtp);
    g.sdtp = nullptr;
    g.sdtp_count = 0;
    for (uint32_t i = 0; i < g.run_count; ++i) kl::free(g.runs[i].samples);
    kl::free(g.runs);
    g.runs = nullptr;
    g.run_count = g.run_capacity = g.run = 0;
    g.samples = nullptr;
    g.count = 0;
}

Status p_mdat(Stream &s, File &, const Box &b) {
    if (!s.frag.tfhd_seen) return Status::ok;
    s.frag.mdat_reached = true;
    s.frag.mdat_pos = b.start + b.header;
    s.frag.mdat_end = b.end;
    s.frag.mdat_limit = b.limit;
    return Status::ok;
}

// "senc" and the PIFF sample encryption box: per-sample IVs and subsample
// maps. The box's flags are its version/flags word (the PIFF box reads it
// after its extended type, like a full box).
Status read_senc(Stream &s, File &f, const Box &b) {
    Fragment &g = s.frag;
    free_senc(g);
    if (b.flags & 0x01) {
        if (read_tenc(f, g.enc) != Status::ok) return Status::end;
    } else {
        g.enc = s.track.tenc;
    }
    uint32_t n;
    Owned<uint8_t> p;
    Status st = read_body(f, b, &p, &n);
    if (st != Status::ok) return st;
    Cursor r(p.get(), n);
    uint32_t count = r.u32be();
    uint32_t iv = g.enc.iv_size > 16 ? 16 : g.enc.iv_size;
    // Each entry takes its IV and, with subsamples, a count: entries that
    // take nothing (constant IVs) are not kept.
    uint32_t each = iv + ((b.flags & 0x02) ? 2 : 0);
    if (!r.ok() || uint64_t(count) * each > r.remaining()) return Status::malformed;
    if (each == 0) return Status::ok;
    auto *e = alloc_array<SencEntry>(count ? count : 1);
    if (!e) return Status::nomem;
    g.senc = e;
    for (uint32_t i = 0; i < count; ++i) {
        r.bytes(e[i].iv, iv);
        if (b.flags & 0x02) {
            uint16_t subs = r.u16be();
            if (!r.ok() || uint64_t(subs) * 6 > r.remaining()) break;  // the entries before stand
            e[i].subs = alloc_array<SubSample>(subs ? subs : 1);
            if (!e[i].subs) return Status::nomem;  // the fragment's own release frees the others
            e[i].count = subs;
            for (uint16_t k = 0; k < subs; ++k) e[i].subs[k] = {r.u16be(), r.u32be()};
        }
        if (!r.ok()) break;
        g.senc_count = i + 1;
    }
    return Status::ok;
}

constexpr uint8_t kPiffSenc[16] = {0xa2, 0x39, 0x4f, 0x52, 0x5a, 0x9b, 0x4f, 0x14,
                                   0xa2, 0x44, 0x6c, 0x42, 0x7c, 0x64, 0x8d, 0xf4};

Status p_uuid(Stream &s, File &f, const Box &b) {
    if (std::memcmp(b.ext, kPiffSenc, 16) != 0) return Status::ok;
    Box inner = b;
    Status st = read_full_box(f, &inner);
    return st == Status::ok ? read_senc(s, f, inner) : st;
}

Status p_senc(Stream &s, File &f, const Box &b) { return read_senc(s, f, b); }

// "sdtp": one dependency byte per sample of the traf (its runs in order).
Status p_sdtp(Stream &s, File &f, const Box &b) {
    Fragment &g = s.frag;
    kl::free(g.sdtp);
    g.sdtp = nullptr;
    g.sdtp_count = 0;
    uint32_t n;
    Owned<uint8_t> p;
    Status st = read_body(f, b, &p, &n);
    if (st != Status::ok) return st;
    g.sdtp = p.release();
    g.sdtp_count = n;
    return Status::ok;
}

Status p_sidx(Stream &s, File &f, const Box &b) {
    bool appended;
    Status st = stream_sidx(s, f, b, &appended);
    return st == Status::malformed ? Status::ok : st;  // an unusable index does not end the fragments
}

using FragEntry = kl::Entry<FragHandler>;

constexpr FragEntry FE(const char (&t)[5], uint8_t full, uint8_t skip, FragHandler h) { return {fcc(t), full, skip, h}; }

// "saiz"/"saio" are read past (their contents are not used).
constexpr FragEntry kFragTable[] = {
    FE("senc", 1, 1, p_senc), FE("mfhd", 1, 1, p_mfhd), FE("tfhd", 1, 1, p_tfhd), FE("uuid", 0, 1, p_uuid),
    FE("traf", 0, 0, nullptr), FE("moof", 0, 0, p_moof), FE("trun", 1, 1, p_trun), FE("saio", 1, 1, nullptr),
    FE("sdtp", 1, 1, p_sdtp), FE("mdat", 0, 1, p_mdat), FE("tfdt", 1, 1, p_tfdt), FE("sidx", 1, 1, p_sidx),
    FE("saiz", 1, 1, nullptr),
};
static_assert(std::size(kFragTable) == 13);
static_assert(kl::sorted_unique(kFragTable), "the fragment handler table must be sorted by type value, each type once");

}  // namespace

// Where the data of a track fragment ends: its runs from its base (the
// explicit base data offset, the "moof" with default-base-is-moof, else
// `base_in`: the "moof" for the first traf, the previous traf's data end
// for a later one), each run at its data offset or after the one before,
// its samples' sizes (per sample, the tfhd default, the track's trex
// default). The traf is read whole into memory (at most 16 MiB); false
// when it cannot be read (*failed: a callback failed).
// The span of a traf's payload in the file.
struct TrafSpan {
    uint64_t data, limit;
};

bool traf_data_end(Stream &s, File &f, const TrafSpan &traf, uint64_t moof_start, uint64_t base_in, uint64_t *end,
                   bool *failed) {
    *failed = false;
    const uint64_t n = traf.limit > traf.data ? traf.limit - traf.data : 0;
    if (n > (16u << 20) || !f.setpos(int64_t(traf.data))) return false;
    Owned<uint8_t> p(static_cast<uint8_t *>(kl::alloc(n ? n : 1)));
    if (!p) return false;
    if (!f.read_exact(p.get(), int32_t(n))) {
        *failed = f.failed();
        return false;
    }
    Cursor in(p.get(), std::size_t(n));
    uint64_t base = base_in, pos = base_in;
    uint32_t flags = 0, def_size = 0;
    bool tfhd = false;
    for (uint32_t guard = 0; guard < (1u << 20) && in.remaining() >= 8; ++guard) {
        Box b;
        const std::size_t at = in.pos();
        if (read_element(in, Form::iso, traf.data, traf.data + n, &b) != Status::ok ||
            b.end <= traf.data + at || b.overruns(traf.data + n) || read_full_box(in, &b) != Status::ok)
            break;
        if (b.id == fcc("tfhd")) {
            const uint32_t id = in.u32be();
            flags = b.flags;
            base = (flags & 0x01) ? in.u64be() : (flags & 0x020000) ? moof_start : base_in;
            if (flags & 0x02) in.u32be();
            if (flags & 0x08) in.u32be();
            def_size = (flags & 0x10) ? in.u32be() : 0;
            if (!(flags & 0x10)) {
                const Ctx *c = s.file_ctx;
                for (uint32_t k = 0; c && k < c->trex_count; ++k)
                    if (c->trex[k][0] == id) def_size = c->trex[k][3];
            }
            pos = base;
            tfhd = in.ok();
        } else if (b.id == fcc("trun") && tfhd) {
            const uint32_t count = in.u32be();
            if (b.flags & 0x01) {
                const int32_t off = int32_t(in.u32be());
                if (!add(base, off, &pos)) return false;
            }
            if (b.flags & 0x04) in.u32be();
            uint64_t bytes = 0;
            if (b.flags & 0x200) {
                // Per sample: duration, size, flags, composition offset.
                const uint32_t after = 4 * (((b.flags >> 10) & 1) + ((b.flags >> 11) & 1));
                for (uint32_t i = 0; i < count && in.ok(); ++i) {
                    if (b.flags & 0x100) in.u32be();
                    bytes = sat_add(bytes, in.u32be());
                    in.skip(after);
                }
            } else {
                bytes = sat_mul(count, def_size);
            }
            if (!in.ok()) return false;
            pos = sat_add(pos, bytes);
        }
        if (!in.seek(std::size_t(b.end - traf.data))) break;
    }
    *end = pos;
    return tfhd;
}

void release_fragment(Fragment &g) {
    free_runs(g);
    free_senc(g);
    std::memset(&g, 0, sizeof g);
}

// Walks from the current position to the next fragment of this track and
// its media data: ok, end when the walk ended without one (or cannot go
// on), nomem or io when an allocation or a callback failed (the position is
// back where the walk began, so a later call can try again).
Status get_moof(Stream &s) {
    Fragment &g = s.frag;
    File &f = s.file;
    int64_t p0 = f.pos(), fsize = f.size();
    if (p0 < 0 || fsize < 0) return Status::io;
    const uint64_t size = uint64_t(fsize);
    g.file_size = size;
    g.mdat_reached = g.tfhd_seen = false;
    g.mdat_pos = g.mdat_end = g.mdat_limit = 0;
    g.moof_end = 0;
    g.track = UINT32_MAX;
    free_runs(g);
    uint64_t start = uint64_t(p0);
    kl::Walk<kMaxDepth> walk(size, kMaxUnknownBoxes);
    bool ours = false;
    auto hard = [&](Status st) {
        f.setpos(p0);
        return st;
    };
    // With an explicit base, or a first run whose data offset from the
    // "moof" is negative, the data need not follow the "moof" (F4V and
    // others put each "mdat" before it): such a fragment is complete when
    // the walk leaves its "moof" for anything but media data, or for the
    // end of the file.
    auto data_may_precede = [&] {
        return (g.tfhd_flags & 0x01) || (g.run_count && (g.runs[0].flags & 0x01) && g.runs[0].data_offset < 0);
    };
    auto left_moof = [&] { return ours && g.tfhd_seen && data_may_precede() && g.moof_end && start >= g.moof_end; };
    bool data_before = false;
    // The trafs of the "moof" before ours: a traf with neither base flag
    // that is not the first starts after the previous traf's data, which is
    // found from them only then (at most 64 are kept).
    constexpr uint32_t kMaxTrafs = 64;
    TrafSpan trafs[kMaxTrafs];
    uint32_t traf_count = 0, our_traf = 0;
    bool chain = true;  // every traf before ours is kept
    while (!(g.tfhd_seen && g.mdat_reached && ours)) {
        if (start + 8 > size) {
            data_before = left_moof();
            break;
        }
        walk.leave_finished(start);
        if (!f.setpos(int64_t(start))) return hard(Status::io);
        Box b;
        if (read_element(f, Form::iso, start, size, &b) != Status::ok) {
            data_before = left_moof();
            break;
        }
        if (b.id != fcc("mdat") && left_moof()) {
            data_before = true;
            break;
        }
        // A box past the end of the file ends its container; a media data
        // box cut short still holds the samples whose bytes are there.
        if (b.end > size && b.id != fcc("mdat")) {
            if (!walk.depth()) break;
            start = walk.innermost_end();
            continue;
        }
        const bool container = b.id == fcc("moof") || b.id == fcc("traf");
        if (container) {
            if (!walk.enter(b.end)) break;
            if (b.id == fcc("moof")) {
                traf_count = 0;
                chain = true;
            }
            if (b.id == fcc("traf")) {
                g.traf_end = b.end;
                if (!ours && traf_count < kMaxTrafs)
                    trafs[traf_count++] = {b.data(), b.limit};
                else if (!ours)
                    chain = false;
            }
        }
        uint64_t next = b.end;
        if (const FragEntry *e = find_entry(kFragTable, b.id)) {
            Status vf = e->full_box ? read_full_box(f, &b) : Status::ok;
            if (vf == Status::end) break;
            if (vf == Status::malformed) {  // too small for its version and flags: passed over
                start = b.end;
                continue;
            }
            if (b.id == fcc("tfhd")) {
                // A fragment of another track: its "traf" is passed over.
                uint8_t id[4];
                if (!f.read_exact(id, 4)) break;
                if (!f.setpos(int64_t(b.data()))) return hard(Status::io);
                if (load_u32be(id) != s.track.track_id) {
                    start = g.traf_end > start ? g.traf_end : b.end;
                    continue;
                }
                ours = true;
                our_traf = traf_count ? traf_count - 1 : 0;
            }
            if (b.id == fcc("mdat") && !ours) {
                start = b.end;  // media data of a fragment without our track
                continue;
            }
            if (e->handler) {
                Status st = e->handler(s, f, b);
                if (is_hard_failure(st)) return hard(st);
                if (st != Status::ok) break;
            }
            if (!e->skip_rest) {
                int64_t pos = f.pos();
                if (pos < 0) return hard(Status::io);
                next = container ? b.data() : uint64_t(pos);
                if (!container && next < b.end) next = b.end;
            }
        } else if (!walk.unknown()) {
            break;
        }
        if (!walk.advance(start, next)) break;
        start = next;
    }
    if (!(g.tfhd_seen && (g.mdat_reached || data_before) && ours) || g.track != s.track.track_id)
        return f.failed() ? hard(Status::io) : Status::end;  // a failing read is never the last fragment
    // The next fragment's walk starts after this one's media data, or after
    // its "moof" when the data lay before it.
    g.resume_pos = g.mdat_reached ? g.mdat_end : g.moof_end;
    // The base of the data offsets: an explicit base data offset, else the
    // "moof" with default-base-is-moof (and PIFF) or for the first traf,
    // else (a later traf with neither flag) the end of the previous traf's
    // data.
    uint64_t our_base = g.moof_start;
    const bool after_previous = !(g.tfhd_flags & 0x01) && !(g.tfhd_flags & 0x020000) && our_traf > 0 && chain;
    for (uint32_t i = 0; after_previous && i < our_traf; ++i) {
        bool failed = false;
        if (!traf_data_end(s, f, trafs[i], g.moof_start, our_base, &our_base, &failed)) {
            if (failed) return hard(Status::io);
            break;  // a traf before that cannot be read: its data end is unknown
        }
    }
    g.base_offset = (g.tfhd_flags & 0x01) ? g.base_offset : after_previous ? our_base : g.moof_start;
    // A first run without a data offset starts at the base when it is
    // explicit or follows the previous traf, else at the media data.
    g.next_pos = (g.tfhd_flags & 0x01) || after_previous ? g.base_offset : g.mdat_pos;
    g.index = 0;
    g.run = 0;
    if (!enter_run(s, 0)) g.count = 0;  // a traf without runs: nothing to deliver
    return Status::ok;
}

bool enter_run(Stream &s, uint32_t k) {
    Fragment &g = s.frag;
    if (k >= g.run_count) return false;
    const Run &r = g.runs[k];
    g.run = k;
    g.samples = r.samples;
    g.count = r.count;
    g.trun_flags = r.flags;
    g.first_flags = r.first_flags;
    g.data_offset = r.data_offset;
    g.run_first = r.first;
    g.index = 0;
    // A base from the file may be anything: a sum that wraps puts the run
    // past any file, where its first sample is refused.
    if ((r.flags & 0x01) && !add(g.base_offset, r.data_offset, &g.next_pos)) g.next_pos = UINT64_MAX;
    return true;
}

Status start_piff(Stream &s) {
    release_fragment(s.frag);
    s.need_position = true;
    if (!s.file.setpos(int64_t(s.track.first_moof))) return Status::io;
    return get_moof(s);
}

Stream *open_piff(Ctx &c, uint32_t track, int32_t *err) {
    Stream *s = new_stream(c, track, err);
    if (!s) return nullptr;
    s->fragmented = true;
    int32_t mode = s->track.kind == SMP4FD_VIDEO ? KELOFF_OPEN_VIDEO : KELOFF_OPEN_STREAM;
    if (!s->file.open(&s->io, mode)) {
        close_stream(s);
        return nullptr;
    }
    // A file whose fragments hold nothing of this track reads as empty; a
    // fragment that cannot be held in memory fails the open.
    if (start_piff(*s) == Status::nomem) {
        close_stream(s);
        *err = SMP4FD_ERR_MEMORY;
        return nullptr;
    }
    *err = 0;
    return s;
}

namespace {

// Writes the subsample map of a sample with clear counts grown by 4 -
// length size for each NAL length prefix inside them; length(at, &len)
// gives the prefix at offset `at` of the sample (false: it cannot be read).
template <class Length>
bool subsample_map(uint32_t ls, const SencEntry *e, uint32_t sample_size, uint8_t *out, Length length) {
    uint32_t n = e ? e->count : 0;
    std::memcpy(out, &n, 4);
    uint64_t at = 0;  // offset of the next NAL prefix in the sample
    uint64_t sub_start = 0;
    for (uint32_t k = 0; k < n; ++k) {
        uint64_t clear_end = sub_start + e->subs[k].clear;
        uint32_t grown = e->subs[k].clear;
        while (at + ls <= sample_size && at < clear_end) {
            uint32_t len = 0;
            if (!length(at, &len)) return false;
            grown += 4 - ls;
            at += ls + uint64_t(len);
        }
        uint16_t clear16 = uint16_t(grown > 0xFFFF ? 0xFFFF : grown);
        std::memcpy(out + 4 + 6 * k, &clear16, 2);
        std::memcpy(out + 4 + 6 * k + 2, &e->subs[k].protected_bytes, 4);
        sub_start = clear_end + e->subs[k].protected_bytes;
    }
    return true;
}

// The map of the sample at the current position, its prefixes read from
// the file. Restores the position; false when the file cannot be read.
bool subsample_map_file(Stream &s, const SencEntry *e, uint32_t sample_size, uint8_t *out) {
    const uint32_t ls = s.track.nal_length_size;
    const int64_t begin = s.file.pos();
    if (begin < 0) return false;
    // The sample's bytes are in the file: a prefix that cannot be read is a
    // failing callback, never a shorter map.
    const bool ok = subsample_map(ls, e, sample_size, out, [&](uint64_t at, uint32_t *len) {
        uint8_t l[4];
        if (!s.file.setpos(begin + int64_t(at)) || !s.file.read_exact(l, int32_t(ls))) return false;
        *len = nal::length_at(l, ls);
        return true;
    });
    return ok && s.file.setpos(begin);
}

// The same over the sample's bytes in memory.
void subsample_map_memory(uint32_t ls, const SencEntry *e, const uint8_t *sample, uint32_t sample_size,
                          uint8_t *out) {
    subsample_map(ls, e, sample_size, out, [&](uint64_t at, uint32_t *len) {
        *len = nal::length_at(sample + at, ls);
        return true;
    });
}

}  // namespace

// The key flag of the current sample of the run: its flags (per sample,
// the run's first sample's, the traf's default, the track's), not a sync
// sample when "sample_is_non_sync_sample" is set; "sdtp" (numbered across
// the traf's runs) says whether it depends on others when it tells.
bool fragment_sample_key(const Stream &s) {
    const Fragment &g = s.frag;
    const uint32_t sample_flags = (g.trun_flags & 0x400) && g.samples ? g.samples[g.index].flags
                                  : (g.index == 0 && (g.trun_flags & 0x04)) ? g.first_flags
                                  : (g.tfhd_flags & 0x20)                  ? g.def_flags
                                                                           : s.track.trex[4];
    bool key = !(sample_flags & 0x00010000);
    const uint64_t in_traf = uint64_t(g.run_first) + g.index;
    const uint32_t depends = in_traf < g.sdtp_count ? (g.sdtp[in_traf] >> 4) & 3 : 0;
    if (depends == 1) key = false;
    if (depends == 2) key = true;
    return key;
}

int32_t get_frm_piff(Stream &s, uint8_t *buf, uint32_t capacity, uint32_t *size, int64_t *time, int64_t *end,
                     bool keep) {
    if (size) *size = 0;
    Fragment &g = s.frag;
    Track &t = s.track;
    while (s.need_position) {
        if (g.index >= g.count) {
            if (enter_run(s, g.run + 1)) continue;  // the traf's next run
            if (g.resume_pos > uint64_t(INT64_MAX)) return SMP4FD_END;
            if (g.resume_pos && !s.file.setpos(int64_t(g.resume_pos))) return read_code(Status::io);
            g.resume_pos = 0;
            Status st = get_moof(s);
            if (st != Status::ok) return read_code(st);
            continue;
        }
        const TrunEntry e = g.samples ? g.samples[g.index] : TrunEntry{};
        g.duration = (g.trun_flags & 0x100) ? e.duration : g.tfhd_flags & 0x08 ? g.def_duration : t.trex[2];
        g.size = (g.trun_flags & 0x200) ? e.size : g.tfhd_flags & 0x10 ? g.def_size : t.trex[3];
        // The sample's bytes lie in the media data after the "moof", or
        // anywhere in the file outside the "moof": F4V puts each "mdat"
        // before its "moof" with an explicit base, other writers with the
        // "moof" as the base and negative data offsets. A sample cut by the
        // end of the file, or placed in the "moof" or outside the file, is an
        // error the caller sees; the rest of the fragment is dropped.
        uint64_t sample_end;
        bool fits = add(g.next_pos, uint64_t(g.size), &sample_end);
        if (fits && g.next_pos >= g.mdat_pos && g.next_pos < g.mdat_end)
            fits = sample_end <= g.mdat_limit;
        else if (fits)
            fits = sample_end <= g.file_size && (sample_end <= g.moof_start || g.next_pos >= g.moof_end);
        if (!fits) {
            g.index = g.count;
            g.run = g.run_count;
            return SMP4FD_ERR;
        }
        s.sample_pos = g.next_pos;
        s.sample_size = g.size;
        if (!s.file.setpos(int64_t(g.next_pos))) return read_code(Status::io);
        s.need_position = false;
    }
    const bool nal = converts_nal(s);
    // "senc" numbers the samples across every run of the traf.
    const uint64_t in_traf = uint64_t(g.run_first) + g.index;
    const SencEntry *enc = t.encrypted && in_traf < g.senc_count ? &g.senc[in_traf] : nullptr;
    const uint32_t iv = t.encrypted ? (g.enc.iv_size > 16 ? 16 : g.enc.iv_size) : 0;
    const uint32_t header = t.encrypted ? iv + 20 : 0;
    const uint32_t map = t.encrypted && nal ? 4 + 6 * (enc ? enc->count : 0) : 0;
    // The sample is done with: the next call takes the one after it.
    // Times and positions that would pass 2^64 stop there: the position
    // then lies past the media data and ends the fragment.
    const uint64_t decode_end = sat_add(g.decode, g.duration);
    // Its composition offset: signed in version 1, and read so in version 0
    // too (writers put negative offsets there).
    const uint32_t cto_ticks = (g.trun_flags & 0x800) && g.samples ? g.samples[g.index].cto : 0;
    const int64_t cto = cto_hns(s, int32_t(cto_ticks));
    // A time that cannot be given ends the stream here: nothing is consumed.
    int64_t t0, t1;
    if (!hns(g.decode, t.timescale, 0, &t0) || !hns(decode_end, t.timescale, 0, &t1)) return SMP4FD_ERR;
    auto consume = [&] {
        g.decode = decode_end;
        if (!add(g.next_pos, uint64_t(g.size), &g.next_pos)) g.next_pos = UINT64_MAX;
        ++g.index;
        s.need_position = true;
    };
    auto deliver = [&] {
        const bool key = fragment_sample_key(s);
        consume();
        s.has_cto = true;
        s.cto = cto;
        s.has_key = true;
        s.key = key;
        return 0;
    };
    auto write_header = [&] {
        std::memcpy(buf, g.enc.value, 3);
        buf[3] = g.enc.iv_size;
        std::memset(buf + 4, 0, iv);
        if (enc) std::memcpy(buf + 4, enc->iv, iv);
        std::memcpy(buf + 4 + iv, g.enc.kid, 16);
    };
    // Converted, NAL units never take less room than stored: with room for
    // the sample as stored it is read whole after the header and the map,
    // and both the map and the conversion walk its lengths in memory.
    const uint64_t before_data = uint64_t(header) + map;
    if (nal && buf && g.size <= INT32_MAX && before_data + g.size <= capacity) {
        uint8_t *data_at = buf + before_data;
        const uint32_t room = capacity - uint32_t(before_data);
        if (int32_t rc = nal_read_whole(s, data_at); rc != 0) {
            consume();  // the file is past the sample, as after a counting pass that failed
            return rc;
        }
        if (t.encrypted) {
            write_header();
            subsample_map_memory(t.nal_length_size, enc, data_at, g.size, buf + header);
        }
        uint32_t produced = 0;
        if (nal_in_place(s, data_at, room, &produced) == -3) {
            consume();  // a sample the conversion cannot use is skipped (the file is past it)
            return -3;
        }
        const uint64_t total = before_data + produced;
        if (size) *size = total > UINT32_MAX ? UINT32_MAX : uint32_t(total);
        if (time) *time = t0;
        if (end) *end = t1;
        if (produced <= room) return deliver();
        // Not consumed: the caller can retry with room.
        if (!s.file.setpos(int64_t(s.sample_pos))) {
            consume();
            return read_code(Status::io);
        }
        return -4;
    }
    // The data's size after conversion: count first (no bytes written).
    uint32_t data = g.size;
    if (nal) {
        uint32_t counted = 0;
        int32_t rc = nal_convert(s, nullptr, 0, &counted);  // counts, then returns to the sample
        if (rc != 0) {
            consume();  // a sample the conversion cannot use is skipped (the file is past it)
            return rc;
        }
        data = counted;
    }
    uint64_t total = uint64_t(header) + map + data;
    if (size) *size = total > UINT32_MAX ? UINT32_MAX : uint32_t(total);
    if (time) *time = t0;
    if (end) *end = t1;
    if (!buf) return keep ? -4 : 0;
    if (total > capacity) return -4;  // not consumed: the caller can retry with room
    uint8_t *p = buf;
    if (t.encrypted) {
        write_header();
        p += header;
        if (nal) {
            if (!subsample_map_file(s, enc, g.size, p)) {
                s.need_position = true;  // the next call locates this sample again
                return read_code(Status::io);
            }
            p += map;
        }
    }
    if (nal) {
        uint32_t produced = 0;
        int32_t rc = nal_convert(s, p, capacity - uint32_t(p - buf), &produced);
        if (rc != 0) {
            consume();  // as in the counting pass: the file is past the sample
            return rc;
        }
    } else if (!s.file.read_exact(p, int32_t(g.size))) {
        s.need_position = true;  // the next call locates this sample again
        return s.file.failed() ? read_code(Status::io) : SMP4FD_ERR;
    } else if (nal_check_stored(s, p) != 0) {
        consume();  // handed over as stored, refused as the conversion would
        return -3;
    }
    return deliver();
}

}  // namespace kl::mp4

namespace kl::mp4 {

namespace {

constexpr uint64_t kMaxMoofBytes = 16u << 20;  // a fragment header larger than this is refused
constexpr uint32_t kMaxTopBoxes = 1u << 22;

// The samples of each track fragment in one "moof" payload (its children
// in memory): add(track ID, trun sample count) for each "trun" after its
// traf's "tfhd".
template <class Add>
void count_in_moof(const uint8_t *p, uint32_t n, uint64_t base, Add add) {
    Cursor moof(p, n);
    for (uint32_t guard = 0; guard < kMaxTopBoxes && moof.remaining() >= 8; ++guard) {
        Box traf;
        const std::size_t at = moof.pos();
        if (read_element(moof, Form::iso, base, base + n, &traf) != Status::ok || traf.end <= base + at) return;
        if (traf.id == fcc("traf") && !traf.overruns(base + n)) {
            Cursor in(p + (traf.data() - base), std::size_t(traf.end - traf.data()));
            bool have_id = false;
            uint32_t id = 0;
            for (uint32_t g2 = 0; g2 < kMaxTopBoxes && in.remaining() >= 8; ++g2) {
                Box child;
                const uint64_t child_base = traf.data();
                const std::size_t cat = in.pos();
                if (read_element(in, Form::iso, child_base, traf.end, &child) != Status::ok ||
                    child.end <= child_base + cat || child.overruns(traf.end))
                    break;
                if ((child.id == fcc("tfhd") || child.id == fcc("trun")) && read_full_box(in, &child) == Status::ok) {
                    const uint32_t v = in.u32be();
                    if (in.ok() && child.id == fcc("tfhd")) {
                        have_id = true;
                        id = v;
                    }
                    if (in.ok() && child.id == fcc("trun") && have_id) add(id, v);
                }
                if (!in.seek(std::size_t(child.end - child_base))) break;
            }
        }
        if (!moof.seek(std::size_t(traf.end - base))) return;
    }
}

}  // namespace

// The samples of track `id` in the fragments from `from` on: every "moof"
// at the top level, read whole and walked in memory. A box cut by the end
// of the file ends the count; a failing callback is io.
Status count_fragment_samples(const keloff_io *io, uint64_t from, uint32_t id, uint64_t *count) {
    *count = 0;
    File f;
    if (!f.open(io, KELOFF_OPEN_HEADER)) return Status::io;
    const int64_t fsize = f.size();
    Status st = fsize < 0 ? Status::io : Status::ok;
    const uint64_t size = fsize < 0 ? 0 : uint64_t(fsize);
    uint64_t at = from;
    for (uint32_t guard = 0; st == Status::ok && guard < kMaxTopBoxes && at + 8 <= size; ++guard) {
        Box b;
        if (!f.setpos(int64_t(at))) {
            st = Status::io;
            break;
        }
        if (read_element(f, Form::iso, at, size, &b) != Status::ok || b.end > size || b.end <= at) break;
        if (b.id == fcc("moof")) {
            const uint64_t n = b.end - b.data();
            if (n > kMaxMoofBytes) {
                st = Status::malformed;
                break;
            }
            Owned<uint8_t> p(static_cast<uint8_t *>(kl::alloc(n ? n : 1)));
            if (!p) {
                st = Status::nomem;
                break;
            }
            if (!f.read_exact(p.get(), int32_t(n))) break;
            count_in_moof(p.get(), uint32_t(n), b.data(), [&](uint32_t tid, uint32_t v) {
                if (tid == id) *count = sat_add(*count, v);
            });
        }
        at = b.end;
    }
    if (st == Status::ok && f.failed()) st = Status::io;
    f.close();
    return st;
}

Status count_moof(FragmentCounts &fc, File &f, const Box &b, uint64_t file_size) {
    // A header cut by the end of the file holds no sample the stream can
    // read: it counts nothing, and the walk ends after it.
    if (b.end > file_size) return Status::ok;
    const uint64_t n = b.end - b.data();
    if (n > kMaxMoofBytes) {
        fc.too_large = true;
        return Status::ok;
    }
    if (n > fc.capacity) {
        const uint64_t grown = n > 2 * uint64_t(fc.capacity) ? n : 2 * uint64_t(fc.capacity);
        const uint32_t want = uint32_t(grown > kMaxMoofBytes ? kMaxMoofBytes : grown);
        uint8_t *p = static_cast<uint8_t *>(kl::alloc(want));
        if (!p) return Status::nomem;
        kl::free(fc.buf);
        fc.buf = p;
        fc.capacity = want;
    }
    if (!f.read_exact(fc.buf, int32_t(n))) {  // the walk is at the payload
        fc.incomplete = true;  // a failing callback is the walk's to report
        return Status::ok;
    }
    count_in_moof(fc.buf, uint32_t(n), b.data(), [&](uint32_t id, uint32_t v) {
        uint32_t k = 0;
        while (k < fc.n && fc.ids[k] != id) ++k;
        if (k == fc.n) {
            if (fc.n == kMaxTracks) return;  // no track of this file has that ID
            fc.ids[fc.n] = id;
            fc.counts[fc.n++] = 0;
        }
        fc.counts[k] = sat_add(fc.counts[k], v);
    });
    return Status::ok;
}

}  // namespace kl::mp4
