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

/// Writes the base64 encoding of the stream made of the pieces one after the other (the same text as
/// AppendBase64 of their concatenation) to os, encoded on the OpenMP threads a window of a few
/// megabytes at a time, without joining the pieces.
void WriteBase64(std::ostream& os, const std::vector<ByteSpan>& pieces);

} // namespace fem
