// The index object of an open stream and its five strategies: the legacy
// idx1 index (with its own handle, or read through the stream's handle for
// seeking only), the OpenDML super and standard indexes (likewise), and no
// index at all, scanning the movi data.
//
// Every strategy is a walk that yields the stream's chunks in order
// (`step`). The play walk feeds frame delivery; a second walk, the
// frontier, extends a key-frame table (sorted by time) as far as a seek or a
// table query needs, so a seek reads each part of an index at most once.
#include <cstring>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "formats/avi/context.h"
#include "kelocmn.h"

namespace kl::avi {

namespace {

constexpr uint32_t kPlayRecords = 2048;        // 32 KiB of idx1 entries
constexpr uint32_t kScanRecords = 65536;       // 1 MiB of idx1 entries for seeks
constexpr uint32_t kMaxSupers = 134217726;
constexpr uint32_t kKeyBytes = 256;            // leading bytes for the key-frame test
constexpr uint32_t kResyncBlock = 4096;

Ctx &file_of(Stream &s) { return *s.file; }

// What a short read of n bytes at pos means: io once a read callback has
// failed on that handle, else the file's end when it lies past it, else io.
Status short_read(const Stream &s, const File &f, int64_t pos, uint32_t n) {
    return !f.failed() && uint64_t(pos) + n > s.file_size ? Status::end : Status::io;
}

// A walk that stops for want of bytes: `otherwise`, unless a read callback
// failed on the handle, which the caller must see.
Status stopped(const File &f, Status otherwise) { return f.failed() ? Status::io : otherwise; }

bool seek_only(const Indx &x) { return x.strategy == kIdx1so || x.strategy == kOdmlso; }
bool is_odml(const Indx &x) { return x.strategy == kOdml || x.strategy == kOdmlso; }

// The handle a strategy reads its index through.
const File &index_file(Stream &s) { return s.indx.ifh.is_open() ? s.indx.ifh : s.fh; }

void win_free(Window &w) {
    kl::free(w.buf);
    w = Window{};
}

// Points the window at a table of `count` records at `region`.
void win_table(Window &w, int64_t region, uint32_t count, uint32_t rec_size, uint64_t id) {
    TableSpan t{count, uint64_t(region), rec_size};
    if (w.span.pos != t.pos || w.span.count != count || w.span.entry_size != rec_size || w.table_id != id) {
        table_close(w.table);
        w.ready = false;
    }
    w.span = t;
    w.table_id = id;
}

// Record `rec` of the window's table, loading the window when needed
// (at most `capacity` records). When the handle is the stream's own, its
// position is kept.
Status win_get(Stream &s, Window &w, uint32_t rec, uint32_t capacity, const uint8_t **out) {
    if (rec >= w.span.count) return Status::end;
    if (!w.ready) {
        uint32_t cap = capacity < w.span.count ? capacity : w.span.count;
        if (!w.buf || w.capacity < cap) {
            kl::free(w.buf);
            w.buf = static_cast<uint8_t *>(kl::alloc(std::size_t(cap) * w.span.entry_size));
            w.capacity = w.buf ? cap : 0;
            if (!w.buf) return Status::nomem;
        }
        Status st = table_borrow(w.table, w.buf, cap * w.span.entry_size, index_file(s), w.span, !s.indx.ifh.is_open());
        if (st != Status::ok) return st;
        w.ready = true;
    }
    return table_entry(w.table, w.buf, rec, out);
}

// ---- legacy index ---------------------------------------------------------

Status idx1_step(Stream &s, WalkPos &wp, Window &w, uint32_t capacity, Candidate *c) {
    Indx &x = s.indx;
    Ctx &file = file_of(s);
    win_table(w, x.idx1_pos, x.idx1_count, 16, 0);
    const savid_chunk_ids &ids = s.ids;
    while (wp.number < x.idx1_count) {
        const uint8_t *e;
        Status st = win_get(s, w, wp.number, capacity, &e);
        if (st != Status::ok) return st;
        uint32_t n = wp.number++;
        uint32_t id = load_u32le(e), flags = load_u32le(e + 4), off = load_u32le(e + 8), size = load_u32le(e + 12);
        if (!belongs(id, ids)) continue;
        uint64_t pos = x.absolute ? uint64_t(off) : file.first_movi - 4 + off;
        // Only the first movi segment is covered by the legacy index.
        if (pos < file.movi.start || pos + 8 > file.movi.end) return Status::malformed;
        bool key = (flags & kFlagKey) != 0;
        if (s.type == SAVID_TYPE_DRM && s.video) {
            // A DRM chunk stands before the video chunk it belongs to.
            const uint8_t *v;
            key = false;
            Status vs = win_get(s, w, wp.number, capacity, &v);
            if (is_hard_failure(vs)) return vs;
            if (vs == Status::ok && belongs(load_u32le(v), s.video->ids)) key = (load_u32le(v + 4) & kFlagKey) != 0;
        }
        *c = {int64_t(pos), id, size, n, 0, key};
        return Status::ok;
    }
    return Status::end;
}

}  // namespace

// 1 absolute, 0 relative, -1 no usable idx1 header before idx1_pos.
int idx1_form(const Ctx &c, const File &f, int64_t idx1_pos, uint32_t count) {
    uint8_t b[8];
    if (!f.setpos(idx1_pos - 8) || !f.read_exact(b, 8) || load_u32le(b) != fcc("idx1") || load_u32le(b + 4) == 0)
        return -1;
    if (!f.setpos(int64_t(c.first_movi))) return 0;
    int64_t first = first_frame_fpos(f, c.movi);
    uint32_t n = count < 100 ? count : 100;
    uint8_t e[16 * 100];
    if (!f.setpos(idx1_pos) || !f.read_exact(e, int32_t(16 * n))) return 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t id = load_u32le(e + 16 * i);
        if (!is_known_fourcc(id)) continue;
        uint32_t off = load_u32le(e + 16 * i + 8);
        if (first < 0 || first > int64_t(UINT32_MAX) || uint32_t(first) != off) return 0;
        uint32_t at;
        if (!f.setpos(first) || !f.read_u32le(&at)) return 0;
        // The chunk there must be the one the entry names (whichever
        // stream comes first in the file).
        if (at == id) return 1;
    }
    return 0;
}

