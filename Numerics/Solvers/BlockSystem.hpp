#pragma once
// The block system of a model: a block operator over block offsets (its blocks are set later and not
// owned by it), a right-hand side and a solution, both zero at first, and a list of operators the
// system owns (those its builder hands over).
#include "Fem/general/array.hpp"
#include "Fem/linalg/blockoperator.hpp"
#include "Fem/linalg/blockvector.hpp"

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

private:
    fem::Array<int> offsets_;
    std::vector<BlockInfo> blockInfo_;
    std::unique_ptr<fem::BlockOperator> operator_;
    fem::BlockVector rhs_;
    fem::BlockVector solution_;
    std::vector<std::unique_ptr<fem::Operator>> owned_;
};
