// ASF behaviour beyond the oracle: information records, metadata, seeking
// and the index (in the file and as a side-car), built files for layouts
// ffmpeg does not write, hostile headers and packets, failing callbacks and
// allocations.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "keloff.h"
#include "keloff_asf.h"
#include "tests/support/build.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"
#include "tools/keloff/md5.h"

namespace {

using kt::Bytes;

std::vector<uint8_t> guid(const uint8_t *g) { return std::vector<uint8_t>(g, g + 16); }

Bytes object(const uint8_t *g, const Bytes &body) {
    Bytes b;
    b.raw(guid(g)).le64(24 + body.size()).raw(body);
    return b;
}

// A whole ASF file of single-payload packets of `packet_size` bytes.
struct Built {
    uint32_t packet_size = 64;
    uint32_t preroll_ms = 0;
    uint64_t duration_ms = 1000;
    std::vector<Bytes> extra_objects;  // more header objects
    std::vector<Bytes> packets;        // packet bodies (padded to packet_size)
    int streams = 1;
    bool video = false;
    std::vector<Bytes> stream_objects;  // replace the default streams when given
    uint32_t data_size_delta = 0;      // grows the Data object's stated size

    Bytes file_props() const {
        Bytes b;
        b.fill(16).le64(0).le64(0).le64(packets.size()).le64((duration_ms + preroll_ms) * 10000)
            .le64((duration_ms + preroll_ms) * 10000).le64(preroll_ms).le32(2).le32(packet_size)
            .le32(packet_size).le32(100000);
        return object(SWMF_GUID_FILE_PROP, b);
    }
    static Bytes audio_props(int number) {
        Bytes wave;
        wave.le16(0x161).le16(1).le32(22050).le32(4000).le16(400).le16(16).le16(0);
        return stream_props(SWMF_GUID_MEDIA_AUDIO, number, wave);
    }
    // ec_type null: no error correction (a zero GUID, no data).
    static Bytes stream_props(const uint8_t *type, int number, const Bytes &wave, const uint8_t *ec_type = nullptr,
                              const Bytes &ec = Bytes()) {
        Bytes b;
        b.raw(guid(type));
        if (ec_type) b.raw(guid(ec_type));
        else b.fill(16);
        b.le64(0).le32(uint32_t(wave.size())).le32(uint32_t(ec.size())).le16(uint32_t(number)).le32(0).raw(wave)
            .raw(ec);
        return object(SWMF_GUID_STRM_PROP, b);
    }
    static Bytes video_props(int number, const char *fourcc = "WMV2", const Bytes &extra = Bytes()) {
        Bytes bih;
        bih.le32(40).le32(64).le32(48).le16(1).le16(24).str(fourcc).le32(0).fill(16).raw(extra);
        Bytes t;
        t.le32(64).le32(48).u8(2).le16(uint32_t(bih.size())).raw(bih);
        return stream_props(SWMF_GUID_MEDIA_VIDEO, number, t);
    }
    std::vector<uint8_t> bytes() const {
        Bytes objs;
        objs.raw(file_props());
        for (const Bytes &o : stream_objects) objs.raw(o);
        for (int i = 0; stream_objects.empty() && i < streams; ++i)
            objs.raw(video && i == 0 ? video_props(i + 1) : audio_props(i + 1));
        for (const Bytes &o : extra_objects) objs.raw(o);
        Bytes f;
        f.raw(guid(SWMF_GUID_HDR)).le64(30 + objs.size()).le32(0).u8(1).u8(2).raw(objs);
        Bytes data;
        for (const Bytes &p : packets) {
            Bytes q = p;
            if (q.size() < packet_size) q.fill(packet_size - q.size());
            data.raw(q);
        }
        f.raw(guid(SWMF_GUID_DATA)).le64(50 + data.size() + data_size_delta).fill(16).le64(packets.size()).u8(1).u8(1)
            .raw(data);
        return f.vec();
    }
};

// A single-payload packet: no error correction, packet length absent,
// padding as a byte; property flags: replicated length a byte, offset a
// u32, object number a byte, stream number a byte.
Bytes packet(uint32_t send_ms, int stream, bool key, uint32_t object, uint32_t offset, uint32_t object_size,
             uint32_t pts_ms, const Bytes &data, uint32_t packet_size = 64) {
    Bytes p;
    uint32_t head = 1 + 1 + 1 + 4 + 2;  // flags, property flags, padding, send time, duration
    uint32_t payload = 1 + 1 + 4 + 1 + 8 + uint32_t(data.size());
    uint32_t padding = packet_size - head - payload;
    p.u8(0x08).u8(0x5D).u8(padding).le32(send_ms).le16(0);
    p.u8((key ? 0x80 : 0) | uint32_t(stream)).u8(object).le32(offset).u8(8).le32(object_size).le32(pts_ms).raw(data);
    return p;
}

Bytes filled(std::size_t n, uint8_t v) {
    Bytes b;
    b.fill(n, v);
    return b;
}

struct Opened {
    kt::MemIo mem;
    void *file = nullptr;
    swmfd_info info{};
    int32_t err = 1;
    explicit Opened(std::vector<uint8_t> bytes) : mem(std::move(bytes)) {
        file = swmfd_create(mem.io(), nullptr, &info, &err);
    }
    ~Opened() { swmfd_delete(file); }
};

std::vector<uint8_t> fixture(const std::string &name) { return kt::read_data_file("asf/" + name); }

// Key-frame times of stream `index` in a .probe file (100 ns).
std::set<int64_t> key_times(const std::string &name, int index) {
    std::set<int64_t> out;
    const kt::Probe probe = kt::read_probe("asf/" + name + ".probe");
    EXPECT_TRUE(probe.ok()) << probe.error;
    for (const kt::ProbePacket &p : probe.packets)
        if (p.stream == index && p.key()) out.insert(p.dts * 10000);
    return out;
}

TEST(AsfInfo, RecordsOfTheWmv2File) {
    Opened f(fixture("wmv2_wmav2.wmv"));
    ASSERT_NE(f.file, nullptr) << f.err;
    EXPECT_EQ(f.info.stream_count, 2u);
    EXPECT_EQ(f.info.video_count, 1u);
    EXPECT_EQ(f.info.audio_count, 1u);
    EXPECT_EQ(f.info.index_caps, 1u);
    EXPECT_EQ(f.info.drm, nullptr);
    swmfd_vid_info v;
    ASSERT_EQ(swmfd_get_info_vid(f.file, 0, &v), 0);
    EXPECT_EQ(v.width, 160u);
    EXPECT_EQ(v.height, 120u);
    EXPECT_EQ(v.fourcc, 0x32564D57u);
    swmfd_aud_info a;
    ASSERT_EQ(swmfd_get_info_aud(f.file, 1, &a), 0);
    EXPECT_EQ(a.sample_rate, 22050u);
    EXPECT_EQ(a.channels, 1u);
    EXPECT_EQ(a.format_tag, 0x161u);
    // Wrong kind, slot past the streams, bad handle.
    EXPECT_EQ(swmfd_get_info_aud(f.file, 0, &a), SWMFD_ERR_HANDLE);
    EXPECT_EQ(swmfd_get_info_vid(f.file, 2, &v), SWMFD_ERR_HANDLE);
    EXPECT_EQ(swmfd_get_info_vid(f.file, 40, &v), SWMFD_ERR_HANDLE);
    int other = 0;
    EXPECT_EQ(swmfd_get_info_vid(&other, 0, &v), SWMFD_ERR_HANDLE);
    uint32_t n = 0;
    EXPECT_EQ(swmfd_get_format(nullptr, 0, nullptr, &n), SWMFD_ERR_HANDLE);
    // Regions: the header, then the Data object from its GUID.
    ASSERT_GE(f.info.region_count, 2u);
    EXPECT_EQ(f.info.region[0].kind, uint32_t(KELOFF_REGION_HEADER));
    EXPECT_EQ(f.info.region[1].kind, uint32_t(KELOFF_REGION_MEDIA));
    EXPECT_EQ(f.info.region[1].offset, f.info.region[0].size);
    EXPECT_EQ(f.info.region[1].offset + f.info.region[1].size, f.mem.data.size() - 122 + 24);
}

std::string utf16_text(const keloff_text &t) {
    std::string s;
    for (uint32_t i = 0; i + 1 < t.length; i += 2) s += char(t.bytes[i]);
    return s;
}

TEST(AsfTags, TextsNumbersAndPictures) {
    Opened f(fixture("wmv2_wmav2.wmv"));
    ASSERT_NE(f.file, nullptr);
    ASSERT_NE(f.info.meta, nullptr);
    EXPECT_EQ(f.info.meta->text[0].code, uint32_t(KELOFF_TEXT_UTF16LE));
    EXPECT_EQ(utf16_text(f.info.meta->text[0]), "Clip Title");
    EXPECT_EQ(utf16_text(f.info.meta->text[1]), "The Author");
    EXPECT_EQ(utf16_text(f.info.meta->text[2]), "An Album");
    EXPECT_EQ(utf16_text(f.info.meta->text[3]), "Ambient");
    EXPECT_EQ(f.info.meta->number[1], 3);   // WM/TrackNumber as text
    EXPECT_EQ(f.info.meta->number[0], -1);  // ffmpeg writes "year", not WM/Year
    EXPECT_EQ(f.info.meta->picture_count, 0u);

    Opened p(fixture("pictures.wma"));
    ASSERT_NE(p.file, nullptr);
    ASSERT_NE(p.info.meta, nullptr);
    ASSERT_EQ(p.info.meta->picture_count, 2u);
    EXPECT_EQ(p.info.meta->picture[0].format, uint32_t(KELOFF_IMAGE_JPEG));
    EXPECT_EQ(p.info.meta->picture[1].format, uint32_t(KELOFF_IMAGE_PNG));
    EXPECT_EQ(p.info.meta->picture[0].bytes[0], 0xFF);
    EXPECT_EQ(p.info.meta->number[3], 2);  // WM/PartOfSet as a DWORD

    Opened none(fixture("wmav2.wma"));
    ASSERT_NE(none.file, nullptr);
    EXPECT_EQ(none.info.meta, nullptr);
}

// Attributes of the Extended Content Description, built.
Bytes ecd(const std::vector<std::tuple<std::string, uint16_t, Bytes>> &attrs) {
    Bytes b;
    b.le16(uint32_t(attrs.size()));
    for (const auto &[name, type, value] : attrs) {
        Bytes n;
        for (char ch : name) n.le16(uint8_t(ch));
        n.le16(0);
        b.le16(uint32_t(n.size())).raw(n).le16(type).le16(uint32_t(value.size())).raw(value);
    }
    return object(SWMF_GUID_EXTENDED_CONTENT_DSC, b);
}

Bytes utf16(const std::string &s) {
    Bytes b;
    for (char ch : s) b.le16(uint8_t(ch));
    return b.le16(0);
}

TEST(AsfTags, NumbersAndNamesAsStored) {
    Built b;
    b.packets.push_back(packet(0, 1, true, 0, 0, 4, 0, filled(4, 1)));
    b.extra_objects.push_back(ecd({
        {"WM/Year", 0, utf16("2010")},
        {"WM/TrackNumber", 3, Bytes().le32(7)},
        {"WM/PartOfSet", 4, Bytes().le64(1)},        // eight bytes: not a number kept
        {"WM/AlbumTitleSortOrder", 0, utf16("no")},  // only the exact name is the album
        {"WM/AlbumTitle", 0, utf16("Yes")},
        {"WM/OriginalReleaseYear", 0, utf16("1999")},
        {std::string(200, 'x'), 0, utf16("long name")},
    }));
    Opened f(b.bytes());
    ASSERT_NE(f.file, nullptr) << f.err;
    ASSERT_NE(f.info.meta, nullptr);
    EXPECT_EQ(f.info.meta->number[0], 2010);
    EXPECT_EQ(f.info.meta->number[1], 7);
    EXPECT_EQ(f.info.meta->number[3], -1);
    EXPECT_EQ(utf16_text(f.info.meta->text[2]), "Yes");
    EXPECT_EQ(utf16_text(f.info.meta->text[8]), "1999");
}

TEST(AsfProtection, ObjectsAreHandedOutAsStored) {
    Built b;
    b.packets.push_back(packet(0, 1, true, 0, 0, 4, 0, filled(4, 1)));
    Bytes ce;
    ce.le32(3).str("sec").le32(3).str("DRM").le32(2).str("k1").le32(5).str("http:");
    b.extra_objects.push_back(object(SWMF_GUID_CONTENT_ENCRYPTION, ce));
    Bytes psi;
    psi.raw(guid(SWMF_GUID_SYSTEM_ID_PLAYREADY)).le32(1).le32(6).str("<WRM/>");
    b.extra_objects.push_back(object(SWMF_GUID_PROTECTION_SYSTEM_IDENTIFIER, psi));
    Opened f(b.bytes());
    ASSERT_NE(f.file, nullptr) << f.err;
    const swmfd_drm *d = f.info.drm;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->flags, uint32_t(SWMFD_DRM_CONTENT_ENCRYPTION | SWMFD_DRM_PROTECTION_SYSTEM_ID));
    EXPECT_EQ(d->protected_flag, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d->secret.bytes), d->secret.length), "sec");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d->key_id.bytes), d->key_id.length), "k1");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d->license_url.bytes), d->license_url.length), "http:");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d->system_data.bytes), d->system_data.length), "<WRM/>");
    EXPECT_EQ(swmf_cmp_guid(d->system_id, SWMF_GUID_SYSTEM_ID_PLAYREADY), 1);
    EXPECT_EQ(d->system_version, 1u);
}