namespace {

// ---- OpenDML ----------------------------------------------------------------

// A standard index whose base offset lies past the file (a writer that
// never filled it in): its offsets are taken from the start of the movi
// data that holds the index, or else of the first movi segment after it
// (after a LIST header standing there).
int64_t stray_base(Stream &s, const Window &w) {
    uint64_t at = w.span.pos;
    MoviSeg *m = find_movi(file_of(s), at);
    if (!m) m = movi_after(file_of(s), at);
    if (!m) return INT64_MIN / 2;
    uint8_t h[4];
    int64_t here = s.fh.pos();
    int64_t base = int64_t(m->start);
    if (s.fh.setpos(base) && s.fh.read_exact(h, 4) && load_u32le(h) == fcc("LIST")) base += 12;
    if (here >= 0) s.fh.setpos(here);
    return base;
}

// Loads standard index `k` into the window: header checked, entries bounded
// by the chunk and the file.
Status std_index(Stream &s, Window &w, uint32_t k, int64_t *base) {
    Indx &x = s.indx;
    const SuperEntry &se = x.supers[k];
    if (w.table_id == uint64_t(k) + 1) {
        *base = w.base;
        return Status::ok;
    }
    const File &f = index_file(s);
    bool restore = !x.ifh.is_open();
    int64_t here = restore ? f.pos() : 0;
    uint8_t h[32];
    bool ok = se.offset <= uint64_t(INT64_MAX) && f.setpos(int64_t(se.offset)) && f.read_exact(h, 32);
    if (restore && !f.setpos(here)) ok = false;
    if (!ok) return Status::io;
    uint32_t id = load_u32le(h), size = load_u32le(h + 4);
    uint16_t longs = load_u16le(h + 8);
    uint8_t sub = h[10], type = h[11];
    uint32_t entries = load_u32le(h + 12);
    uint64_t b = uint64_t(load_u32le(h + 20)) | uint64_t(load_u32le(h + 24)) << 32;
    if ((id & 0xFFFF) != (fcc("ix00") & 0xFFFF) || longs != 2 || sub != 0 || type != 1) return Status::malformed;
    uint32_t room = size < 24 ? 0 : (size - 24) / 8;
    if (entries > room) entries = room;
    uint64_t fs = s.file_size;
    if (se.offset > fs || fs - se.offset < 32) return Status::malformed;
    uint64_t fit = (fs - se.offset - 32) / 8;
    if (entries > fit) entries = uint32_t(fit);
    win_table(w, int64_t(se.offset) + 32, entries, 8, uint64_t(k) + 1);
    w.base = b < fs ? int64_t(b) : stray_base(s, w);
    if (s.fh.failed()) return Status::io;
    *base = w.base;
    return Status::ok;
}

Status odml_step(Stream &s, WalkPos &wp, Window &w, Candidate *c) {
    Indx &x = s.indx;
    int64_t base = 0;
    bool loaded = false;
    while (wp.super < x.super_count) {
        if (!loaded) {
            Status st = std_index(s, w, wp.super, &base);
            if (st == Status::malformed) {
                ++wp.super;
                wp.sub = 0;
                continue;
            }
            if (st != Status::ok) return st;
            loaded = true;
        }
        if (wp.sub >= w.span.count) {
            ++wp.super;
            wp.sub = 0;
            loaded = false;
            continue;
        }
        const uint8_t *e;
        Status st = win_get(s, w, wp.sub, kPlayRecords, &e);
        if (st != Status::ok) return st;
        ++wp.sub;
        uint32_t n = wp.number++;
        uint32_t off = load_u32le(e), size = load_u32le(e + 4);
        int64_t pos = base + int64_t(off) - 8;
        if (pos < 0 || uint64_t(pos) + 8 > s.file_size) continue;
        // In full mode every chunk lies in a recorded movi segment.
        if (!seek_only(x) && !segment_of(s, uint64_t(pos))) continue;
        *c = {pos, s.ids.id[0], size & 0x7FFFFFFF, n, wp.super, (size & 0x80000000u) == 0};
        return Status::ok;
    }
    return Status::end;
}

Status odml_read_super(Stream &s) {
    Indx &x = s.indx;
    const File &f = index_file(s);
    bool restore = !x.ifh.is_open();
    int64_t here = restore ? f.pos() : 0;
    uint8_t h[24];
    bool ok = s.indx_pos <= uint64_t(INT64_MAX) && f.setpos(int64_t(s.indx_pos)) && f.read_exact(h, 24);
    if (!ok) return stopped(f, Status::malformed);
    uint16_t longs = load_u16le(h);
    uint8_t sub = h[2], type = h[3];
    uint32_t entries = load_u32le(h + 4);
    // The entries the chunk holds, and no more than the file holds after it.
    uint32_t room = s.indx_size < 24 ? 0 : (s.indx_size - 24) / 16;
    uint64_t fits = s.indx_pos + 24 <= s.file_size ? (s.file_size - s.indx_pos - 24) / 16 : 0;
    if (room > fits) room = uint32_t(fits);
    if (longs != 4 || sub != 0 || type != 0 || entries < 1 || entries > kMaxSupers || entries > room)
        return Status::malformed;
    SuperEntry *e = kl::alloc_array<SuperEntry>(entries);
    if (!e) return Status::nomem;
    Owned<uint8_t> raw(static_cast<uint8_t *>(kl::alloc(std::size_t(entries) * 16)));
    if (!raw) {
        kl::free(e);
        return Status::nomem;
    }
    if (!f.read_exact(raw.get(), int32_t(entries * 16))) {
        kl::free(e);
        return stopped(f, Status::malformed);
    }
    // Standard indexes follow each other through the file: an entry that
    // does not lie after the one before (a cycle, a repeat) is dropped.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t *r = raw.get() + 16 * i;
        SuperEntry v{uint64_t(load_u32le(r)) | uint64_t(load_u32le(r + 4)) << 32, load_u32le(r + 8),
                     load_u32le(r + 12)};
        if (kept && v.offset <= e[kept - 1].offset) continue;
        e[kept++] = v;
    }
    entries = kept;
    // The first entry must lead to a standard index.
    uint8_t id[4];
    bool present = e[0].offset <= s.file_size && s.file_size - e[0].offset >= 8 &&
                   f.setpos(int64_t(e[0].offset)) && f.read_exact(id, 4) && id[0] == 'i' && id[1] == 'x';
    if (restore && !f.setpos(here)) present = false;
    if (!present) {
        kl::free(e);
        return stopped(f, Status::malformed);
    }
    x.supers = e;
    x.super_count = entries;
    uint64_t total = 0;
    for (uint32_t i = 0; i < entries; ++i) total += e[i].duration;
    if (s.play.per_chunk || !s.play.bytes_per_sec)
        x.duration = units_time(s, total);
    else
        x.duration = s.duration;
    return Status::ok;
}

