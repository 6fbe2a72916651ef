// The one bounded element walk: element headers of every container form the
// library reads (ISO boxes, RIFF chunks, EBML elements, ASF objects,
// RealMedia chunks, FLV tags), decoded by one decoder from a file handle or
// from bytes in memory; the bounds every walk keeps (depth, unknown
// elements, forward progress); and the sorted handler tables walks
// dispatch through.
//
// A family's walk is a loop of its own (its end rules differ) over these
// pieces:
//
//     kl::Walk<kMaxDepth> w(file_size, kMaxUnknown);
//     for (uint64_t at = first; at < file_size;) {
//         w.leave_finished(at);
//         kl::Element e;
//         kl::Status s = kl::read_element(f, kl::Form::iso, at, w.limit(), &e);
//         if (s != kl::Status::ok) ...;            // end, malformed, io: the family's rule
//         const Entry *h = kl::find_entry(kTable, e.id);
//         ...                                       // enter containers, call the handler
//         if (!w.advance(at, next)) ...;           // no progress: the walk ends
//         at = next;
//     }
//
// Every position is a file offset (memory decoding takes the offset of the
// cursor's first byte). A decoded element always holds its own header
// (start < data <= end); whether it may reach beyond its parent is the
// family's rule, so `limit` clips it and `overruns()` tells.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bsearch.h"
#include "core/cursor.h"
#include "core/io.h"
#include "core/status.h"

namespace kl {

enum class Form : uint8_t {
    iso,   // BE u32 size (1: BE u64 follows; 0: to the parent's limit), FourCC; "uuid" + 16 bytes
           // when the box has room for them
    riff,  // FourCC, LE u32 data size, data padded to even; "RIFF"/"LIST" + FourCC form type
    ebml,  // ID of 1-4 bytes (marker kept), size of 1-8 bytes (marker removed); all ones: unknown
    asf,   // 16-byte GUID, LE u64 size including the 24-byte header
    rm,    // FourCC, BE u32 size including the header, BE u16 object version
    flv,   // u8 type, BE u24 data size, BE u24 timestamp + u8 upper byte, BE u24 stream ID;
           // the data, then the BE u32 size of the tag (not read)
};

struct Element {
    // ISO, RIFF, RealMedia: the FourCC as stored, read little-endian (fcc("moov")).
    // EBML: the ID with its marker bits (0x1A45DFA3). ASF: the GUID's first
    // four bytes little-endian (the whole GUID is in ext). FLV: the type byte.
    uint32_t id;
    uint32_t header;  // bytes before the data (with the ISO extras and the RIFF form type)
    uint64_t start;   // first byte of the header
    uint64_t size;    // header + data (ISO, ASF, RM: the stored size; RIFF without the pad;
                      // FLV with the trailing tag size)
    uint64_t payload; // data bytes after the header (RIFF without the pad, FLV without the tag size)
    uint64_t end;     // where the next sibling starts (RIFF: after the pad byte)
    uint64_t limit;   // min(end, the parent's limit): reads of the data stop here
    // Form extras.
    uint8_t ext[16];      // ISO "uuid" extended type (zero in a box too small for it); ASF GUID
    uint8_t version;      // ISO full box (read_full_box)
    uint32_t flags;       // ISO full box: 24 bits
    uint32_t form;        // RIFF "RIFF"/"LIST": the form / list type (0 for other chunks)
    uint16_t rm_version;  // RealMedia object version
    bool unknown_size;    // EBML: the size field was all ones; ISO: the size was 0 (end and limit:
                          // the parent's limit)
    uint32_t timestamp;   // FLV: milliseconds, with the extension byte as bits 24-31
    uint32_t stream_id;   // FLV

