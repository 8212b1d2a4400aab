// Volume terms of one flat stretching direction of a perfectly matched layer in the explicit DG
// Maxwell operator. With unit normal n, decay rate σ(x) and drive velocity v(x), per element and
// tested with the scalar basis φ:
//   auxiliary rows (ψE,x … ψH,z):  ∫ φ (v·∇u_c) − ∫ σ φ ψ_c     (c = Ex … Hz)
//   field rows:                    E: ∫ φ (n × ψH),   H: −∫ φ (n × ψE)
// The main entry takes the field and auxiliary element vectors apart (addMultTwoInput); the
// single-vector route (AddMultPA) and the element matrix act on twelve components per element, the
// six field components then the six auxiliary ones. Point data: w·det J, w·det J·σ and w·adj(J)·v.
#pragma once

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/linalg/densemat.hpp"

#include <array>
#include <memory>

namespace ostrel::Core::WeakForms {

class DGMaxwellPmlVolumeIntegrator : public fem::BilinearFormIntegrator {
public:
    DGMaxwellPmlVolumeIntegrator(std::array<double, 3> normal, std::shared_ptr<fem::Coefficient> decay_rate,
                                 std::shared_ptr<fem::VectorCoefficient> drive_velocity);

    /// Point data for every element of the space: the scalar component space (vdim 1) or the
    /// twelve-component space of the single-vector route (hexahedra, tensor L2 elements).
    void AssemblePA(const fem::FiniteElementSpace& fes) override;
    using fem::BilinearFormIntegrator::AssemblePA;
    /// y_field += (n-cross terms of ψ), y_aux += v·∇u − σψ, element vectors of six components each
    /// over the current batch.
    void addMultTwoInput(const fem::Vector& x_field, const fem::Vector& x_aux, fem::Vector& y_field,
                         fem::Vector& y_aux) const;
    /// The same operator on twelve-component element vectors.
    void AddMultPA(const fem::Vector& x, fem::Vector& y) const override;
    /// Refused: the operator only uses Mult.
    void AddMultTransposePA(const fem::Vector& x, fem::Vector& y) const override;
    /// The (12·ndof)² matrix of the operator on one element.
    void AssembleElementMatrix(const fem::FiniteElement& el, fem::ElementTransformation& T,
                               fem::DenseMatrix& elmat) override;
    using fem::BilinearFormIntegrator::AssembleElementMatrix;

    int D1D() const { return d1d; }
    int Q1D() const { return q1d; }
    /// The reference axis the drive term w·adj(J)·v lies along at every point, or −1.
    int singleDriveAxis() const { return driveAxis; }

private:
    std::array<double, 3> n_;
    std::shared_ptr<fem::Coefficient> sigma_;
    std::shared_ptr<fem::VectorCoefficient> velocity_;
    fem::Vector shape;
    fem::DenseMatrix dshape;
    const fem::IntegrationRule* rule = nullptr;
    const fem::DofToQuad* maps = nullptr;
    int ne = 0, d1d = 0, q1d = 0, driveAxis = -1;
    fem::Vector pa_data; // value k of point j of element e at (5e + k)·nq + j
};

} // namespace ostrel::Core::WeakForms
