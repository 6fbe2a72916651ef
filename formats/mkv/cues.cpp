// The Cues element: read with one read and parsed in memory into the
// file's cue point array.
#include <cstring>

#include "core/alloc.h"
#include "formats/mkv/context.h"

namespace kl::mkv {

namespace {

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
    // A CuePoint gives a record per CueTrackPositions (one for each track
    // it names, so that none is lost). They are counted first, so the array
    // is allocated once at its size (bounded by the element's: each takes 2
    // bytes at least).
    uint32_t records = 0;
    {
        Children all(b, e.size, e.pos);
        Child pt;
        while (all.next(&pt) == Status::ok) {
            if (pt.id != 0xBB) continue;
            Children kids(pt.data, pt.size, pt.pos);
            Child ch;
            while (kids.next(&ch) == Status::ok) records += ch.id == 0xB7;
        }
    }
    if (records == 0) return Status::ok;
    c.cuepoints = static_cast<smkvd_cuepoint *>(kl::alloc(sizeof(smkvd_cuepoint) * std::size_t(records)));
    if (!c.cuepoints) return Status::nomem;
    c.cue_cap = records;
    Children all(b, e.size, e.pos);
    Child pt;
    while (all.next(&pt) == Status::ok) {
        if (pt.id != 0xBB) continue;
        smkvd_cuepoint cp{};
        cp.pos = pt.pos;
        cp.size = uint32_t(pt.size);
        {
            Children kids(pt.data, pt.size, pt.pos);
            Child ch;
            while (kids.next(&ch) == Status::ok)
                if (ch.id == 0xB3 && ch.size <= 8) cp.time = be_uint(ch.data, size_t(ch.size));
        }
        Children kids(pt.data, pt.size, pt.pos);
        Child ch;
        while (kids.next(&ch) == Status::ok && c.cue_count < c.cue_cap) {
            if (ch.id != 0xB7) continue;
            smkvd_cuepoint one = cp;
            one.track = 0;
            one.block_number = 0;
            one.cluster_pos = UINT64_MAX;
            parse_positions(ch, &one);
            cp.tp_count = one.tp_count;  // how many the point has shown so far
            if (one.cluster_pos == UINT64_MAX) continue;  // leads nowhere
            c.cuepoints[c.cue_count++] = one;
        }
    }
    return Status::ok;
}

}  // namespace kl::mkv
