/*
 * Checks the mesh helpers on small meshes whose areas, counts and connections can be worked out by
 * hand. Some tests build a mesh in memory and pass it to the helper. Others save it to a scratch
 * folder and load it through a simulation, because the surface-area helpers take no mesh and model
 * validation is started by the simulation's model manager. Stdout is captured around calls that
 * print, and a capture has to be collected before the next one starts. The last test replaces the
 * boxes by a curved second-order ball from the test data.
 */
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Core/Mesh/Point.hpp"
#include "Core/Mesh/Tools.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/tests/TestModels.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace meshtest;

/// Three cubes along x with attributes 1, 2, 3.
fem::Mesh row(int n = 1) {
    fem::Mesh m = box(3 * n, n, n, false, 3.0, 1.0, 1.0);
    fem::Vector c;
    // No cell centre lies on x = 1 or x = 2, so cutting off the decimals names the cube: for n = 2
    // the centres 0.25, 0.75, 1.25 give 1, 1, 2.
    for (int e = 0; e < m.GetNE(); ++e) {
        m.GetElementCenter(e, c);
        m.SetAttribute(e, 1 + static_cast<int>(c(0)));
    }
    // Rebuilds the mesh's list of attributes in use, which setting them cell by cell does not
    // update.
    m.SetAttributes();
    return m;
}

TEST(MeshUtilities, ConnectedComponentsOfSelectedCells) {
    fem::Mesh m = row();
    // Order 0 gives one dof per cell, so g(e) is the value of cell e.
    const fem::L2_FECollection p0(0, 3);
    fem::FiniteElementSpace cells(&m, &p0);
    fem::GridFunction g(&cells);
    // Cells in x order 0-1-2 valued 0.5, 0, 2: the ends are separate components.
    const std::vector<double> before = {0.5, 0.0, 2.0}, after = {0.0, -1.0, 1.0};
    for (int e = 0; e < m.GetNE(); ++e)
        g(e) = before[m.GetAttribute(e) - 1];
    // Overwrites the values: 0.5 and 2 both select their cell and become component numbers counted
    // from 0, while 0 becomes -1.
    assign_connected_components(g);
    for (int e = 0; e < m.GetNE(); ++e)
        EXPECT_EQ(g(e), after[m.GetAttribute(e) - 1]);
}

TEST(MeshUtilities, AreasPlanesAndFaceClasses) {
    ScratchDir dir;
    SimulationWithMesh sim(save(box(2, 2, 2, true), dir, "cube.mesh"));
    // Takes no mesh and works on the one loaded by sim, so sim has to exist first.
    const auto areas = MeshProperties::calculateSurfaceArea();
    for (int a = 1; a <= 6; ++a)
        EXPECT_NEAR(areas.at(a), 1.0, 1e-14) << a;
    // A repeated attribute counts each time, 1 + 1 + 1 here, and an attribute without faces adds 0
    // instead of failing.
    EXPECT_NEAR(MeshProperties::getBoundaryArea(Marker(Where::Boundary, {1, 1, 2})), 3.0, 1e-14);
    EXPECT_EQ(MeshProperties::getBoundaryArea(Marker(Where::Boundary, {8})), 0.0);

    // The normal is used as given, not scaled to unit length: (1, 2, 2) · (0, 0, 2) = 4, though
    // the point lies 2 from the plane.
    EXPECT_EQ(MeshQuery::distanceToPlane(Point(1, 2, 3), Point(0, 0, 1), Point(0, 0, 2)), 4.0);
    fem::Mesh& m = sim.mesh();
    fem::Mesh hexes = box(1, 1, 1);
    // A point on the cell's boundary counts as inside, but 1e-12 beyond it is already outside.
    EXPECT_TRUE(MeshQuery::isPointInsideElement(hexes, 0, Point(1.0, 0.5, 0.5)));
    EXPECT_FALSE(MeshQuery::isPointInsideElement(hexes, 0, Point(1.0 + 1e-12, 0.5, 0.5)));
    EXPECT_TRUE(MeshQuery::isElementCutByPlane(hexes, 0, Point(0.5, 0, 0), Point(1, 0, 0)));
    EXPECT_FALSE(MeshQuery::isElementCutByPlane(hexes, 0, Point(1, 0, 0), Point(1, 0, 0)))
        << "touches a face only";
    const auto [lo, hi] = MeshQuery::boundingBox(m);
    EXPECT_EQ(lo(0), 0.0);
    EXPECT_EQ(hi(2), 1.0);
    EXPECT_EQ(MeshQuery::boundaryEdgesWithAttributes(hexes, fem::Array<int>({1})).size(), 4u);

    // The box has a single cell attribute, 1, so the outer faces of the selection are the whole
    // boundary: 6 sides of 4 squares cut into 2 triangles, 48 faces.
    EXPECT_EQ(ostrel::compute_outer_faces(m, [](int a) { return a == 1; }).size(),
              static_cast<size_t>(m.GetNBE()));
    // {} becomes an empty std::function, which throws when it is called.
    EXPECT_THROW(ostrel::compute_outer_faces(m, {}), std::bad_function_call);
    // With no faces to look at, the answer is true even for an attribute the mesh lacks.
    EXPECT_TRUE(ostrel::does_every_face_have_attribute(m, {}, {99}));
    const auto [interior, exterior] = ostrel::split_boundary_faces(m, Marker(Where::Boundary, {1}));
    EXPECT_TRUE(interior.empty());
    EXPECT_EQ(exterior.size(), 8u);
    EXPECT_TRUE(
        ostrel::does_every_face_have_attribute(m, std::vector<int>(exterior.begin(), exterior.end()), {1}));
    EXPECT_FALSE(
        ostrel::does_every_face_have_attribute(m, std::vector<int>(exterior.begin(), exterior.end()), {2}));
}

