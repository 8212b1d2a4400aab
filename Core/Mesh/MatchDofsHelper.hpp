#pragma once
// Pairs the degrees of freedom of two boundary elements that face each other across a matching
// interface (side 1 moved onto side 0 by a rigid transform). Nodal spaces are paired by dof position;
// Nédélec spaces pair the dofs of matching edges, with a sign when an edge runs the other way, and the
// face-interior dofs of order ≥ 2 come as a block with the matrix that relates the two sides.
#include "Base/Types/RigidTransform.hpp"
#include "Fem/general/array.hpp"
#include "Fem/linalg/densemat.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace fem {
class FiniteElementSpace;
}

class MatchDofsHelper {
public:
    struct FaceBlock {
        std::vector<int> dofs0;
        std::vector<int> dofs1;
        fem::DenseMatrix matrix;
    };

    /// Reorders (and for edge dofs re-signs) `dofs1` so that position j of both lists holds the same dof.
    static void matchDofs(fem::Array<int>& dofs0, fem::Array<int>& dofs1, const fem::FiniteElementSpace& fes, int be0,
                          int be1, const ostrel::Types::RigidTransform& transform, double tolerance);
    /// The face-interior vdofs of both faces and the matrix M with (side-0 interior values) = M ·
    /// (side-1 interior values) in the side-0 face's frame; empty where no face block applies.
    static std::optional<FaceBlock> matchFaceDofBlock(const fem::FiniteElementSpace& fes, int be0, int be1,
                                                      const ostrel::Types::RigidTransform& transform);
    /// (d, +1) for d ≥ 0, (−1−d, −1) for d < 0.
    static std::pair<int, double> get_local_dof(const fem::FiniteElementSpace& fes, int dof);
};
