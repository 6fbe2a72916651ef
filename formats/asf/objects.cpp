// The header walk: the Header object's sub-objects, the Data object and the
// top-level objects after it (the Simple Index). Objects are {GUID, u64 size}
// headed; the Header object is read whole and its sub-objects parsed in
// memory, so no sub-object can reach outside it.
#include <cstring>
#include <iterator>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "core/walk.h"
#include "formats/asf/context.h"

extern "C" {
#define KL_GUID(name, a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                              \
    const uint8_t name[16] = {                                                               \
        uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24), uint8_t(b), uint8_t(b >> 8),     \
        uint8_t(c), uint8_t(c >> 8), d0, d1, d2, d3, d4, d5, d6, d7};
KL_GUID(SWMF_GUID_HDR, 0x75B22630u, 0x668E, 0x11CF, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C)
KL_GUID(SWMF_GUID_DATA, 0x75B22636u, 0x668E, 0x11CF, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C)
KL_GUID(SWMF_GUID_SIMPLE_INDEX, 0x33000890u, 0xE5B1, 0x11CF, 0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB)
KL_GUID(SWMF_GUID_FILE_PROP, 0x8CABDCA1u, 0xA947, 0x11CF, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65)
KL_GUID(SWMF_GUID_STRM_PROP, 0xB7DC0791u, 0xA9B7, 0x11CF, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65)
KL_GUID(SWMF_GUID_HDR_EXTENSION, 0x5FBF03B5u, 0xA92E, 0x11CF, 0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65)
KL_GUID(SWMF_GUID_CONTENT_DSC, 0x75B22633u, 0x668E, 0x11CF, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C)
KL_GUID(SWMF_GUID_EXTENDED_CONTENT_DSC, 0xD2D0A440u, 0xE307, 0x11D2, 0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8,
        0x50)
KL_GUID(SWMF_GUID_CODEC_LIST, 0x86D15240u, 0x311D, 0x11D0, 0xA3, 0xA4, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6)
KL_GUID(SWMF_GUID_STRM_BITRATE_PROP, 0x7BF875CEu, 0x468D, 0x11D1, 0x8D, 0x82, 0x00, 0x60, 0x97, 0xC9, 0xA2, 0xB2)
KL_GUID(SWMF_GUID_CONTENT_ENCRYPTION, 0x2211B3FBu, 0xBD23, 0x11D2, 0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E)
KL_GUID(SWMF_GUID_EXTENDED_CONTENT_ENCRYPTION, 0x298AE614u, 0x2622, 0x4C17, 0xB9, 0x35, 0xDA, 0xE0, 0x7E, 0xE9,
        0x28, 0x9C)
KL_GUID(SWMF_GUID_PROTECTION_SYSTEM_IDENTIFIER, 0x9A04F079u, 0x9840, 0x4286, 0xAB, 0x92, 0xE6, 0x5B, 0xE0, 0x88,
        0x5F, 0x95)
KL_GUID(SWMF_GUID_SYSTEM_ID_PLAYREADY, 0xF4637010u, 0x03C3, 0x42CD, 0xB9, 0x32, 0xB4, 0x8A, 0xDF, 0x3A, 0x6A, 0x54)
KL_GUID(SWMF_GUID_EXT_STRM_PROP, 0x14E6A5CBu, 0xC672, 0x4332, 0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A)
KL_GUID(SWMF_GUID_LANGUAGE_LIST, 0x7C4346A9u, 0xEFE0, 0x4BFC, 0xB2, 0x29, 0x39, 0x3E, 0xDE, 0x41, 0x5C, 0x85)
KL_GUID(SWMF_GUID_METADATA, 0xC5F8CBEAu, 0x5BAF, 0x4877, 0x84, 0x67, 0xAA, 0x8C, 0x44, 0xFA, 0x4C, 0xCA)
KL_GUID(SWMF_GUID_METADATA_LIB, 0x44231C94u, 0x9498, 0x49D1, 0xA1, 0x41, 0x1D, 0x13, 0x4E, 0x45, 0x70, 0x54)
KL_GUID(SWMF_Payload_Extension_Encryption_SampleID, 0x6698B84Eu, 0x0AFA, 0x4330, 0xAE, 0xB2, 0x1C, 0x0A, 0x98,
        0xD7, 0xA4, 0x4D)
KL_GUID(SWMF_GUID_MEDIA_AUDIO, 0xF8699E40u, 0x5B4D, 0x11CF, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B)
KL_GUID(SWMF_GUID_MEDIA_VIDEO, 0xBC19EFC0u, 0x5B4D, 0x11CF, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B)
KL_GUID(SWMF_GUID_MEDIA_COMMAND, 0x59DACFC0u, 0x59E6, 0x11D0, 0xA3, 0xAC, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6)
#undef KL_GUID
}

