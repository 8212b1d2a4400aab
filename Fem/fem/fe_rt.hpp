// Raviart-Thomas elements (H(div)) of order p >= 1 (collection index k = p - 1). Each dof is the
// component u·n of the field along a reference normal n at a point (the reference normal scaled by
// the face measure on faces, the axis on interiors), so physically the functional is (adj(J)^T n)·u.
#pragma once

#include "Fem/fem/fe_base.hpp"

namespace fem {

/// RT on a square or cube: component c is closed (Gauss-Lobatto, order p) along axis c and open
/// (Gauss-Legendre, order p-1) across it.
class RT_TensorElement : public VectorFiniteElement, public TensorBasisElement {
public:
    RT_TensorElement(Geometry::Type g, int k, int cb_type = BasisType::GaussLobatto,
                     int ob_type = BasisType::GaussLegendre);
    void CalcRawVShape(const IntegrationPoint& ip, double* val, double* der) const override;
    const Poly_1D::Basis& GetOpenBasis1D() const { return *obasis1d; }
    /// The 1-D tables of the open basis (TENSOR mode; GetDofToQuad gives the closed one).
    const DofToQuad& GetDofToQuadOpen(const IntegrationRule& ir, DofToQuad::Mode mode) const;

private:
    const Poly_1D::Basis* obasis1d;
    mutable std::vector<std::unique_ptr<DofToQuad>> open_tables_;
};

/// RT on a triangle or tetrahedron.
class RT_SimplexElement : public VectorFiniteElement {
public:
    RT_SimplexElement(Geometry::Type g, int k);
    void CalcRawVShape(const IntegrationPoint& ip, double* val, double* der) const override;

private:
    int n_low_;
};

struct RT_QuadrilateralElement : RT_TensorElement {
    explicit RT_QuadrilateralElement(int k) : RT_TensorElement(Geometry::SQUARE, k) {}
};
struct RT_HexahedronElement : RT_TensorElement {
    explicit RT_HexahedronElement(int k) : RT_TensorElement(Geometry::CUBE, k) {}
};
struct RT_TriangleElement : RT_SimplexElement {
    explicit RT_TriangleElement(int k) : RT_SimplexElement(Geometry::TRIANGLE, k) {}
};
struct RT_TetrahedronElement : RT_SimplexElement {
    explicit RT_TetrahedronElement(int k) : RT_SimplexElement(Geometry::TETRAHEDRON, k) {}
};

} // namespace fem
