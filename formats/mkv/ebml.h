// EBML element headers: variable-length IDs (1 to 4 bytes, marker kept) and
// sizes (1 to 8 bytes, marker removed; all value bits set: unknown), read
// from memory or at a file position, and a bounded walk over the children
// of an element held in memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/io.h"
#include "core/status.h"
#include "core/walk.h"

namespace kl::mkv {

// An element: its ID's position, its data's position and size.
struct Elem {
    uint64_t start;
    uint64_t pos;
    uint64_t size;
};

struct Header {
    uint32_t id;
    uint64_t size;
    bool unknown;  // all size bits set
    uint32_t len;  // bytes of ID and size
};

constexpr uint32_t kMaxHeader = 12;

// Leading zero bits of a byte (8 for 0).
uint32_t clz8(uint8_t b);
// Length of the header at p: > 0 decoded, 0 more bytes needed, -1 invalid
// (first byte 0, ID over 4 bytes, size over 8): through core's EBML reader;
// an unknown size reads as the largest size.
inline int32_t decode_header(const uint8_t *p, size_t n, Header *h) {
    EbmlHeader e;
    int32_t r = ebml_header(p, n, &e);
    if (r <= 0) return r;
    h->id = e.id;
    h->unknown = e.unknown;
    h->size = e.unknown ? UINT64_MAX >> 8 : e.size;
    h->len = e.len;
    return r;
}
// An EBML-coded unsigned number (marker removed) at p: its length, 0 when
// more bytes are needed, -1 when invalid or over max_len bytes.
int32_t decode_vint(const uint8_t *p, size_t n, uint32_t max_len, uint64_t *v);
// Big-endian unsigned of n bytes (0 for n 0; the low 64 bits past 8).
uint64_t be_uint(const uint8_t *p, size_t n);
// A 4- or 8-byte big-endian float; false for other sizes.
bool be_float(const uint8_t *p, size_t n, double *v);

// Reads the header at pos; io on a failed seek or read, malformed when
// the bytes are no header (end when nothing at all is left).
Status read_header(const File &f, uint64_t pos, Header *h);

// Children of an element whose data is in memory. next() gives ok with a
// child, end after the last, malformed when a header is invalid, has an
// unknown size or runs past the parent (the caller decides whether that
// fails the parent or only ends it). Every step advances.
struct Child {
    uint32_t id;
    const uint8_t *data;
    uint64_t size;
    uint64_t start;  // absolute position of the ID
    uint64_t pos;    // absolute position of the data
};

class Children {
public:
    Children(const uint8_t *data, uint64_t size, uint64_t abs) : p_(data), n_(size), abs_(abs) {}
    Status next(Child *c);

private:
    const uint8_t *p_;
    uint64_t n_;
    uint64_t abs_;
    uint64_t at_ = 0;
};

// An unsigned child of at most 8 bytes; false when it is longer.
inline bool child_uint(const Child &ch, uint64_t *v) {
    if (ch.size > 8) return false;
    *v = be_uint(ch.data, size_t(ch.size));
    return true;
}
// A string child into a field of cap bytes: at most cap - 1 bytes kept
// (longer values are cut), NUL-terminated, so trailing NULs drop out.
void child_string(const Child &ch, char *dst, size_t cap);

// Reads the data of e (at most limit bytes) into a new block; nomem, io
// on a short read, malformed when it is larger than limit.
Status read_body(const File &f, const Elem &e, uint64_t limit, uint8_t **out);

// Well-known IDs.
enum : uint32_t {
    kEbml = 0x1A45DFA3,
    kSegment = 0x18538067,
    kSeekHead = 0x114D9B74,
    kSeek = 0x4DBB,
    kSeekId = 0x53AB,
    kSeekPosition = 0x53AC,
    kInfo = 0x1549A966,
    kTracks = 0x1654AE6B,
    kCues = 0x1C53BB6B,
    kCluster = 0x1F43B675,
    kTags = 0x1254C367,
    kAttachments = 0x1941A469,
    kChapters = 0x1043A770,
    kVoid = 0xEC,
    kCrc32 = 0xBF,
    kTimecode = 0xE7,
    kPosition = 0xA7,
    kPrevSize = 0xAB,
    kSimpleBlock = 0xA3,
    kBlockGroup = 0xA0,
    kBlock = 0xA1,
    kBlockDuration = 0x9B,
    kReferenceBlock = 0xFB,
    kEncryptedBlock = 0xAF,
    kSilentTracks = 0x5854,
};

// True for the IDs that may stand at the Segment's top level.
bool is_top_level(uint32_t id);

}  // namespace kl::mkv