namespace kl::asf {

bool same_guid(const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, 16) == 0; }

namespace {

constexpr uint32_t kHeaderFixed = 30;    // Header object: GUID, size, object count, two reserved bytes
constexpr int64_t kMaxHeader = 64 << 20;  // when the file size is unknown
constexpr uint32_t kObjectHead = 24;     // GUID + u64 size

// An object inside the Header object, its size checked against what the
// parent still holds.
struct Object {
    Element e;
    Cursor body;  // the bytes after the 24-byte head
};

// Next sub-object of `parent`; end when fewer than 24 bytes remain,
// malformed when the size is below its head or beyond the parent.
Status next_object(Cursor &parent, Object &o) {
    if (parent.remaining() < kObjectHead) return Status::end;
    Status st = read_element(parent, Form::asf, 0, parent.size(), &o.e);
    if (st != Status::ok) return Status::malformed;
    if (o.e.overruns(parent.size())) return Status::malformed;
    o.body = parent.sub(std::size_t(o.e.payload));
    return Status::ok;
}

Status parse_file_props(Cursor b, FileCtx &c) {
    // The object size as stored opens the 88 bytes kept.
    c.prop_size = uint64_t(b.size()) + kObjectHead;
    b.bytes(c.file_id, 16);
    c.file_size = b.u64le();
    c.creation_date = b.u64le();
    c.packet_count = b.u64le();
    c.play_duration = b.u64le();
    c.send_duration = b.u64le();
    uint64_t preroll_ms = b.u64le();
    c.flags = b.u32le();
    c.min_packet = b.u32le();
    c.max_packet = b.u32le();
    c.max_bitrate = b.u32le();
    if (!b.ok()) return Status::malformed;
    if (!mul(preroll_ms, uint64_t(kMsTo100ns), &c.preroll) || c.preroll > uint64_t(INT64_MAX))
        return Status::malformed;
    if ((c.flags & ~3u) != 0 || c.max_packet < 1 || c.max_packet > kMaxPacketSize) return Status::malformed;
    c.have_file_props = true;
    return Status::ok;
}

Status parse_protection_system_id(Cursor b, FileCtx &c) {
    b.bytes(c.drm.system_id, 16);
    c.drm.system_version = b.u32le();
    uint32_t n = b.u32le();
    if (!b.need(n)) return Status::malformed;
    c.drm.system_data = {n, b.here()};
    c.drm.protected_flag = 1;
    c.drm.flags |= SWMFD_DRM_PROTECTION_SYSTEM_ID;
    return Status::ok;
}

Status parse_content_encryption(Cursor b, FileCtx &c) {
    swmfd_bytes *kept[4] = {&c.drm.secret, nullptr, &c.drm.key_id, &c.drm.license_url};
    for (swmfd_bytes *k : kept) {
        uint32_t n = b.u32le();
        if (!b.need(n)) return Status::malformed;
        if (k) *k = {n, b.here()};
        b.skip(n);
    }
    c.drm.protected_flag = 1;
    c.drm.flags |= SWMFD_DRM_CONTENT_ENCRYPTION;
    return Status::ok;
}

Status parse_ext_content_encryption(Cursor b, FileCtx &c) {
    uint32_t n = b.u32le();
    if (!b.need(n)) return Status::malformed;
    c.drm.extended_data = {n, b.here()};
    c.drm.protected_flag = 1;
    c.drm.flags |= SWMFD_DRM_EXTENDED_CONTENT_ENCRYPTION;
    return Status::ok;
}

// Metadata and Metadata Library: u16 record count, then the records.
Status parse_metadata(Cursor b, FileCtx &c) {
    uint16_t count = b.u16le();
    if (!b.ok()) return Status::malformed;
    return parse_attributes(b, c, count, false);
}

Status parse_ext_content_dsc(Cursor b, FileCtx &c) {
    uint16_t count = b.u16le();
    return b.ok() ? parse_attributes(b, c, count, true) : Status::malformed;
}

// An object reader and the GUID it answers to; the table is keyed by the
// GUID's first four bytes (little-endian), the whole GUID then compared.
struct Reader {
    const uint8_t *guid;
    Status (*read)(Cursor body, FileCtx &c);
};
using ReaderEntry = Entry<Reader>;

constexpr ReaderEntry kExtensionObjects[] = {
    {0x14E6A5CB, 0, 0, {SWMF_GUID_EXT_STRM_PROP, parse_ext_strm_prop}},
    {0x44231C94, 0, 0, {SWMF_GUID_METADATA_LIB, parse_metadata}},
    {0x7C4346A9, 0, 0, {SWMF_GUID_LANGUAGE_LIST, parse_language_list}},
    {0xC5F8CBEA, 0, 0, {SWMF_GUID_METADATA, parse_metadata}},
};
static_assert(sorted_unique(kExtensionObjects), "extension objects sorted by their first GUID word");

// Objects inside the extension list; unknown ones are stepped over.
Status walk_objects(Cursor list, FileCtx &c, const ReaderEntry *table, std::size_t n) {
    Object o;
    Status st;
    while ((st = next_object(list, o)) == Status::ok) {
        const ReaderEntry *r =
            find_sorted(table, n, o.e.id, [](uint32_t k, const ReaderEntry &e) { return k < e.id ? -1 : k > e.id; });
        if (!r || !same_guid(o.e.ext, r->handler.guid)) continue;
        st = r->handler.read(o.body, c);
        if (st != Status::ok) return st;
    }
    // Bytes left over after the last whole object are padding.
    return st == Status::end ? Status::ok : st;
}

Status parse_hdr_ext(Cursor b, FileCtx &c) {
    b.skip(16 + 2);  // reserved GUID and u16
    uint32_t size = b.u32le();
    if (!b.ok()) return Status::malformed;
    if (size < 1) return Status::ok;
    if (size > b.remaining()) return Status::malformed;
    return walk_objects(b.sub(size), c, kExtensionObjects, std::size(kExtensionObjects));
}

// The Metadata and Metadata Library objects belong in the extension; one met
// in the header itself is read the same way.
constexpr ReaderEntry kHeaderObjects[] = {
    {0x2211B3FB, 0, 0, {SWMF_GUID_CONTENT_ENCRYPTION, parse_content_encryption}},
    {0x298AE614, 0, 0, {SWMF_GUID_EXTENDED_CONTENT_ENCRYPTION, parse_ext_content_encryption}},
    {0x44231C94, 0, 0, {SWMF_GUID_METADATA_LIB, parse_metadata}},
    {0x5FBF03B5, 0, 0, {SWMF_GUID_HDR_EXTENSION, parse_hdr_ext}},
    {0x75B22633, 0, 0, {SWMF_GUID_CONTENT_DSC, parse_content_dsc}},
    {0x8CABDCA1, 0, 0, {SWMF_GUID_FILE_PROP, parse_file_props}},
    {0x9A04F079, 0, 0, {SWMF_GUID_PROTECTION_SYSTEM_IDENTIFIER, parse_protection_system_id}},
    {0xB7DC0791, 0, 0, {SWMF_GUID_STRM_PROP, parse_strm_prop}},
    {0xC5F8CBEA, 0, 0, {SWMF_GUID_METADATA, parse_metadata}},
    {0xD2D0A440, 0, 0, {SWMF_GUID_EXTENDED_CONTENT_DSC, parse_ext_content_dsc}},
};
static_assert(sorted_unique(kHeaderObjects), "header objects sorted by their first GUID word");

Status parse_header_objects(Cursor hdr, FileCtx &c) {
    return walk_objects(hdr, c, kHeaderObjects, std::size(kHeaderObjects));
}

// The Data object's fixed head at the current position (after its GUID).
Status parse_data_obj(const File &f, FileCtx &c) {
    uint8_t head[kDataHeaderSize - 16];
    if (!f.read_exact(head, sizeof head)) return Status::io;
    Cursor b(head, sizeof head);
    uint64_t size = b.u64le();
    b.skip(16);
    uint64_t packets = b.u64le();
    c.total_packets = packets > UINT32_MAX ? UINT32_MAX : uint32_t(packets);
    int64_t start = f.pos();
    if (start < 0) return Status::io;
    c.first_packet = start;
    // Size unknown: 0, or a file still being written when it was saved
    // (broadcast flag set: a live writer leaves the size of an empty Data
    // object): the packets run to the end of the file.
    bool unknown = size == 0 || ((c.flags & 1) && size <= kDataHeaderSize);
    if (unknown && c.file_bytes > start) size = uint64_t(c.file_bytes - start) + kDataHeaderSize;
    if (size < kDataHeaderSize || size - kDataHeaderSize > uint64_t(INT64_MAX - start)) return Status::malformed;
    c.data_end = start + int64_t(size - kDataHeaderSize);
    c.have_data = true;
    return Status::ok;
}

// The top-level objects after the Data object, read through the file.
// nomem, or io when a callback failed (the index would be lost): anything
// else, such as an object cut short, just ends the walk.
Status walk_after_data(const File &f, FileCtx &c) {
    static const uint8_t kIndexObject[16] = {0xD3, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11,
                                             0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE};
    uint64_t pos = uint64_t(c.data_end);
    int64_t index_at = -1;  // an Index object, used when no Simple Index makes the file seekable
    uint64_t index_size = 0;
    // Each object advances by at least its 24-byte head; the walk stops at
    // the first object that cannot be read.
    for (int guard = 0; guard < 1024; ++guard) {
        Element e;
        if (!f.setpos(int64_t(pos)) || read_element(f, Form::asf, pos, UINT64_MAX, &e) != Status::ok) break;
        if (e.end > uint64_t(INT64_MAX) || !Walk<1>::advance(pos, e.end)) break;
        if (same_guid(e.ext, kIndexObject) && index_at < 0) {
            index_at = int64_t(pos);
            index_size = e.size;
        }
        if (same_guid(e.ext, SWMF_GUID_SIMPLE_INDEX) && !c.index_flag) {
            if (!f.setpos(int64_t(pos) + 16)) return Status::io;
            Status st = parse_simple_index(f, c);
            if (st == Status::nomem || st == Status::io) return st;
        }
        pos = e.end;
    }
    if (index_at >= 0 && !c.index_flag) {
        Status st = parse_index_object(f, c, index_at, index_size);
        if (st == Status::nomem || st == Status::io) return st;
    }
    return f.failed() ? Status::io : Status::ok;
}

}  // namespace

