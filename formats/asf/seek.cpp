// The simple index (in the file or in the side-car "<path>.index"), seeking
// by index, by proportion (one audio stream) and by crawling packet send
// times, and the key-frame index export.
#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "core/table.h"
#include "formats/asf/context.h"

namespace kl::asf {

namespace {

constexpr uint32_t kIndexFixed = 40;   // size, file ID, interval, maximum packet count, entry count
constexpr uint32_t kIndexHead = 16 + kIndexFixed;
constexpr uint32_t kEntryBytes = 6;    // u32 packet number, u16 packet count
constexpr int kSeekSteps = 20;         // index entries a seek tries
constexpr uint32_t kCrawlPackets = 4096;  // packets a crawl steps over at most
constexpr int64_t kSecond = 10000000;

struct IndexHead {
    uint64_t size;
    uint64_t interval;
    uint32_t count;
};

IndexHead index_head(const uint8_t *p) {
    Cursor k(p, kIndexFixed);
    IndexHead h;
    h.size = k.u64le();
    k.skip(16);
    h.interval = k.u64le();
    k.skip(4);
    h.count = k.u32le();
    return h;
}

// Stored entries, bounded by the object's size and by the bytes left.
uint32_t entry_count(const IndexHead &h, int64_t bytes_left) {
    uint64_t by_size = h.size >= kIndexHead ? (h.size - kIndexHead) / kEntryBytes : 0;
    uint64_t n = h.count < by_size ? h.count : by_size;
    if (bytes_left >= 0 && n > uint64_t(bytes_left) / kEntryBytes) n = uint64_t(bytes_left) / kEntryBytes;
    return uint32_t(n);
}

int64_t packet_position(const FileCtx &c, uint32_t packet) {
    return c.first_packet + int64_t(packet) * int64_t(c.max_packet);
}

int64_t entry_time(const FileCtx &c, uint64_t i, uint64_t interval) {
    uint64_t t;
    if (!mul(i, interval, &t) || t > uint64_t(INT64_MAX)) return INT64_MAX;
    return minus_preroll(c, int64_t(t));
}

// Table entries at..at+count-1 from stored entries from..: stored entry
// `from + k` becomes table entry `at + k`, with time (at + k) x interval.
// get(n, &packet) reads stored entry n; false when it cannot.
template <class Get>
bool make_entries(const FileCtx &c, IndexEntry *table, uint32_t at, uint32_t from, uint32_t count, uint64_t interval,
                  Get get) {
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t packet;
        if (!get(from + k, &packet)) return false;
        table[at + k] = {packet_position(c, packet), entry_time(c, uint64_t(at) + k, interval), packet};
    }
    return true;
}

int64_t file_duration(const FileCtx &c) {
    return c.play_duration > c.preroll ? int64_t(c.play_duration - c.preroll) : 0;
}

bool only_audio(const FileCtx &c) { return c.stream_count == 1 && c.streams[0].kind == SWMFD_KIND_AUDIO; }

// The send time of the packet at pos (100 ns); the handle stays at the
// packet's start. end at or past the data end.
int32_t crawl_get_ts(Stream &s, int64_t &pos, int64_t *ts) {
    const FileCtx &c = *s.file;
    if (pos >= c.data_end) return SWMFD_END;
    if (pos < c.first_packet) pos = c.first_packet;
    uint8_t head[32];
    uint32_t want = s.packet_size < sizeof head ? s.packet_size : uint32_t(sizeof head);
    if (!set_position(s, pos) || !s.fh.read_exact(head, int32_t(want))) return SWMFD_ERR_IO;
    PacketHeader ph;
    if (parse_packet_header(head, want, s.packet_size, ph) != Status::ok || (ph.prop_flags >> 6) != 1)
        return SWMFD_ERR_FORMAT;
    *ts = int64_t(ph.send_time) * kMsTo100ns;
    return set_position(s, pos) ? SWMFD_OK : SWMFD_ERR_IO;
}

constexpr int32_t kHasKey = 2;

// kHasKey when the packet at pos starts a key frame of this stream, 0 when
// it does not, end past the data, or a failure code.
int32_t packet_has_key(Stream &s, int64_t pos) {
    if (!set_position(s, pos)) return SWMFD_ERR_IO;
    Status st = load_packet(s);
    if (st != Status::ok) return code_of(st);
    while (more_payloads(s)) {
        st = parse_payload(s);
        if (st != Status::ok) return code_of(st);
        if (is_sync_point(s)) return kHasKey;
        next_payload(s);
    }
    return 0;
}

int32_t restart(Stream &s, int64_t *time_out) {
    const FileCtx &c = *s.file;
    int64_t pos = c.first_packet, ts = 0;
    int32_t rc = crawl_get_ts(s, pos, &ts);
    if (rc == SWMFD_END) ts = 0;
    else if (rc != SWMFD_OK) return rc;
    if (!set_position(s, c.first_packet)) return SWMFD_ERR_IO;
    s.cursor = 0;
    *time_out = minus_preroll(c, ts);
    return SWMFD_OK;
}

// Seek without an index: estimate the packet from the target's share of the
// duration, move to the last packet sent before the target, then look for a
// key frame of the stream backwards (modes 0, 3) or forwards (mode 1).
int32_t crawl(Stream &s, int64_t target, int64_t *time_out, int32_t mode) {
    const FileCtx &c = *s.file;
    int64_t ps = s.packet_size;
    if (ps <= 0) return SWMFD_ERR_CAPACITY;
    int64_t packets = (c.data_end - c.first_packet) / ps;
    if (packets <= 0) return SWMFD_END;
    int64_t dur = file_duration(c);
    int64_t est = dur > 0 ? mul_div(target, c.total_packets ? c.total_packets : packets, dur) : 0;
    if (est >= packets) est = packets - 1;
    if (est < 0) est = 0;
    int64_t pos = c.first_packet + est * ps, ts = 0;
    uint32_t steps = 0;
    int32_t rc = crawl_get_ts(s, pos, &ts);
    if (rc < 0) return rc;
    while (rc == SWMFD_OK && ts < target && steps++ < kCrawlPackets) {
        int64_t next = pos + ps, nts = 0;
        int32_t r = crawl_get_ts(s, next, &nts);
        if (r < 0) return r;
        if (r == SWMFD_END || nts >= target) break;
        pos = next;
        ts = nts;
    }
    while (rc == SWMFD_OK && ts >= target && pos > c.first_packet && steps++ < kCrawlPackets) {
        pos -= ps;
        rc = crawl_get_ts(s, pos, &ts);
        if (rc < 0) return rc;
    }
    // Key frame search, packet by packet.
    for (uint32_t n = 0;; ++n) {
        if (n >= kCrawlPackets) return SWMFD_ERR_INDEX;
        int32_t r = packet_has_key(s, pos);
        if (r < 0 || r == SWMFD_END) return r;
        if (r == kHasKey) break;
        if (mode == KELOFF_SEEK_NEXT) {
            pos += ps;
        } else {
            if (pos <= c.first_packet) {
                pos = c.first_packet;
                break;
            }
            pos -= ps;
        }
    }
    if (!set_position(s, pos)) return SWMFD_ERR_IO;
    return sync_keyframe(s, time_out);
}

int32_t sync_at(Stream &s, const IndexEntry &e, int64_t *found) {
    if (!set_position(s, e.pos)) return SWMFD_ERR_IO;
    return sync_keyframe(s, found);
}

int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

// The index readers: io only when a callback failed (the entries are
// bounded by the file's size, so a read cut short is a failure); an index
// cut short is malformed and only ends the walk.
Status parse_simple_index(const File &f, FileCtx &c) {
    uint8_t fixed[kIndexFixed];
    if (!f.read_exact(fixed, sizeof fixed)) return f.failed() ? Status::io : Status::malformed;
    IndexHead h = index_head(fixed);
    int64_t here = f.pos();
    if (here < 0) return Status::io;
    uint32_t entries = entry_count(h, c.file_bytes >= 0 ? c.file_bytes - here : -1);
    if (entries == 0) return Status::ok;
    if (entries >= kMinIndexEntries) {
        c.index_flag = 1;
        c.index_in_file = true;
    }
    if (entries >= kMaxIndexEntries) return Status::ok;
    // The entries through the windowed table reader on a handle of its own.
    TableReader<kEntryBytes * 512> reader;
    // With the file's size unknown, entries may run past its end.
    const Status cut = c.file_bytes >= 0 ? Status::io : Status::malformed;
    Status st = reader.open(&c.io, KELOFF_OPEN_HEADER, {entries, uint64_t(here), kEntryBytes});
    if (st != Status::ok) return st == Status::nomem ? st : cut;
    auto get = [&](uint32_t n, uint32_t *packet) {
        const uint8_t *e;
        if (reader.entry(n, &e) != Status::ok) return false;
        *packet = load_u32le(e);
        return true;
    };
    Stream &holder = c.streams[c.index_stream];
    IndexEntry *table = kl::alloc_array<IndexEntry>(entries);
    if (!table) {
        reader.close();
        return Status::nomem;
    }
    table[0] = {c.first_packet, 0, 0};
    uint32_t p0 = 0;
    bool ok = get(0, &p0);
    if (ok) {
        c.first_index_packet = p0;
        if (p0 > 0 && c.index_flag) {
            // The first entry names a later packet: the table starts at the
            // first packet and the stored entries follow it.
            if (entries > 1) {
                table[1] = {packet_position(c, p0), entry_time(c, 1, h.interval), p0};
                ok = make_entries(c, table, 2, 1, entries - 2, h.interval, get);
            }
        } else {
            ok = make_entries(c, table, 0, 0, entries, h.interval, get);
        }
    }
    reader.close();
    kl::free(holder.index);  // an earlier Simple Index object of too few entries
    holder.index = table;
    holder.index_count = entries;
    c.index_fix_pending = c.first_index_packet != 0 && entries > 1;
    return ok ? Status::ok : cut;
}

Status parse_index_object(const File &f, FileCtx &c, int64_t at, uint64_t size) {
    // {GUID, u64 size, u32 interval (ms), u16 column count, u32 block
    // count}, one description per column {u16 stream number, u16 index
    // type}, then the blocks {u32 entry count, u64 position per column,
    // entries of one u32 offset per column}.
    // A read short of the object is an index cut short; a callback failure is io.
    auto short_read = [&] { return f.failed() ? Status::io : Status::malformed; };
    uint8_t fixed[10];
    if (!f.setpos(at + 24)) return Status::io;
    if (!f.read_exact(fixed, sizeof fixed)) return short_read();
    uint32_t interval_ms = load_u32le(fixed);
    uint32_t columns = load_u16le(fixed + 4);
    uint32_t blocks = load_u32le(fixed + 6);
    if (columns == 0 || size < 34 + 4ull * columns) return Status::malformed;
    // The column of the index stream, else the first one.
    uint32_t column = 0;
    uint32_t want = c.streams[c.index_stream].number;
    for (uint32_t i = 0; i < columns; ++i) {
        uint8_t desc[4];
        if (!f.read_exact(desc, 4)) return short_read();
        if ((load_u16le(desc) & 0x7F) == want) column = i;
    }
    const uint32_t entry_size = 4 * columns;
    const uint64_t end = uint64_t(at) + size;
    uint64_t pos = uint64_t(at) + 34 + 4ull * columns;
    // Entries of every block: a first pass counts them, bounded by the object.
    uint64_t total = 0;
    const uint64_t file_end = c.file_bytes >= 0 ? uint64_t(c.file_bytes) : UINT64_MAX;
    for (uint32_t b = 0; b < blocks; ++b) {
        // Blocks past the end of the file (a copy cut short) are not read:
        // the table is bounded by the file's size.
        if (pos >= file_end) {
            blocks = b;
            break;
        }
        uint8_t n[4];
        if (!f.setpos(int64_t(pos))) return Status::io;
        if (!f.read_exact(n, 4)) return short_read();
        uint64_t body = 4 + 8ull * columns + uint64_t(load_u32le(n)) * entry_size;
        if (body > end - pos) return Status::malformed;
        if (body > file_end - pos) {
            blocks = b;
            break;
        }
        total += load_u32le(n);
        pos += body;
    }
    if (total == 0) return Status::ok;
    if (total >= kMinIndexEntries) {
        c.index_flag = 1;
        c.index_in_file = true;
    }
    if (total >= kMaxIndexEntries) return Status::ok;
    IndexEntry *table = kl::alloc_array<IndexEntry>(std::size_t(total));
    if (!table) return Status::nomem;
    pos = uint64_t(at) + 34 + 4ull * columns;
    uint32_t k = 0;
    Status st = Status::ok;
    for (uint32_t b = 0; b < blocks && st == Status::ok; ++b) {
        uint8_t n[4], base[8];
        if (!f.setpos(int64_t(pos)) || !f.read_exact(n, 4) || !f.setpos(int64_t(pos) + 4 + 8 * int64_t(column)) ||
            !f.read_exact(base, 8)) {
            st = Status::io;
            break;
        }
        uint32_t count = load_u32le(n);
        uint64_t block_at = load_u32le(base) | uint64_t(load_u32le(base + 4)) << 32;
        uint64_t entries_at = pos + 4 + 8ull * columns;
        TableReader<4096> reader;
        if (count > 0 && (st = reader.open(&c.io, KELOFF_OPEN_HEADER, {count, entries_at, entry_size})) != Status::ok)
            break;
        for (uint32_t e = 0; e < count; ++e, ++k) {
            const uint8_t *entry;
            if ((st = reader.entry(e, &entry)) != Status::ok) break;
            uint64_t offset = block_at + load_u32le(entry + 4 * column);
            uint64_t packet = offset / c.max_packet;
            table[k] = {c.first_packet + int64_t(offset > uint64_t(INT64_MAX / 2) ? INT64_MAX / 2 : offset),
                        entry_time(c, k, uint64_t(interval_ms) * kMsTo100ns),
                        packet > UINT32_MAX ? UINT32_MAX : uint32_t(packet)};
        }
        if (count > 0) reader.close();
        pos = entries_at + uint64_t(count) * entry_size;
    }
    Stream &holder = c.streams[c.index_stream];
    kl::free(holder.index);
    holder.index = table;
    holder.index_count = k;
    // The blocks read lie inside the file when its size is known: a read
    // that fails there is a failed callback. Otherwise what was read is kept.
    if (st == Status::io && c.file_bytes < 0) st = Status::ok;
    return st == Status::nomem || st == Status::io ? st : Status::ok;
}

Status load_index_file(FileCtx &c) {
    if (!c.io.path) return Status::ok;
    // The caller's path, as given, with ".index" appended; opened read-only.
    std::size_t len = strnlen(c.io.path, 4096);
    if (len >= 4096) return Status::ok;
    Owned<char> name(static_cast<char *>(kl::alloc(len + 7)));
    if (!name) return Status::nomem;
    std::memcpy(name.get(), c.io.path, len);
    std::memcpy(name.get() + len, ".index", 7);
    std::FILE *fp = std::fopen(name.get(), "rb");
    if (!fp) return Status::ok;
    Status result = Status::ok;
    auto read = [&](uint8_t *dst, uint32_t n) { return std::fread(dst, 1, n, fp) == n; };
    // stdio buffers the file: the entries are read one by one, in order.
    auto get = [&](uint32_t, uint32_t *packet) {
        uint8_t e[kEntryBytes];
        if (!read(e, kEntryBytes)) return false;
        *packet = load_u32le(e);
        return true;
    };
    uint8_t head[kIndexHead];
    int64_t size = -1;
    if (std::fseek(fp, 0, SEEK_END) == 0) size = std::ftell(fp);
    if (size >= 0 && std::fseek(fp, 0, SEEK_SET) != 0) size = -1;
    do {
        if (size < 0 || !read(head, kIndexHead) || !same_guid(head, SWMF_GUID_SIMPLE_INDEX)) break;
        IndexHead h = index_head(head + 16);
        uint32_t entries = entry_count(h, size - kIndexHead);
        if (entries == 0 || entries >= kMaxIndexEntries) break;
        IndexEntry *table = kl::alloc_array<IndexEntry>(entries);
        if (!table) {
            result = Status::nomem;
            break;
        }
        bool ok = make_entries(c, table, 0, 0, entries, h.interval, get) && table[0].packet == 0;
        if (!ok) {
            kl::free(table);
            c.index_flag = 0;
            break;
        }
        Stream &holder = c.streams[c.index_stream];
        kl::free(holder.index);
        holder.index = table;
        holder.index_count = entries;
        c.index_flag = 1;
    } while (false);
    std::fclose(fp);
    return result;
}

int32_t index_search(const Stream &holder, int64_t target) {
    if (!holder.index) return -1;
    std::ptrdiff_t i = last_at_or_before(holder.index_count, [&](std::size_t k) {
        return holder.index[k].time > target ? 1 : 0;
    });
    return int32_t(i);
}

bool fix_index_times(Stream &s) {
    FileCtx &c = *s.file;
    c.index_fix_pending = false;
    Stream &h = c.streams[c.index_stream];
    if (h.index_count < 2 || h.index[1].pos == 0) return true;
    if (!set_position(s, h.index[1].pos)) return true;
    uint32_t size = 0;
    int64_t t = 0;
    int32_t rc = get_frm(s, nullptr, 0, &size, &t, nullptr, nullptr);
    set_position(s, c.first_packet);
    if (rc == SWMFD_ERR_IO && s.fh.failed()) {
        c.index_fix_pending = true;  // the next open tries again
        return false;
    }
    if (rc != SWMFD_OK || t <= 0) return true;
    for (uint32_t i = 1; i < h.index_count; ++i)
        if (!add(h.index[i].time, t, &h.index[i].time)) h.index[i].time = INT64_MAX;
    return true;
}

int32_t seek(Stream &s, const int64_t *target_in, int64_t *time_out, int32_t mode) {
    FileCtx &c = *s.file;
    const Stream &h = index_holder(c);
    bool table = c.index_flag && h.index && h.index_count > 0;
    bool proportion = !table && c.index_flag && only_audio(c);
    if (mode == KELOFF_SEEK_AT_OR_BEFORE || mode == KELOFF_SEEK_NEAREST) {
        if (!target_in) return SWMFD_ERR_HANDLE;
        int64_t target = *target_in;
        // A file still being written when it was saved (broadcast flag) has
        // no play duration to compare with: only time 0 restarts there.
        bool past_end = (c.flags & 1) == 0 && target > file_duration(c);
        if (target <= 0 || past_end) return restart(s, time_out);
        if (proportion) {
            int64_t packets = (c.data_end - c.first_packet) / (s.packet_size ? s.packet_size : 1);
            int64_t total = c.total_packets ? c.total_packets : packets;
            int64_t packet = mul_div(target, total, file_duration(c));
            if (packet >= packets) packet = packets - 1;
            if (packet < 0) packet = 0;
            if (!set_position(s, c.first_packet + packet * int64_t(c.max_packet))) return SWMFD_ERR_IO;
            return sync_keyframe(s, time_out);
        }
        if (!table) return crawl(s, target, time_out, mode);
        int64_t key = target;
        if (s.kind == SWMFD_KIND_VIDEO && target % kSecond != 0) {
            // The next whole second (a target near the largest time, which
            // a file without a play duration lets through, stays as it is).
            const int64_t whole = target / kSecond + 1;
            key = whole <= INT64_MAX / kSecond ? whole * kSecond : target;
        }
        int32_t idx = index_search(h, key);
        if (idx < 0) return SWMFD_ERR_ARG;
        int64_t found = 0;
        if (mode == KELOFF_SEEK_AT_OR_BEFORE) {
            for (int k = 0; k < kSeekSteps && idx - k >= 0; ++k) {
                int32_t rc = sync_at(s, h.index[idx - k], &found);
                if (rc < 0) return rc;
                if (rc == SWMFD_OK && (found <= target || idx - k == 0)) {
                    s.cursor = uint32_t(idx - k);
                    *time_out = found;
                    return SWMFD_OK;
                }
            }
            return SWMFD_ERR_INDEX;
        }
        int32_t below = -1, above = -1;
        int64_t below_t = 0, above_t = 0;
        int32_t i = idx;
        for (int k = 0; k < kSeekSteps && i >= 0 && i < int32_t(h.index_count); ++k) {
            int32_t rc = sync_at(s, h.index[i], &found);
            if (rc < 0) return rc;
            if (rc == SWMFD_OK && found == target) {
                s.cursor = uint32_t(i);
                *time_out = found;
                return SWMFD_OK;
            }
            if (rc == SWMFD_OK && found < target) {
                if (below < 0 || found > below_t) below = i, below_t = found;
                if (above >= 0) break;
                ++i;
            } else {
                if (rc == SWMFD_OK && (above < 0 || found < above_t)) above = i, above_t = found;
                if (below >= 0) break;
                --i;
            }
        }
        int32_t pick = below >= 0 && above >= 0
                           ? (distance(above_t, target) < distance(target, below_t) ? above : below)
                           : below >= 0 ? below : above;
        if (pick < 0) return SWMFD_ERR_INDEX;
        s.cursor = uint32_t(pick);
        return sync_at(s, h.index[pick], time_out);
    }
    if (mode == KELOFF_SEEK_NEXT) {
        if (!table) {
            if (target_in) return crawl(s, *target_in, time_out, mode);
            if (s.loaded && more_payloads(s)) next_payload(s);
            return sync_keyframe(s, time_out);
        }
        uint32_t from;
        if (target_in) {
            int32_t idx = index_search(h, *target_in);
            if (idx < 0) return SWMFD_ERR_ARG;
            from = uint32_t(idx);
        } else {
            from = s.cursor < h.index_count ? s.cursor : 0;
        }
        // The entries name packets, not key frames: an entry whose key frame
        // is not after the target gives way to the next one.
        for (int k = 0; k < kSeekSteps; ++k) {
            uint32_t j = from + 1;
            while (j < h.index_count && h.index[j].packet == h.index[from].packet) ++j;
            if (j >= h.index_count) return SWMFD_END;
            s.cursor = j;
            int64_t found = 0;
            int32_t rc = sync_at(s, h.index[j], &found);
            if (rc != SWMFD_OK || !target_in || found > *target_in) {
                if (rc == SWMFD_OK) *time_out = found;
                return rc;
            }
            from = j;
        }
        return SWMFD_ERR_INDEX;
    }
    // Previous key frame.
    if (!table) return SWMFD_ERR_INDEX;
    if (s.cursor == 0 || s.cursor >= h.index_count) return SWMFD_END;
    uint32_t j = s.cursor - 1;
    while (j > 0 && h.index[j].packet == h.index[s.cursor].packet) --j;
    if (h.index[j].packet == h.index[s.cursor].packet) return SWMFD_END;
    s.cursor = j;
    return sync_at(s, h.index[j], time_out);
}

int32_t time_seek(Stream &s, int64_t time, int64_t *time_out, int64_t position) {
    if (time_out) *time_out = time;
    if (!set_position(s, position)) return SWMFD_ERR_IO;
    int64_t found = 0;
    return sync_keyframe(s, &found);
}

int32_t idx_table(Stream &s, keloff_idx *buffer, uint32_t capacity, uint32_t *bytes_out, uint32_t *count_out) {
    const FileCtx &c = *s.file;
    if (s.kind != SWMFD_KIND_VIDEO || !c.index_flag || !s.index || s.index_count < kMinIndexEntries)
        return SWMFD_ERR_INDEX;
    uint32_t records = 0;
    for (uint32_t i = 0; i < s.index_count; ++i) {
        if (i > 0 && s.index[i].packet == s.index[i - 1].packet) continue;
        if (buffer) {
            if (uint64_t(records + 1) * sizeof(keloff_idx) > capacity) return SWMFD_ERR_CAPACITY;
            buffer[records] = {0, s.index[i].time};
        }
        ++records;
    }
    if (bytes_out) *bytes_out = records * uint32_t(sizeof(keloff_idx));
    if (count_out) *count_out = records;
    return SWMFD_OK;
}

}  // namespace kl::asf
