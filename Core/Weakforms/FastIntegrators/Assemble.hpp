#pragma once
// Full assembly of composite ceed operators into sparse matrices: coordinate triplets in the
// order the ceed layer assembles them (one per pair of element nodes, duplicates kept), their
// conversion to CSR once or through a cached COO-to-CSR map, and value-only re-assembly.
#include "Core/Weakforms/FastIntegrators/CooToCsrMap.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"

#include "Fem/linalg/sparsemat.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

struct CooTriplets {
    std::vector<int> rows;
    std::vector<int> cols;
    std::vector<double> vals;
};

/// The height × width matrix of `op`, duplicates summed. `set` (averaging duplicates) is refused.
std::unique_ptr<fem::SparseMatrix> ceedOperatorFullAssemble(const CeedOp& op, bool skip_zeros = false,
                                                            bool set = false);
/// The same through `cache`: built on first use (pattern only, zeros kept), reused afterwards.
std::unique_ptr<fem::SparseMatrix> ceedOperatorFullAssemble(const CeedOp& op,
                                                            std::optional<CooToCsrMap>& cache);

/// The raw triplets (empty for an operator without sub-operators).
CooTriplets ceedOperatorAssembleCooPortable(const CeedOp& op, bool skip_zeros = false);
/// Refills `values` for the pattern of an earlier portable assembly (skip_zeros false) of an
/// operator of the same structure; its length must be that pattern's length.
void ceedOperatorAssembleCooValues(const CeedOp& op, std::vector<double>& values);

/// The pattern alone (every triplet, zeros kept), in the arrays the ceed layer allocates: no copy.
/// Empty for an operator without sub-operators.
CooPatternArrays ceedOperatorAssembleCooPattern(const CeedOp& op);
/// The values of that pattern written straight into `values` (no intermediate array); its length
/// must be the pattern's length.
void ceedOperatorAssembleCooValuesInto(const CeedOp& op, std::span<double> values);

/// Visits the element matrices of `op` in the order and with the values ceedOperatorAssembleCooValuesInto
/// writes them: visit(sub, element, matrix), `sub` the sub-operator, `matrix` that element's entries
/// (valid during the call). An exception from `visit` stops the visit and is rethrown.
void ceedOperatorForEachElementMatrix(const CeedOp& op,
                                      const std::function<void(int, int, std::span<const double>)>& visit);

std::unique_ptr<fem::SparseMatrix> cooToSparseMatrix(int nrows, int ncols, const std::vector<int>& rows,
                                                     const std::vector<int>& cols,
                                                     const std::vector<double>& vals);

/// Which off-diagonal entries the exact diagonal also collects: pairs (g, h) of distinct local
/// dofs, both marked in `mask` (which covers every local dof), that `accept` keeps.
struct CouplingRequest {
    const std::vector<bool>* mask = nullptr; ///< not owned
    std::function<bool(int, int)> accept;
};

/// The contribution of one element (or one triplet) to the operator entry (row, col).
struct CoupledEntry {
    int row;
    int col;
    double value;
};

/// Adds the exact diagonal of the assembled operator (orientation couplings and dofs reached
/// twice by one element included) to diag, of length op.Height(). With both `request` and
/// `coupled`, appends the requested off-diagonal contributions (one per element and pair).
void ceedOperatorAddExactDiagonal(const CeedOp& op, fem::Vector& diag,
                                  const CouplingRequest* request = nullptr,
                                  std::vector<CoupledEntry>* coupled = nullptr);

namespace internal {
/// The COO length as an int; refused when it does not fit.
int nnzToInt(CeedSize nnz);
} // namespace internal

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
