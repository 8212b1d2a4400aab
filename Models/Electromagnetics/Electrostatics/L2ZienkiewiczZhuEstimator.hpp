#pragma once
// Zienkiewicz–Zhu error estimation by global L2 projection. The element flux σ_h of a solution (the
// plain gradient ∇u for a diffusion integrator: the integrator's coefficient is left out) is taken
// into a discontinuous flux space, projected in the L2 sense onto a smoother space (Raviart–Thomas or
// vector H1) by one mass-matrix solve,
//     find σ* in S:  (σ*, τ) = (σ_h, τ)  for all τ in S,
// and each element's error is η_K = ∫_K |σ* − σ_h|. The total error is Σ η_K (an L1 norm).
#include "Fem/fem/estimators.hpp"

namespace ostrel::Refinement {

class L2ZienkiewiczZhuEstimator : public fem::ErrorEstimator {
public:
    /// Borrows all four; the caller keeps them alive while the estimator is used. The flux space is a
    /// discontinuous space with one component per dimension; the smooth space a Raviart–Thomas space
    /// or a vector H1 space on the same mesh.
    L2ZienkiewiczZhuEstimator(fem::BilinearFormIntegrator& integrator, fem::GridFunction& solution,
                              fem::FiniteElementSpace& fluxSpace, fem::FiniteElementSpace& smoothFluxSpace);
    ~L2ZienkiewiczZhuEstimator() override;

    /// The sum of the local errors of the last computation; never computes.
    double GetTotalError() const override { return totalError; }
    /// Computes when the solution's mesh changed since the last computation (or after Reset).
    const fem::Vector& GetLocalErrors() override;
    void Reset() override { currentSequence = -1; }

    /// The estimate itself (see the file comment).
    void compute();

private:
    long currentSequence = -1;
    double totalError = 0.0;
    fem::Vector localErrors;
    fem::BilinearFormIntegrator* integrator;  // not owned
    fem::GridFunction* solution;              // not owned
    fem::FiniteElementSpace* fluxSpace;       // not owned
    fem::FiniteElementSpace* smoothFluxSpace; // not owned
};

} // namespace ostrel::Refinement
