#pragma once
// A load assembled on a space's local dofs summed onto its true dofs (Pᵀ b), or b itself on a space
// without prolongation (no hanging nodes, one rank).
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/vector.hpp"

namespace ostrel::Electromagnetics {

inline fem::Vector trueDofLoad(fem::FiniteElementSpace const& space, fem::Vector const& b) {
    fem::Vector result(space.GetTrueVSize());
    if (fem::Operator const* P = space.GetProlongationMatrix())
        P->MultTranspose(b, result);
    else
        result = b;
    return result;
}

} // namespace ostrel::Electromagnetics
