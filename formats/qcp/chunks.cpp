// The RIFF/QLCM header and the chunk walk. Chunk ids and the form type are
// compared case-insensitively.
#include <cstring>

#include "core/alloc.h"
#include "core/cursor.h"
#include "core/fourcc.h"
#include "core/walk.h"
#include "formats/qcp/context.h"

namespace kl::qcp {

namespace {

constexpr uint32_t kFmtBuffer = 1028;

struct Codec {
    uint32_t guid[4];  // as four little-endian words
    uint32_t fourcc;
    uint8_t rate_size[8];
};

constexpr Codec kCodecs[] = {
    {{0x5E7F6D41, 0x11D0B115, 0x800091BA, 0x7EB9B45F}, fcc("sqcp"), {0, 3, 7, 16, 34, 0, 0, 0}},
    {{0x5E7F6D42, 0x11D0B115, 0x800091BA, 0x7EB9B45F}, fcc("sqcp"), {0, 3, 7, 16, 34, 0, 0, 0}},
    {{0xE689D48D, 0x46B59076, 0x6A73EF91, 0xB4CE0051}, fcc("evrc"), {0, 2, 0, 10, 22, 0, 0, 0}},
};

}  // namespace

Status check_qcp(Ctx &c) {
    uint8_t head[12];
    if (!c.file.read_exact(head, sizeof head)) return Status::malformed;
    uint32_t size = load_u32le(head + 4);
    if (fcc_lower(fcc_bytes(head)) != fcc("riff") || fcc_lower(fcc_bytes(head + 8)) != fcc("qlcm") ||
        size <= 4)
        return Status::malformed;
    c.info.riff_size = size;
    return Status::ok;
}

Status parse_fmt(Ctx &c, uint32_t size) {
    // The body is read whole when it fits the buffer; the bytes of a longer
    // chunk beyond it carry nothing we use and are skipped.
    uint8_t body[kFmtBuffer] = {};
    uint32_t keep = size < kFmtBuffer ? size : kFmtBuffer;
    if (!c.file.read_exact(body, int32_t(keep))) return Status::malformed;
    if (size > keep && !c.file.skip(int64_t(size) - keep)) return Status::io;

    Cursor cur(body, sizeof body);
    uint8_t major = cur.u8(), minor = cur.u8();
    uint32_t guid[4];
    for (uint32_t &w : guid) w = cur.u32le();
    cur.seek(100);
    uint16_t avg_bps = cur.u16le(), packet_size = cur.u16le(), block_size = cur.u16le();
    uint16_t sample_rate = cur.u16le(), sample_size = cur.u16le();
    uint32_t num_rates = cur.u32le();

    const Codec *codec = nullptr;
    for (const Codec &k : kCodecs)
        if (std::memcmp(k.guid, guid, sizeof guid) == 0) codec = &k;
    if (!codec) {
        c.unknown_codec = true;
        return Status::malformed;
    }

    sqcpfd_info &i = c.info;
    i.codec = codec->fourcc;
    std::memcpy(i.rate_size, codec->rate_size, sizeof i.rate_size);
    i.major_version = major;
    i.minor_version = minor;
    i.avg_bps = avg_bps;
    i.packet_size = packet_size;
    i.block_size = block_size;
    i.sample_rate = sample_rate;
    i.sample_size = sample_size;
    i.num_rates = num_rates;
    i.has_fmt = 1;
    return Status::ok;
}

Status parse_vrat(Ctx &c, uint32_t size) {
    uint32_t flag, packets;
    if (!c.file.read_u32le(&flag) || !c.file.read_u32le(&packets)) return Status::malformed;
    // Fields a later version may add are passed over: the next chunk id is
    // read where it is.
    if (size > 8 && !c.file.skip(int64_t(size) - 8)) return Status::io;
    c.info.variable_rate = flag;
    c.info.packets = packets;
    return Status::ok;
}

Status parse_offs(Ctx &c, uint32_t size) {
    uint32_t step, count;
    if (!c.file.read_u32le(&step) || !c.file.read_u32le(&count)) return Status::malformed;
    // The size must describe exactly the entries; checking it first also
    // bounds the allocation by what the chunk claims to hold.
    if (uint64_t(size) != 8 + 4 * uint64_t(count)) return Status::malformed;
    uint32_t *table = nullptr;
    if (count) {
        int64_t here = c.file.pos(), end = c.file.size();
        if (here < 0 || end < here || 4 * int64_t(count) > end - here) return Status::malformed;
        table = alloc_array<uint32_t>(count);
        if (!table) return Status::nomem;
        uint8_t raw[4096];
        for (uint32_t done = 0; done < count;) {
            uint32_t n = count - done < sizeof raw / 4 ? count - done : uint32_t(sizeof raw / 4);
            if (!c.file.read_exact(raw, int32_t(n * 4))) {
                kl::free(table);
                return Status::malformed;
            }
            for (uint32_t k = 0; k < n; ++k) table[done + k] = load_u32le(raw + 4 * k);
            done += n;
        }
    }
    kl::free(c.offs_table);  // a second offs chunk replaces the first
    c.offs_table = table;
    c.offs_step = step;
    c.offs_count = count;
    c.info.has_offs = 1;
    return Status::ok;
}

Status parse_cnfg(Ctx &c, uint32_t size) {
    if (!c.file.skip(2)) return Status::io;
    return size == 2 ? Status::ok : Status::malformed;
}

Status skip_body(Ctx &c, uint32_t size) { return c.file.skip(size) ? Status::ok : Status::io; }

Status parse_text(Ctx &c, uint32_t size) { return skip_body(c, size); }
Status parse_labl(Ctx &c, uint32_t size) { return skip_body(c, size); }

Status parse_data(Ctx &c, uint32_t size) {
    int64_t start = c.file.pos();
    if (start < 0) return Status::io;
    c.data_size = size;
    c.data_start = start;
    if (!c.file.skip(size)) return Status::io;
    if (uint64_t(start) + size > c.info.riff_size + 8) return Status::malformed;
    return Status::ok;
}

namespace {

using Reader = Status (*)(Ctx &, uint32_t size);
using ReaderEntry = kl::Entry<Reader>;

constexpr ReaderEntry R(const char (&id)[5], Reader r) { return {fcc(id), 0, 0, r}; }

// Sorted by the id as a little-endian value (lower case: ids are compared
// case-insensitively).
constexpr ReaderEntry kReaders[] = {
    R("fmt ", parse_fmt), R("data", parse_data), R("cnfg", parse_cnfg), R("labl", parse_labl),
    R("offs", parse_offs), R("vrat", parse_vrat), R("text", parse_text),
};
static_assert(kl::sorted_unique(kReaders), "the chunk table must be sorted by id value, each id once");

}  // namespace

Status parse_meta(Ctx &c) {
    int64_t pos = c.file.pos();
    int64_t size = c.file.size();
    if (pos < 0 || size < 0 || pos >= size) return Status::io;
    // Every round consumes at least a chunk header, so the walk ends.
    while (pos <= size) {
        Element e;
        Status st = read_element(c.file, Form::riff, uint64_t(pos), uint64_t(size), &e);
        // A chunk header cut short by the end of the file ends the walk quietly.
        if (st == Status::end) return Status::ok;
        if (st != Status::ok) return st;
        const ReaderEntry *r = find_entry(kReaders, fcc_lower(e.id));
        if (!r) return Status::malformed;
        st = r->handler(c, uint32_t(e.payload));
        if (st != Status::ok) return st;

        // A zero byte after a chunk is its pad (whatever the chunk's size).
        uint8_t pad;
        if (!c.file.read_u8(&pad)) return Status::ok;
        int64_t next = c.file.pos();
        if (next < 0) return Status::io;
        if (pad != 0) {
            --next;
            if (!c.file.setpos(next)) return Status::io;
        }
        if (!Walk<1>::advance(uint64_t(pos), uint64_t(next))) return Status::malformed;
        pos = next;
    }
    return Status::ok;
}

}  // namespace kl::qcp
