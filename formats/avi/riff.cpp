// The chunk walk over an AVI file and its handler table: main header, stream
// lists, movi segments (with "AVIX" continuations), the legacy index, the
// OpenDML super indexes and the INFO list.
#include <cstring>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "core/walk.h"
#include "formats/avi/context.h"

namespace kl::avi {

namespace {

constexpr uint32_t kList = fcc("LIST");
constexpr uint32_t kZeroStop = 11;              // the eleventh chunk of id 0 ends the walk
constexpr int32_t kNoMem = SAVID_ERR_MEMORY;  // a handler's allocation failed
constexpr int32_t kIo = SAVID_ERR_IO;         // a callback failed (not a short read)

// A chunk header as the walk reads it.
struct Hdr {
    uint32_t id;
    uint32_t form;    // a RIFF chunk's form type
    uint32_t size;    // as stored (a LIST's less its 4-byte type)
    uint64_t padded;  // rounded up to even
    int64_t data;     // position of the body (a LIST's: after its type)
};

using Handler = int32_t (*)(Ctx &c, const File &f, const Hdr &h);
using Entry = kl::Entry<Handler>;

bool skip_rest(const File &f, uint64_t n) { return n == 0 || f.skip(int64_t(n)); }

Stream *last_stream(Ctx &c) { return c.stream_count ? c.streams[c.stream_count - 1] : nullptr; }

// Reads a chunk body into a heap copy bounded by the file; the pad byte is
// stepped over, not kept.
int32_t read_block(Ctx &c, const File &f, const Hdr &h, uint8_t **out, uint32_t *size) {
    if (h.size == 0 || *out) return skip_rest(f, h.padded) ? 0 : kIo;
    if (!range_within(h.data, h.size, int64_t(c.file_size))) return -1;
    uint8_t *b = static_cast<uint8_t *>(kl::alloc(h.size));
    if (!b) return kNoMem;
    if (!f.read_exact(b, int32_t(h.size)) || !skip_rest(f, h.padded - h.size)) {
        kl::free(b);
        return -1;
    }
    *out = b;
    *size = h.size;
    return 0;
}

int32_t on_zero(Ctx &c, const File &f, const Hdr &h) {
    if (++c.zero_chunks >= kZeroStop) return 1;
    return skip_rest(f, h.padded) ? 0 : kIo;
}

int32_t on_idx1(Ctx &c, const File &f, const Hdr &h) {
    if (!c.idx1_seen) {
        c.idx1_seen = 1;
        c.idx1_pos = uint64_t(h.data);
        c.idx1_size = h.size;
        c.idx1_count = h.size >> 4;
        if (!check_file_read(f, h.size)) {
            // Cut off: no legacy index; the walk reads on from here.
            c.idx1_pos = 0;
            c.idx1_size = 0;
            c.idx1_count = 0;
            return 0;
        }
    }
    return skip_rest(f, h.padded) ? 0 : kIo;
}

int32_t on_riff(Ctx &, const File &, const Hdr &h) {
    return h.form == fcc("AVI ") || h.form == fcc("AVIX") ? 0 : 1;
}

int32_t on_info(Ctx &c, const File &f, const Hdr &h) {
    if (c.info_seen) return skip_rest(f, h.padded) ? 0 : kIo;
    int32_t rc = read_block(c, f, h, &c.info_body, &c.info_size);
    if (rc == 0) c.info_seen = 1;
    return rc;
}

int32_t on_strd(Ctx &c, const File &f, const Hdr &h) {
    Stream *s = last_stream(c);
    if (!s) return -1;
    return read_block(c, f, h, &s->strd, &s->strd_size);
}

int32_t on_strf(Ctx &c, const File &f, const Hdr &h) {
    Stream *s = last_stream(c);
    if (!s) return -1;
    bool had = s->strf != nullptr;
    int32_t rc = read_block(c, f, h, &s->strf, &s->strf_size);
    if (rc != 0 || had || !s->strf) return rc;
    Cursor k(s->strf, s->strf_size);
    if (s->strh.type == fcc("vids")) {
        if (k.skip(16)) s->strh.handler = k.u32le();
    } else if (s->strh.type == fcc("auds")) {
        uint16_t tag = k.u16le();
        if (k.ok()) s->strh.handler = tag;
        // MP3 with one frame per block: the rate of 1 is the stream's frame count.
        if (tag == 0x55 && s->strf_size >= 14) {
            uint32_t rate = load_u32le(s->strf + 4);
            uint16_t align = load_u16le(s->strf + 12);
            if (align == 1152 && s->strh.rate == 1 && rate != 1) {
                s->strh.scale = 1152;
                s->strh.rate = rate;
            }
        }
    }
    return 0;
}

int32_t on_avih(Ctx &c, const File &f, const Hdr &h) {
    if (h.size == 0) return 0;
    if (c.avih_seen) {
        c.stop = 1;
        return -1;
    }
    c.avih_seen = 1;
    uint8_t b[56] = {};
    uint32_t n = h.size < 56 ? h.size : 56;
    if (!f.read_exact(b, int32_t(n))) return -1;
    for (int i = 0; i < 14; ++i) c.avih[i] = load_u32le(b + 4 * i);
    // A longer header's tail is stepped over so the walk stays on chunk bounds.
    return skip_rest(f, h.padded - n) ? 0 : kIo;
}

int32_t on_strh(Ctx &c, const File &f, const Hdr &h) {
    if (c.stream_count >= kMaxStreams || h.size < 56) return -1;
    uint8_t b[56];
    if (!f.read_exact(b, 56) || !skip_rest(f, h.padded - 56)) return -1;
    ++c.strh_seen;
    Strh sh;
    Cursor k(b, 56);
    sh.type = k.u32le();
    sh.handler = k.u32le();
    sh.flags = k.u32le();
    sh.priority = k.u16le();
    sh.language = k.u16le();
    sh.initial_frames = k.u32le();
    sh.scale = k.u32le();
    sh.rate = k.u32le();
    sh.start = k.u32le();
    sh.length = k.u32le();
    sh.buffer_size = k.u32le();
    if (sh.buffer_size & 1 && sh.buffer_size != UINT32_MAX) ++sh.buffer_size;
    sh.quality = k.u32le();
    sh.sample_size = k.u32le();
    sh.left = k.u16le();
    sh.top = k.u16le();
    sh.right = k.u16le();
    sh.bottom = k.u16le();
    bool keep = sh.type == fcc("vids")   ? c.video_count < kMaxPerType
                : sh.type == fcc("auds") ? c.audio_count < kMaxPerType
                                         : true;
    if (!keep) {
        // The rest of this stream list goes with it. A header outside the
        // list (the list ended before it) is only passed: the walk never
        // goes back.
        if (c.strl_end == 0) return -1;
        if (c.strl_end <= uint64_t(h.data) + h.padded) return 0;
        return f.setpos(int64_t(c.strl_end)) ? 0 : kIo;
    }
    Stream *s = kl::alloc_zeroed<Stream>();
    if (!s) return kNoMem;
    s->strh = sh;
    s->file = &c;
    s->index = c.stream_count;
    s->type = sh.type == fcc("vids") ? SAVID_TYPE_VIDEO : sh.type == fcc("auds") ? SAVID_TYPE_AUDIO : SAVID_TYPE_OTHER;
    if (s->type == SAVID_TYPE_VIDEO) ++c.video_count;
    if (s->type == SAVID_TYPE_AUDIO) ++c.audio_count;
    c.streams[c.stream_count++] = s;
    return 0;
}

int32_t on_movi(Ctx &c, const File &f, const Hdr &h) {
    uint64_t p = uint64_t(h.data), s = h.size;
    if (c.index_mode == SAVID_INDEX_FULL && !check_file_read(f, s)) {
        if (p >= c.file_size) return -1;
        s = c.file_size - p;
    }
    MoviSeg *seg;
    if (c.movi_count == 0) {
        seg = &c.movi;
        c.first_movi = p;
    } else {
        seg = kl::alloc_zeroed<MoviSeg>();
        if (!seg) return kNoMem;
        c.movi_last->next = seg;
    }
    MoviSeg *prev = c.movi_count == 0 ? nullptr : c.movi_last;
    seg->start = p;
    seg->end = p + s;
    seg->next = nullptr;
    c.movi_last = seg;
    ++c.movi_count;
    c.movi_end = p + s;
    if (c.index_mode != SAVID_INDEX_FULL) return 1;
    uint64_t step = (s + 1) & ~uint64_t(1);
    if (p + step > c.file_size) step = c.file_size - p;
    if (!skip_rest(f, step)) {
        if (prev) {
            prev->next = nullptr;
            kl::free(seg);
        }
        c.movi_last = prev;
        --c.movi_count;
        return kIo;
    }
    return 0;
}

int32_t on_hdrl(Ctx &, const File &, const Hdr &) { return 0; }

int32_t on_strl(Ctx &c, const File &f, const Hdr &h) {
    if (c.stream_count >= kMaxStreams && h.size > 0) {
        if (c.stream_count > kMaxStreams) return -1;
        return skip_rest(f, h.padded) ? 0 : kIo;
    }
    c.strl_end = uint64_t(h.data) + h.padded;
    return 0;
}

int32_t on_strn(Ctx &c, const File &f, const Hdr &h) {
    Stream *s = last_stream(c);
    if (!s) return -1;
    if (s->name.bytes) return skip_rest(f, h.padded) ? 0 : kIo;
    uint8_t *raw = nullptr;
    uint32_t size = 0;
    int32_t rc = read_block(c, f, h, &raw, &size);
    if (rc != 0 || !raw) return rc;
    while (size && raw[size - 1] == 0) --size;  // stored terminators are not text
    Status st = copy_text(s->name, KELOFF_TEXT_8BIT, raw, size);
    kl::free(raw);
    return st == Status::ok ? 0 : st == Status::nomem ? kNoMem : -1;
}

int32_t on_indx(Ctx &c, const File &f, const Hdr &h) {
    Stream *s = last_stream(c);
    if (s && s->indx_pos == 0) {
        s->indx_pos = uint64_t(h.data);
        s->indx_size = h.size;
    }
    return skip_rest(f, h.padded) ? 0 : kIo;
}

constexpr Entry kTable[] = {
    {0, 0, 0, on_zero},
    {fcc("idx1"), 0, 0, on_idx1},
    {fcc("RIFF"), 0, 0, on_riff},
    {fcc("INFO"), 0, 0, on_info},
    {fcc("strd"), 0, 0, on_strd},
    {fcc("strf"), 0, 0, on_strf},
    {fcc("avih"), 0, 0, on_avih},
    {fcc("strh"), 0, 0, on_strh},
    {fcc("movi"), 0, 0, on_movi},
    {fcc("hdrl"), 0, 0, on_hdrl},
    {fcc("strl"), 0, 0, on_strl},
    {fcc("strn"), 0, 0, on_strn},
    {fcc("indx"), 0, 0, on_indx},
};
static_assert(kl::sorted_unique(kTable), "chunk handler table must be sorted by id");

// The next chunk header from the current position: a LIST stands for its
// list type (its size less the type's 4 bytes). 1 at the end of the file,
// -1 when the header cannot be one, kIo when the position is unknown or a
// read callback failed (never taken for the end).
int32_t read_hdr(const File &f, Hdr *h) {
    int64_t at = f.pos();
    if (at < 0) return kIo;
    kl::Element e;
    Status st = kl::read_element(f, kl::Form::riff, uint64_t(at), UINT64_MAX, &e);
    if (st == Status::end) return f.failed() ? kIo : 1;
    if (st != Status::ok) return -1;
    h->id = e.id == fcc("LIST") ? e.form : e.id;
    h->form = e.id == fcc("RIFF") ? e.form : 0;
    h->size = uint32_t(e.payload);
    h->padded = e.end - e.data();
    h->data = int64_t(e.data());
    return 0;
}

template <class Table, class Call>
int32_t walk(const File &f, const Table *table, uint32_t count, Call call, const uint32_t *stop) {
    for (;;) {
        Hdr h;
        int32_t rc = read_hdr(f, &h);
        if (rc != 0) return rc;
        const Table *e = find_sorted(table, count, h.id, [](uint32_t k, const Table &t) {
            return k < t.id ? -1 : k > t.id ? 1 : 0;
        });
        if (!e) {
            if (!skip_rest(f, h.padded)) return kIo;
            continue;
        }
        rc = call(*e, h);
        if (stop && *stop) return 1;
        if (rc != 0) return rc;
    }
}

}  // namespace

bool is_known_fourcc(uint32_t id) {
    auto digit = [](uint32_t c) { return c >= '0' && c <= '9'; };
    uint32_t c0 = id & 0xFF, c1 = (id >> 8) & 0xFF, c2 = (id >> 16) & 0xFF, c3 = id >> 24;
    uint32_t tail = id >> 16;
    static constexpr const char kKinds[][3] = {"dc", "wb", "db", "dd", "sb", "st", "ch", "pc"};
    if (digit(c0) && digit(c1)) {
        for (const char *k : kKinds)
            if (tail == (uint32_t(uint8_t(k[0])) | uint32_t(uint8_t(k[1])) << 8)) return true;
    }
    return c0 == 'i' && c1 == 'x' && digit(c2) && digit(c3);
}

bool check_file_read(const File &f, uint64_t size) {
    int64_t here = f.pos();
    if (here < 0) return false;
    if (size < 4) {
        // Nothing to read back; inside the file when the position is.
        int64_t total = f.size();
        return total >= 0 && uint64_t(here) + size <= uint64_t(total);
    }
    int64_t last = here + int64_t(size) - 4;
    uint8_t b[4];
    bool ok = f.setpos(last) && f.read_exact(b, 4) && f.pos() == here + int64_t(size);
    f.setpos(here);
    return ok;
}

bool belongs(uint32_t id, const savid_chunk_ids &ids) {
    for (uint32_t i = 0; i < ids.count && i < 4; ++i)
        if (ids.id[i] == id) return true;
    return false;
}

// "NN" + kinds[0..1], "NN" + kinds[2..3], ... for stream number n.
void make_ids(savid_chunk_ids &ids, uint32_t n, const char *kinds) {
    ids = {};
    uint32_t digits = uint32_t('0' + n / 10 % 10) | uint32_t('0' + n % 10) << 8;
    for (uint32_t i = 0; kinds[2 * i] && ids.count < 4; ++i)
        ids.id[ids.count++] = digits | uint32_t(uint8_t(kinds[2 * i])) << 16 | uint32_t(uint8_t(kinds[2 * i + 1])) << 24;
}

// Position of the first stream chunk from the current one within the
// segment (entering "rec " lists), at most 500 chunks; -1 when none. The
// position is restored.
int64_t first_frame_fpos(const File &f, const MoviSeg &seg) {
    int64_t here = f.pos();
    if (here < 0) return -1;
    int64_t found = -1, p = here;
    for (int n = 0; n < 500 && p + 8 <= int64_t(seg.end); ++n) {
        uint8_t b[12];
        if (!f.setpos(p) || !f.read_exact(b, 8)) break;
        uint32_t id = load_u32le(b), size = load_u32le(b + 4);
        if (is_known_fourcc(id)) {
            found = p;
            break;
        }
        if (id == kList && f.read_exact(b + 8, 4) && load_u32le(b + 8) == fcc("rec ")) {
            p += 12;
            continue;
        }
        p += 8 + int64_t((uint64_t(size) + 1) & ~uint64_t(1));
    }
    f.setpos(here);
    return found;
}

int32_t header_parse(Ctx &c, File &f) {
    int64_t size = f.size();
    if (size < 0) return -1;
    c.file_size = uint64_t(size);
    int32_t rc = walk(
        f, kTable, uint32_t(sizeof kTable / sizeof kTable[0]),
        [&](const Entry &e, const Hdr &h) { return e.handler(c, f, h); }, &c.stop);
    if (rc == kNoMem || rc == kIo) return rc;
    if (rc != 1 || c.movi_count == 0) return -6;
    return 0;
}

}  // namespace kl::avi

