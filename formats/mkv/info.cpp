// The public information records: the file's, its tag block, and each
// track's.
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "formats/mkv/context.h"
#include "kelocmn.h"

namespace kl::mkv {

namespace {

// The Info date counts from 2001, so build_tags divides by this and adds 2001: 315360000000000000
// gives 10 and the year 2011.
constexpr int64_t kNsPerYear = 31536000000000000;  // 365 days

using kl::Keep;
using kl::TextSlot;

struct TagRow {
    const char *name;
    TextSlot slot;
};

// Names must match exactly, case included. Where several share a slot, the tag that comes first in
// the file wins, not the upper row, because build_tags loops over the tags outside and the rows
// inside.
const TagRow kTagRows[] = {
    {"TITLE", TextSlot::title},           {"ARTIST", TextSlot::artist},     {"BAND", TextSlot::artist},
    {"ALBUM", TextSlot::album},           {"GENRE", TextSlot::genre},       {"COMMENT", TextSlot::genre},
    {"DESCRIPTION", TextSlot::genre},     {"COMPOSER", TextSlot::composer}, {"WRITTEN_BY", TextSlot::writer},
    {"SCREENPLAY_BY", TextSlot::writer},  {"DATE_RELEASE", TextSlot::date},
};

// The first non-empty value of a slot wins.
Status fill(FileCtx &c, TextSlot slot, const char *text, size_t n) {
    // Returns before an empty value can take the slot from a later one.
    if (n == 0) return Status::ok;
    return c.tags.set_text(slot, KELOFF_TEXT_UTF8, reinterpret_cast<const uint8_t *>(text), n, Keep::first);
}

}  // namespace

Status build_tags(FileCtx &c) {
    c.tags.init();
    if (!c.has_info && !c.has_tags) return Status::ok;
    bool from_info = false;
    // The Info title goes in before the tags, so it wins over a TITLE tag.
    if (c.title[0]) {
        if (fill(c, TextSlot::title, c.title, std::strlen(c.title)) != Status::ok) return Status::nomem;
        from_info = true;
    }
    if (c.date_utc != 0) {
        c.tags.set_number(kl::NumberSlot::year, int32_t(c.date_utc / kNsPerYear + 2001));
        from_info = true;
    }
    for (uint32_t i = 0; i < c.simple_tag_count; ++i) {
        const SimpleTag &t = c.simple_tags[i];
        for (const TagRow &r : kTagRows)
            if (std::strcmp(t.name, r.name) == 0 && fill(c, r.slot, t.string, t.string_size) != Status::ok)
                return Status::nomem;
    }
    // A Tags element counts even when none of its names is in the table; Info counts only with a
    // title or a date.
    c.has_meta = from_info || c.has_tags;
    return Status::ok;
}

void fill_info(FileCtx &c, smkvd_info *info) {
    info->track_count = c.track_count;
    for (uint32_t i = 0; i < c.track_count; ++i) {
        const Stream &s = c.streams[i];
        // Other track types are reported as 0. They are part of track_count but of none of the
        // three counts below.
        uint32_t type = s.type == SMKVD_TRACK_VIDEO || s.type == SMKVD_TRACK_AUDIO || s.type == SMKVD_TRACK_SUBTITLE
                            ? s.type
                            : 0;
        info->track_type[i] = type;
        info->codec_tag[i] = s.codec_tag;
        // The counts are only added to, so the caller must pass a record that starts at zero.
        if (type == SMKVD_TRACK_VIDEO) ++info->video_count;
        if (type == SMKVD_TRACK_AUDIO) ++info->audio_count;
        if (type == SMKVD_TRACK_SUBTITLE) ++info->subtitle_count;
    }
    // Capped because mul_div takes signed values.
    uint64_t d = c.duration > uint64_t(INT64_MAX) ? uint64_t(INT64_MAX) : c.duration;
    // Ticks times nanoseconds per tick, in units of 100 ns: 5000 ticks at a scale of 1000000 give
    // 50000000, which is 5 seconds.
    info->duration = uint64_t(mul_div(int64_t(d), c.timecode_scale, 100));
    info->index_capability = 1;
    uint32_t n = 0;
    if (c.has_cluster) {
        // The regions are packed from index 0. A first Cluster of unknown size is given as
        // reaching to the Segment's end.
        info->sections[n++] = keloff_region{KELOFF_REGION_MEDIA, c.first_cluster.pos,
                                            c.first_cluster_unknown ? c.segment_end - c.first_cluster.pos
                                                                    : c.first_cluster.size};
    }
    if (c.has_cues) info->sections[n++] = keloff_region{KELOFF_REGION_INDEX, c.cues_elem.pos, c.cues_elem.size};
    info->section_count = n;
    info->tags = c.has_meta ? &c.tags : nullptr;
}

void vid_info(FileCtx &c, uint32_t track, smkvd_vid_info *out) {
    std::memset(out, 0, sizeof *out);
    // track is not checked here; it must be below the file's track count.
    const Stream &s = c.streams[track];
    const Track &t = *s.track;
    out->track = track;
    out->codec_tag = s.codec_tag;
    // The size of a picture at 12 bits per pixel, widened to 64 bits before multiplying: 1920 by
    // 1080 gives 3110400.
    uint64_t frame = uint64_t(t.video.width) * t.video.height * 3 / 2;
    out->max_frame_size = frame > UINT32_MAX ? UINT32_MAX : uint32_t(frame);
    out->width = t.video.width;
    out->height = t.video.height;
    out->one = 1;
    // Without a frame duration the count and the rate stay 0, and nothing is divided by zero.
    if (t.default_duration) {
        uint64_t d = c.duration > uint64_t(INT64_MAX) ? uint64_t(INT64_MAX) : c.duration;
        // 5000 ticks at a scale of 1000000 with 40000000 ns per frame give 125 frames and a rate
        // of 25. The rate is cut to a whole number: 33366667 ns gives 29.
        uint64_t frames = mul_div_u64(d, c.timecode_scale, t.default_duration);
        out->frame_count = frames > UINT32_MAX ? UINT32_MAX : uint32_t(frames);
        out->frame_rate = uint32_t(1000000000ull / t.default_duration);
    }
    out->media_type = scmn_fcc2mt_vid(s.codec_tag);
}

namespace {

void language_of(const Track &t, char out[4]) {
    std::memset(out, 0, 4);
    // At most 3 bytes are copied into the 4 zeroed ones, so the code always ends in a NUL.
    std::memcpy(out, t.language, strnlen(t.language, 3));
}

keloff_text name_of(const Track &t) {
    // The text points into the track and is not copied, so it is valid only as long as the track
    // is.
    return keloff_text{KELOFF_TEXT_UTF8, uint32_t(std::strlen(t.name)), reinterpret_cast<const uint8_t *>(t.name), 0};
}

}  // namespace

void aud_info(FileCtx &c, uint32_t track, smkvd_aud_info *out) {
    std::memset(out, 0, sizeof *out);
    const Stream &s = c.streams[track];
    const Track &t = *s.track;
    out->track = track;
    out->codec_tag = s.codec_tag;
    out->sample_rate = uint32_t(t.audio.rate);
    // A track that gives no bit depth is reported as 16 bits.
    out->bits_per_sample = t.audio.bit_depth ? t.audio.bit_depth : 16;
    out->channels = t.audio.channels;
    out->one = 1;
    out->media_type = scmn_fcc2mt_aud(s.codec_tag);
    language_of(t, out->language);
    out->name = name_of(t);
    out->seek_preroll = t.seek_preroll;
    out->codec_delay = t.codec_delay;
}

void txt_info(FileCtx &c, uint32_t track, smkvd_txt_info *out) {
    std::memset(out, 0, sizeof *out);
    const Stream &s = c.streams[track];
    const Track &t = *s.track;
    out->track = track;
    out->codec_tag = s.codec_tag;
    out->one = 1;
    out->media_type = scmn_fcc2mt_sub(s.codec_tag);
    language_of(t, out->language);
    out->name = name_of(t);
}

}  // namespace kl::mkv
