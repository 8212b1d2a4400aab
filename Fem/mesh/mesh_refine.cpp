// Uniform refinement of every geometry.
//
// New vertices: old vertices keep their numbers, then edge midpoints (edge order), quadrilateral face
// centres (face order, 3-D), then quadrilateral/hexahedron centres (element order). Corner child k of
// an element has as vertex j the reference point (v_k + v_j)/2; a prism's child 4l + t is the
// triangle child t in layer l (0 = bottom). The children of element i are consecutive and inherit its
// attribute. Curved geometry is refined by evaluating the parent's map.
// The transforms record each child's reference vertices in its parent, for every geometry.
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/refine_embeddings.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/vector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace fem {

namespace {

using VSet = std::vector<int>; // local vertices whose average is a point

bool IsEdge(Geometry::Type g, int a, int b) {
    const int* ed = GeometryRefs::Edges(g);
    for (int e = 0; e < Geometry::NumEdges[g]; ++e)
        if ((ed[2 * e] == a && ed[2 * e + 1] == b) || (ed[2 * e] == b && ed[2 * e + 1] == a)) return true;
    return false;
}

// The point (v_k + v_j)/2 of a tensor element as the set of vertices of the entity it centres.
VSet MidSet(Geometry::Type g, int k, int j) {
    if (k == j) return {k};
    if (IsEdge(g, k, j)) return {std::min(k, j), std::max(k, j)};
    if (g == Geometry::CUBE) {
        for (int f = 0; f < 6; ++f) {
            const int* fv = GeometryRefs::FaceVert(g, f);
            const bool hk = std::find(fv, fv + 4, k) != fv + 4, hj = std::find(fv, fv + 4, j) != fv + 4;
            if (hk && hj) {
                VSet s(fv, fv + 4);
                std::sort(s.begin(), s.end());
                return s;
            }
        }
        return {0, 1, 2, 3, 4, 5, 6, 7};
    }
    return {0, 1, 2, 3}; // quadrilateral diagonal: the centre
}

// Children of a geometry as lists of vertex sets. For tetrahedra `diag` selects the inner diagonal
// (0: m01–m23, 1: m02–m13, 2: m03–m12) and `ref_pts` gives the reference vertices for the volume sign.
std::vector<std::vector<VSet>> ChildSets(Geometry::Type g, int diag) {
    std::vector<std::vector<VSet>> ch;
    const int nv = Geometry::NumVerts[g];
    if (g == Geometry::POINT) return {{{0}}};
    if (g == Geometry::SEGMENT || g == Geometry::SQUARE || g == Geometry::CUBE || g == Geometry::TRIANGLE ||
        g == Geometry::TETRAHEDRON) {
        for (int k = 0; k < nv; ++k) {
            std::vector<VSet> c;
            for (int j = 0; j < nv; ++j)
                c.push_back(MidSet(g, k, j));
            ch.push_back(c);
        }
    }
    if (g == Geometry::TRIANGLE) ch.push_back({{1, 2}, {0, 2}, {0, 1}});
    if (g == Geometry::PRISM) {
        // Child 4l + t is triangle child t in layer l. A triangle point (its vertex set S) at height
        // 0, 1/2 or 1 is the average of S, of S and S + 3, or of S + 3.
        const auto tri = ChildSets(Geometry::TRIANGLE, 0);
        auto lift = [](const VSet& t, int level) {
            VSet s;
            if (level < 2) s = t;
            if (level > 0)
                for (int v : t)
                    s.push_back(v + 3);
            std::sort(s.begin(), s.end());
            return s;
        };
        for (int l = 0; l < 2; ++l)
            for (const auto& t : tri) {
                std::vector<VSet> c;
                for (int j = 0; j < 6; ++j)
                    c.push_back(lift(t[j % 3], l + j / 3));
                ch.push_back(c);
            }
    }
    if (g == Geometry::TETRAHEDRON) {
        const VSet mids[6] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
        const int diags[3][2] = {{0, 5}, {1, 4}, {2, 3}};
        const int a = diags[diag][0], b = diags[diag][1];
        std::vector<int> rest;
        for (int m = 0; m < 6; ++m)
            if (m != a && m != b) rest.push_back(m);
        // Cycle through the remaining midpoints, stepping to the first unvisited one sharing a vertex.
        std::vector<int> cyc = {rest[0]};
        std::vector<char> used(6, 0);
        used[rest[0]] = 1;
        while (cyc.size() < 4) {
            const VSet& cur = mids[cyc.back()];
            for (int m : rest) {
                if (used[m]) continue;
                const VSet& cand = mids[m];
                const bool share =
                    cand[0] == cur[0] || cand[0] == cur[1] || cand[1] == cur[0] || cand[1] == cur[1];
                if (share) {
                    cyc.push_back(m);
                    used[m] = 1;
                    break;
                }
            }
        }
        const IntegrationRule* rv = Geometries.GetVertices(g);
        auto point = [&](const VSet& s) {
            std::array<double, 3> p = {0, 0, 0};
            for (int v : s)
                p[0] += rv->IntPoint(v).x, p[1] += rv->IntPoint(v).y, p[2] += rv->IntPoint(v).z;
            for (double& c : p)
                c /= s.size();
            return p;
        };
        for (int i = 0; i < 4; ++i) {
            std::vector<VSet> c = {mids[a], mids[b], mids[cyc[i]], mids[cyc[(i + 1) % 4]]};
            const auto p0 = point(c[0]), p1 = point(c[1]), p2 = point(c[2]), p3 = point(c[3]);
            double u[3], v[3], w[3];
            for (int d = 0; d < 3; ++d)
                u[d] = p1[d] - p0[d], v[d] = p2[d] - p0[d], w[d] = p3[d] - p0[d];
            const double det = u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) +
                               u[2] * (v[0] * w[1] - v[1] * w[0]);
            if (det < 0) std::swap(c[2], c[3]);
            ch.push_back(c);
        }
    }
    FEM_VERIFY(!ch.empty(), "uniform refinement of " << Geometry::Name[g] << " elements is not supported");
    return ch;
}

} // namespace

