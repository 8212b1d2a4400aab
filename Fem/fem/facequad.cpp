#include "Fem/fem/facequad.hpp"

#include "Fem/general/error.hpp"

namespace fem {

FaceQuadratureSpace::FaceQuadratureSpace(Mesh& mesh, const IntegrationRule&, FaceType face_type)
    : mesh_(&mesh), face_type_(face_type) {
    FEM_ABORT("FaceQuadratureSpace::FaceQuadratureSpace is not available before R3");
}

int FaceQuadratureSpace::GetNumFaces() const {
    FEM_ABORT("FaceQuadratureSpace::GetNumFaces is not available before R3");
}

int ToLexOrdering(const int, const int, const int, const int) {
    FEM_ABORT("ToLexOrdering is not available before R3");
}

} // namespace fem
