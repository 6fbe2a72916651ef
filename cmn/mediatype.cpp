// FourCC / codec tag -> media type code.
#include <cstdint>

#include "cmn/mt_tables.h"
#include "core/bsearch.h"
#include "kelocmn.h"

namespace {

// The binary search needs the table in ascending tag order, which the static_asserts in
// cmn/mt_tables.h prove. The tags are compared instead of subtracted because the difference of two
// 32-bit unsigned tags may not fit the signed result.
template <std::size_t N>
uint32_t lookup(const std::array<cmn::MtRow, N> &table, uint32_t tag) {
    const cmn::MtRow *row = kl::find_sorted(table.data(), N, tag, [](uint32_t key, const cmn::MtRow &r) {
        return key < r.tag ? -1 : key > r.tag ? 1 : 0;
    });
    return row ? row->type : uint32_t(SCMN_MT_NONE);
}

}  // namespace

extern "C" {

KELOFF_API uint32_t scmn_fcc2mt_vid(uint32_t fourcc) { return lookup(cmn::kVideo, fourcc); }
KELOFF_API uint32_t scmn_fcc2mt_aud(uint32_t fourcc) { return lookup(cmn::kAudio, fourcc); }
KELOFF_API uint32_t scmn_fcc2mt_sub(uint32_t fourcc) { return lookup(cmn::kText, fourcc); }
KELOFF_API uint32_t scmn_fcc2mt_drm(uint32_t fourcc) { return lookup(cmn::kDrm, fourcc); }

// The first table that knows the tag wins, so the order of kinds matters: "divx" is in both kVideo
// and kDrm and comes back as SCMN_MT_MPEG4V here. Only scmn_fcc2mt_drm yields SCMN_MT_DIVX_DRM.
KELOFF_API uint32_t scmn_fcc2mt(uint32_t fourcc) {
    uint32_t (*const kinds[])(uint32_t) = {scmn_fcc2mt_vid, scmn_fcc2mt_aud, scmn_fcc2mt_sub,
                                           scmn_fcc2mt_drm};
    for (auto kind : kinds) {
        uint32_t type = kind(fourcc);
        if (type != SCMN_MT_NONE) return type;
    }
    return SCMN_MT_NONE;
}
}
