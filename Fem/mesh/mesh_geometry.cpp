// Mesh transformations, geometric queries and the orientation checks.
#include "Fem/mesh/mesh.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fixed_point_weight.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/vector.hpp"
#include "Fem/mesh/mesh_threads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace fem {

namespace {

// Point matrix of an order-k map on `face_geom` obtained by evaluating a map T (already set up) at the
// images of the face's geometry nodes under the local map L.
void ComposeNodes(IsoparametricTransformation& L, IsoparametricTransformation& T, Geometry::Type face_geom,
                  int order, DenseMatrix& pm) {
    // The nodes are fixed points of the face's reference shape, one column of pm each. Column k
    // goes from face reference point through L to the element's reference point and through T to
    // space, so the resulting order-k map interpolates the element's own map on that face.
    const auto& nodes = GeometryBasis::Nodes(face_geom, order);
    pm.SetSize(T.GetSpaceDim(), static_cast<int>(nodes.size()));
    IntegrationPoint ip, eip;
    Vector ref, x;
    for (size_t k = 0; k < nodes.size(); ++k) {
        ip.Set3(nodes[k][0], nodes[k][1], nodes[k][2]);
        L.Transform(ip, ref);
        // ref has as many entries as the element has reference dimensions, while Set3 takes three
        // numbers, so the missing ones stay zero. On a triangle's edge, ref = (0.5, 0.5) becomes
        // (0.5, 0.5, 0).
        double p[3] = {0.0, 0.0, 0.0};
        for (int c = 0; c < ref.Size(); ++c)
            p[c] = ref(c);
        eip.Set3(p);
        T.Transform(eip, x);
        for (int c = 0; c < x.Size(); ++c)
            pm(c, static_cast<int>(k)) = x(c);
    }
}

} // namespace

// ---- element, boundary and face maps --------------------------------------------------------------

void Mesh::FillElementTransformation(int i, IsoparametricTransformation& T) const {
    // All results go into the caller's T and the mesh stays unchanged, which is why
    // GetGeometricFactors() can call this from several threads, each with a T of its own.
    FEM_VERIFY(InRange(i, NumOfElements), "element " << i << " outside [0, " << NumOfElements << ")");
    T.Attribute = elements[i]->GetAttribute();
    T.ElementNo = i;
    T.ElementType = ElementTransformation::ELEMENT;
    T.mesh = const_cast<Mesh*>(this);
    // A curved order of 0 stands for straight geometry, which is still mapped with first-order
    // shape functions, hence the 1. The geometry is set before the point matrix is filled, and
    // Reset() follows once the nodes are in place.
    T.SetGeometry(elements[i]->GetGeometryType(), curved_order_ > 0 ? curved_order_ : 1);
    GetElementNodes(i, T.GetPointMat());
    T.Reset();
}

void Mesh::GetElementTransformation(int i, IsoparametricTransformation* T) const {
    FillElementTransformation(i, *T);
}

ElementTransformation* Mesh::GetElementTransformation(int i) {
    // The object is made on first use and then reused, so the mesh owns the returned pointer and
    // the next call overwrites what it points to. Callers that need two elements at once should
    // use the overload that fills their own transformation.
    if (!transformation_) transformation_ = std::make_unique<IsoparametricTransformation>();
    FillElementTransformation(i, *transformation_);
    return transformation_.get();
}

ElementTransformation* Mesh::GetTypicalElementTransformation() {
    FEM_VERIFY(NumOfElements > 0, "the mesh has no elements");
    return GetElementTransformation(0);
}

