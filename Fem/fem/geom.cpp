/*
 * Describes the reference elements and answers questions about them: which vertices form an edge
 * or face, how a shared entity can be turned, where a point lies and how to bring it back inside.
 * An integer geometry code indexes parallel static tables, which therefore have to agree entry by
 * entry. Building a Geometry turns raw vertex coordinates into vertex rules, centres and inverse
 * maps of the equilateral shapes, which the const methods then read. The point tests and
 * projections use no object state; they work from inequalities written out per shape.
 */
#include "Fem/fem/geom.hpp"

#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace fem {

// The position in this list is the geometry code. The tables below and the rows of ref_vertices
// follow the same order, so a geometry added or moved here has to be added or moved in each of
// them.
const char* const Geometry::Name[NumGeom] = {"Point",       "Segment", "Triangle", "Square",
                                             "Tetrahedron", "Cube",    "Prism",    "Pyramid"};
const double Geometry::Volume[NumGeom] = {1.0, 1.0, 0.5, 1.0, 1.0 / 6.0, 1.0, 0.5, 1.0 / 3.0};
const int Geometry::Dimension[NumGeom] = {0, 1, 2, 2, 3, 3, 3, 3};
const int Geometry::NumVerts[NumGeom] = {1, 2, 3, 4, 4, 8, 6, 5};
const int Geometry::NumEdges[NumGeom] = {0, 1, 3, 4, 6, 12, 9, 8};
// Faces are the entities one dimension lower: a triangle's 3 faces are its edges and a segment's 2
// faces are its end points. FaceVert checks its face index against these counts.
const int Geometry::NumFaces[NumGeom] = {0, 2, 3, 4, 4, 6, 5, 5};
// Codes are grouped by dimension: those of dimension d run from DimStart[d] to DimStart[d + 1] -
// 1. For d = 2 that is TRIANGLE and SQUARE, stopping before TETRAHEDRON. The closing entry gives d
// = 3 its end.
const int Geometry::DimStart[MaxDim + 2] = {POINT, SEGMENT, TRIANGLE, TETRAHEDRON, NUM_GEOMETRIES};

// ---- Constants --------------------------------------------------------------------------------------

const int Geometry::Constants<Geometry::POINT>::Orient[1][1] = {{0}};
const int Geometry::Constants<Geometry::POINT>::InvOrient[1] = {0};

const int Geometry::Constants<Geometry::SEGMENT>::Edges[1][2] = {{0, 1}};
const int Geometry::Constants<Geometry::SEGMENT>::Orient[2][2] = {{0, 1}, {1, 0}};
const int Geometry::Constants<Geometry::SEGMENT>::InvOrient[2] = {0, 1};

