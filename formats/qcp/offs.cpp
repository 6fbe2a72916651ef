// The offset table of a file that carries none: one entry per 50 packets,
// found by scanning the packets once.
#include <cstring>

#include "core/alloc.h"
#include "formats/qcp/context.h"

namespace kl::qcp {

namespace {

constexpr uint32_t kBuiltStep = 10;         // one entry per second
constexpr uint32_t kPacketsPerEntry = 50;
constexpr uint32_t kScanBuffer = 519680;
constexpr uint32_t kMaxEntries = 0x3FFFFFFF;

}  // namespace

Status make_offs(Ctx &c) {
    if (!c.file.setpos(c.data_start)) return Status::io;
    if (c.data_size == 0) return Status::ok;
    c.offs_step = kBuiltStep;
    uint64_t count;
    if (c.info.packets != 0 && c.info.packets < c.data_size)
        count = uint64_t(c.info.packets) * 20 / 1000;
    else
        count = c.data_size / 100;
    if (count > kMaxEntries) return Status::malformed;
    if (count < 1) {
        // Too short for a table. Without a packet count from the header the
        // packets are still counted, or a short file would deliver nothing.
        if (c.info.packets != 0) return Status::malformed;
        c.offs_count = 0;
        Status rc = build_offs(c);
        c.info.has_offs = 0;
        return rc == Status::ok ? Status::malformed : rc;
    }
    // A packet is at least three bytes, so the data present in the file
    // cannot fill more entries than this, whatever the headers claim.
    int64_t end = c.file.size();
    int64_t present = end > c.data_start ? end - c.data_start : 0;
    if (present < int64_t(c.data_size)) {
        uint64_t most = uint64_t(present) / (3 * kPacketsPerEntry) + 1;
        if (count > most) count = most;
    }
    c.offs_table = alloc_array<uint32_t>(count);
    if (!c.offs_table) return Status::nomem;
    c.offs_count = uint32_t(count);
    return build_offs(c);
}

Status build_offs(Ctx &c) {
    uint32_t capacity = c.offs_count;
    c.offs_count = 0;
    uint32_t buffer_size = c.data_size < kScanBuffer ? (c.data_size < kMaxPacket ? kMaxPacket : c.data_size)
                                                     : kScanBuffer;
    Owned<uint8_t> buffer(static_cast<uint8_t *>(kl::alloc(buffer_size)));
    if (!buffer) return Status::nomem;

    uint8_t *buf = buffer.get();
    int32_t have = c.file.read(buf, int32_t(buffer_size));
    int32_t at = 0;
    uint64_t consumed = 0;
    uint32_t packets = 0, entries = 0;
    bool more = have == int32_t(buffer_size);
    Status rc = Status::ok;
    while (consumed < c.data_size) {
        if (have - at <= kMaxPacket - 1 && more) {
            int32_t left = have - at;
            std::memmove(buf, buf + at, size_t(left));
            at = 0;
            int32_t got = c.file.read(buf + left, int32_t(buffer_size) - left);
            have = left + got;
            more = got == int32_t(buffer_size) - left;
        }
        // Bytes still buffered at the end of the file are scanned too.
        if (at >= have) break;
        uint8_t rate = buf[at];
        if (rate == 0 || rate > kMaxRate) {
            rc = Status::malformed;
            break;
        }
        int32_t length = 1 + c.info.rate_size[rate];
        if (length > have - at) break;  // a packet cut short by the end of the file
        at += length;
        consumed += uint32_t(length);
        ++packets;
        if (packets % kPacketsPerEntry == 0) {
            if (entries < capacity) c.offs_table[entries++] = uint32_t(consumed);
            if (consumed >= c.data_size) break;
        }
    }
    c.offs_count = entries;
    c.info.has_offs = 1;
    // The packets counted replace the header's claim after a full scan; a
    // scan stopped by a bad rate byte keeps its entries and takes its count
    // only when the header gave none. Data the end of the file cuts short
    // of the data chunk's size keeps the header's claim, or counts one more
    // packet, so that reading fails there instead of ending as if the file
    // were whole.
    if (rc == Status::ok && consumed < c.data_size) {
        if (c.info.packets == 0) c.info.packets = packets + 1;
    } else if (rc == Status::ok || c.info.packets == 0) {
        c.info.packets = packets;
    }
    return rc;
}

}  // namespace kl::qcp
