/*
 * Evaluates the nodal shape functions of reference-element maps, with their derivatives, and
 * supplies the node positions they belong to. Orders 1 and 2 use closed formulas over nodes that
 * are averages of reference vertices, while order 3 and up is handed to an H1 finite element
 * created on first request. Node data is kept in function-local statics, built once and only read
 * afterwards, so callers can hold the references that Nodes returns. Eval numbers its results
 * exactly as Nodes does, and everything for orders 1 and 2 derives from the vertex sets made by
 * BuildSets.
 */
#include "Fem/fem/geom_basis.hpp"

#include "Fem/fem/fe_coll.hpp"
#include "Fem/general/error.hpp"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

namespace fem {

namespace {

// The range ends at PRISM, so pyramids are rejected for orders 1 and 2. GetTables fills exactly
// the geometries and orders accepted here, so a pair that passes can index its arrays.
void CheckSupported(Geometry::Type g, int order) {
    const bool ok = (order == 1 || order == 2) && g >= Geometry::POINT && g <= Geometry::PRISM;
    FEM_VERIFY(ok, "geometry maps of order " << order << " on "
                                             << (g >= 0 && g < Geometry::NumGeom ? Geometry::Name[g] : "?")
                                             << " are not supported (expected order 1 or 2)");
}

// Node j is the average of the vertices in set j, so the order of the pushes is the node
// numbering: vertices, edges, quadrilateral faces, interior. At order 2 a triangle gets 3 + 3 = 6
// nodes, a square 4 + 4 + 1 = 9, a prism 6 + 9 + 3 = 18 and a cube 8 + 12 + 6 + 1 = 27.
std::vector<std::vector<int>> BuildSets(Geometry::Type g, int order) {
    std::vector<std::vector<int>> sets;
    const int nv = Geometry::NumVerts[g];
    for (int i = 0; i < nv; ++i)
        sets.push_back({i});
    if (order == 1) return sets;
    // Null for a point, but a point has no edges, so the loop below never reads it.
    const int* ed = GeometryRefs::Edges(g);
    for (int e = 0; e < Geometry::NumEdges[g]; ++e)
        sets.push_back({ed[2 * e], ed[2 * e + 1]});
    if (g == Geometry::CUBE || g == Geometry::PRISM) {
        // Quadrilateral face centres in local face order (a prism's faces 2-4).
        for (int f = 0; f < Geometry::NumFaces[g]; ++f) {
            if (GeometryRefs::FaceNumVerts(g, f) != 4) continue;
            const int* fv = GeometryRefs::FaceVert(g, f);
            sets.push_back({fv[0], fv[1], fv[2], fv[3]});
        }
    }
    // The centre comes last; a prism has none because its order 2 nodes are products of 6 triangle
    // nodes and 3 segment nodes, which the sets above already cover.
    if (g == Geometry::SQUARE || g == Geometry::CUBE) {
        std::vector<int> all;
        for (int i = 0; i < nv; ++i)
            all.push_back(i);
        sets.push_back(all);
    }
    return sets;
}

std::vector<std::array<double, 3>> BuildNodes(Geometry::Type g, int order) {
    // Reads the global Geometries, so the first call must come after that object has been
    // constructed.
    const IntegrationRule* vert = Geometries.GetVertices(g);
    std::vector<std::array<double, 3>> nodes;
    for (const auto& s : BuildSets(g, order)) {
        std::array<double, 3> p = {0.0, 0.0, 0.0};
        for (int v : s) {
            const IntegrationPoint& ip = vert->IntPoint(v);
            p[0] += ip.x, p[1] += ip.y, p[2] += ip.z;
        }
        // Sets are never empty, so the division is defined. An edge from (0, 0) to (1, 0) gives
        // the midpoint (0.5, 0).
        for (double& c : p)
            c /= static_cast<double>(s.size());
        nodes.push_back(p);
    }
    return nodes;
}

// 1-D Lagrange functions of order k at nodes {0, 1} (k = 1) or {0, 1, 1/2} (k = 2), chosen by the node
// coordinate c; value and derivative at t.
void Lagrange1D(int order, double c, double t, double& v, double& d) {
    // Nodes sit at 0, 1/2 or 1, so the cuts at 0.25 and 0.75 pick the right function without
    // comparing doubles for equality. At order 2 and t = 0.25 the three values are 0.375, -0.125
    // and 0.75, which add up to 1.
    if (order == 1) {
        if (c < 0.25)
            v = 1.0 - t, d = -1.0;
        else
            v = t, d = 1.0;
        return;
    }
    if (c < 0.25)
        v = (1.0 - t) * (1.0 - 2.0 * t), d = 4.0 * t - 3.0;
    else if (c > 0.75)
        v = t * (2.0 * t - 1.0), d = 4.0 * t - 1.0;
    else
        v = 4.0 * t * (1.0 - t), d = 4.0 - 8.0 * t;
}

} // namespace

namespace {

// Orders above 2: the Gauss-Lobatto Lagrange element of the H1 collection of that order, whose nodes
// are laid out as vertices, edges, faces and interior. Created once per (geometry, order) under a
// lock and published atomically, so lookups on the hot path take no lock.
constexpr int kMaxHighOrder = 32;

// The element pointer is obtained from the collection, so fec is kept beside it for as long as fe
// is in use.
struct HighOrder {
    std::unique_ptr<H1_FECollection> fec;
    const FiniteElement* fe = nullptr;
    std::vector<std::array<double, 3>> nodes;
};

// Both checks come before the table is indexed, since they keep g and order within its bounds.
// Points are refused here, whereas a pyramid passes the range check and depends on the collection
// having an element for it.
const HighOrder& GetHighOrder(Geometry::Type g, int order) {
    FEM_VERIFY(order >= 3 && order <= kMaxHighOrder, "geometry maps of order "
                                                         << order << " are not supported "
                                                         << "(expected 1 to " << kMaxHighOrder << ")");
    FEM_VERIFY(g >= Geometry::SEGMENT && g < Geometry::NumGeom,
               "geometry maps of order " << order << " need an element geometry, got " << int(g));
    static std::atomic<const HighOrder*> table[Geometry::NumGeom][kMaxHighOrder + 1] = {};
    static std::mutex lock;
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the filled node list.
    if (const HighOrder* h = table[g][order].load(std::memory_order_acquire)) return *h;
    std::lock_guard<std::mutex> guard(lock);
    // Another thread may have built the entry while this one waited for the lock. Relaxed order is
    // enough here because the mutex already synchronises with the thread that stored it.
    if (const HighOrder* h = table[g][order].load(std::memory_order_relaxed)) return *h;
    auto h = std::make_unique<HighOrder>();
    h->fec = std::make_unique<H1_FECollection>(order, Geometry::Dimension[g]);
    h->fe = h->fec->FiniteElementForGeometry(g);
    FEM_VERIFY(h->fe != nullptr,
               "geometry maps of order " << order << " on " << Geometry::Name[g] << " are not supported");
    const IntegrationRule& pts = h->fe->GetNodes();
    for (int k = 0; k < pts.GetNPoints(); ++k)
        h->nodes.push_back({pts.IntPoint(k).x, pts.IntPoint(k).y, pts.IntPoint(k).z});
    const HighOrder* raw = h.release(); // lives for the program
    // Must stay after the node list is complete, because readers on the lock-free path use the
    // object as soon as the pointer is visible.
    table[g][order].store(raw, std::memory_order_release);
    return *raw;
}

} // namespace

// For order 3 and up the first call builds the whole element, not just a count.
int GeometryBasis::NumNodes(Geometry::Type g, int order) {
    return static_cast<int>(Nodes(g, order).size());
}

namespace {

// Indexed by geometry and then directly by order, so slot 0 stays empty, as does the pyramid row.
struct Tables {
    std::vector<std::array<double, 3>> nodes[Geometry::NumGeom][3];
    std::vector<std::vector<int>> sets[Geometry::NumGeom][3];
};

// Initialisation of a local static is thread-safe, so no explicit lock is needed.
const Tables& GetTables() {
    static const Tables tables = [] {
        Tables t;
        for (int gg = 0; gg <= Geometry::PRISM; ++gg) {
            for (int k = 1; k <= 2; ++k) {
                t.nodes[gg][k] = BuildNodes(static_cast<Geometry::Type>(gg), k);
                t.sets[gg][k] = BuildSets(static_cast<Geometry::Type>(gg), k);
            }
        }
        return t;
    }();
    return tables;
}

} // namespace

// Orders below 1 fall through to CheckSupported and are rejected before the lookup.
const std::vector<std::array<double, 3>>& GeometryBasis::Nodes(Geometry::Type g, int order) {
    if (order >= 3) return GetHighOrder(g, order).nodes;
    CheckSupported(g, order);
    return GetTables().nodes[g][order];
}

std::vector<std::vector<int>> GeometryBasis::NodeVertexSets(Geometry::Type g, int order) {
    // Tested ahead of CheckSupported so that a high order, which Nodes does accept, gets a message
    // explaining why it has no vertex sets.
    FEM_VERIFY(order <= 2, "geometry nodes of order " << order
                                                      << " are not averages of vertices (orders 1 and 2 "
                                                         "only)");
    CheckSupported(g, order);
    return BuildSets(g, order);
}

namespace {

// The nodes of the segment, square and cube maps of orders 1 and 2 by their 1-D factors: along every
// axis a node sits at 0, 1 or 1/2, which picks one of Lagrange1D's three branches (class 0, 1, 2).
struct TensorClasses {
    int n = 0;
    std::vector<std::array<unsigned char, 3>> cls;
};

// The result -1 means the geometry is not a tensor product; Eval tests for it before using the
// slot as an index.
int TensorSlot(Geometry::Type g) {
    return g == Geometry::SEGMENT ? 0 : g == Geometry::SQUARE ? 1 : g == Geometry::CUBE ? 2 : -1;
}

const TensorClasses& GetTensorClasses(int slot, int order) {
    static const auto table = [] {
        std::array<std::array<TensorClasses, 3>, 3> t;
        const Geometry::Type geoms[3] = {Geometry::SEGMENT, Geometry::SQUARE, Geometry::CUBE};
        for (int k = 0; k < 3; ++k)
            for (int o = 1; o <= 2; ++o) {
                const auto& nodes = GetTables().nodes[geoms[k]][o];
                TensorClasses& tc = t[k][o];
                tc.n = static_cast<int>(nodes.size());
                for (const auto& p : nodes) {
                    std::array<unsigned char, 3> c{};
                    // The cuts match those of Lagrange1D, so a class selects the same branch as
                    // the coordinate itself. The centre of the order 2 cube, node 26, becomes {2,
                    // 2, 2}.
                    for (int d = 0; d < 3; ++d)
                        c[d] = p[d] < 0.25 ? 0 : p[d] > 0.75 ? 1 : 2;
                    tc.cls.push_back(c);
                }
            }
        return t;
    }();
    return table[slot][order];
}

} // namespace

namespace {
// Node j of a tensor-product basis from its 1-D factors v[c] and their derivatives d[c]: the value
// and (when asked) the derivative along each axis, stored as dshape[j + n·c].
inline void TensorProductAt(int dim, int n, int j, const double* v, const double* d, double* shape,
                            double* dshape) {
    double s = 1.0;
    for (int c = 0; c < dim; ++c)
        s *= v[c];
    shape[j] = s;
    if (!dshape) return;
    // Product rule: the derivative along axis c swaps that axis's value for its derivative and
    // keeps the others, so in 3-D axis 1 gives d[1]·v[0]·v[2]. At the centre of the order 1 cube
    // each value is 0.125 and each derivative is ±0.25.
    for (int c = 0; c < dim; ++c) {
        double p = d[c];
        for (int o = 0; o < dim; ++o)
            if (o != c) p *= v[o];
        dshape[j + n * c] = p;
    }
}
} // namespace

// The caller provides room for n = NumNodes(g, order) values in shape and, unless dshape is null,
// n·dim derivatives in dshape, with the derivative of node j along axis c at j + n·c. As many
// entries of xi are read as the geometry has dimensions.
void GeometryBasis::Eval(Geometry::Type g, int order, const double* xi, double* shape, double* dshape) {
    if ((order == 1 || order == 2) && TensorSlot(g) >= 0) {
        // The 1-D factors once per axis and class (the representative coordinates take the branches
        // the nodes' own would), then the same products, in the same order, as below.
        const TensorClasses& tc = GetTensorClasses(TensorSlot(g), order);
        const int n = tc.n;
        const int dim = Geometry::Dimension[g];
        const double representative[3] = {0.0, 1.0, 0.5};
        double v1[3][3], d1[3][3];
        // For the order 2 cube this takes 9 calls of Lagrange1D instead of 27·3 = 81. At order 1
        // the third entry stays unset, which is fine because no order 1 node has class 2.
        for (int c = 0; c < dim; ++c)
            for (int k = 0; k < (order == 1 ? 2 : 3); ++k)
                Lagrange1D(order, representative[k], xi[c], v1[c][k], d1[c][k]);
        for (int j = 0; j < n; ++j) {
            const auto& cj = tc.cls[j];
            double v[3], d[3];
            for (int c = 0; c < dim; ++c) {
                v[c] = v1[c][cj[c]];
                d[c] = d1[c][cj[c]];
            }
            TensorProductAt(dim, n, j, v, d, shape, dshape);
        }
        return;
    }
    if (order >= 3) {
        const FiniteElement& fe = *GetHighOrder(g, order).fe;
        const int nd = fe.GetDof();
        IntegrationPoint ip;
        // Missing axes are set to 0 rather than read, since xi may hold just dim entries.
        ip.Set3(xi[0], Geometry::Dimension[g] > 1 ? xi[1] : 0.0, Geometry::Dimension[g] > 2 ? xi[2] : 0.0);
        // The vector, and the matrix below, are built on the caller's arrays; nothing is copied
        // back afterwards.
        Vector sv(shape, nd);
        fe.CalcShape(ip, sv);
        if (dshape) {
            DenseMatrix dm(dshape, nd, Geometry::Dimension[g]);
            fe.CalcDShape(ip, dm);
        }
        return;
    }
    // Nodes also validates g and order, so the lookup of sets further down stays within the
    // tables.
    const auto& nodes = Nodes(g, order);
    const int n = static_cast<int>(nodes.size());
    const int dim = Geometry::Dimension[g];
    switch (g) {
    case Geometry::POINT:
        // A point has no axes, so dshape is left untouched.
        shape[0] = 1.0;
        return;
    case Geometry::SEGMENT:
    case Geometry::SQUARE:
    case Geometry::CUBE: {
        for (int j = 0; j < n; ++j) {
            double v[3], d[3];
            for (int c = 0; c < dim; ++c)
                Lagrange1D(order, nodes[j][c], xi[c], v[c], d[c]);
            TensorProductAt(dim, n, j, v, d, shape, dshape);
        }
        return;
    }
    case Geometry::TRIANGLE:
    case Geometry::TETRAHEDRON: {
        // Barycentric coordinates λ0 = 1 − Σξ, λ_k = ξ_{k−1}, and their gradients.
        double lam[4], dlam[4][3] = {{0}};
        // Vertex numbers from the sets index lam directly, which relies on vertex 0 being the
        // origin and vertex k lying at 1 on axis k − 1.
        lam[0] = 1.0;
        for (int c = 0; c < dim; ++c) {
            lam[c + 1] = xi[c];
            lam[0] -= xi[c];
            dlam[0][c] = -1.0;
            dlam[c + 1][c] = 1.0;
        }
        const auto& sets = GetTables().sets[g][order];
        for (int j = 0; j < n; ++j) {
            // One vertex means a corner node, two an edge midpoint; the latter occurs at order 2
            // only. At a triangle's centroid every λ is 1/3, so corners give −1/9 and midpoints
            // 4/9, and 3·(−1/9) + 3·(4/9) = 1.
            if (sets[j].size() == 1) {
                const int a = sets[j][0];
                const double f = order == 1 ? 1.0 : 2.0 * lam[a] - 1.0;
                shape[j] = lam[a] * f;
                if (dshape)
                    for (int c = 0; c < dim; ++c)
                        dshape[j + n * c] = order == 1 ? dlam[a][c] : dlam[a][c] * (4.0 * lam[a] - 1.0);
            } else {
                const int a = sets[j][0], b = sets[j][1];
                shape[j] = 4.0 * lam[a] * lam[b];
                if (dshape)
                    for (int c = 0; c < dim; ++c)
                        dshape[j + n * c] = 4.0 * (dlam[a][c] * lam[b] + lam[a] * dlam[b][c]);
            }
        }
        return;
    }
    case Geometry::PRISM: {
        // Triangle × segment, both of the map's order. A node's triangle factor follows from its
        // (x, y): a vertex a of the triangle gives λa (order 1) or λa(2λa − 1), an edge midpoint (a, b)
        // 4λaλb; its z gives the 1-D factor.
        const double lam[3] = {1.0 - xi[0] - xi[1], xi[0], xi[1]};
        const double dlam[3][2] = {{-1.0, -1.0}, {1.0, 0.0}, {0.0, 1.0}};
        for (int j = 0; j < n; ++j) {
            // These are the node's own barycentric coordinates, as opposed to lam, which belongs
            // to the evaluation point. They are 0, 1/2 or 1, so the cut at 0.25 finds the one or
            // two triangle vertices involved. A face centre at (0.5, 0, 0.5) has mu = (0.5, 0.5,
            // 0), which gives a = 0, b = 1 and the factor 4λ0λ1.
            const double mu[3] = {1.0 - nodes[j][0] - nodes[j][1], nodes[j][0], nodes[j][1]};
            int big[3] = {0, 1, 2}, nb = 0;
            for (int a = 0; a < 3; ++a)
                if (mu[a] > 0.25) big[nb++] = a;
            double t, dt[2];
            if (nb == 1) {
                const int a = big[0];
                t = order == 1 ? lam[a] : lam[a] * (2.0 * lam[a] - 1.0);
                const double f = order == 1 ? 1.0 : 4.0 * lam[a] - 1.0;
                dt[0] = dlam[a][0] * f;
                dt[1] = dlam[a][1] * f;
            } else {
                const int a = big[0], b = big[1];
                t = 4.0 * lam[a] * lam[b];
                dt[0] = 4.0 * (dlam[a][0] * lam[b] + lam[a] * dlam[b][0]);
                dt[1] = 4.0 * (dlam[a][1] * lam[b] + lam[a] * dlam[b][1]);
            }
            double v, d;
            Lagrange1D(order, nodes[j][2], xi[2], v, d);
            shape[j] = t * v;
            if (dshape) {
                // The triangle factor depends on x and y alone and the segment factor on z alone,
                // so each derivative changes just one of the two.
                dshape[j + n * 0] = dt[0] * v;
                dshape[j + n * 1] = dt[1] * v;
                dshape[j + n * 2] = t * d;
            }
        }
        return;
    }
    default:
        CheckSupported(g, order);
    }
}

} // namespace fem
