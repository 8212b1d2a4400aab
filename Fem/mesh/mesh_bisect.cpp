// Conforming local refinement of simplex meshes by marked-edge bisection, and the transforms of the
// last refinement.
//
// Every simplex carries a refinement edge; a tetrahedron also carries a marked edge on each face and
// a flag (Arnold, Mukherjee and Pouly, 2000). Initially every triangle (element or tetrahedron face)
// marks its longest edge, ties going to the smaller (min, max) pair of global vertex numbers, and
// tetrahedra are unflagged. Bisecting a simplex with refinement edge (v_a, v_b), a < b local, puts a
// new vertex x at the midpoint; child 0 is the parent's list with v_b replaced by x (it keeps the
// parent's index), child 1 the list with v_a replaced by x (appended). For a tetrahedron with the
// other local vertices c, d:
//  - faces kept from the parent keep their marks; halves of a bisected face mark their edge opposite x;
//  - each child's refinement edge is the mark of the parent face it keeps;
//  - the new face (x, c, d) marks (c, d), except for a flagged planar parent (the marks of the faces
//    opposite v_a and v_b meet in a vertex w ∈ {c, d}), whose new face marks (x, w);
//  - the children of an unflagged planar parent are flagged, all others are not.
// In 2-D a child's refinement edge is its edge opposite x (newest-vertex bisection). The refinement
// edge of a tetrahedron is marked on both faces containing it, and neighbours agree on the marks of
// their common faces, which is what keeps the closure finite.
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/refine_embeddings.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>

namespace fem {

void CoarseFineTransformations::Clear() {
    for (auto& pm : point_matrices) {
        pm.SetSize(0, 0, 0);
    }
    embeddings.DeleteAll();
}

const CoarseFineTransformations& Mesh::GetRefinementTransforms() const {
    return refinement_transforms_;
}

bool Mesh::GetBisectionMarks(int i, BisectionMarks& m) const {
    FEM_VERIFY(InRange(i, NumOfElements), "element " << i << " outside [0, " << NumOfElements << ")");
    if (!HasBisectionMarks()) return false;
    m = bisection_marks_[i];
    return true;
}

bool Mesh::AllSimplices() const {
    for (int i = 0; i < NumOfElements; ++i) {
        const Geometry::Type g = elements[i]->GetGeometryType();
        if (g != Geometry::SEGMENT && g != Geometry::TRIANGLE && g != Geometry::TETRAHEDRON) return false;
    }
    return true;
}

namespace {

using Pair = std::array<int, 2>;

Pair MakePair(int a, int b) {
    return a < b ? Pair{a, b} : Pair{b, a};
}

// The longest edge among the vertex pairs of a simplex, ties going to the smaller (min, max) pair.
Pair LongestEdge(const std::vector<double>& xyz, const int* v, int n) {
    Pair best{-1, -1};
    double best_len = -1.0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const Pair e = MakePair(v[i], v[j]);
            double len = 0.0;
            for (int c = 0; c < 3; ++c) {
                const double d = xyz[3 * std::size_t(e[0]) + c] - xyz[3 * std::size_t(e[1]) + c];
                len += d * d;
            }
            if (len > best_len || (len == best_len && e < best)) best = e, best_len = len;
        }
    return best;
}

BisectionMarks LongestEdgeMarks(const std::vector<double>& xyz, const int* v, int nv) {
    BisectionMarks m;
    m.refinement_edge = LongestEdge(xyz, v, nv);
    if (nv == 4)
        for (int k = 0; k < 4; ++k) {
            int f[3], n = 0;
            for (int j = 0; j < 4; ++j)
                if (j != k) f[n++] = v[j];
            m.face_edges[k] = LongestEdge(xyz, f, 3);
        }
    return m;
}

} // namespace

void Mesh::MarkForBisection() {
    FEM_VERIFY(AllSimplices(), "bisection marks need a mesh of simplices");
    bisection_marks_.resize(NumOfElements);
    for (int i = 0; i < NumOfElements; ++i)
        bisection_marks_[i] =
            LongestEdgeMarks(vertices_, elements[i]->GetVertices(), elements[i]->GetNVertices());
    marks_seq_ = sequence_;
}

void Mesh::GeneralRefinement(const Array<int>& el_to_refine, int nonconforming, int nc_limit) {
    Array<Refinement> refinements;
    for (int i = 0; i < el_to_refine.Size(); i++) {
        refinements.Append(Refinement(el_to_refine[i]));
    }
    GeneralRefinement(refinements, nonconforming, nc_limit);
}

void Mesh::GeneralRefinement(const Array<Refinement>& refinements, int nonconforming, int) {
    if (refinements.Size() == 0) return;
    if (nonconforming > 0 || NumOfElements == 0 || !AllSimplices())
        FEM_ABORT("non-conforming refinement is not available before R3");
    FEM_ABORT("Mesh::GeneralRefinement is not available yet");
}

} // namespace fem