// ---- no index: scanning the movi data ----------------------------------------

bool scan_skippable(uint32_t id) { return is_known_fourcc(id) || id == fcc("JUNK"); }

// First bytes of the ids resynchronisation looks for: a digit (stream
// chunks, the stream's own), 'i' (ix##), 'J' (JUNK), 'L' (LIST). One look-up
// passes over most damaged bytes.
constexpr struct StartTable {
    bool at[256];
    constexpr StartTable() : at() {
        for (int c = '0'; c <= '9'; ++c) at[c] = true;
        at[int('i')] = at[int('J')] = at[int('L')] = true;
    }
    constexpr bool operator[](uint8_t c) const { return at[c]; }
} kMayStartId;

// From wp.scan_pos to the stream's next chunk; on success the handle stands
// at the chunk's data.
Status noidx_step(Stream &s, WalkPos &wp, Candidate *c) {
    Indx &x = s.indx;
    const File &f = s.fh;
    if (!wp.seg) wp.seg = segment_of(s, uint64_t(wp.scan_pos));
    if (!wp.seg) return Status::end;
    uint8_t blk[kResyncBlock];
    for (;;) {
        int64_t pos = wp.scan_pos;
        if (x.stop_pos && pos >= x.stop_pos) return Status::end;
        if (uint64_t(pos) + 8 > wp.seg->end) {
            // On to the next segment, which must lie further on.
            MoviSeg *n = wp.seg->next;
            while (n && n->start < wp.seg->end) n = n->next;
            if (!n) return Status::end;
            wp.seg = n;
            wp.scan_pos = int64_t(n->start);
            continue;
        }
        uint8_t h[12];
        if (!f.setpos(pos)) return Status::io;
        if (!f.read_exact(h, 8)) return short_read(s, f, pos, 8);
        uint32_t id = load_u32le(h), size = load_u32le(h + 4);
        uint64_t end = uint64_t(pos) + 8 + ((uint64_t(size) + 1) & ~uint64_t(1));
        if (belongs(id, s.ids)) {
            wp.scan_pos = int64_t(end);
            *c = {pos, id, size, wp.number++, 0, false};
            return Status::ok;
        }
        if (id == fcc("LIST")) {
            // A "rec " group is entered; any other list is stepped over.
            if (!f.read_exact(h + 8, 4)) return stopped(f, Status::end);
            wp.scan_pos = load_u32le(h + 8) == fcc("rec ") || end > wp.seg->end ? pos + 12 : int64_t(end);
            continue;
        }
        if (scan_skippable(id)) {
            wp.scan_pos = end > wp.seg->end ? pos + 8 : int64_t(end);
            continue;
        }
        // Damaged stretch: move on byte by byte to the next recognised id.
        uint64_t left = wp.seg->end - uint64_t(pos) - 1;
        uint32_t n = left < kResyncBlock ? uint32_t(left) : kResyncBlock;
        if (!f.setpos(pos + 1)) return Status::io;
        int32_t got = f.read(blk, int32_t(n));
        if (got < 4) return stopped(f, Status::end);
        int64_t next = -1;
        for (int32_t i = 0; i + 4 <= got; ++i) {
            if (!kMayStartId[blk[i]]) continue;
            uint32_t word = load_u32le(blk + i);
            if (scan_skippable(word) || belongs(word, s.ids) || word == fcc("LIST")) {
                next = pos + 1 + i;
                break;
            }
        }
        wp.scan_pos = next >= 0 ? next : pos + 1 + got - 3;
    }
}