TEST(MeshUtilities, CellIteratorAndDofExtraction) {
    fem::Mesh m = row();
    std::vector<int> visited;
    const Marker ends(Where::Volume, {3, 1});
    for (int e : MeshIteratorCell(m, ends))
        visited.push_back(m.GetAttribute(e));
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, (std::vector<int>{1, 3}));
    try {
        // The kind of marker is checked on construction, before any cell is visited.
        MeshIteratorCell(m, Marker(Where::Boundary, {1}));
        FAIL();
    } catch (const ApplicationException& e) {
        EXPECT_STREQ(e.what(), "MeshIteratorCell: Marker must be defined on volume elements.");
    }

    const fem::H1_FECollection h1(1, 3);
    fem::FiniteElementSpace vec(&m, &h1, 3);
    // The entry already there shows that the call appends: 1 + 3 components at 8 vertices = 25.
    fem::Array<int> essential({-7});
    DofExtraction::getEssentialTrueDofsVolume(vec, Marker(Where::Volume, {1}), essential);
    EXPECT_EQ(essential.Size(), 1 + 3 * 8);
    // These calls count scalar dofs, 8 per cube and not 24, although the space has three
    // components.
    EXPECT_EQ(DofExtraction::getVolumeDofs(vec, Marker(Where::Volume, {1})).size(), 8u);
    EXPECT_TRUE(DofExtraction::getVolumeDofsComplement(vec, Marker(Where::Volume, {1, 2, 3})).empty());
    // The row has 4 · 2 · 2 = 16 vertices; the four shared by cubes 1 and 2 belong to the volume,
    // so the complement leaves them out.
    EXPECT_EQ(DofExtraction::getVolumeDofsComplement(vec, Marker(Where::Volume, {1})).size(), 16u - 8u);
    EXPECT_THROW(DofExtraction::fixSingleDof(vec, Marker(Where::Volume, {9})), std::runtime_error);

    const fem::ND_FECollection nd(1, 3);
    fem::FiniteElementSpace edges(&m, &nd);
    // A cell may list an edge dof in its negative, sign-flipped form. If that were not decoded, a
    // shared edge could count twice and the set would outgrow GetVSize().
    const auto all = DofExtraction::getVolumeDofs(edges, Marker(Where::Volume, {1, 2, 3}));
    EXPECT_EQ(all.size(), static_cast<size_t>(edges.GetVSize()));
    EXPECT_GE(DofExtraction::fixSingleDof(edges, Marker(Where::Volume, {2})), 0);
    // Encoded dofs (−1−d) name local index d.
    EXPECT_EQ(DofExtraction::localDofsToTrueDofs(edges, {-1, -3, 1}), (std::unordered_set<int>{0, 2, 1}));
    EXPECT_THROW(DofExtraction::localDofsToTrueDofs(edges, {edges.GetVSize()}), std::out_of_range);

    fem::FiniteElementSpace scalar(&m, &h1);
    fem::GridFunction g(&scalar);
    g = -1.0;
    fem::ConstantCoefficient five(5.0);
    // Cube 3 has 8 vertices, including the four it shares with cube 2, so a shared dof is written
    // too.
    DofExtraction::projectCoefficientVolume(scalar, Marker(Where::Volume, {3}), five, g);
    EXPECT_EQ(g.Max(), 5.0);
    int fives = 0;
    for (int i = 0; i < g.Size(); ++i)
        fives += g(i) == 5.0;
    EXPECT_EQ(fives, 8);
}

TEST(MeshUtilities, AttributeTools) {
    fem::Array<int> flags(3);
    flags = 0;
    Tools::setArrayEntriesTo1(flags, {});
    Tools::setArrayEntriesTo1(flags, {2, 2});
    EXPECT_EQ(std::vector<int>(flags.begin(), flags.end()), (std::vector<int>{0, 0, 1}));
    // Entry 0 is written before 5 is found to be out of range, so a caller who catches the
    // exception holds a partly changed array.
    EXPECT_THROW(Tools::setArrayEntriesTo1(flags, {0, 5}), std::out_of_range);
    EXPECT_EQ(flags[0], 1);
    const fem::Mesh m = row();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Tools::printUniqueAttributes(m), (std::set<int>{1, 2, 3}));
    // A mesh without cells still prints the heading and an empty line.
    Tools::printUniqueBoundaryAttributes(fem::Mesh(3, 0, 0, 0, 3));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unique material attributes:\n1 2 3 \nUnique boundary attributes:\n\n");
}

