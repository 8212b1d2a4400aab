#pragma once
// AMS for H(curl) systems whose periodic or matching-interface dofs are tied in pairs and reduced by a
// ConstraintProjection to the compact system Pc^T A Pc of the non-slave dofs. The auxiliary operators
// must live on correspondingly reduced H1 spaces: the solver keeps the H1 partner spaces of one
// H(curl) space with their own projections (built from the same conditions), and reduces the
// discrete gradient and the Nédélec interpolation through both projections. A row of the reduced
// operators sums a master's row and its slave's; it is weighted by 1/2 to be their mean.
#include "Core/Weakforms/ConstraintProjection.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"

#include <memory>
#include <vector>

namespace ostrel {

class ConstraintAmsSolver {
public:
    /// space (the H(curl) space) must outlive the solver; order is that of the H1 partners.
    ConstraintAmsSolver(const fem::FiniteElementSpace& space, int order) : space_(space), order_(order) {}
    ConstraintAmsSolver(const ConstraintAmsSolver&) = delete;
    ConstraintAmsSolver& operator=(const ConstraintAmsSolver&) = delete;

    /// Drops every cached partner (after a mesh change).
    void invalidate();

    /// The scalar H1 partner projection, built at the first call from the dof pairs that every
    /// condition (in list order) imposes on the scalar partner space: `c->dofPairs(space)`.
    template <class Conditions>
    std::shared_ptr<ConstraintProjection> getOrBuildH1Partner(const Conditions& conditions);

    /// The vector H1 partner (vdim components, ordered by vector dimension) with the scalar pairs
    /// lifted to every component; built once. Requires the scalar partner.
    const ConstraintProjection* getOrBuildVectorH1Partner(int vdim) const;

    /// The plain AMS of the H(curl) space for an unconstrained matrix.
    std::shared_ptr<fem::Solver> buildUnconstrainedAms(fem::HypreParMatrix& A, bool zeroBeta) const;

    /// AMS for the compact system Ar = Pc^T A Pc of the H(curl) projection ndProjection, whose scalar
    /// H1 partner is h1Projection (the result of getOrBuildH1Partner). A is not read.
    std::shared_ptr<HypreAmsWithAuxiliary> buildReducedAms(fem::HypreParMatrix& Ar,
                                                           const fem::HypreParMatrix& A,
                                                           const ConstraintProjection& ndProjection,
                                                           const ConstraintProjection& h1Projection) const;

    const fem::FiniteElementSpace& space() const { return space_; }
    int order() const { return order_; }
    const fem::FiniteElementSpace* scalarSpace() const { return scalarSpace_.get(); }
    const fem::FiniteElementSpace* vectorSpace() const { return vectorSpace_.get(); }

private:
    void buildScalarSpace();

    const fem::FiniteElementSpace& space_; // not owned
    int order_;
    std::unique_ptr<fem::FiniteElementCollection> collection_;
    std::unique_ptr<fem::FiniteElementSpace> scalarSpace_;
    std::shared_ptr<ConstraintProjection> scalarPartner_;
    mutable std::unique_ptr<fem::FiniteElementSpace> vectorSpace_;
    mutable std::shared_ptr<ConstraintProjection> vectorPartner_;
};

template <class Conditions>
std::shared_ptr<ConstraintProjection> ConstraintAmsSolver::getOrBuildH1Partner(const Conditions& conditions) {
    if (scalarPartner_) return scalarPartner_;
    if (!scalarSpace_) buildScalarSpace();
    std::vector<DofPair> pairs;
    for (const auto& condition : conditions) {
        std::vector<DofPair> own =
            condition->dofPairs(static_cast<const fem::FiniteElementSpace&>(*scalarSpace_));
        pairs.insert(pairs.end(), own.begin(), own.end());
    }
    scalarPartner_ = std::make_shared<ConstraintProjection>(std::move(pairs), *scalarSpace_);
    return scalarPartner_;
}

} // namespace ostrel
