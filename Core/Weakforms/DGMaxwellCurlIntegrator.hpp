// Volume curl terms of the explicit DG Maxwell operator on the six-component L2 space (Ex, Ey, Ez,
// Hx, Hy, Hz, each a block of the scalar basis φ, the space ordered by nodes): per element
//   E rows: +∫ φ_i (∇×H),   H rows: −∫ φ_i (∇×E).
// Partial assembly keeps nine numbers per point (the weighted cofactor matrix w·det J·J⁻ᵀ) and
// applies both curls of an element in one sum-factorised kernel compiled per (d1d, q1d), d1d 2–6
// and q1d ∈ {d1d, d1d + 1, d1d + 2}; the element matrix is the same operator for matrix assembly.
#pragma once

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/linalg/densemat.hpp"

namespace ostrel::Core::WeakForms {

class DGMaxwellCurlIntegrator : public fem::BilinearFormIntegrator {
public:
    DGMaxwellCurlIntegrator() = default;

    /// Point data for every element of the six-component space (hexahedra, tensor L2 elements).
    void AssemblePA(const fem::FiniteElementSpace& fes) override;
    using fem::BilinearFormIntegrator::AssemblePA;
    /// y += A x on the element vectors of the current batch ((d1d³, 6, ne) each).
    void AddMultPA(const fem::Vector& x, fem::Vector& y) const override;
    /// Refused: the operator only uses Mult.
    void AddMultTransposePA(const fem::Vector& x, fem::Vector& y) const override;
    /// The (6·ndof)² matrix of the operator on one element, component blocks of ndof.
    void AssembleElementMatrix(const fem::FiniteElement& el, fem::ElementTransformation& T,
                               fem::DenseMatrix& elmat) override;
    using fem::BilinearFormIntegrator::AssembleElementMatrix;

    /// The default rule of the DG Maxwell volume integrators for element fe under transformation T:
    /// order T.OrderGrad(fe) + T.Order() + fe's order.
    static const fem::IntegrationRule& DefaultRule(const fem::FiniteElement& fe,
                                                   const fem::ElementTransformation& T);

    int D1D() const { return d1d; }
    int Q1D() const { return q1d; }

private:
    fem::Vector shape;
    fem::DenseMatrix dshape;
    const fem::IntegrationRule* rule = nullptr;
    const fem::DofToQuad* maps = nullptr;
    int ne = 0, d1d = 0, q1d = 0;
    fem::Vector pa_data; // w·C_ij at q + nq·(i + 3·(j + 3·e))
};

} // namespace ostrel::Core::WeakForms
