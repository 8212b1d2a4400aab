// Scalar face terms weighted by none, one or two components of the unit face normal, the building
// blocks of the conductor couplings of the six-component DG Maxwell field (one field-component block
// at a time). With n out of side 0 (side 1's own normal is −n), β the face value of the coefficient,
// w_self and w_nbr the side weights (1 and −1 unless an override gives others) and m the face mask:
//   Σ_F ∫ ½·β·m · Σ_s N_s·(w_self·u_s + w_nbr·u_s̄)·v_s,
// N_s = n⁽ˢ⁾_dir (one normal), n_dir0·n_dir1 (two normals) or 1 (zero normals). With the defaults
// this is ∫ ½β[u][v], ∫ ½β·n_i·n_j·[u][v] and ∫ β·n_i·[u]{v}. An override restricts the term to its
// face set and replaces the weights, on the matrix-free path and in the face matrix alike.
#pragma once

#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"

#include <memory>

namespace ostrel::Core::WeakForms::detail {

/// The common part of the three integrators; N_s is given by normalWeight.
class DGMaxwellNormalWeightedFaceIntegrator : public fem::BilinearFormIntegrator {
public:
    void AssemblePAInteriorFaces(const fem::FiniteElementSpace& fes) override;
    void AssemblePABoundaryFaces(const fem::FiniteElementSpace& fes) override;
    void AddMultPA(const fem::Vector& x, fem::Vector& y) const override;
    void AddMultTransposePA(const fem::Vector& x, fem::Vector& y) const override;
    void AssembleFaceMatrix(const fem::FiniteElement& el1, const fem::FiniteElement& el2,
                            fem::FaceElementTransformations& Trans, fem::DenseMatrix& elmat) override;
    using fem::BilinearFormIntegrator::AssembleFaceMatrix;

    /// The point data for the faces of one type (replaces an earlier set-up).
    void SetupPA(const fem::FiniteElementSpace& fes, fem::FaceType type);
    int numFaces() const { return nf; }
    /// The 2 × 2 side blocks per point (receiving side i, read side j) at q + Q1D²·(i + 2·(j + 2·f)).
    const fem::Vector& faceOp() const { return pa_data; }

protected:
    DGMaxwellNormalWeightedFaceIntegrator(fem::Coefficient& beta,
                                          std::shared_ptr<const dgmaxwell::FaceCouplingOverride> ovr,
                                          bool odd, const char* who);
    /// The normal weight of side 0 at unit normal n (side 1's is the same, negated when odd).
    virtual double normalWeight(const double n[3]) const = 0;

    fem::Coefficient* beta;
    std::shared_ptr<const dgmaxwell::FaceCouplingOverride> coupling_override;
    bool odd_; // one normal: the weight changes sign seen from side 1
    const char* who_;
    fem::Vector shape1, shape2;
    fem::Vector pa_data;
    const fem::DofToQuad* maps = nullptr;
    const fem::FaceGeometricFactors* geom = nullptr;
    int nf = 0, D1D = 0, Q1D = 0;
};

/// ∫ ½β·(w_self·u_s + w_nbr·u_s̄)·v_s: symmetric, so its transpose is itself.
class DGMaxwellZeroNormalIntegrator : public DGMaxwellNormalWeightedFaceIntegrator {
public:
    explicit DGMaxwellZeroNormalIntegrator(
        fem::Coefficient& beta, std::shared_ptr<const dgmaxwell::FaceCouplingOverride> ovr = nullptr);

protected:
    double normalWeight(const double[3]) const override { return 1.0; }
};

/// ∫ ½β·n⁽ˢ⁾_dir·(w_self·u_s + w_nbr·u_s̄)·v_s; the transpose applies the transposed side blocks. A
/// direction outside 0–2 is refused with std::invalid_argument.
class DGMaxwellOneNormalIntegrator : public DGMaxwellNormalWeightedFaceIntegrator {
public:
    explicit DGMaxwellOneNormalIntegrator(int dir);
    DGMaxwellOneNormalIntegrator(fem::Coefficient& beta, int dir,
                                 std::shared_ptr<const dgmaxwell::FaceCouplingOverride> ovr = nullptr);

protected:
    double normalWeight(const double n[3]) const override { return n[dir_]; }

private:
    fem::ConstantCoefficient unit_coefficient{1.0};
    int dir_;
};

/// ∫ ½β·n_dir0·n_dir1·(w_self·u_s + w_nbr·u_s̄)·v_s: symmetric. Directions outside 0–2 are refused
/// with std::invalid_argument.
class DGMaxwellTwoNormalIntegrator : public DGMaxwellNormalWeightedFaceIntegrator {
public:
    DGMaxwellTwoNormalIntegrator(fem::Coefficient& beta, int dir0, int dir1,
                                 std::shared_ptr<const dgmaxwell::FaceCouplingOverride> ovr = nullptr);

protected:
    double normalWeight(const double n[3]) const override { return n[dir0_] * n[dir1_]; }

private:
    int dir0_, dir1_;
};

} // namespace ostrel::Core::WeakForms::detail
