// Element orderings (Hilbert, reverse Cuthill–McKee), reordering and periodic identification.
#include "mesh_test_utils.hpp"

#include "Fem/mesh/mesh_reader.hpp"

#include <map>
#include <random>
#include <set>
#include <typeindex>

using namespace fem;
using namespace fem::test;

namespace {

bool ShareAFace(Mesh& m, int a, int b) {
    const Table& t = m.ElementToElementTable();
    const int* row = t.GetRow(a);
    return std::find(row, row + t.RowSize(a), b) != row + t.RowSize(a);
}

std::vector<int> ToVector(const Array<int>& a) {
    return std::vector<int>(a.begin(), a.end());
}

// A mesh of unit quads at the given lower-left corners, in the given order.
Mesh QuadsAt(const std::vector<std::pair<int, int>>& cells) {
    Mesh m(2, 4 * static_cast<int>(cells.size()), static_cast<int>(cells.size()));
    std::map<std::pair<int, int>, int> vid;
    auto v = [&](int x, int y) {
        auto it = vid.find({x, y});
        if (it != vid.end()) return it->second;
        const int id = m.AddVertex(x, y);
        vid[{x, y}] = id;
        return id;
    };
    for (auto [x, y] : cells)
        m.AddQuad(v(x, y), v(x + 1, y), v(x + 1, y + 1), v(x, y + 1));
    m.FinalizeTopology();
    m.Finalize();
    return m;
}

} // namespace

TEST(Orderings, HilbertCurveVisitsFaceNeighboursInTurn) {
    // On a 2^k grid the Hilbert curve moves between face neighbours at every step, starting in a
    // corner cell; a checked permutation.
    struct Case {
        Mesh mesh;
        int n;
    };
    std::vector<Case> cases;
    cases.push_back({Mesh::MakeCartesian2D(4, 4, Element::QUADRILATERAL), 16});
    cases.push_back({Mesh::MakeCartesian2D(8, 8, Element::QUADRILATERAL), 64});
    cases.push_back({Mesh::MakeCartesian3D(2, 2, 2, Element::HEXAHEDRON), 8});
    cases.push_back({Mesh::MakeCartesian3D(4, 4, 4, Element::HEXAHEDRON), 64});
    for (auto& c : cases) {
        Mesh m = Scramble(c.mesh, 3);
        Array<int> ord;
        m.GetHilbertElementOrdering(ord);
        ASSERT_EQ(ord.Size(), c.n);
        std::vector<int> seq(c.n, -1);
        for (int i = 0; i < c.n; ++i) {
            ASSERT_TRUE(ord[i] >= 0 && ord[i] < c.n);
            ASSERT_EQ(seq[ord[i]], -1);
            seq[ord[i]] = i;
        }
        for (int k = 0; k + 1 < c.n; ++k)
            EXPECT_TRUE(ShareAFace(m, seq[k], seq[k + 1])) << "step " << k;
        // The curve starts at the corner nearest the origin (all first splits take the lower half).
        Vector ctr;
        m.GetElementCenter(seq[0], ctr);
        for (int d = 0; d < m.Dimension(); ++d)
            EXPECT_LT(ctr(d), 1.0 / std::cbrt(c.n) + 1e-12);
    }
    // 4 × 4 quads in lexicographic order: the curve is the hand-traced one.
    Mesh g = Mesh::MakeCartesian2D(4, 4, Element::QUADRILATERAL);
    Array<int> ord;
    g.GetHilbertElementOrdering(ord);
    // Visiting order 0 1 5 4 | 8 12 13 9 | 10 14 15 11 | 7 6 2 3.
    const std::vector<int> expect = {0, 1, 14, 15, 3, 2, 13, 12, 4, 7, 8, 11, 5, 6, 9, 10};
    EXPECT_EQ(ToVector(ord), expect);
}

