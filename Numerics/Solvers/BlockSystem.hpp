#pragma once
// The block system of a model: a block operator over block offsets (its blocks are set later and not
// owned by it), a right-hand side and a solution, both zero at first, a list of operators the
// system owns (those its builder hands over) and the list of block sub-matrices its contributions
// filled. A BlockSystemView is what a contribution sees of a system while it places its blocks.
#include "Fem/general/array.hpp"
#include "Fem/linalg/blockoperator.hpp"
#include "Fem/linalg/blockvector.hpp"
#include "Fem/linalg/operator.hpp"
#include "Fem/linalg/vector.hpp"

#include <memory>
#include <string>
#include <vector>

/// One block of a block system; kind 2 marks an auxiliary block that a Schur complement eliminates.
struct BlockInfo {
    static constexpr int Field = 1;
    static constexpr int Auxiliary = 2;

    std::string name;
    int size = 0;
    int kind = Field;
};

namespace fem {
class FiniteElementSpace;
}

/// One diagonal block of a block system as a contribution fills it: its operator, its right-hand side
/// B and solution X (the parts the system's block vectors point to) and the preconditioner of the block.
struct BlockSubMatrix {
    std::shared_ptr<fem::Operator> op;
    fem::Vector B;
    fem::Vector X;
    std::shared_ptr<fem::Solver> preconditioner;

    /// Empty operator and preconditioner; B and X zero, of the space's true size.
    static std::shared_ptr<BlockSubMatrix> create(const fem::FiniteElementSpace& space);
};

class BlockSystem;

/// The block operator and the two block vectors of a block system, as handed to its contributions.
struct BlockSystemView {
    explicit BlockSystemView(BlockSystem& system);
    BlockSystemView(fem::BlockOperator& op, fem::BlockVector& rhs, fem::BlockVector& solution)
        : op(op), rhs(rhs), solution(solution) {}

    fem::BlockOperator& op;
    fem::BlockVector& rhs;
    fem::BlockVector& solution;
};

class BlockSystem {
public:
    /// offsets: n + 1 block offsets; blockInfo: n blocks whose sizes match the offsets.
    BlockSystem(const fem::Array<int>& offsets, const std::vector<BlockInfo>& blockInfo);
    BlockSystem(const BlockSystem&) = delete;
    BlockSystem& operator=(const BlockSystem&) = delete;

    const fem::Array<int>& getOffsets() const { return offsets_; }
    const std::vector<BlockInfo>& getBlockInfo() const { return blockInfo_; }
    fem::BlockOperator& getOperator() { return *operator_; }
    const fem::BlockOperator& getOperator() const { return *operator_; }
    fem::BlockVector& getRHS() { return rhs_; }
    const fem::BlockVector& getRHS() const { return rhs_; }
    fem::BlockVector& getSolution() { return solution_; }
    const fem::BlockVector& getSolution() const { return solution_; }
    /// Keeps op alive as long as the system and returns it.
    fem::Operator* own(std::unique_ptr<fem::Operator> op);
    /// The sub-matrices the contributions filled, in the order they were added.
    std::vector<std::shared_ptr<BlockSubMatrix>>& getSubMatrices() { return subMatrices_; }
    const std::vector<std::shared_ptr<BlockSubMatrix>>& getSubMatrices() const { return subMatrices_; }

private:
    fem::Array<int> offsets_;
    std::vector<BlockInfo> blockInfo_;
    std::unique_ptr<fem::BlockOperator> operator_;
    fem::BlockVector rhs_;
    fem::BlockVector solution_;
    std::vector<std::unique_ptr<fem::Operator>> owned_;
    std::vector<std::shared_ptr<BlockSubMatrix>> subMatrices_;
};
