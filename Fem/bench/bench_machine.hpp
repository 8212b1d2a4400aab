// What the fem benchmarks print about the machine they ran on, as JSON fragments: processor model,
// thread count and cache sizes, so that figures from different runs can be told apart.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fem::bench {

/// The one-minute load average (-1 where it cannot be read), printed beside every figure.
inline double LoadAverage() {
    double load[1] = {-1.0};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

inline std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

inline std::string JsonEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
    return out;
}

inline std::string MachineFacts() {
    std::string model;
    std::ifstream cpu("/proc/cpuinfo");
    for (std::string line; std::getline(cpu, line);)
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    std::ostringstream caches;
    for (int k = 0; k < 8; k++) {
        const std::string base = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(k) + "/";
        const std::string size = ReadFirstLine(base + "size");
        if (size.empty()) break;
        caches << (k ? "," : "") << "\"L" << ReadFirstLine(base + "level")
               << ReadFirstLine(base + "type").substr(0, 1) << "\":\"" << size << "\"";
    }
    std::ostringstream o;
    o << "\"nproc\":" << std::thread::hardware_concurrency() << ",\"cpu\":\"" << JsonEscape(model)
      << "\",\"caches\":{" << caches.str() << "}";
    return o.str();
}

} // namespace fem::bench
