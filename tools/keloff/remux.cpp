// keloff remux IN OUT.mp4: every stream the MP4 muxer can write, frames in
// decode order interleaved by time, key flags kept.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "family.h"
#include "keloff.h"
#include "kelocmn.h"
#include "keloff_mp4mux.h"
#include "remux.h"

namespace tool {

namespace {

uint32_t media_type(const StreamInfo &s) {
    const std::string c = s.codec;
    if (c == "avc1" || c == "AVC1" || c == "H264" || c == "h264" || c == "avc3") return SCMN_MT_AVC;
    if (c == "mp4v" || c == "m4s2" || c == "MP4V" || c == "XVID" || c == "DIVX" || c == "FMP4") return SCMN_MT_MPEG4V;
    if (c == "s263" || c == "h263" || c == "H263") return SCMN_MT_H263;
    if (s.codec_tag == 255 || c == "mp4a") return SCMN_MT_AAC;
    if (s.codec_tag == 85 || c == ".mp3") return SCMN_MT_MP3;
    if (c == "samr") return SCMN_MT_AMR_NB;
    if (c == "sawb") return SCMN_MT_AMR_WB;
    if (c == "sqcp") return SCMN_MT_QCELP;
    if (c == "sevc" || c == "evrc") return SCMN_MT_EVRC;
    return 0;
}

// Start-code parameter sets of an AVC configuration, each with a 4-byte
// start code (the configuration may use 3-byte ones, as AVI's first frames do).
void split_units(const std::vector<uint8_t> &cfg, std::vector<std::vector<uint8_t>> &sps,
                 std::vector<std::vector<uint8_t>> &pps) {
    std::vector<size_t> at;
    for (size_t i = 0; i + 3 <= cfg.size(); ++i)
        if (cfg[i] == 0 && cfg[i + 1] == 0 && cfg[i + 2] == 1) at.push_back(i + 3);
    for (size_t k = 0; k < at.size(); ++k) {
        size_t b = at[k], e = k + 1 < at.size() ? at[k + 1] - 3 : cfg.size();
        while (e > b && cfg[e - 1] == 0) --e;  // zeros before the next start code
        if (e <= b) continue;
        std::vector<uint8_t> u = {0, 0, 0, 1};
        u.insert(u.end(), cfg.begin() + long(b), cfg.begin() + long(e));
        uint8_t type = u[4] & 0x1F;
        if (type == 7 && sps.size() < 4) sps.push_back(u);
        if (type == 8 && pps.size() < 4) pps.push_back(u);
    }
}

struct Out {
    uint32_t stream = 0;
    void *track = nullptr;
    bool done = false;
    Frame next;
    int end = 0;
    std::vector<std::vector<uint8_t>> sps, pps;
    std::vector<uint8_t> config;
};

}  // namespace

const char *meaning_mp4mux(int code) {
    switch (code) {
    case SMP4FM_OK: return "success";
    case SMP4FM_ERR_HANDLE: return "bad handle";
    case SMP4FM_ERR: return "cannot open the output file, out of memory, or a frame without a time";
    case SMP4FM_ERR_SIZE: return "a frame larger than the chunk buffer";
    case SMP4FM_ERR_MEMORY: return "out of memory for the sample tables";
    case SMP4FM_ERR_WRITE: return "writing the output file failed";
    default: return "unknown code";
    }
}

int remux(const std::string &in, const Family &f, Demuxer &d, const std::string &out_path) {
    std::vector<Out> outs;
    auto streams = d.streams();
    for (const StreamInfo &s : streams) {
        if (media_type(s) == 0) {
            std::fprintf(stderr, "keloff: %s: remux: stream %u (%s %s) skipped: the MP4 muxer cannot write it\n",
                         in.c_str(), s.index, s.kind.c_str(), s.codec.c_str());
            continue;
        }
        Out o;
        o.stream = s.index;
        outs.push_back(o);
    }
    if (outs.empty()) {
        std::fprintf(stderr, "keloff: %s: remux: no stream the MP4 muxer can write\n", in.c_str());
        return 2;
    }
    // Creating the output truncates it: were it the input (by another name
    // too), the frames still to be read would be gone.
    struct stat si, so;
    if (stat(in.c_str(), &si) == 0 && stat(out_path.c_str(), &so) == 0 && si.st_dev == so.st_dev &&
        si.st_ino == so.st_ino) {
        std::fprintf(stderr, "keloff: %s: remux: %s is the input file; nothing written\n", in.c_str(),
                     out_path.c_str());
        return 2;
    }
    keloff_io io;
    keloff_file_io(&io, out_path.c_str());
    int32_t err = 0;
    void *mux = smp4fm_create(&io, nullptr, &err);
    if (!mux) {
        std::fprintf(stderr, "keloff: %s: mp4mux: cannot create the output file: %d (%s)\n", out_path.c_str(),
                     int(err), meaning_mp4mux(err));
        return 2;
    }
    int status = 0;
    for (Out &o : outs) {
        const StreamInfo &s = streams[o.stream];
        o.end = d.read(o.stream, o.next);
        if (o.end != 0) {
            o.done = true;
            if (o.end < 0) {
                std::fprintf(stderr, "keloff: %s: %s: stream %u: reading failed with %d (%s)\n", in.c_str(), f.name,
                             o.stream, o.end, f.meaning(o.end));
                status = 3;
            }
            continue;
        }
        // The frame rate from the first two frames (video timescale = rate x 1000).
        uint32_t fps = 25;
        smp4fm_desc desc{};
        desc.media_type = media_type(s);
        if (s.config) o.config = *s.config;
        if (s.kind == "video") {
            Frame second;
            desc.width = s.width.value_or(0);
            desc.height = s.height.value_or(0);
            desc.depth = 24;
            desc.chunk_capacity = 8 << 20;
            if (o.next.end && *o.next.end > o.next.time) fps = uint32_t((10000000 + (*o.next.end - o.next.time) / 2) / (*o.next.end - o.next.time));
            desc.frame_rate = fps ? fps : 25;
        } else {
            desc.width = s.sample_rate.value_or(0);
            desc.height = s.bits_per_sample.value_or(16);
            desc.depth = s.channels.value_or(1);
            desc.chunk_capacity = 1 << 20;
        }
        if (desc.media_type == SCMN_MT_AVC) {
            split_units(o.config, o.sps, o.pps);
            desc.sps_count = uint32_t(o.sps.size());
            desc.pps_count = uint32_t(o.pps.size());
            for (size_t i = 0; i < o.sps.size(); ++i) desc.sps[i] = o.sps[i].data(), desc.sps_len[i] = uint32_t(o.sps[i].size());
            for (size_t i = 0; i < o.pps.size(); ++i) desc.pps[i] = o.pps[i].data(), desc.pps_len[i] = uint32_t(o.pps[i].size());
            if (!o.sps.empty() && o.sps[0].size() > 7) {
                desc.profile = o.sps[0][5];
                desc.level = o.sps[0][7];
            }
        } else if (desc.media_type == SCMN_MT_H263) {
            desc.profile = 0;
            desc.level = 10;
        } else if (desc.media_type == SCMN_MT_MPEG4V || desc.media_type == SCMN_MT_AAC) {
            desc.config = o.config.data();
            desc.config_len = uint32_t(o.config.size());
            desc.profile = 102;
        }
        o.track = smp4fms_open(mux, &desc);
        if (!o.track) {
            std::fprintf(stderr, "keloff: %s: remux: stream %u (%s %s) skipped: the muxer refused its description\n",
                         in.c_str(), s.index, s.kind.c_str(), s.codec.c_str());
            o.done = true;
        }
    }
    bool any_track = false;
    for (const Out &o : outs) any_track |= o.track != nullptr;
    if (!any_track) {
        // The muxer would leave a file without "moov": not an MP4 file.
        smp4fm_delete(mux);
        std::fprintf(stderr, "keloff: %s: remux: no stream was accepted by the MP4 muxer; %s is not playable\n",
                     in.c_str(), out_path.c_str());
        return 2;
    }
    const int64_t duration = d.duration().value_or(0);
    const bool progress = duration > 50000000;
    int64_t shown = -10000000;
    uint64_t frames = 0;
    for (;;) {
        Out *pick = nullptr;
        for (Out &o : outs)
            if (!o.done && (!pick || o.next.time < pick->next.time)) pick = &o;
        if (!pick) break;
        uint64_t t = uint64_t(pick->next.time < 0 ? 0 : pick->next.time);
        int rc = smp4fms_put_frm(pick->track, pick->next.data.data(), uint32_t(pick->next.data.size()), &t,
                                 pick->next.key.value_or(true) ? 1 : 0);
        if (rc != 0) {
            std::fprintf(stderr, "keloff: %s: mp4mux: stream %u: the muxer refused a frame with %d (%s)\n",
                         in.c_str(), pick->stream, rc, meaning_mp4mux(rc));
            status = 3;
            pick->done = true;
            continue;
        }
        ++frames;
        if (progress && pick->next.time - shown >= 10000000) {
            shown = pick->next.time;
            std::fprintf(stderr, "\rremux: %.1f s of %.1f s", double(shown) / 1e7, double(duration) / 1e7);
        }
        pick->end = d.read(pick->stream, pick->next);
        if (pick->end != 0) {
            pick->done = true;
            if (pick->end < 0) {
                std::fprintf(stderr, "keloff: %s: %s: stream %u: reading failed with %d (%s)\n", in.c_str(), f.name,
                             pick->stream, pick->end, f.meaning(pick->end));
                status = 3;
            }
        }
    }
    if (progress) std::fprintf(stderr, "\n");
    smp4fm_delete(mux);
    size_t tracks = 0;
    for (const Out &o : outs) tracks += o.track != nullptr;
    std::printf("%s: %llu frames in %zu track%s written to %s\n", in.c_str(), (unsigned long long)frames, tracks,
                tracks == 1 ? "" : "s", out_path.c_str());
    return status;
}

}  // namespace tool
