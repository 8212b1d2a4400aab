// Block-wise zlib compression in the layout of VTK's zlib compressor: the data are cut into blocks of
// a fixed uncompressed size (the last one may be shorter), each block is deflated on its own, and a
// header lists the block count, the block size, the size of a partial last block (0 when the last
// block is full) and the compressed size of every block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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

/// Several inputs compressed in one pass on the OpenMP threads, the runs of blocks of all of them handed
/// out as the threads come free (so that small inputs do not leave threads idle): for each input the
/// blocks of CompressZlibBlocks, byte for byte. Throws as CompressZlibBlocks does.
std::vector<ZlibBlockPieces> CompressZlibBlocksThreaded(const std::vector<ZlibInput>& inputs, int level,
                                                        std::size_t block_size = 32768,
                                                        const ZlibBlockVisitor& visit = {},
                                                        const ZlibRunVisitor& done = {});

} // namespace fem
