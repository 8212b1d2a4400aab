#pragma once
// The binary file beside a saved document that holds the models' states (their fields are too bulky
// for JSON text and must come back bit for bit).
//
// A saved document "run.json" names its state under "State": the folder "run.json.state" beside it
// and, per part of the run, the file that holds that part's values with its size and checksum. A run
// in one process writes one part; a run on several processes would write one file per part, each of
// the values its process holds. A part file is
//
//     "OSTREL-STATE\n"  (13 bytes)       the magic text
//     u32  format version (1)
//     u32  part index, u32 part count
//     u64  payload size in bytes
//     u64  payload checksum (64-bit FNV-1a)
//     payload: u32 model count, then per model: text name, u8 solved, u32 entry count, then per entry:
//              text name, u8 resizable, u64 value count, the values as IEEE doubles
//
// with every number in the machine's little-endian order and a text as a u32 length and its bytes. The
// file's name carries its checksum, so that a later save writes a new file and a document whose save
// failed half-way still finds the file it names.
//
// Several parts: every part lists the same models with the same entries, in the same order, each entry
// holding that part's piece of the values. The whole entry is the pieces joined in part order, which is
// the global numbering of a field whose parts own consecutive ranges of its degrees of freedom (part 0
// the first); a value of the whole run (a number, a flag, a time) is held by part 0, with empty pieces
// in the others. A run in one process reads a state of several parts whole.
#include "Core/Models/ModelState.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::state {

inline constexpr std::uint32_t formatVersion = 1;

/// What the document says about one part file.
struct PartFile {
    std::string file; ///< the file's name inside the state folder
    std::uint64_t bytes = 0;
    std::uint64_t checksum = 0; ///< of the whole file
};

/// The bytes of a part file holding the snapshots.
std::string encode(std::vector<StateSnapshot> const& snapshots, std::uint32_t part, std::uint32_t parts);
/// The snapshots of a part file's bytes; `path` names the file in errors. A short, long or corrupt
/// file, a foreign one, another format version or part, or a size or checksum other than `expected`
/// raises ApplicationException "Unable to load the saved state: <path> ..." saying what is wrong.
std::vector<StateSnapshot> decode(std::string const& bytes, std::filesystem::path const& path,
                                  PartFile const& expected, std::uint32_t part, std::uint32_t parts);
/// The whole snapshots of a state in several parts (the decoded parts in part order, `paths` naming their
/// files in errors): each entry the pieces joined in part order. Parts that list other models, entries
/// or flags than part 0 raise ApplicationException "Unable to load the saved state: <path> ..." naming
/// the part's file and what differs.
std::vector<StateSnapshot> join(std::vector<std::vector<StateSnapshot>> const& parts,
                                std::vector<std::filesystem::path> const& paths);
/// 64-bit FNV-1a of the bytes.
std::uint64_t checksum(std::string_view bytes);
/// Reads the whole regular file (at most `limit` bytes); errors name the path.
std::string readBytes(std::filesystem::path const& path, std::uint64_t limit);

} // namespace ostrel::state