TEST(AsfStreams, ProtectedCodecsLanguagesAndByteRate) {
    Built b;
    b.packets.push_back(packet(0, 1, true, 0, 0, 4, 0, filled(4, 1)));
    Bytes wave;  // protected audio: the codec's own extra data, then its format tag
    wave.le16(0x5052).le16(2).le32(44100).le32(0).le16(1487).le16(16).le16(6).raw({9, 8, 7, 6}).le16(0x161);
    b.stream_objects.push_back(Built::stream_props(SWMF_GUID_MEDIA_AUDIO, 1, wave));
    b.stream_objects.push_back(Built::video_props(2, "PRDY", Bytes().raw({1, 2, 3}).str("WVC1")));
    b.stream_objects.push_back(Built::audio_props(3));
    // Header extension: a language list (en, xx) and the third stream's
    // extended properties naming language 1 and a stream name.
    Bytes langs;
    langs.le16(2).u8(6).raw(utf16("en")).u8(6).raw(utf16("xx"));
    Bytes esp;
    esp.le64(0).le64(0).le32(64000).fill(4 * 5).le32(1234).le32(0).le16(3).le16(1).le64(0).le16(1).le16(0);
    esp.le16(0).le16(8).raw(utf16("abc"));
    Bytes list;
    list.raw(object(SWMF_GUID_LANGUAGE_LIST, langs)).raw(object(SWMF_GUID_EXT_STRM_PROP, esp));
    Bytes ext;
    ext.fill(16).le16(6).le32(uint32_t(list.size())).raw(list);
    b.extra_objects.push_back(object(SWMF_GUID_HDR_EXTENSION, ext));
    Opened f(b.bytes());
    ASSERT_NE(f.file, nullptr) << f.err;
    EXPECT_EQ(f.info.codec[0], 0x161u);
    EXPECT_EQ(f.info.codec[1], 0x31435657u);  // "WVC1"
    uint8_t cfg[16];
    uint32_t n = 0;
    ASSERT_EQ(swmfd_get_format(f.file, 0, cfg, &n), 0);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(cfg[3], 6);
    ASSERT_EQ(swmfd_get_format(f.file, 1, cfg, &n), 0);
    EXPECT_EQ(n, 3u);
    swmfd_aud_info a;
    ASSERT_EQ(swmfd_get_info_aud(f.file, 0, &a), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&a.language)), "eng");  // index 0
    ASSERT_EQ(swmfd_get_info_aud(f.file, 2, &a), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&a.language)), "und");  // "xx"
    EXPECT_EQ(a.buffer_size, 1234u);
    EXPECT_EQ(utf16_text(a.name), "abc");
    // A byte rate of 0: frames still end after they start.
    int32_t err;
    void *s = swmfds_open(f.file, 0, &err);
    ASSERT_NE(s, nullptr);
    uint8_t buf[8];
    int64_t t = -1, e = -1;
    ASSERT_EQ(swmfds_get_frm(s, buf, 8, nullptr, &t, &e, nullptr), 0);
    EXPECT_GT(e, t);
    swmfds_close(s);
}

