// The AVI records as each target ABI lays them out. A 64-bit field is
// 8-aligned on x86-64, arm64 and 32-bit ARM, 4-aligned on i386, so the file
// information record is 680 bytes on 32-bit ARM (the size savid_dump
// writes there) and 616 on i386.
#include <gtest/gtest.h>

#include <cstddef>

#include "keloff_avi.h"

namespace {

struct Layout {
    size_t info, info_duration, info_regions, info_tags, vid, aud, aud_name, drm;
    size_t dir, dir_key, list, list_first, list_directory, list_last_record, iter, handler, handler_fn;
};
#if defined(__x86_64__) || defined(__aarch64__)
constexpr Layout kAbi{688, 272, 288, 672, 40, 64, 40, 28, 16, 8, 56, 16, 32, 48, 16, 16, 8};
#elif defined(__i386__)
constexpr Layout kAbi{616, 272, 288, 608, 40, 56, 40, 28, 12, 4, 32, 12, 20, 28, 8, 8, 4};
#elif defined(__arm__)
constexpr Layout kAbi{680, 272, 288, 672, 40, 56, 40, 28, 16, 8, 32, 12, 20, 28, 8, 8, 4};
#else
#error "add this target's record layouts"
#endif
static_assert(sizeof(savid_info) == kAbi.info);
static_assert(offsetof(savid_info, duration) == kAbi.info_duration);
static_assert(offsetof(savid_info, regions) == kAbi.info_regions);
static_assert(offsetof(savid_info, tags) == kAbi.info_tags);
static_assert(sizeof(savid_vid_info) == kAbi.vid);
static_assert(sizeof(savid_aud_info) == kAbi.aud && offsetof(savid_aud_info, name) == kAbi.aud_name);
static_assert(sizeof(savid_drm_info) == kAbi.drm);
static_assert(sizeof(savid_chunk_hdr) == 8 && sizeof(savid_chunk_ids) == 20);
static_assert(sizeof(savid_mblk_dir) == kAbi.dir && offsetof(savid_mblk_dir, key) == kAbi.dir_key);
static_assert(sizeof(savid_mblk) == kAbi.list && offsetof(savid_mblk, first) == kAbi.list_first);
static_assert(offsetof(savid_mblk, directory) == kAbi.list_directory);
static_assert(offsetof(savid_mblk, last_record) == kAbi.list_last_record);
static_assert(sizeof(savid_mblk_iter) == kAbi.iter);
static_assert(sizeof(savid_chunk_handler) == kAbi.handler && offsetof(savid_chunk_handler, handler) == kAbi.handler_fn);

TEST(Records, LayoutsPerAbi) { SUCCEED(); }

}  // namespace
