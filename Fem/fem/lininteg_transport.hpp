// The inflow data of the upwind transport flux (DGTraceIntegrator) on boundary faces, beside the
// Dirichlet data of the interior-penalty diffusion method (lininteg_dg.hpp).
#pragma once

#include "Fem/fem/lininteg.hpp"

namespace fem {

/// The inflow data u_D of the upwind transport flux, on boundary faces:
///   ∫_Γ max(−q·n, 0) u_D v,
/// with n the outward unit normal; outflow faces (q·n ≥ 0) contribute nothing. q and u_D are
/// evaluated through element 1. Added with LinearForm::AddBdrFaceIntegrator. Default rule: 2p + 1
/// plus the weight order of element 1 on the face.
class DGInflowLFIntegrator : public LinearFormIntegrator {
public:
    DGInflowLFIntegrator(Coefficient& u, VectorCoefficient& q) : uD(&u), Q(&q) {}

    /// Refused: the integrator needs the face (use the FaceElementTransformations overload).
    void AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr, Vector& elvect) override;
    void AssembleRHSElementVect(const FiniteElement& el, FaceElementTransformations& Tr,
                                Vector& elvect) override;
    using LinearFormIntegrator::AssembleRHSElementVect;

protected:
    Coefficient* uD;      // not owned
    VectorCoefficient* Q; // not owned
};

} // namespace fem