// An Extended Stream Properties object for stream `number` with one name,
// closed by `spo` (a Stream Properties object) when given.
Bytes ext_props(int number, const std::string &name, const Bytes &spo = Bytes()) {
    Bytes b;
    b.le64(0).le64(0).le32(1000u * uint32_t(number)).fill(4 * 5).le32(0).le32(0).le16(uint32_t(number)).le16(0)
        .le64(0).le16(1).le16(0);
    Bytes n = utf16(name);
    b.le16(0).le16(uint32_t(n.size())).raw(n).raw(spo);
    return object(SWMF_GUID_EXT_STRM_PROP, b);
}

Bytes header_extension(const std::vector<Bytes> &objects) {
    Bytes list;
    for (const Bytes &o : objects) list.raw(o);
    Bytes ext;
    ext.fill(16).le16(6).le32(uint32_t(list.size())).raw(list);
    return object(SWMF_GUID_HDR_EXTENSION, ext);
}

// Streams declared inside Extended Stream Properties objects are streams
// in the order their declarations appear (as ffprobe lists them); the
// extended properties go to the stream of their number, also when they come
// before the header lists the streams and in another order.
TEST(AsfStreams, HiddenStreamsAndExtendedPropertiesByNumber) {
    struct Case {
        const char *what;
        std::vector<Bytes> ext;  // Header Extension objects, before the listed streams
        std::vector<int> listed;  // stream numbers of the listed (audio) streams
        std::vector<std::tuple<uint32_t, std::string, uint32_t>> want;  // number, name and kind per slot
    };
    Bytes damaged = Built::audio_props(5);
    damaged.data()[16] = 30;  // object size below its body
    std::vector<Case> cases = {
        {"numbers in another order than the streams",
         {ext_props(2, "two"), ext_props(1, "one")}, {1, 2}, {{1, "one", 1}, {2, "two", 1}}},
        {"a number of no stream: the stream in that position",
         {ext_props(9, "first"), ext_props(2, "two")}, {1, 2}, {{1, "first", 1}, {2, "two", 1}}},
        {"a hidden stream between listed ones",
         {ext_props(1, "one"), ext_props(3, "three", Built::audio_props(3)), ext_props(2, "two")}, {1, 2},
         {{3, "three", 1}, {1, "one", 1}, {2, "two", 1}}},
        {"a hidden stream whose number the header lists later: the first stands",
         {ext_props(1, "one", Built::video_props(1))}, {1, 2}, {{1, "one", 2}, {2, "", 1}}},
        {"a damaged hidden stream is left out",
         {ext_props(5, "five", damaged)}, {1}, {{1, "", 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Built b;
        b.packets.push_back(packet(0, 1, true, 0, 0, 4, 0, filled(4, 1)));
        b.stream_objects.push_back(header_extension(c.ext));
        for (int n : c.listed) b.stream_objects.push_back(Built::audio_props(n));
        Opened f(b.bytes());
        ASSERT_NE(f.file, nullptr) << f.err;
        ASSERT_EQ(f.info.stream_count, c.want.size());
        for (uint32_t i = 0; i < c.want.size(); ++i) {
            const auto &[number, name, kind] = c.want[i];
            ASSERT_EQ(f.info.kind[i], kind) << i;
            if (kind == SWMFD_KIND_AUDIO) {
                swmfd_aud_info a;
                ASSERT_EQ(swmfd_get_info_aud(f.file, i, &a), 0);
                EXPECT_EQ(utf16_text(a.name), name) << i;
            } else {
                swmfd_vid_info v;
                ASSERT_EQ(swmfd_get_info_vid(f.file, i, &v), 0);
                EXPECT_EQ(v.byte_rate, 1000u * number / 8) << i;  // the extended properties reached it
            }
        }
        // The hidden stream of number 3 reads its own payloads.
        if (std::get<0>(c.want[0]) == 3) {
            Built p = b;
            p.packets = {packet(0, 3, true, 0, 0, 4, 7, filled(4, 3))};
            Opened g(p.bytes());
            int32_t err;
            void *s = swmfds_open(g.file, 0, &err);
            ASSERT_NE(s, nullptr);
            uint8_t buf[8];
            int64_t t = -1;
            uint32_t len = 0;
            ASSERT_EQ(swmfds_get_frm(s, buf, 8, &len, &t, nullptr, nullptr), 0);
            EXPECT_EQ(len, 4u);
            EXPECT_EQ(t, 70000);
            EXPECT_EQ(buf[0], 3);
            swmfds_close(s);
        }
    }
    // More hidden streams than records: the 33rd is left out, the file opens.
    Built b;
    b.packets.push_back(packet(0, 1, true, 0, 0, 4, 0, filled(4, 1)));
    std::vector<Bytes> many;
    for (int n = 1; n <= 33; ++n) many.push_back(ext_props(n, "s", Built::audio_props(n)));
    b.stream_objects.push_back(header_extension(many));
    Opened f(b.bytes());
    ASSERT_NE(f.file, nullptr) << f.err;
    EXPECT_EQ(f.info.stream_count, 32u);
}

TEST(AsfFrames, SizeQueryThenFrameAndFragments) {
    Built b;
    // One 100-byte frame over three packets, then a second frame.
    b.packets.push_back(packet(0, 1, true, 0, 0, 100, 5, filled(40, 1)));
    b.packets.push_back(packet(0, 1, true, 0, 40, 100, 5, filled(40, 2)));
    b.packets.push_back(packet(0, 1, true, 0, 80, 100, 5, filled(20, 3)));
    b.packets.push_back(packet(10, 1, true, 1, 0, 8, 15, filled(8, 4)));
    Opened f(b.bytes());
    ASSERT_NE(f.file, nullptr) << f.err;
    int32_t err;
    void *s = swmfds_open(f.file, 0, &err);
    ASSERT_NE(s, nullptr) << err;
    uint32_t len = 0;
    int64_t t = -1, e = -1;
    ASSERT_EQ(swmfds_get_frm(s, nullptr, 0, &len, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(len, 100u);
    std::vector<uint8_t> buf(100);
    swmfds_frm_info fi;
    EXPECT_EQ(swmfds_get_frm(s, buf.data(), 99, &len, &t, &e, &fi), SWMFD_ERR_CAPACITY);  // nothing consumed
    ASSERT_EQ(swmfds_get_frm(s, buf.data(), 100, &len, &t, &e, &fi), 0);
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(t, 50000);
    EXPECT_EQ(e, 50000 + 1000000);  // block align 400 / 4000 bytes a second
    ASSERT_EQ(fi.count, 3u);
    EXPECT_EQ(fi.size[0], 40u);
    EXPECT_EQ(fi.size[1], 40u);
    EXPECT_EQ(fi.size[2], 20u);
    EXPECT_EQ(buf[39], 1);
    EXPECT_EQ(buf[40], 2);
    EXPECT_EQ(buf[99], 3);
    ASSERT_EQ(swmfds_get_frm(s, buf.data(), 100, &len, &t, &e, &fi), 0);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(t, 150000);
    EXPECT_EQ(swmfds_get_frm(s, buf.data(), 100, &len, &t, &e, &fi), SWMFD_END);
    // A second open of the same stream fails and leaves it open.
    EXPECT_EQ(swmfds_open(f.file, 0, &err), nullptr);
    EXPECT_EQ(err, SWMFD_ERR_HANDLE);
    swmfds_close(s);
    EXPECT_EQ(swmfds_get_frm(s, buf.data(), 100, &len, &t, &e, &fi), SWMFD_ERR_HANDLE);
    EXPECT_EQ(f.mem.open_handles(), 0);
}

// The second fragment runs past the size its object declares: the family's
// -6 covers that too, and the door, whose buffer holds the frame as sized,
// calls it a broken file rather than a buffer too small (a caller that grows
// its buffer on -6 would loop on it).
TEST(AsfFrames, FragmentPastItsObjectIsMalformedNotSmallBuffer) {
    Built b;
    b.packets.push_back(packet(0, 1, true, 0, 0, 4, 0, filled(2, 1)));
    b.packets.push_back(packet(0, 1, true, 0, 2, 4, 0, filled(4, 2)));
    Opened f(b.bytes());
    ASSERT_NE(f.file, nullptr) << f.err;
    int32_t err;
    void *s = swmfds_open(f.file, 0, &err);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> buf(64);
    uint32_t len = 0;
    EXPECT_EQ(swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, nullptr, nullptr, nullptr), SWMFD_ERR_CAPACITY);
    swmfds_close(s);

    kt::MemIo mem(b.bytes());
    keloff_file *door = keloff_open_io(mem.io(), KELOFF_FORMAT_ASF, &err);
    ASSERT_NE(door, nullptr) << err;
    keloff_frame fr;
    EXPECT_EQ(keloff_read(door, 0, buf.data(), uint32_t(buf.size()), &fr), KELOFF_E_MALFORMED);
    EXPECT_LE(fr.size, buf.size());
    keloff_close(door);
}

TEST(AsfFrames, MoreFragmentsThanTheListKeepsTheFrameWhole) {
    Built b;
    b.packet_size = 32;
    const uint32_t n = 300;  // fragments of 2 bytes
    for (uint32_t i = 0; i < n; ++i) b.packets.push_back(packet(0, 1, true, 0, 2 * i, 2 * n, 0, filled(2, uint8_t(i)), 32));
    Opened f(b.bytes());
    ASSERT_NE(f.file, nullptr) << f.err;
    int32_t err;
    void *s = swmfds_open(f.file, 0, &err);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> buf(2 * n);
    uint32_t len = 0;
    swmfds_frm_info fi;
    ASSERT_EQ(swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, nullptr, nullptr, &fi), 0);
    EXPECT_EQ(len, 2 * n);
    EXPECT_EQ(fi.count, uint32_t(SWMFDS_MAX_FRAGMENTS));
    uint32_t sum = 0;
    for (uint32_t i = 0; i < fi.count; ++i) sum += fi.size[i];
    EXPECT_EQ(sum, len);
    EXPECT_EQ(buf[2 * n - 1], uint8_t(n - 1));
    swmfds_close(s);
}

TEST(AsfFrames, CompressedPayloadGivesOneFramePerSubPayload) {
    Built b;
    // Replicated length 1: the offset field holds the time (ms), a delta
    // byte follows, then {u8 length, bytes} sub-payloads.
    Bytes p;
    Bytes subs;
    for (int i = 0; i < 5; ++i) subs.u8(3).fill(3, uint8_t(i));
    uint32_t head = 9, payload = 1 + 1 + 4 + 1 + 1 + uint32_t(subs.size());
    p.u8(0x08).u8(0x5D).u8(64 - head - payload).le32(0).le16(0);
    p.u8(0x81).u8(0).le32(200).u8(1).u8(20).raw(subs);
    b.packets.push_back(p);
    Opened f(b.bytes());
    ASSERT_NE(f.file, nullptr) << f.err;
    int32_t err;
    void *s = swmfds_open(f.file, 0, &err);
    ASSERT_NE(s, nullptr);
    uint8_t buf[16];
    for (int i = 0; i < 5; ++i) {
        uint32_t len = 0;
        int64_t t = -1;
        ASSERT_EQ(swmfds_get_frm(s, nullptr, 0, &len, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(len, 3u);
        ASSERT_EQ(swmfds_get_frm(s, buf, sizeof buf, &len, &t, nullptr, nullptr), 0) << i;
        EXPECT_EQ(len, 3u);
        EXPECT_EQ(buf[0], uint8_t(i));
        EXPECT_EQ(t, (200 + 20 * i) * 10000);
    }
    EXPECT_EQ(swmfds_get_frm(s, buf, sizeof buf, nullptr, nullptr, nullptr, nullptr), SWMFD_END);
    swmfds_close(s);
}

// Error-correction type of audio spread (BFC3CD50-618F-11CF-8BB2-00AA00B4E220).
const uint8_t kAudioSpread[16] = {0x50, 0xCD, 0xC3, 0xBF, 0x8F, 0x61, 0xCF, 0x11,
                                  0x8B, 0xB2, 0x00, 0xAA, 0x00, 0xB4, 0xE2, 0x20};

// The bytes of `orig` as a spreading encoder stores them: in each block of
// span virtual packets, the block's chunks dealt out in turn to the virtual
// packets, which follow one another.
std::vector<uint8_t> spread(const std::vector<uint8_t> &orig, uint32_t span, uint32_t vpl, uint32_t vcl) {
    std::vector<uint8_t> out(orig);
    const uint32_t block = span * vpl, chunks = vpl / vcl;
    for (uint32_t b = 0; b + block <= orig.size(); b += block)
        for (uint32_t k = 0; k < block / vcl; ++k)
            std::copy_n(orig.begin() + b + k * vcl, vcl, out.begin() + b + ((k % span) * chunks + k / span) * vcl);
    return out;
}

// Spread media objects come out in their original order whatever the
// fragments' cut (fragments of 40 bytes here cross the chunks); layouts that
// cannot be undone (span 1, chunk length 0 or not dividing the virtual
// packet, an object that is not whole blocks) come out as stored.
TEST(AsfFrames, AudioSpreadIsUndone) {
    struct Case {
        const char *what;
        uint32_t span, vpl, vcl, object;
        bool undone;
    };
    const Case cases[] = {
        {"one block, span 7", 7, 32, 8, 224, true},
        {"two blocks", 3, 6, 2, 36, true},  // ffprobe leaves objects of more than one block as stored
        {"chunks of a byte", 5, 37, 1, 185, true},
        {"a chunk per virtual packet", 4, 10, 10, 80, true},
        {"not whole blocks", 7, 32, 8, 100, false},
        {"span 1", 1, 224, 8, 224, false},
        {"chunk length 0", 7, 32, 0, 224, false},
        {"chunk not dividing", 7, 32, 5, 224, false},
        {"hostile sizes", 255, 65535, 1, 200, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> orig(c.object);
        for (uint32_t i = 0; i < c.object; ++i) orig[i] = uint8_t(i * 7 + i / 251);
        const std::vector<uint8_t> stored = c.undone ? spread(orig, c.span, c.vpl, c.vcl) : orig;
        Bytes wave;
        wave.le16(0x161).le16(1).le32(22050).le32(4000).le16(uint32_t(c.object)).le16(16).le16(0);
        Bytes ec;
        ec.u8(c.span).le16(c.vpl).le16(c.vcl).le16(1).u8(0);
        Built b;
        b.stream_objects.push_back(Built::stream_props(SWMF_GUID_MEDIA_AUDIO, 1, wave, kAudioSpread, ec));
        for (int frame = 0; frame < 2; ++frame)
            for (uint32_t at = 0; at < c.object; at += 40) {
                uint32_t n = std::min<uint32_t>(40, c.object - at);
                Bytes d;
                d.raw(std::vector<uint8_t>(stored.begin() + at, stored.begin() + at + n));
                b.packets.push_back(packet(0, 1, true, uint32_t(frame), at, c.object, uint32_t(frame) * 10, d));
            }
        Opened f(b.bytes());
        ASSERT_NE(f.file, nullptr) << f.err;
        int32_t err;
        void *s = swmfds_open(f.file, 0, &err);
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> buf(c.object + 16, 0xEE);
        for (int frame = 0; frame < 2; ++frame) {
            uint32_t len = 0;
            swmfds_frm_info fi;
            ASSERT_EQ(swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, nullptr, nullptr, &fi), 0);
            ASSERT_EQ(len, c.object);
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), c.undone ? orig : stored);
            EXPECT_EQ(buf[len], 0xEE);  // nothing past the object
            EXPECT_EQ(fi.count, (c.object + 39) / 40);
        }
        EXPECT_EQ(swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), nullptr, nullptr, nullptr, nullptr), SWMFD_END);
        swmfds_close(s);
    }
}

// The fixture made by spread.py from an ffmpeg file: every frame equals the
// source's (the oracle test checks them all); seeks land on the starts of
// blocks, and the frame found there is the source's frame of that time.
TEST(AsfSeek, SpreadAudioLandsOnBlockStarts) {
    const kt::Probe probe = kt::read_probe("asf/spread.wma.probe");
    ASSERT_TRUE(probe.ok()) << probe.error;
    std::map<int64_t, std::string> md5_at;
    for (const kt::ProbePacket &p : probe.packets) md5_at[p.dts * 10000] = p.md5;
    Opened f(fixture("spread.wma"));
    ASSERT_NE(f.file, nullptr) << f.err;
    int32_t err;
    void *s = swmfds_open(f.file, 0, &err);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> buf(4096);
    for (int mode : {0, 3, 1}) {
        for (int64_t target : {int64_t(3000000), int64_t(9990000), int64_t(15000000)}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " target " + std::to_string(target));
            int64_t reached = -1, t = -1;
            int32_t rc = swmfds_seek(s, &target, &reached, mode);
            if (mode == 1 && rc == SWMFD_END) continue;
            ASSERT_EQ(rc, 0);
            ASSERT_TRUE(md5_at.count(reached)) << reached;
            uint32_t len = 0;
            ASSERT_EQ(swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, nullptr, nullptr), 0);
            EXPECT_EQ(t, reached);
            EXPECT_EQ(len, 224u);
            EXPECT_EQ(tool::md5_hex(buf.data(), len), md5_at[t]);
        }
    }
    swmfds_close(s);
}

