/*
 * Collects the degrees of freedom of the elements a volume marker selects, to list them, pick one,
 * project a coefficient on them or find the rest. getVolumeDofs gives the local set that the
 * projection and the complement start from, and localDofsToTrueDofs maps a local set to true dofs.
 * Element lists can hold encoded negative entries, which must be decoded before they index an
 * array.
 */
#include "Core/Mesh/DofExtraction.hpp"

#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace DofExtraction {

namespace {
// The encoding is its own inverse and leaves no gap at zero: -1 stands for 0 and -4 for 3.
int decode(int d) {
    return d >= 0 ? d : -1 - d;
}
} // namespace

// Flags the local vdofs first, so those shared by several elements are appended once and in
// ascending order. dofs is not cleared, so earlier entries stay in front.
void getEssentialTrueDofsVolume(const fem::FiniteElementSpace& space, const Marker& marker, fem::Array<int>& dofs) {
    std::vector<char> flags(static_cast<size_t>(space.GetVSize()), 0);
    fem::Array<int> vdofs;
    const fem::Mesh& mesh = *space.GetMesh();
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (!marker.contains(mesh.GetAttribute(e))) continue;
        space.GetElementVDofs(e, vdofs);
        for (int d : vdofs)
            flags[decode(d)] = 1;
    }
    for (size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) dofs.Append(static_cast<int>(i));
}

// Entries are kept as the space returns them, still encoded where negative.
std::unordered_set<int> getVolumeDofs(const fem::FiniteElementSpace& space, const Marker& marker) {
    std::unordered_set<int> result;
    fem::Array<int> dofs;
    dofs.Reserve(100);
    for (int e : MeshIteratorCell(*space.GetMesh(), marker)) {
        space.GetElementDofs(e, dofs);
        result.insert(dofs.begin(), dofs.end());
    }
    return result;
}

// Returns the first dof of the first marked element that has one, decoded; a marker that selects
// nothing ends in the exception.
int fixSingleDof(const fem::FiniteElementSpace& space, const Marker& marker) {
    fem::Array<int> dofs;
    for (int e : MeshIteratorCell(*space.GetMesh(), marker)) {
        space.GetElementDofs(e, dofs);
        if (dofs.Size() > 0) return decode(dofs[0]);
    }
    throw std::runtime_error("No dof found inside the volume marker!");
}

void projectCoefficientVolume(const fem::FiniteElementSpace& space, const Marker& marker,
                              fem::Coefficient& coefficient, fem::GridFunction& function) {
    const std::unordered_set<int> set = getVolumeDofs(space, marker);
    fem::Array<int> list;
    for (int d : set)
        list.Append(d);
    function.ProjectCoefficient(coefficient, list, 0);
}

// A dof shared with a marked element belongs to the marked side: with marked dofs 0, 1, 2 and a
// neighbour holding 2 and 3, only 3 is returned.
std::unordered_set<int> getVolumeDofsComplement(const fem::FiniteElementSpace& space, const Marker& marker) {
    const std::unordered_set<int> marked = getVolumeDofs(space, marker);
    std::unordered_set<int> result;
    fem::Array<int> dofs;
    const fem::Mesh& mesh = *space.GetMesh();
    for (int e = 0; e < mesh.GetNE(); ++e) {
        space.GetElementDofs(e, dofs);
        for (int d : dofs)
            if (d != -1 && !marked.count(d)) result.insert(d);
    }
    return result;
}

std::unordered_set<int> localDofsToTrueDofs(const fem::FiniteElementSpace& space, const std::unordered_set<int>& local) {
    // Encoded dofs (−1−d, from spaces with oriented basis functions) name local index d.
    std::unordered_set<int> decoded;
    for (int d : local) {
        const int i = decode(d);
        // Checked here because the index is later used to write into x, which has GetVSize()
        // entries.
        if (i >= space.GetVSize())
            throw std::out_of_range(fmt::format("DofExtraction::localDofsToTrueDofs: local dof {} is outside the "
                                                "space's {} local dofs.",
                                                d, space.GetVSize()));
        decoded.insert(i);
    }
    const fem::SparseMatrix* R = space.GetConformingRestriction();
    // Without a restriction matrix the local and true numberings are the same.
    if (!R) return decoded;
    fem::Array<int> x(space.GetVSize()), y(space.GetTrueVSize());
    x = 0;
    for (int i : decoded)
        x[i] = 1;
    // A true dof is selected when its row of R has an entry for at least one marked local dof.
    R->BooleanMult(x, y);
    std::unordered_set<int> result;
    for (int i = 0; i < y.Size(); ++i)
        if (y[i] != 0) result.insert(i);
    return result;
}

} // namespace DofExtraction
