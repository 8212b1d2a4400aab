/*
 * Works out how the dofs of two facing boundary elements correspond by comparing positions, after
 * moving side-1 points with the transform. matchDofs pairs scalar nodal dofs point by point; for
 * other elements it pairs the boundary vertices first and derives from them which edges belong
 * together and in which direction. matchFaceDofBlock pairs vertices on the mesh faces, turns the
 * permutation into an orientation number and asks the finite element collection how interior dofs
 * change under it. Side 0 is the reference throughout: its order is kept and side 1 is expressed
 * in it.
 */
#include "Core/Mesh/MatchDofsHelper.hpp"
#include "Core/Mesh/TransformPoint.hpp"

#include "Base/Types/FixedVector.hpp"
#include "Fem/fem/doftrans.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/mesh/mesh.hpp"

#include <array>
#include <limits>
#include <stdexcept>

namespace {

// Ties a dof, still in the signed form the caller passed, to the physical position of its node.
struct DofPoint {
    int dof;
    FixedVector point;
};

using P3 = std::array<double, 3>;

// Squared distance; the tolerances it is compared with are squared as well, so no root is taken.
double dist2(const P3& a, const P3& b) {
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
}

// Local vertex numbers at the two ends of a local edge, running cyclically round the element. The
// order within a pair is the edge's direction, which matchDofs uses to tell a reversed edge from
// an aligned one.
std::pair<int, int> local_edge_ends(fem::Geometry::Type g, int edge) {
    static constexpr std::array<std::pair<int, int>, 3> tri = {{{0, 1}, {1, 2}, {2, 0}}};
    static constexpr std::array<std::pair<int, int>, 4> quad = {{{0, 1}, {1, 2}, {2, 3}, {3, 0}}};
    if (g == fem::Geometry::TRIANGLE) return tri.at(static_cast<size_t>(edge));
    if (g == fem::Geometry::SQUARE) return quad.at(static_cast<size_t>(edge));
    throw std::runtime_error("matchDofs: unsupported boundary geometry (only tri/quad)");
}

// Maps each reference node of the boundary element to physical space through the element's own
// transformation, so curved elements give the true node positions. Node i is taken to belong to
// dofs[i], hence the check that both counts agree.
std::vector<DofPoint> get_bdr_dof_points(const fem::FiniteElementSpace& fes, int be, const fem::Array<int>& dofs) {
    const fem::FiniteElement* fe = fes.GetBE(be);
    if (!fe) throw std::runtime_error("matchDofs: fes.GetBE(bdr_el) returned nullptr");
    const fem::Mesh* mesh = fes.GetMesh();
    if (!mesh || !mesh->GetBdrElement(be))
        throw std::runtime_error("matchDofs: fes.GetBdrElementTransformation(bdr_el) returned nullptr");
    fem::IsoparametricTransformation T;
    mesh->GetBdrElementTransformation(be, &T);
    const fem::IntegrationRule& nodes = fe->GetNodes();
    if (nodes.GetNPoints() != dofs.Size())
        throw std::runtime_error("matchDofs: FE has no nodes or node count != vdof count (non-nodal FE?)");
    std::vector<DofPoint> points;
    fem::Vector x;
    for (int i = 0; i < nodes.GetNPoints(); ++i) {
        T.SetIntPoint(&nodes.IntPoint(i));
        T.Transform(nodes.IntPoint(i), x);
        // Starts at zero so that meshes with fewer than three space dimensions still give a full
        // 3D point.
        FixedVector p(0, 0, 0);
        for (int c = 0; c < x.Size() && c < 3; ++c)
            p(c) = x(c);
        points.push_back({dofs[i], p});
    }
    return points;
}

/// Greedy nearest matching in side-0 order, lowest index on ties; threshold τ²·max(1, D²) with D the
/// side-0 diameter. Empty on failure.
std::vector<int> greedyMatch(const std::vector<P3>& side0, const std::vector<P3>& side1, double tolerance) {
    double D2 = 0.0;
    for (size_t i = 0; i < side0.size(); ++i)
        for (size_t j = i + 1; j < side0.size(); ++j)
            D2 = std::max(D2, dist2(side0[i], side0[j]));
    // Distances are compared squared: with tolerance 1e-6 and a diameter of 10 the threshold is
    // 1e-12 * 100 = 1e-10, which allows a distance of 1e-5. Below diameter 1 the tolerance acts as
    // an absolute distance.
    const double threshold = tolerance * tolerance * std::max(1.0, D2);
    std::vector<int> match(side0.size(), -1);
    std::vector<bool> taken(side1.size(), false);
    for (size_t j = 0; j < side0.size(); ++j) {
        int best = -1;
        double best_d = std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < side1.size(); ++k) {
            // A side-1 point is used once at most, which keeps the result one-to-one.
            if (taken[k]) continue;
            const double d = dist2(side0[j], side1[k]);
            if (d < best_d) {
                best_d = d;
                best = static_cast<int>(k);
            }
        }
        // best stays -1 when side 1 has run out of free points, so a shorter side 1 fails here
        // too.
        if (best < 0 || best_d > threshold) return {};
        match[j] = best;
        taken[best] = true;
    }
    return match;
}

