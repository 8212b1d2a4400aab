// A thin resistive sheet on faces of the DG Maxwell operator (face matrix only). The sheet carries
// J_s = σ·Eₜ (σ = 1/R, R the resistance per square); side s, with n_s out of its element, receives
// −½·J_s in its E rows and (Z·c/2)·n_s × J_s in its H rows, from its own tangential E; the sides are
// not coupled and H never enters. Z is the wave impedance at the point (element 1's value).
#pragma once

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"

#include <memory>

namespace ostrel::Core::WeakForms {

class DGMaxwellResistiveSurfaceIntegrator : public fem::BilinearFormIntegrator {
public:
    /// R must be positive and finite (R = 0 would be an infinite conductance, R < 0 an energy source).
    DGMaxwellResistiveSurfaceIntegrator(std::shared_ptr<fem::Coefficient> impedance, double R, double c);

    void AssembleFaceMatrix(const fem::FiniteElement& el1, const fem::FiniteElement& el2,
                            fem::FaceElementTransformations& Trans, fem::DenseMatrix& elmat) override;
    using fem::BilinearFormIntegrator::AssembleFaceMatrix;

private:
    std::shared_ptr<fem::Coefficient> impedance_;
    double sheet_conductance_;
    double scale_;
};

} // namespace ostrel::Core::WeakForms
