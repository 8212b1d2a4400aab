#pragma once
// One sparse matrix from a block operator, for direct solves of block systems. Sparse and HYPRE
// blocks are copied entry by entry; any other block (dense borders, transposes, accumulations) is
// probed through its action along its shorter side, which must not exceed maxProbes.
#include "Fem/linalg/blockoperator.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <memory>

namespace ostrel::Numerics {

/// The finalised sparse matrix of op, block coefficients applied and exact zeros dropped.
std::unique_ptr<fem::SparseMatrix> assembleBlockOperator(const fem::BlockOperator& op, int maxProbes = 4096);

} // namespace ostrel::Numerics
