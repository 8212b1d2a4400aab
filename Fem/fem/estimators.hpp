// A-posteriori error estimators: one non-negative error indicator η_K per element of a solution's
// mesh, computed from the solution's flux (Q∇u for a diffusion integrator) as given by the
// integrator's ComputeElementFlux. Refiners (mesh_operators.hpp) read them through ErrorEstimator.
//
// Caching: the local errors are computed at the first GetLocalErrors() and again only after the mesh
// or the solution's space changed (their sequence numbers) or after Reset(); changed solution values
// alone do not trigger a recomputation. GetTotalError() never computes.
//
//  - KellyErrorEstimator: face jumps of the normal flux,
//        η_K² = Σ_{interior faces F of K} h_F/(2p) ∫_F ((σ₁ − σ₂)·n)²,  h_F = |F|^(1/(dim−1)) (1 in 1-D),
//    p the larger solution order of the two sides; total = (Σ η_K²)^½.
//  - LSZienkiewiczZhuEstimator: per element K, the flux is recovered by a least-squares fit σ*_K of
//    one vector polynomial of degree p (total degree on simplices, degree p per direction on tensor
//    elements) to σ_h over K and its face neighbours; η_K = ‖σ*_K − σ_h‖_L2(K), total = (Σ η_K²)^½.
#pragma once

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/array.hpp"
#include "Fem/linalg/vector.hpp"

#include <memory>
#include <vector>

namespace fem {

class L2_FECollection;

/// The interface refiners read: one error indicator per element.
class ErrorEstimator {
public:
    virtual ~ErrorEstimator() = default;
    /// The global error of the last computation (no computation here).
    virtual double GetTotalError() const;
    /// One entry per element of the current mesh, recomputed when the mesh changed.
    virtual const Vector& GetLocalErrors() = 0;
    /// Forces a recomputation at the next GetLocalErrors().
    virtual void Reset() = 0;
};

/// An estimator that also proposes a refinement type (Refinement::X … XYZ) per element.
class AnisotropicErrorEstimator : public ErrorEstimator {
public:
    /// One entry per element, valid after GetLocalErrors().
    virtual const Array<int>& GetAnisotropicFlags() = 0;
};

/// Kelly's face-jump estimator (formula in the file header). The flux of each element is computed
/// by the integrator into the element of `flux_fes` (a vector L2 or H1 space with one component per
/// space dimension, or a vector-valued space); each element keeps its own flux, so a continuous flux
/// space works as well as a discontinuous one. With a non-empty `attributes` list only elements of
/// those attributes are estimated and only faces between two such elements count; the others get 0.
class KellyErrorEstimator : public ErrorEstimator {
public:
    /// Borrows everything; the caller keeps the integrator, solution and flux space alive.
    KellyErrorEstimator(BilinearFormIntegrator& di, GridFunction& sol, FiniteElementSpace& flux_fes,
                        const Array<int>& attributes = Array<int>());
    /// Takes ownership of the flux space.
    KellyErrorEstimator(BilinearFormIntegrator& di, GridFunction& sol, FiniteElementSpace* flux_fes,
                        const Array<int>& attributes = Array<int>());
    ~KellyErrorEstimator() override;

    double GetTotalError() const override { return total_error_; }
    const Vector& GetLocalErrors() override;
    void Reset() override { current_sequence_ = -1; }

private:
    void ComputeEstimates();
    bool Counts(int attribute) const;

    BilinearFormIntegrator* flux_integrator_; // not owned
    GridFunction* solution_;                  // not owned
    FiniteElementSpace* flux_space_;          // owned only when own_flux_fes_
    bool own_flux_fes_ = false;
    Array<int> attributes_; // sorted, no duplicates
    long current_sequence_ = -1;
    long current_space_sequence_ = -1;
    double total_error_ = 0.0;
    Vector error_estimates_;
};

/// Zienkiewicz–Zhu recovery by local least-squares fits over face patches (formula in the file
/// header). σ_h is the integrator's flux at the nodes of an L2 element of the solution's order
/// (exact for Q∇u with a constant Q on affine elements). The fit is the discrete L2 projection on
/// the patch: σ_h is sampled at the points of a rule of order 2p + 2 + OrderW on every patch element,
/// weighted by the rule's weights times the Jacobian determinant; that rule alone makes the fit on
/// one element unique. The polynomial basis is a Legendre basis in coordinates scaled to the patch's
/// bounding box, which keeps the small normal systems well conditioned. Volume meshes only
/// (dimension = space dimension).
class LSZienkiewiczZhuEstimator : public ErrorEstimator {
public:
    /// Borrows both; the caller keeps them alive.
    LSZienkiewiczZhuEstimator(BilinearFormIntegrator& integ, GridFunction& sol);
    ~LSZienkiewiczZhuEstimator() override;

    /// Whether the flux includes the integrator's coefficient (default: the plain gradient).
    void SetWithCoeff(bool w_coeff = true) { with_coeff_ = w_coeff; }
    /// Patches keep only neighbours of the element's own attribute (default: all face neighbours).
    void DisableReconstructionAcrossSubdomains() { subdomain_reconstruction_ = false; }
    /// Adds tcoeff·|patch|·I to each normal matrix (default 0: a plain least-squares fit).
    void SetTichonovRegularization(double tcoeff = 1.0e-8);

    double GetTotalError() const override { return total_error_; }
    const Vector& GetLocalErrors() override;
    void Reset() override { current_sequence_ = -1; }

private:
    void ComputeEstimates();

    BilinearFormIntegrator* integrator_; // not owned
    GridFunction* solution_;             // not owned
    bool with_coeff_ = false;
    bool subdomain_reconstruction_ = true;
    double tichonov_coeff_ = 0.0;
    long current_sequence_ = -1;
    long current_space_sequence_ = -1;
    double total_error_ = 0.0;
    Vector error_estimates_;
    std::unique_ptr<L2_FECollection> flux_fec_; // sampling elements of the flux, per order
};

} // namespace fem