    uint64_t data() const { return start + header; }  // first byte after the header
    bool overruns(uint64_t parent_limit) const { return end > parent_limit; }
};

// Decodes the header of the element starting at `start`, which must be the
// file's current position; reads only the header's bytes (for ISO: 8, 16 for
// a 64-bit size, 16 more for "uuid"; for RIFF 8, 12 with a form type). A
// size 0 ISO box and an EBML element of unknown size run to parent_limit.
//   ok: *e filled, the position just after the header;
//   end: fewer bytes than a header remain (a short read);
//   malformed: the header cannot be a header (an element smaller than its
//     header, an end beyond 2^64, an invalid EBML length byte); id and
//     start are filled when they could be read.
Status read_element(const File &f, Form form, uint64_t start, uint64_t parent_limit, Element *e);
// The same over bytes in memory: the element starts at c.pos(), whose file
// offset is base + c.pos(). On ok the cursor is just after the header.
Status read_element(Cursor &c, Form form, uint64_t base, uint64_t parent_limit, Element *e);

// EBML numbers and headers over bytes in memory, without an Element's
// bookkeeping (Matroska's blocks, lace sizes and read-ahead windows pass
// millions of them). The same forms as read_element's EBML branch.
// Length of an EBML field from its first byte: leading zero bits + 1; 0 for
// a zero byte, which no field starts with.
inline uint32_t ebml_length(uint8_t first) { return first ? uint32_t(__builtin_clz(first)) - 23 : 0; }
// A variable-length number, marker bit removed: its length; 0 when the bytes
// end inside it; -1 when invalid or longer than max_len bytes.
int32_t ebml_number(const uint8_t *p, size_t n, uint32_t max_len, uint64_t *v);
struct EbmlHeader {
    uint32_t id;     // with its marker bits
    uint64_t size;   // the data size as coded
    bool unknown;    // every size bit set
    uint32_t len;    // bytes of ID and size
};
// An element header: its length; 0 when the bytes end inside it; -1 when it
// is none (a zero first byte, an ID over 4 bytes, a size over 8).
int32_t ebml_header_any(const uint8_t *p, size_t n, EbmlHeader *h);
// The same, with the commonest form (a one-byte ID and a one-byte known
// size: nearly every child of a Matroska CuePoint, BlockGroup, Info or track
// entry) taken in place before the general reader.
inline int32_t ebml_header(const uint8_t *p, size_t n, EbmlHeader *h) {
    if (n >= 2 && (p[0] & 0x80) && (p[1] & 0x80) && p[1] != 0xFF) {
        h->id = p[0];
        h->size = p[1] & 0x7Fu;
        h->unknown = false;
        h->len = 2;
        return 2;
    }
    return ebml_header_any(p, n, h);
}

// The ISO full-box version and flags after the header (4 bytes): the header
// grows by 4. end when they cannot be read, malformed when the box is too
// small to hold them.
Status read_full_box(const File &f, Element *e);
Status read_full_box(Cursor &c, Element *e);

// The state every walk keeps: its open containers (at most MaxDepth), the
// unknown elements passed over (at most max_unknown), the limit of the
// innermost open container.
template <uint32_t MaxDepth>
class Walk {
public:
    Walk(uint64_t file_limit, uint32_t max_unknown) : file_limit_(file_limit), max_unknown_(max_unknown) {}

    uint32_t depth() const { return depth_; }
    uint64_t file_limit() const { return file_limit_; }
    // The innermost open container's end clipped to the file, or the file's.
    uint64_t limit() const {
        uint64_t e = depth_ ? end_[depth_ - 1] : file_limit_;
        return e < file_limit_ ? e : file_limit_;
    }
    // The innermost open container's end as it claims (0 when none is open).
    uint64_t innermost_end() const { return depth_ ? end_[depth_ - 1] : 0; }

    // Opens a container ending at `end`; false when MaxDepth are open
    // already (nested beyond sense: malformed).
    bool enter(uint64_t end) {
        if (depth_ == MaxDepth) return false;
        end_[depth_++] = end;
        return true;
    }
    // Closes every container that ends at or before pos.
    void leave_finished(uint64_t pos) {
        while (depth_ > 0 && end_[depth_ - 1] <= pos) --depth_;
    }
    // Counts an element the walk does not know; false once max_unknown
    // have been counted before it.
    bool unknown() {
        if (unknown_ >= max_unknown_) return false;
        ++unknown_;
        return true;
    }
    // True when next lies after at: a walk that does not advance ends.
    static bool advance(uint64_t at, uint64_t next) { return next > at; }

private:
    uint64_t end_[MaxDepth];
    uint32_t depth_ = 0;
    uint64_t file_limit_;
    uint32_t unknown_ = 0;
    uint32_t max_unknown_;
};

// ---- handler tables ----------------------------------------------------------

// A row of a sorted handler table. full_box and skip_rest are the ISO
// walks' (version/flags follow the header; the position moves to the end
// after the handler); other forms leave them 0.
template <class Handler>
struct Entry {
    uint32_t id;
    uint8_t full_box;
    uint8_t skip_rest;
    Handler handler;
};

// True when the table's ids rise strictly: the binary search finds every
// row and no id has two. Every handler table checks it at compile time:
//     static_assert(kl::sorted_unique(kTable), "...");
template <class T, std::size_t N>
constexpr bool sorted_unique(const T (&table)[N]) {
    for (std::size_t i = 1; i < N; ++i)
        if (!(table[i - 1].id < table[i].id)) return false;
    return true;
}

// The row for id, or null.
template <class T, std::size_t N>
const T *find_entry(const T (&table)[N], uint32_t id) {
    return find_sorted(table, N, id, [](uint32_t k, const T &e) { return k < e.id ? -1 : k > e.id ? 1 : 0; });
}

}  // namespace kl
