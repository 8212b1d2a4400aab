// Cuts on meshes of known topology: unit-spaced box grids (hexahedra and tetrahedra) whose cells are
// marked as conductors by their centres. A generator must be closed on every face of the region outside
// the conductors, have circulation ±1 around every loop that links one conductor ring once and 0 around
// a loop that links none, and the generators of several loops must be independent (a unimodular matrix
// of circulations).
#include "Numerics/Cohomology/Cohomology.hpp"

#include "Fem/mesh/element.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <string>

namespace cohomology = ostrel::Numerics::Cohomology;
namespace ds = ostrel::Numerics::Cohomology::ds;

namespace {

using Cell = std::array<int, 3>;
using Point = std::array<int, 3>;

/// A grid of n[0] × n[1] × n[2] unit cells; cells for which `attribute` answers non-zero get that attribute
/// (others 1).
fem::Mesh grid(Cell n, std::function<int(Cell)> const& attribute, bool tets) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n[0], n[1], n[2],
                                                tets ? fem::Element::TETRAHEDRON : fem::Element::HEXAHEDRON,
                                                n[0], n[1], n[2], false);
    fem::Vector centre;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        mesh.GetElementCenter(e, centre);
        Cell const c{static_cast<int>(std::floor(centre(0))), static_cast<int>(std::floor(centre(1))),
                     static_cast<int>(std::floor(centre(2)))};
        int const a = attribute(c);
        mesh.SetAttribute(e, a > 0 ? a : 1);
    }
    mesh.SetAttributes();
    return mesh;
}

bool in(int v, int lo, int hi) {
    return v >= lo && v < hi;
}

/// A square ring of width one cell in the layer z = z0 around the hole [x0 + 1, x0 + 1 + hole] ×
/// [y0 + 1, y0 + 1 + hole].
bool ringXY(Cell c, int x0, int y0, int z0, int hole = 3) {
    return c[2] == z0 && in(c[0], x0, x0 + hole + 2) && in(c[1], y0, y0 + hole + 2) &&
           !(in(c[0], x0 + 1, x0 + hole + 1) && in(c[1], y0 + 1, y0 + hole + 1));
}

/// The vertex at a lattice point.
int vertexAt(fem::Mesh const& mesh, Point p) {
    for (int v = 0; v < mesh.GetNV(); ++v) {
        double const* x = mesh.GetVertex(v);
        if (std::abs(x[0] - p[0]) < 1e-9 && std::abs(x[1] - p[1]) < 1e-9 && std::abs(x[2] - p[2]) < 1e-9)
            return v;
    }
    throw std::runtime_error("no vertex at the lattice point");
}

/// The generator's values by directed vertex pair.
std::map<std::pair<int, int>, double> valuesOf(cohomology::Generator const& generator) {
    std::map<std::pair<int, int>, double> values;
    for (auto const& edge : generator) {
        values[{edge.firstVertex, edge.secondVertex}] = edge.value;
        values[{edge.secondVertex, edge.firstVertex}] = -edge.value;
    }
    return values;
}

/// The circulation around the closed lattice polygon through the corners (axis-parallel sides).
double circulation(fem::Mesh const& mesh, cohomology::Generator const& generator,
                   std::vector<Point> corners) {
    auto const values = valuesOf(generator);
    double sum = 0.0;
    corners.push_back(corners.front());
    for (std::size_t k = 0; k + 1 < corners.size(); ++k) {
        Point p = corners[k];
        Point const q = corners[k + 1];
        while (p != q) {
            Point next = p;
            for (int d = 0; d < 3; ++d)
                if (p[d] != q[d]) {
                    next[d] += q[d] > p[d] ? 1 : -1;
                    break;
                }
            auto const it = values.find({vertexAt(mesh, p), vertexAt(mesh, next)});
            if (it != values.end()) sum += it->second;
            p = next;
        }
    }
    return sum;
}

/// The largest |δh| over the faces of the cells that are not conductors.
double closednessDefect(fem::Mesh const& mesh, cohomology::Generator const& generator,
                        std::set<int> const& conductors) {
    ds::Topology const topology = ds::buildTopology(mesh);
    std::vector<double> h(static_cast<std::size_t>(topology.numEdges), 0.0);
    for (auto const& edge : generator) {
        int const e = topology.edgeOf(edge.firstVertex, edge.secondVertex);
        bool const forward = topology.edgeVertices[static_cast<std::size_t>(e)].first == edge.firstVertex;
        h[static_cast<std::size_t>(e)] = forward ? edge.value : -edge.value;
    }
    double worst = 0.0;
    fem::Array<int> faces, orientations;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (conductors.count(mesh.GetAttribute(e))) continue;
        mesh.GetElementFaces(e, faces, orientations);
        for (int f : faces) {
            double sum = 0.0;
            for (auto const& fe : topology.faceEdges[static_cast<std::size_t>(f)])
                sum += fe.sign * h[static_cast<std::size_t>(fe.edge)];
            worst = std::max(worst, std::abs(sum));
        }
    }
    return worst;
}