/// A model that records what its validation is given.
struct TopologyProbe : testing_models::TestModel {
    using TestModel::TestModel;
    // The method is const, so it records into mutable fields; without a topology, populated stays
    // false.
    Validation validate(ValidationContext const& context) const override {
        seen = context.topology != nullptr;
        if (context.topology) populated = context.topology->isPopulated(Marker(Where::Volume, {3}));
        return {};
    }
    mutable bool seen = false;
    mutable bool populated = false;
};

TEST(MeshUtilities, ModelValidationReceivesTheTopologyOfTheDomainMesh) {
    ScratchDir dir;
    SimulationWithMesh sim(save(row(), dir, "row.mesh"));
    // The test keeps its own share of the probe to read the fields after initialize().
    auto probe = std::make_shared<TopologyProbe>("electromagnetic.TimeDomainMagneticModel", "probe");
    sim.simulation->getModelManager()->addModel(probe);
    testing::internal::CaptureStdout();
    sim.simulation->getModelManager()->initialize();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(probe->seen);
    EXPECT_TRUE(probe->populated);
}

// A second-order ball: the cells at its surface bulge beyond their vertices. A point in the bulge lies in
// that cell, though the polyhedron of its vertices does not hold it; a plane between the vertices and the
// bulge cuts no edge of the cell (the cut follows the polyhedron, as the coils' hat functions do).
TEST(MeshQuery, ACurvedCellHoldsPointsByItsOwnGeometry) {
    fem::Mesh ball(meshFixture("sphere_o2_msh41.msh"));
    ASSERT_NE(ball.GetNodes(), nullptr);
    int checked = 0;
    for (int e = 0; e < ball.GetNE() && checked < 5; ++e) {
        // The transformation is kept in a local object because it is used again after the plane
        // query below.
        fem::IsoparametricTransformation T;
        ball.GetElementTransformation(e, &T);
        fem::IntegrationRule const& nodes = ball.GetNodes()->FESpace()->GetFE(e)->GetNodes();
        // The node farthest from the centre along its own direction, against the vertices there.
        fem::Vector x;
        int far = -1;
        // Distances are measured from the origin, so the ball has to be centred there.
        double reach = 0.0;
        for (int k = 0; k < nodes.GetNPoints(); ++k) {
            T.Transform(nodes.IntPoint(k), x);
            if (x.Norml2() > reach) {
                reach = x.Norml2();
                far = k;
            }
        }
        // x still holds the last node of the loop, so the farthest one is mapped again.
        T.Transform(nodes.IntPoint(far), x);
        Point const normal(x(0) / reach, x(1) / reach, x(2) / reach);
        fem::Array<int> vertices;
        ball.GetElementVertices(e, vertices);
        double vertexReach = -1e300;
        for (int v : vertices) {
            double const* y = ball.GetVertex(v);
            vertexReach = std::max(vertexReach, y[0] * normal.x + y[1] * normal.y + y[2] * normal.z);
        }
        // If the farthest node is itself a vertex, vertexReach is no less than reach and the cell
        // is skipped.
        if (reach - vertexReach < 1e-3) continue; // no bulge worth the name
        ++checked;
        // With reach 1 and vertexReach 0.96 the plane lies at 0.98, with every vertex on one side
        // of it.
        double const between = 0.5 * (reach + vertexReach);
        Point const origin(between * normal.x, between * normal.y, between * normal.z);
        EXPECT_FALSE(MeshQuery::isElementCutByPlane(ball, e, origin, normal)) << e;
        Point const outside(1.01 * reach * normal.x, 1.01 * reach * normal.y, 1.01 * reach * normal.z);
        // A point just inside the bulge, beyond every vertex along the normal.
        fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(ball.GetElementGeometry(e));
        // The step towards the centre is taken in reference coordinates, so the point stays in the
        // reference cell and its image lies in the curved cell by construction.
        fem::IntegrationPoint inside;
        inside.Set3(0.98 * nodes.IntPoint(far).x + 0.02 * centre.x,
                    0.98 * nodes.IntPoint(far).y + 0.02 * centre.y,
                    0.98 * nodes.IntPoint(far).z + 0.02 * centre.z);
        T.Transform(inside, x);
        Point const held(x(0), x(1), x(2));
        // Without this, the next check could pass for a test against the flat-sided polyhedron as
        // well.
        ASSERT_GT(held.x * normal.x + held.y * normal.y + held.z * normal.z, vertexReach) << e;
        EXPECT_TRUE(MeshQuery::isPointInsideElement(ball, e, held)) << e;
        EXPECT_FALSE(MeshQuery::isPointInsideElement(ball, e, outside)) << e;
    }
    // Keeps the test from passing when too few bulging cells were found.
    EXPECT_EQ(checked, 5);
}

} // namespace