using namespace kl::avi;

extern "C" {

KELOFF_API int32_t savi_is_known_fourcc(uint32_t id) { return is_known_fourcc(id) ? 1 : 0; }

KELOFF_API int32_t savi_check_file_read(const keloff_io *io, keloff_fh fh, uint32_t size_lo, uint32_t size_hi) {
    if (!io || !fh) return -1;
    kl::File f{io, fh};
    return check_file_read(f, uint64_t(size_hi) << 32 | size_lo) ? 0 : -1;
}

KELOFF_API int32_t savid_riff_parse(const keloff_io *io, keloff_fh fh, const savid_chunk_handler *table,
                                    uint32_t count, void *ctx) {
    if (!io || !fh || (!table && count)) return -1;
    kl::File f{io, fh};
    Ctx *c = ctx_of(ctx);
    return walk(
        f, table, count,
        [&](const savid_chunk_handler &e, const Hdr &h) {
            savid_chunk_hdr hdr{h.id, h.padded > UINT32_MAX ? UINT32_MAX : uint32_t(h.padded)};
            return e.handler ? e.handler(io, fh, ctx, &hdr) : 0;
        },
        c ? &c->stop : nullptr);
}

KELOFF_API int32_t savids_riff_parse_avix(const keloff_io *io, keloff_fh fh, const savid_chunk_handler *table,
                                          uint32_t count, void *arg) {
    if (!io || !fh || (!table && count)) return -1;
    kl::File f{io, fh};
    bool called = false;
    int32_t result = 0;
    int32_t rc = walk(
        f, table, count,
        [&](const savid_chunk_handler &e, const Hdr &h) {
            savid_chunk_hdr hdr{h.id, h.padded > UINT32_MAX ? UINT32_MAX : uint32_t(h.padded)};
            result = e.handler ? e.handler(io, fh, arg, &hdr) : 0;
            called = true;
            return 1;  // the first listed chunk ends the walk
        },
        nullptr);
    return called ? result : rc;
}
}