// Key-frame test on the chunk's leading bytes (the handle stands at its data
// and is put back there).
Status noidx_key(Stream &s, const Candidate &c, bool *key) {
    uint8_t b[kKeyBytes];
    uint32_t mt = s.media_type;
    uint32_t n = c.size < kKeyBytes ? c.size : kKeyBytes;
    if (s.type == SAVID_TYPE_DRM && s.video) {
        // A DRM chunk goes with the video chunk after it: that frame decides.
        uint8_t h[8];
        int64_t after = c.hdr_pos + 8 + int64_t((uint64_t(c.size) + 1) & ~uint64_t(1));
        *key = false;
        if (!s.fh.setpos(after)) return Status::io;
        if (s.fh.read_exact(h, 8) && belongs(load_u32le(h), s.video->ids)) {
            uint32_t vs = load_u32le(h + 4);
            n = vs < kKeyBytes ? vs : kKeyBytes;
            mt = s.video->media_type;
        } else {
            n = 0;
        }
    } else if (s.type != SAVID_TYPE_VIDEO) {
        *key = true;
        return Status::ok;
    }
    int32_t got = n ? s.fh.read(b, int32_t(n)) : 0;
    if (s.fh.failed() || !s.fh.setpos(c.hdr_pos + 8)) return Status::io;
    *key = got > 0 && scmn_is_vkeyfrm(mt, b, uint32_t(got)) != 0;
    return Status::ok;
}

// ---- common walk ------------------------------------------------------------

Status step(Stream &s, WalkPos &wp, Window &w, bool frontier, Candidate *c) {
    Indx &x = s.indx;
    switch (x.strategy) {
    case kIdx1:
    case kIdx1so:
        return idx1_step(s, wp, w, frontier && x.strategy == kIdx1 ? kScanRecords : kPlayRecords, c);
    case kOdml:
    case kOdmlso:
        return odml_step(s, wp, w, c);
    default: {
        Status st = noidx_step(s, wp, c);
        if (st == Status::ok && frontier) st = noidx_key(s, *c, &c->key);
        return st;
    }
    }
}

// Positions the stream handle on the data of the candidate's chunk after
// checking its header; malformed when the header does not match.
Status land(Stream &s, const Candidate &c, savid_chunk_hdr *hdr) {
    uint8_t h[8];
    if (!s.fh.setpos(c.hdr_pos)) return Status::io;
    if (!s.fh.read_exact(h, 8)) return short_read(s, s.fh, c.hdr_pos, 8) == Status::end ? Status::malformed : Status::io;
    uint32_t id = load_u32le(h), size = load_u32le(h + 4);
    bool match = is_odml(s.indx) ? belongs(id, s.ids) : id == c.id && size == c.size;
    if (!match) return Status::malformed;
    hdr->id = id;
    hdr->size = size;
    s.cur_data = c.hdr_pos + 8;
    return Status::ok;
}

// Key-table records start 12 bytes into a block on 32-bit targets, where a
// KeyEntry (64-bit fields) needs 8: they are copied in and out, never read
// through a KeyEntry pointer. `KeyRec` is where one is stored.
using KeyRec = const uint8_t *;

KeyEntry key_load(KeyRec r) {
    KeyEntry k;
    std::memcpy(&k, r, sizeof k);
    return k;
}

KeyRec key_rec(keloff_mblk_block *b, uint32_t i) {
    return static_cast<KeyRec>(savid_mblk_data(b)) + std::size_t(i) * sizeof(KeyEntry);
}

// The table's last entry, when it has one.
bool last_key(Indx &x, KeyEntry *out) {
    if (!x.keys.last_record) return false;
    *out = key_load(static_cast<KeyRec>(x.keys.last_record));
    return true;
}