TEST(AsfFrames, MultiplePayloadsWithErrorCorrectionAndPreroll) {
    Built b;
    b.preroll_ms = 100;
    b.streams = 2;
    Bytes p;
    // Error correction data (2 bytes), multiple payloads with word lengths.
    p.u8(0x82).u8(0).u8(0).u8(0x09).u8(0x5D).u8(0).le32(0).le16(0).u8(0x80 | 3);
    for (int stream : {1, 2, 1}) {
        uint32_t pts = stream == 1 ? 100 : 150;
        p.u8(0x80 | uint32_t(stream)).u8(0).le32(0).u8(8).le32(4).le32(pts).le16(4).fill(4, uint8_t(stream));
    }
    b.packet_size = uint32_t(p.size());
    b.packets.push_back(p);
    Opened f(b.bytes());
    ASSERT_NE(f.file, nullptr) << f.err;
    int32_t err;
    void *s1 = swmfds_open(f.file, 0, &err);
    void *s2 = swmfds_open(f.file, 1, &err);
    ASSERT_TRUE(s1 && s2);
    uint8_t buf[8];
    uint32_t len;
    int64_t t;
    ASSERT_EQ(swmfds_get_frm(s2, buf, 8, &len, &t, nullptr, nullptr), 0);
    EXPECT_EQ(t, 500000);  // 150 ms - 100 ms preroll
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(swmfds_get_frm(s2, buf, 8, &len, &t, nullptr, nullptr), SWMFD_END);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(swmfds_get_frm(s1, buf, 8, &len, &t, nullptr, nullptr), 0);
        EXPECT_EQ(t, 0);
        EXPECT_EQ(buf[0], 1);
    }
    EXPECT_EQ(swmfds_get_frm(s1, buf, 8, &len, &t, nullptr, nullptr), SWMFD_END);
    swmfds_close(s1);
    swmfds_close(s2);
}

