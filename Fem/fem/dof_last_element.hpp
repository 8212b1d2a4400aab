// The last element (in element order) listing each dof of a space: the element whose values a dof
// takes where several elements give it one (the node field of a mesh, fields projected element by
// element), the same on any number of threads.
#pragma once

#include "Fem/fem/fespace.hpp"
#include "Fem/general/huge_pages.hpp"
#include "Fem/mesh/mesh_threads.hpp"

#include <atomic>
#include <vector>

namespace fem {

/// For each dof of `space`, the highest element listing it (-1: none). Each contiguous part of the
/// elements (on the mesh threads) stores its elements in order, so a dof then holds the last of some
/// part's elements; a second pass lets every element later than what a dof holds put itself there.
inline std::vector<int> LastElementOfEachDof(const FiniteElementSpace& space) {
    const int ne = space.GetNE();
    std::vector<int> last;
    AssignFresh(last, static_cast<std::size_t>(space.GetNDofs()), -1);
    const auto entry = [&](int d) {
        return std::atomic_ref<int>(last[static_cast<std::size_t>(FiniteElementSpace::DecodeDof(d))]);
    };
    const int parts = mesh_threads::Parts(ne);
    mesh_threads::ForEachPart(parts, ne, [&](int, long first, long end) {
        Array<int> dofs;
        for (long e = first; e < end; ++e) {
            space.GetElementDofs(static_cast<int>(e), dofs);
            for (const int d : dofs)
                entry(d).store(static_cast<int>(e), std::memory_order_relaxed);
        }
    });
    if (parts > 1)
        mesh_threads::ForEachPart(parts, ne, [&](int, long first, long end) {
            Array<int> dofs;
            for (long e = first; e < end; ++e) {
                space.GetElementDofs(static_cast<int>(e), dofs);
                for (const int d : dofs) {
                    std::atomic_ref<int> held_by = entry(d);
                    int held = held_by.load(std::memory_order_relaxed);
                    while (held < e && !held_by.compare_exchange_weak(held, static_cast<int>(e),
                                                                      std::memory_order_relaxed)) {
                    }
                }
            }
        });
    return last;
}

} // namespace fem
