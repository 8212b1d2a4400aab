// Perfect-conductor sheets on chosen interior faces of the DG Maxwell operator, added on top of the
// interior flux (upwind weight 1). With n out of side 0, Σ = E₀ + E₁ and Δ = H₁ − H₀, per ½ unit face
// measure: both sides' E rows receive −Y·Σₜ − n × Δ; side 0's H rows R_H = n × Σ − Z·Δₜ and side 1's
// −R_H. With the flux this leaves no coupling across the sheet: each side keeps the wall terms of its
// own field. Only the faces of the set act (no set: every interior face), on the matrix-free path and
// in the face matrix alike.
#pragma once

#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"

#include <memory>
#include <vector>

namespace ostrel::Core::WeakForms {

class DGMaxwellPecInteriorIntegrator : public fem::BilinearFormIntegrator {
public:
    DGMaxwellPecInteriorIntegrator(std::shared_ptr<fem::Coefficient> admittance,
                                   std::shared_ptr<fem::Coefficient> impedance,
                                   std::shared_ptr<const dgmaxwell::FaceSet> pec_faces);

    void AssemblePAInteriorFaces(const fem::FiniteElementSpace& fes) override;
    void AssemblePABoundaryFaces(const fem::FiniteElementSpace&) override {}
    void AddMultPA(const fem::Vector& x, fem::Vector& y) const override;
    /// Refused: the operator only uses Mult.
    void AddMultTransposePA(const fem::Vector& x, fem::Vector& y) const override;
    /// The sheet terms of a face of the set; zero for any other face.
    void AssembleFaceMatrix(const fem::FiniteElement& el1, const fem::FiniteElement& el2,
                            fem::FaceElementTransformations& Trans, fem::DenseMatrix& elmat) override;
    using fem::BilinearFormIntegrator::AssembleFaceMatrix;

    /// Runs the generic kernel whatever the sizes (to compare it with the compiled members).
    void useGenericKernel(bool generic) { generic_ = generic; }
    const std::vector<int>& activeFaces() const { return active_faces; }

private:
    bool covers(int face) const { return !pec_faces || pec_faces->count(face) > 0; }

    std::shared_ptr<fem::Coefficient> admittance, impedance;
    std::shared_ptr<const dgmaxwell::FaceSet> pec_faces;
    int nf = 0, D1D = 0, Q1D = 0;
    const fem::FaceGeometricFactors* geom = nullptr;
    const fem::DofToQuad* maps = nullptr;
    fem::Vector pa_data; // (Q1D, Q1D, 6, nf): n, Y, Z, w·|J_f|·mask
    std::vector<int> active_faces;
    bool generic_ = false;
};

} // namespace ostrel::Core::WeakForms