TEST(AsfFrames, DataObjectCutShortDeliversWhatIsThereThenAnError) {
    Built b;
    for (int i = 0; i < 4; ++i) b.packets.push_back(packet(uint32_t(i), 1, true, uint32_t(i), 0, 4, uint32_t(i), filled(4, 1)));
    std::vector<uint8_t> bytes = b.bytes();
    bytes.resize(bytes.size() - 64 - 10);  // the last packet and a bit
    Opened f(bytes);
    ASSERT_NE(f.file, nullptr) << f.err;
    int32_t err;
    void *s = swmfds_open(f.file, 0, &err);
    ASSERT_NE(s, nullptr);
    uint8_t buf[8];
    int frames = 0, rc;
    while ((rc = swmfds_get_frm(s, buf, 8, nullptr, nullptr, nullptr, nullptr)) == 0) ++frames;
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(rc, SWMFD_ERR_IO);
    swmfds_close(s);
}

// Hostile headers: each fails create with its code and leaves nothing open.
TEST(AsfHostile, HeadersFailCreate) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int32_t code;
    };
    Built ok;
    ok.packets.push_back(packet(0, 1, true, 0, 0, 4, 0, filled(4, 1)));
    std::vector<Case> cases;
    cases.push_back({"empty", {}, SWMFD_ERR_FORMAT});
    {
        auto v = ok.bytes();
        v[0] ^= 1;
        cases.push_back({"not a header GUID", v, SWMFD_ERR_FORMAT});
    }
    {
        auto v = ok.bytes();
        uint64_t hs = v[16] | v[17] << 8;
        std::vector<uint8_t> cut(v.begin(), v.begin() + long(hs));
        cases.push_back({"no data object", cut, SWMFD_ERR_FORMAT});
    }
    {
        Built b = ok;
        b.streams = 33;
        cases.push_back({"33 streams", b.bytes(), SWMFD_ERR_FORMAT});
    }
    {
        Built b = ok;
        b.streams = 0;
        cases.push_back({"no stream", b.bytes(), SWMFD_ERR_FORMAT});
    }
    {
        auto v = ok.bytes();
        // File Properties flags (after GUID, size, 16 + 6 x 8 bytes).
        v[30 + 24 + 16 + 48] = 4;
        cases.push_back({"file flags", v, SWMFD_ERR_FORMAT});
    }
    {
        auto v = ok.bytes();
        v[30 + 16] = 10;  // File Properties size below its header
        cases.push_back({"object below its header", v, SWMFD_ERR_FORMAT});
    }
    {
        auto v = ok.bytes();
        v[30 + 16 + 3] = 1;  // File Properties beyond the header
        cases.push_back({"object beyond its parent", v, SWMFD_ERR_FORMAT});
    }
    {
        auto v = ok.bytes();
        v[30 + 24 + 16 + 48 + 4 + 4 + 3] = 0x40;  // maximum packet size of 1 GiB
        cases.push_back({"packet size", v, SWMFD_ERR_FORMAT});
    }
    {
        auto v = ok.bytes();
        v[30 + 24 + 16 + 48 + 4 + 4 + 2] = 0x10;  // maximum packet size of 1 MiB, beyond the file
        cases.push_back({"packet size beyond the file", v, SWMFD_ERR_FORMAT});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kt::MemIo mem(c.bytes);
        int32_t err = 0;
        swmfd_info info;
        EXPECT_EQ(swmfd_create(mem.io(), nullptr, &info, &err), nullptr);
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(mem.open_handles(), 0);
    }
    kt::MemIo failing(ok.bytes());
    failing.fail_open_at = 1;
    int32_t err = 0;
    EXPECT_EQ(swmfd_create(failing.io(), nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, SWMFD_ERR_IO);
    EXPECT_EQ(failing.count(kt::READ), 0);
    EXPECT_EQ(swmfd_create(nullptr, nullptr, nullptr, nullptr), nullptr);
}

