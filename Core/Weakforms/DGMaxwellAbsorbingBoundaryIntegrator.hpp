// The first-order absorbing boundary of the DG Maxwell operator: on the boundary faces of its regions
// the upwind flux against a zero exterior state, per unit face measure with n the outward normal
//   E rows: −½ n × H − ½·sY·Eₜ,   H rows: +½ n × E − ½·sZ·Hₜ,
// Y and Z the region's admittance and impedance and s the scale. A face takes the first region that
// covers it (a region without face set covers every boundary face); other faces get nothing. Only
// side 0 of the face vectors is read and written.
#pragma once

#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"

#include <memory>
#include <vector>

namespace ostrel::Core::WeakForms {

class DGMaxwellAbsorbingBoundaryIntegrator : public fem::BilinearFormIntegrator {
public:
    struct Region {
        std::shared_ptr<fem::Coefficient> admittance;
        std::shared_ptr<fem::Coefficient> impedance;
        std::shared_ptr<const dgmaxwell::FaceSet> faces; // null: every boundary face
    };

    DGMaxwellAbsorbingBoundaryIntegrator(std::vector<Region> regions, double scale);

    /// The first region that covers mesh face `face`, or nullptr.
    const Region* findRegion(int face) const;

    void AssemblePAInteriorFaces(const fem::FiniteElementSpace&) override {}
    void AssemblePABoundaryFaces(const fem::FiniteElementSpace& fes) override;
    void AddMultPA(const fem::Vector& x, fem::Vector& y) const override;
    /// Refused: only Mult is used.
    void AddMultTransposePA(const fem::Vector& x, fem::Vector& y) const override;
    void AssembleFaceMatrix(const fem::FiniteElement& el1, const fem::FiniteElement& el2,
                            fem::FaceElementTransformations& Trans, fem::DenseMatrix& elmat) override;
    using fem::BilinearFormIntegrator::AssembleFaceMatrix;

    const std::vector<int>& activeFaces() const { return active_faces_; }
    int Q1D() const { return Q1D_; }

private:
    std::vector<Region> regions_;
    double scale_;
    int nf_ = 0, D1D_ = 0, Q1D_ = 0;
    const fem::DofToQuad* maps_ = nullptr;
    fem::Vector pa_data_;           // (Q1D, Q1D, 6, nf): n, sY, sZ, ½·w·|J_f|
    std::vector<int> active_faces_; // positions of the covered faces, ascending
};

} // namespace ostrel::Core::WeakForms