void Mesh::FillBdrElementTransformation(int b, IsoparametricTransformation& T) const {
    const Element& be = *boundary[b];
    const Geometry::Type g = be.GetGeometryType();
    T.Attribute = be.GetAttribute();
    T.ElementNo = b;
    T.ElementType = ElementTransformation::BDR_ELEMENT;
    T.mesh = const_cast<Mesh*>(this);
    // Straight geometry, and first-order nodes kept at the vertices, map the boundary element by its
    // vertices (the trace of the element's map gives the same points).
    if (curved_order_ == 0 || g == Geometry::POINT || (curved_order_ == 1 && curved_offset_.empty())) {
        // Columns follow the boundary element's own vertex order, so its reference frame needs no
        // orientation correction here, unlike in the curved branch below.
        T.SetGeometry(g, 1);
        DenseMatrix& pm = T.GetPointMat();
        pm.SetSize(spaceDim, be.GetNVertices());
        for (int k = 0; k < be.GetNVertices(); ++k)
            for (int c = 0; c < spaceDim; ++c)
                pm(c, k) = GetVertex(be.GetVertices()[k])[c];
        T.Reset();
        return;
    }
    // Curved: the trace of element 1's map, laid in the boundary element's own reference frame.
    int el, info;
    GetBdrElementAdjacentElement(b, el, info);
    // info packs the local face number and an orientation as 64 * face + orientation. For example,
    // info = 130 means local face 2 with orientation 2.
    const int o = info % 64;
    IsoparametricTransformation L, E;
    // The local face number is kept and the orientation is replaced by its inverse.
    // GetLocalFaceTransformation() uses the orientation as a target column for each face corner,
    // so passing o itself would lay the trace in the wrong frame whenever o is not its own
    // inverse.
    GetLocalFaceTransformation(g, elements[el]->GetGeometryType(), L,
                               64 * (info / 64) + Geometry::GetInverseOrientation(g, o));
    FillElementTransformation(el, E);
    T.SetGeometry(g, curved_order_);
    ComposeNodes(L, E, g, curved_order_, T.GetPointMat());
    T.Reset();
}

void Mesh::GetBdrElementTransformation(int i, IsoparametricTransformation* T) const {
    FEM_VERIFY(InRange(i, NumOfBdrElements),
               "boundary element " << i << " outside [0, " << NumOfBdrElements << ")");
    FillBdrElementTransformation(i, *T);
}

ElementTransformation* Mesh::GetBdrElementTransformation(int i) {
    // An index out of range yields a null pointer here, whereas the overload that fills a caller's
    // transformation stops with an error. The returned object belongs to the mesh and is refilled
    // by the next call.
    if (!InRange(i, NumOfBdrElements)) return nullptr;
    if (!bdr_transformation_) bdr_transformation_ = std::make_unique<IsoparametricTransformation>();
    FillBdrElementTransformation(i, *bdr_transformation_);
    return bdr_transformation_.get();
}

void Mesh::GetLocalFaceTransformation(int face_geom, int elem_geom, IsoparametricTransformation& Transf,
                                      int info) const {
    // Unpacks 64 * local face + orientation: info = 197 gives local face 3 and orientation 5.
    const int lf = info / 64, o = info % 64;
    const IntegrationRule* ev = Geometries.GetVertices(elem_geom);
    const int edim = Geometry::Dimension[elem_geom];
    Transf.SetGeometry(face_geom, 1);
    DenseMatrix& pm = Transf.GetPointMat();
    // A point face is an end of a segment, so the local face number serves directly as the vertex
    // number, one coordinate is enough, and the orientation part of info plays no role.
    if (face_geom == Geometry::POINT) {
        pm.SetSize(edim, 1);
        const IntegrationPoint& p = ev->IntPoint(lf);
        pm(0, 0) = p.x;
        return;
    }
    const int* fv = GeometryRefs::FaceVert(elem_geom, lf);
    const int n = Geometry::NumVerts[face_geom];
    // Elements such as prisms have both triangular and quadrilateral faces, so a face geometry
    // that does not belong to this local face is caught here, before the corner loop reads n
    // entries of its vertex list.
    FEM_VERIFY(GeometryRefs::FaceNumVerts(elem_geom, lf) == n,
               "local face " << lf << " of a " << Geometry::Name[elem_geom] << " is not a "
                             << Geometry::Name[face_geom]);
    const int* orient = Geometry::GetOrientation(static_cast<Geometry::Type>(face_geom), o);
    pm.SetSize(edim, n);
    // Corner i of the local face goes to column orient[i], not the other way round. With orient =
    // {1, 2, 0}, corner 0 lands in column 1, corner 1 in column 2 and corner 2 in column 0, so the
    // face's reference vertex 0 is placed at the element's local corner 2.
    for (int i = 0; i < n; ++i) {
        const IntegrationPoint& p = ev->IntPoint(fv[i]);
        const double c[3] = {p.x, p.y, p.z};
        for (int d = 0; d < edim; ++d)
            pm(d, orient[i]) = c[d];
    }
    Transf.Reset();
}

