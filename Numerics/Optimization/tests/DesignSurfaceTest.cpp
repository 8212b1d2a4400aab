// The design surface on the top face of the unit cube: directions, parameters, equal controls, the mesh
// being told of every move, and the design gradient against finite differences through the morph.
#include "Numerics/Optimization/BSplineSurface.hpp"
#include "Numerics/Optimization/DesignSurface.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"
#include "Numerics/Optimization/tests/ShapeOptimizationTestSupport.hpp"

#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

using namespace ostrel::Numerics::Optimization;
using shapeopt_test::CubeSimulation;

TEST(DesignSurface, DirectionParametersAndEqualControls) {
    CubeSimulation cube(4);
    auto spline = std::make_shared<BSplineSurface>(4, 4, 3, 3);
    // The direction is given with length 2 to show that the surface keeps a unit copy; otherwise
    // each displacement would be doubled.
    DesignSurface surface(cube.frameworkMesh(), shapeopt_test::top(), spline, {0.0, 0.0, 2.0});
    EXPECT_EQ(surface.direction(), (std::array<double, 3>{0.0, 0.0, 1.0}));
    EXPECT_EQ(surface.numberOfDesignVertices(), 25);
    EXPECT_EQ(surface.numberOfDesignVariables(), 16);
    // Vector equality also fixes the order of the ids, which the morpher relies on when it is
    // built from one list and fed displacements in that order.
    EXPECT_EQ(surface.vertexIds(), cube.boundaryVertices(6));
    // With n = z, e1 = x and e2 = y: u = x and v = y on the unit square.
    for (int k = 0; k < 25; ++k) {
        const auto& p = surface.referencePositions()[k];
        EXPECT_NEAR(surface.parameters()[k][0], p[0], 1e-15);
        EXPECT_NEAR(surface.parameters()[k][1], p[1], 1e-15);
    }
    const auto stamp = cube.frameworkMesh().getTimeStamp().value();
    // Equal controls move every design vertex by the same amount, because the basis functions sum
    // to 1 at each vertex. The result holds three components per design vertex, not per mesh
    // vertex.
    const std::vector<double> d = surface.applyControlDisplacements(std::vector<double>(16, 0.07));
    EXPECT_NE(cube.frameworkMesh().getTimeStamp().value(), stamp);
    for (int k = 0; k < 25; ++k) {
        EXPECT_EQ(d[3 * k], 0.0);
        EXPECT_EQ(d[3 * k + 1], 0.0);
        EXPECT_NEAR(d[3 * k + 2], 0.07, 1e-15);
        EXPECT_NEAR(surface.readMeshVertex(surface.vertexIds()[k])[2], 1.07, 1e-15);
    }
    // Displacements count from the reference positions and not from the current ones. Zero
    // controls after a move by 0.07 therefore bring the surface back exactly, while accumulated
    // moves would leave it at 1.07.
    surface.applyControlDisplacements(std::vector<double>(16, 0.0));
    const std::vector<double> now = surface.currentPositions();
    for (int k = 0; k < 25; ++k)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(now[3 * k + c], surface.referencePositions()[k][c]);
}

TEST(DesignSurface, XDirectionUsesTheYAxisAsFirstInPlaneVector) {
    CubeSimulation cube(2);
    auto spline = std::make_shared<BSplineSurface>(3, 3, 2, 2);
    // Boundary attribute 3 is the face x = 1: e1 = y, e2 = n × e1 = z.
    DesignSurface surface(cube.frameworkMesh(), Marker(Where::Boundary, std::vector<int>{3}), spline,
                          {1.0, 0.0, 0.0});
    // Swapped or reversed in-plane axes would fail here, since u has to follow y and v has to
    // follow z at every vertex of the face.
    for (int k = 0; k < surface.numberOfDesignVertices(); ++k) {
        const auto& p = surface.referencePositions()[k];
        EXPECT_NEAR(surface.parameters()[k][0], p[1], 1e-15);
        EXPECT_NEAR(surface.parameters()[k][1], p[2], 1e-15);
    }
}

