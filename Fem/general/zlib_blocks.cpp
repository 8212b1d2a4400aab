#include "Fem/general/zlib_blocks.hpp"

#include "Fem/general/error.hpp"

#include <algorithm>
#include <limits>
#include <zlib.h>

namespace fem {

ZlibBlocks CompressZlibBlocks(const void* data, std::size_t n, int level, std::size_t block_size) {
    FEM_VERIFY(level >= 1 && level <= 9, "zlib compression level " << level << " is outside 1..9");
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    FEM_VERIFY(block_size > 0 && block_size <= kMax,
               "zlib block size " << block_size << " is outside 1.." << kMax);
    const std::size_t nblocks = (n + block_size - 1) / block_size;
    FEM_VERIFY(nblocks <= kMax,
               "cannot compress " << n << " bytes: " << nblocks << " blocks do not fit a 32-bit block count");
    ZlibBlocks out;
    out.header.reserve(3 + nblocks);
    out.header.push_back(std::uint32_t(nblocks));
    out.header.push_back(std::uint32_t(block_size));
    out.header.push_back(std::uint32_t(n % block_size));
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string buffer(compressBound(uLong(block_size)), '\0');
    for (std::size_t b = 0; b < nblocks; b++) {
        const std::size_t begin = b * block_size;
        const std::size_t size = std::min(block_size, n - begin);
        uLongf csize = uLongf(buffer.size());
        const int rc =
            compress2(reinterpret_cast<Bytef*>(buffer.data()), &csize, bytes + begin, uLong(size), level);
        FEM_VERIFY(rc == Z_OK,
                   "zlib compress2 failed with code " << rc << " on a block of " << size << " bytes");
        FEM_VERIFY(csize <= kMax, "a compressed block of " << csize << " bytes does not fit a 32-bit size");
        out.header.push_back(std::uint32_t(csize));
        out.data.append(buffer.data(), csize);
    }
    return out;
}

} // namespace fem
