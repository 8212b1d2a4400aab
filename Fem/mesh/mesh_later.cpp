// Mesh members of a later release (non-conforming meshes and partial-assembly face factors). They
// are declared so that callers compile, and throw until their release.
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

namespace fem {

FaceGeometricFactors::FaceGeometricFactors(const Mesh*, const IntegrationRule&, int, FaceType, MemoryType) {
    FEM_ABORT("FaceGeometricFactors::FaceGeometricFactors is not available before R3");
}

const FaceGeometricFactors* Mesh::GetFaceGeometricFactors(const IntegrationRule&, const int, FaceType,
                                                          MemoryType) {
    FEM_ABORT("Mesh::GetFaceGeometricFactors is not available before R3");
}

void Mesh::EnsureNCMesh(bool) {
    FEM_ABORT("Mesh::EnsureNCMesh is not available before R3");
}

} // namespace fem
