// Bytes -> create (RealMedia or bare RealAudio), every stream: every frame
// with size queries and two capacities, seeks in every mode, the index
// table; delete. Inputs starting with '~' exercise the seek crawl (below).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "keloff_rm.h"
#include "tests/support/memio.h"

namespace {

void put(std::vector<uint8_t> &v, uint32_t x, int n) {
    for (int i = n - 1; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}
void chunk(std::vector<uint8_t> &out, const char *id, const std::vector<uint8_t> &body) {
    out.insert(out.end(), id, id + 4);
    put(out, uint32_t(8 + body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
}

// Inputs starting with '~': the rest repeated as the DATA packets of a file
// with a RealVideo stream (0) and a plain audio stream (1) and no index,
// long enough for the seek crawl to bisect and resynchronise on whatever
// the bytes hold; seeks in every mode, a frame after each, before and after
// the key-frame table.
void crawl(const uint8_t *data, size_t size) {
    std::vector<uint8_t> file;
    chunk(file, ".RMF", {0, 0, 0, 0, 0, 0, 0, 0, 0, 3});
    std::vector<uint8_t> vido;
    put(vido, 34, 4);
    for (const char *p = "VIDORV20"; *p; ++p) vido.push_back(uint8_t(*p));
    for (uint32_t v : {64u, 48u, 12u, 0u, 0u}) put(vido, v, 2);
    put(vido, 10 << 16, 4);
    put(vido, 8, 4);
    put(vido, 0, 4);
    for (int stream = 0; stream < 2; ++stream) {
        std::vector<uint8_t> m;
        put(m, 0, 2);
        put(m, uint32_t(stream), 2);
        m.insert(m.end(), 28, 0);
        const char *mime = stream ? "audio/x-unknown" : "video/x-pn-realvideo";
        m.push_back(0);
        m.push_back(uint8_t(std::strlen(mime)));
        m.insert(m.end(), mime, mime + std::strlen(mime));
        const std::vector<uint8_t> tsd = stream ? std::vector<uint8_t>{} : vido;
        put(m, uint32_t(tsd.size()), 4);
        m.insert(m.end(), tsd.begin(), tsd.end());
        chunk(file, "MDPR", m);
    }
    std::vector<uint8_t> body;
    put(body, 0, 2);
    put(body, 0, 4);
    put(body, 0, 4);
    while (body.size() < (size_t(3) << 15)) body.insert(body.end(), data, data + size);
    chunk(file, "DATA", body);
    kt::MemIo mem(file);
    srmfd_info info;
    int32_t err;
    void *h = srmfd_create(mem.io(), nullptr, &info, &err);
    if (!h) return;
    static std::vector<uint8_t> buf(1 << 20);
    for (uint32_t i = 0; i < info.stream_count; ++i) {
        void *s = srmfds_open(h, int32_t(i), &err);
        if (!s) continue;
        uint32_t len;
        int64_t t, e;
        // The seeks crawl, then (video, when the scan of the packet headers
        // gave a table) choose from that table.
        for (int round = 0; round < 2; ++round) {
            for (int32_t mode = 0; mode < 4; ++mode) {
                int64_t target = mode == 3 ? int64_t(1) << 40 : int64_t(40000000) * (mode + 1);
                if (srmfds_seek(s, &target, &t, mode) == 0)
                    srmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e);
                if (mode == 1 || mode == 2) srmfds_seek(s, nullptr, &t, mode);
            }
            uint32_t bytes = 0, count = 0;
            if (round > 0 || srmfds_get_idx_table(s, nullptr, 0, &bytes, &count) != 0 || bytes > buf.size()) break;
            srmfds_get_idx_table(s, reinterpret_cast<keloff_idx *>(buf.data()), bytes, &bytes, &count);
        }
        srmfds_close(s);
    }
    srmfd_delete(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 && data[0] == '~') {
        crawl(data + 1, size - 1);
        return 0;
    }
    kt::MemIo mem(std::vector<uint8_t>(data, data + size));
    srmfd_info info;
    int32_t err;
    void *h = srmfd_create(mem.io(), nullptr, &info, &err);
    if (!h) return 0;
    static std::vector<uint8_t> buf(1 << 20);
    uint32_t len;
    int64_t t, e;
    for (uint32_t i = 0; i < info.stream_count; ++i) {
        uint32_t cfg = 0;
        srmfd_get_format(h, int32_t(i), nullptr, &cfg);
        srmfd_vid_info v;
        srmfd_aud_info a;
        srmfd_get_info_vid(h, int32_t(i), &v);
        srmfd_get_info_aud(h, int32_t(i), &a);
        void *s = srmfds_open(h, int32_t(i), &err);
        if (!s) continue;
        for (uint32_t cap : {uint32_t(buf.size()), 64u}) {
            int64_t zero = 0;
            srmfds_seek(s, &zero, &t, 0);
            for (int k = 0; k < 3000; ++k) {
                int32_t rc = srmfds_get_frm(s, nullptr, 0, &len, &t, &e);
                if (rc == 0) rc = srmfds_get_frm(s, buf.data(), cap, &len, &t, &e);
                // A frame that did not fit stays next: take it with the whole buffer.
                if (rc == -8) rc = srmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e);
                if (rc == 1 || rc == -4 || rc == -1) break;
            }
        }
        for (int32_t mode = 0; mode < 5; ++mode) {
            for (int64_t target : {int64_t(1), int64_t(5000000), int64_t(info.duration / 2 + 1), INT64_MAX}) {
                srmfds_seek(s, &target, &t, mode);
                srmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e);
            }
            srmfds_seek(s, nullptr, &t, mode);
            srmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e);
        }
        uint32_t bytes = 0, count = 0;
        if (srmfds_get_idx_table(s, nullptr, 0, &bytes, &count) == 0 && bytes <= buf.size())
            srmfds_get_idx_table(s, reinterpret_cast<keloff_idx *>(buf.data()), bytes, &bytes, &count);
        srmfd_get_searchidx(s, 0, 5000000);
        srmfds_close(s);
        srmfd_get_idx_table(h, int32_t(i), nullptr, 0, &bytes, &count);
    }
    srmfd_delete(h);
    return 0;
}
