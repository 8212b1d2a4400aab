// H1-conforming elements of any order on segments, triangles, squares, tetrahedra and cubes:
// Lagrange elements at Gauss-Lobatto-based nodes and positive (Bernstein) elements.
// Node (i, j, k) of a simplex of order p sits at barycentric (x_i, x_j, x_k)/(x_i + x_j + x_k),
// x the p+1 Gauss-Lobatto points, so the node set is the same under every vertex permutation.
#pragma once

#include "Fem/fem/fe_base.hpp"

#include <array>

namespace fem {

/// Lagrange element on a segment, square or cube; the raw basis is the tensor product of 1-D
/// Lagrange bases, listed lexicographically.
class H1_TensorElement : public NodalFiniteElement, public TensorBasisElement {
public:
    H1_TensorElement(Geometry::Type g, int p, int btype = BasisType::GaussLobatto);
    void CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const override;
    int GetBasisType() const { return NodalFiniteElement::GetBasisType(); }
};

/// Lagrange element on a triangle or tetrahedron.
class H1_SimplexElement : public NodalFiniteElement {
public:
    H1_SimplexElement(Geometry::Type g, int p, int btype = BasisType::GaussLobatto);
    void CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const override;
};

/// Bernstein element on a segment, square or cube.
class H1Pos_TensorElement : public PositiveFiniteElement, public TensorBasisElement {
public:
    H1Pos_TensorElement(Geometry::Type g, int p);
    void CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const override;
    int GetBasisType() const { return BasisType::Positive; }

private:
    std::vector<std::array<int, 4>> idx_;
};

/// Bernstein element on a triangle or tetrahedron (barycentric Bernstein polynomials).
class H1Pos_SimplexElement : public PositiveFiniteElement {
public:
    H1Pos_SimplexElement(Geometry::Type g, int p);
    void CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const override;

private:
    std::vector<std::array<int, 4>> idx_;
    std::vector<double> coef_;
};

// The names by geometry.
struct H1_SegmentElement : H1_TensorElement {
    explicit H1_SegmentElement(int p, int btype = BasisType::GaussLobatto)
        : H1_TensorElement(Geometry::SEGMENT, p, btype) {}
};
struct H1_QuadrilateralElement : H1_TensorElement {
    explicit H1_QuadrilateralElement(int p, int btype = BasisType::GaussLobatto)
        : H1_TensorElement(Geometry::SQUARE, p, btype) {}
};
struct H1_HexahedronElement : H1_TensorElement {
    explicit H1_HexahedronElement(int p, int btype = BasisType::GaussLobatto)
        : H1_TensorElement(Geometry::CUBE, p, btype) {}
};
struct H1_TriangleElement : H1_SimplexElement {
    explicit H1_TriangleElement(int p, int btype = BasisType::GaussLobatto)
        : H1_SimplexElement(Geometry::TRIANGLE, p, btype) {}
};
struct H1_TetrahedronElement : H1_SimplexElement {
    explicit H1_TetrahedronElement(int p, int btype = BasisType::GaussLobatto)
        : H1_SimplexElement(Geometry::TETRAHEDRON, p, btype) {}
};

} // namespace fem

namespace fem {

/// The single dof of a point (vertex) entity.
class PointFiniteElement : public NodalFiniteElement {
public:
    PointFiniteElement();
    void CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const override;
};

} // namespace fem
