// Linear-form integrators of the vector (H(curl), H(div)) families: loads tested against the
// vector shapes, against their curls, and tangential boundary loads of ND traces.
//
// Default rules (when no rule is set), with p the element order: ∫ F·v and ∫ F·curl v use
// 2p; the tangential boundary load uses a·p + b. The measure is |det J| (the area element on
// surfaces and boundary elements).
#pragma once

#include "Fem/fem/lininteg.hpp"

namespace fem {

/// ∫ F·v for ND and RT elements and for ND boundary (trace) elements.
class VectorFEDomainLFIntegrator : public LinearFormIntegrator {
public:
    explicit VectorFEDomainLFIntegrator(VectorCoefficient& F) : QF(&F) {}
    VectorFEDomainLFIntegrator(const VectorFEDomainLFIntegrator&) = default;

    using LinearFormIntegrator::AssembleRHSElementVect;
    void AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr, Vector& elvect) override;

private:
    VectorCoefficient* QF; // not owned
    DenseMatrix vshape_;
    Vector F_;
};

/// ∫ F·curl v for ND elements (F of 3 components in 3-D, of 1 where the curl is scalar).
class VectorFEDomainLFCurlIntegrator : public LinearFormIntegrator {
public:
    explicit VectorFEDomainLFCurlIntegrator(VectorCoefficient& F) : QF(&F) {}
    VectorFEDomainLFCurlIntegrator(const VectorFEDomainLFCurlIntegrator&) = default;

    using LinearFormIntegrator::AssembleRHSElementVect;
    void AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr, Vector& elvect) override;

private:
    VectorCoefficient* QF; // not owned
    DenseMatrix curlshape_;
    Vector F_;
};

/// ∫_Γ (n̂ × F)·v on ND boundary elements, n̂ the unit normal given by the boundary element's
/// vertex order. In 3-D F has 3 components. On 2-D meshes n̂ = (n_x, n_y, 0) and F is either the
/// out-of-plane component (1 entry) or a 3-vector; v is the in-plane tangential trace.
class VectorFEBoundaryTangentLFIntegrator : public LinearFormIntegrator {
public:
    explicit VectorFEBoundaryTangentLFIntegrator(VectorCoefficient& F, int a = 2, int b = 0)
        : QF(&F), oa(a), ob(b) {}
    VectorFEBoundaryTangentLFIntegrator(const VectorFEBoundaryTangentLFIntegrator&) = default;

    using LinearFormIntegrator::AssembleRHSElementVect;
    void AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr, Vector& elvect) override;

private:
    VectorCoefficient* QF; // not owned
    int oa, ob;
    DenseMatrix vshape_;
    Vector F_, n_;
};

} // namespace fem
