#pragma once
// Documents: JSON text that crosses the program's boundary (saved simulations, request bodies),
// read and written under limits that keep a hostile or broken document from exhausting the stack,
// the memory or an earlier save.
//
// The JSON library parses and frees trees without recursion, but copies, compares and prints them
// recursively; a document nested a hundred thousand deep would overflow the stack there. So every
// document from outside is parsed here, where nesting beyond `maximumDepth` is refused before any
// tree is built, and trees are copied with `copy`, which keeps its own stack.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::document {

/// The deepest nesting of arrays and objects a document may have (the top level counts as one).
inline constexpr std::size_t maximumDepth = 512;
/// The largest document read from a file or a string, in bytes (256 MiB).
inline constexpr std::size_t maximumSize = std::size_t{256} << 20;

/// Parses JSON text without comments. Malformed text raises the JSON library's parse error; text
/// longer than `maximumSize` or nested deeper than `maximumDepth` raises ApplicationException
/// naming the limit (and the byte where the nesting went too deep).
nlohmann::json parse(std::string_view text);

/// Reads and parses the regular file at the path. A file that cannot be opened raises
/// std::runtime_error "Unable to open file: <path>"; a directory, device, pipe or socket, or a
/// file larger than `maximumSize`, raises ApplicationException without reading it.
nlohmann::json readFile(const std::filesystem::path& path);

/// Prints a document as saved files hold it: four-space indent, keys sorted, non-ASCII text as
/// UTF-8 (invalid UTF-8 raises the library's type error), no line end after the last brace. A
/// number that is not finite (the library would print it as null, which reads back as no number),
/// or nesting deeper than `maximumDepth` (which could not be read back), raises
/// ApplicationException naming where in the document it sits.
std::string print(const nlohmann::json& document);

/// Replaces the file at the path by the text as one step: the text goes to a new file beside it,
/// is flushed to the disk, and only then renamed over the old one, so a failure part-way (a full
/// disk, a size limit) leaves the previous file as it was and no temporary file behind. A path
/// whose folder cannot be written raises std::runtime_error "Unable to open file: <path>"; other
/// failures "Unable to write file: <path> (<the system's reason>)". A symbolic link is followed,
/// and an existing target that is not a regular file is refused rather than replaced.
void writeFile(const std::filesystem::path& path, std::string_view text);

/// A deep copy made without recursion, for trees of any depth.
nlohmann::json copy(const nlohmann::json& value);

} // namespace ostrel::document
