#pragma once
// Checks run on every mesh that is loaded or swapped in, and the cached per-element order of the
// Jacobian weight that quadrature has to integrate.
#include "Fem/general/array.hpp"

#include <cstdint>

namespace fem {
class Mesh;
}

class CheckMesh {
public:
    /// Warns about inverted and nearly degenerate elements; changes nothing.
    static void checkCurvedElementJacobians(fem::Mesh& mesh);
    /// Throws when an element or boundary element has a non-finite Jacobian.
    static void validateFiniteGeometry(fem::Mesh& mesh);
    /// Both of the above with one pass over the elements (the centre's Jacobian serves both): the
    /// warnings first, then the error.
    static void checkLoadedMesh(fem::Mesh& mesh);
};

/// Per-element values derived from a mesh, refilled when the mesh object, its sequence number or its
/// element count changed.
template <class T>
class CachedMeshField {
public:
    virtual ~CachedMeshField() = default;
    virtual void populate(const fem::Mesh& mesh, fem::Array<T>& values) = 0;

    /// Refills the values when they belong to another mesh state.
    const fem::Array<T>& get(const fem::Mesh& mesh);

    fem::Array<T> values;
    const fem::Mesh* mesh = nullptr;
    std::int64_t sequence = -1;
};

namespace ostrel {
/// The polynomial order of element e's Jacobian weight: the affine order of its geometry when the
/// element is straight-sided (to 0.1 % of its size), the transformation's own order otherwise.
int cachedEffectiveOrderW(const fem::Mesh& mesh, int element);
} // namespace ostrel