TEST(Orderings, HilbertKeysGiveTheOrderOfSplittingAlone) {
    // The 3-D ordering sorts the first levels of the curve as integer keys and splits only the cells
    // that keys leave shared; splitting alone (no key levels) is the reference. The cases put centres
    // on mid-planes (cells of a dyadic grid), in cells that keys do not separate (pairs 1e-9 apart,
    // elements on the same vertices), outside dyadic boxes (a scrambled box of tetrahedra, prisms), and
    // on a surface in space.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Tetrahedra on random vertices: each element in one of `copies` copies (same vertices, listed in
    // another order), some pairs of vertices 1e-9 apart.
    auto cloud = [&](int nv, int ne, int copies) {
        Mesh m(3, nv, ne * copies, 0, 3);
        for (int v = 0; v < nv; ++v) {
            if (v % 5 == 4) {
                const double* near = m.GetVertex(v - 1);
                m.AddVertex(near[0] + 1e-9, near[1], near[2] - 1e-9);
            } else {
                m.AddVertex(unit(rng), unit(rng), unit(rng));
            }
        }
        for (int e = 0; e < ne; ++e) {
            int v[4];
            for (int& x : v)
                x = static_cast<int>(rng() % static_cast<unsigned>(nv));
            for (int c = 0; c < copies; ++c) {
                std::rotate(v, v + 1, v + 4);
                m.AddTet(v);
            }
        }
        return m;
    };
    struct Case {
        std::string name;
        Mesh mesh;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"hexahedra of a dyadic grid", Scramble(Mesh::MakeCartesian3D(8, 8, 8, Element::HEXAHEDRON), 4)});
    cases.push_back({"scrambled tetrahedra",
                     Scramble(Mesh::MakeCartesian3D(7, 5, 6, Element::TETRAHEDRON, 0.3, 1.7, 1.0 / 3.0), 9)});
    cases.push_back({"prisms", Mesh::MakeCartesian3D(6, 4, 5, Element::WEDGE, 2.0, 1.0, 0.7)});
    cases.push_back({"random cloud with copies", cloud(400, 2000, 3)});
    const Mesh flat = Mesh::MakeCartesian2D(12, 9, Element::TRIANGLE);
    Mesh surface(2, flat.GetNV(), flat.GetNE(), 0, 3); // a tilted plane in 3-D space
    for (int v = 0; v < flat.GetNV(); ++v)
        surface.AddVertex(flat.GetVertex(v)[0], flat.GetVertex(v)[1], 0.25 * flat.GetVertex(v)[0] + 0.125);
    for (int e = 0; e < flat.GetNE(); ++e)
        surface.AddTriangle(flat.GetElement(e)->GetVertices());
    cases.push_back({"triangles in space", std::move(surface)});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Array<int> split;
        c.mesh.GetHilbertElementOrdering(split, 0);
        OnThreadCounts([&](int) {
            for (int levels : {1, 4, 7, 10, 40}) {
                Array<int> keyed;
                c.mesh.GetHilbertElementOrdering(keyed, levels);
                EXPECT_EQ(ToVector(keyed), ToVector(split)) << levels << " key levels";
            }
            Array<int> fallback;
            c.mesh.GetHilbertElementOrdering(fallback);
            EXPECT_EQ(ToVector(fallback), ToVector(split)) << "default";
        });
    }
}

TEST(Orderings, ReverseCuthillMcKeeOnHandTracedMeshes) {
    // A strip of five: the start is the far end, and the reversal gives the identity.
    Mesh strip = QuadsAt({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}});
    Array<int> ord;
    strip.GetRCMElementOrdering(ord);
    EXPECT_EQ(ToVector(ord), (std::vector<int>{0, 1, 2, 3, 4}));
    // 3 × 3 grid (element i + 3j): start 8, Cuthill–McKee 8 5 7 2 4 6 1 3 0, reversed.
    Mesh grid = Mesh::MakeCartesian2D(3, 3, Element::QUADRILATERAL);
    grid.GetRCMElementOrdering(ord);
    EXPECT_EQ(ToVector(ord), (std::vector<int>{0, 2, 5, 1, 4, 7, 3, 6, 8}));
    // Two components, interleaved: {0, 3} (a pair far away) comes first, then {1, 2, 4}.
    Mesh two = QuadsAt({{10, 0}, {0, 0}, {1, 0}, {11, 0}, {2, 0}});
    two.GetRCMElementOrdering(ord);
    EXPECT_EQ(ToVector(ord), (std::vector<int>{0, 2, 3, 1, 4}));
}

TEST(Orderings, ReorderingKeepsTheMeshAndRenumbersVerticesByFirstUse) {
    Mesh m = Scramble(Mesh::MakeCartesian3D(3, 2, 2, Element::TETRAHEDRON, 3.0, 2.0, 1.0), 11);
    for (int i = 0; i < m.GetNE(); ++i)
        m.SetAttribute(i, 1 + i % 4);
    m.SetAttributes();
    std::vector<double> vol(m.GetNE());
    std::vector<int> attr(m.GetNE());
    for (int i = 0; i < m.GetNE(); ++i)
        vol[i] = m.GetElementVolume(i), attr[i] = m.GetAttribute(i);
    Array<int> ord;
    m.GetRCMElementOrdering(ord);
    const long seq = m.GetSequence();
    m.ReorderElements(ord);
    EXPECT_GT(m.GetSequence(), seq);
    for (int i = 0; i < m.GetNE(); ++i) {
        EXPECT_NEAR(m.GetElementVolume(ord[i]), vol[i], 1e-15);
        EXPECT_EQ(m.GetAttribute(ord[i]), attr[i]);
    }
    int next = 0;
    std::vector<char> seen(m.GetNV(), 0);
    for (int i = 0; i < m.GetNE(); ++i)
        for (int k = 0; k < 4; ++k) {
            const int v = m.GetElement(i)->GetVertices()[k];
            if (!seen[v]) {
                EXPECT_EQ(v, next++);
                seen[v] = 1;
            }
        }
    CheckTopology(m);
    // The reordered face-neighbour graph has a smaller bandwidth than the scrambled one.
    Mesh s = Scramble(Mesh::MakeCartesian3D(6, 2, 2, Element::HEXAHEDRON), 5);
    auto bandwidth = [](Mesh& mm) {
        int bw = 0;
        const Table& t = mm.ElementToElementTable();
        for (int e = 0; e < mm.GetNE(); ++e)
            for (int k = 0; k < t.RowSize(e); ++k)
                bw = std::max(bw, std::abs(t.GetRow(e)[k] - e));
        return bw;
    };
    const int before = bandwidth(s);
    s.GetRCMElementOrdering(ord);
    s.ReorderElements(ord);
    EXPECT_LE(bandwidth(s), 5);
    EXPECT_LT(bandwidth(s), before);
    EXPECT_THROW(s.ReorderElements(Array<int>{0, 0, 1}), ErrorException);
}