// Hostile packets: a clear code, no loop, nothing read past the packet.
TEST(AsfHostile, PacketsGiveFormatErrors) {
    struct Case {
        const char *what;
        Bytes packet;
    };
    Bytes good = packet(0, 1, true, 0, 0, 4, 0, filled(4, 1));
    std::vector<Case> cases;
    {
        Bytes p = good;
        p.data()[2] = 60;  // padding longer than the packet
        cases.push_back({"padding", p});
    }
    {
        Bytes p = good;
        p.data()[15] = 200;  // replicated data longer than the packet
        cases.push_back({"replicated", p});
    }
    {
        Bytes p = good;
        p.data()[15] = 3;  // replicated data too short for size and time
        cases.push_back({"short replicated", p});
    }
    {
        Bytes p;
        p.u8(0x83).u8(0).u8(0).u8(0x08).u8(0x5D).u8(0).le32(0).le16(0);  // three bytes of error correction
        cases.push_back({"error correction", p});
    }
    {
        Bytes p;
        p.u8(0x28).u8(0x5D).u8(200).u8(0).le32(0).le16(0);  // packet length 200 > 64
        cases.push_back({"packet length", p});
    }
    {
        Bytes p;
        p.u8(0x09).u8(0x5D).u8(0).le32(0).le16(0).u8(0x81).u8(0x81).u8(0).le32(0).u8(8).le32(4).le32(0).le16(60);
        cases.push_back({"payload past the packet", p});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Built b;
        b.packets.push_back(c.packet);
        Opened f(b.bytes());
        ASSERT_NE(f.file, nullptr) << f.err;
        int32_t err;
        void *s = swmfds_open(f.file, 0, &err);
        ASSERT_NE(s, nullptr);
        uint8_t buf[64];
        EXPECT_EQ(swmfds_get_frm(s, buf, 64, nullptr, nullptr, nullptr, nullptr), SWMFD_ERR_FORMAT);
        swmfds_close(s);
    }
}

class AsfIndexed : public ::testing::TestWithParam<const char *> {};

// The Simple Index, and an Index object in its place.
INSTANTIATE_TEST_SUITE_P(Files, AsfIndexed, ::testing::Values("wmv1_wmav1.wmv", "index_object.wmv"),
                         [](const auto &info) { return std::string(info.param).substr(0, 5); });

TEST_P(AsfIndexed, SeeksLandOnKeyFrames) {
    const std::string name = GetParam();
    const std::set<int64_t> keys = key_times(name, 0);
    Opened f(fixture(name));
    ASSERT_NE(f.file, nullptr);
    int32_t err;
    void *s = swmfds_open(f.file, 0, &err);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> buf(1 << 16);
    for (int mode = 0; mode < 4; ++mode) {
        for (int64_t target : {int64_t(5000000), int64_t(25000000), int64_t(40460000), int64_t(55000000)}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " target " + std::to_string(target));
            int64_t reached = -1, t = -1;
            f.mem.clear_log();
            int32_t rc = swmfds_seek(s, &target, &reached, mode);
            if (rc == 1) continue;
            ASSERT_EQ(rc, 0);
            EXPECT_LT(f.mem.calls.size(), 200u);  // bounded whatever the file's length
            EXPECT_TRUE(keys.count(reached)) << reached;
            if (mode == 0) {
                EXPECT_LE(reached, target);
            }
            if (mode == 1) {
                EXPECT_GT(reached, target);
            }
            uint32_t len;
            ASSERT_EQ(swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, nullptr, nullptr), 0);
            EXPECT_EQ(t, reached);
        }
    }
    // Beyond the duration: back to the start.
    int64_t far = int64_t(1) << 40, reached = -1;
    ASSERT_EQ(swmfds_seek(s, &far, &reached, 0), 0);
    uint32_t len;
    int64_t t;
    ASSERT_EQ(swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, nullptr, nullptr), 0);
    EXPECT_EQ(t, *keys.begin());
    // Previous key frame from the first entry: none.
    int64_t zero = 0;
    ASSERT_EQ(swmfds_seek(s, &zero, &reached, 0), 0);
    EXPECT_EQ(swmfds_seek(s, nullptr, &reached, 2), SWMFD_END);
    // Bad arguments.
    EXPECT_EQ(swmfds_seek(s, &zero, nullptr, 0), SWMFD_ERR_HANDLE);
    EXPECT_EQ(swmfds_seek(s, nullptr, &reached, 0), SWMFD_ERR_HANDLE);
    EXPECT_EQ(swmfds_seek(s, &zero, &reached, 4), SWMFD_ERR_ARG);
    swmfds_close(s);
}

