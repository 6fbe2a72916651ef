// The Cues element: read with one read and parsed in memory into the
// file's cue point array.
#include <cstring>

#include "core/alloc.h"
#include "formats/mkv/context.h"

namespace kl::mkv {

namespace {

constexpr uint32_t kFirstCues = 256;

Status grow(FileCtx &c) {
    // Doubling keeps a long Cues element linear to read.
    uint32_t cap = c.cue_cap ? c.cue_cap * 2 : kFirstCues;
    smkvd_cuepoint *n = alloc_array<smkvd_cuepoint>(cap);
    if (!n) return Status::nomem;
    if (c.cuepoints) std::memcpy(n, c.cuepoints, sizeof(smkvd_cuepoint) * c.cue_count);
    kl::free(c.cuepoints);
    c.cuepoints = n;
    c.cue_cap = cap;
    return Status::ok;
}

void parse_positions(const Child &tp, smkvd_cuepoint *cp) {
    cp->tp_pos = tp.pos;
    cp->tp_size = uint32_t(tp.size);
    ++cp->tp_count;
    Children kids(tp.data, tp.size, tp.pos);
    Child ch;
    // A child that runs past its parent ends the parent quietly.
    while (kids.next(&ch) == Status::ok) {
        if (ch.size > 8) continue;
        uint64_t v = be_uint(ch.data, size_t(ch.size));
        if (ch.id == 0xF7) cp->track = uint32_t(v);
        if (ch.id == 0xF1) cp->cluster_pos = v;
        if (ch.id == 0x5378) cp->block_number = uint32_t(v);
    }
}

}  // namespace

void free_cues(FileCtx &c) {
    kl::free(c.cuepoints);
    c.cuepoints = nullptr;
    c.cue_count = c.cue_cap = 0;
    c.has_cues = false;
}

Status parse_cues(FileCtx &c, const File &f, const Elem &e) {
    uint8_t *b = nullptr;
    Status s = read_body(f, e, uint64_t(c.file_size), &b);
    Owned<uint8_t> body(b);
    if (s != Status::ok) return s;
    free_cues(c);
    Children points(b, e.size, e.pos);
    Child pt;
    while (points.next(&pt) == Status::ok) {
        if (pt.id != 0xBB) continue;
        smkvd_cuepoint cp{};
        cp.pos = pt.pos;
        cp.size = uint32_t(pt.size);
        cp.cluster_pos = UINT64_MAX;
        Children kids(pt.data, pt.size, pt.pos);
        Child ch;
        while (kids.next(&ch) == Status::ok) {
            if (ch.id == 0xB3 && ch.size <= 8) cp.time = be_uint(ch.data, size_t(ch.size));
            if (ch.id == 0xB7) parse_positions(ch, &cp);  // the last one is kept
        }
        if (cp.cluster_pos == UINT64_MAX) continue;  // leads nowhere
        if (c.cue_count == c.cue_cap) {
            Status g = grow(c);
            if (g != Status::ok) {
                free_cues(c);
                return g;
            }
        }
        c.cuepoints[c.cue_count++] = cp;
    }
    return Status::ok;
}

}  // namespace kl::mkv
