// The box writer: the "moov" tree with every payload, the sample
// descriptions and their codec configuration boxes. Each box is written as
// a header for its payload size (found by writing the payload into a
// counting sink first) and then the payload; writes are buffered.
#include <cstring>

#include "core/alloc.h"
#include "core/fourcc.h"
#include "formats/mp4mux/context.h"

namespace kl::mp4mux {

bool write_bytes(File &f, const void *p, uint64_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        int32_t part = n > 0x40000000 ? 0x40000000 : int32_t(n);
        if (!f.write_exact(b, part)) return false;
        b += part;
        n -= uint64_t(part);
    }
    return true;
}

namespace {

// Counts bytes, or (with a file and a buffer) writes them through the
// buffer. Counting sinks are small: sizes are measured recursively.
class Out {
public:
    Out() = default;
    Out(File *f, uint8_t *buf, size_t cap) : f_(f), buf_(buf), cap_(cap) {}
    ~Out() { flush(); }
    bool ok() const { return ok_; }
    bool counting() const { return f_ == nullptr; }
    uint64_t count() const { return n_; }
    void count_more(uint64_t n) { n_ += n; }
    void put(const void *p, size_t len) {
        n_ += len;
        if (!f_ || !ok_) return;
        if (len < cap_ - used_) {  // the common case: room to spare
            std::memcpy(buf_ + used_, p, len);
            used_ += len;
            return;
        }
        const auto *b = static_cast<const uint8_t *>(p);
        while (len > 0) {
            size_t take = cap_ - used_ < len ? cap_ - used_ : len;
            std::memcpy(buf_ + used_, b, take);
            used_ += take;
            b += take;
            len -= take;
            if (used_ == cap_) flush();
        }
    }
    bool flush() {
        if (f_ && ok_ && used_) ok_ = write_bytes(*f_, buf_, used_);
        used_ = 0;
        return ok_;
    }
    void fail() { ok_ = false; }
    // n bytes of 32-bit words in host order (n a multiple of 4), written
    // big-endian: a block of table records goes in with one loop.
    void words(const uint8_t *src, size_t n) {
        n_ += n;
        if (!f_ || !ok_) return;
        while (n > 0) {
            if (cap_ - used_ < 4) flush();
            size_t take = (cap_ - used_) & ~size_t(3);
            if (take > n) take = n;
            uint8_t *out = buf_ + used_;
            for (size_t i = 0; i < take; i += 4) {
                uint32_t v;
                std::memcpy(&v, src + i, 4);
                const uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
                std::memcpy(out + i, be, 4);
            }
            used_ += take;
            src += take;
            n -= take;
            if (used_ == cap_) flush();
        }
    }
    void u8(uint32_t v) { uint8_t b = uint8_t(v); put(&b, 1); }
    void u16(uint32_t v) {
        uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        put(b, 2);
    }
    void u24(uint32_t v) {
        uint8_t b[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        put(b, 3);
    }
    void u32(uint32_t v) {
        uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        put(b, 4);
    }
    void u64(uint64_t v) {
        u32(uint32_t(v >> 32));
        u32(uint32_t(v));
    }
    void type(const char *t) { put(t, 4); }
    void zeros(size_t n) {
        static const uint8_t z[32] = {};
        while (n) {
            size_t k = n < 32 ? n : 32;
            put(z, k);
            n -= k;
        }
    }

private:
    File *f_ = nullptr;
    uint8_t *buf_ = nullptr;
    size_t cap_ = 0;
    bool ok_ = true;
    uint64_t n_ = 0;
    size_t used_ = 0;
};

// Payloads are callables Out& -> void; templates keep them allocation-free.
template <class Payload>
uint64_t measure(const Payload &p) {
    Out c;
    p(c);
    return c.count();
}

// One box: header (32- or 64-bit size, full box version/flags), payload.
// A counting sink counts the payload once and then the header it needs, so
// measuring a tree costs one walk of it.
template <class Payload>
void box(Out &o, const char *type, bool full, uint32_t version_flags, const Payload &payload) {
    if (o.counting()) {
        const uint64_t start = o.count();
        payload(o);
        const uint64_t header = 8 + (full ? 4 : 0);
        o.count_more(header + (o.count() - start + header > 0xFFFFFFFFu ? 8 : 0));
        return;
    }
    uint64_t n = measure(payload);
    uint64_t total = n + 8 + (full ? 4 : 0);
    if (total > 0xFFFFFFFFu) {
        o.u32(1);
        o.type(type);
        o.u64(total + 8);
    } else {
        o.u32(uint32_t(total));
        o.type(type);
    }
    if (full) o.u32(version_flags);
    payload(o);
}

void matrix(Out &o, uint32_t rotation) {
    const uint32_t one = 0x10000, minus = 0xFFFF0000u, w = 0x40000000;
    uint32_t m[9] = {one, 0, 0, 0, one, 0, 0, 0, w};
    if (rotation == 90) m[0] = 0, m[1] = one, m[3] = minus, m[4] = 0;
    if (rotation == 180) m[0] = minus, m[4] = minus;
    if (rotation == 270) m[0] = 0, m[1] = minus, m[3] = one, m[4] = 0;
    for (uint32_t v : m) o.u32(v);
}

template <class F>
void each(List &l, F fn) {
    keloff_mblk_block *b = l.first;
    for (uint32_t n = 0; b && n < l.blocks; ++n, b = b->next)
        for (uint32_t i = 0; i < b->count; ++i) fn(mblk::record(b, i, l.record_size));
}

// A table's entries, `bytes` each in the file: a counting sink adds their
// size without a walk (every enclosing box measures its payload, so a walk
// there would run once per nesting level).
template <class F>
void entries(Out &x, List &l, uint32_t bytes, F fn) {
    if (x.counting())
        x.count_more(uint64_t(l.total) * bytes);
    else
        each(l, fn);
}

// A table whose records are 32-bit fields, each written big-endian in
// record order: block by block.
void words_table(Out &x, List &l) {
    if (x.counting()) {
        x.count_more(uint64_t(l.total) * l.record_size);
        return;
    }
    keloff_mblk_block *b = l.first;
    for (uint32_t n = 0; b && n < l.blocks; ++n, b = b->next)
        x.words(mblk::records(b), size_t(b->count) * l.record_size);
}

// The bytes of a parameter set without the start code it was given with.
void strip_start_code(const uint8_t *&p, uint32_t &n) {
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) p += 4, n -= 4;
    else if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) p += 3, n -= 3;
}

