#pragma once
// OutsideRegionDofs: a model on part of a connected mesh spans the whole mesh with its space; the dofs
// that no element of its region touches get no equation (a zero row and column), so its solve holds
// them as it holds the values its conditions fix.
#include "Core/Mesh/Marker.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/array.hpp"

#include <utility>

namespace ostrel {

/// The true dofs of a space that no volume element of a region touches, ascending: a model on part of
/// a connected mesh spans the whole mesh with its space, and these dofs get no equation (a zero row and
/// column), so its solve holds them as it holds fixed values. None when the region is everywhere.
/// Built for one state of the space (identity and update sequence) and kept until it changes.
class OutsideRegionDofs {
public:
    fem::Array<int> const& get(fem::FiniteElementSpace const& space, Marker const& region);
    /// Forgets the held list (a new space may reuse an old one's address).
    void reset() { builtFor = {nullptr, -1}; }

    /// `essential` with `held` merged in, ascending and without repeats.
    static fem::Array<int> merged(fem::Array<int> const& essential, fem::Array<int> const& held);

private:
    fem::Array<int> dofs;
    std::pair<fem::FiniteElementSpace const*, long> builtFor{nullptr, -1};
};

} // namespace ostrel
