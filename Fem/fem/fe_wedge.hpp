// Elements on the prism (wedge) of every family: each space is a tensor product of a triangle space in
// (x, y) and a segment space in z.
//   H1 order p:  P_p(x, y) ⊗ P_p(z), Lagrange at Gauss-Lobatto-based nodes or Bernstein.
//   L2 order p:  P_p(x, y) ⊗ P_p(z), nodal at Gauss-Legendre or Gauss-Lobatto points.
//   ND order p:  (ND_p(triangle) ⊗ P_p(z)) × (P_p(x, y) ⊗ P_{p-1}(z)) for the (x, y) and z parts.
//   RT order p:  (RT_p(triangle) ⊗ P_{p-1}(z)) × (P_{p-1}(x, y) ⊗ P_p(z)).
// Dofs follow the common layout: vertices, the 9 edges, the faces in local order (triangles 0 and 1,
// then quadrilaterals 2-4, each laid in the element's local face list), then the interior. Interior
// points come in layers of z (the triangle's points fastest); the ND and RT interiors list the (x, y)
// component pairs first, then the z components.
#pragma once

#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fe_lattice.hpp"
#include "Fem/fem/fe_nd.hpp"
#include "Fem/fem/fe_rt.hpp"

#include <array>
#include <vector>

namespace fem {

/// Lagrange prism: nodes (b0, b1, b2, k) at the triangle point of the Gauss-Lobatto-weighted barycentric
/// weights and z = x_k.
class H1_WedgeElement : public NodalFiniteElement {
public:
    explicit H1_WedgeElement(int p, int btype = BasisType::GaussLobatto);
    void CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const override;
};

/// Bernstein prism: triangle Bernstein polynomials times segment Bernstein polynomials; dof i is tied to
/// node i of H1_WedgeElement.
class H1Pos_WedgeElement : public PositiveFiniteElement {
public:
    explicit H1Pos_WedgeElement(int p);
    void CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const override;

private:
    std::vector<lattice::Tuple> idx_;
    std::vector<double> coef_; // multinomial coefficient of the triangle factor
};

/// Discontinuous prism: the nodes of the triangle element of the same order and basis type, in layers
/// at the 1-D points in z (triangle fastest).
class L2_WedgeElement : public NodalFiniteElement {
public:
    L2_WedgeElement(int p, int btype = BasisType::GaussLegendre, int map = FiniteElement::VALUE);
    void CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const override;
};

/// Nedelec prism of order p >= 1.
class ND_WedgeElement : public VectorFiniteElement {
public:
    explicit ND_WedgeElement(int p);
    void CalcRawVShape(const IntegrationPoint& ip, double* val, double* der) const override;

private:
    ND_SimplexElement tri_; // supplies the (x, y) raw basis
};

/// Raviart-Thomas prism of order p = k + 1 (collection index k >= 0).
class RT_WedgeElement : public VectorFiniteElement {
public:
    explicit RT_WedgeElement(int k);
    void CalcRawVShape(const IntegrationPoint& ip, double* val, double* der) const override;

private:
    RT_SimplexElement tri_; // supplies the (x, y) raw basis
};

} // namespace fem
