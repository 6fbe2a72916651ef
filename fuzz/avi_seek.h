// The AVI seek fuzzing of fuzz/avi_seek.cpp and fuzz/avi_scan.cpp: create in
// each index mode given; on every stream, seeks in every mode (absolute and
// relative, the four modes and a bad one, to targets across the duration and
// beyond it) between frame reads, and the key-frame table after them; delete.
// kept_digest: what a stream gives after its key-frame table was asked of the
// file, as the door does at its open, against the same without.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "keloff_avi.h"
#include "tests/support/memio.h"

inline int seek_in_modes(const uint8_t *data, size_t size, std::initializer_list<uint32_t> modes) {
    static std::vector<uint8_t> buf(1 << 20);
    for (uint32_t mode : modes) {
        kt::MemIo mem(std::vector<uint8_t>(data, data + size));
        savid_info info;
        int32_t err;
        void *h = savid_create(mem.io(), &mode, &info, &err);
        if (!h) continue;
        for (uint32_t i = 0; i < info.stream_count; ++i) {
            void *s = savids_open(h, i, &err);
            if (!s) continue;
            uint32_t len, bytes, count;
            int64_t a = 0, b;
            // A few frames, then seeks from where the reading stands.
            for (int n = 0; n < 120; ++n) {
                if (savids_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &a, &b) != 0) break;
                if (n % 40 == 10) {
                    int64_t t = a / 2;
                    savids_seek(s, &t, &b, n % 4);
                    savids_seek(s, nullptr, &b, 1 + n % 2);
                }
            }
            int64_t targets[] = {0, 1, int64_t(info.duration / 2), int64_t(info.duration), INT64_MAX, -5};
            for (int64_t t : targets)
                for (int m = 0; m < 5; ++m) {
                    mem.clear_log();  // the record's call log is not what is fuzzed
                    savids_seek(s, &t, &a, m);
                    savids_get_frm(s, m & 1 ? nullptr : buf.data(), m & 1 ? 0 : uint32_t(buf.size()), &len, &a, &b);
                }
            if (savids_get_idx_table(s, nullptr, 0, &bytes, &count) == 0 && bytes <= buf.size())
                savids_get_idx_table(s, reinterpret_cast<keloff_idx *>(buf.data()), uint32_t(buf.size()), &bytes,
                                     &count);
            savids_close(s);
        }
        savid_delete(h);
    }
    return 0;
}

// A digest of what every stream gives to: the stream opened, its key-frame
// table, seeks in modes 0-3 each followed by a frame, the average key-frame
// interval, its video record and its dump. door: before that, as the door
// does at its open, the table is asked of the file (through the stream opened
// for the purpose: one that walked its whole index keeps its table for the
// next query), which may change nothing of what the stream gives then.
// Without door no stream is opened twice, so nothing is kept.
inline uint64_t kept_digest(const uint8_t *data, size_t size, uint32_t mode, bool door) {
    static std::vector<uint8_t> buf(1 << 20);
    uint64_t d = 1469598103934665603ull;
    auto mix = [&d](const void *p, size_t n) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        for (size_t k = 0; k < n; ++k) d = (d ^ b[k]) * 1099511628211ull;
    };
    auto num = [&mix](int64_t v) { mix(&v, sizeof v); };
    kt::MemIo mem(std::vector<uint8_t>(data, data + size));
    savid_info info;
    int32_t err;
    void *h = savid_create(mem.io(), &mode, &info, &err);
    if (!h) return 0;
    for (uint32_t i = 0; i < info.stream_count; ++i) {
        uint32_t len = 0, bytes = 0, count = 0;
        int64_t a = 0, b = 0;
        if (door) savid_get_idx_table(h, i, nullptr, 0, &bytes, &count);
        void *s = savids_open(h, i, &err);
        num(err);
        if (!s) continue;
        int32_t rc = savids_get_idx_table(s, nullptr, 0, &bytes, &count);
        num(rc);
        if (rc == 0 && bytes <= buf.size()) {
            num(savids_get_idx_table(s, reinterpret_cast<keloff_idx *>(buf.data()), uint32_t(buf.size()), &bytes, &count));
            num(count);
            mix(buf.data(), bytes);
        }
        for (int64_t t : {int64_t(info.duration / 2), int64_t(info.duration), int64_t(info.duration / 5), int64_t(1)})
            for (int m = 0; m < 4; ++m) {
                mem.clear_log();  // the record's call log is not what is fuzzed
                num(savids_seek(s, &t, &a, m));
                num(a);
                num(savids_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &a, &b));
                num(len);
                num(a);
            }
        uint64_t avg = 0;
        num(savids_get_keyfrm_avg_interval(s, &avg));
        num(int64_t(avg));
        savid_vid_info v;
        std::memset(&v, 0, sizeof v);
        num(savids_get_info_vid(s, &v));
        num(v.buffer_size);
        rc = savids_dump(s, buf.data(), &len, uint32_t(buf.size()));
        num(rc);
        if (rc == 0) mix(buf.data(), len);
        savids_close(s);
    }
    savid_delete(h);
    return d;
}
