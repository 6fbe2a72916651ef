// The ASF records as each target ABI lays them out. A 64-bit field is
// 8-aligned on x86-64, arm64 and 32-bit ARM, 4-aligned on i386: the file
// information record is 688 bytes on 32-bit ARM, 612 on i386.
#include <gtest/gtest.h>

#include <cstddef>

#include "keloff_asf.h"

namespace {

struct Layout {
    size_t bytes, bytes_ptr, drm, drm_system_data, info, info_duration, info_meta, info_region, info_drm, aud,
        aud_duration, aud_name;
};
#if defined(__x86_64__) || defined(__aarch64__)
constexpr Layout kAbi{16, 8, 112, 72, 696, 272, 288, 304, 688, 72, 32, 48};
#elif defined(__i386__)
constexpr Layout kAbi{8, 4, 68, 36, 612, 268, 280, 288, 608, 64, 32, 48};
#elif defined(__arm__)
constexpr Layout kAbi{8, 4, 68, 36, 688, 272, 284, 296, 680, 64, 32, 48};
#else
#error "add this target's record layouts"
#endif
static_assert(sizeof(swmfd_bytes) == kAbi.bytes && offsetof(swmfd_bytes, bytes) == kAbi.bytes_ptr);
static_assert(sizeof(swmfd_drm) == kAbi.drm && offsetof(swmfd_drm, system_data) == kAbi.drm_system_data);
static_assert(sizeof(swmfd_info) == kAbi.info);
static_assert(offsetof(swmfd_info, duration) == kAbi.info_duration);
static_assert(offsetof(swmfd_info, meta) == kAbi.info_meta);
static_assert(offsetof(swmfd_info, region) == kAbi.info_region);
static_assert(offsetof(swmfd_info, drm) == kAbi.info_drm);
static_assert(sizeof(swmfd_vid_info) == 40);
static_assert(sizeof(swmfd_aud_info) == kAbi.aud);
static_assert(offsetof(swmfd_aud_info, duration) == kAbi.aud_duration);
static_assert(offsetof(swmfd_aud_info, name) == kAbi.aud_name);
static_assert(sizeof(swmfds_frm_info) == 1052);

TEST(Records, LayoutsPerAbi) { SUCCEED(); }

}  // namespace
