/*
 * Presents one contiguous array of doubles as consecutive blocks, each of them a Vector that
 * points into the parent's storage. Storage and offsets are settled first, in either order, and
 * SetBlocks then rebuilds the views from data_ and offsets_. Because the views hold raw positions
 * in the storage, SetBlocks has to run last whenever the storage or the offsets change.
 */
#include "Fem/linalg/blockvector.hpp"

namespace fem {

// Equal neighbours are allowed and give an empty block: offsets {0, 3, 3, 7} describe blocks of
// sizes 3, 0 and 4. The checks run before offsets_ is assigned, so a rejected array leaves the old
// offsets in place.
void BlockVector::SetOffsets(const Array<int>& bOffsets) {
    FEM_VERIFY(bOffsets.Size() >= 1, "BlockVector: the offsets array is empty");
    FEM_VERIFY(bOffsets[0] == 0, "BlockVector: offsets must start at 0, got " << bOffsets[0]);
    for (int i = 0; i + 1 < bOffsets.Size(); i++)
        FEM_VERIFY(bOffsets[i] <= bOffsets[i + 1], "BlockVector: offsets decrease at block "
                                                       << i << " (" << bOffsets[i] << " > " << bOffsets[i + 1]
                                                       << ")");
    offsets_ = bOffsets;
}

void BlockVector::SetBlocks() {
    // Starting again from default Vectors keeps a block from holding on to a pointer into earlier
    // storage.
    blocks_.clear();
    blocks_.resize(offsets_.Size() - 1);
    for (int i = 0; i + 1 < offsets_.Size(); i++)
        blocks_[i].SetDataAndSize(data_ + offsets_[i], BlockSize(i));
}

// The base is built before SetOffsets can check anything, so an empty array is given size 0 here
// and is then reported by SetOffsets.
BlockVector::BlockVector(const Array<int>& bOffsets) : Vector(bOffsets.Size() > 0 ? bOffsets.Last() : 0) {
    SetOffsets(bOffsets);
    SetBlocks();
}

// The blocks of v point into v's storage, so they are rebuilt here rather than copied.
BlockVector::BlockVector(const BlockVector& v) : Vector(v), offsets_(v.offsets_) {
    SetBlocks();
}

BlockVector::BlockVector(BlockVector&& v) noexcept : Vector(std::move(v)) {
    offsets_.Swap(v.offsets_);
    SetBlocks();
    // These views would still point into the storage that has just moved to this object.
    v.blocks_.clear();
}

BlockVector::BlockVector(double* data, const Array<int>& bOffsets) : Vector(data, bOffsets.Last()) {
    SetOffsets(bOffsets);
    SetBlocks();
}

BlockVector::BlockVector(Vector& v, const Array<int>& bOffsets) : BlockVector(v, 0, bOffsets) {}

// The block offsets count from offset, not from the start of v: with offset 10 and offsets {0, 4,
// 6}, block 1 is v[14] and v[15].
BlockVector::BlockVector(Vector& v, int offset, const Array<int>& bOffsets) {
    FEM_VERIFY(offset >= 0 && offset + bOffsets.Last() <= v.Size(),
               "BlockVector: " << bOffsets.Last() << " entries at offset " << offset
                               << " exceed a vector of size " << v.Size());
    SetDataAndSize(v.GetData() + offset, bOffsets.Last());
    SetOffsets(bOffsets);
    SetBlocks();
}

BlockVector& BlockVector::operator=(const BlockVector& original) {
    if (this == &original) return *this;
    // Values are copied (a view stays a view when large enough); the blocks follow the original's layout.
    Vector::operator=(original);
    SetOffsets(original.offsets_);
    SetBlocks();
    return *this;
}

BlockVector& BlockVector::operator=(BlockVector&& original) noexcept {
    if (this == &original) return *this;
    // Storage can be exchanged only when both sides own theirs. A view stands for memory that
    // belongs to someone else, so values are copied in that case.
    if (OwnsData() && original.OwnsData()) {
        Vector::Swap(original);
        offsets_.Swap(original.offsets_);
        SetBlocks();
        original.SetBlocks();
    } else {
        *this = static_cast<const BlockVector&>(original);
    }
    return *this;
}

BlockVector& BlockVector::operator=(double val) {
    Vector::operator=(val);
    return *this;
}

// Offsets are checked before Destroy, so bad ones fail while the old storage still exists.
void BlockVector::Update(const Array<int>& bOffsets) {
    SetOffsets(bOffsets);
    Destroy();
    SetSize(bOffsets.Last());
    SetBlocks();
}

void BlockVector::Update(double* data, const Array<int>& bOffsets) {
    SetOffsets(bOffsets);
    SetDataAndSize(data, bOffsets.Last());
    SetBlocks();
}

// The size check belongs here because the raw pointer overload has no length to compare with.
void BlockVector::Update(Vector& data, const Array<int>& bOffsets) {
    FEM_VERIFY(data.Size() >= bOffsets.Last(), "BlockVector::Update: " << bOffsets.Last()
                                                                       << " entries exceed a vector of size "
                                                                       << data.Size());
    Update(data.GetData(), bOffsets);
}

// Writing through the returned block changes the parent. The reference is into blocks_, so it
// lasts until the next SetBlocks.
Vector& BlockVector::GetBlock(int i) {
    FEM_VERIFY(i >= 0 && i < NumBlocks(),
               "BlockVector::GetBlock: block " << i << " outside [0, " << NumBlocks() << ")");
    return blocks_[i];
}

const Vector& BlockVector::GetBlock(int i) const {
    FEM_VERIFY(i >= 0 && i < NumBlocks(),
               "BlockVector::GetBlock: block " << i << " outside [0, " << NumBlocks() << ")");
    return blocks_[i];
}

// Points the caller's own Vector at the block instead of handing out the stored one. SetBlocks
// does not refresh that Vector later.
void BlockVector::GetBlockView(int i, Vector& blockView) {
    FEM_VERIFY(i >= 0 && i < NumBlocks(),
               "BlockVector::GetBlockView: block " << i << " outside [0, " << NumBlocks() << ")");
    blockView.SetDataAndSize(data_ + offsets_[i], BlockSize(i));
}

} // namespace fem
