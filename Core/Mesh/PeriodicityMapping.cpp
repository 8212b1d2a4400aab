/*
 * Finds which boundary vertices coincide once one boundary is moved onto another, and fits the
 * motion between two point sets. The vertex map sends each vertex of the first marker through its
 * transform, looks up the nearest vertex of the second and merges the two in a union-find
 * structure, so chains over several marker pairs collapse into one group. The translation and the
 * rigid fit work from centroids, the fit adding a singular value decomposition. Unsuitable input
 * is rejected by FEM_VERIFY or an exception, but a vertex with no partner within tolerance simply
 * stays unmerged.
 */
#include "Core/Mesh/PeriodicityMapping.hpp"
#include "Core/Mesh/TransformPoint.hpp"

#include "Fem/general/error.hpp"
#include "Fem/general/kdtree.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

// LAPACK's singular value decomposition, called through its Fortran interface: each argument is a
// pointer and matrices are stored column by column.
extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                        double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
                        const int* lwork, int* info);

namespace ostrel::Core::Mesh {

namespace {

// Neighbouring boundary elements share vertices, so a set removes the repeats. The sort is
// essential: the overlap check in compute_translation_from_bdr_attrs walks two such lists in step,
// and the order no longer depends on hashing.
std::vector<int> collect_bdr_vertices_for_marker(const fem::Mesh& mesh, const Marker& marker) {
    std::unordered_set<int> set;
    set.reserve(4 * static_cast<size_t>(mesh.GetNBE()));
    fem::Array<int> v;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (!marker.contains(mesh.GetBdrAttribute(b))) continue;
        mesh.GetBdrElementVertices(b, v);
        set.insert(v.begin(), v.end());
    }
    std::vector<int> list(set.begin(), set.end());
    std::sort(list.begin(), list.end());
    return list;
}

// Uses the diagonal of the bounding box of the boundary vertices as the length scale, for instance
// about 1.732 for a unit cube. It turns a relative tolerance into an absolute one.
double estimate_mesh_diameter(const fem::Mesh& mesh) {
    std::unordered_set<int> set;
    set.reserve(4 * static_cast<size_t>(mesh.GetNBE()));
    fem::Array<int> v;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        mesh.GetBdrElementVertices(b, v);
        set.insert(v.begin(), v.end());
    }
    const bool first = set.empty();
    FEM_VERIFY(!first, "estimate_mesh_diameter: mesh has no boundary vertices");
    double lo[3], hi[3];
    // Starting from opposite infinities lets the first vertex set both bounds without a special
    // case.
    std::fill(lo, lo + 3, std::numeric_limits<double>::infinity());
    std::fill(hi, hi + 3, -std::numeric_limits<double>::infinity());
    for (int i : set) {
        const double* x = mesh.GetVertex(i);
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], x[c]);
            hi[c] = std::max(hi[c], x[c]);
        }
    }
    return std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                     (hi[2] - lo[2]) * (hi[2] - lo[2]));
}

// Union-find over vertex numbers. The root of a group depends on the order and ranks of the
// merges, so it must not be taken for the smallest member;
// create_vertex_mapping_from_marker_transforms works that out separately.
struct Dsu {
    explicit Dsu(int n) : parent(static_cast<size_t>(n)), rank(static_cast<size_t>(n), 0) {
        for (int i = 0; i < n; ++i)
            parent[static_cast<size_t>(i)] = i;
    }
    int find(int x) {
        while (parent[x] != x) {
            // Pointing x at its grandparent halves the path while climbing, which keeps later
            // searches short without recursion.
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }
    void unite(int a, int b) {
        int ra = find(a), rb = find(b);
        if (ra == rb) return;
        // The shallower tree goes under the deeper one, and only a merge of equal ranks makes the
        // result deeper.
        if (rank[ra] < rank[rb]) {
            parent[ra] = rb;
        } else if (rank[ra] > rank[rb]) {
            parent[rb] = ra;
        } else {
            parent[rb] = ra;
            ++rank[ra];
        }
    }
    std::vector<int> parent;
    std::vector<int> rank;
};

FixedMatrix outer(const FixedVector& a, const FixedVector& b) {
    FixedMatrix m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m(i, j) = a(i) * b(j);
    return m;
}

FixedMatrix transposed(const FixedMatrix& a) {
    FixedMatrix t;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            t(i, j) = a(j, i);
    return t;
}

FixedMatrix rotation_from_svd(const FixedMatrix& U, const FixedMatrix& V) {
    // For H summed as p times q transposed, with H = U S Vᵀ, the rotation that best takes p to q
    // is V Uᵀ. Swapping the factors would give the inverse rotation.
    return V * transposed(U);
}

} // namespace

std::vector<int> PeriodicityMapping::collect_bdr_vertices(const fem::Mesh& mesh, const Marker& marker) {
    return collect_bdr_vertices_for_marker(mesh, marker);
}

