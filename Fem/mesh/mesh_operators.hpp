// Mesh operators: actions an adaptive loop applies to a mesh between solves. The threshold refiner
// reads the local errors of an error estimator and refines the elements whose error is large.
//
// Marking rule of ThresholdRefiner: with η the local errors, NE the number of elements and p the
// total-error norm (∞ by default),
//     threshold = max(fraction · ‖η‖_p · NE^(−1/p), local error goal)     (p = ∞: fraction · max η)
// and element e is marked when η_e > threshold (strictly). Nothing is marked, and Apply reports STOP,
// when the mesh already has at least the maximum number of elements or when ‖η‖_p is at most the
// total error goal.
#pragma once

#include "Fem/general/array.hpp"
#include "Fem/mesh/mesh.hpp"

#include <limits>

namespace fem {

class ErrorEstimator;
class AnisotropicErrorEstimator;

/// An operation on a mesh. Apply runs it and records what it did (an action and what changed); the
/// queries below read that record.
class MeshOperator {
public:
    /// What the caller should do next (the low two bits of the record).
    enum Action { NONE = 0, CONTINUE = 1, STOP = 2, REPEAT = 3, MASK_ACTION = 3 };
    /// What happened to the mesh (the bits above the action).
    enum Info { REFINED = 4 * 1, DEREFINED = 4 * 2, REBALANCED = 4 * 3, MASK_INFO = ~3 };

    virtual ~MeshOperator() = default;

    /// Runs the operation. Returns true when it asked for an action (continue, stop or repeat),
    /// false when it had nothing to say.
    bool Apply(Mesh& mesh) { return (mod_ = ApplyImpl(mesh)) != NONE; }

    bool Continue() const { return (mod_ & MASK_ACTION) == CONTINUE; }
    bool Stop() const { return (mod_ & MASK_ACTION) == STOP; }
    bool Repeat() const { return (mod_ & MASK_ACTION) == REPEAT; }
    bool Refined() const { return (mod_ & MASK_INFO) == REFINED; }
    bool Derefined() const { return (mod_ & MASK_INFO) == DEREFINED; }
    bool Rebalanced() const { return (mod_ & MASK_INFO) == REBALANCED; }
    /// The full record of the last Apply (action | info).
    int GetActionInfo() const { return mod_; }

    /// Forgets everything the operator keeps between applications.
    virtual void Reset() = 0;

protected:
    MeshOperator() = default;
    /// The operation itself; returns action | info.
    virtual int ApplyImpl(Mesh& mesh) = 0;

private:
    int mod_ = NONE;
};

/// Refines the elements whose local error exceeds a threshold derived from all local errors (rule
/// above). The estimator is not owned and must outlive the refiner.
class ThresholdRefiner : public MeshOperator {
public:
    explicit ThresholdRefiner(ErrorEstimator& est);

    /// Norm used for the total error: p ≥ 1, or infinity() for the largest local error (default).
    void SetTotalErrorNormP(double norm_p = std::numeric_limits<double>::infinity());
    /// Fraction f of the (scaled) total error used as threshold; default 0.5.
    void SetTotalErrorFraction(double fraction) { total_fraction_ = fraction; }
    /// Stop when the total error is at most this; default 0.
    void SetTotalErrorGoal(double err_goal) { total_err_goal_ = err_goal; }
    /// Lower bound of the threshold; default 0.
    void SetLocalErrorGoal(double err_goal) { local_err_goal_ = err_goal; }
    /// Stop when the mesh has at least this many elements; default: no limit.
    void SetMaxElements(long max_elem) { max_elements_ = max_elem; }

    /// Refinement kind handed to Mesh::GeneralRefinement (non-conforming needs R3 meshes).
    void PreferNonconformingRefinement() { non_conforming_ = 1; }
    void PreferConformingRefinement() { non_conforming_ = -1; }
    void SetNCLimit(int nc_limit) { nc_limit_ = nc_limit; }

    /// Fills `refinements` afresh with the elements the rule marks, in increasing element order,
    /// without touching the mesh.
    void MarkWithoutRefining(Mesh& mesh, Array<Refinement>& refinements);

    /// Elements marked by the last Apply or MarkWithoutRefining.
    long GetNumMarkedElements() const { return num_marked_elements_; }
    /// Threshold of the last Apply or MarkWithoutRefining (0 when it stopped before computing one).
    double GetThreshold() const { return threshold_; }

    void Reset() override;

protected:
    int ApplyImpl(Mesh& mesh) override;

private:
    /// Marks into marked_elements_; false when a stop condition holds (nothing is marked then).
    bool Mark(Mesh& mesh);
    double GetNorm(const Vector& local_err) const;

    ErrorEstimator& estimator_;                            // not owned
    AnisotropicErrorEstimator* aniso_estimator_ = nullptr; // the same object, when it is one
    double total_norm_p_ = std::numeric_limits<double>::infinity();
    double total_err_goal_ = 0.0;
    double total_fraction_ = 0.5;
    double local_err_goal_ = 0.0;
    long max_elements_ = std::numeric_limits<long>::max();
    double threshold_ = 0.0;
    long num_marked_elements_ = 0;
    Array<Refinement> marked_elements_;
    long current_sequence_ = -1;
    int non_conforming_ = -1;
    int nc_limit_ = 0;
};

} // namespace fem
