// The Matroska records as each target ABI lays them out: the file
// information record is 680 bytes on 32-bit ARM (a 64-bit field is
// 8-aligned there, 4-aligned on i386).
#include <gtest/gtest.h>

#include <cstddef>

#include "keloff_mkv.h"

namespace {

// Expected sizes and offsets in bytes, one set per ABI. The initialisers are positional, so a new
// member needs its value at the same place in each of them.
struct Layout {
    size_t info, info_duration, info_sections, info_tags, vid, aud, aud_name, aud_preroll, txt, cue_entry;
};
#if defined(__x86_64__) || defined(__aarch64__)
constexpr Layout kAbi{688, 272, 288, 672, 40, 80, 40, 64, 48, 16};
#elif defined(__i386__)
constexpr Layout kAbi{616, 272, 288, 608, 40, 72, 40, 56, 36, 16};
#elif defined(__arm__)
// Where the 4-aligned i386 layout has tags at 608, the wider alignment here puts it at 672, and
// 672 + 8 gives the 680 total.
constexpr Layout kAbi{680, 272, 288, 672, 40, 72, 40, 56, 36, 16};
#else
#error "add this target's record layouts"
#endif
// Sizes alone could hide a moved field behind padding, so offsets are pinned too; a mismatch stops
// the build.
static_assert(sizeof(smkvd_info) == kAbi.info);
static_assert(offsetof(smkvd_info, duration) == kAbi.info_duration);
static_assert(offsetof(smkvd_info, sections) == kAbi.info_sections);
static_assert(offsetof(smkvd_info, tags) == kAbi.info_tags);
static_assert(sizeof(smkvd_vid_info) == kAbi.vid);
static_assert(sizeof(smkvd_aud_info) == kAbi.aud);
static_assert(offsetof(smkvd_aud_info, name) == kAbi.aud_name);
static_assert(offsetof(smkvd_aud_info, seek_preroll) == kAbi.aud_preroll);
static_assert(sizeof(smkvd_txt_info) == kAbi.txt);
static_assert(sizeof(smkvd_cue_entry) == kAbi.cue_entry);

// The cluster list, cue and element records the helper exports fill.
struct Lists {
    // An unlisted target has already stopped at the #error above, so this second choice has none.
    size_t node, node_next, node_pos, node_start, cuepoint, cue_time, cue_tp_pos, cue_cluster_pos, cue_list, elem;
};
#if defined(__x86_64__) || defined(__aarch64__)
constexpr Lists kLists{40, 8, 16, 24, 56, 16, 24, 40, 16, 24};
#elif defined(__i386__)
constexpr Lists kLists{28, 4, 8, 16, 52, 12, 20, 36, 12, 20};
#elif defined(__arm__)
// Rounding to 8 shows here: the node's 28 bytes on i386 become 32, and the cue time moves from 12
// to 16, taking the later offsets with it.
constexpr Lists kLists{32, 4, 8, 16, 56, 16, 24, 40, 12, 24};
#endif
static_assert(sizeof(smkvds_cluster_node) == kLists.node);
static_assert(offsetof(smkvds_cluster_node, next) == kLists.node_next);
static_assert(offsetof(smkvds_cluster_node, pos) == kLists.node_pos);
static_assert(offsetof(smkvds_cluster_node, start) == kLists.node_start);
static_assert(sizeof(smkvd_cuepoint) == kLists.cuepoint);
static_assert(offsetof(smkvd_cuepoint, time) == kLists.cue_time);
static_assert(offsetof(smkvd_cuepoint, tp_pos) == kLists.cue_tp_pos);
static_assert(offsetof(smkvd_cuepoint, cluster_pos) == kLists.cue_cluster_pos);
// The entries member starts at 8 everywhere; the pointer width makes the total 8 + 8 = 16 or 8 + 4
// = 12.
static_assert(sizeof(smkvd_cue_list) == kLists.cue_list && offsetof(smkvd_cue_list, entries) == 8);
static_assert(sizeof(smkvd_elem) == kLists.elem && offsetof(smkvd_elem, pos) == 8);

// The checks above ran at compile time; this only gives the runner a result to list.
TEST(Records, LayoutsPerAbi) { SUCCEED(); }

}  // namespace
