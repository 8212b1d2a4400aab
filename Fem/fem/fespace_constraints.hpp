// Conforming prolongation and restriction from dof constraints, shared by the spaces whose dofs can
// hang on others: hanging nodes of non-conforming meshes and the higher orders of variable-order
// spaces. Internal to the library (included by the spaces' sources only).
#pragma once

#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace fem::detail {

/// The CSR matrix (`width` columns) of rows of (column, value) pairs, each column at most once per
/// row; the rows are sorted by column here.
inline std::unique_ptr<SparseMatrix> RowsToMatrix(std::vector<std::vector<std::pair<int, double>>>& rows,
                                                  int width) {
    const int height = int(rows.size());
    std::size_t nnz = 0;
    for (auto& row : rows) {
        std::sort(row.begin(), row.end());
        nnz += row.size();
    }
    int* I = new int[height + 1];
    int* J = new int[std::max<std::size_t>(nnz, 1)];
    double* A = new double[std::max<std::size_t>(nnz, 1)];
    I[0] = 0;
    for (int r = 0; r < height; r++) {
        int k = I[r];
        for (const auto& [c, val] : rows[r]) {
            J[k] = c;
            A[k++] = val;
        }
        I[r + 1] = k;
    }
    return std::make_unique<SparseMatrix>(I, J, A, height, width, true, true, true);
}

/// `hangs_on[d]` < 0 marks a free dof; every other dof d has the row `rows[d]` of (dof, coefficient)
/// pairs it interpolates, whose dofs may hang themselves (chains are resolved here, and a dof that
/// depends on itself is an error naming `what`). Free dofs become the true dofs in increasing order;
/// P (vdofs × true vdofs) copies them and interpolates the others, R is the Boolean restriction.
/// With `done`, a hanging dof that never got a row is an error.
inline void BuildConformingOperators(const FiniteElementSpace& space, const std::vector<int>& hangs_on,
                                     std::vector<std::vector<std::pair<int, double>>>& rows,
                                     const std::vector<char>* done, const char* what,
                                     std::unique_ptr<SparseMatrix>& P, std::unique_ptr<SparseMatrix>& R) {
    const int ndofs = int(hangs_on.size());
    std::vector<char> resolved(ndofs, 0);
    auto resolve = [&](auto&& self, int d) -> const std::vector<std::pair<int, double>>& {
        if (resolved[d]) return rows[d];
        std::vector<std::pair<int, double>> acc;
        for (const auto& [j, c] : rows[d]) {
            if (hangs_on[j] < 0) {
                acc.emplace_back(j, c);
                continue;
            }
            FEM_VERIFY(j != d, what << ": dof " << d << " depends on itself");
            for (const auto& [i, ci] : self(self, j))
                acc.emplace_back(i, c * ci);
        }
        // Sum the entries of each dof (in the order they came, as the rows are built).
        std::stable_sort(acc.begin(), acc.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<int, double>> merged;
        for (const auto& [j, c] : acc) {
            if (!merged.empty() && merged.back().first == j)
                merged.back().second += c;
            else
                merged.emplace_back(j, c);
        }
        rows[d] = std::move(merged);
        resolved[d] = 1;
        return rows[d];
    };

    std::vector<int> tdof(ndofs, -1);
    int ntdofs = 0;
    for (int d = 0; d < ndofs; d++)
        if (hangs_on[d] < 0) tdof[d] = ntdofs++;
    const int vdim = space.GetVDim(), vsize = space.GetVSize(), tvsize = vdim * ntdofs;
    const bool by_nodes = space.GetOrdering() == Ordering::byNODES;
    auto tvdof = [&](int t, int vd) { return by_nodes ? t + ntdofs * vd : vd + vdim * t; };
    // Rows gathered per vdof, then handed over as CSR (sorted columns).
    std::vector<std::vector<std::pair<int, double>>> prow(vsize);
    std::vector<int> rcol(tvsize, -1);
    for (int d = 0; d < ndofs; d++)
        for (int vd = 0; vd < vdim; vd++) {
            const int r = space.DofToVDof(d, vd);
            if (tdof[d] >= 0) {
                prow[r].emplace_back(tvdof(tdof[d], vd), 1.0);
                rcol[tvdof(tdof[d], vd)] = r;
                continue;
            }
            FEM_VERIFY(!done || (*done)[d], what << ": dof " << d << " of a higher order has no element");
            for (const auto& [j, c] : resolve(resolve, d))
                if (c != 0.0) prow[r].emplace_back(tvdof(tdof[j], vd), c);
        }
    P = RowsToMatrix(prow, tvsize);
    int* ri = new int[tvsize + 1];
    int* rj = new int[std::max(tvsize, 1)];
    double* ra = new double[std::max(tvsize, 1)];
    for (int t = 0; t < tvsize; t++) {
        ri[t] = t;
        rj[t] = rcol[t];
        ra[t] = 1.0;
    }
    ri[tvsize] = tvsize;
    R = std::make_unique<SparseMatrix>(ri, rj, ra, tvsize, vsize, true, true, true);
}

} // namespace fem::detail
