// The FLV records as each target ABI lays them out. A 64-bit field is
// 8-aligned on x86-64, arm64 and 32-bit ARM, 4-aligned on i386: the file
// information record is 432 bytes on 32-bit ARM, 364 on i386.
#include <gtest/gtest.h>

#include <cstddef>

#include "keloff_flv.h"

namespace {

// Expected sizes and offsets in bytes. The rows below fill it by position and every member is a
// size_t, so a new member must go at the same place in each row.
struct Layout {
    size_t info, info_duration, info_regions, stream, stream_duration, stream_format, stream_read_start,
        stream_end_pos, tag, tag_position, meta, meta_positions, meta_times, rdbuf, rdbuf_end, bs, bs_start, dir,
        dir_key, list, list_directory, iter;
};
#if defined(__x86_64__) || defined(__aarch64__)
constexpr Layout kAbi{432, 32, 48, 112, 48, 56, 72, 96, 40, 24, 160, 136, 152, 40, 24, 48, 32, 16, 8, 40, 32, 16};
#elif defined(__i386__)
// The tag's position sits at 20 here; on 32-bit ARM the 8-byte alignment moves it up to 24, and
// the record grows from 32 to 40.
constexpr Layout kAbi{364, 28, 44, 100, 44, 52, 60, 84, 32, 20, 148, 136, 144, 20, 12, 40, 28, 12, 4, 24, 20, 8};
#elif defined(__arm__)
constexpr Layout kAbi{432, 32, 48, 104, 48, 56, 64, 88, 40, 24, 152, 136, 144, 20, 12, 48, 32, 16, 8, 24, 20, 8};
#else
#error "add this target's record layouts"
#endif
// A matching size alone would not show two fields of equal width trading places, so offsets are
// checked too.
static_assert(sizeof(sflvd_info) == kAbi.info);
static_assert(offsetof(sflvd_info, duration) == kAbi.info_duration);
static_assert(offsetof(sflvd_info, regions) == kAbi.info_regions);
// These three have the same size on every target, hence literals instead of Layout members.
static_assert(sizeof(sflvd_vid_info) == 36 && sizeof(sflvd_aud_info) == 36 && sizeof(sflvd_h263) == 28);
static_assert(sizeof(sflvd_stream) == kAbi.stream);
static_assert(offsetof(sflvd_stream, duration) == kAbi.stream_duration);
static_assert(offsetof(sflvd_stream, format) == kAbi.stream_format);
static_assert(offsetof(sflvd_stream, read_start) == kAbi.stream_read_start);
static_assert(offsetof(sflvd_stream, end_pos) == kAbi.stream_end_pos);
static_assert(sizeof(sflvd_tag) == kAbi.tag && offsetof(sflvd_tag, position) == kAbi.tag_position);
// On i386 the record ends at 148; 32-bit ARM pads it to 152, the next multiple of 8.
static_assert(sizeof(sflvd_metadata) == kAbi.meta);
static_assert(offsetof(sflvd_metadata, filepositions) == kAbi.meta_positions);
static_assert(offsetof(sflvd_metadata, times) == kAbi.meta_times);
static_assert(sizeof(sflvd_rdbuf) == kAbi.rdbuf && offsetof(sflvd_rdbuf, end) == kAbi.rdbuf_end);
static_assert(sizeof(sflvd_bs) == kAbi.bs && offsetof(sflvd_bs, start) == kAbi.bs_start);
static_assert(sizeof(sflvd_mblk_dir) == kAbi.dir && offsetof(sflvd_mblk_dir, key) == kAbi.dir_key);
static_assert(sizeof(sflvd_mblk) == kAbi.list && offsetof(sflvd_mblk, directory) == kAbi.list_directory);
static_assert(sizeof(sflvd_mblk_iter) == kAbi.iter);

// The checks above run at compile time, so a mismatch stops the build; this only gives the runner
// a passing entry to report.
TEST(Records, LayoutsPerAbi) { SUCCEED(); }

}  // namespace