P3 coords(const fem::Mesh& mesh, int v) {
    const double* x = mesh.GetVertex(v);
    return {x[0], x[1], x[2]};
}

} // namespace

// The shift by one lets dof 0 carry a sign as well: -1 decodes to (0, -1) and -8 to (7, -1), while
// 7 stays (7, +1).
std::pair<int, double> MatchDofsHelper::get_local_dof(const fem::FiniteElementSpace& /*fes*/, int dof) {
    return dof >= 0 ? std::pair<int, double>{dof, 1.0} : std::pair<int, double>{-1 - dof, -1.0};
}

// dofs0 is only read; dofs1 is rewritten in place, and only after every check has passed, so a
// throw leaves it as it was. Empty lists return at once, which also means that an empty result
// from greedyMatch can only mean failure.
void MatchDofsHelper::matchDofs(fem::Array<int>& dofs0, fem::Array<int>& dofs1, const fem::FiniteElementSpace& fes,
                                int be0, int be1, const ostrel::Types::RigidTransform& transform, double tolerance) {
    if (dofs0.Size() != dofs1.Size()) throw std::runtime_error("matchDofs: size mismatch");
    if (dofs0.Size() == 0) return;
    // Without a mesh both pointers stay null, nodal becomes false, and the mesh check further down
    // reports the problem.
    const fem::FiniteElement* fe0 = fes.GetMesh() ? fes.GetBE(be0) : nullptr;
    const fem::FiniteElement* fe1 = fes.GetMesh() ? fes.GetBE(be1) : nullptr;
    // Matching by position needs one node per dof and scalar values. Vector-valued elements go to
    // the edge path, because their dofs carry a direction that a position alone does not show.
    const bool nodal = fe0 && fe1 && fe0->GetRangeType() == fem::FiniteElement::SCALAR &&
                       fe1->GetRangeType() == fem::FiniteElement::SCALAR &&
                       fe0->GetNodes().GetNPoints() == dofs0.Size() && fe1->GetNodes().GetNPoints() == dofs1.Size();
    if (nodal) {
        const auto points0 = get_bdr_dof_points(fes, be0, dofs0);
        const auto points1 = get_bdr_dof_points(fes, be1, dofs1);
        std::vector<P3> side0, side1;
        for (const DofPoint& p : points0)
            side0.push_back({p.point(0), p.point(1), p.point(2)});
        for (const DofPoint& p : points1) {
            const double x[3] = {p.point(0), p.point(1), p.point(2)};
            side1.push_back(ostrel::transformPoint(transform, x));
        }
        const std::vector<int> match = greedyMatch(side0, side1, tolerance);
        if (match.empty()) throw std::runtime_error("matchDofs: could not find a unique geometric match within tolerance");
        // The permutation needs a copy: writing dofs1 in place would overwrite entries that later
        // positions still have to read.
        const fem::Array<int> old = dofs1;
        for (int j = 0; j < dofs1.Size(); ++j)
            dofs1[j] = old[match[j]];
        return;
    }

    const fem::Mesh* mesh = fes.GetMesh();
    if (!mesh) throw std::runtime_error("matchDofs: fes.GetMesh() returned nullptr");
    const fem::Element* el0 = mesh->GetBdrElement(be0);
    const fem::Element* el1 = mesh->GetBdrElement(be1);
    if (!el0 || !el1) throw std::runtime_error("matchDofs: mesh.GetBdrElement returned nullptr");
    const fem::Geometry::Type g = el0->GetGeometryType();
    if (g != el1->GetGeometryType()) throw std::runtime_error("matchDofs: boundary geometry mismatch");
    if (g != fem::Geometry::TRIANGLE && g != fem::Geometry::SQUARE)
        throw std::runtime_error("matchDofs: unsupported boundary geometry (only tri/quad)");
    const int nE = g == fem::Geometry::TRIANGLE ? 3 : 4;
    if (dofs0.Size() != dofs1.Size()) throw std::runtime_error("matchDofs: vdof size mismatch");
    if (!fe0 || !fe1) throw std::runtime_error("matchDofs: fes.GetBE returned nullptr");
    const int p = fe0->GetOrder();
    // The edge dofs come first, p for each edge, so there must be at least nE * p of them; more
    // are allowed, since higher orders add face-interior dofs behind them.
    if (dofs0.Size() < nE * p || fe1->GetOrder() != p)
        throw std::runtime_error("matchDofs: unexpected vdof count for ND boundary element");
    fem::Array<int> v0, v1;
    el0->GetVertices(v0);
    el1->GetVertices(v1);
    if (v0.Size() != v1.Size()) throw std::runtime_error("matchDofs: boundary vertex count mismatch");
    std::vector<P3> side0, side1;
    for (int v : v0)
        side0.push_back(coords(*mesh, v));
    for (int v : v1) {
        const P3 x = coords(*mesh, v);
        side1.push_back(ostrel::transformPoint(transform, x.data()));
    }
    // perm[a] is the local side-1 vertex that lies on local side-0 vertex a once the transform is
    // applied.
    const std::vector<int> perm = greedyMatch(side0, side1, tolerance);
    if (perm.empty()) throw std::runtime_error("matchDofs: could not match boundary vertices within tolerance");
    fem::Array<int> edges0, cor0, edges1, cor1;
    mesh->GetBdrElementEdges(be0, edges0, cor0);
    mesh->GetBdrElementEdges(be1, edges1, cor1);
    if (edges0.Size() != nE || edges1.Size() != nE || cor0.Size() != nE || cor1.Size() != nE)
        throw std::runtime_error("matchDofs: unexpected boundary edge count");
    // Starting from a copy keeps the entries behind the edge dofs in their side-1 order; the
    // face-interior ones are related by matchFaceDofBlock instead.
    fem::Array<int> result = dofs1;
    for (int i = 0; i < nE; ++i) {
        const auto [a, b] = local_edge_ends(g, i);
        // F and G are the side-1 vertices lying on the start and end of side-0 edge i. The side-1
        // edge joining them is the partner, and it is reversed if it runs from G to F.
        const int F = v1[perm[a]], G = v1[perm[b]];
        int found = -1;
        bool reversed = false;
        for (int k = 0; k < nE && found < 0; ++k) {
            const auto [c, d] = local_edge_ends(g, k);
            const int C = v1[c], D = v1[d];
            if (C == F && D == G) {
                found = k;
            } else if (C == G && D == F) {
                found = k;
                reversed = true;
            }
        }
        if (found < 0) throw std::runtime_error("matchDofs: could not find matching local edge on side1");
        for (int c = 0; c < p; ++c) {
            // A reversed edge is read backwards and its signs flip. With p = 2, found = 1 and
            // reversed set, c = 0 reads entry 3 and c = 1 reads entry 2; a dof 7 becomes -8, and
            // one already stored as -8 becomes 7 again.
            const int source = reversed ? p * found + (p - 1 - c) : p * found + c;
            const int d = dofs1[source];
            result[p * i + c] = reversed ? -1 - d : d;
        }
    }
    dofs1 = result;
}

