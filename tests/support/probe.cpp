/*
 * Parses the recorded prober output, line by line, into streams, packets and tags. The extension
 * picks the line parser, and both parsers store packets through one helper that files each under
 * its stream and in the overall list. Parsing stops at the first line that does not fit, leaving
 * the error text beside what was already read, so a caller should check the result before using
 * it.
 */
#include "tests/support/probe.h"

#include <fstream>
#include <sstream>

namespace kt {

namespace {

// A field that was not given becomes kProbeNone and still counts as read, so callers that need a
// real value must check for it.
bool number(const std::string &s, int64_t *v) {
    if (s == "-" || s == "N/A" || s.empty()) {
        *v = kProbeNone;
        return true;
    }
    size_t used = 0;
    try {
        *v = std::stoll(s, &used);
    } catch (...) {
        return false;
    }
    // stoll stops quietly at the first character that is not part of the number, so "12x" is
    // caught only by comparing the length used.
    return used == s.size();
}

std::vector<std::string> split(const std::string &line, char sep, size_t max_fields) {
    std::vector<std::string> f;
    size_t at = 0;
    // The last field takes the rest of the line, separators included. With three fields, "T title
    // a  b" gives "T", "title" and "a  b", both spaces kept.
    while (f.size() + 1 < max_fields) {
        size_t next = line.find(sep, at);
        if (next == std::string::npos) break;
        f.push_back(line.substr(at, next - at));
        at = next + 1;
    }
    f.push_back(line.substr(at));
    return f;
}

bool hex_bytes(const std::string &s, std::vector<uint8_t> *out) {
    if (s == "-") return true;
    if (s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        size_t used = 0;
        unsigned long b;
        try {
            b = std::stoul(s.substr(i, 2), &used, 16);
        } catch (...) {
            return false;
        }
        // A pair such as "1g" converts to 1 with one character used, so it is refused here.
        if (used != 2) return false;
        out->push_back(uint8_t(b));
    }
    return true;
}

bool packet(Probe &p, ProbePacket &k, const std::string &size) {
    int64_t sz;
    // A missing size arrives as kProbeNone, which is negative, so a packet without a size is
    // refused.
    if (!number(size, &sz) || sz < 0 || sz > UINT32_MAX) return false;
    k.size = uint32_t(sz);
    // Indexing the map creates the stream when it is new, which is how a .csv gets its streams.
    p.streams[k.stream].packets.push_back(k);
    p.packets.push_back(k);
    return true;
}

// S index kind codec tb_num tb_den width height rate channels extradata
// P stream dts duration size flags md5
// T key value (the value may hold spaces, leading and trailing ones too)
bool probe_line(Probe &p, const std::string &line) {
    // Tags are handled before the split on whitespace below, which would break up their values.
    if (line.rfind("T ", 0) == 0) {
        auto f = split(line, ' ', 3);
        if (f.size() != 3) return false;
        p.tags[f[1]] = f[2];
        return true;
    }
    std::istringstream ss(line);
    std::vector<std::string> f;
    for (std::string w; ss >> w;) f.push_back(w);
    int64_t idx;
    if (f.size() < 2 || !number(f[1], &idx) || idx < 0 || idx > 1000) return false;
    if (f[0] == "S" && f.size() == 11) {
        // An S line fills in the entry that packets of the same index may already have created, so
        // the order of the lines does not matter.
        ProbeStream &s = p.streams[int(idx)];
        s.kind = f[2];
        s.codec = f[3];
        return number(f[4], &s.tb_num) && number(f[5], &s.tb_den) && number(f[6], &s.width) &&
               number(f[7], &s.height) && number(f[8], &s.sample_rate) && number(f[9], &s.channels) &&
               hex_bytes(f[10], &s.extradata);
    }
    if (f[0] == "P" && f.size() == 7) {
        ProbePacket k;
        k.stream = int(idx);
        k.flags = f[5];
        k.md5 = f[6];
        // The packet is stored last, after the other numbers have parsed, so a bad line leaves no
        // half-filled packet behind.
        return number(f[2], &k.dts) && number(f[3], &k.duration) && packet(p, k, f[4]);
    }
    return false;
}

// stream_index,pts,dts,duration,size,flags,MD5:hash
bool csv_line(Probe &p, const std::string &line) {
    auto f = split(line, ',', 7);
    int64_t idx;
    if (f.size() != 7 || !number(f[0], &idx) || idx < 0 || idx > 1000 || f[6].rfind("MD5:", 0) != 0) return false;
    ProbePacket k;
    k.stream = int(idx);
    k.flags = f[5];
    k.md5 = f[6].substr(4);
    return number(f[1], &k.pts) && number(f[2], &k.dts) && number(f[3], &k.duration) && packet(p, k, f[4]);
}

}  // namespace

const ProbeStream *Probe::first(const std::string &kind) const {
    int i = first_index(kind);
    return i < 0 ? nullptr : &streams.at(i);
}

int Probe::first_index(const std::string &kind) const {
    // The map runs in index order, so the lowest matching index wins, whatever the order in the
    // file.
    for (const auto &[i, s] : streams)
        if (s.kind == kind) return i;
    return -1;
}

Probe read_probe(const std::string &name) {
    Probe p;
    const std::string path = std::string(KELOFF_TEST_DATA) + "/" + name;
    std::ifstream in(path);
    if (!in) {
        p.error = "cannot read " + path;
        return p;
    }
    const bool csv = name.size() > 4 && name.compare(name.size() - 4, 4, ".csv") == 0;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        // Blank lines are counted before they are skipped, so the number in an error matches the
        // file.
        ++n;
        if (line.empty()) continue;
        if (!(csv ? csv_line(p, line) : probe_line(p, line))) {
            p.error = path + ":" + std::to_string(n) + ": cannot read \"" + line + "\"";
            return p;
        }
    }
    return p;
}

}  // namespace kt