void Mesh::GetFaceTransformation(int f, IsoparametricTransformation* T) const {
    FEM_VERIFY(InRange(f, NumOfFaces), "face " << f << " outside [0, " << NumOfFaces << ")");
    const Element& face = *faces[f];
    const Geometry::Type g = face.GetGeometryType();
    T->Attribute = 1;
    T->ElementNo = f;
    T->ElementType = ElementTransformation::FACE;
    T->mesh = const_cast<Mesh*>(this);
    const FaceInfo& fi = faces_info[f];
    // The face's own vertices suffice for straight meshes and point faces, and they are the
    // fallback when no element 1 is recorded, since the curved branch takes the face's shape from
    // that element.
    if (curved_order_ == 0 || g == Geometry::POINT || fi.Elem1No < 0) {
        T->SetGeometry(g, 1);
        DenseMatrix& pm = T->GetPointMat();
        pm.SetSize(spaceDim, face.GetNVertices());
        for (int k = 0; k < face.GetNVertices(); ++k)
            for (int c = 0; c < spaceDim; ++c)
                pm(c, k) = GetVertex(face.GetVertices()[k])[c];
        T->Reset();
        return;
    }
    IsoparametricTransformation L, E;
    // Elem1Inf is passed on unchanged, unlike the boundary element's info, whose orientation has
    // to be inverted first. The same value gives Loc1 in FillFaceElementTransformations(), so the
    // face map and Loc1 share one parametrisation.
    GetLocalFaceTransformation(g, elements[fi.Elem1No]->GetGeometryType(), L, fi.Elem1Inf);
    FillElementTransformation(fi.Elem1No, E);
    T->SetGeometry(g, curved_order_);
    ComposeNodes(L, E, g, curved_order_, T->GetPointMat());
    T->Reset();
}

void Mesh::FillFaceElementTransformations(int f, FaceElementTransformations& FT, int mask) const {
    const FaceInfo& fi = faces_info[f];
    FT.Elem1No = fi.Elem1No;
    FT.Elem2No = fi.Elem2No;
    // FT is often the mesh's shared object still holding the previous face. Clearing the element
    // pointers and the mask first keeps a side that this face lacks, or that was not requested,
    // from appearing to be present.
    FT.Elem1 = FT.Elem2 = nullptr;
    FT.SetConfigurationMask(0);
    // mask is what the caller wants and have is what could be supplied. On a face with one
    // element, a request for element 2 and its local map is not an error; their bits are simply
    // left out of the final mask.
    int have = 0;
    if (mask & FaceElementTransformations::HAVE_FACE) {
        GetFaceTransformation(f, &FT);
        have |= FaceElementTransformations::HAVE_FACE;
    } else {
        // Without the face map the geometry type is still set, so that FT describes the right
        // reference shape, but its point matrix is not filled for this face.
        FT.SetGeometry(faces[f]->GetGeometryType(), 1);
    }
    // These fields are written after the face map because GetFaceTransformation() sets the
    // attribute to 1. A face has no attribute of its own here, so it becomes -1 until
    // GetBdrFaceTransformations() puts in that of the boundary element.
    FT.Attribute = -1;
    FT.ElementNo = f;
    FT.ElementType = ElementTransformation::FACE;
    FT.mesh = const_cast<Mesh*>(this);
    const Geometry::Type fg = faces[f]->GetGeometryType();
    if ((mask & FaceElementTransformations::HAVE_ELEM1) && fi.Elem1No >= 0) {
        FillElementTransformation(fi.Elem1No, FT.Elem1Transformation());
        FT.Elem1 = &FT.Elem1Transformation();
        have |= FaceElementTransformations::HAVE_ELEM1;
    }
    if ((mask & FaceElementTransformations::HAVE_ELEM2) && fi.Elem2No >= 0) {
        FillElementTransformation(fi.Elem2No, FT.Elem2Transformation());
        FT.Elem2 = &FT.Elem2Transformation();
        have |= FaceElementTransformations::HAVE_ELEM2;
    }
    if ((mask & FaceElementTransformations::HAVE_LOC1) && fi.Elem1No >= 0) {
        GetLocalFaceTransformation(fg, elements[fi.Elem1No]->GetGeometryType(), FT.Loc1.Transf, fi.Elem1Inf);
        have |= FaceElementTransformations::HAVE_LOC1;
    }
    // The hanging case must be tested before the ordinary one. A local face number with an
    // orientation can describe only a whole face of element 2, while the fine face covers part of
    // one, so its corners in element 2 are taken from the stored loc2 matrix.
    if ((mask & FaceElementTransformations::HAVE_LOC2) && fi.Elem2No >= 0 && fi.NCFace >= 0 &&
        fi.NCFace < int(nc_faces_.size())) {
        // The fine side of a hanging face: the face sits inside a face of the coarse element 2.
        FT.Loc2.Transf.SetGeometry(fg, 1);
        FT.Loc2.Transf.GetPointMat() = nc_faces_[fi.NCFace].loc2;
        FT.Loc2.Transf.Reset();
        have |= FaceElementTransformations::HAVE_LOC2;
    } else if ((mask & FaceElementTransformations::HAVE_LOC2) && fi.Elem2No >= 0) {
        GetLocalFaceTransformation(fg, elements[fi.Elem2No]->GetGeometryType(), FT.Loc2.Transf, fi.Elem2Inf);
        have |= FaceElementTransformations::HAVE_LOC2;
    }
    FT.SetConfigurationMask(have);
}

