#include "Fem/general/base64.hpp"

namespace fem {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

void AppendBase64(std::string& out, const void* data, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(data);
    out.reserve(out.size() + 4 * ((n + 2) / 3));
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned(b[i]) << 16) | (unsigned(b[i + 1]) << 8) | unsigned(b[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = n - i;
    if (rest == 0) return;
    unsigned v = unsigned(b[i]) << 16;
    if (rest == 2) v |= unsigned(b[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
}

std::string EncodeBase64(const void* data, std::size_t n) {
    std::string out;
    AppendBase64(out, data, n);
    return out;
}

} // namespace fem
