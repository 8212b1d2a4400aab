#pragma once
// Energy norms and the region-wise recovery of the curl of a Nédélec field B_h = curl a, shared by the
// magnetic models' estimators. ν is a 3×3 weight per element attribute (the reluctivity), entry a − 1 of
// a table for attribute a, null where no material covers the attribute.
//
// The recovery interpolates B_h element by element into a continuous vector H1 space (Gauss–Lobatto
// nodes) of a's order and averages the element values at every node within each attribute, so that the
// recovered B* is continuous inside a region and may jump between regions. Per element it integrates
// (B* − B_h)·ν(B* − B_h) and B_h·ν B_h with the rule of order 2p + 2. Every loop writes per-element slots
// that are added in element order, so the sums do not depend on the number of threads.
#include <functional>
#include <memory>
#include <vector>

namespace fem {
class GridFunction;
class MatrixCoefficient;
} // namespace fem

namespace ostrel::Refinement {

using WeightTable = std::vector<std::shared_ptr<fem::MatrixCoefficient const>>;
/// Builds a thread's own table (called once per thread, one thread at a time).
using WeightTableFactory = std::function<WeightTable()>;

/// What an element without a weight contributes: nothing, or the plain squares (ν = identity).
enum class Unweighted { Skip, Identity };

struct RecoverySums {
    double error = 0.0; ///< Σ_K ∫_K (B* − B_h)·ν(B* − B_h)
    double norm = 0.0;  ///< Σ_K ∫_K B_h·ν B_h
};

/// Σ_K ∫_K B_h·ν B_h over this process's elements, B_h = curl a, rule of order 2p + 2.
double curlEnergyNormSquared(fem::GridFunction const& a, WeightTableFactory const& makeTable,
                             Unweighted unweighted);

/// The region-wise recovery of curl a and its error and norm over this process's elements. Attributes
/// outside [1, attributes] are not recovered (their elements give B* = B_h, no error).
RecoverySums recoverCurlByRegion(fem::GridFunction const& a, int attributes,
                                 WeightTableFactory const& makeTable, Unweighted unweighted);

} // namespace ostrel::Refinement
