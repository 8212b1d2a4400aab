// Block-wise zlib compression in the layout of VTK's zlib compressor: the data are cut into blocks of
// a fixed uncompressed size (the last one may be shorter), each block is deflated on its own, and a
// header lists the block count, the block size, the size of a partial last block (0 when the last
// block is full) and the compressed size of every block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fem {

struct ZlibBlocks {
    /// {number of blocks, block size, partial last block size, compressed size of each block}.
    std::vector<std::uint32_t> header;
    /// The compressed blocks, one after the other.
    std::string data;
};

/// The same compressed blocks left in the pieces the threads wrote them into: the blocks in order are
/// the pieces' contents one after the other.
struct ZlibBlockPieces {
    std::vector<std::uint32_t> header;
    std::vector<std::string> pieces;
};

/// Compresses n bytes at data with zlib at the given level (1-9) in blocks of block_size bytes.
/// Throws when a size does not fit the 32-bit header or zlib fails.
ZlibBlocks CompressZlibBlocks(const void* data, std::size_t n, int level, std::size_t block_size = 32768);

/// The same blocks (byte for byte), compressed on the OpenMP threads, runs of blocks at a time.
ZlibBlockPieces CompressZlibBlocksThreaded(const void* data, std::size_t n, int level,
                                           std::size_t block_size = 32768);

/// Bytes to compress.
struct ZlibInput {
    const void* data;
    std::size_t n;
};

/// Sees each block on the thread that compresses it, just before: the input's index, the block's index
/// in that input and the block's bytes.
using ZlibBlockVisitor =
    std::function<void(std::size_t input, std::size_t block, const unsigned char* bytes, std::size_t size)>;

/// The threads take runs of this many consecutive blocks of one input at a time; the compressed blocks of
/// run r of an input make its piece r.
constexpr std::size_t kZlibRunBlocks = 16;

/// Sees each run of blocks on the thread that compressed it, just after: the input's index, the run's index
/// in that input and the run's compressed bytes (its piece, which stays where it is and as it is until the
/// pieces are returned). What it throws fails the compression.
using ZlibRunVisitor = std::function<void(std::size_t input, std::size_t run, std::string_view piece)>;

/// Compressed blocks kept for the blocks that come again. A block whose bytes are the 32-bit words (in the
/// host's order) w, w + s, w + 2s, ... (modulo 2^32; s = 0 for one repeated word) is known by its first
/// word, step, size and level alone, so its compressed bytes are those of any earlier block of that
/// description: the connectivity, offsets, cell types and attributes of a mesh of one geometry and one
/// attribute are such blocks, the same in every file of a cell count (bodies of one save, a mesh that
/// moves). The memo keeps the blocks of that kind that a compression meets, and hands them to later ones
/// that share it; other blocks are compressed as they come. Thread-safe.
class ZlibBlockMemo {
public:
    struct Key {
        std::uint32_t first, step, size;
        int level;
        bool operator==(const Key&) const = default;
    };
    /// The key of a block of such words (at least two of them), or none.
    static std::optional<Key> KeyOf(const unsigned char* bytes, std::size_t size, int level);
    /// The kept compressed bytes of the key (which stay where they are while the memo lives), or null.
    const std::string* Find(const Key& key) const;
    /// Keeps the compressed bytes of the key, unless some are kept already; returns the kept ones.
    const std::string& Keep(const Key& key, std::string_view compressed);
    /// Distinct blocks kept, and their compressed bytes.
    std::size_t Blocks() const;
    std::size_t Bytes() const;
    /// Blocks handed out instead of being compressed.
    long Hits() const;

private:
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    mutable std::mutex mutex_;
    std::unordered_map<Key, std::string, KeyHash> blocks_; // a node's string stays where it is
    std::size_t bytes_ = 0;
    mutable long hits_ = 0;
};

/// Several inputs compressed in one pass on the OpenMP threads, the runs of blocks of all of them handed
/// out as the threads come free (so that small inputs do not leave threads idle): for each input the
/// blocks of CompressZlibBlocks, byte for byte. With a memo, its blocks are taken where they fit and the
/// blocks of its kind are kept in it (the same bytes). Throws as CompressZlibBlocks does.
std::vector<ZlibBlockPieces> CompressZlibBlocksThreaded(const std::vector<ZlibInput>& inputs, int level,
                                                        std::size_t block_size = 32768,
                                                        const ZlibBlockVisitor& visit = {},
                                                        const ZlibRunVisitor& done = {},
                                                        ZlibBlockMemo* memo = nullptr);

} // namespace fem
