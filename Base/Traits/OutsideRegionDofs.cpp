/*
 * Works out which true dofs a region-bound model leaves without an equation, and joins such a list
 * with the essential dofs. Dofs of the region's elements are marked first and the unmarked ones
 * are listed; the list is kept until the space's address or update sequence changes.
 */
#include "Base/Traits/OutsideRegionDofs.hpp"

#include "Fem/linalg/sparsemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <vector>

namespace ostrel {

fem::Array<int> const& OutsideRegionDofs::get(fem::FiniteElementSpace const& space, Marker const& region) {
    // The region is not part of the key, so one object answers for one region until reset() is
    // called.
    std::pair<fem::FiniteElementSpace const*, long> const key{&space, space.GetSequence()};
    if (key == builtFor) return dofs;
    fem::Array<int> outside;
    if (!region.isEverywhere()) {
        fem::Mesh const& mesh = *space.GetMesh();
        fem::Array<int> const& selected = region.getMarker();
        std::vector<char> touched(static_cast<size_t>(space.GetVSize()), 0);
        fem::Array<int> vdofs;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            int const attribute = mesh.GetAttribute(e);
            // Attributes count from 1 and the marker array from 0, so attribute 3 reads
            // selected[2]; an attribute past the array's end counts as outside.
            if (attribute < 1 || attribute > selected.Size() || !selected[attribute - 1]) continue;
            space.GetElementVDofs(e, vdofs);
            // A negative entry encodes a flipped orientation: -4 stands for dof 3.
            for (int dof : vdofs)
                touched[static_cast<size_t>(dof >= 0 ? dof : -1 - dof)] = 1;
        }
        // The solve's dofs are the true ones: on a non-conforming mesh the restriction picks each true
        // dof's own entry (hanging dofs are slaves and have none).
        if (fem::SparseMatrix const* restriction = space.GetConformingRestriction()) {
            for (int t = 0; t < restriction->Height(); ++t)
                if (restriction->RowSize(t) > 0 &&
                    !touched[static_cast<size_t>(restriction->GetRowColumns(t)[0])])
                    outside.Append(t);
        } else {
            for (int dof = 0; dof < space.GetVSize(); ++dof)
                if (!touched[static_cast<size_t>(dof)]) outside.Append(dof);
        }
    }
    // The caller's reference points at this member, so a later rebuild changes what it sees.
    dofs = std::move(outside);
    builtFor = key;
    return dofs;
}

fem::Array<int> OutsideRegionDofs::merged(fem::Array<int> const& essential, fem::Array<int> const& held) {
    std::vector<int> all(essential.begin(), essential.end());
    all.insert(all.end(), held.begin(), held.end());
    std::sort(all.begin(), all.end());
    // unique drops only neighbouring repeats, hence the sort: {5, 2} with {2, 7} gives 2, 5, 7.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    fem::Array<int> result;
    result.Reserve(static_cast<int>(all.size()));
    for (int dof : all)
        result.Append(dof);
    return result;
}

} // namespace ostrel