FaceElementTransformations* Mesh::GetFaceElementTransformations(int f, int mask) {
    FEM_VERIFY(InRange(f, NumOfFaces), "face " << f << " outside [0, " << NumOfFaces << ")");
    // One object serves this method and the interior and boundary variants that call it. A pointer
    // obtained for one face therefore describes another face after the next call to any of the
    // three.
    if (!face_transformation_) face_transformation_ = std::make_unique<FaceElementTransformations>();
    FillFaceElementTransformations(f, *face_transformation_, mask);
    return face_transformation_.get();
}

FaceElementTransformations* Mesh::GetInteriorFaceTransformations(int f) {
    FEM_VERIFY(InRange(f, NumOfFaces), "face " << f << " outside [0, " << NumOfFaces << ")");
    if (faces_info[f].Elem2No < 0) return nullptr;
    return GetFaceElementTransformations(f);
}

FaceElementTransformations* Mesh::GetBdrFaceTransformations(int b) {
    FEM_VERIFY(InRange(b, NumOfBdrElements),
               "boundary element " << b << " outside [0, " << NumOfBdrElements << ")");
    const int f = be_to_face_[b];
    // Null is returned both for a boundary element without a face and for one lying on a face
    // between two elements, so callers looping over the boundary must check the result.
    if (f < 0 || faces_info[f].Elem2No >= 0) return nullptr;
    FaceElementTransformations* FT = GetFaceElementTransformations(f);
    // The face's values are replaced by those of the boundary element. ElementNo is then the
    // boundary index b and no longer the face number f.
    FT->Attribute = boundary[b]->GetAttribute();
    FT->ElementNo = b;
    FT->ElementType = ElementTransformation::BDR_FACE;
    return FT;
}

// ---- geometric queries ----------------------------------------------------------------------------

void Mesh::GetElementCenter(int i, Vector& center) {
    // A local transformation is used, here and in the volume and size queries, so that a pointer
    // the caller got from GetElementTransformation() keeps its contents.
    IsoparametricTransformation T;
    FillElementTransformation(i, T);
    T.Transform(Geometries.GetCenter(elements[i]->GetGeometryType()), center);
}

double Mesh::GetElementVolume(int i) {
    IsoparametricTransformation T;
    FillElementTransformation(i, T);
    const int g = elements[i]->GetGeometryType();
    // The determinant of a dim by dim Jacobian sums products of dim entries, so its degree grows
    // as OrderJ() times dim, and 2 is added on top. With OrderJ() = 1 in three dimensions the rule
    // has order 5.
    const IntegrationRule& ir = IntRules.Get(g, T.OrderJ() * Geometry::Dimension[g] + 2);
    double vol = 0.0;
    for (int q = 0; q < ir.GetNPoints(); ++q) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        T.SetIntPoint(&ip);
        vol += ip.weight * T.Weight();
    }
    return vol;
}

