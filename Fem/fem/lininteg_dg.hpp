// Linear-form integrators of discontinuous-Galerkin methods: the boundary data of the
// interior-penalty diffusion method.
#pragma once

#include "Fem/fem/lininteg.hpp"

namespace fem {

/// The Dirichlet data u_D of DGDiffusionIntegrator(Q, σ, κ), on boundary faces:
///   ∫_Γ σ u_D (Q∇v·n) + κ Q h⁻¹ u_D v,
/// with n the outward unit normal and h⁻¹ = (face area element)/(volume element) at the point.
/// Added with LinearForm::AddBdrFaceIntegrator. Default rule: 2p on the face.
class DGDirichletLFIntegrator : public LinearFormIntegrator {
public:
    DGDirichletLFIntegrator(Coefficient& u, double s, double k) : uD(&u), sigma(s), kappa(k) {}
    DGDirichletLFIntegrator(Coefficient& u, Coefficient& q, double s, double k)
        : uD(&u), Q(&q), sigma(s), kappa(k) {}

    /// Refused: the integrator needs the face (use the FaceElementTransformations overload).
    void AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr, Vector& elvect) override;
    void AssembleRHSElementVect(const FiniteElement& el, FaceElementTransformations& Tr,
                                Vector& elvect) override;
    using LinearFormIntegrator::AssembleRHSElementVect;

protected:
    Coefficient* uD;          // not owned
    Coefficient* Q = nullptr; // not owned; null means Q = 1
    double sigma, kappa;
};

} // namespace fem
