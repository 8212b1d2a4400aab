/*
 * Turns bytes into base64 text, either whole in memory or window by window onto a stream. Every
 * path ends in EncodeInto, which writes through a raw pointer, so callers size the text first.
 * Base64Pieces maps stream offsets to pieces, which lets threads encode separate ranges at once.
 * WriteBase64 drives it with two text buffers that swap roles: one is written out while the other
 * is filled.
 */
#include "Fem/general/base64.hpp"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace fem {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// The two characters of every 12 bits: half the look-ups of one character per 6 bits.
struct CharacterPairs {
    // Indexed by a 12-bit value, high six bits first: v = 65 is 1 * 64 + 1 and gives "BB".
    char pair[4096][2];
    CharacterPairs() {
        for (unsigned v = 0; v < 4096; v++) {
            pair[v][0] = kAlphabet[v >> 6];
            pair[v][1] = kAlphabet[v & 63];
        }
    }
};
const CharacterPairs kPairs;

/// Writes the 4 ⌈n/3⌉ characters of n bytes to out.
void EncodeInto(char* out, const unsigned char* b, std::size_t n) {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // The first byte goes into the top bits. "Man" is 0x4D616E, whose halves 0x4D6 and 0x16E
        // look up "TW" and "Fu".
        const unsigned v = (unsigned(b[i]) << 16) | (unsigned(b[i + 1]) << 8) | unsigned(b[i + 2]);
        std::memcpy(out, kPairs.pair[v >> 12], 2);
        std::memcpy(out + 2, kPairs.pair[v & 4095], 2);
        out += 4;
    }
    const std::size_t rest = n - i;
    if (rest == 0) return;
    // Missing bytes count as zero bits and their characters become '='. The single byte "M" gives
    // the indices 19 and 16, hence "TQ==".
    unsigned v = unsigned(b[i]) << 16;
    if (rest == 2) v |= unsigned(b[i + 1]) << 8;
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out = '=';
}

std::size_t EncodedSize(std::size_t n) {
    return 4 * ((n + 2) / 3);
}

} // namespace

void AppendBase64(std::string& out, const void* data, std::size_t n) {
    // The old length is taken before the resize, and the pointer only after it, since growing may
    // move the storage. For the same reason data must not point into out.
    const std::size_t at = out.size();
    out.resize(at + EncodedSize(n));
    EncodeInto(out.data() + at, static_cast<const unsigned char*>(data), n);
}

std::string EncodeBase64(const void* data, std::size_t n) {
    std::string out;
    AppendBase64(out, data, n);
    return out;
}

std::size_t Base64Size(std::size_t n) {
    return EncodedSize(n);
}

Base64Pieces::Base64Pieces(std::vector<ByteSpan> pieces) : pieces_(std::move(pieces)) {
    // One entry more than there are pieces, so Size() works even with none. Sizes 5, 0, 4 give 0,
    // 5, 5, 9.
    starts_.assign(pieces_.size() + 1, 0);
    for (std::size_t p = 0; p < pieces_.size(); p++)
        starts_[p + 1] = starts_[p] + pieces_[p].size;
}

void Base64Pieces::Encode(std::size_t begin, std::size_t n, char* out, unsigned char* scratch) const {
    if (n == 0) return;
    // Finds the last piece starting at or before begin. With starts 0, 5, 5, 9 and begin = 5 this
    // is piece 2, so the empty piece 1 is passed over.
    std::size_t p =
        std::size_t(std::upper_bound(starts_.begin(), starts_.end(), begin) - starts_.begin()) - 1;
    // Within one piece the bytes are encoded where they are; across pieces from a copy.
    if (p < pieces_.size() && begin + n <= starts_[p + 1]) {
        EncodeInto(out, static_cast<const unsigned char*>(pieces_[p].data) + (begin - starts_[p]), n);
        return;
    }
    unsigned char* into = scratch;
    // Only the first piece can have a nonzero offset. The loop stops on left alone, so the range
    // must lie within the stream.
    for (std::size_t at = begin, left = n; left > 0; p++) {
        const std::size_t offset = at - starts_[p];
        const std::size_t take = std::min(left, pieces_[p].size - offset);
        std::memcpy(into, static_cast<const unsigned char*>(pieces_[p].data) + offset, take);
        into += take;
        at += take;
        left -= take;
    }
    EncodeInto(out, scratch, n);
}

void WriteBase64(std::ostream& os, const std::vector<ByteSpan>& pieces) {
    const Base64Pieces stream(pieces);
    const std::size_t total = stream.Size();
    // Windows and chunks are multiples of three bytes, so only the stream's last chunk is padded. The text
    // of a window is written by the first thread while the others encode the next window.
    constexpr std::size_t kChunk = 3 * 16384;
    constexpr std::size_t kWindow = 256 * kChunk; // 12 MiB of bytes, 16 MiB of text
    std::string text[2];
    std::size_t pending = 0; // characters of the previous window still to be written
    for (std::size_t start = 0, window = 0; start < total; start += kWindow, window++) {
        const std::size_t length = std::min(kWindow, total - start);
        std::string& into = text[window % 2];
        const std::string& previous = text[(window + 1) % 2];
        // Resized before the threads start, because they write through its pointer. The other
        // buffer stays untouched while it is being written out.
        into.resize(EncodedSize(length));
        const long chunks = long((length + kChunk - 1) / kChunk);
        // An exception may not leave an OpenMP region, so the first one is kept here and rethrown
        // after the threads have joined.
        std::exception_ptr error;
#pragma omp parallel num_threads(int(std::min <long>(chunks + 1, std::max(1, omp_get_max_threads()))))
        {
#pragma omp master
            {
                // master has no barrier, so the other threads go straight on to the chunks and
                // this one joins them after writing. In the first window pending is 0 and nothing
                // is written.
                try {
                    os.write(previous.data(), std::streamsize(pending));
                } catch (...) {
#pragma omp critical(fem_base64_error)
                    if (!error) error = std::current_exception();
                }
            }
            std::vector<unsigned char> bytes(kChunk);
#pragma omp for schedule(dynamic, 4)
            for (long c = 0; c < chunks; c++) {
                try {
                    const std::size_t begin = std::size_t(c) * kChunk;
                    const std::size_t n = std::min(kChunk, length - begin);
                    // Each chunk has its own place in the text: chunk 1 starts at byte 49152 and
                    // character 65536.
                    stream.Encode(start + begin, n, into.data() + 4 * (begin / 3), bytes.data());
                } catch (...) {
#pragma omp critical(fem_base64_error)
                    if (!error) error = std::current_exception();
                }
            }
        }
        if (error) std::rethrow_exception(error);
        pending = EncodedSize(length);
    }
    // The loop writes each window one turn late, so the last is still pending. Using total - 1
    // keeps a stream of exactly one window at buffer 0.
    if (total > 0) os.write(text[((total - 1) / kWindow) % 2].data(), std::streamsize(pending));
}

} // namespace fem