double Mesh::GetElementSize(ElementTransformation* T, int type) const {
    const int g = T->GetGeometryType();
    const IntegrationPoint& c = Geometries.GetCenter(g);
    // The size is measured at the element's centre alone, so on a curved or distorted element it
    // is a local value. This also leaves the caller's T set to the centre, and any other point
    // must be set again afterwards.
    T->SetIntPoint(&c);
    DenseMatrix PJ;
    Geometries.JacToPerfJac(g, T->Jacobian(), PJ);
    const int dim = PJ.Width();
    // Type 0 is a mean size, type 1 the smallest stretching and any other type the largest. If PJ
    // is diagonal with entries 2 and 8, type 0 gives the square root of 16, which is 4, type 1
    // gives 2 and the others give 8.
    if (type == 0) return std::pow(std::abs(PJ.Weight()), 1.0 / dim);
    Vector sv;
    PJ.SingularValues(sv);
    double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
    for (int k = 0; k < sv.Size(); ++k)
        lo = std::min(lo, sv(k)), hi = std::max(hi, sv(k));
    return type == 1 ? lo : hi;
}

double Mesh::GetElementSize(int i, int type) {
    IsoparametricTransformation T;
    FillElementTransformation(i, T);
    return GetElementSize(&T, type);
}

void Mesh::GetBoundingBox(Vector& min, Vector& max, int ref) {
    min.SetSize(spaceDim);
    max.SetSize(spaceDim);
    // The limits start inverted so that the first point replaces both. A mesh without points
    // returns them as they are, with min at plus infinity and max at minus infinity.
    for (int c = 0; c < spaceDim; ++c) {
        min(c) = std::numeric_limits<double>::infinity();
        max(c) = -std::numeric_limits<double>::infinity();
    }
    auto take = [&](const double* x) {
        for (int c = 0; c < spaceDim; ++c)
            min(c) = std::min(min(c), x[c]), max(c) = std::max(max(c), x[c]);
    };
    if (curved_order_ == 0) {
        for (int i = 0; i < NumOfVertices; ++i)
            take(GetVertex(i));
        return;
    }
    // ref is the number of intervals per reference direction, raised to 1 because it is a divisor
    // below. The box encloses the sampled points, so a curved side may bulge slightly past it
    // between samples, and a larger ref tightens the result.
    const int n = std::max(ref, 1);
    IsoparametricTransformation T;
    IntegrationPoint ip;
    Vector x;
    for (int i = 0; i < NumOfElements; ++i) {
        FillElementTransformation(i, T);
        const int g = elements[i]->GetGeometryType();
        const int dim = Geometry::Dimension[g];
        for (int kz = 0; kz <= (dim > 2 ? n : 0); ++kz)
            for (int ky = 0; ky <= (dim > 1 ? n : 0); ++ky)
                for (int kx = 0; kx <= n; ++kx) {
                    ip.Set3(double(kx) / n, double(ky) / n, double(kz) / n);
                    // The lattice fills a square or cube, and points outside the reference shape
                    // are dropped. For a triangle with n = 2, three of the nine points have x + y
                    // > 1 and six remain. The tolerance keeps points on the slanted side despite
                    // rounding.
                    if (!Geometry::CheckPoint(g, ip, 1e-12)) continue;
                    T.Transform(ip, x);
                    take(x.GetData());
                }
    }
}

void Mesh::Transform(const std::function<void(const Vector&, Vector&)>& f) {
    Vector x(spaceDim), y;
    for (int i = 0; i < NumOfVertices; ++i) {
        for (int c = 0; c < spaceDim; ++c)
            x(c) = GetVertex(i)[c];
        f(x, y);
        FEM_VERIFY(y.Size() >= spaceDim,
                   "Mesh::Transform: the map returned " << y.Size() << " components, expected " << spaceDim);
        for (int c = 0; c < spaceDim; ++c)
            GetVertex(i)[c] = y(c);
    }
    // The nodes are stored point after point with spaceDim numbers each, and f is applied to every
    // node separately. A curved element therefore follows f at its nodes and interpolates in
    // between. On a mesh without node arrays this loop does nothing.
    for (size_t k = 0; k + spaceDim <= curved_nodes_.size(); k += spaceDim) {
        for (int c = 0; c < spaceDim; ++c)
            x(c) = curved_nodes_[k + c];
        f(x, y);
        for (int c = 0; c < spaceDim; ++c)
            curved_nodes_[k + c] = y(c);
    }
    nodes_stale_ = curved_order_ > 0; // the element geometry leads: the nodes follow it
    NodesUpdated();
}

