#pragma once
// The transient magnetic model's error estimators of the flux density B = curl A (formulation A) and the
// marking fraction of its adaptive refinement.
//
//  - The recovery estimate: B_h is interpolated into a continuous vector H1 space of the model's order
//    and averaged node by node within each region (so the recovered field may jump across materials);
//    the estimate is ‖B* − B_h‖_ν / ‖B_h‖_ν in the energy norm ∫ X·(ν X).
//  - The interface indicator: on every interior face between two regions with a reluctivity, the
//    jumps of the normal flux density and of the tangential magnetic field,
//        η_F² = h_F (ν̄ ∫_F [n·B]² + ∫_F |n × [H]|² / ν̄),   h_F = √|F|, ν̄ the mean reluctivity,
//    shared by the face's two elements; it weighs both jumps so that it stays balanced between materials
//    of very different permeability. It drives the model's marking.
//  - The complete estimate adds, at order 1, the interior term (1/ν) h_K² ∫_K |J_s|² of the impressed
//    current density of every source-current provider.
// Elements without a reluctivity (regions no material covers) count in neither the errors nor the norm.
// Every loop over elements writes per-element slots that are summed in element order afterwards, so no
// figure depends on the number of threads.
#include "Core/Weakforms/MeshField.hpp"
#include "Models/Refinement/ErrorEstimatorTrait.hpp"

#include "Fem/general/array.hpp"
#include "Fem/mesh/mesh.hpp"

#include <string_view>
#include <vector>

namespace fem {
class Vector;
class VectorCoefficient;
} // namespace fem
class Mesh;

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

class TimeDomainMagneticRefinement : public ErrorEstimatorTrait {
public:
    static constexpr double defaultMarkingFraction = 0.3;

    /// The model must outlive the object (the model owns it).
    explicit TimeDomainMagneticRefinement(TimeDomainMagneticModel const& model) : model(&model) {}

    double getMarkingFraction() const { return markingFraction; }
    /// A fraction outside (0, 1] or not finite is refused (std::runtime_error); the stored one stays.
    void setMarkingFraction(double fraction);

    /// The recovery estimate. Throws std::runtime_error in T-Ω or before the vector potential exists.
    double computeErrorEstimate() const override;
    /// The interface indicator relative to ‖B_h‖_ν; 0 in T-Ω, without a vector potential or for a zero
    /// field.
    double computeResidualErrorIndicator() const override;
    /// The interface indicator with the interior source term; equal to the indicator above order 1.
    double computeCompleteResidualErrorIndicator() const;
    /// The squared interface indicator of every element; returns ‖B_h‖²_ν.
    double computeElementErrorsSquared(fem::Vector& errors) const override;
    /// The squared indicator of every element, with the interior source term when asked; returns ‖B_h‖²_ν.
    /// Empty (and 0) in T-Ω or without a vector potential.
    double computeElementResidualErrorsSquared(fem::Vector& errors, bool withSource) const;

    /// The squared interface indicator of every local element, in element order; empty when nothing is
    /// estimated (the form the model's refinement hook reads).
    std::vector<double> computeElementErrorsSquared() const;

    /// Appends, in element order, a refinement of every element whose squared error is strictly above
    /// fraction² times the largest one (taken over all processes); nothing when that is not positive.
    static void mark(std::vector<double> const& errorsSquared, double fraction,
                     fem::Array<fem::Refinement>& marks);

    TimeDomainMagneticModel const& getModel() const { return *model; }

private:
    TimeDomainMagneticModel const* model; // not owned: the model owns this object
    double markingFraction = defaultMarkingFraction;
};

/// The largest element attribute of the mesh over all processes (0 without elements): the length of the
/// per-attribute tables of the estimators and of the high-order accelerator.
int largestElementAttribute(fem::Mesh const& mesh);

/// The per-element face-jump field written by ComputeErrorEstimator.
class VarErrorEstimator : public MeshField {
public:
    static constexpr std::string_view name = "VarErrorEstimator";
    std::string_view getName() const override { return name; }
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic

/// Writes into the mesh's field "VarErrorEstimator" (made when missing) one value per element: the square
/// root of ∫ |V1 − V2|² over the element's interior faces, V1 and V2 the coefficient's values on the two
/// sides. An element without interior faces gets 0.
void ComputeErrorEstimator(Mesh const& mesh, fem::VectorCoefficient& coefficient);
