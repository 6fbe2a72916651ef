// What is structurally wrong with a file, in a reader's terms: empty, or
// (for the box-structured MP4) which top-level box runs past its end.
#include <cstdio>
#include <cstring>

#include "core/io.h"
#include "front/context.h"

namespace kl::front {

namespace {

// Both walks below count box headers against this cap: a box may be as small as 8 bytes, so
// without it a large file could cost a seek and a read for every 8 bytes. Reaching the cap ends a
// walk with no finding.
constexpr uint32_t kMaxBoxes = 1u << 20;  // a walk over top-level boxes ends

// Big-endian, most significant byte first: 00 00 01 00 gives 256. n may be at most 8.
uint64_t be(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// The box type as text, bytes that are not printable as '?'.
void type_text(const uint8_t *p, char out[5]) {
    for (int i = 0; i < 4; ++i) out[i] = p[i] >= 0x20 && p[i] < 0x7F && p[i] != '"' ? char(p[i]) : '?';
    out[4] = 0;
}

// Writes the finding into text; false when the boxes tile the file.
bool walk_boxes(const File &f, int64_t size, char *text, uint32_t cap) {
    int64_t pos = 0;
    for (uint32_t n = 0; n < kMaxBoxes && pos < size; ++n) {
        uint8_t h[16];
        const int64_t left = size - pos;
        if (left < 8) {
            std::snprintf(text, cap, "the file is truncated: it ends %lld bytes into a box header at offset %lld",
                          (long long)left, (long long)pos);
            return true;
        }
        // A failed seek or read counts as no finding, so an I/O failure is not described as damage
        // to the file.
        if (!f.setpos(pos) || !f.read_exact(h, 8)) return false;
        char type[5];
        type_text(h + 4, type);
        uint64_t box = be(h, 4);
        uint32_t header = 8;
        // A 32-bit size of 1 means the real size is in the 8 bytes after the type, which makes the
        // header 16 bytes long.
        if (box == 1) {
            if (left < 16) {
                std::snprintf(text, cap, "the file is truncated: box \"%s\" at offset %lld ends in its size field",
                              type, (long long)pos);
                return true;
            }
            if (!f.read_exact(h + 8, 8)) return false;
            box = be(h + 8, 8);
            header = 16;
        } else if (box == 0) {
            return false;  // runs to the end of the file
        }
        // Also keeps the walk moving: past this check pos grows by at least the header's length.
        if (box < header) {
            std::snprintf(text, cap, "box \"%s\" at offset %lld gives a size of %llu, less than its header", type,
                          (long long)pos, (unsigned long long)box);
            return true;
        }
        // Compared unsigned, as a 64-bit size can exceed INT64_MAX; past this check the cast below
        // is exact and pos cannot pass size. In a 100-byte file, a box of 80 at offset 40 has 60
        // bytes left and is reported.
        if (box > uint64_t(left)) {
            std::snprintf(text, cap,
                          "the file is truncated: box \"%s\" at offset %lld needs %llu bytes, the file ends %lld "
                          "bytes into it",
                          type, (long long)pos, (unsigned long long)box, (long long)left);
            return true;
        }
        pos += int64_t(box);
    }
    return false;
}

}  // namespace

int32_t has_top_level_box(const keloff_io *io, const char type[4], bool *found) {
    *found = false;
    File f;
    if (!f.open(io, KELOFF_OPEN_HEADER)) return KELOFF_E_IO;
    const int64_t size = f.size();
    int64_t pos = 0;
    int32_t rc = KELOFF_OK;
    for (uint32_t n = 0; n < kMaxBoxes && size >= 0 && pos + 8 <= size; ++n) {
        uint8_t h[16];
        if (!f.setpos(pos) || !f.read_exact(h, 8)) {
            rc = KELOFF_E_IO;
            break;
        }
        // The type is compared before the size is looked at, so a last box that runs to the end,
        // or past it, is still found.
        if (std::memcmp(h + 4, type, 4) == 0) {
            *found = true;
            break;
        }
        uint64_t box = be(h, 4);
        if (box == 1) {
            if (pos + 16 > size || !f.read_exact(h + 8, 8)) break;
            box = be(h + 8, 8);
        }
        if (box < 8 || box > uint64_t(size - pos)) break;  // to the end, or broken: nothing further
        pos += int64_t(box);
    }
    f.close();
    return rc;
}

}  // namespace kl::front

using namespace kl::front;

extern "C" KELOFF_API int32_t keloff_diagnose(const keloff_io *io, int32_t format, char *text, uint32_t capacity) {
    if (!io || !io->open || !io->read || !io->setpos || !io->getsize || !io->close || !text || capacity == 0)
        return KELOFF_E_ARG;
    // The caller gets an empty string whenever nothing is found, also when the open below fails.
    text[0] = 0;
    kl::File f;
    if (!f.open(io, KELOFF_OPEN_HEADER)) return KELOFF_E_IO;
    const int64_t size = f.size();
    bool found = false;
    if (size >= 0) {
        if (size == 0) {
            std::snprintf(text, capacity, "the file is empty");
            found = true;
        } else if (format == KELOFF_FORMAT_MP4) {
            found = walk_boxes(f, size, text, capacity);
        }
    }
    f.close();
    // KELOFF_OK means text holds a finding; KELOFF_END means there is nothing to report, including
    // when the size is negative.
    return found ? KELOFF_OK : KELOFF_END;
}
