// BlockVector: one contiguous Vector split into consecutive blocks by an offsets array
// (block i is entries offsets[i] .. offsets[i+1]-1). The blocks are views that alias the parent.
#pragma once

#include "Fem/linalg/vector.hpp"

#include <vector>

namespace fem {

class BlockVector : public Vector {
public:
    BlockVector() = default;
    /// Zeroed storage for the blocks given by offsets.
    explicit BlockVector(const Array<int>& bOffsets);
    BlockVector(const Array<int>& bOffsets, MemoryType) : BlockVector(bOffsets) {}
    /// A deep copy with its own blocks.
    BlockVector(const BlockVector& v);
    BlockVector(BlockVector&& v) noexcept;
    /// A view of data split by offsets.
    BlockVector(double* data, const Array<int>& bOffsets);
    /// A view of v split by offsets.
    BlockVector(Vector& v, const Array<int>& bOffsets);
    BlockVector(Vector& v, int offset, const Array<int>& bOffsets);

    BlockVector& operator=(const BlockVector& original);
    BlockVector& operator=(BlockVector&& original) noexcept;
    BlockVector& operator=(double val);

    /// New (owned) storage for the blocks given by offsets; values are not kept.
    void Update(const Array<int>& bOffsets);
    void Update(const Array<int>& bOffsets, MemoryType) { Update(bOffsets); }
    /// Views data split by offsets.
    void Update(double* data, const Array<int>& bOffsets);
    void Update(Vector& data, const Array<int>& bOffsets);

    int NumBlocks() const { return static_cast<int>(blocks_.size()); }
    int BlockSize(int i) const { return offsets_[i + 1] - offsets_[i]; }
    const Array<int>& Offsets() const { return offsets_; }
    /// Block i as a view into this vector.
    Vector& GetBlock(int i);
    const Vector& GetBlock(int i) const;
    /// blockView becomes a view of block i.
    void GetBlockView(int i, Vector& blockView);
    /// The blocks alias the parent, so there is nothing to synchronise.
    void SyncToBlocks() const {}
    void SyncFromBlocks() const {}

private:
    void SetOffsets(const Array<int>& bOffsets);
    void SetBlocks();

    Array<int> offsets_;
    std::vector<Vector> blocks_;
};

} // namespace fem
