/*
 * Carries field values across a partial remesh in two phases. The constructor fixes a list of
 * element pairs, and Transfer replays that list for two grid functions. The pairs hold element
 * numbers of the two meshes given at construction, so both functions must live on those meshes.
 */
#include "Core/Mesh/SubDomainTransfer.hpp"

#include "Core/Mesh/Marker.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <stdexcept>

SubDomainTransfer::SubDomainTransfer(const fem::Mesh& old_mesh, const fem::Mesh& new_mesh, const Marker& region,
                                     const std::unordered_map<int, int>& element_map) {
    pairs.reserve(static_cast<size_t>(old_mesh.GetNE()));
    for (int i = 0; i < old_mesh.GetNE(); ++i) {
        if (region.contains(old_mesh.GetAttribute(i))) continue;
        const auto it = element_map.find(i);
        // An element with no partner or a negative one is skipped silently; a partner past the new
        // mesh throws instead.
        if (it == element_map.end() || it->second < 0) continue;
        if (it->second >= new_mesh.GetNE())
            throw std::out_of_range(fmt::format("SubDomainTransfer: element {} maps to element {}, but the new mesh "
                                                "has {} elements.",
                                                i, it->second, new_mesh.GetNE()));
        pairs.emplace_back(i, it->second);
    }
}

void SubDomainTransfer::Transfer(const fem::GridFunction& old_gf, fem::GridFunction& new_gf) const {
    new_gf = 0.0;
    fem::Array<int> old_dofs, new_dofs;
    fem::Vector values;
    for (const auto& [i, j] : pairs) {
        old_gf.FESpace()->GetElementVDofs(i, old_dofs);
        new_gf.FESpace()->GetElementVDofs(j, new_dofs);
        FEM_VERIFY(old_dofs.Size() == new_dofs.Size(), "SubDomainTransfer: element vdof size mismatch");
        // Value k goes to new dof k, so both elements must list their dofs in the same local
        // order. A dof shared by two pairs keeps the later value.
        old_gf.GetSubVector(old_dofs, values);
        new_gf.SetSubVector(new_dofs, values);
    }
}
