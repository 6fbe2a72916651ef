// The RIFF/QLCM header and the chunk walk. Chunk ids and the form type are
// compared case-insensitively.
#include <cstring>

#include "core/alloc.h"
#include "core/cursor.h"
#include "core/fourcc.h"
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

// Reads the u32 size that starts every chunk body; false on a short read.
bool read_size(const Ctx &c, uint32_t *size) { return c.file.read_u32le(size); }

}  // namespace

int32_t check_qcp(Ctx &c) {
    uint8_t head[12];
    if (!c.file.read_exact(head, sizeof head)) return SQCPFD_ERR_FORMAT;
    uint32_t size = load_u32le(head + 4);
    if (fcc_lower(fcc_bytes(head)) != fcc("riff") || fcc_lower(fcc_bytes(head + 8)) != fcc("qlcm") ||
        size <= 4)
        return SQCPFD_ERR_FORMAT;
    c.info.riff_size = size;
    return SQCPFD_OK;
}

int32_t parse_fmt(Ctx &c) {
    uint32_t size;
    if (!read_size(c, &size)) return SQCPFD_OK;
    // The body is read whole when it fits the buffer; the bytes of a longer
    // chunk beyond it carry nothing we use and are skipped.
    uint8_t body[kFmtBuffer] = {};
    uint32_t keep = size < kFmtBuffer ? size : kFmtBuffer;
    if (!c.file.read_exact(body, int32_t(keep))) return SQCPFD_ERR_FORMAT;
    if (size > keep && !c.file.skip(int64_t(size) - keep)) return SQCPFD_ERR_IO;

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
    if (!codec) return SQCPFD_ERR_CODEC;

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
    return SQCPFD_OK;
}

int32_t parse_vrat(Ctx &c) {
    uint32_t size;
    if (!read_size(c, &size)) return SQCPFD_OK;
    uint32_t flag, packets;
    if (!c.file.read_u32le(&flag) || !c.file.read_u32le(&packets)) return SQCPFD_ERR_FORMAT;
    c.info.variable_rate = flag;
    c.info.packets = packets;
    return SQCPFD_OK;
}

int32_t parse_offs(Ctx &c) {
    uint32_t size;
    if (!read_size(c, &size)) return SQCPFD_OK;
    uint32_t step, count;
    if (!c.file.read_u32le(&step) || !c.file.read_u32le(&count)) return SQCPFD_ERR_FORMAT;
    // The size must describe exactly the entries; checking it first also
    // bounds the allocation by what the chunk claims to hold.
    if (uint64_t(size) != 8 + 4 * uint64_t(count)) return SQCPFD_ERR_FORMAT;
    uint32_t *table = nullptr;
    if (count) {
        int64_t here = c.file.pos(), end = c.file.size();
        if (here < 0 || end < here || 4 * int64_t(count) > end - here) return SQCPFD_ERR_FORMAT;
        table = alloc_array<uint32_t>(count);
        if (!table) return SQCPFD_ERR_MEMORY;
        uint8_t raw[4096];
        for (uint32_t done = 0; done < count;) {
            uint32_t n = count - done < sizeof raw / 4 ? count - done : uint32_t(sizeof raw / 4);
            if (!c.file.read_exact(raw, int32_t(n * 4))) {
                kl::free(table);
                return SQCPFD_ERR_FORMAT;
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
    return SQCPFD_OK;
}

int32_t parse_cnfg(Ctx &c) {
    uint32_t size;
    if (!read_size(c, &size)) return SQCPFD_OK;
    if (!c.file.skip(2)) return SQCPFD_ERR_IO;
    return size == 2 ? SQCPFD_OK : SQCPFD_ERR_FORMAT;
}

static int32_t skip_body(Ctx &c) {
    uint32_t size;
    if (!read_size(c, &size)) return SQCPFD_OK;
    return c.file.skip(size) ? SQCPFD_OK : SQCPFD_ERR_IO;
}

int32_t parse_text(Ctx &c) { return skip_body(c); }
int32_t parse_labl(Ctx &c) { return skip_body(c); }

int32_t parse_data(Ctx &c) {
    uint32_t size;
    if (!read_size(c, &size)) return SQCPFD_OK;
    int64_t start = c.file.pos();
    if (start < 0) return SQCPFD_ERR_IO;
    c.data_size = size;
    c.data_start = start;
    if (!c.file.skip(size)) return SQCPFD_ERR_IO;
    if (uint64_t(start) + size > c.info.riff_size + 8) return SQCPFD_ERR_FORMAT;
    return SQCPFD_OK;
}

int32_t parse_meta(Ctx &c) {
    struct Reader {
        uint32_t id;
        int32_t (*read)(Ctx &);
    };
    static constexpr Reader kReaders[] = {
        {fcc("fmt "), parse_fmt}, {fcc("vrat"), parse_vrat}, {fcc("offs"), parse_offs},
        {fcc("cnfg"), parse_cnfg}, {fcc("text"), parse_text}, {fcc("data"), parse_data},
        {fcc("labl"), parse_labl},
    };

    int64_t pos = c.file.pos();
    int64_t size = c.file.size();
    if (pos < 0 || size < 0 || pos >= size) return SQCPFD_ERR_IO;
    // Every round consumes at least the eight bytes of an id and a size, so
    // the walk ends.
    while (pos <= size) {
        uint8_t id_bytes[4];
        // A chunk id cut short by the end of the file ends the walk quietly,
        // like a size cut short does.
        if (!c.file.read_exact(id_bytes, 4)) return SQCPFD_OK;
        uint32_t id = fcc_lower(fcc_bytes(id_bytes));
        const Reader *r = nullptr;
        for (const Reader &k : kReaders)
            if (k.id == id) r = &k;
        if (!r) return SQCPFD_ERR_FORMAT;
        int32_t rc = r->read(c);
        if (rc < 0) return rc;

        uint8_t pad;
        if (!c.file.read_u8(&pad)) return SQCPFD_OK;
        pos = c.file.pos();
        if (pos < 0) return SQCPFD_ERR_IO;
        if (pad != 0) {
            --pos;
            if (!c.file.setpos(pos)) return SQCPFD_ERR_IO;
        }
    }
    return SQCPFD_OK;
}

}  // namespace kl::qcp