TEST(DesignSurface, DesignGradientIsMinusTheDerivativeThroughTheMorph) {
    CubeSimulation cube(3, true);
    auto spline = std::make_shared<BSplineSurface>(3, 3, 2, 2);
    DesignSurface surface(cube.frameworkMesh(), shapeopt_test::top(), spline, {0.0, 0.0, 1.0});
    MeshMorpher morpher(cube.frameworkMesh(), surface.vertexIds(), cube.boundaryVertices(1));
    const int nv = cube.mesh().GetNV();
    // A fixed seed keeps the random weights and controls the same on every run.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    std::vector<double> w(3 * nv), controls(9);
    for (double& v : w)
        v = uni(rng);
    for (double& v : controls)
        v = 0.02 * uni(rng);
    // The functional is the sum of w · x over all vertices, whose derivative with respect to the
    // positions is w itself. Its derivative with respect to the controls then runs through the
    // morph and the spline alone, which is the chain that the design gradient transposes.
    auto functional = [&](const std::vector<double>& c) {
        // Each evaluation starts again from the reference shape, so that the two sides of a
        // difference do not depend on the evaluations before them.
        morpher.reset();
        morpher.morph(surface.applyControlDisplacements(c));
        double sum = 0.0;
        for (int v = 0; v < nv; ++v)
            for (int k = 0; k < 3; ++k)
                sum += w[3 * v + k] * cube.mesh().GetVertex(v)[k];
        return sum;
    };
    // The weights w stand in for the shape stress, which is minus the derivative of the objective;
    // hence the opposite sign in the comparison with the finite difference below.
    const std::vector<double> g = assemble_design_gradient(w, surface.direction(), morpher, surface);
    const double h = 1e-4;
    for (int k = 0; k < 9; ++k) {
        std::vector<double> cp = controls, cm = controls;
        cp[k] += h;
        cm[k] -= h;
        const double fd = (functional(cp) - functional(cm)) / (2 * h);
        EXPECT_NEAR(g[k], -fd, 1e-10) << k;
    }
    // Without any shape stress the gradient has to be exactly zero, with no residue from a solve.
    for (double v :
         assemble_design_gradient(std::vector<double>(3 * nv, 0.0), surface.direction(), morpher, surface))
        EXPECT_EQ(v, 0.0);
}

TEST(DesignSurface, RefusesBadInput) {
    CubeSimulation cube(2);
    auto spline = std::make_shared<BSplineSurface>(3, 3, 2, 2);
    // Neither a zero vector nor one with a NaN component can be scaled to unit length.
    EXPECT_THROW(DesignSurface(cube.frameworkMesh(), shapeopt_test::top(), spline, {0.0, 0.0, 0.0}),
                 std::invalid_argument);
    EXPECT_THROW(DesignSurface(cube.frameworkMesh(), shapeopt_test::top(), spline, {0.0, std::nan(""), 1.0}),
                 std::invalid_argument);
    try {
        DesignSurface(cube.frameworkMesh(), Marker(Where::Boundary, std::vector<int>{42}), spline, {0, 0, 1});
        // Reached only when the constructor accepts the marker. An exception of another type is
        // not caught here and fails the test as well.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DesignSurface: no vertices found on the supplied marker");
    }
    DesignSurface surface(cube.frameworkMesh(), shapeopt_test::top(), spline, {0.0, 0.0, 1.0});
    try {
        // The 3 × 3 net has 9 controls, so 8 values are one short.
        surface.applyControlDisplacements(std::vector<double>(8, 0.1));
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "DesignSurface::applyControlDisplacements: size mismatch");
    }
    EXPECT_EQ(surface.readMeshVertex(surface.vertexIds()[0])[2], 1.0); // nothing moved
    // Two cells per edge give 3³ = 27 vertices with ids 0 to 26, so 27 is the first id out of
    // range.
    EXPECT_THROW(surface.readMeshVertex(27), std::out_of_range);
    EXPECT_THROW(surface.readMeshVertex(-1), std::out_of_range);
    // This morpher is built on the bottom vertices, so it does not belong to the surface on top.
    // The weights have the right size, 3 · 27 = 81, which leaves the vertex mismatch as the reason
    // for the refusal.
    MeshMorpher other(cube.frameworkMesh(), cube.boundaryVertices(1), {});
    EXPECT_THROW(assemble_design_gradient(std::vector<double>(81), {0, 0, 1}, other, surface),
                 std::invalid_argument);
    // Now the vertices match and only the size of the weights is wrong.
    MeshMorpher paired(cube.frameworkMesh(), surface.vertexIds(), {});
    EXPECT_THROW(assemble_design_gradient(std::vector<double>(80), {0, 0, 1}, paired, surface),
                 std::invalid_argument);
    // Refinement changes the vertices of the mesh under the surface, whose ids and reference
    // positions were taken before. Even zero controls of the right count have to be refused then.
    // This step comes last because the surface is unusable afterwards.
    cube.mesh().UniformRefinement();
    EXPECT_THROW(surface.applyControlDisplacements(std::vector<double>(9, 0.0)), std::runtime_error);
}

