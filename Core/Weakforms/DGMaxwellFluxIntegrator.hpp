// The interior-face flux of the DG Maxwell operator on the six-component L2 space (Ex, Ey, Ez, Hx,
// Hy, Hz). With n the unit normal out of side 0, [U] = U₀ − U₁, Y and Z the face values of the
// admittance and impedance (mean of the two sides) and α the upwind weight, per unit face measure:
//   side 0 receives (K + P)[U], side 1 (K − P)[U],
//   K: E rows −½ n × [H], H rows +½ n × [E];   P: E rows −(α/2)·Y·[E]ₜ, H rows −(α/2)·Z·[H]ₜ.
// Partial assembly keeps (n, Y, Z, w·|J_f|) per face point and applies both sides and all six
// components of a face in one sum-factorised pass, with members compiled for trace orders 1–4
// (Q1D = D1D or D1D + 1) and a generic member for every other size. The face matrix is the same
// operator, side 0 then side 1, component-major.
#pragma once

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/mesh/mesh.hpp"

#include <memory>

namespace ostrel::Core::WeakForms {

class DGMaxwellFluxIntegrator : public fem::BilinearFormIntegrator {
public:
    DGMaxwellFluxIntegrator(std::shared_ptr<fem::Coefficient> admittance,
                            std::shared_ptr<fem::Coefficient> impedance, double alpha);

    void AssemblePAInteriorFaces(const fem::FiniteElementSpace& fes) override;
    void AssemblePABoundaryFaces(const fem::FiniteElementSpace& fes) override;
    /// y += A x on the two-sided face vectors of the current batch; nothing before a set-up that
    /// found faces.
    void AddMultPA(const fem::Vector& x, fem::Vector& y) const override;
    /// Refused: the operator only uses Mult.
    void AddMultTransposePA(const fem::Vector& x, fem::Vector& y) const override;
    void AssembleFaceMatrix(const fem::FiniteElement& el1, const fem::FiniteElement& el2,
                            fem::FaceElementTransformations& Trans, fem::DenseMatrix& elmat) override;
    using fem::BilinearFormIntegrator::AssembleFaceMatrix;

    /// The point data for the faces of one type (replaces an earlier set-up).
    void SetupPA(const fem::FiniteElementSpace& fes, fem::FaceType type);
    /// Runs the generic kernel whatever the sizes (to compare it with the compiled members).
    void useGenericKernel(bool generic) { generic_ = generic; }
    int D1D() const { return D1D_; }
    int Q1D() const { return Q1D_; }
    int numFaces() const { return nf; }

private:
    std::shared_ptr<fem::Coefficient> admittance, impedance;
    double alpha;
    fem::Vector shape1, shape2;
    int nf = 0, D1D_ = 0, Q1D_ = 0;
    const fem::FaceGeometricFactors* geom = nullptr;
    const fem::DofToQuad* maps = nullptr;
    fem::Vector pa_data; // (Q1D, Q1D, 6, nf): n, Y, Z, W
    bool generic_ = false;
};

} // namespace ostrel::Core::WeakForms