std::vector<std::vector<std::vector<int>>> detail::RefinementChildSets(Geometry::Type g, int tet_diag) {
    FEM_VERIFY(tet_diag >= 0 && tet_diag < 3,
               "tetrahedron inner diagonal " << tet_diag << ", expected 0, 1 or 2");
    return ChildSets(g, g == Geometry::TETRAHEDRON ? tet_diag : 0);
}

// The inner diagonals m01–m23, m02–m13, m03–m12 have the lengths |x0 + x1 - x2 - x3| / 2 etc.; the
// shortest keeps the children of repeated refinement in a few shapes (so meshes stay shape regular).
int detail::ShortestTetDiagonal(const double* const x[4]) {
    const int pairs[3][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}};
    double best = std::numeric_limits<double>::infinity();
    int diag = 0;
    for (int d = 0; d < 3; ++d) {
        double len = 0.0;
        for (int c = 0; c < 3; ++c) {
            const double m1 = 0.5 * (x[pairs[d][0]][c] + x[pairs[d][1]][c]);
            const double m2 = 0.5 * (x[pairs[d][2]][c] + x[pairs[d][3]][c]);
            len += (m1 - m2) * (m1 - m2);
        }
        if (len < best) best = len, diag = d; // first on ties
    }
    return diag;
}