void Mesh::Scale(double s) {
    // Scaling is about the origin. The element maps are linear in their vertices and nodes, so
    // multiplying these coordinates scales the whole geometry exactly, curved sides included.
    for (double& v : vertices_)
        v *= s;
    for (double& v : curved_nodes_)
        v *= s;
    nodes_stale_ = curved_order_ > 0;
    NodesUpdated();
}

// ---- geometric factors ------------------------------------------------------------------------------

namespace {
// Parts (threads) of a loop over n entries of `points` points each that evaluates the map there: a
// part must hold some thousand points before another thread joins.
int GeometryParts(long n, long points) {
    // Inside a parallel region the loop stays on the calling thread, so no nested team is started.
    if (omp_in_parallel()) return 1;
    // Allows one part per 2048 points: 1000 elements with 27 points give 27000 / 2048 = 13 parts,
    // then capped by the thread count. Small loops divide to 0 and are raised to 1.
    const long most = std::max(1L, n * std::max(1L, points) / 2048);
    return static_cast<int>(std::clamp<long>(most, 1, std::max(1, omp_get_max_threads())));
}
} // namespace

const GeometricFactors* Mesh::GetGeometricFactors(const IntegrationRule& ir, int flags, MemoryType) {
    // A cached entry matches by the address of the rule and by exactly equal flags, so an equal
    // rule stored elsewhere, or an entry holding more factors than asked for, leads to a new
    // computation. The rule must stay alive as long as its entry is in use.
    for (const auto& gf : geom_factors_)
        if (gf->IntRule == &ir && gf->computed_factors == flags) return gf.get();
    const int ne = NumOfElements, nq = ir.GetNPoints(), sd = spaceDim;
    // The arrays have one fixed stride per element and a single rule is applied to them all, so
    // every element must share element 0's geometry.
    for (int i = 1; i < ne; ++i)
        FEM_VERIFY(elements[i]->GetGeometryType() == elements[0]->GetGeometryType(),
                   "GetGeometricFactors: element "
                       << i << " is a " << Geometry::Name[elements[i]->GetGeometryType()] << ", element 0 a "
                       << Geometry::Name[elements[0]->GetGeometryType()]
                       << "; mixed meshes are not supported");
    auto gf = std::make_unique<GeometricFactors>();
    gf->mesh = this;
    gf->IntRule = &ir;
    gf->computed_factors = flags;
    const int dim = Dim;
    if (flags & GeometricFactors::COORDINATES) gf->X.SetSize(nq * sd * ne);
    if (flags & GeometricFactors::JACOBIANS) gf->J.SetSize(nq * sd * dim * ne);
    if (flags & GeometricFactors::DETERMINANTS) gf->detJ.SetSize(nq * ne);
    // Each element on one thread with its own transformation: the values do not depend on the count.
    GeometricFactors& out = *gf;
    mesh_threads::ForEachPart(GeometryParts(ne, nq), ne, [&](int, long first, long last) {
        IsoparametricTransformation T;
        Vector x;
        for (int e = static_cast<int>(first); e < static_cast<int>(last); ++e) {
            FillElementTransformation(e, T);
            for (int q = 0; q < nq; ++q) {
                const IntegrationPoint& ip = ir.IntPoint(q);
                T.SetIntPoint(&ip);
                if (flags & GeometricFactors::COORDINATES) {
                    T.Transform(ip, x);
                    // The point index runs fastest, then the component, then the element. With nq
                    // = 4 and sd = 2, point 3, component 1 of element 1 is at 3 + 4 * (1 + 2) =
                    // 15, the last entry for two elements.
                    for (int c = 0; c < sd; ++c)
                        out.X(q + nq * (c + sd * e)) = x(c);
                }
                if (flags & GeometricFactors::JACOBIANS) {
                    const DenseMatrix& J = T.Jacobian();
                    // J is laid out by point, row, column and element, the first running fastest.
                    // With nq = 4 and sd = 2, point 1, row 0, column 1 of element 0 is at 1 + 4 *
                    // (0 + 2) = 9.
                    for (int c = 0; c < dim; ++c)
                        for (int r = 0; r < sd; ++r)
                            out.J(q + nq * (r + sd * (c + dim * e))) = J(r, c);
                }
                if (flags & GeometricFactors::DETERMINANTS) out.detJ(q + nq * e) = T.Weight();
            }
        }
    });
    // The list holds owning pointers, so a result handed out earlier stays where it is when the
    // list grows.
    geom_factors_.push_back(std::move(gf));
    return geom_factors_.back().get();
}

