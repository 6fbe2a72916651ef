// Built QCP files: a RIFF/QLCM header, a fmt chunk, optional vrat/offs
// chunks and a data chunk of packets whose payload bytes carry the packet
// number, so a test can tell which packet it got.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/build.h"

namespace kt {

enum class QcpCodec { Qcelp, Evrc, Unknown };

inline int qcp_payload(QcpCodec codec, uint8_t rate) {
    static const int qcelp[5] = {0, 3, 7, 16, 34}, evrc[5] = {0, 2, 0, 10, 22};
    return rate > 4 ? 0 : (codec == QcpCodec::Evrc ? evrc[rate] : qcelp[rate]);
}

inline Bytes qcp_fmt_body(QcpCodec codec, std::size_t size = 150) {
    Bytes b;
    b.u8(1).u8(0);
    if (codec == QcpCodec::Evrc)
        b.raw({0x8D, 0xD4, 0x89, 0xE6, 0x76, 0x90, 0xB5, 0x46, 0x91, 0xEF, 0x73, 0x6A, 0x51, 0x00, 0xCE, 0xB4});
    else if (codec == QcpCodec::Qcelp)
        b.raw({0x41, 0x6D, 0x7F, 0x5E, 0x15, 0xB1, 0xD0, 0x11, 0xBA, 0x91, 0x00, 0x80, 0x5F, 0xB4, 0xB9, 0x7E});
    else
        b.fill(16, 0x11);
    b.le16(2);
    std::string name = codec == QcpCodec::Evrc ? "TIA IS-127 Enhanced Variable Rate Codec" : "Qcelp 13K";
    name.resize(80, '\0');
    b.str(name).le16(14000).le16(35).le16(160).le16(8000).le16(16).le32(5);
    if (b.size() < size) b.fill(size - b.size());
    return b;
}

// Packets with the given rate bytes; payload byte = packet number & 0xFF.
inline Bytes qcp_packets(QcpCodec codec, const std::vector<uint8_t> &rates) {
    Bytes b;
    for (std::size_t n = 0; n < rates.size(); ++n) b.u8(rates[n]).fill(qcp_payload(codec, rates[n]), uint8_t(n));
    return b;
}

inline std::vector<uint8_t> rates_of(std::size_t count, uint8_t rate = 4) { return std::vector<uint8_t>(count, rate); }

struct QcpFile {
    QcpCodec codec = QcpCodec::Qcelp;
    std::vector<uint8_t> rates = rates_of(100);
    bool vrat = true;
    int64_t vrat_packets = -1;  // -1: the real count
    Bytes extra_before_data;    // chunks placed between fmt/vrat and data
    Bytes after_data;           // bytes after the data chunk
    bool upper_case = false;

    std::vector<uint8_t> build() const {
        auto id = [&](std::string s) {
            if (upper_case)
                for (char &ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
            return s;
        };
        Bytes body;
        body.str("QLCM");
        body.chunk(id("fmt "), qcp_fmt_body(codec));
        if (vrat)
            body.chunk(id("vrat"), Bytes().le32(1).le32(uint32_t(vrat_packets < 0 ? rates.size() : vrat_packets)));
        body.raw(extra_before_data);
        body.chunk(id("data"), qcp_packets(codec, rates));
        body.raw(after_data);
        return Bytes().str("RIFF").le32(uint32_t(body.size())).raw(body).vec();
    }
};

}  // namespace kt
