// The interior-face terms of the auxiliary equations of one flat layer direction in the DG Maxwell
// operator: for every one of the six components alike, the upwind jump along the drive velocity d,
// taken in side 0's element. With n out of side 0 and dn = d·n, per unit face measure
//   side 0 receives −max(dn, 0)·(u₀ − u₁),   side 1 receives −max(−dn, 0)·(u₁ − u₀):
// only the side out of which d points carries the jump. The matrix-free path keeps the 2 × 2 side
// block per face point and applies it with kernels compiled per (D1D, Q1D), D1D 2–6 and Q1D = D1D,
// D1D + 1 or D1D + 2; other sizes are refused. The face matrix is the same operator.
#pragma once

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/mesh/mesh.hpp"

#include <memory>

namespace ostrel::Core::WeakForms {

class DGMaxwellPmlFaceIntegrator : public fem::BilinearFormIntegrator {
public:
    explicit DGMaxwellPmlFaceIntegrator(std::shared_ptr<fem::VectorCoefficient> drive);

    void AssemblePAInteriorFaces(const fem::FiniteElementSpace& fes) override;
    /// The point data for the faces of one type.
    void SetupPA(const fem::FiniteElementSpace& fes, fem::FaceType type);
    void AddMultPA(const fem::Vector& x, fem::Vector& y) const override;
    /// Refused: the operator only uses Mult.
    void AddMultTransposePA(const fem::Vector& x, fem::Vector& y) const override;
    void AssembleFaceMatrix(const fem::FiniteElement& el1, const fem::FiniteElement& el2,
                            fem::FaceElementTransformations& Trans, fem::DenseMatrix& elmat) override;
    using fem::BilinearFormIntegrator::AssembleFaceMatrix;

    int numFaces() const { return nf; }

private:
    std::shared_ptr<fem::VectorCoefficient> drive;
    fem::Vector shape1, shape2;
    int nf = 0, D1D = 0, Q1D = 0;
    const fem::FaceGeometricFactors* geom = nullptr;
    const fem::DofToQuad* maps = nullptr;
    fem::Vector face_op; // (Q1D, Q1D, 2, 2, nf)
};

} // namespace ostrel::Core::WeakForms
