// The perfect-electric-conductor wall of the DG Maxwell operator on boundary faces: per unit face
// measure, with n the outward normal and Y the admittance, the E rows receive −Y·Eₜ and the H rows
// n × E; the element's H is not read. Only the faces of the set act (no set: every boundary face), on
// the matrix-free path and in the face matrix alike. Only side 0 of the face vectors is used.
#pragma once

#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"

#include <memory>
#include <vector>

namespace ostrel::Core::WeakForms {

/// The perfect-electric-conductor wall on boundary faces: E rows −Y·Eₜ, H rows n × E (n outward),
/// on the faces of the set (null: every boundary face), on both paths.
class DGMaxwellPecBoundaryIntegrator : public fem::BilinearFormIntegrator {
public:
    DGMaxwellPecBoundaryIntegrator(std::shared_ptr<fem::Coefficient> admittance,
                                   std::shared_ptr<const dgmaxwell::FaceSet> faces);

    void AssemblePAInteriorFaces(const fem::FiniteElementSpace&) override {}
    void AssemblePABoundaryFaces(const fem::FiniteElementSpace& fes) override;
    void AddMultPA(const fem::Vector& x, fem::Vector& y) const override;
    /// Refused: the operator only uses Mult.
    void AddMultTransposePA(const fem::Vector& x, fem::Vector& y) const override;
    /// The wall matrix of a face of the set; zero for any other face.
    void AssembleFaceMatrix(const fem::FiniteElement& el1, const fem::FiniteElement& el2,
                            fem::FaceElementTransformations& Trans, fem::DenseMatrix& elmat) override;
    using fem::BilinearFormIntegrator::AssembleFaceMatrix;

    const std::vector<int>& activeFaces() const { return active_faces_; }

private:
    bool covers(int face) const { return !faces || faces->count(face) > 0; }

    std::shared_ptr<fem::Coefficient> admittance;
    std::shared_ptr<const dgmaxwell::FaceSet> faces;
    int nf_ = 0, D1D_ = 0, Q1D_ = 0;
    const fem::DofToQuad* maps_ = nullptr;
    fem::Vector pa_data_; // (Q1D, Q1D, 5, nf): n, Y, w·|J_f|
    std::vector<int> active_faces_;
};

} // namespace ostrel::Core::WeakForms
