// Base64 encoding (RFC 4648 alphabet, '=' padding), as used by the inline binary arrays of the VTK XML
// files the data collections write.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace fem {

/// Appends the base64 encoding of n bytes at data to out (padded to a multiple of four characters).
void AppendBase64(std::string& out, const void* data, std::size_t n);

/// The base64 encoding of n bytes at data.
std::string EncodeBase64(const void* data, std::size_t n);

/// Some bytes of a longer stream.
struct ByteSpan {
    const void* data;
    std::size_t size;
};

/// The number of characters of the base64 text of n bytes.
std::size_t Base64Size(std::size_t n);

/// The stream made of some pieces one after the other, encoded a range at a time without joining the
/// pieces: ranges starting at multiples of three bytes may be encoded on any threads, each into its own
/// place of the text.
class Base64Pieces {
public:
    explicit Base64Pieces(std::vector<ByteSpan> pieces);
    /// Bytes of the stream.
    std::size_t Size() const { return starts_.back(); }
    /// Writes the text of bytes [begin, begin + n) to out (4 ⌈n/3⌉ characters): begin is a multiple of
    /// three, and so is n unless the range ends the stream. scratch holds n bytes (for a range that spans
    /// pieces).
    void Encode(std::size_t begin, std::size_t n, char* out, unsigned char* scratch) const;

private:
    std::vector<ByteSpan> pieces_;
    std::vector<std::size_t> starts_; // offset of each piece in the stream, then the stream's size
};

/// Writes the base64 encoding of the stream made of the pieces one after the other (the same text as
/// AppendBase64 of their concatenation) to os, encoded on the OpenMP threads a window of a few
/// megabytes at a time, without joining the pieces.
void WriteBase64(std::ostream& os, const std::vector<ByteSpan>& pieces);

} // namespace fem