TEST(AsfSeek, WithoutIndexByCrawlingAndAudioByProportion) {
    for (const char *name : {"sidecar.wmv", "wmav2.wma", "multi_payload.wma"}) {  // no index path: crawling
        SCOPED_TRACE(name);
        const std::set<int64_t> keys = key_times(name, 0);
        Opened f(fixture(name));
        ASSERT_NE(f.file, nullptr);
        int32_t err;
        void *s = swmfds_open(f.file, 0, &err);
        ASSERT_NE(s, nullptr);
        for (int mode : {0, 3, 1}) {
            int64_t target = 12000000, reached = -1;
            int32_t rc = swmfds_seek(s, &target, &reached, mode);
            if (mode == 1 && rc == 1) continue;
            ASSERT_EQ(rc, 0) << mode;
            EXPECT_TRUE(keys.count(reached)) << reached;
        }
        int64_t reached;
        if (f.info.stream_count > 1 || f.info.kind[0] != 1) {
            EXPECT_EQ(swmfds_seek(s, nullptr, &reached, 2), SWMFD_ERR_INDEX);
            uint32_t bytes, count;
            EXPECT_EQ(swmfds_get_idx_table(s, nullptr, 0, &bytes, &count), SWMFD_ERR_INDEX);
        }
        swmfds_close(s);
    }
}

// A file saved while it was being written (broadcast flag) carries no play
// duration: seeks crawl to the key frame instead of taking every target for
// one past the end (which goes back to the start).
TEST(AsfSeek, BroadcastFileWithoutDurationCrawls) {
    Opened f(fixture("live.wmv"));
    ASSERT_NE(f.file, nullptr);
    int32_t err;
    void *s = swmfds_open(f.file, 0, &err);
    ASSERT_NE(s, nullptr);
    struct {
        int64_t target;
        int mode;
        int64_t reached;
    } cases[] = {{12000000, 0, 10460000}, {12000000, 3, 10460000}, {5000000, 3, 460000}, {5000000, 1, 10460000}};
    for (const auto &c : cases) {
        int64_t target = c.target, reached = -1;
        ASSERT_EQ(swmfds_seek(s, &target, &reached, c.mode), 0) << c.mode;
        EXPECT_EQ(reached, c.reached) << c.target << " mode " << c.mode;
        uint32_t len = 0;
        int64_t time = -1;
        std::vector<uint8_t> buf(1 << 16);
        ASSERT_EQ(swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &time, nullptr, nullptr), 0);
        EXPECT_EQ(time, c.reached);
    }
    swmfds_close(s);
}

TEST_P(AsfIndexed, TableAndCapacity) {
    Opened f(fixture(GetParam()));
    ASSERT_NE(f.file, nullptr);
    uint32_t bytes = 0, count = 0;
    ASSERT_EQ(swmfd_get_idx_table(f.file, 0, nullptr, 0, &bytes, &count), 0);
    EXPECT_EQ(count, 6u);  // 11 entries, five of them on packet 0
    EXPECT_EQ(bytes, count * sizeof(keloff_idx));
    std::vector<keloff_idx> idx(count + 1);
    idx[count - 1].time = -7;
    EXPECT_EQ(swmfd_get_idx_table(f.file, 0, idx.data(), bytes - 1, &bytes, &count), SWMFD_ERR_CAPACITY);
    EXPECT_EQ(idx[count - 1].time, -7);  // nothing past the capacity
    ASSERT_EQ(swmfd_get_idx_table(f.file, 0, idx.data(), bytes, &bytes, &count), 0);
    for (uint32_t i = 1; i < count; ++i) EXPECT_GT(idx[i].time, idx[i - 1].time);
    EXPECT_EQ(swmfd_get_idx_table(f.file, 1, nullptr, 0, &bytes, &count), SWMFD_ERR_INDEX);  // audio
    EXPECT_EQ(swmfd_get_idx_table(f.file, 5, nullptr, 0, &bytes, &count), SWMFD_ERR_HANDLE);
    EXPECT_EQ(f.mem.open_handles(), 0);
    // The index region follows the Data object.
    ASSERT_EQ(f.info.region_count, 3u);
    EXPECT_EQ(f.info.region[2].kind, uint32_t(KELOFF_REGION_INDEX));
    EXPECT_EQ(f.info.region[2].offset + f.info.region[2].size, f.mem.data.size());
}

struct SideCar {
    std::string path = "/tmp/keloff_asf_test_" + std::to_string(getpid());
    explicit SideCar(const std::vector<uint8_t> &bytes) {
        FILE *fp = std::fopen((path + ".index").c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), fp);
        std::fclose(fp);
    }
    ~SideCar() { std::remove((path + ".index").c_str()); }
};

uint32_t index_count(const std::vector<uint8_t> &media, const char *path) {
    kt::MemIo mem(media);
    mem.mutable_io()->path = path;
    void *f = swmfd_create(mem.io(), nullptr, nullptr, nullptr);
    EXPECT_NE(f, nullptr);
    uint32_t bytes = 0, count = 0;
    if (swmfd_get_idx_table(f, 0, nullptr, 0, &bytes, &count) != 0) count = 0;
    swmfd_delete(f);
    return count;
}

TEST(AsfIndex, SideCarFile) {
    const std::vector<uint8_t> media = fixture("sidecar.wmv");
    const std::vector<uint8_t> index = fixture("sidecar.wmv.index");
    EXPECT_EQ(index_count(media, nullptr), 0u);  // no path: no side-car looked for
    {
        SideCar car(index);
        EXPECT_EQ(index_count(media, car.path.c_str()), 6u);
        EXPECT_EQ(index_count(media, (car.path + "x").c_str()), 0u);  // no such file
    }
    {
        std::vector<uint8_t> bad = index;
        bad[56] = 1;  // the first entry names packet 1
        SideCar car(bad);
        EXPECT_EQ(index_count(media, car.path.c_str()), 0u);
    }
    {
        std::vector<uint8_t> cut(index.begin(), index.begin() + 60);
        SideCar car(cut);
        EXPECT_EQ(index_count(media, car.path.c_str()), 0u);
    }
}