int length_groups(uint32_t len) {
    int groups = 1;
    while (groups < 4 && (len >> (7 * groups)) != 0) ++groups;
    return groups;
}

void descriptor_length(Out &o, uint32_t len) {
    for (int g = length_groups(len) - 1; g >= 0; --g) o.u8(((len >> (7 * g)) & 0x7F) | (g ? 0x80 : 0));
}

template <class Payload>
void descriptor(Out &o, uint8_t tag, const Payload &body) {
    if (o.counting()) {
        const uint64_t start = o.count();
        body(o);
        o.count_more(1 + uint64_t(length_groups(uint32_t(o.count() - start))));
        return;
    }
    uint64_t n = measure(body);
    o.u8(tag);
    descriptor_length(o, uint32_t(n));
    body(o);
}

struct Row {
    uint32_t code;
    const char *entry, *config;
};
constexpr Row kRows[] = {{103, "s263", "d263"}, {104, "avc1", "avcC"}, {102, "mp4v", "esds"},
                         {306, "mp4a", "esds"}, {305, "mp4a", "esds"}, {321, "sevc", "devc"},
                         {311, "sqcp", "dqcp"}, {309, "samr", "damr"}, {310, "sawb", "damr"}};

const Row *row_of(uint32_t code) {
    for (const Row &r : kRows)
        if (r.code == code) return &r;
    return nullptr;
}

void config_box(Out &o, const Track &t, const Row &r) {
    const smp4fm_desc &d = t.desc;
    auto is = [&](const char *c) { return std::strcmp(r.config, c) == 0; };
    if (is("avcC")) {
        box(o, "avcC", false, 0, [&](Out &b) {
            // Profile, compatibility and level follow the NAL header of the
            // first SPS (bytes 5 to 7 of a buffer with a 4-byte start code);
            // an open accepts only first SPS buffers of 8 bytes or more.
            const uint8_t *sps0 = d.sps[0];
            uint32_t sps0_len = d.sps_len[0];
            strip_start_code(sps0, sps0_len);
            b.u8(1);
            b.u8(sps0[1]);
            b.u8(sps0[2]);
            b.u8(sps0[3]);
            b.u8(0xFF);
            b.u8(0xE0 | d.sps_count);
            for (uint32_t i = 0; i < d.sps_count; ++i) {
                const uint8_t *p = d.sps[i];
                uint32_t n = d.sps_len[i];
                strip_start_code(p, n);
                b.u16(n);
                b.put(p, n);
            }
            b.u8(d.pps_count);
            for (uint32_t i = 0; i < d.pps_count; ++i) {
                const uint8_t *p = d.pps[i];
                uint32_t n = d.pps_len[i];
                strip_start_code(p, n);
                b.u16(n);
                b.put(p, n);
            }
        });
    } else if (is("esds")) {
        uint32_t oti = d.media_type == 102 ? 0x20 : d.media_type == 306 ? 0x40 : d.media_type == 305 ? 0x6B : 0x21;
        box(o, "esds", true, 0, [&](Out &b) {
            descriptor(b, 3, [&](Out &es) {
                es.u16(1);
                es.u8(0);
                descriptor(es, 4, [&](Out &dc) {
                    dc.u8(oti);
                    dc.u8(t.handler == fcc("vide") ? 0x11 : 0x15);
                    // bufferSizeDB is 24 bits wide: the largest frame, at most 0xFFFFFF.
                    dc.u24(t.buffer_size > 0xFFFFFFu ? 0xFFFFFFu : t.buffer_size);
                    dc.u32(t.max_bitrate);
                    dc.u32(t.avg_bitrate);
                    if (d.config_len > 0) descriptor(dc, 5, [&](Out &ds) { ds.put(d.config, d.config_len); });
                });
                descriptor(es, 6, [&](Out &sl) { sl.u8(2); });
            });
        });
    } else if (is("d263")) {
        box(o, "d263", false, 0, [&](Out &b) {
            b.u32(0);
            b.u8(0);
            b.u8(d.level);
            b.u8(d.profile);
        });
    } else if (is("damr")) {
        box(o, "damr", false, 0, [&](Out &b) {
            b.u32(0);
            b.u8(0);
            b.u16(0x81FF);
            b.u8(0);
            b.u8(1);
        });
    } else {  // dqcp, devc
        box(o, r.config, false, 0, [&](Out &b) {
            b.u32(0);
            b.u8(0);
            b.u8(1);
        });
    }
}