// Walks the frontier on by one chunk of the stream, adding it to the key
// table when it is a key point.
// Takes a chunk the frontier walk reached into the key table when it is a
// key point, and moves the frontier's clock past it.
Status frontier_take(Stream &s, const Candidate &c, int64_t *time) {
    Indx &x = s.indx;
    uint32_t padded = padded_size32(c.size);
    if (padded > x.max_chunk) x.max_chunk = padded;
    uint64_t t = units_time(s, x.frontier.units);
    KeyEntry last;
    bool have = last_key(x, &last);
    bool add;
    if (s.type == SAVID_TYPE_AUDIO)
        add = !have || int64_t(t) - last.time > kSecond - 1;
    else
        add = !have || c.key;
    if (add) {
        KeyEntry k{int64_t(t), x.frontier.units, c.hdr_pos, c.number, c.aux, x.frontier.sub, c.key ? 1u : 0u};
        if (savid_mblk_elem_add(&x.keys, &k) != 0) return Status::nomem;
    }
    x.frontier.units += units_of(s, c.size);
    *time = int64_t(t);
    return Status::ok;
}

Status extend_one(Stream &s, int64_t *time) {
    Indx &x = s.indx;
    if (x.frontier_end) return Status::end;
    Candidate c;
    Status st = step(s, x.frontier, x.scan_win, true, &c);
    if (st == Status::end || st == Status::malformed) {
        x.frontier_end = true;
        return Status::end;
    }
    if (st != Status::ok) return st;
    return frontier_take(s, c, time);
}

bool same_place(const WalkPos &a, const WalkPos &b) {
    return a.number == b.number && a.super == b.super && a.sub == b.sub;
}

// Extends the table until a chunk starts after t (or the walk ends).
Status extend_past(Stream &s, int64_t t) {
    Indx &x = s.indx;
    for (;;) {
        KeyEntry last;
        if (x.frontier_end) return Status::ok;
        if (last_key(x, &last) && last.time > t) return Status::ok;
        int64_t at;
        Status st = extend_one(s, &at);
        if (st == Status::end) return Status::ok;
        if (st != Status::ok) return st;
        if (at > t) return Status::ok;
    }
}

// The last entry of the table (in time order) for which before_or_at holds.
template <class Fn>
KeyRec keys_find(Indx &x, Fn before_or_at) {
    // Blocks in chain order: the last block whose first record qualifies,
    // then the last qualifying record inside it.
    keloff_mblk_block *b = x.keys.first;
    if (!b) return nullptr;
    while (b->next && b->next->count && before_or_at(key_load(key_rec(b->next, 0)))) b = b->next;
    std::ptrdiff_t i =
        last_at_or_before(b->count, [&](std::size_t k) { return before_or_at(key_load(key_rec(b, uint32_t(k)))) ? 0 : 1; });
    return i < 0 ? nullptr : key_rec(b, uint32_t(i));
}

KeyRec key_after(Indx &x, KeyRec k) {
    if (!k) {
        keloff_mblk_block *b = x.keys.first;
        return b && b->count ? key_rec(b, 0) : nullptr;
    }
    // Find the block holding k.
    for (keloff_mblk_block *b = x.keys.first; b; b = b->next) {
        KeyRec r = key_rec(b, 0), end = key_rec(b, b->count);
        if (k >= r && k < end) {
            if (k + sizeof(KeyEntry) < end) return k + sizeof(KeyEntry);
            return b->next && b->next->count ? key_rec(b->next, 0) : nullptr;
        }
    }
    return nullptr;
}

// Moves the play walk to a key entry: the next frame delivered is its chunk.
Status place(Stream &s, const KeyEntry &k, int64_t *result) {
    Indx &x = s.indx;
    WalkPos &p = x.play;
    switch (x.strategy) {
    case kIdx1:
    case kIdx1so:
        p.number = k.number;
        break;
    case kOdml:
    case kOdmlso:
        p.super = k.super;
        p.sub = k.sub - 1;
        p.number = k.number;
        break;
    default:
        p.scan_pos = k.pos;
        p.seg = segment_of(s, uint64_t(k.pos));
        p.number = k.number;
        break;
    }
    p.units = k.units;
    x.fallback_on = false;
    s.play.units = k.units;
    s.play.start = s.play.next = uint64_t(k.time);
    s.need_next = 1;
    *result = k.time;
    return Status::ok;
}

// ---- operations -----------------------------------------------------------

Status op_build(Stream &s) {
    Indx &x = s.indx;
    x.play = WalkPos{};
    x.play.scan_pos = int64_t(file_of(s).first_movi);
    x.play.seg = &file_of(s).movi;
    x.fallback_on = false;
    if (x.strategy == kNoidx && !s.fh.setpos(x.play.scan_pos)) return Status::io;
    return Status::ok;
}