// Every allocation of create, open, read, seek and index fails in turn:
// the right code, nothing left allocated or open, never a shorter result.
TEST(AsfFaults, AllocationFailures) {
    const std::vector<uint8_t> bytes = fixture("wmv1_wmav1.wmv");
    std::vector<uint8_t> buf(1 << 16);
    int frames_clean = -1;
    kt::for_each_alloc_failure(
        [&] {
            kt::MemIo mem(bytes);
            int32_t err = 0;
            void *f = swmfd_create(mem.io(), nullptr, nullptr, &err);
            if (!f) {
                EXPECT_EQ(err, SWMFD_ERR_MEMORY);
                return;
            }
            void *s = swmfds_open(f, 0, &err);
            if (!s) {
                EXPECT_EQ(err, SWMFD_ERR_MEMORY);
            } else {
                int frames = 0;
                while (swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), nullptr, nullptr, nullptr, nullptr) == 0)
                    ++frames;
                if (frames_clean < 0) frames_clean = frames;
                EXPECT_EQ(frames, frames_clean);
                int64_t target = 25000000, t;
                EXPECT_EQ(swmfds_seek(s, &target, &t, 0), 0);
                swmfds_close(s);
            }
            uint32_t b, c;
            int32_t rc = swmfd_get_idx_table(f, 0, nullptr, 0, &b, &c);
            EXPECT_TRUE(rc == 0 || rc == SWMFD_ERR_MEMORY) << rc;
            if (rc == 0) {
                EXPECT_EQ(c, 6u);
            }
            swmfd_delete(f);
            EXPECT_EQ(mem.open_handles(), 0);
        },
        [](int, const kt::AllocFaults &faults) { EXPECT_EQ(faults.live(), 0); });
}

TEST(AsfFaults, FailingCallbacks) {
    const std::vector<uint8_t> bytes = fixture("wmv2_wmav2.wmv");
    {
        kt::MemIo mem(bytes);
        mem.short_read_at = 300;  // inside the header
        int32_t err = 0;
        EXPECT_EQ(swmfd_create(mem.io(), nullptr, nullptr, &err), nullptr);
        EXPECT_EQ(err, SWMFD_ERR_FORMAT);
        EXPECT_EQ(mem.open_handles(), 0);
    }
    kt::MemIo mem(bytes);
    void *f = swmfd_create(mem.io(), nullptr, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    mem.fail_open_at = mem.opens() + 1;
    int32_t err = 0;
    EXPECT_EQ(swmfds_open(f, 0, &err), nullptr);
    EXPECT_EQ(err, SWMFD_ERR_IO);
    mem.fail_open_at = 0;
    void *s = swmfds_open(f, 0, &err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mem.open_modes().back(), KELOFF_OPEN_VIDEO);
    mem.short_read_at = int64_t(bytes.size()) / 2;
    std::vector<uint8_t> buf(1 << 16);
    int rc;
    while ((rc = swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), nullptr, nullptr, nullptr, nullptr)) == 0) {
    }
    EXPECT_EQ(rc, SWMFD_ERR_IO);  // a failed read is an error, never the stream's end
    mem.short_read_at = -1;
    mem.fail_setpos = true;
    int64_t target = 10000000, reached;
    EXPECT_EQ(swmfds_seek(s, &target, &reached, 0), SWMFD_ERR_IO);
    mem.fail_setpos = false;
    mem.fail_getpos = true;
    EXPECT_EQ(swmfds_seek(s, &target, &reached, 0), SWMFD_ERR_IO);
    mem.fail_getpos = false;
    ASSERT_EQ(swmfds_seek(s, &target, &reached, 0), 0);
    mem.fail_getpos = true;
    while ((rc = swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), nullptr, nullptr, nullptr, nullptr)) == 0) {
    }
    EXPECT_EQ(rc, SWMFD_ERR_IO);
    mem.fail_getpos = false;
    swmfds_close(s);
    swmfd_delete(f);
    EXPECT_EQ(mem.open_handles(), 0);
}

// A read callback that fails is an I/O error wherever it happens, never
// the end of a stream nor a file without its index; a file cut short is not
// (its index cut short only means fewer entries).
TEST(AsfFaults, FailingReadsAreErrorsNotEnds) {
    struct Case {
        const char *what;
        const char *file;
        int64_t fail_at;  // from the end when negative
        bool at_create;   // reads fail from create on (else once it is done)
    };
    const Case cases[] = {
        {"inside the header", "wmv2_wmav2.wmv", 300, true},
        {"inside the simple index", "wmv1_wmav1.wmv", -30, true},
        {"inside the index object", "index_object.wmv", -30, true},
        {"inside a packet", "wmv2_wmav2.wmv", 40000, false},
        {"inside the last packet", "wmav2.wma", 9000, false},
        {"inside a packet, from create on", "wmv2_wmav2.wmv", 40000, true},  // the index after the data
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = fixture(c.file);
        kt::MemIo mem(bytes);
        const int64_t at = c.fail_at >= 0 ? c.fail_at : int64_t(bytes.size()) + c.fail_at;
        if (c.at_create) mem.fail_read_at = at;
        int32_t err = 1;
        swmfd_info info;
        void *f = swmfd_create(mem.io(), nullptr, &info, &err);
        if (c.at_create) {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(err, SWMFD_ERR_IO);
            EXPECT_EQ(mem.open_handles(), 0);
            swmfd_delete(f);
            continue;
        }
        ASSERT_NE(f, nullptr) << err;
        mem.fail_read_at = at;
        Opened intact(bytes);
        std::vector<uint8_t> buf(1 << 16), want(1 << 16);
        for (uint32_t i = 0; i < info.stream_count; ++i) {
            int32_t e;
            void *s = swmfds_open(f, i, &e);
            void *o = swmfds_open(intact.file, i, &e);
            ASSERT_TRUE(s && o);
            int rc, frames = 0;
            uint32_t len = 0, wlen = 0;
            while ((rc = swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, nullptr, nullptr, nullptr)) == 0) {
                ASSERT_EQ(swmfds_get_frm(o, want.data(), uint32_t(want.size()), &wlen, nullptr, nullptr, nullptr), 0);
                ASSERT_EQ(len, wlen);
                EXPECT_EQ(std::memcmp(buf.data(), want.data(), len), 0) << frames;
                ++frames;
            }
            EXPECT_EQ(rc, SWMFD_ERR_IO) << "stream " << i << " after " << frames << " frames";
            swmfds_close(s);
            swmfds_close(o);
        }
        swmfd_delete(f);
        EXPECT_EQ(mem.open_handles(), 0);
    }
    // Cut short inside the index, the file opens and keeps the entries there.
    std::vector<uint8_t> cut = fixture("wmv1_wmav1.wmv");
    cut.resize(cut.size() - 30);
    Opened f(cut);
    ASSERT_NE(f.file, nullptr) << f.err;
    uint32_t b = 0, n = 0;
    EXPECT_EQ(swmfd_get_idx_table(f.file, 0, nullptr, 0, &b, &n), 0);
}

TEST(AsfQuery, AnswerOneStopsTheWalkAtTheData) {
    kt::MemIo mem(fixture("wmv1_wmav1.wmv"));
    mem.query_answer = 1;
    swmfd_info info;
    void *f = swmfd_create(mem.io(), nullptr, &info, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(mem.count(kt::QUERY), 1);
    uint32_t b, c;
    EXPECT_EQ(swmfd_get_idx_table(f, 0, nullptr, 0, &b, &c), SWMFD_ERR_INDEX);  // the index after it is not read
    swmfd_delete(f);
    kt::MemIo none(fixture("wmv1_wmav1.wmv"));
    none.remove_query();
    f = swmfd_create(none.io(), nullptr, &info, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(swmfd_get_idx_table(f, 0, nullptr, 0, &b, &c), 0);
    swmfd_delete(f);
}

}  // namespace
