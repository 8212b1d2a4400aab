/*
 * Splits the marked elements of a mesh into groups connected through shared vertices, and tells
 * which groups a marker reaches. connectedBodies joins elements in a union-find while walking
 * their vertices, then numbers the resulting sets. touchedBy looks up those stored numbers, so it
 * needs the same mesh with its elements unchanged since then. Both first turn the marker into a
 * table by attribute, which makes the test for each element a plain lookup.
 */
#include "Core/Mesh/ConnectedBodies.hpp"

#include "Core/Mesh/Marker.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <numeric>
#include <set>

namespace ostrel {

namespace {

/// Union-find over 0..n-1 with path halving.
class DisjointSets {
public:
    explicit DisjointSets(int n) : parent(static_cast<std::size_t>(n)) {
        std::iota(parent.begin(), parent.end(), 0);
    }
    int find(int k) {
        while (parent[static_cast<std::size_t>(k)] != k) {
            // p refers into the array, so the assignment shortens the path while it is walked. If
            // 4 has parent 3 and 3 has parent 1, find(4) makes 1 the parent of 4 and returns 1.
            int& p = parent[static_cast<std::size_t>(k)];
            p = parent[static_cast<std::size_t>(p)];
            k = p;
        }
        return k;
    }
    void join(int a, int b) {
        a = find(a);
        b = find(b);
        // The larger root goes under the smaller, so a set's root is its lowest element and no
        // link points to a higher index, which rules out cycles.
        if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
    }

private:
    std::vector<int> parent;
};

/// Per attribute number: whether the marker holds it (the marker asked once per attribute).
std::vector<char> selectedAttributes(fem::Array<int> const& inUse, Marker const& marker) {
    // Starting at 0 gives an empty attribute list a table with one unset entry.
    int largest = 0;
    for (int k = 0; k < inUse.Size(); ++k)
        largest = std::max(largest, inUse[k]);
    std::vector<char> selected(static_cast<std::size_t>(largest) + 1, 0);
    for (int k = 0; k < inUse.Size(); ++k)
        if (inUse[k] >= 0 && (marker.isEverywhere() || marker.contains(inUse[k])))
            selected[static_cast<std::size_t>(inUse[k])] = 1;
    return selected;
}

bool holds(std::vector<char> const& selected, int attribute) {
    return attribute >= 0 && static_cast<std::size_t>(attribute) < selected.size() &&
           selected[static_cast<std::size_t>(attribute)];
}

} // namespace

ConnectedBodies connectedBodies(fem::Mesh const& mesh, Marker const& region) {
    ConnectedBodies bodies;
    int const ne = mesh.GetNE();
    std::vector<char> const inRegion = selectedAttributes(mesh.attributes, region);
    // Elements are joined to the first region element met at each of their vertices.
    DisjointSets sets(ne);
    std::vector<int> firstAtVertex(static_cast<std::size_t>(mesh.GetNV()), -1);
    fem::Array<int> vertices;
    for (int e = 0; e < ne; ++e) {
        if (!holds(inRegion, mesh.GetAttribute(e))) continue;
        mesh.GetElementVertices(e, vertices);
        for (int k = 0; k < vertices.Size(); ++k) {
            int& first = firstAtVertex[static_cast<std::size_t>(vertices[k])];
            if (first < 0)
                first = e;
            else
                sets.join(first, e);
        }
    }
    bodies.bodyOfElement.assign(static_cast<std::size_t>(ne), -1);
    std::vector<int> bodyOfRoot(static_cast<std::size_t>(ne), -1);
    std::vector<std::set<int>> attributes;
    // Bodies are numbered by their lowest element. If elements 0, 2 and 3 of four are in the
    // region and only 0 and 3 share a vertex, bodyOfElement becomes 0, -1, 1, 0 and elementCount
    // 2, 1.
    for (int e = 0; e < ne; ++e) {
        if (!holds(inRegion, mesh.GetAttribute(e))) continue;
        int& body = bodyOfRoot[static_cast<std::size_t>(sets.find(e))];
        if (body < 0) {
            // count() is the size of elementCount, so it has to be read before the push_back that
            // opens the new body.
            body = bodies.count();
            bodies.elementCount.push_back(0);
            attributes.emplace_back();
        }
        bodies.bodyOfElement[static_cast<std::size_t>(e)] = body;
        ++bodies.elementCount[static_cast<std::size_t>(body)];
        attributes[static_cast<std::size_t>(body)].insert(mesh.GetAttribute(e));
    }
    for (auto const& set : attributes)
        bodies.attributes.emplace_back(set.begin(), set.end());
    return bodies;
}

std::vector<int> ConnectedBodies::touchedBy(fem::Mesh const& mesh, Marker const& marker) const {
    std::set<int> touched;
    // Ignores elements outside the region and negative indices, so a face with an element on one
    // side only needs no special case.
    auto const add = [&](int element) {
        if (element >= 0 && static_cast<std::size_t>(element) < bodyOfElement.size() &&
            bodyOfElement[static_cast<std::size_t>(element)] >= 0)
            touched.insert(bodyOfElement[static_cast<std::size_t>(element)]);
    };
    if (marker.getWhere() == Where::Volume) {
        std::vector<char> const selected = selectedAttributes(mesh.attributes, marker);
        for (int e = 0; e < mesh.GetNE(); ++e)
            if (holds(selected, mesh.GetAttribute(e))) add(e);
    } else {
        std::vector<char> const selected = selectedAttributes(mesh.bdr_attributes, marker);
        for (int b = 0; b < mesh.GetNBE(); ++b) {
            if (!holds(selected, mesh.GetBdrAttribute(b))) continue;
            int const face = mesh.GetBdrElementFaceIndex(b);
            if (face < 0 || face >= mesh.GetNumFaces()) continue;
            int e1 = -1, e2 = -1;
            mesh.GetFaceElements(face, &e1, &e2);
            add(e1);
            add(e2);
        }
    }
    return {touched.begin(), touched.end()};
}

} // namespace ostrel
