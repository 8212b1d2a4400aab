// Discontinuous (L2) elements of any order p >= 0, nodal at Gauss-Legendre (open) or Gauss-Lobatto
// (closed) points. Tensor elements are natively lexicographic; simplex nodes sit at barycentric
// (x_k, x_i, x_j)/(x_k + x_i + x_j) over k + i + j = p, x the p+1 points of the basis type.
// The map type is VALUE or INTEGRAL (values scaled by 1/det J).
#pragma once

#include "Fem/fem/fe_base.hpp"

namespace fem {

class L2_TensorElement : public NodalFiniteElement, public TensorBasisElement {
public:
    L2_TensorElement(Geometry::Type g, int p, int btype = BasisType::GaussLegendre,
                     int map = FiniteElement::VALUE);
    void CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const override;
    int GetBasisType() const { return NodalFiniteElement::GetBasisType(); }
};

class L2_SimplexElement : public NodalFiniteElement {
public:
    L2_SimplexElement(Geometry::Type g, int p, int btype = BasisType::GaussLegendre,
                      int map = FiniteElement::VALUE);
    void CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const override;
};

struct L2_SegmentElement : L2_TensorElement {
    explicit L2_SegmentElement(int p, int btype = BasisType::GaussLegendre)
        : L2_TensorElement(Geometry::SEGMENT, p, btype) {}
};
struct L2_QuadrilateralElement : L2_TensorElement {
    explicit L2_QuadrilateralElement(int p, int btype = BasisType::GaussLegendre)
        : L2_TensorElement(Geometry::SQUARE, p, btype) {}
};
struct L2_HexahedronElement : L2_TensorElement {
    explicit L2_HexahedronElement(int p, int btype = BasisType::GaussLegendre)
        : L2_TensorElement(Geometry::CUBE, p, btype) {}
};
struct L2_TriangleElement : L2_SimplexElement {
    explicit L2_TriangleElement(int p, int btype = BasisType::GaussLegendre)
        : L2_SimplexElement(Geometry::TRIANGLE, p, btype) {}
};
struct L2_TetrahedronElement : L2_SimplexElement {
    explicit L2_TetrahedronElement(int p, int btype = BasisType::GaussLegendre)
        : L2_SimplexElement(Geometry::TETRAHEDRON, p, btype) {}
};

} // namespace fem
