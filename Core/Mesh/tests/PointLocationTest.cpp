/*
 * Checks point search in a mesh from the bottom up: a tree queried for the boxes that hold a
 * point, the padded boxes of mesh elements, and the locator that turns physical points into
 * elements with reference coordinates. Points reach the locator as columns of a 3-row matrix, and
 * each column gets its own result with a hit count and samples. The locator must be updated with a
 * mesh and a time stamp before it can locate. The last test covers printing a point and its JSON
 * form.
 */
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/Point.hpp"
#include "Core/Mesh/PointLocator.hpp"
#include "Core/Mesh/SpatialSearch.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

using namespace meshtest;
using ostrel::SpatialSearch::Box;
using ostrel::SpatialSearch::BoxTree;

Box cube(double x, double y, double z, double h = 1.0) {
    return Box{{x, y, z}, {x + h, y + h, z + h}};
}

TEST(BoxTree, LeavesOfSixteenAndExactContainment) {
    std::vector<Box> boxes;
    for (int i = 0; i < 17; ++i)
        boxes.push_back(cube(i, 0, 0));
    // Sixteen boxes fit in one leaf, so the tree has a single level; the seventeenth forces a
    // second leaf and a root above both, with the leaves in level 0.
    const BoxTree sixteen(std::span<const Box>(boxes.data(), 16));
    ASSERT_EQ(sixteen.levels.size(), 1u);
    EXPECT_EQ(sixteen.levels[0].size(), 1u);
    const BoxTree seventeen(boxes);
    ASSERT_EQ(seventeen.levels.size(), 2u);
    EXPECT_EQ(seventeen.levels[0].size(), 2u);
    EXPECT_EQ(seventeen.levels[1].size(), 1u);

    // The stale 42 must vanish: a query replaces the contents of the output vector instead of
    // appending to it.
    std::vector<int> out = {42};
    seventeen.query({3.0, 1.0, 0.5}, out); // on the face shared by boxes 2 and 3
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<int>{2, 3}));
    seventeen.query({17.0, 1.0, 1.0}, out); // corner of the last box
    EXPECT_EQ(out, (std::vector<int>{16}));
    // Box 16 ends at x = 17. Its bounds are closed but carry no tolerance, so even 1e-12 beyond
    // them is a miss.
    seventeen.query({17.0 + 1e-12, 0.5, 0.5}, out);
    EXPECT_TRUE(out.empty());

    const BoxTree empty{std::span<const Box>()};
    out = {1, 2};
    empty.query({0, 0, 0}, out);
    EXPECT_TRUE(out.empty());

    // Equal centres, many boxes: every box holding the point is found, each once.
    std::vector<Box> nested;
    for (int i = 0; i < 100; ++i)
        nested.push_back(Box{{-1.0 - i, -1.0, -1.0}, {1.0 + i, 1.0, 1.0}});
    const BoxTree tree(nested);
    // Box i reaches up to x = 1 + i, so 50.5 lies in boxes 50 to 99, which makes 50 hits; box 49
    // stops at 50.
    tree.query({50.5, 0, 0}, out);
    EXPECT_EQ(out.size(), 50u);
}

TEST(ElementBoxes, StraightCurvedAndPlanarElements) {
    fem::Mesh tet(3, 4, 1, 0, 3);
    for (auto p : {std::array<double, 3>{0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0, 0, 4}})
        tet.AddVertex(p.data());
    tet.AddTet(0, 1, 2, 3);
    tet.FinalizeTopology(true);
    tet.Finalize(false, true);
    // The margin is an absolute length added on both sides of each axis: the extents 2, 3 and 4
    // all grow by the same 0.5 at either end.
    auto boxes = ostrel::SpatialSearch::elementBoxes(tet, 0.5);
    EXPECT_EQ(boxes[0].min, (std::array<double, 3>{-0.5, -0.5, -0.5}));
    EXPECT_EQ(boxes[0].max, (std::array<double, 3>{2.5, 3.5, 4.5}));

    // A quadratic square whose top edge bulges: the box holds the curve's extreme (1.25 at the middle
    // for a midpoint node at 1.125... the Bernstein control point lies at 1.25).
    fem::Mesh square = fem::Mesh::MakeCartesian2D(1, 1, fem::Element::QUADRILATERAL);
    square.SetCurvature(2);
    fem::GridFunction& nodes = *square.GetNodes();
    fem::Array<int> vdofs;
    nodes.FESpace()->GetElementVDofs(0, vdofs);
    const fem::FiniteElement* fe = nodes.FESpace()->GetFE(0);
    const int nd = fe->GetDof();
    double top = 0.0;
    for (int i = 0; i < nd; ++i) {
        const fem::IntegrationPoint& ip = fe->GetNodes().IntPoint(i);
        if (ip.y == 1.0 && ip.x == 0.5) {
            // The element's dofs list the x components of its nodes first and then the y
            // components, so the offset nd selects the y coordinate of node i.
            nodes(vdofs[nd + i]) = 1.125;
            top = 1.125;
        }
    }
    // Stops here if no node sat at the middle of the top edge, since the box check below would
    // then run on an unchanged square.
    ASSERT_EQ(top, 1.125);
    square.NodesUpdated();
    boxes = ostrel::SpatialSearch::elementBoxes(square, 0.0);
    // With end values of 1, the middle value 1.125 = 0.25 + c / 2 + 0.25 gives the control value c
    // = 1.25. The box bounds the control points, so it is larger than the curve, which peaks at
    // 1.125.
    EXPECT_NEAR(boxes[0].max[1], 1.25, 1e-12) << "control point of the bulging edge";
    EXPECT_EQ(boxes[0].min[2], 0.0);
    EXPECT_EQ(boxes[0].max[2], 0.0);
}