// A move of the design vertices alone that turns an element at the surface inside out (the top of the
// N = 4 cube lowered by more than a layer) is refused with every vertex and node where it was, on
// hexahedra and tetrahedra; the same controls reach the mesh through the morph, which carries the interior
// along, and controlDisplacements moves nothing.
TEST(DesignSurface, AMoveThatTanglesIsRefusedWithTheMeshUnchanged) {
    for (bool tets : {false, true}) {
        SCOPED_TRACE(tets ? "tetrahedra" : "hexahedra");
        CubeSimulation cube(4, tets);
        auto spline = std::make_shared<BSplineSurface>(3, 3, 2, 2);
        DesignSurface surface(cube.frameworkMesh(), shapeopt_test::top(), spline, {0.0, 0.0, 1.0});
        MeshMorpher morpher(cube.frameworkMesh(), surface.vertexIds(), cube.boundaryVertices(1));
        // A valid move first, so that the mesh is away from the reference. A refusal that put back
        // the reference shape instead of the shape before the call would then be noticed.
        surface.applyControlDisplacements(std::vector<double>(9, 0.05));
        auto vertices = [&] {
            std::vector<double> x;
            for (int v = 0; v < cube.mesh().GetNV(); ++v)
                x.insert(x.end(), cube.mesh().GetVertex(v), cube.mesh().GetVertex(v) + 3);
            return x;
        };
        const std::vector<double> before = vertices();
        // A copy, because GetNodes points to the live node values, which would otherwise be
        // compared with themselves.
        const fem::Vector nodes(*cube.mesh().GetNodes());
        // Layers are 0.25 high, so the top would drop from 1 to 0.6, below the next layer at 0.75.
        const std::vector<double> controls(9, -0.4);
        try {
            surface.applyControlDisplacements(controls);
            ADD_FAILURE() << "no refusal";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 tests for a prefix; the message goes on with the number of the
            // element, which is not fixed here.
            EXPECT_EQ(std::string(e.what()).rfind(
                          "DesignSurface::applyControlDisplacements: the displacement tangles "
                          "the mesh (element ",
                          0),
                      0U)
                << e.what();
        }
        EXPECT_EQ(vertices(), before);
        fem::Vector after(*cube.mesh().GetNodes());
        after -= nodes;
        // Vertices and nodes are separate copies of the geometry, and both have to be restored
        // without rounding error.
        EXPECT_EQ(after.Normlinf(), 0.0);
        const std::vector<double> d = surface.controlDisplacements(controls);
        EXPECT_EQ(vertices(), before);
        morpher.morph(d);
        EXPECT_GT(morpher.minJacobian(), 0.0);
        // 1 − 0.4 = 0.6: the displacement counts from the reference, so the earlier 0.05 leaves no
        // trace.
        EXPECT_NEAR(surface.readMeshVertex(surface.vertexIds()[0])[2], 0.6, 1e-12);
    }
}