// ---- orientation ------------------------------------------------------------------------------------

int Mesh::CheckElementOrientation(bool fix) {
    // A sign of the determinant exists only for a square Jacobian, so meshes such as surfaces in
    // space have nothing to check and report 0.
    if (Dim != spaceDim || Dim < 1) return 0;
    int wrong = 0;
    // Straight elements are checked at their centre, curved ones at the points of a rule; the basis
    // derivatives at those points are evaluated once per geometry.
    const int order = curved_order_ > 0 ? curved_order_ : 1;
    // The elements with a negative weight, found on the mesh threads (each part in element order).
    std::vector<std::vector<int>> negative(static_cast<size_t>(mesh_threads::Parts(NumOfElements)));
    mesh_threads::ForEachPart(
        static_cast<int>(negative.size()), NumOfElements, [&](int p, long first, long last) {
            // Each part builds its own evaluators, on meeting a geometry for the first time, so no
            // table is shared between threads.
            std::vector<FixedPointWeight> weights[Geometry::NumGeom];
            DenseMatrix pm, J;
            for (long i = first; i < last; ++i) {
                const auto g = static_cast<Geometry::Type>(elements[i]->GetGeometryType());
                std::vector<FixedPointWeight>& at = weights[g];
                if (at.empty()) {
                    if (curved_order_ == 0) {
                        at.emplace_back(g, order, Geometries.GetCenter(g));
                    } else {
                        const IntegrationRule& ir = IntRules.Get(g, 2 * curved_order_);
                        for (int q = 0; q < ir.GetNPoints(); ++q)
                            at.emplace_back(g, order, ir.IntPoint(q));
                    }
                }
                GetElementNodes(static_cast<int>(i), pm);
                bool below = false;
                // One negative point is enough to condemn the element, so the search stops there.
                // A weight of exactly zero does not count as wrong.
                for (size_t q = 0; q < at.size() && !below; ++q)
                    below = at[q](pm, J) < 0.0;
                if (below) negative[static_cast<size_t>(p)].push_back(static_cast<int>(i));
            }
        });
    for (const std::vector<int>& part : negative)
        for (const int i : part) {
            const auto g = static_cast<Geometry::Type>(elements[i]->GetGeometryType());
            ++wrong;
            // The count covers all wrong elements found, repaired or not, so a nonzero result with
            // fix set does not mean that they are still inverted.
            if (!fix) continue;
            // First-order nodes at the vertices (no node arrays) follow the flipped vertex list by
            // themselves.
            if (curved_order_ > 0 && !curved_offset_.empty()) {
                // The node that now sits at each reference node position is the old node at the position
                // the flipped vertex order maps it to.
                DenseMatrix old;
                // The old nodes are copied out first because the loop below writes into the same
                // storage, and a node may be needed after its slot has been overwritten.
                GetElementNodes(i, old);
                const auto g_t = static_cast<Geometry::Type>(g);
                const auto& nodes = GeometryBasis::Nodes(g_t, curved_order_);
                // Flipping the list 0, 1, 2, ... yields the permutation itself: entry v is the old
                // local vertex that becomes new vertex v.
                Element flipped(g_t);
                int ids[Element::MaxVertices];
                for (int k = 0; k < Geometry::NumVerts[g]; ++k)
                    ids[k] = k;
                flipped.SetVertices(ids);
                flipped.FlipOrientation();
                const IntegrationRule* rv = Geometries.GetVertices(g);
                const int nn = static_cast<int>(nodes.size());
                std::vector<double> shape(nn);
                double* dst = &curved_nodes_[curved_offset_[i]];
                const auto sets = GeometryBasis::NodeVertexSets(g_t, curved_order_);
                for (int k = 0; k < nn; ++k) {
                    // New node k is the average of new vertices sets[k], i.e. of old vertices flipped[...].
                    double p[3] = {0, 0, 0};
                    // If the flip swaps vertices 0 and 1 of a triangle, the new node between
                    // vertices 1 and 2 averages old vertices 0 and 2, that is (0, 0) and (0, 1).
                    // It therefore takes over the old node at (0, 0.5).
                    for (int v : sets[k]) {
                        const IntegrationPoint& q = rv->IntPoint(flipped.GetVertices()[v]);
                        p[0] += q.x, p[1] += q.y, p[2] += q.z;
                    }
                    for (double& c : p)
                        c /= static_cast<double>(sets[k].size());
                    // The averaged position can differ from the tabulated one by rounding, so
                    // nodes are matched by distance with a small tolerance rather than by
                    // equality.
                    int src = -1;
                    for (int j = 0; j < nn; ++j)
                        if (std::abs(nodes[j][0] - p[0]) + std::abs(nodes[j][1] - p[1]) +
                                std::abs(nodes[j][2] - p[2]) <
                            1e-12)
                            src = j;
                    FEM_VERIFY(src >= 0, "no geometry node matches a flipped node");
                    for (int c = 0; c < spaceDim; ++c)
                        dst[spaceDim * k + c] = old(c, src);
                }
            }
            elements[i]->FlipOrientation();
        }
    // Local faces are read off the vertex order, so a built topology has to be rebuilt. With the
    // sequence advanced, HasBisectionMarks() falls back on the fingerprint, which hashes the
    // vertex lists in order and so rejects marks made before the flip.
    if (fix && wrong > 0 && topology_built_) {
        // The sequence advances first so that the node space, rebuilt with the topology, sees the change.
        ++sequence_;
        nodes_stale_ = curved_order_ > 0;
        FinalizeTopology(false);
    }
    return wrong;
}

