#pragma once
// The time-harmonic magnetic model's error estimators of the complex potential A = A_r + i A_i (A
// formulation) and its adaptive-refinement settings, bound to its model: how cells are marked (by the
// error estimate or by permeability contrast), the marking fraction f (default 0.3: a cell is refined
// when its indicator reaches f times the largest) and an optional region to which the error-driven
// marking is restricted.
//
//  - The residual indicator, in the energy norm ‖B‖²_ν = Σ_K ∫_K ν_K (|B_r|² + |B_i|²), B = curl A:
//      η_F² = h_F (ν̄⁻¹ ∫_F |n × [H]|² + ν̄ ∫_F [n·B]²) + h_F³ ν̄⁻¹ ∫_F (ω n·[σA])²  on interior faces,
//      h_F = √|F|, ν̄ the mean reluctivity of both sides, over both parts of A;
//      R_K = h_K² ν_K⁻¹ ∫_K |J_s − curl(ν curl A_h) − iωσA_h|²  inside elements, h_K the element size.
//    curl(ν curl A_h) is taken from the element-local Nédélec interpolant of ν curl A_h (it vanishes at
//    order 1 on affine elements). An element's squared indicator is the sum of its faces' η_F² and its
//    R_K. The impressed source J_s enters only the complete indicator, never the marking. Elements
//    flagged 1 in "VarEddyCurrentSuppression" carry no eddy-current (σ) term.
//  - The recovery estimate: B_h interpolated into a continuous vector H1 space of A's order and averaged
//    node by node within each region, for each part; the estimate is ‖B* − B_h‖_ν / ‖B_h‖_ν.
// Every loop writes per-item slots that are added in index order afterwards, so no figure depends on
// the number of threads. All estimates need a three-dimensional mesh.
#include "Core/Mesh/Marker.hpp"
#include "Models/Refinement/ErrorEstimatorTrait.hpp"

#include <cstdint>
#include <optional>

namespace fem {
class Vector;
}

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticModel;

enum class RefinementCriterion : std::int32_t { ErrorEstimate = 0, MaterialContrast = 1 };

class TimeHarmonicMagneticRefinement : public ErrorEstimatorTrait {
public:
    static constexpr double defaultMarkingFraction = 0.3;

    /// The model must outlive the object (the model owns it).
    explicit TimeHarmonicMagneticRefinement(TimeHarmonicMagneticModel const& model) : model(&model) {}

    /// The relative recovery estimate of B (dimensionless). Throws std::runtime_error in T-Ω or before
    /// the vector potential exists.
    double computeErrorEstimate() const override;
    /// The residual indicator without sources relative to ‖B_h‖_ν; 0 in T-Ω, without a potential or for
    /// a zero potential.
    double computeResidualErrorIndicator() const override;
    /// The same with the impressed sources in the interior residual (reported only, never marked from).
    double computeCompleteResidualErrorIndicator() const;
    /// Fills `eta2` with the squared indicator of every local element (without sources) and returns the
    /// squared energy norm of this process; empty and 0 in T-Ω or without a potential.
    double computeElementErrorsSquared(fem::Vector& eta2) const override;
    /// √(½ Σ faceTerms + Σ interiorTerms) / ‖B_h‖_ν over all processes (each face counted once).
    double relativeIndicator(bool withSources) const;
    /// The face part (every interior face's η_F² added to both neighbours) and the interior part R_K of
    /// every local element; returns the local squared energy norm. Both vectors are left empty (and 0
    /// returned) in T-Ω or without a potential. Throws std::runtime_error (naming the field) when the
    /// mesh has no "VarEddyCurrentSuppression" field.
    double computeResidualTerms(fem::Vector& faceTerms, fem::Vector& interiorTerms, bool withSources) const;

    double getMarkingFraction() const { return markingFraction; }
    /// Outside (0, 1] (or not a number): std::runtime_error, the fraction unchanged.
    void setMarkingFraction(double fraction);
    RefinementCriterion getRefinementCriterion() const { return criterion; }
    void setRefinementCriterion(RefinementCriterion value) { criterion = value; }
    std::optional<Marker> const& getRefinementMarker() const { return refinementMarker; }
    void setRefinementMarker(Marker const& marker) { refinementMarker = marker; }
    void clearRefinementMarker() { refinementMarker.reset(); }

    TimeHarmonicMagneticModel const& getModel() const { return *model; }

private:
    TimeHarmonicMagneticModel const* model; // not owned: the model owns this object
    double markingFraction = defaultMarkingFraction;
    RefinementCriterion criterion = RefinementCriterion::ErrorEstimate;
    std::optional<Marker> refinementMarker;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
