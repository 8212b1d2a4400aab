/*
 * Turns an estimator's error per element into a list of elements to refine and hands that list to
 * the mesh. The base class's Apply enters through ApplyImpl, which runs Mark and refines only if
 * Mark returns true. MarkWithoutRefining runs the same Mark, so both paths overwrite the same
 * stored list, count and threshold.
 */
#include "Fem/mesh/mesh_operators.hpp"

#include "Fem/fem/estimators.hpp"
#include "Fem/general/error.hpp"

#include <algorithm>
#include <cmath>

namespace fem {

// The cast gives null for an estimator without anisotropic flags, and Mark then skips the flag
// step.
ThresholdRefiner::ThresholdRefiner(ErrorEstimator& est)
    : estimator_(est), aniso_estimator_(dynamic_cast<AnisotropicErrorEstimator*>(&est)) {}

void ThresholdRefiner::SetTotalErrorNormP(double norm_p) {
    // NaN fails this comparison too, while infinity passes and selects the maximum norm.
    FEM_VERIFY(norm_p > 0.0,
               "ThresholdRefiner: total error norm p = " << norm_p << ", expected p > 0 (or infinity)");
    total_norm_p_ = norm_p;
}

double ThresholdRefiner::GetNorm(const Vector& local_err) const {
    if (std::isinf(total_norm_p_)) {
        double m = 0.0;
        for (int i = 0; i < local_err.Size(); i++)
            m = std::max(m, std::abs(local_err(i)));
        return m;
    }
    // Scaled by the largest entry so that large p neither overflows nor underflows.
    double m = 0.0;
    for (int i = 0; i < local_err.Size(); i++)
        m = std::max(m, std::abs(local_err(i)));
    // Avoids 0/0 below; an empty vector also ends here.
    if (m == 0.0) return 0.0;
    double s = 0.0;
    for (int i = 0; i < local_err.Size(); i++)
        s += std::pow(std::abs(local_err(i)) / m, total_norm_p_);
    // For errors 3 and 4 with p = 2: m = 4, s = 0.5625 + 1, result 4 · 1.25 = 5.
    return m * std::pow(s, 1.0 / total_norm_p_);
}

bool ThresholdRefiner::Mark(Mesh& mesh) {
    threshold_ = 0.0;
    num_marked_elements_ = 0;
    marked_elements_.DeleteAll();
    current_sequence_ = mesh.GetSequence();

    const long ne = mesh.GetNE();
    if (ne >= max_elements_) return false;

    const Vector& local_err = estimator_.GetLocalErrors();
    FEM_VERIFY(local_err.Size() == ne, "ThresholdRefiner: the estimator gives "
                                           << local_err.Size() << " local errors for a mesh of " << ne
                                           << " elements");
    // A non-finite estimate means a broken solution; marking around it would silently refine nothing.
    for (int e = 0; e < ne; e++)
        FEM_VERIFY(std::isfinite(local_err(e)), "ThresholdRefiner: the local error of element "
                                                    << e << " is " << local_err(e)
                                                    << ", expected a finite value");
    const double total_err = GetNorm(local_err);
    if (total_err <= total_err_goal_) return false;

    // Makes the norm a mean, so the threshold does not grow with the element count: errors 1, 1,
    // 1, 5 with p = 2 give √28 · 0.5 ≈ 2.65, and fraction 0.5 marks only the last.
    const double scale = std::isinf(total_norm_p_) ? 1.0 : std::pow(double(ne), -1.0 / total_norm_p_);
    threshold_ = std::max(total_fraction_ * total_err * scale, local_err_goal_);

    for (int e = 0; e < ne; e++)
        if (local_err(e) > threshold_) marked_elements_.Append(Refinement(e));

    if (aniso_estimator_) {
        const Array<int>& flags = aniso_estimator_->GetAnisotropicFlags();
        if (flags.Size() > 0) {
            FEM_VERIFY(flags.Size() == ne, "ThresholdRefiner: the estimator gives "
                                               << flags.Size() << " anisotropic flags for a mesh of " << ne
                                               << " elements");
            // Flags are numbered by element, not by position in the marked list.
            for (int k = 0; k < marked_elements_.Size(); k++)
                marked_elements_[k].ref_type = char(flags[marked_elements_[k].index]);
        }
    }
    num_marked_elements_ = marked_elements_.Size();
    // Also false when the total error is above its goal but no element exceeds the threshold;
    // ApplyImpl then stops.
    return num_marked_elements_ > 0;
}

void ThresholdRefiner::MarkWithoutRefining(Mesh& mesh, Array<Refinement>& refinements) {
    Mark(mesh);
    // Mark's result can be ignored: when it is false the list is empty.
    refinements = marked_elements_;
}

int ThresholdRefiner::ApplyImpl(Mesh& mesh) {
    if (!Mark(mesh)) return STOP;
    mesh.GeneralRefinement(marked_elements_, non_conforming_, nc_limit_);
    return int(CONTINUE) | int(REFINED);
}

// Clears results and the estimator's state but keeps the configured norm, fraction, goals and
// limits.
void ThresholdRefiner::Reset() {
    estimator_.Reset();
    current_sequence_ = -1;
    num_marked_elements_ = 0;
    threshold_ = 0.0;
    marked_elements_.DeleteAll();
}

} // namespace fem