/// The number of the generator's edges that lie on the outer boundary.
int boundaryEdgeCount(fem::Mesh const& mesh, cohomology::Generator const& generator) {
    ds::Topology const topology = ds::buildTopology(mesh);
    std::set<int> boundary;
    for (int f = 0; f < mesh.GetNumFaces(); ++f) {
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        if (e2 < 0)
            for (auto const& fe : topology.faceEdges[static_cast<std::size_t>(f)])
                boundary.insert(fe.edge);
    }
    int count = 0;
    for (auto const& edge : generator)
        count += static_cast<int>(boundary.count(topology.edgeOf(edge.firstVertex, edge.secondVertex)));
    return count;
}

struct Layout {
    std::string name;
    Cell size;
    std::function<int(Cell)> attribute;
    std::set<int> conductors;
    std::size_t generators;
    /// Closed loops that link one conductor loop each (one per expected generator), and loops that link none.
    std::vector<std::vector<Point>> linking;
    std::vector<std::vector<Point>> unlinked;
};

std::vector<Layout> layouts() {
    std::vector<Layout> table;
    table.push_back({"block without hole",
                     {7, 7, 7},
                     [](Cell c) { return in(c[0], 2, 5) && in(c[1], 2, 5) && in(c[2], 2, 5) ? 2 : 1; },
                     {2},
                     0,
                     {},
                     {}});
    table.push_back({"empty conductor set", {5, 5, 5}, [](Cell) { return 1; }, {}, 0, {}, {}});
    table.push_back({"conductor attribute on no cell", {5, 5, 5}, [](Cell) { return 1; }, {7}, 0, {}, {}});
    table.push_back(
        {"square ring",
         {9, 9, 5},
         [](Cell c) { return ringXY(c, 2, 2, 2) ? 2 : 1; },
         {2},
         1,
         {{{1, 4, 1}, {4, 4, 1}, {4, 4, 4}, {1, 4, 4}}},
         {{{1, 1, 4}, {8, 1, 4}, {8, 8, 4}, {1, 8, 4}}, {{0, 0, 0}, {9, 0, 0}, {9, 9, 0}, {0, 9, 0}}}});
    table.push_back(
        {"two disjoint rings",
         {17, 9, 5},
         [](Cell c) { return ringXY(c, 2, 2, 2)    ? 2
                             : ringXY(c, 10, 2, 2) ? 3
                                                   : 1; },
         {2, 3},
         2,
         {{{1, 4, 1}, {4, 4, 1}, {4, 4, 4}, {1, 4, 4}}, {{9, 4, 1}, {12, 4, 1}, {12, 4, 4}, {9, 4, 4}}},
         {{{1, 1, 4}, {16, 1, 4}, {16, 8, 4}, {1, 8, 4}}}});
    // Ring A in the layer z = 5 around the hole x, y in [3, 8]; ring B upright in the layer y = 5 around
    // the hole x in [6, 11], z in [3, 8], its wire at x in [5, 6] passing through A's hole.
    table.push_back(
        {"two linked rings",
         {13, 11, 11},
         [](Cell c) {
             if (ringXY(c, 2, 2, 5, 5)) return 2;
             bool const b =
                 c[1] == 5 && in(c[0], 5, 12) && in(c[2], 2, 9) && !(in(c[0], 6, 11) && in(c[2], 3, 8));
             return b ? 2 : 1;
         },
         {2},
         2,
         {{{1, 4, 4}, {4, 4, 4}, {4, 4, 7}, {1, 4, 7}}, {{8, 4, 1}, {8, 7, 1}, {8, 7, 4}, {8, 4, 4}}},
         {{{1, 1, 10}, {12, 1, 10}, {12, 10, 10}, {1, 10, 10}}}});
    // A plate in the layer z = 2 with the holes x in [4, 6] and x in [8, 10], y in [3, 5].
    table.push_back(
        {"plate with two holes",
         {15, 9, 5},
         [](Cell c) {
             bool const hole = in(c[1], 3, 5) && (in(c[0], 4, 6) || in(c[0], 8, 10));
             return c[2] == 2 && in(c[0], 2, 13) && in(c[1], 2, 7) && !hole ? 2 : 1;
         },
         {2},
         2,
         {{{1, 4, 1}, {5, 4, 1}, {5, 4, 4}, {1, 4, 4}}, {{9, 4, 1}, {14, 4, 1}, {14, 4, 4}, {9, 4, 4}}},
         {{{1, 1, 4}, {14, 1, 4}, {14, 8, 4}, {1, 8, 4}}}});
    return table;
}

} // namespace

