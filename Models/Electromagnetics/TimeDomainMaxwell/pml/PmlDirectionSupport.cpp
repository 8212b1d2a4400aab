/*
 * Cuts a listed set of elements out of a mesh and copies element data between the whole mesh and
 * that compact subset. The constructor tags the elements, extracts them as a sub-mesh and builds
 * the one- and six-component spaces on it. It then proves that sub-mesh element k is listed
 * element k, because the copy functions compute their offsets from the list alone.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/PmlDirectionSupport.hpp"

#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

PmlDirectionSupport::PmlDirectionSupport(fem::Mesh& cutMesh, std::vector<int> list, int order)
    : elements(std::move(list)) {
    int const ne = cutMesh.GetNE();
    // The emptiness test must come first, since front and back need an element.
    if (elements.empty() || !std::is_sorted(elements.begin(), elements.end()) || elements.front() < 0 ||
        elements.back() >= ne || std::adjacent_find(elements.begin(), elements.end()) != elements.end())
        throw std::invalid_argument(
            fmt::format("PmlDirectionSupport: the element list must be ascending, distinct and within the "
                        "mesh's {} elements.",
                        ne));
    // Attribute 1 marks the support, 2 the rest; the cut keeps the parent's element order.
    std::size_t next = 0;
    // One pass suffices because the list ascends. For elements {2, 5} in a mesh of 7, the
    // attributes become 2, 2, 1, 2, 2, 1, 2.
    for (int e = 0; e < ne; ++e) {
        bool const in = next < elements.size() && elements[next] == e;
        if (in) ++next;
        cutMesh.SetAttribute(e, in ? 1 : 2);
    }
    // Refreshes the mesh's attribute list after the single changes, before the cut selects by
    // attribute.
    cutMesh.SetAttributes();
    fem::Array<int> selected;
    selected.Append(1);
    mesh = std::make_unique<fem::SubMesh>(fem::SubMesh::CreateFromDomain(cutMesh, selected));
    component = std::make_unique<FeSpaceDG>(mesh.get(), order, 3, 1, 0);
    field = std::make_unique<FeSpaceDG>(mesh.get(), order, 3, 6, 0);
    // Read from element 0 and used for every element, so all elements must have the same number of
    // dofs.
    elementDofs = component->GetFE(0)->GetDof();
    fem::Array<int> const& parents = mesh->GetParentElementIDMap();
    if (parents.Size() != static_cast<int>(elements.size()))
        throw std::logic_error("PmlDirectionSupport: the sub-mesh does not hold the listed elements.");
    for (int k = 0; k < parents.Size(); ++k)
        if (parents[k] != elements[static_cast<std::size_t>(k)])
            throw std::logic_error("PmlDirectionSupport: the sub-mesh reorders the listed elements.");
}

// Defined where FeSpaceDG is complete. Members are destroyed in reverse order, so the spaces go
// before their sub-mesh.
PmlDirectionSupport::~PmlDirectionSupport() = default;

fem::FiniteElementSpace& PmlDirectionSupport::getComponentSpace() const {
    return *component;
}
fem::FiniteElementSpace& PmlDirectionSupport::getFieldSpace() const {
    return *field;
}

namespace {
/// Calls f(parent offset, compact offset) for the first dof of every listed element of every component.
template <class F>
void forEachElementBlock(std::vector<int> const& elements, int dofs, int parentBlockSize, int components,
                         F&& f) {
    // With elements {2, 5}, 4 dofs and a parent block of 40, component 1 of the second listed
    // element starts at 40 + 20 = 60 in the parent and at 8 + 4 = 12 in the compact array.
    int const n = static_cast<int>(elements.size());
    std::ptrdiff_t const compactBlockSize = static_cast<std::ptrdiff_t>(n) * dofs;
    for (int c = 0; c < components; ++c)
        for (int k = 0; k < n; ++k)
            f(static_cast<std::ptrdiff_t>(c) * parentBlockSize +
                  static_cast<std::ptrdiff_t>(elements[static_cast<std::size_t>(k)]) * dofs,
              c * compactBlockSize + static_cast<std::ptrdiff_t>(k) * dofs);
}
} // namespace

void gatherElements(std::vector<int> const& elements, int dofs, double const* parent, int parentBlockSize,
                    double* compact, int components) {
    forEachElementBlock(elements, dofs, parentBlockSize, components, [&](std::ptrdiff_t p, std::ptrdiff_t s) {
        std::copy(parent + p, parent + p + dofs, compact + s);
    });
}

void scatterElements(std::vector<int> const& elements, int dofs, double const* compact, double* parent,
                     int parentBlockSize, int components) {
    forEachElementBlock(elements, dofs, parentBlockSize, components, [&](std::ptrdiff_t p, std::ptrdiff_t s) {
        std::copy(compact + s, compact + s + dofs, parent + p);
    });
}

void scatterAddElements(std::vector<int> const& elements, int dofs, double const* compact, double* parent,
                        int parentBlockSize, int components) {
    forEachElementBlock(elements, dofs, parentBlockSize, components, [&](std::ptrdiff_t p, std::ptrdiff_t s) {
        for (int i = 0; i < dofs; ++i)
            parent[p + i] += compact[s + i];
    });
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
