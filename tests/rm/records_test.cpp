// The RealMedia records as each target ABI lays them out. A 64-bit field is
// 8-aligned on x86-64, arm64 and 32-bit ARM, 4-aligned on i386: the file
// information record is 720 bytes on 32-bit ARM, 648 on i386.
#include <gtest/gtest.h>

#include <cstddef>

#include "keloff_rm.h"

namespace {

struct Layout {
    size_t info, info_duration, info_tags, info_copyright, info_regions, info_file_kind, handler, handler_fn, frame,
        frame_time, bs;
};
#if defined(__x86_64__) || defined(__aarch64__)
constexpr Layout kAbi{744, 272, 288, 296, 352, 736, 16, 8, 32, 8, 32};
#elif defined(__i386__)
constexpr Layout kAbi{648, 272, 284, 288, 324, 644, 8, 4, 28, 8, 28};
#elif defined(__arm__)
constexpr Layout kAbi{720, 272, 284, 288, 328, 712, 8, 4, 32, 8, 32};
#else
#error "add this target's record layouts"
#endif
static_assert(sizeof(srmfd_info) == kAbi.info);
static_assert(offsetof(srmfd_info, duration) == kAbi.info_duration);
static_assert(offsetof(srmfd_info, tags) == kAbi.info_tags);
static_assert(offsetof(srmfd_info, copyright) == kAbi.info_copyright);
static_assert(offsetof(srmfd_info, regions) == kAbi.info_regions);
static_assert(offsetof(srmfd_info, file_kind) == kAbi.info_file_kind);
static_assert(sizeof(srmfd_vid_info) == 56 && sizeof(srmfd_aud_info) == 60);
static_assert(sizeof(srmfd_chunk) == 8 && sizeof(srmfd_vpkt_header) == 36);
static_assert(sizeof(srmfd_handler_entry) == kAbi.handler);
static_assert(offsetof(srmfd_handler_entry, handler) == kAbi.handler_fn);
static_assert(sizeof(srmfd_frame) == kAbi.frame && offsetof(srmfd_frame, time) == kAbi.frame_time);
static_assert(sizeof(srmfd_bs) == kAbi.bs);

TEST(Records, LayoutsPerAbi) { SUCCEED(); }

}  // namespace
