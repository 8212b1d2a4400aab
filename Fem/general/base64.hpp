// Base64 encoding (RFC 4648 alphabet, '=' padding), as used by the inline binary arrays of the VTK XML
// files the data collections write.
#pragma once

#include <cstddef>
#include <string>

namespace fem {

/// Appends the base64 encoding of n bytes at data to out (padded to a multiple of four characters).
void AppendBase64(std::string& out, const void* data, std::size_t n);

/// The base64 encoding of n bytes at data.
std::string EncodeBase64(const void* data, std::size_t n);

} // namespace fem
