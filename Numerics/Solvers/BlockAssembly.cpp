/*
 * Flattens a block operator into one sparse matrix by adding every nonzero entry, scaled by its
 * block's coefficient, at the block's row and column offsets. The concrete type of a block picks
 * the route: stored matrices go through addSparse, everything else through addProbed, which
 * rebuilds entries from products with unit vectors. Both add to the same open target, which is
 * finalised once after the last block.
 */
#include "Numerics/Solvers/BlockAssembly.hpp"

#include "Numerics/Hypre/HypreParMatrix.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

namespace ostrel::Numerics {

namespace {

// Walks the compressed row arrays, so the block must be finalised. With row0 = 3, col0 = 5 and c =
// 0.5, an entry 4 at (1, 2) adds 2 at (4, 7).
void addSparse(fem::SparseMatrix& target, const fem::SparseMatrix& block, int row0, int col0, double c) {
    const int* I = block.GetI();
    const int* J = block.GetJ();
    const double* V = block.GetData();
    for (int i = 0; i < block.Height(); ++i)
        for (int k = I[i]; k < I[i + 1]; ++k)
            if (V[k] != 0.0) target.Add(row0 + i, col0 + J[k], c * V[k]);
}

void addProbed(fem::SparseMatrix& target, const fem::Operator& block, int row0, int col0, double c,
               int maxProbes, int bi, int bj) {
    const int h = block.Height(), w = block.Width();
    // The shorter side equals the number of products: a 5000 x 3 block costs three and passes a
    // limit of 4096.
    if (std::min(h, w) > maxProbes) {
        std::ostringstream s;
        s << "assembleBlockOperator: block (" << bi << ", " << bj << ") is an operator of type "
          << typeid(block).name() << " and size " << h << " x " << w
          << " that holds no matrix; probing it takes " << std::min(h, w)
          << " products, more than the limit of " << maxProbes;
        throw std::invalid_argument(s.str());
    }
    // Multiplying by the unit vector e_j yields column j. A block wider than tall is read by rows
    // instead, which requires it to implement MultTranspose.
    if (w <= h) {
        fem::Vector e(w), column(h);
        for (int j = 0; j < w; ++j) {
            e = 0.0;
            e(j) = 1.0;
            block.Mult(e, column);
            for (int i = 0; i < h; ++i)
                if (column(i) != 0.0) target.Add(row0 + i, col0 + j, c * column(i));
        }
    } else {
        fem::Vector e(h), row(w);
        for (int i = 0; i < h; ++i) {
            e = 0.0;
            e(i) = 1.0;
            block.MultTranspose(e, row);
            for (int j = 0; j < w; ++j)
                if (row(j) != 0.0) target.Add(row0 + i, col0 + j, c * row(j));
        }
    }
}

} // namespace

std::unique_ptr<fem::SparseMatrix> assembleBlockOperator(const fem::BlockOperator& op, int maxProbes) {
    const fem::Array<int>& rows = op.RowOffsets();
    const fem::Array<int>& cols = op.ColOffsets();
    auto A = std::make_unique<fem::SparseMatrix>(op.Height(), op.Width());
    for (int i = 0; i < op.NumRowBlocks(); ++i)
        for (int j = 0; j < op.NumColBlocks(); ++j) {
            if (op.IsZeroBlock(i, j)) continue;
            const fem::Operator& block = op.GetBlock(i, j);
            const double c = op.GetBlockCoef(i, j);
            if (block.Height() != rows[i + 1] - rows[i] || block.Width() != cols[j + 1] - cols[j]) {
                std::ostringstream s;
                s << "assembleBlockOperator: block (" << i << ", " << j << ") is " << block.Height() << " x "
                  << block.Width() << ", expected " << rows[i + 1] - rows[i] << " x "
                  << cols[j + 1] - cols[j];
                throw std::invalid_argument(s.str());
            }
            if (const auto* sparse = dynamic_cast<const fem::SparseMatrix*>(&block)) {
                if (!sparse->Finalized()) {
                    // Row arrays exist only after finalising, and the block is const here, so a
                    // copy is finalised.
                    fem::SparseMatrix copy(*sparse);
                    copy.Finalize();
                    addSparse(*A, copy, rows[i], cols[j], c);
                } else {
                    addSparse(*A, *sparse, rows[i], cols[j], c);
                }
            } else if (const auto* hypre = dynamic_cast<const fem::HypreParMatrix*>(&block)) {
                addSparse(*A, *toSparseMatrix(*hypre), rows[i], cols[j], c);
            } else {
                addProbed(*A, block, rows[i], cols[j], c, maxProbes, i, j);
            }
        }
    A->Finalize(1);
    return A;
}

} // namespace ostrel::Numerics
