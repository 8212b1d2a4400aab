#pragma once
// The Schur complement S = A - C D^-1 C^T of a block system on its field (retained) blocks: the
// auxiliary blocks (kind 2) are eliminated through the dense factorisation of D. The operator works
// on the system's own blocks, right-hand side and solution; it copies no block.
#include "Fem/linalg/densemat.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"

#include <memory>
#include <vector>

class InPlaceSchurComplementOperator : public fem::Operator {
public:
    struct IndexMap {
        int position; // within its group
        int block;    // in the system
    };

    /// The system must outlive the operator and hold all its blocks already.
    explicit InPlaceSchurComplementOperator(BlockSystem& system);

    void Mult(const fem::Vector& x, fem::Vector& y) const override;
    /// The condensed right-hand side f = b_r - C D^-1 b_e.
    void updateRHS(const fem::BlockVector& b, fem::Vector& f) const;
    /// The eliminated blocks of x from its solved retained blocks: x_e = D^-1 (b_e - C^T x_r).
    void updateResults(const fem::BlockVector& b, fem::BlockVector& x) const;
    /// Solves the whole system with an iterative solver on this operator; x holds the initial guess
    /// of the retained blocks.
    void solve(const fem::Solver& solver, fem::BlockVector& x, const fem::BlockVector& b) const;

    int getEliminatedSize() const { return eliminatedSize; }

private:
    void gatherRetained(const fem::BlockVector& full, fem::Vector& part) const;
    void gatherEliminated(const fem::BlockVector& full, fem::Vector& part) const;

    BlockSystem& system;
    int retainedSize = 0;
    int eliminatedSize = 0;
    int eliminatedCount = 0;
    int blockCount = 0;
    fem::Array<int> retainedOffsets;
    fem::Array<int> eliminatedOffsets;
    std::vector<IndexMap> retained;
    std::vector<IndexMap> eliminated;
    std::unique_ptr<fem::BlockOperator> A;
    std::unique_ptr<fem::BlockOperator> C;
    fem::DenseMatrixInverse inverseD;
};
