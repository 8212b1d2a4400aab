// Nedelec elements of the first kind (H(curl)) of any order p >= 1. Each dof is the component u·t
// of the field along a reference direction t at a point (edges: the p Gauss-Legendre points with
// t along the local edge; faces and interiors as laid out in the design notes), so physically the
// functional is (J t)·u.
#pragma once

#include "Fem/fem/fe_base.hpp"

namespace fem {

/// ND on a square or cube: component c is open (Gauss-Legendre, order p-1) along axis c and
/// closed (Gauss-Lobatto, order p) across it.
class ND_TensorElement : public VectorFiniteElement, public TensorBasisElement {
public:
    ND_TensorElement(Geometry::Type g, int p, int cb_type = BasisType::GaussLobatto,
                     int ob_type = BasisType::GaussLegendre);
    void CalcRawVShape(const IntegrationPoint& ip, double* val, double* der) const override;
    /// The open 1-D basis (the closed one is GetBasis1D()).
    const Poly_1D::Basis& GetOpenBasis1D() const { return *obasis1d; }
    const DofToQuad& GetDofToQuadOpen(const IntegrationRule& ir, DofToQuad::Mode mode) const;

private:
    const Poly_1D::Basis* obasis1d;
    mutable std::vector<std::unique_ptr<DofToQuad>> open_tables_;
};

/// ND on a triangle (also the surface element of 3-D meshes) or tetrahedron.
class ND_SimplexElement : public VectorFiniteElement {
public:
    ND_SimplexElement(Geometry::Type g, int p);
    void CalcRawVShape(const IntegrationPoint& ip, double* val, double* der) const override;

private:
    int n_low_; // size of P_{p-1}
};

/// ND trace on a segment: tangential values at the p Gauss-Legendre points.
class ND_SegmentElement : public VectorFiniteElement {
public:
    explicit ND_SegmentElement(int p);
    void CalcRawVShape(const IntegrationPoint& ip, double* val, double* der) const override;

private:
    const Poly_1D::Basis* obasis1d;
};

struct ND_QuadrilateralElement : ND_TensorElement {
    explicit ND_QuadrilateralElement(int p) : ND_TensorElement(Geometry::SQUARE, p) {}
};
struct ND_HexahedronElement : ND_TensorElement {
    explicit ND_HexahedronElement(int p) : ND_TensorElement(Geometry::CUBE, p) {}
};
struct ND_TriangleElement : ND_SimplexElement {
    explicit ND_TriangleElement(int p) : ND_SimplexElement(Geometry::TRIANGLE, p) {}
};
struct ND_TetrahedronElement : ND_SimplexElement {
    explicit ND_TetrahedronElement(int p) : ND_SimplexElement(Geometry::TETRAHEDRON, p) {}
};

} // namespace fem
