// The QCP file context: one heap block, zeroed at creation.
#pragma once

#include <cstdint>

#include "core/handle.h"
#include "core/io.h"
#include "core/status.h"
#include "keloff_qcp.h"

namespace kl::qcp {

constexpr int64_t kPacketTime = 200000;  // 20 ms in 100-ns units
constexpr uint32_t kPacketsPerStep = 5;  // offs_step counts 100 ms = 5 packets
constexpr int kMaxRate = 4;
constexpr int kMaxPacket = 35;           // rate byte + largest payload

struct Ctx {
    ContextHead head;   // tag "FPCQ", self
    keloff_io io;       // the caller's 17 slots
    File file;          // handle from slot 0 (mode 0)
    sqcpfd_info info;
    uint32_t current_frame;
    int64_t data_start;
    uint32_t data_size;
    uint32_t offs_step;
    uint32_t offs_count;
    uint32_t *offs_table;
    bool unknown_codec;  // the malformed "fmt " was one of a codec we do not know
};

inline Ctx *ctx_of(void *handle) { return context_of<Ctx>(handle, SQCPFD_TAG); }

// Payload bytes after a rate byte of value `rate` (0..4); -1 above.
inline int payload_size(const Ctx &c, uint8_t rate) { return rate <= kMaxRate ? c.info.rate_size[rate] : -1; }

// Internal status; api.cpp gives the family's codes (malformed is a format
// error, or a codec error when unknown_codec is set).
Status check_qcp(Ctx &c);
Status parse_meta(Ctx &c);
// The chunk readers, at the first byte of the body of `size` bytes.
Status parse_fmt(Ctx &c, uint32_t size);
Status parse_vrat(Ctx &c, uint32_t size);
Status parse_offs(Ctx &c, uint32_t size);
Status parse_cnfg(Ctx &c, uint32_t size);
Status parse_text(Ctx &c, uint32_t size);
Status parse_data(Ctx &c, uint32_t size);
Status parse_labl(Ctx &c, uint32_t size);
Status make_offs(Ctx &c);
Status build_offs(Ctx &c);
// ok (a frame, or nothing when capacity is 0), end, io.
Status get_frm(Ctx &c, uint8_t *buffer, int32_t capacity, int32_t *length_out, int64_t *time_out,
               int64_t *next_time_out);
Status seek(Ctx &c, int64_t target, int64_t *time_out);

}  // namespace kl::qcp