const int Geometry::Constants<Geometry::TRIANGLE>::Edges[3][2] = {{0, 1}, {1, 2}, {2, 0}};
const int Geometry::Constants<Geometry::TRIANGLE>::FaceVert[1][3] = {{0, 1, 2}};
// Even rows are rotations and odd rows reflections, so the parity of an orientation tells whether
// the direction of travel is reversed. With test[Orient[o][i]] = base[i], o = 2 and base (10, 11,
// 12) give test (11, 12, 10).
const int Geometry::Constants<Geometry::TRIANGLE>::Orient[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1},
                                                                   {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
// Reflections undo themselves; only the two proper rotations swap. Row 2 sends 0, 1, 2 to 2, 0, 1,
// and row 4 sends them back, hence the 4 and the 2 here. Reordering Orient means recomputing this
// table.
const int Geometry::Constants<Geometry::TRIANGLE>::InvOrient[6] = {0, 1, 4, 3, 2, 5};

const int Geometry::Constants<Geometry::SQUARE>::Edges[4][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
const int Geometry::Constants<Geometry::SQUARE>::FaceVert[1][4] = {{0, 1, 2, 3}};
// Same parity rule as for the triangle: even rows rotate, odd rows reflect. The quarter turns 2
// and 6 are each other's inverses, and the half turn 4 is its own.
const int Geometry::Constants<Geometry::SQUARE>::Orient[8][4] = {{0, 1, 2, 3}, {0, 3, 2, 1}, {1, 2, 3, 0},
                                                                 {1, 0, 3, 2}, {2, 3, 0, 1}, {2, 1, 0, 3},
                                                                 {3, 0, 1, 2}, {3, 2, 1, 0}};
const int Geometry::Constants<Geometry::SQUARE>::InvOrient[8] = {0, 1, 6, 3, 4, 5, 2, 7};

const int Geometry::Constants<Geometry::TETRAHEDRON>::Edges[6][2] = {{0, 1}, {0, 2}, {0, 3},
                                                                     {1, 2}, {1, 3}, {2, 3}};
const Geometry::Type Geometry::Constants<Geometry::TETRAHEDRON>::FaceTypes[4] = {
    Geometry::TRIANGLE, Geometry::TRIANGLE, Geometry::TRIANGLE, Geometry::TRIANGLE};
// Face i is the one opposite vertex i. The vertices are ordered so that the right-hand normal
// points out of the element: {0, 2, 1} lies in z = 0 and gives (0, 0, -1).
const int Geometry::Constants<Geometry::TETRAHEDRON>::FaceVert[4][3] = {
    {1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};

// Each edge runs in the direction of its growing coordinate, which is why {3, 2} and {0, 3} differ
// in direction from the square's cyclic {2, 3} and {3, 0}. Code that compares edge directions has
// to take this into account.
const int Geometry::Constants<Geometry::CUBE>::Edges[12][2] = {
    {0, 1}, {1, 2}, {3, 2}, {0, 3}, {4, 5}, {5, 6}, {7, 6}, {4, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
const Geometry::Type Geometry::Constants<Geometry::CUBE>::FaceTypes[6] = {Geometry::SQUARE, Geometry::SQUARE,
                                                                          Geometry::SQUARE, Geometry::SQUARE,
                                                                          Geometry::SQUARE, Geometry::SQUARE};
// Listed with outward right-hand normals, as for the tetrahedron; the bottom face therefore goes
// round backwards, {3, 2, 1, 0}.
const int Geometry::Constants<Geometry::CUBE>::FaceVert[6][4] = {{3, 2, 1, 0}, {0, 1, 5, 4}, {1, 2, 6, 5},
                                                                 {2, 3, 7, 6}, {3, 0, 4, 7}, {4, 5, 6, 7}};

const int Geometry::Constants<Geometry::PRISM>::Edges[9][2] = {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5},
                                                               {5, 3}, {0, 3}, {1, 4}, {2, 5}};
const Geometry::Type Geometry::Constants<Geometry::PRISM>::FaceTypes[5] = {
    Geometry::TRIANGLE, Geometry::TRIANGLE, Geometry::SQUARE, Geometry::SQUARE, Geometry::SQUARE};
// The triangles come first and are filled up with -1 to the width of the quadrilaterals.
// FaceNumVerts relies on that -1 to tell the two kinds apart.
const int Geometry::Constants<Geometry::PRISM>::FaceVert[5][4] = {
    {0, 2, 1, -1}, {3, 4, 5, -1}, {0, 1, 4, 3}, {1, 2, 5, 4}, {2, 0, 3, 5}};

// ---- run-time table access -------------------------------------------------------------------------

namespace {

// Rows of four padded with -1, so that FaceVert can hand out faces of every size in one format.
// The entries repeat the Edges and FaceVert constants above and have to change together with them.
const int seg_faces[2][4] = {{0, -1, -1, -1}, {1, -1, -1, -1}};
const int tri_faces[3][4] = {{0, 1, -1, -1}, {1, 2, -1, -1}, {2, 0, -1, -1}};
const int sq_faces[4][4] = {{0, 1, -1, -1}, {1, 2, -1, -1}, {2, 3, -1, -1}, {3, 0, -1, -1}};
const int tet_faces[4][4] = {{1, 2, 3, -1}, {0, 3, 2, -1}, {0, 1, 3, -1}, {0, 2, 1, -1}};

// Guards the table lookups, which would otherwise read out of bounds for a bad code.
void CheckGeom(int g) {
    if (g < 0 || g >= Geometry::NumGeom) {
        FEM_ABORT("invalid geometry code " << g << ", expected 0 … " << Geometry::NumGeom - 1);
    }
}

} // namespace

// Returns the table flattened: edge e joins the vertices at [2 * e] and [2 * e + 1]. POINT and
// PYRAMID get null, so a caller that may meet them has to test the pointer before indexing.
const int* GeometryRefs::Edges(int g) {
    CheckGeom(g);
    switch (g) {
    case Geometry::SEGMENT:
        return &Geometry::Constants<Geometry::SEGMENT>::Edges[0][0];
    case Geometry::TRIANGLE:
        return &Geometry::Constants<Geometry::TRIANGLE>::Edges[0][0];
    case Geometry::SQUARE:
        return &Geometry::Constants<Geometry::SQUARE>::Edges[0][0];
    case Geometry::TETRAHEDRON:
        return &Geometry::Constants<Geometry::TETRAHEDRON>::Edges[0][0];
    case Geometry::CUBE:
        return &Geometry::Constants<Geometry::CUBE>::Edges[0][0];
    case Geometry::PRISM:
        return &Geometry::Constants<Geometry::PRISM>::Edges[0][0];
    default:
        return nullptr;
    }
}

// Points to four entries in static storage, with -1 after the last vertex of a smaller face. POINT
// has no faces, so any f fails the range check for it.
const int* GeometryRefs::FaceVert(int g, int f) {
    CheckGeom(g);
    FEM_VERIFY(f >= 0 && f < Geometry::NumFaces[g], "local face " << f << " of " << Geometry::Name[g]
                                                                  << ", expected 0 … "
                                                                  << Geometry::NumFaces[g] - 1);
    switch (g) {
    case Geometry::SEGMENT:
        return seg_faces[f];
    case Geometry::TRIANGLE:
        return tri_faces[f];
    case Geometry::SQUARE:
        return sq_faces[f];
    case Geometry::TETRAHEDRON:
        return tet_faces[f];
    case Geometry::CUBE:
        return Geometry::Constants<Geometry::CUBE>::FaceVert[f];
    case Geometry::PRISM:
        return Geometry::Constants<Geometry::PRISM>::FaceVert[f];
    default:
        FEM_ABORT("geometry " << Geometry::Name[g] << " has no face table");
    }
}

int GeometryRefs::FaceNumVerts(int g, int f) {
    const int* fv = FaceVert(g, f);
    int n = 0;
    // The bound of 4 comes first because a quadrilateral's row has no -1 to stop at.
    while (n < 4 && fv[n] >= 0)
        ++n;
    return n;
}

// Derives the type from the vertex count alone: 1, 2, 3 or 4 vertices identify a face uniquely.
// Bad codes and face indices are caught in FaceVert on the way.
Geometry::Type GeometryRefs::FaceType(int g, int f) {
    switch (FaceNumVerts(g, f)) {
    case 1:
        return Geometry::POINT;
    case 2:
        return Geometry::SEGMENT;
    case 3:
        return Geometry::TRIANGLE;
    default:
        return Geometry::SQUARE;
    }
}

// ---- Geometry ---------------------------------------------------------------------------------------

namespace {

// Reference vertex coordinates, padded with zeros to three components.
const double ref_vertices[Geometry::NumGeom][8][3] = {
    {{0, 0, 0}},
    {{0, 0, 0}, {1, 0, 0}},
    {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
    {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
    {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
    {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}},
    {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}},
};

} // namespace

// Fills the vertex rules and centres of every geometry first, with no equilateral map set; the
// three calls at the end then switch the map on for the shapes that need one.
Geometry::Geometry() {
    for (int g = 0; g < NumGeom; ++g) {
        const int nv = NumVerts[g];
        GeomVert[g] = new IntegrationRule(nv);
        double c[3] = {0.0, 0.0, 0.0};
        for (int i = 0; i < nv; ++i) {
            IntegrationPoint& ip = GeomVert[g]->IntPoint(i);
            ip.x = ref_vertices[g][i][0];
            ip.y = ref_vertices[g][i][1];
            ip.z = ref_vertices[g][i][2];
            ip.weight = 0.0;
            ip.index = i;
            for (int d = 0; d < 3; ++d)
                c[d] += ref_vertices[g][i][d];
        }
        IntegrationPoint& ctr = GeomCenter[g];
        ctr.x = c[0] / nv;
        ctr.y = c[1] / nv;
        ctr.z = c[2] / nv;
        // With the reference volume as weight, the centre serves as a one-point rule that
        // integrates constants exactly. The vertex points carry weight zero because they are
        // positions, not a quadrature.
        ctr.weight = Volume[g];
        ctr.index = 0;
        if (g == PYRAMID) ctr.z = 0.25; // centroid of the pyramid is not the vertex average
        for (double& v : PerfGeomToGeomJac[g])
            v = 0.0;
        HasPerfMap[g] = false;
    }
    // A maps the reference element to the equilateral one; we keep A⁻¹ (column-major 3×3).
    auto set_inverse = [this](int g, const double A[3][3], int dim) {
        // Starts from zero, so for dim 2 the third row and column stay zero and the stride of 3
        // holds for both sizes.
        double inv[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        if (dim == 2) {
            const double det = A[0][0] * A[1][1] - A[0][1] * A[1][0];
            inv[0][0] = A[1][1] / det;
            inv[0][1] = -A[0][1] / det;
            inv[1][0] = -A[1][0] / det;
            inv[1][1] = A[0][0] / det;
        } else {
            const double det = A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) -
                               A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
                               A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
            inv[0][0] = (A[1][1] * A[2][2] - A[1][2] * A[2][1]) / det;
            inv[0][1] = (A[0][2] * A[2][1] - A[0][1] * A[2][2]) / det;
            inv[0][2] = (A[0][1] * A[1][2] - A[0][2] * A[1][1]) / det;
            inv[1][0] = (A[1][2] * A[2][0] - A[1][0] * A[2][2]) / det;
            inv[1][1] = (A[0][0] * A[2][2] - A[0][2] * A[2][0]) / det;
            inv[1][2] = (A[0][2] * A[1][0] - A[0][0] * A[1][2]) / det;
            inv[2][0] = (A[1][0] * A[2][1] - A[1][1] * A[2][0]) / det;
            inv[2][1] = (A[0][1] * A[2][0] - A[0][0] * A[2][1]) / det;
            inv[2][2] = (A[0][0] * A[1][1] - A[0][1] * A[1][0]) / det;
        }
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                PerfGeomToGeomJac[g][i + 3 * j] = inv[i][j];
        HasPerfMap[g] = true;
    };
    const double s3 = std::sqrt(3.0);
    // The columns are the edge vectors from vertex 0, here (1, 0) and (1/2, √3/2), both of length
    // 1. The 1 in the last corner lets the prism use the same matrix as a triangle extruded by
    // unit height.
    const double tri[3][3] = {{1.0, 0.5, 0.0}, {0.0, s3 / 2.0, 0.0}, {0.0, 0.0, 1.0}};
    // The third column (1/2, √3/6, √(2/3)) also has length 1: 1/4 + 1/12 + 2/3 = 1.
    const double tet[3][3] = {{1.0, 0.5, 0.5}, {0.0, s3 / 2.0, s3 / 6.0}, {0.0, 0.0, std::sqrt(2.0 / 3.0)}};
    set_inverse(TRIANGLE, tri, 2);
    set_inverse(TETRAHEDRON, tet, 3);
    set_inverse(PRISM, tri, 3);
}

// The vertex rules belong to this object, so pointers obtained from GetVertices become invalid
// here.
Geometry::~Geometry() {
    for (IntegrationRule*& ir : GeomVert) {
        delete ir;
        ir = nullptr;
    }
}

const IntegrationRule* Geometry::GetVertices(int g) const {
    CheckGeom(g);
    return GeomVert[g];
}

const IntegrationPoint& Geometry::GetCenter(int g) const {
    CheckGeom(g);
    return GeomCenter[g];
}

// Computes J·A⁻¹, the Jacobian measured from the equilateral shape instead of the reference one:
// an element that is itself the unit equilateral triangle has J = A and yields the identity. J may
// have more rows than columns, as for a surface in space, but its width has to be the dimension of
// g. PJ must be a different matrix from J, since entries of a row are written while that row of J
// is still being read.
void Geometry::JacToPerfJac(int g, const DenseMatrix& J, DenseMatrix& PJ) const {
    CheckGeom(g);
    const int h = J.Height(), w = J.Width();
    PJ.SetSize(h, w);
    // Without a map, as for the square and cube, the reference shape already is the ideal one and
    // J is copied as it is.
    if (!HasPerfMap[g]) {
        for (int j = 0; j < w; ++j)
            for (int i = 0; i < h; ++i)
                PJ(i, j) = J(i, j);
        return;
    }
    const double* Ai = PerfGeomToGeomJac[g];
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            double s = 0.0;
            for (int k = 0; k < w; ++k)
                s += J(i, k) * Ai[k + 3 * j];
            PJ(i, j) = s;
        }
    }
}

// Zero tolerance: a point that rounding has pushed just past a face counts as outside.
bool Geometry::CheckPoint(int g, const IntegrationPoint& ip) {
    return CheckPoint(g, ip, 0.0);
}

// Each bound is moved outwards by eps, including the slanted ones: a triangle accepts x + y up to
// 1 + eps. Coordinates beyond the geometry's dimension are ignored, and a NaN in a tested
// coordinate gives false because its comparisons fail.
bool Geometry::CheckPoint(int g, const IntegrationPoint& ip, double eps) {
    const double x = ip.x, y = ip.y, z = ip.z;
    const double lo = -eps, hi = 1.0 + eps;
    switch (g) {
    case POINT:
        return std::abs(x) <= eps;
    case SEGMENT:
        return x >= lo && x <= hi;
    case TRIANGLE:
        return x >= lo && y >= lo && x + y <= hi;
    case SQUARE:
        return x >= lo && x <= hi && y >= lo && y <= hi;
    case TETRAHEDRON:
        return x >= lo && y >= lo && z >= lo && x + y + z <= hi;
    case CUBE:
        return x >= lo && x <= hi && y >= lo && y <= hi && z >= lo && z <= hi;
    case PRISM:
        return x >= lo && y >= lo && x + y <= hi && z >= lo && z <= hi;
    case PYRAMID:
        return x >= lo && y >= lo && z >= lo && x <= hi - z && y <= hi - z;
    default:
        // All valid codes are handled above, so this reports an invalid one.
        CheckGeom(g);
        return false;
    }
}

namespace {

// The constraints of each reference element as a·ξ ≤ b, so that projection can find the first one a
// step crosses.
struct HalfSpace {
    // The outward normal, not scaled to unit length. Scaling is unnecessary because the crossing
    // parameter is a ratio in which it cancels.
    double a[3];
    double b;
};

// Writes the constraints into hs and returns their number. The cube needs the most, 6, which sets
// the array size in the caller. They have to describe the same regions as CheckPoint.
int Constraints(int g, HalfSpace* hs) {
    int n = 0;
    auto add = [&](double a0, double a1, double a2, double b) { hs[n++] = {{a0, a1, a2}, b}; };
    switch (g) {
    case Geometry::SEGMENT:
        add(-1, 0, 0, 0), add(1, 0, 0, 1);
        break;
    case Geometry::TRIANGLE:
        add(-1, 0, 0, 0), add(0, -1, 0, 0), add(1, 1, 0, 1);
        break;
    case Geometry::SQUARE:
        add(-1, 0, 0, 0), add(1, 0, 0, 1), add(0, -1, 0, 0), add(0, 1, 0, 1);
        break;
    case Geometry::TETRAHEDRON:
        add(-1, 0, 0, 0), add(0, -1, 0, 0), add(0, 0, -1, 0), add(1, 1, 1, 1);
        break;
    case Geometry::CUBE:
        add(-1, 0, 0, 0), add(1, 0, 0, 1), add(0, -1, 0, 0), add(0, 1, 0, 1), add(0, 0, -1, 0),
            add(0, 0, 1, 1);
        break;
    case Geometry::PRISM:
        add(-1, 0, 0, 0), add(0, -1, 0, 0), add(1, 1, 0, 1), add(0, 0, -1, 0), add(0, 0, 1, 1);
        break;
    case Geometry::PYRAMID:
        add(-1, 0, 0, 0), add(0, -1, 0, 0), add(0, 0, -1, 0), add(1, 0, 1, 1), add(0, 1, 1, 1);
        break;
    default:
        break;
    }
    return n;
}

} // namespace

// Pulls end back along the straight line to beg until it meets the boundary, and returns true if
// end was already inside and is left alone. For the triangle, beg (0.25, 0.25) and end (1.25,
// 0.25) meet x + y ≤ 1 at t = (1 - 0.5) / 1 = 0.5, giving (0.75, 0.25). Rounding can leave the
// result slightly outside, so check it with a tolerance.
bool Geometry::ProjectPoint(int g, const IntegrationPoint& beg, IntegrationPoint& end) {
    if (CheckPoint(g, end)) return true;
    HalfSpace hs[6];
    const int n = Constraints(g, hs);
    const double b[3] = {beg.x, beg.y, beg.z};
    const double d[3] = {end.x - beg.x, end.y - beg.y, end.z - beg.z};
    double t = 1.0;
    for (int k = 0; k < n; ++k) {
        const double ad = hs[k].a[0] * d[0] + hs[k].a[1] * d[1] + hs[k].a[2] * d[2];
        // Moving parallel to this face or away from it cannot cross it; skipping it also avoids
        // dividing by zero.
        if (ad <= 0.0) continue;
        const double ab = hs[k].a[0] * b[0] + hs[k].a[1] * b[1] + hs[k].a[2] * b[2];
        const double tk = (hs[k].b - ab) / ad;
        // The smallest t is the first crossing. It goes negative when beg itself violates the
        // constraint; clamping to 0 then returns beg instead of a point behind it.
        if (tk < t) t = tk < 0.0 ? 0.0 : tk;
    }
    end.x = b[0] + t * d[0];
    end.y = b[1] + t * d[1];
    end.z = b[2] + t * d[2];
    return false;
}

namespace {

// Euclidean projection of the first n coordinates onto {x ≥ 0, Σx ≤ 1}.
void ProjectOntoSimplex(double* x, int n) {
    double y[3];
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += (y[i] = std::max(x[i], 0.0));
    // If clipping the negatives already satisfies the sum, the clipped point is the nearest one.
    // Otherwise the slanted face is active, and the search restarts from the original x, not from
    // y.
    if (sum <= 1.0) {
        for (int i = 0; i < n; ++i)
            x[i] = y[i];
        return;
    }
    // Onto {x ≥ 0, Σx = 1}: subtract the threshold found from the sorted coordinates.
    double s[3];
    for (int i = 0; i < n; ++i)
        s[i] = x[i];
    // Insertion sort into descending order, enough for at most three values.
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && s[j] > s[j - 1]; --j)
            std::swap(s[j], s[j - 1]);
    double cum = 0.0, theta = 0.0;
    for (int k = 0; k < n; ++k) {
        cum += s[k];
        const double t = (cum - 1.0) / (k + 1);
        // Keeps the threshold of the longest prefix whose entries stay positive. For (0.9, 0.5), k
        // = 1 gives t = 0.4 / 2 = 0.2 and the result (0.7, 0.3). For (1.5, 0.2), k = 1 would give
        // 0.35 > 0.2, so theta stays 0.5 and the result is (1, 0).
        if (s[k] - t > 0.0) theta = t;
    }
    for (int i = 0; i < n; ++i)
        x[i] = std::max(x[i] - theta, 0.0);
}

} // namespace

// Unlike the overload with a starting point, this looks for the nearest point of the element. The
// early return keeps points already inside unchanged to the last bit.
bool Geometry::ProjectPoint(int g, IntegrationPoint& ip) {
    if (CheckPoint(g, ip)) return true;
    double x[3] = {ip.x, ip.y, ip.z};
    auto clamp01 = [](double& v) { v = std::min(std::max(v, 0.0), 1.0); };
    switch (g) {
    case SEGMENT:
        clamp01(x[0]);
        break;
    case SQUARE:
        clamp01(x[0]), clamp01(x[1]);
        break;
    case CUBE:
        clamp01(x[0]), clamp01(x[1]), clamp01(x[2]);
        break;
    case TRIANGLE:
        ProjectOntoSimplex(x, 2);
        break;
    case TETRAHEDRON:
        ProjectOntoSimplex(x, 3);
        break;
    case PRISM:
        // The prism is a triangle times an interval, so projecting the two parts separately still
        // gives the nearest point.
        ProjectOntoSimplex(x, 2), clamp01(x[2]);
        break;
    default:
        CheckGeom(g);
        break;
    }
    ip.Set3(x[0], x[1], x[2]);
    return false;
}

// These counts have to equal the numbers of rows in the Orient tables, since the lookups below use
// them as bounds. Only entities that elements can share have orientations, so three-dimensional
// geometries abort.
int Geometry::NumOrientations(Type g) {
    switch (g) {
    case POINT:
        return 1;
    case SEGMENT:
        return 2;
    case TRIANGLE:
        return 6;
    case SQUARE:
        return 8;
    default:
        FEM_ABORT("no orientation table for geometry " << static_cast<int>(g));
    }
}

// Returns a row with one entry per vertex. The range check calls NumOrientations, which rejects
// the other geometries, so the default branch means SQUARE.
const int* Geometry::GetOrientation(Type g, int o) {
    FEM_VERIFY(o >= 0 && o < NumOrientations(g), "orientation " << o << " of geometry " << static_cast<int>(g)
                                                                << ", expected 0 … "
                                                                << NumOrientations(g) - 1);
    switch (g) {
    case POINT:
        return Constants<POINT>::Orient[o];
    case SEGMENT:
        return Constants<SEGMENT>::Orient[o];
    case TRIANGLE:
        return Constants<TRIANGLE>::Orient[o];
    default:
        return Constants<SQUARE>::Orient[o];
    }
}

// Applying orientation o and then the returned one restores the original vertex order; for a
// triangle, 2 gives 4.
int Geometry::GetInverseOrientation(Type g, int o) {
    FEM_VERIFY(o >= 0 && o < NumOrientations(g), "orientation " << o << " of geometry " << static_cast<int>(g)
                                                                << ", expected 0 … "
                                                                << NumOrientations(g) - 1);
    switch (g) {
    case POINT:
        return Constants<POINT>::InvOrient[o];
    case SEGMENT:
        return Constants<SEGMENT>::InvOrient[o];
    case TRIANGLE:
        return Constants<TRIANGLE>::InvOrient[o];
    default:
        return Constants<SQUARE>::InvOrient[o];
    }
}

// The shared instance, built during static initialization. Initializers of static objects in other
// source files cannot count on it being ready.
Geometry Geometries;

} // namespace fem