// Returns nothing when there is no usable face, the geometries differ or are neither triangle nor
// square, the element is not vector-valued, or it has no interior dofs. Once a block does apply,
// faces that fail to match throw instead, so a bad interface is not mistaken for an absent block.
std::optional<MatchDofsHelper::FaceBlock> MatchDofsHelper::matchFaceDofBlock(
    const fem::FiniteElementSpace& fes, int be0, int be1, const ostrel::Types::RigidTransform& transform) {
    const fem::Mesh* mesh = fes.GetMesh();
    if (!mesh || !mesh->GetBdrElement(be0) || !mesh->GetBdrElement(be1)) return std::nullopt;
    const int f0 = mesh->GetBdrElementFaceIndex(be0);
    const int f1 = mesh->GetBdrElementFaceIndex(be1);
    if (f0 < 0 || f1 < 0) return std::nullopt;
    const fem::Geometry::Type g = mesh->GetFaceGeometry(f0);
    if (g != mesh->GetFaceGeometry(f1)) return std::nullopt;
    int nv = 0;
    if (g == fem::Geometry::TRIANGLE)
        nv = 3;
    else if (g == fem::Geometry::SQUARE)
        nv = 4;
    else
        return std::nullopt;
    const fem::FiniteElement* fe = fes.FEColl()->FiniteElementForGeometry(g);
    if (!fe || fe->GetRangeType() != fem::FiniteElement::VECTOR) return std::nullopt;
    const int p = fe->GetOrder();
    const int nd = fe->GetDof();
    const int ne = nv * p;
    // What remains after p dofs per edge is interior. A Nédélec triangle of order 2 has 8 dofs, 3
    // * 2 on edges, leaving 2; at order 1 all 3 are edge dofs and there is no block.
    const int ni = nd - ne;
    if (ni < 1) return std::nullopt;
    fem::Array<int> fv0, fv1;
    mesh->GetFaceVertices(f0, fv0);
    mesh->GetFaceVertices(f1, fv1);
    if (fv0.Size() != nv || fv1.Size() != nv) return std::nullopt;
    std::vector<P3> X0, X1;
    for (int v : fv0)
        X0.push_back(coords(*mesh, v));
    for (int v : fv1) {
        const P3 x = coords(*mesh, v);
        X1.push_back(ostrel::transformPoint(transform, x.data()));
    }
    double S = 0.0;
    for (int i = 0; i < nv; ++i)
        for (int j = i + 1; j < nv; ++j)
            S = std::max(S, dist2(X0[i], X0[j]));
    // S is a squared diameter, so the factor 1e-10 allows 1e-5 of the diameter: for diameter 2, S
    // = 4 and tol = 4e-10, a distance of 2e-5. The floor of 1e-20 keeps tiny faces from demanding
    // an exact match.
    const double tol = std::max(1e-10 * S, 1e-20);
    std::vector<int> perm(static_cast<size_t>(nv), -1);
    std::vector<bool> taken(static_cast<size_t>(nv), false);
    for (int i = 0; i < nv; ++i) {
        int best = -1;
        double best_d = std::numeric_limits<double>::infinity();
        for (int k = 0; k < nv; ++k) {
            if (taken[k]) continue;
            const double d = dist2(X0[i], X1[k]);
            if (d < best_d) {
                best_d = d;
                best = k;
            }
        }
        if (best < 0 || best_d > tol)
            throw std::runtime_error("matchFaceDofBlock: could not match face vertex within tolerance");
        perm[i] = best;
        taken[best] = true;
    }
    // Looks up the row of the orientation table that equals perm. A square has 24 vertex
    // permutations but only 8 symmetries, so a pairing that is no rotation or reflection finds no
    // row and throws.
    int o = -1;
    const int rows = nv == 3 ? 6 : 8;
    for (int r = 0; r < rows && o < 0; ++r) {
        bool same = true;
        for (int i = 0; i < nv; ++i) {
            const int entry = nv == 3 ? fem::Geometry::Constants<fem::Geometry::TRIANGLE>::Orient[r][i]
                                      : fem::Geometry::Constants<fem::Geometry::SQUARE>::Orient[r][i];
            same = same && entry == perm[i];
        }
        if (same) o = r;
    }
    if (o < 0) throw std::runtime_error("matchFaceDofBlock: could not encode face permutation as MFEM orientation");
    const fem::StatelessDofTransformation* doftrans = fes.FEColl()->DofTransformationForGeometry(g);
    const int* order = fes.FEColl()->DofOrderForOrientation(g, o);
    fem::Array<int> Fo({o});
    fem::DenseMatrix M(ni, ni);
    M = 0.0;
    std::vector<double> v(static_cast<size_t>(nd));
    // Builds M column by column: a unit value on side-1 interior dof j goes through the inverse
    // transformation for orientation o, then through the dof reordering. A null doftrans or order
    // means that step changes nothing.
    for (int j = 0; j < ni; ++j) {
        std::fill(v.begin(), v.end(), 0.0);
        v[ne + j] = 1.0;
        if (doftrans) doftrans->InvTransformPrimal(Fo, v.data());
        for (int k = 0; k < ni; ++k) {
            if (v[ne + k] == 0.0) continue;
            int m = k;
            double s = 1.0;
            if (order) {
                // order[k] gives the target row, with -1 - m marking a sign change. With ni = 2,
                // no doftrans and order = {1, -1}, column 0 gets M(1, 0) = 1 and column 1 gets
                // M(0, 1) = -1.
                if (order[k] >= 0) {
                    m = order[k];
                } else {
                    m = -1 - order[k];
                    s = -1.0;
                }
            }
            M(m, j) += s * v[ne + k];
        }
    }
    fem::Array<int> d0, d1;
    fes.GetFaceVDofs(f0, d0);
    fes.GetFaceVDofs(f1, d1);
    if (d0.Size() < nd || d1.Size() < nd)
        throw std::runtime_error("matchFaceDofBlock: face VDof count smaller than fe.GetDof()");
    FaceBlock block;
    // Interior dofs follow the edge dofs, so they start at ne. They are copied undecoded, in the
    // same order as the rows and columns of M.
    for (int k = ne; k < nd; ++k) {
        block.dofs0.push_back(d0[k]);
        block.dofs1.push_back(d1[k]);
    }
    block.matrix = M;
    return block;
}
