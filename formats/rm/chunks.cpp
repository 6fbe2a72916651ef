// The RealMedia chunk walk and its handler table (".RMF", PROP, MDPR, CONT,
// DATA, INDX) over core's element walk (RealMedia form: id, size including
// the header, object version). Header-only DATA and INDX chunks are
// followed through their next-header fields.
#include <cstring>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "core/fourcc.h"
#include "core/walk.h"
#include "formats/rm/context.h"

namespace kl::rm {

namespace {

// A chunk as the walk decoded it, and where the walk goes after it.
struct ChunkRef {
    Element e;
    uint64_t next;  // set by a handler that sends the walk elsewhere
};

using Handler = Status (*)(Ctx &, ChunkRef &);

// Reads the chunk body after its object version (at most `want` bytes,
// never past the chunk or the file) into `dst`; the number read is in *got.
Status read_body(Ctx &c, const ChunkRef &ch, uint8_t *dst, uint32_t want, uint32_t *got) {
    const uint64_t avail = ch.e.limit - ch.e.data();
    uint32_t n = want < avail ? want : uint32_t(avail);
    if (!c.file.setpos(int64_t(ch.e.data()))) return Status::io;
    if (!c.file.read_exact(dst, int32_t(n))) return Status::io;
    *got = n;
    return Status::ok;
}

// Reads the whole chunk body (it must lie inside the file) into a temporary block.
Status read_whole(Ctx &c, const ChunkRef &ch, Owned<uint8_t> &out, uint32_t *got) {
    if (ch.e.overruns(uint64_t(c.file_size))) return Status::malformed;
    const uint32_t want = uint32_t(ch.e.payload);
    out.reset(static_cast<uint8_t *>(kl::alloc(want ? want : 1)));
    if (!out) return Status::nomem;
    return read_body(c, ch, out.get(), want, got);
}

// A heap copy of n bytes (n may be 0: no block).
Status copy_blob(Cursor &cur, uint32_t n, Blob &out) {
    if (!cur.need(n)) return Status::malformed;
    out.length = n;
    if (n == 0) return Status::ok;
    out.data = static_cast<uint8_t *>(kl::alloc(n));
    if (!out.data) return Status::nomem;
    cur.bytes(out.data, n);
    return Status::ok;
}

Status chunk_rmf(Ctx &c, ChunkRef &ch) {
    if (c.seen & kSeenRmf) return Status::ok;
    uint8_t b[8];
    uint32_t got;
    Status st = read_body(c, ch, b, sizeof b, &got);
    if (st != Status::ok) return st;
    Cursor cur(b, got);
    c.rmf_version = ch.e.rm_version;
    c.file_version = ch.e.size == 16 ? cur.u16be() : cur.u32be();
    c.header_count = cur.u32be();
    if (!cur.ok()) return Status::malformed;
    c.seen |= kSeenRmf;
    return Status::ok;
}

Status chunk_prop(Ctx &c, ChunkRef &ch) {
    if (c.seen & kSeenProp) return Status::ok;
    uint8_t b[40];
    uint32_t got;
    Status st = read_body(c, ch, b, sizeof b, &got);
    if (st != Status::ok) return st;
    Cursor cur(b, got);
    c.prop_pos = int64_t(ch.e.start);
    c.prop_size = uint32_t(ch.e.size);
    c.prop_version = ch.e.rm_version;
    c.max_bit_rate = cur.u32be();
    c.avg_bit_rate = cur.u32be();
    c.max_packet_size = cur.u32be();
    c.avg_packet_size = cur.u32be();
    c.packet_count = cur.u32be();
    c.duration_ms = cur.u32be();
    c.preroll = cur.u32be();
    c.index_offset = cur.u32be();
    c.data_offset = cur.u32be();
    c.prop_streams = cur.u16be();
    c.prop_flags = cur.u16be();
    if (!cur.ok()) return Status::malformed;
    c.seen |= kSeenProp;
    return Status::ok;
}

Status chunk_mdpr(Ctx &c, ChunkRef &ch) {
    if (c.stream_count >= SRMFD_MAX_STREAMS) return Status::malformed;
    Owned<uint8_t> body;
    uint32_t got = 0;
    Status st = read_whole(c, ch, body, &got);
    if (st != Status::ok) return st;
    Cursor cur(body.get(), got);
    Mdpr &m = c.mdpr[c.stream_count];
    std::memset(&m, 0, sizeof m);
    ++c.stream_count;  // counted now so that delete frees what was copied
    m.pos = int64_t(ch.e.start);
    m.size = uint32_t(ch.e.size);
    m.version = ch.e.rm_version;
    m.stream_number = cur.u16be();
    m.max_bit_rate = cur.u32be();
    m.avg_bit_rate = cur.u32be();
    m.max_packet_size = cur.u32be();
    m.avg_packet_size = cur.u32be();
    m.start_time = cur.u32be();
    m.preroll = cur.u32be();
    m.duration = cur.u32be();
    if (!cur.ok()) return Status::malformed;
    if ((st = copy_blob(cur, cur.u8(), m.name)) != Status::ok) return st;
    if ((st = copy_blob(cur, cur.u8(), m.mime)) != Status::ok) return st;
    uint32_t tsd = cur.u32be();
    if (!cur.ok()) return Status::malformed;
    if ((st = copy_blob(cur, tsd, m.tsd)) != Status::ok) return st;
    c.seen |= kSeenMdpr;
    return Status::ok;
}

Status chunk_cont(Ctx &c, ChunkRef &ch) {
    if (c.seen & kSeenCont) return Status::ok;
    Owned<uint8_t> body;
    uint32_t got = 0;
    Status st = read_whole(c, ch, body, &got);
    if (st != Status::ok) return st;
    Cursor cur(body.get(), got);
    c.cont_version = ch.e.rm_version;
    c.seen |= kSeenCont;
    for (Blob &b : c.cont) {
        uint16_t n = cur.u16be();
        if (!cur.ok()) return Status::malformed;
        if ((st = copy_blob(cur, n, b)) != Status::ok) return st;
    }
    return Status::ok;
}

// A header-only chunk's next-header field, when it moves the walk forward.
void follow(ChunkRef &ch, uint32_t next) {
    if (next != 0 && next > ch.e.start) ch.next = next;
}

Status chunk_data(Ctx &c, ChunkRef &ch) {
    // More DATA chunks than the table holds would lose their packets.
    if (c.data_count >= SRMFD_MAX_DATA) return Status::malformed;
    uint8_t b[8];
    uint32_t got;
    Status st = read_body(c, ch, b, sizeof b, &got);
    if (st != Status::ok) return st;
    Cursor cur(b, got);
    DataChunk &d = c.data[c.data_count];
    d.pos = int64_t(ch.e.start);
    d.size = uint32_t(ch.e.size);
    d.version = ch.e.rm_version;
    d.packets = cur.u32be();
    d.next = cur.u32be();
    if (!cur.ok()) return Status::malformed;
    d.first_packet = d.pos + 18;
    d.end = int64_t(ch.e.limit);
    ++c.data_count;
    c.seen |= kSeenData;
    if (ch.e.size <= 18) {
        if (d.next != 0) {
            follow(ch, d.next);
        } else {
            // A header-only chunk that names no next one: its packets follow
            // it up to the end of the file (written without seeking back).
            d.end = c.file_size;
            ch.next = uint64_t(c.file_size);
        }
    }
    return Status::ok;
}

Status chunk_indx(Ctx &c, ChunkRef &ch) {
    uint8_t b[10];
    uint32_t got;
    Status st = read_body(c, ch, b, sizeof b, &got);
    if (st != Status::ok) return st;
    Cursor cur(b, got);
    IndxChunk x{};
    x.pos = int64_t(ch.e.start);
    x.size = uint32_t(ch.e.size);
    x.version = ch.e.rm_version;
    x.count = cur.u32be();
    x.stream_number = cur.u16be();
    x.next = cur.u32be();
    if (!cur.ok()) return Status::malformed;
    x.entries = x.pos + 20;
    if (c.indx_count < SRMFD_MAX_INDX) c.indx[c.indx_count++] = x;
    c.seen |= kSeenIndx;
    if (ch.e.size <= 22) {
        if (x.next != 0) {
            follow(ch, x.next);
        } else {
            // Its records follow the header: step over them, never read
            // them as chunks.
            int64_t past = x.entries + int64_t(x.count) * 14;
            ch.next = uint64_t(past < c.file_size ? past : c.file_size);
        }
    }
    return Status::ok;
}

using Row = Entry<Handler>;

constexpr Row kHandlers[] = {
    {fcc("DATA"), 0, 0, chunk_data}, {fcc(".RMF"), 0, 0, chunk_rmf},  {fcc("PROP"), 0, 0, chunk_prop},
    {fcc("MDPR"), 0, 0, chunk_mdpr}, {fcc("CONT"), 0, 0, chunk_cont}, {fcc("INDX"), 0, 0, chunk_indx},
};
static_assert(sorted_unique(kHandlers), "the chunk handler table is searched by binary search");

constexpr uint32_t kKnown[] = {fcc(".ra\xfd"), fcc(".RMF"), fcc("PROP"), fcc("MDPR"),
                               fcc("CONT"),    fcc("DATA"), fcc("INDX")};

// Bound on the chunks one walk visits and on the unknown ones among them.
constexpr uint32_t kMaxChunks = 1u << 20;
constexpr uint32_t kMaxUnknown = 4096;

}  // namespace

Status parse(Ctx &c) {
    c.file_kind = SRMFD_KIND_RMFF;
    c.file_size = c.file.size();
    if (c.file_size < 0) return Status::io;
    const uint64_t size = uint64_t(c.file_size);
    Walk<1> w(size, kMaxUnknown);
    Status walk = Status::ok;
    uint32_t steps = 0;
    for (uint64_t at = 0; at < size && walk == Status::ok; ++steps) {
        ChunkRef ch{};
        if (steps >= kMaxChunks || !c.file.setpos(int64_t(at))) {
            walk = steps >= kMaxChunks ? Status::malformed : Status::io;
            break;
        }
        Status st = read_element(c.file, Form::rm, at, size, &ch.e);
        if (st == Status::end) {
            if (c.file.failed()) return Status::io;  // a failed read, not the end of the file
            break;  // a tail shorter than a chunk header
        }
        if (st != Status::ok) {
            walk = st;  // a size of 0, or one inside the header: cannot advance
            break;
        }
        if (at == 0 && ch.e.id != fcc(".RMF")) return Status::malformed;
        ch.next = ch.e.end;
        if (const Row *r = find_entry(kHandlers, ch.e.id))
            walk = r->handler(c, ch);
        else if (!w.unknown())
            walk = Status::malformed;
        if (!w.advance(at, ch.next)) break;
        at = ch.next;
    }
    if (walk == Status::io || walk == Status::nomem) return walk;
    const uint32_t all = kSeenRmf | kSeenMdpr | kSeenData | kSeenIndx;
    if (walk != Status::ok && (c.seen & all) != all) return walk;
    if (!(c.seen & kSeenRmf) || c.stream_count == 0 || c.data_count == 0) return Status::malformed;
    return Status::ok;
}

}  // namespace kl::rm

