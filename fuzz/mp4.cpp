// Bytes -> create, the tag queries, every track: the information queries
// (frame counts, edit lists, encryption facts), the format, the key-frame
// table, the size query, every frame with its composition offset and key
// flag; delete. Seeks and small buffers are fuzz/mp4_seek.cpp (reading every
// frame again after each was what made one target slow).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keloff_mp4.h"
#include "tests/support/memio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt::MemIo mem(std::vector<uint8_t>(data, data + size));
    smp4fd_info info;
    int32_t err = 0;
    void *file = smp4fd_create(mem.io(), nullptr, &info, &err);
    if (!file) return 0;
    static uint8_t buf[1 << 16];
    smp4fd_qortag q;
    smp4fd_get_info_qortag(file, &q);
    uint32_t raw;
    smp4fd_get_capture_fps(file, &raw);
    keloff_text loc;
    smp4fd_get_location(file, &loc);
    uint32_t udta = 0;
    if (smp4fd_get_udta(file, nullptr, &udta) == 0 && udta <= sizeof buf) smp4fd_get_udta(file, buf, &udta);
    for (uint32_t t = 0; t < info.stream_count; ++t) {
        smp4fd_vid_info v;
        smp4fd_aud_info a;
        smp4fd_txt_info x;
        smp4fd_get_info_vid(file, int32_t(t), &v);
        smp4fd_get_info_aud(file, int32_t(t), &a);
        smp4fd_get_info_txt(file, int32_t(t), &x);
        uint64_t frames;
        smp4fd_get_frame_count(file, int32_t(t), &frames);
        smp4fd_edit edit;
        smp4fd_get_edit(file, int32_t(t), &edit);
        smp4fd_encryption enc;
        smp4fd_get_encryption(file, int32_t(t), &enc);
        uint32_t fsize = 0;
        if (smp4fd_get_format(file, int32_t(t), nullptr, &fsize) == 0 && fsize <= sizeof buf)
            smp4fd_get_format(file, int32_t(t), buf, &fsize);
        uint32_t bytes = 0, count = 0;
        if (smp4fd_get_idx_table(file, int32_t(t), nullptr, 0, &bytes, &count) == 0 && bytes <= sizeof buf)
            smp4fd_get_idx_table(file, int32_t(t), reinterpret_cast<keloff_idx *>(buf), sizeof buf, &bytes, &count);
        void *s = smp4fds_open(file, int32_t(t), &err);
        if (!s) continue;
        uint32_t n;
        int64_t time, end;
        smp4fds_get_frm(s, nullptr, 0, &n, &time, &end);
        // Odd tracks through the kept read (one pass into the buffer).
        auto get = t % 2 ? smp4fds_get_frm_keep : smp4fds_get_frm;
        // Every third track's NAL units as stored.
        if (t % 3 == 2) smp4fds_set_nal_stored(s, 1, nullptr);
        for (int i = 0; i < 20000; ++i) {
            int32_t rc = get(s, buf, sizeof buf, &n, &time, &end);
            int64_t cto;
            smp4fds_get_cto(s, &cto);
            int32_t key;
            smp4fds_get_key(s, &key);
            if (rc == 1 || rc == -1) break;
        }
        smp4fds_stts_gettime(s, 3, &time);
        smp4fds_close(s);
    }
    smp4fd_delete(file);
    return 0;
}