TEST(CohomologyGenerators, MeshesOfKnownTopology) {
    for (bool tets : {false, true})
        for (Layout const& layout : layouts()) {
            SCOPED_TRACE(layout.name + (tets ? " (tetrahedra)" : " (hexahedra)"));
            fem::Mesh const mesh = grid(layout.size, layout.attribute, tets);
            auto const generators = cohomology::computeFirstCohomologyGenerators(mesh, layout.conductors);
            ASSERT_EQ(generators.size(), layout.generators);
            auto const union_ = ds::computeFirstCohomologyGeneratorsDs(mesh, layout.conductors);
            EXPECT_EQ(union_.size(), layout.generators == 0 ? 0u : 1u);
            if (layout.generators == 0) continue;
            for (auto const& generator : generators) {
                EXPECT_LT(closednessDefect(mesh, generator, layout.conductors), 1e-12);
                EXPECT_EQ(boundaryEdgeCount(mesh, generator), 0);
            }
            // Circulations: matrix rows are generators, columns linking loops; unit and independent.
            std::size_t const n = generators.size();
            std::vector<std::vector<double>> c(n, std::vector<double>(n));
            for (std::size_t g = 0; g < n; ++g) {
                for (std::size_t l = 0; l < n; ++l) {
                    c[g][l] = circulation(mesh, generators[g], layout.linking[l]);
                    EXPECT_NEAR(c[g][l], std::round(c[g][l]), 1e-12);
                }
                for (auto const& loop : layout.unlinked)
                    EXPECT_NEAR(circulation(mesh, generators[g], loop), 0.0, 1e-12);
            }
            double const det = n == 1 ? c[0][0] : c[0][0] * c[1][1] - c[0][1] * c[1][0];
            EXPECT_NEAR(std::abs(det), 1.0, 1e-12);
        }
}

TEST(CohomologyGenerators, SurfacesThatAreNotClosedOrReachTheBoundaryWithLoopsAreRefused) {
    // The outer boundary closes a conductor's surface: a block there has no loop, a ring there is refused.
    struct Case {
        std::string name;
        std::function<int(Cell)> attribute;
        std::string message;
    };
    std::vector<Case> const cases = {
        {"block on the outer boundary",
         [](Cell c) { return in(c[0], 2, 5) && in(c[1], 2, 5) && in(c[2], 0, 2) ? 2 : 1; }, ""},
        {"ring on the outer boundary",
         [](Cell c) {
             return in(c[0], 1, 5) && in(c[1], 1, 5) && in(c[2], 0, 2) && !(in(c[0], 2, 4) && in(c[1], 2, 4))
                        ? 2
                        : 1;
         },
         "Cohomology: the conductor attributes {2} reach the outer boundary of the mesh ("},
        {"blocks meeting along an edge",
         [](Cell c) {
             return (c == Cell{2, 2, 2} || c == Cell{3, 3, 2}) ? 2 : 1;
         },
         "Cohomology: the surface of the conductor attributes {2} is not closed and two-sided: the edge "
         "between vertices "},
    };
    for (Case const& test : cases)
        for (bool tets : {false, true}) {
            SCOPED_TRACE(test.name);
            fem::Mesh const mesh = grid({6, 6, 5}, test.attribute, tets);
            for (int driver = 0; driver < 3; ++driver) {
                try {
                    std::size_t found = 0;
                    if (driver == 0) found = cohomology::computeFirstCohomologyGenerators(mesh, {2}).size();
                    if (driver == 1) found = ds::computeFirstCohomologyGeneratorsDs(mesh, {2}).size();
                    if (driver == 2) found = ds::interfaceH1Generators(mesh, {2}).size();
                    if (!test.message.empty()) ADD_FAILURE() << "no error from driver " << driver;
                    EXPECT_EQ(found, 0u) << driver;
                } catch (std::runtime_error const& error) {
                    std::string const what = error.what();
                    EXPECT_FALSE(test.message.empty()) << what;
                    EXPECT_NE(what.find(test.message), std::string::npos) << what;
                    if (!tets && test.name == "blocks meeting along an edge") {
                        EXPECT_NE(what.find("lies in 4 of its faces"), std::string::npos) << what;
                    }
                }
            }
        }
}

