/*
 * Splits a block system into retained and eliminated groups and works on the retained unknowns
 * alone, applying the inverse of the small dense block D wherever the eliminated ones enter. The
 * constructor sorts the blocks, gathers A and C and factorises D. solve then runs the whole path:
 * updateRHS condenses the right-hand side, the given solver iterates through Mult, and
 * updateResults recovers the eliminated unknowns. D is factorised on the main process only, so
 * each use of its inverse is guarded by the same test, while the products with C run on every
 * process.
 */
#include "Numerics/Solvers/InPlaceSchurComplementOperator.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"

#include <cmath>

InPlaceSchurComplementOperator::InPlaceSchurComplementOperator(BlockSystem& system_) : system(system_) {
    const auto& info = system.getBlockInfo();
    blockCount = static_cast<int>(info.size());
    retainedOffsets.Append(0);
    eliminatedOffsets.Append(0);
    for (int i = 0; i < blockCount; ++i) {
        const int n = info[static_cast<std::size_t>(i)].size;
        if (info[static_cast<std::size_t>(i)].kind == BlockInfo::Auxiliary) {
            eliminated.push_back({static_cast<int>(eliminated.size()), i});
            eliminatedOffsets.Append(n);
            eliminatedSize += n;
            ++eliminatedCount;
        } else {
            retained.push_back({static_cast<int>(retained.size()), i});
            retainedOffsets.Append(n);
            retainedSize += n;
        }
    }
    // Until here the arrays hold a leading 0 and the block sizes; the partial sums turn them into
    // start positions. Retained blocks of 5 and 3 rows give {0, 5, 3}, then {0, 5, 8}.
    retainedOffsets.PartialSum();
    eliminatedOffsets.PartialSum();
    height = width = retainedSize;
    // With nothing eliminated A, C and inverseD stay unset, so the public methods test
    // eliminatedCount before they touch them.
    if (eliminatedCount == 0) return;

    fem::BlockOperator& op = system.getOperator();
    const auto fill = [&](fem::BlockOperator& target, const std::vector<IndexMap>& rows,
                          const std::vector<IndexMap>& cols) {
        // Zero blocks stay unset in the target, and each block's coefficient is carried over with
        // it, since it scales the block in the system.
        for (const IndexMap& r : rows)
            for (const IndexMap& c : cols)
                if (!op.IsZeroBlock(r.block, c.block))
                    target.SetBlock(r.position, c.position, &op.GetBlock(r.block, c.block),
                                    op.GetBlockCoef(r.block, c.block));
    };
    A = std::make_unique<fem::BlockOperator>(retainedOffsets);
    fill(*A, retained, retained);
    C = std::make_unique<fem::BlockOperator>(retainedOffsets, eliminatedOffsets);
    fill(*C, retained, eliminated);
    fem::BlockOperator D(eliminatedOffsets);
    fill(D, eliminated, eliminated);
    if (Parallel::isMain()) {
        fem::DenseMatrix dense(eliminatedSize, eliminatedSize);
        fem::Vector unit(eliminatedSize), column(eliminatedSize);
        // Column j of the dense matrix is D applied to the j-th unit vector, which needs only the
        // product of each block and not its entries.
        for (int j = 0; j < eliminatedSize; ++j) {
            unit = 0.0;
            unit(j) = 1.0;
            D.Mult(unit, column);
            for (int i = 0; i < eliminatedSize; ++i)
                dense(i, j) = column(i);
        }
        // A singular D has no inverse to apply: refuse it with the block named.
        try {
            inverseD.Factor(dense);
        } catch (const fem::ErrorException& e) {
            FEM_ABORT("InPlaceSchurComplementOperator: the auxiliary block D ("
                      << eliminatedSize << " x " << eliminatedSize << ") is singular: " << e.what());
        }
    }
}

