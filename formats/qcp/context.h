// The QCP file context: one heap block, zeroed at creation.
#pragma once

#include <cstdint>

#include "core/handle.h"
#include "core/io.h"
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
};

inline Ctx *ctx_of(void *handle) { return context_of<Ctx>(handle, SQCPFD_TAG); }

// Payload bytes after a rate byte of value `rate` (0..4); -1 above.
inline int payload_size(const Ctx &c, uint8_t rate) { return rate <= kMaxRate ? c.info.rate_size[rate] : -1; }

int32_t check_qcp(Ctx &c);
int32_t parse_meta(Ctx &c);
int32_t parse_fmt(Ctx &c);
int32_t parse_vrat(Ctx &c);
int32_t parse_offs(Ctx &c);
int32_t parse_cnfg(Ctx &c);
int32_t parse_text(Ctx &c);
int32_t parse_data(Ctx &c);
int32_t parse_labl(Ctx &c);
int32_t make_offs(Ctx &c);
int32_t build_offs(Ctx &c);
int32_t get_frm(Ctx &c, uint8_t *buffer, int32_t capacity, int32_t *length_out, int64_t *time_out,
                int64_t *next_time_out);
int32_t seek(Ctx &c, int64_t target, int64_t *time_out);

}  // namespace kl::qcp
