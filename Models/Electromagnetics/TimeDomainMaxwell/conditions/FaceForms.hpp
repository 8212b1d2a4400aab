#pragma once
// The scalar DG face forms of the block path: one-, zero- and two-normal weighted jumps (face flag set),
// and the two groups of upwind face terms shared by the interior flux, the absorbing boundary and the
// conductors. With u the trial and v the test block and n out of the face's first element, a form adds
// ½·c·w·[u]·v with w = 1, n_k or n_k n_l (see the normal integrators for the jump weights).
#include "Core/Weakforms/DGMaxwellNormalIntegrators.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/FieldBlock.hpp"

#include <memory>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

using OneNormalForm = ostrel::Core::WeakForms::GeneralBilinearForm<
    ostrel::Core::WeakForms::detail::DGMaxwellOneNormalIntegrator, 0, true>;
using ZeroNormalForm = ostrel::Core::WeakForms::GeneralBilinearForm<
    ostrel::Core::WeakForms::detail::DGMaxwellZeroNormalIntegrator, 0, true>;
using TwoNormalForm = ostrel::Core::WeakForms::GeneralBilinearForm<
    ostrel::Core::WeakForms::detail::DGMaxwellTwoNormalIntegrator, 0, true>;
using CouplingOverride = std::shared_ptr<ostrel::Core::WeakForms::dgmaxwell::FaceCouplingOverride const>;

/// The terms driven by the jump of `field` (rows `field` and `other`): the curl of `field` into the rows
/// of `other` with sign curlSign (+1: rows get −½ n × [field] for the E-into-H case with curlSign −1),
/// and the penalty −½·c·[field]ₜ into the rows of `field`. ovr (may be null) limits and reweights them.
void addFaceGroup(BlockWeakFormManager& manager, FieldBlock field, FieldBlock other, double curlSign,
                  Marker const& marker, std::shared_ptr<fem::Coefficient const> const& penalty,
                  CouplingOverride const& ovr);

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
