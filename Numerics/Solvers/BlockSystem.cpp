/*
 * Holds a block operator with a right-hand side and a solution laid out on the same offsets, after
 * checking these against the block descriptions. Operators created for a system can be handed over
 * to it, so that the raw pointers stored in its blocks stay valid.
 */
#include "Numerics/Solvers/BlockSystem.hpp"

#include "Fem/fem/fespace.hpp"

namespace {
// Returns its argument so that the check can run inside the constructor's initialiser list.
// Offsets 0, 100, 140 fit two blocks of sizes 100 and 40; empty blocks are allowed.
const fem::Array<int>& checked(const fem::Array<int>& offsets, const std::vector<BlockInfo>& info) {
    FEM_VERIFY(offsets.Size() == static_cast<int>(info.size()) + 1 && offsets[0] == 0,
               "BlockSystem: " << offsets.Size() << " offsets for " << info.size()
                               << " blocks (expected one more than blocks, starting at 0)");
    for (std::size_t i = 0; i < info.size(); ++i) {
        const int size = offsets[static_cast<int>(i) + 1] - offsets[static_cast<int>(i)];
        FEM_VERIFY(size >= 0 && size == info[i].size, "BlockSystem: block " << i << " ('" << info[i].name
                                                                            << "') has size " << info[i].size
                                                                            << ", its offsets span " << size);
    }
    return offsets;
}
} // namespace

BlockSystem::BlockSystem(const fem::Array<int>& offsets, const std::vector<BlockInfo>& blockInfo)
    : offsets_(checked(offsets, blockInfo)), blockInfo_(blockInfo),
      operator_(std::make_unique<fem::BlockOperator>(offsets_)), rhs_(offsets_), solution_(offsets_) {
    rhs_ = 0.0;
    solution_ = 0.0;
}

// The returned pointer stays valid when more operators are added, because only the owning pointers
// move.
fem::Operator* BlockSystem::own(std::unique_ptr<fem::Operator> op) {
    owned_.push_back(std::move(op));
    return owned_.back().get();
}

std::shared_ptr<BlockSubMatrix> BlockSubMatrix::create(const fem::FiniteElementSpace& space) {
    auto sub = std::make_shared<BlockSubMatrix>();
    const int n = space.GetTrueVSize();
    sub->B.SetSize(n);
    sub->B = 0.0;
    sub->X.SetSize(n);
    sub->X = 0.0;
    return sub;
}

BlockSystemView::BlockSystemView(BlockSystem& system)
    : op(system.getOperator()), rhs(system.getRHS()), solution(system.getSolution()) {}