using kl::rm::Ctx;

extern "C" {

KELOFF_API void srmfd_conv_u16(void *p) {
    uint8_t *b = static_cast<uint8_t *>(p);
    uint16_t v = kl::load_u16be(b);
    std::memcpy(p, &v, 2);
}

KELOFF_API void srmfd_conv_u32(void *p) {
    uint8_t *b = static_cast<uint8_t *>(p);
    uint32_t v = kl::load_u32be(b);
    std::memcpy(p, &v, 4);
}

KELOFF_API int32_t srmfd_get_chunk(const keloff_io *io, keloff_fh fh, srmfd_chunk *header) {
    if (!io || !header) return -1;
    kl::File f{io, fh};
    const int64_t at = f.pos();
    kl::Element e;
    if (at < 0 || kl::read_element(f, kl::Form::rm, uint64_t(at), UINT64_MAX, &e) != kl::Status::ok) return -1;
    header->id = e.id;
    header->size = uint32_t(e.size);
    // The handle stands after the 8-byte id and size, before the version.
    return f.setpos(at + 8) ? 0 : -1;
}

KELOFF_API void *srmf_bsearch(const void *base, uint32_t count, uint32_t elem_size, const void *key,
                              srmf_compare_fn compare, void *arg) {
    if (!compare) return nullptr;
    return const_cast<void *>(kl::bsearch(base, count, elem_size, key, compare, arg));
}

KELOFF_API const srmfd_handler_entry *srmfd_handlers(void) {
    static const srmfd_handler_entry table[] = {
        {kl::rm::kHandlers[0].id, reinterpret_cast<void (*)(void)>(kl::rm::kHandlers[0].handler)},
        {kl::rm::kHandlers[1].id, reinterpret_cast<void (*)(void)>(kl::rm::kHandlers[1].handler)},
        {kl::rm::kHandlers[2].id, reinterpret_cast<void (*)(void)>(kl::rm::kHandlers[2].handler)},
        {kl::rm::kHandlers[3].id, reinterpret_cast<void (*)(void)>(kl::rm::kHandlers[3].handler)},
        {kl::rm::kHandlers[4].id, reinterpret_cast<void (*)(void)>(kl::rm::kHandlers[4].handler)},
        {kl::rm::kHandlers[5].id, reinterpret_cast<void (*)(void)>(kl::rm::kHandlers[5].handler)},
    };
    return table;
}
KELOFF_API uint32_t srmfd_handlers_cnt(void) { return 6; }
KELOFF_API const uint32_t *srmfd_handlers_type(void) { return kl::rm::kKnown; }
KELOFF_API uint32_t srmfd_handlers_type_cnt(void) { return 7; }
}
