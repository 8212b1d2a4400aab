/*
 * Cuts byte ranges into fixed-size blocks and deflates each on its own, with OpenMP threads taking
 * runs of blocks from a shared list. The single-input functions go through the multi-input one,
 * which lays out the headers and pieces before the threads start, so each thread then writes to
 * slots of its own without locking. A memo, when given, is asked first for blocks whose words form
 * an arithmetic progression, and its mutex lets the threads share it. An exception in a thread is
 * stored and rethrown once the threads have joined.
 */
#include "Fem/general/zlib_blocks.hpp"

#include "Fem/general/error.hpp"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <zlib.h>

namespace fem {

// Takes the step from the first two words and checks the rest against it: the words 5, 6, 7, 8 at
// level 6 give {5, 1, 16, 6}. Fewer than two words, a trailing partial word or a size beyond the
// key's 32 bits gives no key.
std::optional<ZlibBlockMemo::Key> ZlibBlockMemo::KeyOf(const unsigned char* bytes, std::size_t size,
                                                       int level) {
    constexpr std::size_t kWord = sizeof(std::uint32_t);
    if (size < 2 * kWord || size % kWord != 0 || size > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    // Copied with memcpy because the block may start at an address that is not aligned for a
    // 32-bit read.
    const auto word = [bytes](std::size_t k) {
        std::uint32_t w;
        std::memcpy(&w, bytes + k * kWord, kWord);
        return w;
    };
    // Unsigned arithmetic wraps, so falling sequences qualify too: 3, 2, 1 has step 0xFFFFFFFF,
    // and 3 plus that is 2 again.
    const std::uint32_t first = word(0), step = word(1) - first;
    std::uint32_t expected = first;
    for (std::size_t k = 0, n = size / kWord; k < n; k++, expected += step)
        if (word(k) != expected) return std::nullopt;
    return Key{first, step, std::uint32_t(size), level};
}

std::size_t ZlibBlockMemo::KeyHash::operator()(const Key& k) const {
    std::uint64_t h = (std::uint64_t(k.first) << 32 | k.step) * 0x9e3779b97f4a7c15ULL;
    h ^= (std::uint64_t(k.size) << 8 | std::uint64_t(std::uint8_t(k.level))) * 0xc2b2ae3d27d4eb4fULL;
    // In the first product k.first reaches only bits 32 and up, so the shift folds the high bits
    // down to where they affect the low bits of the hash.
    return std::size_t(h ^ (h >> 29));
}

// The pointer can be used after the lock is released because no method erases or changes a kept
// string.
const std::string* ZlibBlockMemo::Find(const Key& key) const {
    const std::lock_guard lock(mutex_);
    const auto found = blocks_.find(key);
    if (found == blocks_.end()) return nullptr;
    ++hits_;
    return &found->second;
}

// Two threads can both miss in Find and compress the same block. The first to arrive here is kept,
// and the second adds nothing to bytes_.
const std::string& ZlibBlockMemo::Keep(const Key& key, std::string_view compressed) {
    const std::lock_guard lock(mutex_);
    const auto [at, added] = blocks_.try_emplace(key, compressed);
    if (added) bytes_ += compressed.size();
    return at->second;
}

std::size_t ZlibBlockMemo::Blocks() const {
    const std::lock_guard lock(mutex_);
    return blocks_.size();
}

std::size_t ZlibBlockMemo::Bytes() const {
    const std::lock_guard lock(mutex_);
    return bytes_;
}

long ZlibBlockMemo::Hits() const {
    const std::lock_guard lock(mutex_);
    return hits_;
}

ZlibBlocks CompressZlibBlocks(const void* data, std::size_t n, int level, std::size_t block_size) {
    ZlibBlockPieces pieces = CompressZlibBlocksThreaded(data, n, level, block_size);
    ZlibBlocks out;
    out.header = std::move(pieces.header);
    std::size_t size = 0;
    for (const auto& piece : pieces.pieces)
        size += piece.size();
    out.data.reserve(size);
    for (const auto& piece : pieces.pieces)
        out.data += piece;
    return out;
}

ZlibBlockPieces CompressZlibBlocksThreaded(const void* data, std::size_t n, int level,
                                           std::size_t block_size) {
    // front() refers into a temporary vector, so the pieces are moved out before it is destroyed.
    // One input always yields one entry.
    return std::move(CompressZlibBlocksThreaded({ZlibInput{data, n}}, level, block_size).front());
}

std::vector<ZlibBlockPieces> CompressZlibBlocksThreaded(const std::vector<ZlibInput>& inputs, int level,
                                                        std::size_t block_size, const ZlibBlockVisitor& visit,
                                                        const ZlibRunVisitor& done, ZlibBlockMemo* memo) {
    FEM_VERIFY(level >= 1 && level <= 9, "zlib compression level " << level << " is outside 1..9");
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    FEM_VERIFY(block_size > 0 && block_size <= kMax,
               "zlib block size " << block_size << " is outside 1.." << kMax);
    // Runs of up to 16 blocks (512 KiB at the default size) of every input, handed out to the threads as
    // they come free, in input and block order.
    constexpr std::size_t kRun = kZlibRunBlocks;
    struct Run {
        std::size_t input, first, last; // blocks [first, last) of the input
    };
    std::vector<Run> runs;
    std::vector<ZlibBlockPieces> out(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); i++) {
        const std::size_t n = inputs[i].n;
        // Rounds up: 70000 bytes in blocks of 32768 make 3 blocks, with 4464 bytes in the last.
        // With n = 0 there are no blocks or pieces and the header is just its three leading
        // entries.
        const std::size_t nblocks = (n + block_size - 1) / block_size;
        FEM_VERIFY(nblocks <= kMax, "cannot compress " << n << " bytes: " << nblocks
                                                       << " blocks do not fit a 32-bit block count");
        ZlibBlockPieces& pieces = out[i];
        pieces.header.resize(3 + nblocks);
        pieces.header[0] = std::uint32_t(nblocks);
        pieces.header[1] = std::uint32_t(block_size);
        pieces.header[2] = std::uint32_t(n % block_size);
        // One piece per run: 40 blocks give 3 pieces, for the runs [0, 16), [16, 32) and [32, 40).
        pieces.pieces.resize((nblocks + kRun - 1) / kRun);
        for (std::size_t b = 0; b < nblocks; b += kRun)
            runs.push_back({i, b, std::min(nblocks, b + kRun)});
    }
    // A thread per megabyte at most: a parallel region is not worth starting for a few small blocks.
    std::size_t total = 0;
    for (const ZlibInput& input : inputs)
        total += input.n;
    std::exception_ptr error;
    // For example, 5 MiB in 32 KiB blocks is 10 runs, but the size limits it to 5 threads. Without
    // runs the minimum is 0, which the num_threads clause raises to 1.
    const int threads = int(std::min({runs.size(), std::size_t(std::max(1, omp_get_max_threads())),
                                      std::max<std::size_t>(1, total >> 20)}));
#pragma omp parallel num_threads(std::max(threads, 1))
    {
        // compressBound gives the worst-case size, so a single deflate call with Z_FINISH can
        // complete any block.
        std::string buffer(compressBound(uLong(block_size)), '\0');
        // One stream per thread, reset for each block: the bytes of compress2 (deflateInit at the level,
        // deflate to the end) without setting up and freeing its state block by block.
        z_stream stream{};
        // The result is checked inside the loop's try, because an exception must not leave the
        // parallel region.
        const int init = deflateInit(&stream, level);
#pragma omp for schedule(dynamic, 1)
        for (long r = 0; r < long(runs.size()); r++) {
            try {
                FEM_VERIFY(init == Z_OK, "zlib deflateInit failed with code " << init);
                const Run& run = runs[std::size_t(r)];
                const ZlibInput& input = inputs[run.input];
                ZlibBlockPieces& blocks = out[run.input];
                // Each run has its own piece, so this string has a single writer, and blocks are
                // appended in order.
                std::string& piece = blocks.pieces[run.first / kRun];
                const auto* bytes = static_cast<const unsigned char*>(input.data);
                for (std::size_t b = run.first; b < run.last; b++) {
                    const std::size_t begin = b * block_size;
                    const std::size_t size = std::min(block_size, input.n - begin);
                    // Called before the memo lookup, so the visitor also sees blocks that are not
                    // compressed again.
                    if (visit) visit(run.input, b, bytes + begin, size);
                    const std::optional<ZlibBlockMemo::Key> key =
                        memo != nullptr ? ZlibBlockMemo::KeyOf(bytes + begin, size, level) : std::nullopt;
                    if (const std::string* kept = key ? memo->Find(*key) : nullptr) {
                        blocks.header[3 + b] = std::uint32_t(kept->size());
                        piece += *kept;
                        continue;
                    }
                    // The reset keeps the level and the allocated state but starts a new,
                    // independent zlib stream.
                    int rc = deflateReset(&stream);
                    stream.next_in = const_cast<Bytef*>(bytes + begin);
                    stream.avail_in = uInt(size);
                    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
                    stream.avail_out = uInt(buffer.size());
                    if (rc == Z_OK) rc = deflate(&stream, Z_FINISH);
                    // Z_STREAM_END means that all input was consumed and the stream was closed;
                    // Z_OK would mean that output space ran out.
                    FEM_VERIFY(rc == Z_STREAM_END, "zlib deflate failed with code " << rc << " on a block of "
                                                                                    << size << " bytes");
                    const std::size_t csize = buffer.size() - stream.avail_out;
                    FEM_VERIFY(csize <= kMax,
                               "a compressed block of " << csize << " bytes does not fit a 32-bit size");
                    blocks.header[3 + b] = std::uint32_t(csize);
                    piece.append(buffer.data(), csize);
                    if (key) memo->Keep(*key, {buffer.data(), csize});
                }
                if (done) done(run.input, run.first / kRun, piece);
            } catch (...) {
#pragma omp critical(fem_zlib_blocks_error)
                // Only the first exception is kept. The remaining runs are still processed, since
                // an OpenMP loop cannot be left early by throwing.
                if (!error) error = std::current_exception();
            }
        }
        if (init == Z_OK) deflateEnd(&stream);
    }
    if (error) std::rethrow_exception(error);
    return out;
}

} // namespace fem