// Reordering makes the elements again in their new order: each keeps its kind (the subclass that
// callers test with dynamic_cast), its attribute and its vertices (renumbered), on any number of
// threads.
TEST(Orderings, ReorderedElementsKeepTheirKindAttributeAndVertices) {
    OnThreadCounts([](int) {
        Mesh m = MeshReader::ReadFile(GmshFixture("mixed3d_msh41.msh"), true);
        struct Saved {
            std::type_index kind;
            int attribute;
            std::vector<double> corners;
        };
        auto save = [&](int i) {
            const Element& el = *m.GetElement(i);
            Saved s{std::type_index(typeid(el)), el.GetAttribute(), {}};
            for (int k = 0; k < el.GetNVertices(); ++k)
                for (int c = 0; c < 3; ++c)
                    s.corners.push_back(m.GetVertex(el.GetVertices()[k])[c]);
            return s;
        };
        std::vector<Saved> before;
        std::set<std::type_index> kinds;
        for (int i = 0; i < m.GetNE(); ++i) {
            before.push_back(save(i));
            kinds.insert(before.back().kind);
        }
        ASSERT_GE(kinds.size(), 2u) << "the fixture should hold elements of several kinds";
        Array<int> ord;
        m.GetHilbertElementOrdering(ord);
        m.ReorderElements(ord, true);
        for (int i = 0; i < m.GetNE(); ++i) {
            const Saved now = save(ord[i]);
            EXPECT_EQ(now.kind, before[i].kind) << i;
            EXPECT_EQ(now.attribute, before[i].attribute) << i;
            EXPECT_EQ(now.corners, before[i].corners) << i;
        }
        CheckTopology(m);
    });
}

TEST(Periodic, TranslationsIdentifyOppositeSides) {
    Mesh m = Mesh::MakeCartesian2D(3, 3, Element::QUADRILATERAL, false, 1.0, 1.0);
    const std::vector<Vector> t = {Vector({1.0, 0.0})};
    const std::vector<int> v2v = m.CreatePeriodicVertexMapping(t);
    for (int v = 0; v < m.GetNV(); ++v) {
        const double* x = m.GetVertex(v);
        if (std::abs(x[0] - 1.0) < 1e-12) {
            const double* y = m.GetVertex(v2v[v]);
            EXPECT_NEAR(y[0], 0.0, 1e-15);
            EXPECT_NEAR(y[1], x[1], 1e-15);
            EXPECT_LT(v2v[v], v);
        } else {
            EXPECT_EQ(v2v[v], v);
        }
    }
    Mesh p = Mesh::MakePeriodic(m, v2v);
    EXPECT_EQ(p.GetNV(), 12);
    EXPECT_EQ(p.GetNBE(), 6); // the six segments at y = 0 and y = 1 remain
    EXPECT_EQ(p.bdr_attributes.Size(), 2);
    EXPECT_NEAR(MeshVolume(p), 1.0, 1e-15);
    CheckTopology(p, 0); // a cylinder
    // Both copies of an identified side see each other across an interior face.
    int interior = 0;
    for (int f = 0; f < p.GetNFaces(); ++f)
        interior += p.FaceIsInterior(f);
    EXPECT_EQ(interior, 12 + 3);
    // 3-D, periodic in x and y (three cells per periodic direction keep the identified faces distinct).
    Mesh h = Mesh::MakeCartesian3D(3, 3, 2, Element::HEXAHEDRON);
    const std::vector<Vector> t3 = {Vector({1.0, 0.0, 0.0}), Vector({0.0, 1.0, 0.0})};
    Mesh hp = Mesh::MakePeriodic(h, h.CreatePeriodicVertexMapping(t3));
    EXPECT_EQ(hp.GetNV(), 27);
    EXPECT_EQ(hp.GetNBE(), 18);
    EXPECT_NEAR(MeshVolume(hp), 1.0, 1e-15);
    hp.UniformRefinement();
    EXPECT_NEAR(MeshVolume(hp), 1.0, 1e-14);
}