void stsd(Out &o, Track &t) {
    const Row *r = row_of(t.desc.media_type);
    if (!r) return o.fail();
    const smp4fm_desc &d = t.desc;
    box(o, "stsd", true, 0, [&](Out &b) {
        b.u32(1);
        box(b, r->entry, false, 0, [&](Out &e) {
            e.zeros(6);
            e.u16(1);
            if (t.handler == fcc("vide")) {
                e.u16(0);
                e.u16(0);
                e.zeros(12);
                e.u16(d.width);
                e.u16(d.height);
                e.u32(0x00480000);
                e.u32(0x00480000);
                e.u32(0);
                e.u16(1);
                e.zeros(32);
                e.u16(d.depth);
                e.u16(0xFFFF);
            } else {
                e.zeros(8);
                e.u16(d.depth ? d.depth & 0xFFFF : 1);
                e.u16(d.height);
                e.u16(0);
                e.u16(0);
                e.u32(d.width << 16);
            }
            config_box(e, t, *r);
        });
    });
}

// Table entries that finishing will still add (the open time-to-sample
// run, the buffered chunk and its sample-to-chunk run), counted by
// smp4fm_status; zero when the file is written.
struct Pending {
    uint32_t stts = 0, stsc = 0, chunks = 0, ctts = 0;
    uint64_t chunk_offset = 0;  // where the buffered chunk will go
};

void stbl(Out &o, Track &t, const Pending &p) {
    box(o, "stbl", false, 0, [&](Out &b) {
        stsd(b, t);
        box(b, "stts", true, 0, [&](Out &x) {
            x.u32(t.stts.total + p.stts);
            x.zeros(8 * size_t(p.stts));
            words_table(x, t.stts);
        });
        if (t.has_cts)  // version 1 when an offset is negative
            box(b, "ctts", true, t.cts_negative ? 0x01000000u : 0, [&](Out &x) {
                x.u32(t.ctts.total + p.ctts);
                words_table(x, t.ctts);
                x.zeros(8 * size_t(p.ctts));
            });
        box(b, "stsz", true, 0, [&](Out &x) {
            if (t.sizes.total) {
                x.u32(0);
                x.u32(t.sizes.total);
                words_table(x, t.sizes);
            } else {
                x.u32(t.last_size);
                x.u32(0);
            }
        });
        box(b, "stsc", true, 0, [&](Out &x) {
            x.u32(t.stsc.total + p.stsc);
            x.zeros(12 * size_t(p.stsc));
            words_table(x, t.stsc);
        });
        uint64_t last = t.last_chunk_offset;
        if (p.chunks) last = p.chunk_offset;
        const bool wide = last > 0xFFFFFFFFu;
        box(b, wide ? "co64" : "stco", true, 0, [&](Out &x) {
            x.u32(t.offsets.total + p.chunks);
            x.zeros((wide ? 8 : 4) * size_t(p.chunks));
            entries(x, t.offsets, wide ? 8 : 4, [&](const uint8_t *r) {
                uint64_t v;
                std::memcpy(&v, r, 8);
                wide ? x.u64(v) : x.u32(uint32_t(v));
            });
        });
        if (t.handler == fcc("vide"))
            box(b, "stss", true, 0, [&](Out &x) {
                x.u32(t.sync.total);
                words_table(x, t.sync);
            });
    });
}

