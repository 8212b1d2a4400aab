// Face quadrature spaces and the lexicographic numbering of face points, used by partial-assembly
// face kernels. Faces of one type are taken in restriction order (ascending face number).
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
    const IntegrationRule& GetIntRule() const { return *ir_; }
    /// Points over all faces.
    int GetSize() const { return num_faces_ * ir_->GetNPoints(); }

private:
    Mesh* mesh_ = nullptr; // not owned
    FaceType face_type_ = FaceType::Interior;
    const IntegrationRule* ir_ = nullptr; // not owned
    int num_faces_ = 0;
};

/// Native face point index -> qx + size1d·qy in the axes of element 1 on its local face face_id
/// (dim 3: cube faces; dim 2: square edges, qx only; dim 1: 0), for faces laid in element 1's own
/// local face list.
int ToLexOrdering(const int dim, const int face_id, const int size1d, const int index);

} // namespace fem
