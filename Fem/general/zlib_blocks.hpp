// Block-wise zlib compression in the layout of VTK's zlib compressor: the data are cut into blocks of
// a fixed uncompressed size (the last one may be shorter), each block is deflated on its own, and a
// header lists the block count, the block size, the size of a partial last block (0 when the last
// block is full) and the compressed size of every block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

} // namespace fem