fem::DenseMatrix columns(const std::vector<std::array<double, 3>>& points) {
    fem::DenseMatrix m(3, static_cast<int>(points.size()));
    for (size_t j = 0; j < points.size(); ++j)
        for (int i = 0; i < 3; ++i)
            m(i, static_cast<int>(j)) = points[j][i];
    return m;
}

TEST(PointLocator, FacesNearPointsAndRebuilds) {
    ScratchDir dir;
    const std::string path = save(box(2, 2, 2), dir, "box.mesh");
    testing::internal::CaptureStdout();
    Mesh mesh(path, {}, {}, {}, MeshOrdering::NONE, Partitioning::Balanced);
    testing::internal::GetCapturedStdout();
    ostrel::PointLocator* locator = mesh.getPointLocator();
    EXPECT_EQ(locator, mesh.getPointLocator());
    try {
        locator->locate(columns({{0.1, 0.1, 0.1}}));
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "PointLocator::locate(): update() must be called first.");
    }
    const auto id = locator->update(*mesh.getParMesh(), mesh.getTimeStamp());
    // An unchanged time stamp returns the same id; the modified mesh at the end of the test must
    // yield a larger one.
    EXPECT_EQ(locator->update(*mesh.getParMesh(), mesh.getTimeStamp()), id);

    // A point on the face between two cells (x = 0.5, away from every other face); a point just outside
    // the box (within 1e-6 of the element box diagonal); one far away.
    const auto found = locator->locate(columns({{0.5, 0.2, 0.7}, {1.0 + 1e-7, 0.3, 0.3}, {1.5, 0.5, 0.5}}));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].count, 2);
    ASSERT_EQ(found[0].samples.size(), 2u);
    // Each sample is mapped back through its own element, so both neighbours must reproduce the
    // queried position and not merely be counted.
    for (const auto& s : found[0].samples) {
        fem::ElementTransformation* T = mesh.getParMesh()->GetElementTransformation(s.element);
        fem::Vector x;
        T->Transform(s.ip, x);
        EXPECT_NEAR(x(0), 0.5, 1e-12);
        EXPECT_NEAR(x(1), 0.2, 1e-12);
        EXPECT_NEAR(x(2), 0.7, 1e-12);
    }
    EXPECT_GE(found[1].count, 1) << "near point";
    EXPECT_EQ(found[2].count, 0);
    EXPECT_TRUE(found[2].samples.empty());
    EXPECT_TRUE(locator->locate(fem::DenseMatrix(3, 0)).empty());

    // Random interior points are found with their images.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.01, 0.99);
    std::vector<std::array<double, 3>> pts;
    for (int i = 0; i < 50; ++i)
        pts.push_back({u(rng), u(rng), u(rng)});
    for (const auto& loc : locator->locate(columns(pts)))
        EXPECT_GE(loc.count, 1);

    mesh.markModified();
    EXPECT_GT(locator->update(*mesh.getParMesh(), mesh.getTimeStamp()), id);
}

TEST(PointLocator, PlanarMeshReadsTwoRows) {
    fem::Mesh square = fem::Mesh::MakeCartesian2D(2, 2, fem::Element::TRIANGLE);
    ostrel::PointLocator locator;
    locator.update(square, TimeStamp::next());
    // Cells are 0.5 wide, so the point sits at (0.5, 0.2) of its cell, off both diagonals and
    // therefore inside one triangle whichever way the cell is split.
    const auto found = locator.locate(columns({{0.25, 0.6, 99.0}}));
    EXPECT_EQ(found[0].count, 1) << "the third row is not read";
}

TEST(Point, PrintAndPersist) {
    std::ostringstream out;
    out << Point(1, 2, 3) << ' ' << Point(0.5, -1e-7, 1234567);
    // The default stream precision keeps six significant digits, which rounds 1234567 to
    // 1.23457e+06.
    EXPECT_EQ(out.str(), "(1, 2, 3) (0.5, -1e-07, 1.23457e+06)");
    Properties saved;
    Point(1.5, 2, -3).save(saved);
    EXPECT_EQ(saved.getJson().dump(), R"({"X":1.5,"Y":2.0,"Z":-3.0})");
    const Point restored(Properties(nlohmann::json::parse(R"({"X": 1, "Y": 2, "Z": 3})")));
    EXPECT_EQ(restored.x, 1.0);
    EXPECT_EQ(restored.z, 3.0);
    // A missing key must throw and also be named on stderr, so the capture starts before the
    // constructor runs.
    testing::internal::CaptureStderr();
    EXPECT_ANY_THROW(Point(Properties(nlohmann::json::parse(R"({"X": 1, "Z": 3})"))));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\"Y\""), std::string::npos);
    EXPECT_THROW(Point(Properties(nlohmann::json::parse(R"({"X": "one", "Y": 2, "Z": 3})"))),
                 nlohmann::json::type_error);
}

} // namespace
