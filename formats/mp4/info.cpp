// The per-track information records, filled once at creation.
#include <cstring>

#include "kelocmn.h"
#include "formats/mp4/context.h"

namespace kl::mp4 {

namespace {

// The clamp comes before the addition, because 0xFFFFFFF8 is the largest multiple of 8 that fits
// in 32 bits.
uint32_t round8(uint64_t v) { return v > 0xFFFFFFF8u ? 0xFFFFFFF8u : uint32_t((v + 7) & ~uint64_t(7)); }

// The sum is taken in 64 bits, so large samples reach the clamp in round8 instead of wrapping. A
// largest sample of 1000 with 4096 extra and 2 config bytes gives 5098, rounded up to 5104. With
// no known largest sample the size stays 0, without the extra.
uint32_t buffer_size(const Track &t, uint32_t extra) {
    if (t.max_sample_size == 0) return 0;
    return round8(uint64_t(t.max_sample_size) + extra + (t.config ? t.config_len : 0));
}

// Three 5-bit letters, each counted from 0x60: 0x15C7 splits into 5, 14 and 7, which is "eng".
// Code 0 is taken out first, as it would come out as three backquotes.
void language(uint16_t code, char out[4]) {
    if (code == 0) {
        std::memcpy(out, "und", 4);
        return;
    }
    out[0] = char(((code >> 10) & 0x1F) + 0x60);
    out[1] = char(((code >> 5) & 0x1F) + 0x60);
    out[2] = char((code & 0x1F) + 0x60);
    out[3] = 0;
}

// Compares the 2x2 part of the matrix, 16.16 fixed point in big-endian order; the third value of
// each row is skipped, hence offsets 12 and 16. Only exact quarter turns match, so a scaled or
// mirrored matrix reports 0.
uint32_t rotation(const uint8_t m[36]) {
    const int32_t a = int32_t(load_u32be(m)), b = int32_t(load_u32be(m + 4)), c = int32_t(load_u32be(m + 12)),
                  d = int32_t(load_u32be(m + 16));
    const int32_t one = 0x10000, minus = -0x10000;
    if (a == 0 && b == one && c == minus && d == 0) return 90;
    if (a == 0 && b == minus && c == one && d == 0) return 270;
    if (a == minus && b == 0 && c == 0 && d == minus) return 180;
    return 0;
}

// Only the first sample entry describes the track. Null, for no entry or one of another kind,
// leaves the fields taken from it as they were.
const SampleEntry *first_entry(const Track &t, EntryKind kind) {
    return t.entries_read > 0 && t.entries[0].kind == kind ? &t.entries[0] : nullptr;
}

constexpr uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint32_t kAacChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
constexpr uint32_t kAc3Rates[3] = {48000, 44100, 32000};
// Indexed by the 3-bit channel mode. Mode 0 is two independent mono channels, hence 2; the
// low-frequency channel is added by the callers.
constexpr uint32_t kAcmodChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

// AudioSpecificConfig: object type, rate, channels.
void aac_info(const Track &t, smp4fd_aud_info &a) {
    if (!t.config || t.config_len == 0) return;
    scmn_bsr r;
    scmn_bsr_init(&r, t.config, t.config_len, 0);
    uint32_t aot = scmn_bsr_read(&r, 5);
    if (aot == 31) aot = 32 + scmn_bsr_read(&r, 6);
    uint32_t sfi = scmn_bsr_read(&r, 4);
    // Index 15 means that an explicit 24-bit rate follows. Indexes 13 and 14 have no table entry
    // and give 0, which fill_info replaces with the sample entry's rate.
    uint32_t rate = sfi == 15 ? scmn_bsr_read(&r, 24) : sfi < 13 ? kAacRates[sfi] : 0;
    uint32_t ch = scmn_bsr_read(&r, 4);
    // Checked before anything is stored, so a truncated config leaves all three fields zero. The
    // bytes 0x12 0x10 read as type 2, rate index 4 (44100) and 2 channels.
    if (scmn_bsr_overrun(&r)) return;
    a.audio_object_type = aot;
    a.sample_rate = rate;
    a.channels = ch < 8 ? kAacChannels[ch] : 1;
}

void ac3_info(const Track &t, smp4fd_aud_info &a) {
    if (!t.config || t.config_len < 2) return;
    uint32_t fscod = t.config[0] >> 6;
    if (fscod < 3) a.sample_rate = kAc3Rates[fscod];
    // A second byte of 0x3C has mode 7 (5 channels) and the low-frequency bit set, 6 in all.
    a.channels = kAcmodChannels[(t.config[1] >> 3) & 7] + ((t.config[1] >> 2) & 1);
}

void eac3_info(const Track &t, smp4fd_aud_info &a) {
    if (!t.config || t.config_len < 2) return;
    Cursor r(t.config, t.config_len);
    r.skip(1);
    // The low three bits hold the number of independent substreams less one.
    uint32_t subs = (r.u8() & 7) + 1;
    for (uint32_t i = 0; i < subs; ++i) {
        uint8_t b0 = r.u8(), b1 = r.u8(), b2 = r.u8();
        // A config cut short keeps what the complete substreams before the cut gave.
        if (!r.ok()) break;
        uint32_t fscod = b0 >> 6;
        uint32_t rate = fscod < 3 ? kAc3Rates[fscod] : 0;
        uint32_t ch = kAcmodChannels[(b1 >> 1) & 7] + (b1 & 1);
        // Rate and channels are each the largest over the substreams, not a sum.
        if (rate > a.sample_rate) a.sample_rate = rate;
        if (ch > a.channels) a.channels = ch;
        // A nonzero count of dependent substreams adds one byte to this entry; without the skip
        // the next entry would be read one byte early.
        if ((b2 >> 1) & 0xF) r.skip(1);
    }
}

}  // namespace

void fill_info(Ctx &, Track &t) {
    uint32_t name_len = uint32_t(std::strlen(t.name)) + 1;
    const uint32_t samples = t.stsz.count;
    if (t.kind == SMP4FD_VIDEO) {
        smp4fd_vid_info &v = t.vid;
        std::memset(&v, 0, sizeof v);
        v.track = t.index;
        v.codec = t.codec;
        v.buffer_size = buffer_size(t, 32768);
        if (const SampleEntry *e = first_entry(t, EntryKind::visual)) {
            v.width = load_u16be(e->bytes + 24);
            v.height = load_u16be(e->bytes + 26);
            v.depth = load_u16be(e->bytes + 74);
        }
        v.frame_count = samples;
        v.has_sync_table = t.sync_count && t.sync ? 1 : 0;
        v.avg_bytes_per_second = t.has_dcr ? t.dcr.avg_bitrate / 8 : 0;
        // Durations are in 100 ns units and both divisions truncate: 300 samples over 10.9 s give
        // 30. Below one second the rate stays 0, which also avoids dividing by zero.
        uint64_t seconds = t.duration / 10000000;
        v.frames_per_second = seconds ? uint32_t(samples / seconds) : 0;
        v.media_type = scmn_fcc2mt(t.codec);
        v.rotation = rotation(t.matrix);
    } else if (t.kind == SMP4FD_AUDIO) {
        smp4fd_aud_info &a = t.aud;
        std::memset(&a, 0, sizeof a);
        a.track = t.index;
        a.codec = t.codec;
        a.buffer_size = buffer_size(t, 4096);
        a.one = 1;
        a.avg_bytes_per_second = t.has_dcr ? t.dcr.avg_bitrate / 8 : 0;
        if (t.codec == kCodecAac) aac_info(t, a);
        else if (t.codec == fcc("ac-3")) ac3_info(t, a);
        else if (t.codec == fcc("ec-3")) eac3_info(t, a);
        if (const SampleEntry *e = first_entry(t, EntryKind::audio)) {
            // The codec config has precedence, so the sample entry fills only what is still zero.
            // Its rate is 16.16 fixed point: 0xBB800000 gives 48000.
            if (a.sample_rate == 0) a.sample_rate = load_u32be(e->bytes + 24) >> 16;
            if (a.channels == 0) a.channels = load_u16be(e->bytes + 16);
            a.bits_per_sample = load_u16be(e->bytes + 18);
        }
        a.media_type = scmn_fcc2mt(t.codec);
        language(t.language, a.language);
        a.name_code = KELOFF_TEXT_UTF8;
        a.name_length = name_len;
        // The record points at the track's own name, so it is valid only as long as that name is.
        a.name = t.name;
    } else if (t.kind == SMP4FD_TEXT) {
        smp4fd_txt_info &x = t.txt;
        std::memset(&x, 0, sizeof x);
        x.track = t.index;
        x.codec = t.codec;
        x.one = 1;
        x.media_type = scmn_fcc2mt(t.codec);
        language(t.language, x.language);
        x.name_code = KELOFF_TEXT_UTF8;
        x.name_length = name_len;
        x.name = t.name;
    }
}

// Appends at the current region_count without resetting it. Once the array is full further regions
// are dropped, and the media region, added last, is the first to go.
void fill_regions(const Ctx &c, smp4fd_info &info) {
    auto add = [&](uint32_t kind, uint64_t offset, uint64_t size) {
        if (info.region_count < SMP4FD_MAX_REGIONS) info.regions[info.region_count++] = {kind, offset, size};
    };
    for (uint32_t i = 0; i < c.track_count; ++i)
        if (c.tracks[i].stbl_start > 0 && c.tracks[i].stbl_size > 0)
            add(KELOFF_REGION_INDEX, c.tracks[i].stbl_start, c.tracks[i].stbl_size);
    if (c.mdat_pos > 0 && c.mdat_size > 0) add(KELOFF_REGION_MEDIA, c.mdat_pos, c.mdat_size);
}

}  // namespace kl::mp4
