// Face quadrature spaces, the lexicographic numbering of face points, and the face geometric
// factors of the mesh (they use the face point loop of partial assembly).
#include "Fem/fem/facequad.hpp"

#include "Fem/fem/bilininteg_dg.hpp"
#include "Fem/fem/pa_data.hpp"
#include "Fem/fem/restriction.hpp"
#include "Fem/general/error.hpp"

#include <cmath>

namespace fem {

FaceQuadratureSpace::FaceQuadratureSpace(Mesh& mesh, const IntegrationRule& ir, FaceType face_type)
    : mesh_(&mesh), face_type_(face_type), ir_(&ir) {
    // The count is taken once here, so a mesh whose faces change later needs a new space. Mesh and
    // rule are kept as pointers and must outlive this object.
    num_faces_ = static_cast<int>(pa_detail::FacesOfType(mesh, face_type).size());
}

int FaceQuadratureSpace::GetNumFaces() const {
    return num_faces_;
}

int ToLexOrdering(const int dim, const int face_id, const int size1d, const int index) {
    FEM_VERIFY(dim >= 1 && dim <= 3, "ToLexOrdering: dimension " << dim << ", expected 1, 2 or 3");
    FEM_VERIFY(size1d >= 1, "ToLexOrdering: " << size1d << " points per direction, expected at least 1");
    // A face has size1d^(dim-1) points: with size1d = 3 that is 9 on a cube face, 3 on a square's
    // edge and 1 on a segment's end.
    const int nmax = dim == 3 ? size1d * size1d : (dim == 2 ? size1d : 1);
    FEM_VERIFY(index >= 0 && index < nmax,
               "ToLexOrdering: point " << index << " outside [0, " << nmax << ")");
    // A segment's face is a single point, so face_id is left unchecked in 1-D.
    if (dim == 1) return 0;
    if (dim == 2) {
        FEM_VERIFY(face_id >= 0 && face_id < 4,
                   "ToLexOrdering: face " << face_id << " of a square, expected 0-3");
        // Edges 2 and 3 run against their element's axis.
        return face_id == 2 || face_id == 3 ? size1d - 1 - index : index;
    }
    FEM_VERIFY(face_id >= 0 && face_id < 6, "ToLexOrdering: face " << face_id << " of a cube, expected 0-5");
    // The face's first axis runs along or against the element's lower tangential axis, and its
    // second axis likewise along the upper one (cube faces (3,2,1,0), (0,1,5,4), (1,2,6,5),
    // (2,3,7,6), (3,0,4,7), (4,5,6,7)).
    const int i = index % size1d, j = index / size1d;
    // With size1d = 3, index 2 gives i = 2, j = 0. Face 0 flips the second axis and returns 2 +
    // 2·3 = 8, faces 3 and 4 flip the first axis and return 0, and the others return 2.
    switch (face_id) {
    case 0:
        return i + (size1d - 1 - j) * size1d;
    case 3:
    case 4:
        return (size1d - 1 - i) + j * size1d;
    default:
        return i + j * size1d;
    }
}

// ---- face geometric factors ------------------------------------------------------------------------

FaceGeometricFactors::FaceGeometricFactors(const Mesh* m, const IntegrationRule& ir, int flags, FaceType t,
                                           MemoryType)
    : mesh(m), IntRule(&ir), computed_factors(flags), type(t) {
    FEM_VERIFY(m != nullptr, "FaceGeometricFactors: the mesh is null");
    // The face transformations are the mesh's scratch objects; reading them changes no data.
    Mesh& mm = const_cast<Mesh&>(*m);
    const int nf = static_cast<int>(pa_detail::FacesOfType(mm, t).size());
    const int nq = ir.GetNPoints(), sdim = mm.SpaceDimension(), fdim = mm.Dimension() - 1;
    // Arrays that were not asked for stay unsized, and the loop below tests the same flags before
    // writing. The point index runs fastest, then the component, with the face last.
    if (flags & COORDINATES) X.SetSize(nq * sdim * nf);
    if (flags & JACOBIANS) J.SetSize(nq * sdim * fdim * nf);
    if (flags & DETERMINANTS) detJ.SetSize(nq * nf);
    if (flags & NORMALS) normal.SetSize(nq * sdim * nf);
    Vector x, nor;
    pa::ForEachFacePoint(
        mm, t, ir, [&](int f, int q, const IntegrationPoint& ip, FaceElementTransformations& ftr) {
            if (flags & COORDINATES) {
                ftr.Transform(ip, x);
                for (int c = 0; c < sdim; c++)
                    X(q + nq * (c + sdim * f)) = x(c);
            }
            if (flags & JACOBIANS) {
                const DenseMatrix& Jf = ftr.Jacobian();
                for (int k = 0; k < fdim; k++)
                    for (int c = 0; c < sdim; c++)
                        J(q + nq * (c + sdim * (k + fdim * f))) = Jf(c, k);
            }
            // Area and unit normal come from one vector whose length is the surface element, so it
            // is computed once for either flag.
            if (flags & (DETERMINANTS | NORMALS)) {
                dg_detail::CalcFaceNormal(ftr, nor);
                // On point faces the measure is 1 whatever the length of nor, and the normal is
                // reduced to its sign: nor = -0.5 gives detJ = 1 and normal = -1.
                const double area = fdim == 0 ? 1.0 : nor.Norml2();
                if (flags & DETERMINANTS) detJ(q + nq * f) = area;
                if (flags & NORMALS)
                    for (int c = 0; c < sdim; c++)
                        normal(q + nq * (c + sdim * f)) = nor(c) / (fdim == 0 ? std::abs(nor(c)) : area);
            }
        });
}

// Returns a cached object owned by the mesh, building it on first use. The rule is matched by
// address and the flags exactly, so asking for a subset of flags already computed still builds a
// new entry. The memory type is not part of the key. Entries are held through unique_ptr, so a
// returned pointer survives growth of the list.
const FaceGeometricFactors* Mesh::GetFaceGeometricFactors(const IntegrationRule& ir, const int flags,
                                                          FaceType t, MemoryType d_mt) {
    for (const auto& gf : face_geom_factors_)
        if (gf->IntRule == &ir && gf->computed_factors == flags && gf->type == t) return gf.get();
    face_geom_factors_.push_back(std::make_unique<FaceGeometricFactors>(this, ir, flags, t, d_mt));
    return face_geom_factors_.back().get();
}

} // namespace fem
