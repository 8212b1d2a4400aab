// Mesh members of a later release (non-conforming meshes). They
// are declared so that callers compile, and throw until their release.
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

namespace fem {

void Mesh::EnsureNCMesh(bool) {
    FEM_ABORT("Mesh::EnsureNCMesh is not available before R3");
}

} // namespace fem