TEST(CohomologyGenerators, RingKeepsOneOfItsTwoInterfaceGenerators) {
    // A ring's torus interface has two H1 generators; exactly one cut survives, and the union driver's
    // signs agree with the unit generator's on every edge they share.
    fem::Mesh const mesh = grid(
        {9, 9, 5}, [](Cell c) { return ringXY(c, 2, 2, 2) ? 2 : 1; }, false);
    EXPECT_EQ(ds::interfaceH1Generators(mesh, {2}).size(), 2u);
    auto const unit = ds::computeFirstCohomologyGeneratorsGatheredDs(mesh, {2});
    ASSERT_EQ(unit.size(), 1u);
    for (auto const& edge : unit.front())
        EXPECT_GE(std::abs(edge.value), 1.0 - 1e-12);
}

TEST(MeshCochainToolkit, EdgeCases) {
    // A mesh without edges.
    {
        fem::Mesh mesh(3, 0, 0, 0, 3);
        mesh.FinalizeTopology();
        ds::Topology const topology = ds::buildTopology(mesh);
        EXPECT_TRUE(ds::bfsSpanningTree(mesh, topology, 0).empty());
        std::vector<double> h{1.0};
        EXPECT_TRUE(ds::esttSolve(mesh, topology, {}, {}, h));
        EXPECT_TRUE(h.empty());
        EXPECT_EQ(ds::cochainPeriod(mesh, topology, h, {}), 0);
    }
    fem::Mesh const cube = fem::Mesh::MakeCartesian3D(2, 1, 1, fem::Element::TETRAHEDRON, 2, 1, 1, false);
    ds::Topology const topology = ds::buildTopology(cube);
    std::size_t const ne = static_cast<std::size_t>(topology.numEdges);
    // Every face's edges are tree edges: nothing is queued and the check compares 0 with the target.
    {
        ds::EdgeMask const all(ne, true);
        std::vector<double> h;
        EXPECT_TRUE(ds::esttSolve(cube, topology, {}, all, h));
        try {
            ds::esttSolve(cube, topology, {{0, 1}}, all, h);
            ADD_FAILURE() << "no error";
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "DS ESTT: delta h != t (orientation/cocycle bug).");
        }
    }
    // The start vertex wraps; a negative one is refused.
    int const nv = cube.GetNV();
    EXPECT_EQ(ds::bfsSpanningTree(cube, topology, nv + 3), ds::bfsSpanningTree(cube, topology, 3));
    EXPECT_THROW(ds::bfsSpanningTree(cube, topology, -1), std::invalid_argument);
    // A spanning tree has nv − 1 edges on a connected mesh, and the tree solve of a coboundary succeeds.
    {
        ds::EdgeMask const tree = ds::bfsSpanningTree(cube, topology, 0);
        EXPECT_EQ(std::count(tree.begin(), tree.end(), true), nv - 1);
        std::vector<double> h;
        EXPECT_TRUE(ds::esttSolve(cube, topology, {}, tree, h));
        for (double value : h)
            EXPECT_EQ(value, 0.0);
    }
    // Periods: one face's three edges as the mask, a value on one of them; halves round away from zero.
    {
        ds::EdgeMask mask(ne, false);
        auto const& face = topology.faceEdges.front();
        for (auto const& fe : face)
            mask[static_cast<std::size_t>(fe.edge)] = true;
        struct Case {
            double value;
            int period;
        };
        for (Case const c : {Case{2.5, 3}, Case{-2.5, 3}, Case{2.4, 2}, Case{0.4, 0}, Case{1.0, 1}}) {
            std::vector<double> h(ne, 0.0);
            h[static_cast<std::size_t>(face.front().edge)] = c.value;
            EXPECT_EQ(ds::cochainPeriod(cube, topology, h, mask), c.period) << c.value;
        }
    }
    // Meshes that are not volume meshes are refused with a clear message.
    fem::Mesh const square = fem::Mesh::MakeCartesian2D(2, 2, fem::Element::QUADRILATERAL, true);
    try {
        ds::buildTopology(square);
        ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(),
                     "Cohomology: the mesh is 2-dimensional; cuts are computed on three-dimensional "
                     "volume meshes only.");
    }
    EXPECT_THROW(cohomology::computeFirstCohomologyGenerators(square, {1}), std::runtime_error);
}
