#pragma once
// The matrix-free operator of a list of bilinear form specifications (curl-curl and mass on
// H(curl), diffusion on H1) with coefficients of any rank evaluated at the quadrature points: the
// same kind of chunked operator as buildHcurlOperator. Forms of equal kind and coefficient rank are
// summed into one ceed operator per geometry part, and the ceed operators are pooled in the space's
// cache, so a rebuild with new coefficient values only refreshes the coefficient vectors.
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Coefficient.hpp"
#include "Core/Weakforms/FastIntegrators/CooToCsrMap.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/FastIntegrators/FormDescriptions.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/operator.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators {

/// What forms are summed by: the operator kind and the coefficient's component count (1, 3 or 9).
using HcurlGroupKey = std::pair<CeedOperatorKind, int>;

/// The ceed operators built for one key list, reused by later builds with the same key list once
/// no operator built from them is alive. Owned by the space's cache.
struct PooledHcurlOperator {
    std::vector<HcurlGroupKey> keys;
    /// Per chunk: one operator per (group, geometry part), group-major.
    std::vector<std::vector<CeedOperatorHandle>> operators;
    /// Per chunk: the quadrature-point coefficient vector each of those operators reads.
    std::vector<std::vector<CeedVectorHandle>> coefficientVectors;
    /// Expired when no operator built from this pool is alive.
    std::weak_ptr<const int> inUse;
    /// One slot per chunk with elements, filled by the first full assembly and reused afterwards.
    std::shared_ptr<std::vector<std::optional<ceed::CooToCsrMap>>> maps;
};

/// A ceed::ParallelCeedOp of vsize × vsize holding the sum of the forms (kinds CurlCurl, Mass or
/// Diffusion, exactly one coefficient each). The coefficients are read during the call only.
std::unique_ptr<fem::Operator> buildHcurlOperatorFromForms(fem::FiniteElementSpace& space,
                                                           const TimeStamp& stamp,
                                                           const std::vector<CeedFormSpec>& forms);

} // namespace ostrel::Core::WeakForms::FastIntegrators
