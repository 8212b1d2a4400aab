// Conforming prolongation and restriction from dof constraints, shared by the spaces whose dofs can
// hang on others: hanging nodes of non-conforming meshes and the higher orders of variable-order
// spaces. Internal to the library (included by the spaces' sources only).
#pragma once

#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace fem::detail {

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
        std::map<int, double> acc;
        for (const auto& [j, c] : rows[d]) {
            if (hangs_on[j] < 0) {
                acc[j] += c;
                continue;
            }
            FEM_VERIFY(j != d, what << ": dof " << d << " depends on itself");
            for (const auto& [i, ci] : self(self, j))
                acc[i] += c * ci;
        }
        rows[d].assign(acc.begin(), acc.end());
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
    P = std::make_unique<SparseMatrix>(vsize, tvsize);
    R = std::make_unique<SparseMatrix>(tvsize, vsize);
    for (int d = 0; d < ndofs; d++)
        for (int vd = 0; vd < vdim; vd++) {
            const int r = space.DofToVDof(d, vd);
            if (tdof[d] >= 0) {
                P->Set(r, tvdof(tdof[d], vd), 1.0);
                R->Set(tvdof(tdof[d], vd), r, 1.0);
                continue;
            }
            FEM_VERIFY(!done || (*done)[d], what << ": dof " << d << " of a higher order has no element");
            for (const auto& [j, c] : resolve(resolve, d))
                if (c != 0.0) P->Set(r, tvdof(tdof[j], vd), c);
        }
    P->Finalize();
    R->Finalize();
}

} // namespace fem::detail
