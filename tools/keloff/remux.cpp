// keloff remux IN OUT.mp4: every stream the MP4 muxer can write, frames in
// decode order interleaved by time, key flags kept; written to a temporary
// file beside OUT and renamed over it only when everything went well.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "door.h"
#include "keloff.h"
#include "kelocmn.h"
#include "keloff_mp4mux.h"
#include "remux.h"

namespace tool {

namespace {

// The size the chunks are cut at (frames up to the chunk buffer's capacity
// are still taken: a larger one is a chunk of its own).
constexpr uint32_t kChunkSize = 512 * 1024;

uint32_t media_type(const keloff_stream &s) {
    switch (s.codec) {
    case KELOFF_CODEC_H264: return SCMN_MT_AVC;
    case KELOFF_CODEC_MPEG4: return SCMN_MT_MPEG4V;
    case KELOFF_CODEC_H263: return SCMN_MT_H263;
    case KELOFF_CODEC_AAC: return SCMN_MT_AAC;
    case KELOFF_CODEC_MP3: return SCMN_MT_MP3;
    case KELOFF_CODEC_AMR_NB: return SCMN_MT_AMR_NB;
    case KELOFF_CODEC_AMR_WB: return SCMN_MT_AMR_WB;
    case KELOFF_CODEC_QCELP: return SCMN_MT_QCELP;
    case KELOFF_CODEC_EVRC: return SCMN_MT_EVRC;
    default: return 0;
    }
}

// The codec as the container calls it (its FourCC when printable), else
// the library's name.
std::string codec_word(const keloff_stream &s) {
    std::string t;
    for (int i = 0; i < 4; ++i) {
        char c = char((s.codec_tag >> (8 * i)) & 0xFF);
        if (c < 0x20 || c > 0x7E) return keloff_codec_name(s.codec);
        t += c;
    }
    return t;
}

const char *kind_name(uint32_t kind) {
    return kind == KELOFF_KIND_AUDIO ? "audio" : kind == KELOFF_KIND_VIDEO ? "video" : kind == KELOFF_KIND_TEXT ? "text" : "other";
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
    // The next frame: its record and its bytes, next.size of them at data:
    // the first in `bytes` (read before the track exists), the others in
    // place in the free part of the track's chunk buffer.
    keloff_frame next{};
    std::vector<uint8_t> bytes;
    const uint8_t *data = nullptr;
    int end = 0;
    // H.264 frames come from the door as stored (4-byte NAL lengths) and go
    // to the muxer so: no start codes made and searched for on the way.
    bool lengths = false;
    std::vector<std::vector<uint8_t>> sps, pps;
    std::vector<uint8_t> config;
};

// Why the muxer may have refused a description, in codec terms.
std::string refusal(const keloff_stream &s, const smp4fm_desc &desc) {
    std::string what = "the muxer refused its description";
    if (desc.media_type == SCMN_MT_AVC) {
        if (desc.sps_count == 0) return what + " (no H.264 parameter sets)";
        static const struct {
            uint32_t profile;
            const char *name;
        } kNames[] = {{66, "Baseline"}, {77, "Main"}, {88, "Extended"}, {100, "High"}, {110, "High 10"},
                      {122, "High 4:2:2"}, {244, "High 4:4:4 Predictive"}, {44, "CAVLC 4:4:4"}};
        std::string name = "profile " + std::to_string(desc.profile);
        for (const auto &n : kNames)
            if (n.profile == desc.profile) name = n.name;
        return what + " (H.264 " + name + " is not accepted)";
    }
    if (s.kind == KELOFF_KIND_VIDEO && (s.width == 0 || s.height == 0)) return what + " (no picture size)";
    return what;
}

}  // namespace

static const char *meaning_mp4mux(int code) {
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

namespace {

// The next frame of o's stream, read straight into the free part of its
// track's chunk buffer, where the muxer takes it without a copy: the door's
// code, with *mux_rc the muxer's when it could not make room (a frame
// larger than the chunk buffer, a chunk write that failed).
int32_t read_in_place(Door &d, Out &o, int32_t *mux_rc) {
    uint8_t *at = nullptr;
    uint32_t room = 0;
    *mux_rc = smp4fms_frm_buffer(o.track, 1, &at, &room);  // a chunk at its size is written now
    if (*mux_rc != 0) return KELOFF_OK;
    int32_t rc = d.read_to(o.stream, at, room, o.next);
    if (rc == KELOFF_E_SMALL_BUFFER) {  // the frame stays next: room for all of it
        *mux_rc = smp4fms_frm_buffer(o.track, o.next.size, &at, &room);
        if (*mux_rc != 0) return KELOFF_OK;
        rc = d.read_to(o.stream, at, room, o.next);
    }
    o.data = at;
    return rc;
}

// The folder of a path ("." when it names none).
std::string folder_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A fresh file beside `out` (same folder, so the rename stays on one file
// system); "" when none can be made.
std::string temporary_beside(const std::string &out) {
    size_t slash = out.find_last_of('/');
    std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
    std::string tmpl = folder_of(out) + "/." + base + ".keloff-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return "";
    // mkstemp makes it 0600; the finished file gets what any new file gets.
    const mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fd, 0666 & ~mask);
    ::close(fd);
    return name.data();
}

}  // namespace

int remux(const std::string &in, const std::string &in_path, Door &d, const std::string &out_path,
          bool drop_unsupported, bool start_codes) {
    auto say = [&](const std::string &what) { std::fprintf(stderr, "keloff: %s: remux: %s\n", in.c_str(), what.c_str()); };
    auto label = [&](const keloff_stream &s) {
        return "stream " + std::to_string(s.index) + " (" + kind_name(s.kind) + " " + codec_word(s) + ")";
    };
    const char *skipped = drop_unsupported ? " left out: " : " skipped: ";
    auto give_up = [&](size_t n) {
        say("nothing written: " + std::to_string(n) + " stream" + (n == 1 ? "" : "s") +
            " cannot be written (give --drop-unsupported to write the others)");
        return 2;
    };

    // Creating the output truncates it: were it the input (by another name
    // too), the frames still to be read would be gone.
    struct stat si, so;
    if (stat(in_path.c_str(), &si) == 0 && stat(out_path.c_str(), &so) == 0 && si.st_dev == so.st_dev &&
        si.st_ino == so.st_ino) {
        say(out_path + " is the input file; nothing written");
        return 2;
    }

    std::vector<Out> outs;
    const auto &streams = d.streams();
    size_t dropped = 0;
    for (const keloff_stream &s : streams) {
        if (media_type(s) == 0) {
            say(label(s) + skipped + "the MP4 muxer cannot write " + keloff_codec_name(s.codec));
            ++dropped;
            continue;
        }
        Out o;
        o.stream = s.index;
        outs.push_back(o);
    }
    if (outs.empty()) {
        say("no stream the MP4 muxer can write; nothing written");
        return 2;
    }
    if (dropped && !drop_unsupported) return give_up(dropped);

    const std::string tmp = temporary_beside(out_path);
    if (tmp.empty()) {
        say("cannot create a file in " + folder_of(out_path) + ": " + std::strerror(errno));
        return 2;
    }
    keloff_io io;
    keloff_file_io(&io, tmp.c_str());
    int32_t err = 0;
    void *mux = smp4fm_create(&io, nullptr, &err);
    if (!mux) {
        std::remove(tmp.c_str());
        std::fprintf(stderr, "keloff: %s: mp4mux: cannot create the output file: %d (%s)\n", out_path.c_str(),
                     int(err), meaning_mp4mux(err));
        return 2;
    }
    // Every way out from here removes the temporary file unless it became OUT.
    auto abandon = [&](int status) {
        smp4fm_delete(mux);
        std::remove(tmp.c_str());
        return status;
    };
    int status = 0;
    for (Out &o : outs) {
        const keloff_stream &s = streams[o.stream];
        // Any refusal (another length size, a container of start codes)
        // keeps start codes; a failure to open the stream's reader is the
        // first read's to report.
        if (!start_codes && media_type(s) == SCMN_MT_AVC)
            o.lengths = d.set_nal_form(o.stream, KELOFF_NAL_LENGTH4) == KELOFF_OK;
        o.end = d.read_into(o.stream, o.bytes, o.next);
        o.data = o.bytes.data();
        if (o.end != KELOFF_OK) {
            o.done = true;
            if (o.end != KELOFF_END) {
                std::fprintf(stderr, "keloff: %s: %s: stream %u: reading failed with %s\n", in.c_str(), d.name(),
                             o.stream, d.failure(KELOFF_OP_READ, o.end).c_str());
                status = 3;
            }
            continue;
        }
        smp4fm_desc desc{};
        desc.media_type = media_type(s);
        if (s.config) o.config.assign(s.config, s.config + s.config_size);
        if (s.kind == KELOFF_KIND_VIDEO) {
            desc.width = s.width;
            desc.height = s.height;
            desc.depth = 24;
            desc.chunk_capacity = 8 << 20;
            // The frame rate (video timescale = rate x 1000): the container's,
            // else from the first frame's duration.
            uint32_t fps = 0;
            if (s.frame_rate_num && s.frame_rate_den) fps = (s.frame_rate_num + s.frame_rate_den / 2) / s.frame_rate_den;
            if (!fps && o.next.end >= 0 && o.next.end > o.next.time)
                fps = uint32_t((10000000 + (o.next.end - o.next.time) / 2) / (o.next.end - o.next.time));
            desc.frame_rate = fps ? fps : 25;
        } else {
            desc.width = s.sample_rate;
            desc.height = s.bits_per_sample ? s.bits_per_sample : 16;
            desc.depth = s.channels ? s.channels : 1;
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
            say(label(s) + skipped + refusal(s, desc));
            ++dropped;
            o.done = true;
            continue;
        }
        if (o.lengths && smp4fms_set_nal_lengths(o.track, 4) != 0) {
            // Cannot happen to a new AVC track; its frames are in length form.
            say(label(s) + ": the MP4 writer does not take its frames in length form; nothing written");
            return abandon(3);
        }
        // Chunks of a bounded size: the media goes out in writes of about
        // that much while it is still in the cache, the tracks interleave
        // at that grain, and no more of the buffers is ever touched.
        smp4fms_set_chunk_size(o.track, kChunkSize);
        // The edit list's start (priming, the first B-frame pts) is kept.
        if ((s.media_start || s.start_delay) && smp4fms_set_edit(o.track, s.media_start, s.start_delay) != 0)
            say(label(s) + ": its presentation start (edit list) not carried (out of the MP4 writer's range)");
        // What the MP4 writer has no field for is said, not silently lost.
        if (s.kind == KELOFF_KIND_VIDEO && s.rotation)
            say(label(s) + ": rotation " + std::to_string(s.rotation) + " not carried (the MP4 writer has no field for it)");
        if (s.language[0] && std::strcmp(s.language, "und") != 0)
            say(label(s) + ": language " + s.language + " not carried (the MP4 writer has no field for it)");
    }
    if (dropped && !drop_unsupported) return abandon(give_up(dropped));
    bool any_track = false;
    for (const Out &o : outs) any_track |= o.track != nullptr;
    if (!any_track) {
        // The muxer would leave a file without "moov": not an MP4 file.
        bool refused = false;
        for (const Out &o : outs) refused |= o.end == KELOFF_OK;  // had a frame, yet no track
        say(status     ? "nothing written"
            : refused  ? "no stream was accepted by the MP4 muxer; nothing written to " + out_path
                       : "no stream has a frame; nothing written to " + out_path);
        return abandon(status ? status : 2);
    }
    {
        std::string names;
        for (const Tag &t : d.tags()) names += (names.empty() ? "" : ", ") + t.name;
        if (!names.empty()) say("tags not carried (the MP4 writer writes none): " + names);
    }
    // Progress only on a terminal, a few updates a second.
    const int64_t duration = d.info().duration > 0 ? d.info().duration : 0;
    const bool progress = duration > 0 && isatty(STDERR_FILENO);
    auto last = std::chrono::steady_clock::now();
    bool shown = false;
    uint64_t frames = 0;
    auto refused = [&](Out &o, int32_t rc) {
        std::fprintf(stderr, "keloff: %s: mp4mux: stream %u: the muxer refused a frame with %d (%s)\n", in.c_str(),
                     o.stream, int(rc), meaning_mp4mux(rc));
        status = 3;
        o.done = true;
    };
    for (;;) {
        Out *pick = nullptr;
        for (Out &o : outs)
            if (!o.done && (!pick || o.next.time < pick->next.time)) pick = &o;
        if (!pick) break;
        uint64_t t = uint64_t(pick->next.time < 0 ? 0 : pick->next.time);
        // The composition offset where the source has one (B-frames keep
        // their presentation times).
        // (an offset past the 64-bit range is none).
        int64_t cto = 0;
        const keloff_frame &f = pick->next;
        if ((f.flags & KELOFF_FRAME_PTS) && __builtin_sub_overflow(f.pts, f.time, &cto)) cto = 0;
        // A frame whose container does not tell is taken as a key frame.
        const bool key = (f.flags & KELOFF_FRAME_KEY_UNKNOWN) || (f.flags & KELOFF_FRAME_KEY);
        int rc = smp4fms_put_frm_cto(pick->track, pick->data, f.size, &t, key ? 1 : 0, cto);
        if (rc != 0) {
            refused(*pick, rc);
            continue;
        }
        ++frames;
        if (progress) {
            auto now = std::chrono::steady_clock::now();
            if (now - last >= std::chrono::milliseconds(250)) {
                last = now;
                shown = true;
                std::fprintf(stderr, "\rremux: %.1f s of %.1f s", double(pick->next.time) / 1e7, double(duration) / 1e7);
            }
        }
        int32_t mux_rc = 0;
        pick->end = read_in_place(d, *pick, &mux_rc);
        if (mux_rc != 0) {
            refused(*pick, mux_rc);
            continue;
        }
        if (pick->end != KELOFF_OK) {
            pick->done = true;
            if (pick->end != KELOFF_END) {
                std::fprintf(stderr, "keloff: %s: %s: stream %u: reading failed with %s\n", in.c_str(), d.name(),
                             pick->stream, d.failure(KELOFF_OP_READ, pick->end).c_str());
                status = 3;
            }
        }
    }
    if (shown) std::fprintf(stderr, "\n");
    if (status != 0) {
        say("nothing written to " + out_path);
        return abandon(status);
    }
    if (int32_t rc = smp4fm_finish(mux); rc != 0) {
        std::fprintf(stderr, "keloff: %s: mp4mux: finishing the file failed with %d (%s)\n", in.c_str(), int(rc),
                     meaning_mp4mux(rc));
        say("nothing written to " + out_path);
        return abandon(3);
    }
    smp4fm_delete(mux);
    if (std::rename(tmp.c_str(), out_path.c_str()) != 0) {
        say("cannot rename the finished file to " + out_path + ": " + std::strerror(errno));
        std::remove(tmp.c_str());
        return 2;
    }
    size_t tracks = 0;
    for (const Out &o : outs) tracks += o.track != nullptr;
    std::printf("%s: %llu frames in %zu track%s written to %s\n", in.c_str(), (unsigned long long)frames, tracks,
                tracks == 1 ? "" : "s", out_path.c_str());
    return 0;
}

}  // namespace tool