void Mesh::UniformRefinement(int ref_algo) {
    if (ncmesh) {
        // A non-conforming mesh refines through its tree so that its hanging entities stay known.
        Array<int> all(NumOfElements);
        for (int i = 0; i < NumOfElements; ++i)
            all[i] = i;
        GeneralRefinement(all, 1, 0);
        return;
    }
    FEM_VERIFY(topology_built_, "UniformRefinement: call FinalizeTopology() first");
    FEM_VERIFY(ref_algo == 0 || ref_algo == 1,
               "UniformRefinement: ref_algo " << ref_algo << ", expected 0 or 1");
    // Numbering of the new vertices.
    const int nv0 = NumOfVertices;
    const int nedge_pts = Dim == 1 ? NumOfElements : NumOfEdges;
    std::vector<int> quad_face_rank(Dim == 3 ? NumOfFaces : 0, -1);
    int nqf = 0;
    for (int f = 0; f < static_cast<int>(quad_face_rank.size()); ++f)
        if (faces[f]->GetGeometryType() == Geometry::SQUARE) quad_face_rank[f] = nqf++;
    std::vector<int> centre_rank(NumOfElements, -1);
    int ncentre = 0;
    for (int i = 0; i < NumOfElements; ++i) {
        const Geometry::Type g = elements[i]->GetGeometryType();
        if ((Dim == 2 && g == Geometry::SQUARE) || g == Geometry::CUBE) centre_rank[i] = ncentre++;
    }
    const int nv_new = nv0 + nedge_pts + nqf + ncentre;
    std::vector<double> newv(3 * static_cast<size_t>(nv_new), 0.0);
    std::copy(vertices_.begin(), vertices_.end(), newv.begin());
    std::vector<char> placed(nv_new, 0);
    std::fill(placed.begin(), placed.begin() + nv0, 1);

    auto global_of = [&](int i, const Element& el, const VSet& s, bool bdr) -> int {
        const int* v = el.GetVertices();
        if (s.size() == 1) return v[s[0]];
        if (s.size() == 2) {
            if (Dim == 1) return nv0 + i;
            return nv0 + FindEdge(v[s[0]], v[s[1]]);
        }
        const Geometry::Type g = el.GetGeometryType();
        if (s.size() == 4 && (g == Geometry::CUBE || g == Geometry::PRISM || (bdr && Dim == 3))) {
            int fv[4] = {v[s[0]], v[s[1]], v[s[2]], v[s[3]]};
            const int f = FindFace(fv, 4);
            FEM_VERIFY(f >= 0 && quad_face_rank[f] >= 0, "refinement: a quadrilateral face was not found");
            return nv0 + nedge_pts + quad_face_rank[f];
        }
        FEM_VERIFY(!bdr, "refinement: unexpected boundary point");
        return nv0 + nedge_pts + nqf + centre_rank[i];
    };

    IsoparametricTransformation T;
    IntegrationPoint ip;
    Vector x;
    const IntegrationRule* refv[Geometry::NumGeom];
    for (int g = 0; g < Geometry::NumGeom; ++g)
        refv[g] = Geometries.GetVertices(g);
    auto ref_point = [&](Geometry::Type g, const VSet& s) {
        std::array<double, 3> p = {0, 0, 0};
        for (int v : s)
            p[0] += refv[g]->IntPoint(v).x, p[1] += refv[g]->IntPoint(v).y, p[2] += refv[g]->IntPoint(v).z;
        for (double& c : p)
            c /= static_cast<double>(s.size());
        return p;
    };

    const long seq_before = sequence_;
    detail::EmbeddingTable embeddings;
    Array<Element*> new_elements, new_boundary;
    new_elements.Reserve(NumOfElements * (1 << Dim));
    std::vector<std::vector<double>> new_nodes;
    const int corder = curved_order_;
    for (int i = 0; i < NumOfElements; ++i) {
        const Element& el = *elements[i];
        const Geometry::Type g = el.GetGeometryType();
        int diag = 0;
        if (g == Geometry::TETRAHEDRON && ref_algo == 0) {
            const int* v = el.GetVertices();
            const double* x[4] = {GetVertex(v[0]), GetVertex(v[1]), GetVertex(v[2]), GetVertex(v[3])};
            diag = detail::ShortestTetDiagonal(x);
        }
        FillElementTransformation(i, T);
        for (const auto& child : ChildSets(g, diag)) {
            int cv[Element::MaxVertices];
            for (size_t j = 0; j < child.size(); ++j) {
                const int gv = global_of(i, el, child[j], false);
                cv[j] = gv;
                if (!placed[gv]) {
                    const auto p = ref_point(g, child[j]);
                    ip.Set3(p[0], p[1], p[2]);
                    T.Transform(ip, x);
                    for (int c = 0; c < spaceDim; ++c)
                        newv[3 * static_cast<size_t>(gv) + c] = x(c);
                    placed[gv] = 1;
                }
            }
            double pm[3 * Element::MaxVertices];
            const int cdim = Geometry::Dimension[g];
            for (size_t j = 0; j < child.size(); ++j) {
                const auto q = ref_point(g, child[j]);
                for (int c = 0; c < cdim; ++c)
                    pm[c + cdim * j] = q[c];
            }
            embeddings.Set(new_elements.Size(), g, i, pm);
            new_elements.Append(NewElement(g, cv, el.GetAttribute()));
            if (corder > 0) {
                // The child's geometry nodes: its own reference nodes pushed through the child's
                // affine/multilinear placement in the parent, then through the parent's map.
                const auto& cn = GeometryBasis::Nodes(g, corder);
                const int nvc = Geometry::NumVerts[g];
                std::vector<double> shape(nvc);
                std::vector<double> out(static_cast<size_t>(spaceDim) * cn.size());
                for (size_t k = 0; k < cn.size(); ++k) {
                    GeometryBasis::Eval(g, 1, cn[k].data(), shape.data(), nullptr);
                    double p[3] = {0, 0, 0};
                    for (int j = 0; j < nvc; ++j) {
                        const auto q = ref_point(g, child[j]);
                        for (int c = 0; c < 3; ++c)
                            p[c] += shape[j] * q[c];
                    }
                    ip.Set3(p);
                    T.Transform(ip, x);
                    for (int c = 0; c < spaceDim; ++c)
                        out[spaceDim * k + c] = x(c);
                }
                new_nodes.push_back(std::move(out));
            }
        }
    }
    for (int b = 0; b < NumOfBdrElements; ++b) {
        const Element& be = *boundary[b];
        const Geometry::Type g = be.GetGeometryType();
        for (const auto& child : ChildSets(g, 0)) {
            int cv[Element::MaxVertices];
            for (size_t j = 0; j < child.size(); ++j)
                cv[j] = global_of(b, be, child[j], true);
            new_boundary.Append(NewElement(g, cv, be.GetAttribute()));
        }
    }
    for (int v = 0; v < nv_new; ++v)
        FEM_VERIFY(placed[v], "refinement: vertex " << v << " was not placed");

    // Replace the mesh contents and rebuild the topology.
    DeleteTopology();
    DeleteElements();
    elements.Swap(new_elements);
    boundary.Swap(new_boundary);
    NumOfElements = elements.Size();
    NumOfBdrElements = boundary.Size();
    vertices_.swap(newv);
    NumOfVertices = nv_new;
    if (corder > 0) {
        curved_order_ = 0;
        SetElementNodes(corder, new_nodes);
    }
    FinalizeTopology(false);
    ++sequence_;
    embeddings.Finish(refinement_transforms_);
    transforms_from_seq_ = seq_before;
    transforms_to_seq_ = sequence_;
}

} // namespace fem
