// Linear-form integrators of scalar and vector H1 spaces: volume and boundary loads, gradient loads
// and normal fluxes.
//
// Default orders (p the order of the element the vector is computed on):
//   DomainLFIntegrator(f, a = 2, b = 0)            a·p + b
//   BoundaryLFIntegrator(g, a = 1, b = 1)          a·p + b
//   BoundaryNormalLFIntegrator(Q, a = 1, b = 1)    a·p + b
//   DomainLFGradIntegrator, VectorDomainLF, VectorBoundaryLF   2p
// On boundary faces (AssembleRHSElementVect with a FaceElementTransformations) p is the order of the
// face's element 1, and the rule lives on the face.
//
// Vector loads have component blocks: entry c·dof + i belongs to component c.
#pragma once

#include "Fem/fem/lininteg.hpp"

namespace fem {

/// ∫ f v over elements or boundary elements.
class DomainLFIntegrator : public LinearFormIntegrator {
public:
    explicit DomainLFIntegrator(Coefficient& QF, int a = 2, int b = 0) : Q(QF), oa(a), ob(b) {}
    DomainLFIntegrator(Coefficient& QF, const IntegrationRule* ir)
        : LinearFormIntegrator(ir), Q(QF), oa(1), ob(1) {}
    DomainLFIntegrator(const DomainLFIntegrator&) = default;

    using LinearFormIntegrator::AssembleRHSElementVect;
    void AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr, Vector& elvect) override;

protected:
    Coefficient& Q;
    int oa, ob;

private:
    Vector shape_;
};

/// ∫ F·∇v.
class DomainLFGradIntegrator : public LinearFormIntegrator {
public:
    explicit DomainLFGradIntegrator(VectorCoefficient& QF) : Q(QF) {}
    DomainLFGradIntegrator(const DomainLFGradIntegrator&) = default;

    using LinearFormIntegrator::AssembleRHSElementVect;
    void AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr, Vector& elvect) override;

protected:
    VectorCoefficient& Q;

private:
    DenseMatrix dshape_, grad_;
    Vector qvec_;
};

/// ∫_Γ g v on boundary elements, or on boundary faces (the vector of the face's element 1).
class BoundaryLFIntegrator : public LinearFormIntegrator {
public:
    explicit BoundaryLFIntegrator(Coefficient& QG, int a = 1, int b = 1) : Q(QG), oa(a), ob(b) {}
    BoundaryLFIntegrator(const BoundaryLFIntegrator&) = default;

    using LinearFormIntegrator::AssembleRHSElementVect;
    void AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr, Vector& elvect) override;
    void AssembleRHSElementVect(const FiniteElement& el, FaceElementTransformations& Tr,
                                Vector& elvect) override;

protected:
    Coefficient& Q;
    int oa, ob;

private:
    Vector shape_;
};

/// ∫_Γ (Q·n̂) v, with n̂ the unit normal of the boundary element (CalcOrtho of its Jacobian, so it
/// follows the boundary element's vertex order), or of the face (out of element 1) on boundary faces.
class BoundaryNormalLFIntegrator : public LinearFormIntegrator {
public:
    explicit BoundaryNormalLFIntegrator(VectorCoefficient& QG, int a = 1, int b = 1) : Q(QG), oa(a), ob(b) {}
    BoundaryNormalLFIntegrator(const BoundaryNormalLFIntegrator&) = default;

    using LinearFormIntegrator::AssembleRHSElementVect;
    void AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr, Vector& elvect) override;
    void AssembleRHSElementVect(const FiniteElement& el, FaceElementTransformations& Tr,
                                Vector& elvect) override;

protected:
    VectorCoefficient& Q;
    int oa, ob;

private:
    Vector shape_, nor_, qvec_;
};

/// ∫ F·v for a vector H1 space of vdim = F.GetVDim() components.
class VectorDomainLFIntegrator : public LinearFormIntegrator {
public:
    explicit VectorDomainLFIntegrator(VectorCoefficient& QF) : Q(QF) {}
    VectorDomainLFIntegrator(const VectorDomainLFIntegrator&) = default;

    using LinearFormIntegrator::AssembleRHSElementVect;
    void AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr, Vector& elvect) override;

protected:
    VectorCoefficient& Q;

private:
    Vector shape_, qvec_;
};

/// ∫_Γ F·v for a vector H1 space, on boundary elements or boundary faces (element 1's vector).
class VectorBoundaryLFIntegrator : public LinearFormIntegrator {
public:
    explicit VectorBoundaryLFIntegrator(VectorCoefficient& QG) : Q(QG) {}
    VectorBoundaryLFIntegrator(const VectorBoundaryLFIntegrator&) = default;

    using LinearFormIntegrator::AssembleRHSElementVect;
    void AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr, Vector& elvect) override;
    void AssembleRHSElementVect(const FiniteElement& el, FaceElementTransformations& Tr,
                                Vector& elvect) override;

protected:
    VectorCoefficient& Q;

private:
    Vector shape_, qvec_;
};

} // namespace fem