Status op_next(Stream &s, savid_chunk_hdr *hdr) {
    Indx &x = s.indx;
    for (;;) {
        Candidate c;
        // Where playing reaches the end of the key table, the table grows
        // with it (an index says which chunks are key frames for free).
        bool grow = x.strategy != kNoidx && !x.frontier_end && same_place(x.play, x.frontier);
        Status st = step(s, x.play, x.play_win, false, &c);
        if (st != Status::ok) return st;
        if (grow) {
            uint64_t units = x.frontier.units;
            x.frontier = x.play;
            x.frontier.units = units;
            int64_t at;
            st = frontier_take(s, c, &at);
            if (st != Status::ok) return st;
        }
        if (x.strategy == kNoidx) {
            if (s.scan_flag) {
                st = noidx_key(s, c, &c.key);
                if (st != Status::ok) return st;
            }
            x.key_hint = c.key;
            hdr->id = c.id;
            hdr->size = c.size;
            s.cur_data = c.hdr_pos + 8;
            return Status::ok;
        }
        st = land(s, c, hdr);
        if (st == Status::malformed) continue;  // header not as indexed: next entry
        if (st != Status::ok) return st;
        x.key_hint = c.key;
        if (is_odml(x)) hdr->size = c.size < hdr->size ? c.size : hdr->size;
        return Status::ok;
    }
}

// OpenDML video beyond the key table: the super index's durations lead to
// the standard index that holds the target frame, whose entries give the
// key frame at or before it (or the last one of an earlier index). Reads
// one or a few standard indexes whatever the file's length.
Status odml_video_seek(Stream &s, int64_t t, int64_t *result, bool *done) {
    Indx &x = s.indx;
    *done = false;
    if (s.type != SAVID_TYPE_VIDEO || !s.strh.rate || !s.strh.scale || !x.super_count) return Status::ok;
    uint64_t f = mul_div_u64(uint64_t(t), s.strh.rate, uint64_t(s.strh.scale) * uint64_t(kSecond));
    f = f > s.strh.start ? f - s.strh.start : 0;  // frames from the stream's start
    uint32_t k = 0;
    uint64_t first = 0;
    while (k + 1 < x.super_count && first + x.supers[k].duration <= f) first += x.supers[k++].duration;
    for (;;) {
        int64_t base;
        Status st = std_index(s, x.scan_win, k, &base);
        if (st == Status::nomem || st == Status::io) return st;
        if (st == Status::ok && f >= first) {
            uint64_t last = f - first;
            uint32_t n = x.scan_win.span.count, key = UINT32_MAX;
            for (uint32_t j = 0; j < n && j <= last; ++j) {
                const uint8_t *e;
                st = win_get(s, x.scan_win, j, kPlayRecords, &e);
                if (st != Status::ok) return st;
                if (!(load_u32le(e + 4) & 0x80000000u)) key = j;
            }
            if (key != UINT32_MAX) {
                KeyEntry at{int64_t(units_time(s, first + key)), first + key, 0, uint32_t(first + key), k, key + 1, 1};
                *done = true;
                return place(s, at, result);
            }
        }
        if (k == 0) return Status::end;
        --k;
        first = first >= x.supers[k].duration ? first - x.supers[k].duration : 0;
    }
}

Status op_seek(Stream &s, int64_t t, int64_t *result) {
    Indx &x = s.indx;
    KeyEntry tail;
    if (is_odml(x) && !x.frontier_end && (!last_key(x, &tail) || tail.time < t)) {
        bool done;
        Status st = odml_video_seek(s, t, result, &done);
        if (st != Status::ok || done) return st;
    }
    Status st = extend_past(s, t);
    if (st != Status::ok) return st;
    KeyRec k = keys_find(x, [&](const KeyEntry &e) { return e.time <= t; });
    // Before the first point: the stream's start.
    if (!k) k = key_after(x, nullptr);
    if (!k) return Status::end;
    return place(s, key_load(k), result);
}

Status op_seek_next(Stream &s, int64_t t, int64_t *result) {
    Indx &x = s.indx;
    for (;;) {
        KeyRec n = key_after(x, keys_find(x, [&](const KeyEntry &e) { return e.time < t; }));
        if (n) return place(s, key_load(n), result);
        if (x.frontier_end) return Status::end;
        int64_t at;
        Status st = extend_one(s, &at);
        if (st != Status::ok && st != Status::end) return st;
    }
}

Status op_seek_prev(Stream &s, int64_t t, int64_t *result) {
    Indx &x = s.indx;
    Status st = extend_past(s, t);
    if (st != Status::ok) return st;
    KeyRec k = keys_find(x, [&](const KeyEntry &e) { return e.time <= t; });
    if (!k) return Status::end;
    return place(s, key_load(k), result);
}

const Ops kIdx1Ops = {op_build, op_seek, op_next, op_seek_next, op_seek_prev, true};
const Ops kOdmlOps = {op_build, op_seek, op_next, op_seek_next, nullptr, false};
const Ops kNoidxOps = {op_build, op_seek, op_next, nullptr, nullptr, false};

void indx_reset(Stream &s) {
    Indx &x = s.indx;
    x.ifh.close();
    win_free(x.play_win);
    win_free(x.scan_win);
    savid_mblk_dtor(&x.keys);
    kl::free(x.supers);
    std::memset(static_cast<void *>(&x), 0, sizeof x);
}

