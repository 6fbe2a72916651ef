// Bytes -> the format-independent door: detection, every stream read with a
// buffer that grows on demand (a frame that does not fit must stay next),
// seeks in every mode between reads, the key-frame table, the properties
// and tag names, the structure diagnosis; close. Every other H.264/HEVC
// stream is read as stored (KELOFF_NAL_LENGTH4) where the door takes it, beside
// a second open of the file read in start-code form with the same seeks:
// while both read, the stored frame turned into start codes is the other,
// and once switched back to start codes part way, the frames are equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/nal.h"
#include "keloff.h"
#include "tests/support/memio.h"

namespace {

// The next frame into buf (grown on demand, at most 64 MiB): the read's code.
int32_t read_grown(keloff_file *f, uint32_t s, std::vector<uint8_t> &buf, keloff_frame &fr) {
    for (;;) {
        int32_t rc = keloff_read(f, s, buf.data(), uint32_t(buf.size()), &fr);
        if (rc != KELOFF_E_SMALL_BUFFER) return rc;
        if (fr.size <= buf.size()) std::abort();  // it said the frame does not fit
        if (fr.size > (64u << 20)) return rc;
        buf.resize(fr.size);
    }
}

// Stream s of f as stored beside g in start-code form, the same seeks on
// both, until either ends or fails (their codes may differ there: a sample
// cut short is missing bytes as stored, a failed read converted).
void compare_forms(keloff_file *f, keloff_file *g, uint32_t s, int64_t duration) {
    std::vector<uint8_t> a(64), b(64), conv;
    bool stored = true;
    for (int i = 0; i < 5000; ++i) {
        if (i % 11 == 5 && i < 120) {
            int64_t r1 = 0, r2 = 0;
            const int64_t t = duration > 0 ? duration / (1 + i % 4) : i;
            if (keloff_seek(f, s, t, i % 4, &r1) != keloff_seek(g, s, t, i % 4, &r2) || r1 != r2) std::abort();
        }
        if (i == 40) {
            if (keloff_set_nal_form(f, s, KELOFF_NAL_START_CODES) != KELOFF_OK) std::abort();
            stored = false;
        }
        keloff_frame x, y;
        const int32_t rx = read_grown(f, s, a, x), ry = read_grown(g, s, b, y);
        if (rx != KELOFF_OK || ry != KELOFF_OK) return;
        if (x.time != y.time || x.pts != y.pts || x.end != y.end || x.flags != y.flags) std::abort();
        if (stored) {
            // Never larger than converted; the door refused a cut length field.
            size_t n = 0;
            if (x.size > y.size) std::abort();
            if (kl::nal::length_prefixed(a.data(), x.size, 4, nullptr, 0, &n) != kl::Status::ok) std::abort();
            conv.resize(n);
            kl::nal::length_prefixed(a.data(), x.size, 4, conv.data(), conv.size(), &n);
            if (n != y.size || (n && std::memcmp(conv.data(), b.data(), n) != 0)) std::abort();
        } else if (x.size != y.size || (x.size && std::memcmp(a.data(), b.data(), x.size) != 0)) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt::MemIo mem(std::vector<uint8_t>(data, data + size));
    char said[128];
    keloff_diagnose(mem.io(), KELOFF_FORMAT_MP4, said, sizeof said);
    if (std::strlen(said) >= sizeof said) std::abort();
    int32_t err = 0;
    keloff_file *f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, &err);
    if (!f) return 0;
    keloff_info info;
    keloff_get_info(f, &info);
    for (uint32_t i = 0; i < info.property_count; ++i) {
        keloff_property p;
        if (keloff_property_at(f, i, &p) != KELOFF_OK || !p.name || !p.value || !p.value[0]) std::abort();
    }
    for (uint32_t i = 0; i < KELOFF_TAG_NUMBERS; ++i)
        if (!keloff_tag_number_name(f, i)) std::abort();
    std::vector<uint8_t> buf(64);
    for (uint32_t s = 0; s < info.stream_count; ++s) {
        keloff_stream st;
        keloff_stream_info(f, s, &st);
        // As stored on every other stream (which ones with the input's size).
        const int32_t rc = (s + size) % 2 ? keloff_set_nal_form(f, s, KELOFF_NAL_LENGTH4) : KELOFF_E_UNSUPPORTED;
        if (rc == KELOFF_OK) {
            if (st.codec != KELOFF_CODEC_H264 && st.codec != KELOFF_CODEC_HEVC) std::abort();
            kt::MemIo other(mem.data);
            keloff_file *g = keloff_open_io(other.io(), KELOFF_FORMAT_UNKNOWN, &err);
            if (!g) std::abort();  // it opened once
            compare_forms(f, g, s, info.duration);
            keloff_close(g);
            continue;
        }
        uint32_t count = 0;
        if (keloff_index(f, s, nullptr, 0, &count) == KELOFF_OK && count < 100000) {
            std::vector<keloff_idx> idx(count + 1);
            keloff_index(f, s, idx.data(), count + 1, &count);
        }
        for (int i = 0; i < 5000; ++i) {
            if (i % 11 == 5 && i < 120) {
                int64_t reached = 0;
                keloff_seek(f, s, info.duration > 0 ? info.duration / (1 + i % 4) : i, i % 4, &reached);
            }
            keloff_frame fr;
            int32_t rc = keloff_read(f, s, buf.data(), uint32_t(buf.size()), &fr);
            if (rc == KELOFF_E_SMALL_BUFFER) {
                if (fr.size <= buf.size()) std::abort();  // it said the frame does not fit
                if (fr.size > (64u << 20)) break;
                buf.resize(fr.size);
                continue;
            }
            if (rc != KELOFF_OK) break;
        }
    }
    keloff_close(f);
    if (mem.open_handles() != 0) std::abort();
    return 0;
}