Status parse_header(FileCtx &c) {
    c.meta.init();
    File f;
    if (!f.open(&c.io, KELOFF_OPEN_HEADER)) return Status::io;
    Status st = Status::malformed;
    bool failed = false;  // a callback failed while the index was read
    uint8_t head[kHeaderFixed];
    c.file_bytes = f.size();
    do {
        Element e;
        if (read_element(f, Form::asf, 0, UINT64_MAX, &e) != Status::ok || !same_guid(e.ext, SWMF_GUID_HDR)) break;
        if (!f.read_exact(head + kObjectHead, kHeaderFixed - kObjectHead)) break;
        uint64_t size = e.size;
        int64_t limit = c.file_bytes > 0 ? c.file_bytes : kMaxHeader;
        if (size < kHeaderFixed || size > uint64_t(limit) || size > uint64_t(kMaxHeader) * 16) break;
        uint8_t *hdr = static_cast<uint8_t *>(kl::alloc(std::size_t(size)));
        if (!hdr) {
            st = Status::nomem;
            break;
        }
        c.header = hdr;
        c.header_size = uint32_t(size);
        std::memcpy(hdr + kObjectHead, head + kObjectHead, kHeaderFixed - kObjectHead);
        if (!f.read_exact(hdr + kHeaderFixed, int32_t(size - kHeaderFixed))) break;
        uint8_t guid[16];
        if (!f.read_exact(guid, 16) || !same_guid(guid, SWMF_GUID_DATA)) break;
        st = parse_header_objects(Cursor(hdr + kHeaderFixed, std::size_t(size - kHeaderFixed)), c);
        if (st != Status::ok) break;
        resolve_ext_props(c);
        if (!c.have_file_props) {
            st = Status::malformed;
            break;
        }
        st = parse_data_obj(f, c);
        if (st != Status::ok) break;
        // Each stream's packet buffer is a maximum packet: no larger than the file.
        if (c.file_bytes > 0 && int64_t(c.max_packet) > c.file_bytes) {
            st = Status::malformed;
            break;
        }
        int32_t answer = 0;
        if (!(f.query(1, &answer) && answer == 1)) st = walk_after_data(f, c);
        if (st != Status::ok) {
            failed = st == Status::io;
            break;
        }
        assign_languages(c);
        if (!c.index_flag) st = load_index_file(c);
    } while (false);
    // A header cut short is a header that breaks its format; a read callback
    // that failed is an I/O error.
    if (st != Status::ok && st != Status::nomem && (f.failed() || failed)) st = Status::io;
    else if (st == Status::io) st = Status::malformed;
    f.close();
    return st;
}

void free_file(FileCtx &c) {
    for (Stream &s : c.streams) {
        kl::free(s.index);
        s.index = nullptr;
    }
    c.meta.release();
    kl::free(c.header);
    c.header = nullptr;
}

}  // namespace kl::asf