// Computes y = A x - C (D^-1 (C^T x)) from right to left, without forming S. With the 1 x 1 blocks
// A = 4, C = 2, D = 8 and x = 1: t = 2, s = 0.25, y = 4 - 0.5 = 3.5.
void InPlaceSchurComplementOperator::Mult(const fem::Vector& x, fem::Vector& y) const {
    PerformanceTracker scope("SchurComplementOperator::Mult");
    if (eliminatedCount == 0) {
        system.getOperator().Mult(x, y);
        return;
    }
    FEM_VERIFY(x.Size() == retainedSize, "InPlaceSchurComplementOperator::Mult: x of size "
                                             << x.Size() << ", expected " << retainedSize);
    y.SetSize(retainedSize);
    A->Mult(x, y);
    fem::Vector t(eliminatedSize), s(eliminatedSize);
    C->MultTranspose(x, t);
    if (Parallel::isMain()) inverseD.Mult(t, s);
    s.Neg();
    C->AddMult(s, y, 1.0);
}

void InPlaceSchurComplementOperator::gatherRetained(const fem::BlockVector& full, fem::Vector& part) const {
    part.SetSize(retainedSize);
    for (const IndexMap& r : retained)
        part.SetVector(full.GetBlock(r.block), retainedOffsets[r.position]);
}

void InPlaceSchurComplementOperator::gatherEliminated(const fem::BlockVector& full, fem::Vector& part) const {
    part.SetSize(eliminatedSize);
    for (const IndexMap& e : eliminated)
        part.SetVector(full.GetBlock(e.block), eliminatedOffsets[e.position]);
}

// f must already have the retained size; it is checked, not resized. With A = 4, C = 2, D = 8, b_r
// = 9 and b_e = 8: h = 1 and f = 9 - 2 = 7.
void InPlaceSchurComplementOperator::updateRHS(const fem::BlockVector& b, fem::Vector& f) const {
    fem::Vector p;
    gatherRetained(b, p);
    FEM_VERIFY(f.Size() == p.Size(), "Size mismatch!");
    f = p;
    if (eliminatedCount == 0) return;
    fem::Vector g, h(eliminatedSize);
    gatherEliminated(b, g);
    if (Parallel::isMain()) inverseD.Mult(g, h);
    C->AddMult(h, f, -1.0);
}

// Reads the retained blocks of x, so they must hold the solution before the call; the eliminated
// blocks are overwritten. Continuing the numbers of updateRHS, x_r = 7 / 3.5 = 2 gives x_e = (8 -
// 2 * 2) / 8 = 0.5.
void InPlaceSchurComplementOperator::updateResults(const fem::BlockVector& b, fem::BlockVector& x) const {
    if (eliminatedCount == 0) return;
    fem::Vector xr, t(eliminatedSize), g, s(eliminatedSize);
    gatherRetained(x, xr);
    C->MultTranspose(xr, t);
    gatherEliminated(b, g);
    if (Parallel::isMain()) {
        subtract(g, t, t);
        inverseD.Mult(t, s);
    }
    for (const IndexMap& e : eliminated) {
        fem::Vector& block = x.GetBlock(e.block);
        for (int k = 0; k < block.Size(); ++k)
            block(k) = s(eliminatedOffsets[e.position] + k);
    }
}

// The solver is not given its operator here: it must already act on this one, whose size f and xr
// have.
void InPlaceSchurComplementOperator::solve(const fem::Solver& solver, fem::BlockVector& x,
                                           const fem::BlockVector& b) const {
    if (eliminatedCount == 0) {
        solver.Mult(b, x);
        return;
    }
    fem::Vector f(retainedSize), xr;
    updateRHS(b, f);
    gatherRetained(x, xr);
    solver.Mult(f, xr);
    for (const IndexMap& r : retained) {
        fem::Vector& block = x.GetBlock(r.block);
        for (int k = 0; k < block.Size(); ++k)
            block(k) = xr(retainedOffsets[r.position] + k);
    }
    // Comes after the copy above because it takes the retained solution from x.
    updateResults(b, x);
}
