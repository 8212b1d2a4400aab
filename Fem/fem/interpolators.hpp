// Discrete interpolators: the local matrices of discrete operators between spaces of the de Rham
// sequence, each the range element's dof functionals applied to (a derivative of) the domain
// element's basis. They are exact whenever the image lies in the range space, so products of them
// inherit the sequence's identities (curl ∘ grad = 0, div ∘ curl = 0). Their matrices are set, not
// summed, into the global operator (DiscreteLinearOperator).
#pragma once

#include "Fem/fem/bilininteg.hpp"

namespace fem {

/// grad: H1_p → ND_p (entries 0, ±1 at order 1).
class GradientInterpolator : public DiscreteInterpolator {
public:
    GradientInterpolator() = default;
    GradientInterpolator(const GradientInterpolator&) = default;
    void AssembleElementMatrix2(const FiniteElement& h1_fe, const FiniteElement& nd_fe,
                                ElementTransformation& Trans, DenseMatrix& elmat) override;
};

/// curl: ND_p → RT_p in 3-D (and ND_p → L2 of order p − 1 in 2-D).
class CurlInterpolator : public DiscreteInterpolator {
public:
    CurlInterpolator() = default;
    CurlInterpolator(const CurlInterpolator&) = default;
    void AssembleElementMatrix2(const FiniteElement& nd_fe, const FiniteElement& range_fe,
                                ElementTransformation& Trans, DenseMatrix& elmat) override;
};

/// div: RT_p → L2 of order p − 1.
class DivergenceInterpolator : public DiscreteInterpolator {
public:
    DivergenceInterpolator() = default;
    DivergenceInterpolator(const DivergenceInterpolator&) = default;
    void AssembleElementMatrix2(const FiniteElement& rt_fe, const FiniteElement& l2_fe,
                                ElementTransformation& Trans, DenseMatrix& elmat) override;
};

/// The identity: the range element's dof functionals applied to the domain function (ND_k →
/// ND_{k+1}, vector H1 → ND with the domain's component blocks as columns, H1_k → H1_{k+1}, ...).
class IdentityInterpolator : public DiscreteInterpolator {
public:
    IdentityInterpolator() = default;
    IdentityInterpolator(const IdentityInterpolator&) = default;
    void AssembleElementMatrix2(const FiniteElement& dom_fe, const FiniteElement& ran_fe,
                                ElementTransformation& Trans, DenseMatrix& elmat) override;
};

} // namespace fem