Status base_ctor(Stream &s, uint32_t strategy, bool second) {
    indx_reset(s);
    Indx &x = s.indx;
    Ctx &c = file_of(s);
    x.strategy = strategy;
    x.kind = strategy == kIdx1 ? 0 : strategy == kOdml ? 1 : strategy == kNoidx ? 2 : 3;
    x.seg = &c.movi;
    x.first_movi = c.first_movi;
    x.movi_end = c.movi_end;
    x.hdr_duration = s.duration;
    x.duration = s.duration;
    savid_mblk_ctor(&x.keys, sizeof(KeyEntry));
    x.frontier.scan_pos = int64_t(c.first_movi);
    x.frontier.seg = &c.movi;
    // Without the second handle the strategy is not used: scanning serves
    // the same frames.
    if (second && !x.ifh.open(&c.io, KELOFF_OPEN_INDEX)) return Status::malformed;
    return Status::ok;
}

Status idx1_ctor(Stream &s, uint32_t strategy) {
    Ctx &c = file_of(s);
    if (s.type == SAVID_TYPE_DRM && (!s.video || s.strh.handler != fcc("divx"))) return Status::malformed;
    if (s.type == SAVID_TYPE_OTHER) return Status::malformed;
    if (c.idx1_pos < 9 || c.idx1_size == 0 || c.idx1_pos + c.idx1_size > c.file_size) return Status::malformed;
    Status st = base_ctor(s, strategy, strategy == kIdx1);
    if (st != Status::ok) return st;
    Indx &x = s.indx;
    x.ops = &kIdx1Ops;
    x.idx1_pos = int64_t(c.idx1_pos);
    x.idx1_count = c.idx1_count;
    const File &f = index_file(s);
    int64_t here = f.pos();
    int form = strategy == kIdx1 && c.index_mode == SAVID_INDEX_FULL ? (c.idx1_absolute ? 1 : 0)
                                                                      : idx1_form(c, f, x.idx1_pos, x.idx1_count);
    if (strategy == kIdx1) {
        uint8_t b[8];
        if (!f.setpos(x.idx1_pos - 8) || !f.read_exact(b, 8) || load_u32le(b) != fcc("idx1") || load_u32le(b + 4) == 0)
            form = -1;
    }
    if (here >= 0) f.setpos(here);
    if (f.failed()) return Status::io;
    if (form < 0) return Status::malformed;
    x.absolute = uint32_t(form);
    return Status::ok;
}

Status odml_ctor(Stream &s, uint32_t strategy) {
    if (s.type != SAVID_TYPE_AUDIO && s.type != SAVID_TYPE_VIDEO) return Status::malformed;
    Status st = base_ctor(s, strategy, strategy == kOdml);
    if (st != Status::ok) return st;
    s.indx.ops = &kOdmlOps;
    return odml_read_super(s);
}

Status noidx_ctor(Stream &s) {
    Status st = base_ctor(s, kNoidx, false);
    if (st != Status::ok) return st;
    s.indx.ops = &kNoidxOps;
    s.indx.stop_pos = int64_t(file_of(s).movi_end);
    return Status::ok;
}

}  // namespace

namespace {

// Index of the last segment starting at or before pos, or -1.
std::ptrdiff_t movi_at_or_before(const Ctx &c, uint64_t pos) {
    if (!c.movi_table) return c.movi_count && c.movi.start <= pos ? 0 : -1;
    return last_at_or_before(c.movi_count, [&](std::size_t k) { return c.movi_table[k]->start <= pos ? 0 : 1; });
}

MoviSeg *movi_nth(Ctx &c, std::ptrdiff_t i) { return c.movi_table ? c.movi_table[i] : &c.movi; }

}  // namespace

MoviSeg *find_movi(Ctx &c, uint64_t pos) {
    std::ptrdiff_t i = movi_at_or_before(c, pos);
    if (i < 0) return nullptr;
    MoviSeg *m = movi_nth(c, i);
    return pos < m->end ? m : nullptr;
}

MoviSeg *movi_after(Ctx &c, uint64_t pos) {
    std::ptrdiff_t i = movi_at_or_before(c, pos) + 1;
    return c.movi_count && uint64_t(i) < c.movi_count ? movi_nth(c, i) : nullptr;
}

// The segment holding pos, trying the stream's last one and the one after
// it first: a file of many "AVIX" forms costs no walk of the chain per frame.
MoviSeg *segment_of(Stream &s, uint64_t pos) {
    auto holds = [pos](const MoviSeg *m) { return m && pos >= m->start && pos < m->end; };
    MoviSeg *h = s.indx.seg;
    if (holds(h)) return h;
    if (h && holds(h->next)) return s.indx.seg = h->next;
    MoviSeg *m = find_movi(*s.file, pos);
    if (m) s.indx.seg = m;
    return m;
}

Status index_open(Stream &s) {
    Ctx &c = file_of(s);
    Status st = Status::malformed;
    bool has_idx1 = c.idx1_pos > 0;
    if (s.strd && s.type == SAVID_TYPE_VIDEO) c.index_mode = SAVID_INDEX_FULL;
    if (c.odml)
        st = odml_ctor(s, c.index_mode == SAVID_INDEX_FULL ? kOdml : kOdmlso);
    else if (has_idx1 && c.index_mode == SAVID_INDEX_FULL)
        st = idx1_ctor(s, kIdx1);
    else if (has_idx1 && c.index_mode == SAVID_INDEX_SEEK_ONLY)
        st = idx1_ctor(s, kIdx1so);
    if (is_hard_failure(st)) {
        indx_reset(s);
        return st;
    }
    if (st != Status::ok) {
        st = noidx_ctor(s);
        if (st != Status::ok) indx_reset(s);
    }
    return st;
}