void trak(Out &o, Muxer &m, Track &t, const Pending &p) {
    const bool video = t.handler == fcc("vide");
    box(o, "trak", false, 0, [&](Out &b) {
        box(b, "tkhd", true, 1, [&](Out &x) {
            x.u32(0);
            x.u32(0);
            x.u32(t.track_id);
            x.u32(0);
            x.u32(smp4fm_time_to_millisec(t.duration));
            x.zeros(8);
            x.u16(0);
            x.u16(0);
            x.u16(video ? 0 : 0x0100);
            x.u16(0);
            matrix(x, video ? m.rotation : 0);
            x.u32(video ? t.desc.width << 16 : 0);
            x.u32(video ? t.desc.height << 16 : 0);
        });
        // Where presentation starts: an empty edit for a delay, then the
        // media from its start time to its end (movie milliseconds).
        if (t.edit_media_start || t.edit_delay)
            box(b, "edts", false, 0, [&](Out &e) {
                box(e, "elst", true, 0, [&](Out &x) {
                    x.u32(t.edit_delay ? 2 : 1);
                    if (t.edit_delay) {
                        x.u32(smp4fm_time_to_millisec(t.edit_delay));
                        x.u32(0xFFFFFFFF);  // media time -1: nothing shown
                        x.u32(0x00010000);
                    }
                    const uint64_t shown = t.duration > t.edit_media_start ? t.duration - t.edit_media_start : 0;
                    x.u32(smp4fm_time_to_millisec(shown));
                    x.u32(t.edit_media_ticks);
                    x.u32(0x00010000);  // rate 1.0
                });
            });
        box(b, "mdia", false, 0, [&](Out &md) {
            box(md, "mdhd", true, 0, [&](Out &x) {
                x.u32(0);
                x.u32(0);
                x.u32(t.timescale);
                x.u32(uint32_t(smp4fm_time_scale(t.duration, t.timescale)));
                x.u16(0);
                x.u16(0);
            });
            box(md, "hdlr", true, 0, [&](Out &x) {
                x.u32(0);
                x.type(video ? "vide" : "soun");
                x.zeros(12);
                x.u8(12);
                x.put(video ? "VideoHandler" : "SoundHandler", 12);
            });
            box(md, "minf", false, 0, [&](Out &mi) {
                if (video)
                    box(mi, "vmhd", true, 1, [&](Out &x) { x.zeros(8); });
                else
                    box(mi, "smhd", true, 0, [&](Out &x) { x.zeros(4); });
                box(mi, "dinf", false, 0, [&](Out &di) {
                    box(di, "dref", true, 0, [&](Out &x) {
                        x.u32(1);
                        box(x, "url ", true, 1, [](Out &) {});
                    });
                });
                stbl(mi, t, p);
            });
        });
    });
}

void moov(Out &o, Muxer &m, bool pending) {
    box(o, "moov", false, 0, [&](Out &b) {
        box(b, "mvhd", true, 0, [&](Out &x) {
            x.u32(0);
            x.u32(0);
            x.u32(1000);
            x.u32(smp4fm_time_to_millisec(m.duration));
            x.u32(0x00010000);
            x.u16(0x0100);
            x.u16(0);
            x.zeros(8);
            matrix(x, 0);
            x.zeros(24);
            x.u32(m.track_count + 1);
        });
        // Finishing writes the buffered chunks in track order after the media
        // written so far.
        uint64_t end = m.data_start;
        for (uint32_t i = 0; i < m.track_count; ++i) end += m.tracks[i]->media_bytes;
        for (uint32_t i = 0; i < m.track_count; ++i) {
            Track &t = *m.tracks[i];
            Pending p;
            if (pending) {
                p.stts = t.frames > 0 ? 1 : 0;
                p.ctts = t.has_cts && t.cts.count ? 1 : 0;
                if (t.chunk_frames > 0) {
                    p.chunks = 1;
                    p.stsc = t.chunk_frames != t.run.frames ? 1 : 0;
                    p.chunk_offset = end;
                    end += t.used;
                }
            }
            trak(b, m, t, p);
        }
        box(b, "udta", false, 0, [](Out &u) { box(u, "SDLN", false, 0, [](Out &x) { x.put("SEQ_PLAY", 8); }); });
    });
}

}  // namespace

int32_t write_moov(Muxer &m) {
    constexpr size_t kBuffer = 65536;
    Owned<uint8_t> buf(static_cast<uint8_t *>(kl::alloc(kBuffer)));
    if (!buf) return SMP4FM_ERR_MEMORY;
    bool ok;
    {
        Out o(&m.file, buf.get(), kBuffer);
        moov(o, m, false);
        ok = o.flush() && o.ok();
    }
    ++m.moov_writes;
    return ok ? 0 : SMP4FM_ERR_WRITE;
}

uint64_t moov_size(Muxer &m) {
    Out o;
    moov(o, m, true);
    return o.count();
}

}  // namespace kl::mp4mux
