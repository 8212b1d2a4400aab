#pragma once
// Curvature of a family of surfaces given by their normal field. For a vector field v whose
// direction n = v/|v| is normal to the surfaces, the shape operator of the surface through a point is
//   S = P Gs P / |v|,   Gs = (∇v + ∇vᵀ)/2,   P = I − n nᵀ,
// a symmetric tensor in the tangent plane whose eigenvalues are the principal curvatures.
// ShapeOperatorField projects S of a source field onto a continuous 9-component field (row-major,
// component 3i + j holds S(i, j)); decompose_shape_operator splits one tensor into principal
// curvatures and directions.
#include "Base/Types/FixedVector.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/linalg/densemat.hpp"

#include <memory>

class FeSpaceHOne;

namespace ostrel {

/// Principal curvatures (kappa1 ≥ kappa2) and their directions in the tangent plane of `normal`.
struct PrincipalFrame {
    FixedVector normal;
    double kappa1 = 0.0;
    double kappa2 = 0.0;
    FixedVector direction1;
    FixedVector direction2;
};

class ShapeOperatorField {
public:
    /// Projects the shape operator of `source` (a 3-component vector field) onto an H1 field of the
    /// source's maximum element order (Gauss-Lobatto basis, ordered by nodes). The source is read
    /// only here.
    explicit ShapeOperatorField(fem::GridFunction const& source);
    ~ShapeOperatorField();
    ShapeOperatorField(ShapeOperatorField const&) = delete;
    ShapeOperatorField& operator=(ShapeOperatorField const&) = delete;

    /// A coefficient over the projected field (9 components); valid while this object lives.
    std::shared_ptr<fem::VectorCoefficient> getCoefficient() const;

    fem::GridFunction const& getField() const { return *field; }

private:
    std::unique_ptr<FeSpaceHOne> space;
    std::unique_ptr<fem::GridFunction> field;
};

/// Splits the 3 × 3 shape operator S at a point with unit normal n: the tangent frame t1 (from the
/// axis along which n is smallest, lower index on ties) and t2 = n × t1, then the rotation of that
/// frame that diagonalises S restricted to it. A zero S gives zero curvatures along t1 and t2.
void decompose_shape_operator(FixedVector const& n, fem::DenseMatrix const& S, PrincipalFrame& out);

} // namespace ostrel
