// Face quadrature spaces and the lexicographic numbering of face points, used by partial-assembly
// face kernels. Part of a later release: declared so that callers compile, each member throws.
#pragma once

#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"

namespace fem {

/// The points of one face rule on every face of one type (faces in restriction order).
class FaceQuadratureSpace {
public:
    FaceQuadratureSpace(Mesh& mesh, const IntegrationRule& ir, FaceType face_type);
    /// The number of faces of the space's type.
    int GetNumFaces() const;
    FaceType GetFaceType() const { return face_type_; }
    Mesh* GetMesh() const { return mesh_; }

private:
    Mesh* mesh_ = nullptr; // not owned
    FaceType face_type_ = FaceType::Interior;
    int num_faces_ = 0;
};

/// Native face point index -> qx + size1d·qy in element 1's face orientation (dim 2 or 3).
int ToLexOrdering(const int dim, const int face_id, const int size1d, const int index);

} // namespace fem
