// Seeking through the stream's INDX chunk (loaded at the first seek), the
// key-frame scan of a video stream without one (other seeks without one
// crawl the packets: crawl.cpp), and the key-frame index (from the INDX
// chunk, or from a scan of the packet headers: crawl.cpp).
#include <cstring>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "core/cursor.h"
#include "core/table.h"
#include "formats/rm/context.h"

namespace kl::rm {

namespace {

constexpr uint32_t kEntrySize = 14;       // u16 version, u32 time, u32 offset, u32 packet count
constexpr uint32_t kWindowEntries = 256;  // entries read per callback

const IndxChunk *indx_of(const Stream &s) {
    const Ctx &c = *s.file;
    for (uint32_t i = 0; i < c.indx_count; ++i)
        if (c.indx[i].stream_number == s.stream_number) return &c.indx[i];
    return nullptr;
}

// Moves the packet cursor to a packet position with nothing pending.
void position_at(Stream &s, int64_t pos) {
    rewind(s);
    s.packet_pos = pos;
}

int32_t key_scan(Stream &s, int64_t *time_out) {
    position_at(s, s.packet_pos);
    for (uint32_t i = 0; i < kKeyScanPackets; ++i) {
        Status st = next_packet(s);
        if (st == Status::end) return SRMFD_END;
        if (st != Status::ok) return st == Status::io ? SRMFD_ERR_IO : SRMFD_ERR_INDEX;
        if (s.packet.flags & 2) {
            const int64_t time = int64_t(s.packet.timestamp) * kMsTo100ns;
            position_at(s, s.packet_pos - s.packet.length);
            *time_out = time;
            s.last_seek = *time_out;
            return 0;
        }
    }
    return SRMFD_ERR_INDEX;
}

}  // namespace

namespace {

Status read_index(Stream &s) {
    const IndxChunk *x = indx_of(s);
    if (!x) return Status::malformed;
    const Ctx &c = *s.file;
    // Entries inside the chunk (when its size says so) and the file.
    uint64_t count = x->count;
    if (x->size > 22) count = count < (x->size - 20) / kEntrySize ? count : (x->size - 20) / kEntrySize;
    uint64_t in_file = c.file_size > x->entries ? uint64_t(c.file_size - x->entries) / kEntrySize : 0;
    if (count > in_file) count = in_file;
    if (count == 0) return Status::malformed;
    IndexEntry *idx = kl::alloc_array<IndexEntry>(size_t(count));
    if (!idx) return Status::nomem;
    TableReader<kWindowEntries * kEntrySize> table;
    Status st = table.open(s.io, KELOFF_OPEN_STREAM, {uint32_t(count), uint64_t(x->entries), kEntrySize});
    for (uint32_t i = 0; st == Status::ok && i < count; ++i) {
        const uint8_t *e;
        st = table.entry(i, &e);
        if (st == Status::end) st = Status::io;  // fewer entries than the file held at create
        if (st != Status::ok) break;
        idx[i] = {load_u32be(e + 2), load_u32be(e + 6), load_u32be(e + 10), 0};
        // Out-of-order times cannot be searched.
        if (i > 0 && idx[i].time < idx[i - 1].time) st = Status::malformed;
    }
    table.close();
    if (st != Status::ok) {
        kl::free(idx);
        return st;
    }
    s.idx = idx;
    s.idx_count = uint32_t(count);
    s.idx_cur = 0;
    s.idx_loaded = true;
    return Status::ok;
}

}  // namespace

// A malformed index is not tried again; a failed read or allocation is.
Status load_index(Stream &s) {
    if (s.idx_loaded) return Status::ok;
    if (s.idx_tried) return Status::malformed;
    Status st = read_index(s);
    if (st == Status::malformed) s.idx_tried = true;
    return st;
}

int32_t search_index(Stream &s, int64_t time) {
    if (!s.idx_loaded || s.idx_count == 0) return -1;
    const int64_t t_ms = time / kMsTo100ns;
    if (t_ms >= 1 && int64_t(s.idx[0].time) >= t_ms) return 0;
    return int32_t(last_at_or_before(s.idx_count, [&](size_t i) { return int64_t(s.idx[i].time) <= t_ms ? 0 : 1; }));
}

int32_t seek(Stream &s, const int64_t *time_in, int64_t *time_out, int32_t mode) {
    if (mode < 0 || mode > 3) return SRMFD_ERR_INDEX;
    if (time_in && *time_in <= 0) {
        rewind(s);
        s.idx_cur = 0;
        s.last_seek = 0;
        s.crawl_cur = 0;
        *time_out = 0;
        return 0;
    }
    if (!time_in && (mode == 0 || mode == 3)) return SRMFD_ERR_HANDLE;
    Status st = s.file->indx_count ? load_index(s) : Status::malformed;
    if (st == Status::nomem) return SRMFD_ERR_MEMORY;
    if (st == Status::io) return SRMFD_ERR_IO;
    if (st != Status::ok) {
        // No usable index: mode 1 without a time on video scans on from the
        // read position; everything else crawls the packets.
        if (mode == 1 && !time_in && s.kind == SRMFD_VIDEO) return key_scan(s, time_out);
        return crawl_seek(s, time_in, time_out, mode);
    }
    const int32_t last = int32_t(s.idx_count) - 1;
    int32_t e = 0;
    switch (mode) {
    case 0:
        e = search_index(s, *time_in);
        if (e < 0) e = 0;
        break;
    case 1:
        if (time_in) {
            e = search_index(s, *time_in);
            if (e < 0) e = 0;
            else if (int64_t(s.idx[e].time) * kMsTo100ns < *time_in) ++e;
        } else {
            e = int32_t(s.idx_cur) + 1;
        }
        if (e > last) return SRMFD_END;
        break;
    case 2: e = s.idx_cur > 0 ? int32_t(s.idx_cur) - 1 : 0; break;
    default: {
        int32_t a = search_index(s, *time_in);
        if (a < 0) a = 0;
        int32_t b = a < last ? a + 1 : a;
        int64_t ta = int64_t(s.idx[a].time) * kMsTo100ns, tb = int64_t(s.idx[b].time) * kMsTo100ns;
        e = tb - *time_in < *time_in - ta ? b : a;
        break;
    }
    }
    const IndexEntry &x = s.idx[e];
    if (int64_t(x.offset) < s.file->data[0].first_packet || int64_t(x.offset) >= s.file->file_size)
        return SRMFD_ERR_INDEX;
    position_at(s, x.offset);
    s.idx_cur = uint32_t(e);
    s.last_seek = int64_t(x.time) * kMsTo100ns;
    *time_out = s.last_seek;
    return 0;
}

// The INDX chunk's entries when the stream has a usable one; otherwise
// (RealMedia files) the landing points of a scan of the packet headers.
// Frame numbers are not known to either: 0.
int32_t get_idx_table(Stream &s, keloff_idx *buf, uint32_t cap, uint32_t *bytes, uint32_t *count) {
    if (s.kind != SRMFD_VIDEO) return SRMFD_ERR_INDEX;
    Status st = s.file->indx_count ? load_index(s) : Status::malformed;
    const bool indx = st == Status::ok;
    if (st == Status::malformed) st = scan_keys(s);
    if (st == Status::nomem) return SRMFD_ERR_MEMORY;
    if (st == Status::io) return SRMFD_ERR_IO;
    if (st != Status::ok) return SRMFD_ERR_INDEX;
    const uint32_t n = indx ? s.idx_count : s.key_count;
    const uint64_t need = uint64_t(n) * sizeof(keloff_idx);
    if (need > UINT32_MAX) return SRMFD_ERR_MEMORY;
    if (bytes) *bytes = uint32_t(need);
    if (count) *count = n;
    if (!buf) return 0;
    if (cap < need) return SRMFD_ERR_MEMORY;
    for (uint32_t i = 0; i < n; ++i) {
        keloff_idx r{};
        r.frame = 0;
        r.time = int64_t(indx ? s.idx[i].time : s.keys[i].time) * kMsTo100ns;
        std::memcpy(buf + i, &r, sizeof r);
    }
    return 0;
}

}  // namespace kl::rm