void kept_free(Stream &s) {
    savid_mblk_dtor(&s.kept.keys);
    s.kept = KeptKeys{};
}

// A video stream whose index walk reached the end keeps its key table past
// the close: the door asks for the table at its open, through a stream
// opened for the purpose, and again when it opens the stream to read.
void index_close(Stream &s) {
    Indx &x = s.indx;
    if (s.type == SAVID_TYPE_VIDEO && x.ops && x.frontier_end) {
        kept_free(s);
        s.kept = KeptKeys{x.keys, x.frontier, x.max_chunk, x.strategy, x.absolute, true};
        x.keys = savid_mblk{};
    }
    indx_reset(s);
}

namespace {

// Takes the kept key table when it was walked the way this stream walks:
// the state a walk to the end leaves, read once. What playing added to the
// table so far is its first part.
void take_kept(Stream &s) {
    Indx &x = s.indx;
    KeptKeys &k = s.kept;
    if (!k.have || x.frontier_end || k.strategy != x.strategy || k.absolute != x.absolute) return;
    savid_mblk_dtor(&x.keys);
    x.keys = k.keys;
    x.frontier = k.frontier;
    x.frontier_end = true;
    if (k.max_chunk > x.max_chunk) x.max_chunk = k.max_chunk;
    k = KeptKeys{};
}

}  // namespace

// Scanning from where the stream's handle stands, once its index is used up.
Status scan_next(Stream &s, savid_chunk_hdr *hdr) {
    Indx &x = s.indx;
    WalkPos &w = x.strategy == kNoidx ? x.play : x.fallback;
    if (x.strategy != kNoidx && !x.fallback_on) {
        int64_t p = s.fh.pos();
        if (p < 0) return Status::io;
        w = WalkPos{};
        w.scan_pos = p;
        w.seg = segment_of(s, uint64_t(p));
        if (!w.seg) return Status::end;
        x.fallback_on = true;
    }
    Candidate c;
    Status st = noidx_step(s, w, &c);
    if (st != Status::ok) return st;
    hdr->id = c.id;
    hdr->size = c.size;
    s.cur_data = c.hdr_pos + 8;
    return Status::ok;
}

Status key_table(Stream &s, keloff_idx **out, uint32_t *count) {
    Indx &x = s.indx;
    take_kept(s);
    while (!x.frontier_end) {
        int64_t at;
        Status st = extend_one(s, &at);
        if (st == Status::end) break;
        if (st != Status::ok) return st;
    }
    uint32_t n = 0;
    for (keloff_mblk_block *b = x.keys.first; b; b = b->next) {
        n += b->count;
    }
    keloff_idx *t = kl::alloc_array<keloff_idx>(n ? n : 1);
    if (!t) return Status::nomem;
    uint32_t j = 0;
    for (keloff_mblk_block *b = x.keys.first; b; b = b->next) {
        for (uint32_t i = 0; i < b->count; ++i) {
            KeyEntry k = key_load(key_rec(b, i));
            t[j++] = {k.number, k.time};
        }
    }
    *out = t;
    *count = n;
    return Status::ok;
}

Status key_interval(Stream &s, uint64_t *out) {
    Indx &x = s.indx;
    constexpr uint64_t kFrames = 15000;
    while (!x.frontier_end && x.frontier.units < kFrames) {
        int64_t at;
        Status st = extend_one(s, &at);
        if (st == Status::end) break;
        if (st != Status::ok) return st;
    }
    uint64_t keys = 0;
    for (keloff_mblk_block *b = x.keys.first; b; b = b->next) {
        for (uint32_t i = 0; i < b->count; ++i) {
            KeyEntry k = key_load(key_rec(b, i));
            if (k.key && k.units < kFrames) ++keys;
        }
    }
    if (keys == 0) return Status::malformed;
    uint64_t frames = x.frontier.units < kFrames ? x.frontier.units : kFrames;
    *out = units_span(s, frames) / keys;
    return Status::ok;
}

int32_t index_dump(Stream &s, uint8_t *buf, uint32_t *len, uint32_t cap) {
    Indx &x = s.indx;
    if (!x.ops || !x.ops->dump) {
        *len = 0;
        return 0;
    }
    uint32_t size = 0;
    savid_mblk_dump(&x.keys, nullptr, &size, 0);
    uint64_t need = uint64_t(size) + 20;
    *len = need > UINT32_MAX ? UINT32_MAX : uint32_t(need);
    if (!buf) return 0;
    if (need > cap) return -8;
    uint64_t p = uint64_t(x.idx1_pos);
    uint32_t w[3] = {x.idx1_count * 16, x.idx1_count, x.absolute};
    std::memcpy(buf, &p, 8);
    std::memcpy(buf + 8, w, 12);
    return savid_mblk_dump(&x.keys, buf + 20, &size, cap - 20);
}

}  // namespace kl::avi