std::vector<FixedVector> PeriodicityMapping::extract_points(const fem::Mesh& mesh, const std::vector<int>& vertices) {
    std::vector<FixedVector> points;
    points.reserve(vertices.size());
    for (int v : vertices) {
        const double* x = mesh.GetVertex(v);
        points.emplace_back(x[0], x[1], x[2]);
    }
    return points;
}

std::vector<int> PeriodicityMapping::create_vertex_mapping_from_marker_transforms(
    const fem::Mesh& mesh, const std::vector<MarkerTransform>& maps, double tol) {
    FEM_VERIFY(mesh.SpaceDimension() == 3, "create_vertex_mapping_from_marker_transforms: expects 3D mesh");
    FEM_VERIFY(tol >= 0.0, "create_vertex_mapping_from_marker_transforms: tol must be non-negative");
    const double D = estimate_mesh_diameter(mesh);
    Dsu dsu(mesh.GetNV());
    // The tolerance is relative to the mesh size: tol = 1e-6 on a mesh of diameter 2 accepts gaps
    // up to 2e-6.
    const double abs_tol = tol * D;
    for (const MarkerTransform& map : maps) {
        FEM_VERIFY(map.marker0.getWhere() == Where::Boundary, "marker0 must be boundary marker");
        FEM_VERIFY(map.marker1.getWhere() == Where::Boundary, "marker1 must be boundary marker");
        const std::vector<int> V0 = collect_bdr_vertices_for_marker(mesh, map.marker0);
        const std::vector<int> V1 = collect_bdr_vertices_for_marker(mesh, map.marker1);
        // A pair with no vertices on one side adds nothing; the nearest-point search below also
        // needs a tree that holds at least one point.
        if (V0.empty() || V1.empty()) continue;
        fem::KDTree3D<int> tree;
        for (int b : V1)
            tree.AddPoint(mesh.GetVertex(b), b);
        // The tree has to be sorted after the last point is added and before the first search.
        tree.Sort();
        for (int a : V0) {
            // The transform acts on marker0, so it must carry marker0 onto marker1; given the
            // other way round, the nearest vertices would lie too far off to match.
            const auto q = ostrel::transformPoint(map.transform, mesh.GetVertex(a));
            int b = -1;
            double dist = 0.0;
            tree.FindClosestPoint(q.data(), b, dist);
            const double* xb = mesh.GetVertex(b);
            const double d = std::sqrt((xb[0] - q[0]) * (xb[0] - q[0]) + (xb[1] - q[1]) * (xb[1] - q[1]) +
                                       (xb[2] - q[2]) * (xb[2] - q[2]));
            // The nearest vertex is merged only when it really coincides. The test is made for
            // each vertex of marker0, so one without a partner raises no error.
            if (d <= abs_tol) dsu.unite(a, b);
        }
    }
    const int n = mesh.GetNV();
    std::vector<int> rep(static_cast<size_t>(n));
    for (int r = 0; r < n; ++r)
        rep[r] = r;
    // Finds the smallest member of each group. If 4 was merged with 9 and 9 with 12, all three
    // share one root, whose entry drops to 4, and the result holds 4 for each. A vertex that was
    // never merged maps to itself.
    for (int j = 0; j < n; ++j) {
        const int r = dsu.find(j);
        rep[r] = std::min(rep[r], j);
    }
    std::vector<int> result(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        result[i] = rep[dsu.find(i)];
    return result;
}

fem::Vector PeriodicityMapping::compute_translation_from_bdr_attrs(const fem::Mesh& mesh, const Marker& bdr_attrs0,
                                                                   const Marker& bdr_attrs1,
                                                                   const Options& options) {
    FEM_VERIFY(bdr_attrs0.getWhere() == Where::Boundary, "bdr_attrs0 must be boundary marker");
    FEM_VERIFY(bdr_attrs1.getWhere() == Where::Boundary, "bdr_attrs1 must be boundary marker");
    if (bdr_attrs0.isEmpty() || bdr_attrs1.isEmpty())
        throw std::runtime_error("compute_translation_from_bdr_attrs: empty attribute list");
    if (!(bdr_attrs0 & bdr_attrs1).isEmpty())
        throw std::runtime_error("compute_translation_from_bdr_attrs: attribute lists overlap");
    const std::vector<int> V0 = collect_bdr_vertices_for_marker(mesh, bdr_attrs0);
    const std::vector<int> V1 = collect_bdr_vertices_for_marker(mesh, bdr_attrs1);
    if (V0.empty() || V1.empty()) throw std::runtime_error("compute_translation_from_bdr_attrs: empty boundary vertex set");
    // Merge walk over the two ascending lists that counts common numbers. For {1,4} and {4,7} it
    // advances past 1, finds 4 in both and ends with shared = 1. Attributes can be disjoint while
    // their boundaries still meet along an edge, so the attribute check above does not cover this.
    size_t i = 0, j = 0, shared = 0;
    while (i < V0.size() && j < V1.size()) {
        if (V0[i] < V1[j]) {
            ++i;
        } else if (V1[j] < V0[i]) {
            ++j;
        } else {
            ++shared;
            ++i;
            ++j;
        }
    }
    if (shared > 0) throw std::runtime_error("compute_translation_from_bdr_attrs: vertex sets overlap");
    if (V0.size() != V1.size()) throw std::runtime_error("compute_translation_from_bdr_attrs: boundary vertex counts differ");
    const auto P = extract_points(mesh, V0);
    const auto Q = extract_points(mesh, V1);
    // The fit checks the point counts; its translation depends on how the two lists are paired (by
    // vertex number), which says nothing about the geometry. The centroid difference does not.
    (void)compute_rigid_transform(P, Q, options.min_points);
    // Summing the differences pair by pair gives the centroid difference under any pairing: for x
    // values {0,1} and {5,6}, both 5+5 and 6+4 make 10, and division by 2 gives 5.
    fem::Vector t(3);
    t = 0.0;
    for (size_t k = 0; k < P.size(); ++k)
        for (int c = 0; c < 3; ++c)
            t(c) += Q[k](c) - P[k](c);
    t *= 1.0 / static_cast<double>(P.size());
    return t;
}

// Centres both sets, fits the rotation to the centred points through the decomposition of their
// covariance, then derives the translation. P[i] must correspond to Q[i], because the rotation
// depends on the pairing.
ostrel::Types::RigidTransform PeriodicityMapping::compute_rigid_transform(const std::vector<FixedVector>& P,
                                                                          const std::vector<FixedVector>& Q,
                                                                          int min_points) {
    if (P.size() != Q.size()) throw std::runtime_error("compute_rigid_transform: point sets must have equal size");
    const int n = static_cast<int>(P.size());
    if (n < min_points) throw std::runtime_error("compute_rigid_transform: not enough points");
    // Still needed when min_points is zero or negative, since the centroids divide by n.
    if (n == 0) throw std::runtime_error("compute_rigid_transform: not enough points");
    FixedVector cP(0, 0, 0), cQ(0, 0, 0);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            cP(c) += P[i](c);
            cQ(c) += Q[i](c);
        }
    for (int c = 0; c < 3; ++c) {
        cP(c) *= 1.0 / n;
        cQ(c) *= 1.0 / n;
    }
    FixedMatrix H;
    for (int i = 0; i < n; ++i) {
        FixedVector p(P[i](0) - cP(0), P[i](1) - cP(1), P[i](2) - cP(2));
        FixedVector q(Q[i](0) - cQ(0), Q[i](1) - cQ(1), Q[i](2) - cQ(2));
        H += outer(p, q);
    }
    double a[9], s[3], u[9], vt[9], work[64];
    // LAPACK expects columns in sequence, so H(0,1) goes to a[3]. The copy is needed anyway
    // because dgesvd overwrites its input.
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            a[i + 3 * j] = H(i, j);
    // For a 3 by 3 matrix dgesvd needs at least 15 work entries, so 64 is enough without a size
    // query.
    const int three = 3, lwork = 64;
    int info = 0;
    dgesvd_("A", "A", &three, &three, a, &three, s, u, &three, vt, &three, work, &lwork, &info);
    if (info != 0) throw std::runtime_error("compute_rigid_transform: dgesvd failed");
    FixedMatrix U, V;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            U(i, j) = u[i + 3 * j];
            V(i, j) = vt[j + 3 * i]; // V = (Vᵀ)ᵀ
        }
    FixedMatrix R = rotation_from_svd(U, V);
    // A negative determinant means that the best orthogonal fit is a mirror image. The singular
    // values come in descending order, so flipping the last column of V changes the direction that
    // matters least. For points in one plane the smallest value is zero up to rounding, and the
    // flip costs no accuracy.
    if (R.Det() < 0) {
        for (int i = 0; i < 3; ++i)
            V(i, 2) = -V(i, 2);
        R = rotation_from_svd(U, V);
    }
    ostrel::Types::RigidTransform result;
    result.rotation = R;
    for (int i = 0; i < 3; ++i) {
        double rc = 0.0;
        for (int k = 0; k < 3; ++k)
            rc += R(i, k) * cP(k);
        // Makes the fitted motion carry the centroid of P exactly onto that of Q, t = cQ - R cP.
        // It has to use the final R, after any flip. With no rotation, cP = (1,0,0) and cQ =
        // (3,0,0) give t = (2,0,0).
        result.translation(i) = cQ(i) - rc;
    }
    return result;
}

} // namespace ostrel::Core::Mesh