int Mesh::CheckBdrElementOrientation(bool fix) {
    if (!topology_built_ || Dim < 2) return 0;
    // Each boundary element is checked (and turned) on its own, on the mesh threads.
    const int parts = mesh_threads::Parts(NumOfBdrElements);
    std::vector<int> counts(static_cast<size_t>(parts), 0);
    mesh_threads::ForEachPart(parts, NumOfBdrElements, [&](int p, long first, long last) {
        for (long b = first; b < last; ++b) {
            const int f = be_to_face_[b];
            const Element& face = *faces[f];
            const Element& be = *boundary[b];
            // The face's stored list is element 1's outward local list; an odd orientation of the
            // boundary element relative to it means its normal points into element 1.
            int o;
            // A segment has two possible orders, so its first vertex decides: (5, 9) against the
            // face's (5, 9) gives 0, and (9, 5) gives 1.
            if (Dim == 2)
                o = (be.GetVertices()[0] == face.GetVertices()[0]) ? 0 : 1;
            else if (be.GetGeometryType() == Geometry::TRIANGLE)
                o = GetTriOrientation(face.GetVertices(), be.GetVertices());
            else
                o = GetQuadOrientation(face.GetVertices(), be.GetVertices());
            // Even orientations are rotations of the list, which leave the normal alone: (2, 3, 1)
            // against (1, 2, 3) is accepted, while (2, 1, 3) is counted.
            if (o % 2 == 0) continue;
            ++counts[static_cast<size_t>(p)];
            if (fix) boundary[b]->FlipOrientation();
        }
    });
    int wrong = 0;
    for (const int c : counts)
        wrong += c;
    if (fix && wrong > 0) {
        // The stored relation of boundary elements to faces depends on their vertex order, so it
        // is rebuilt after the turns. The fingerprint covers no boundary elements, so bisection
        // marks remain valid although the sequence advances.
        BuildBdrToFace();
        ++sequence_;
    }
    return wrong;
}

} // namespace fem
