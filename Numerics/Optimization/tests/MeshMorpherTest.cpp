// The graph-Laplace morpher on the unit cube: exact affine extension, the tangle error and the feasible
// scale, the transpose map against the forward map, the geometry seen by a later assembly, and refusals.
#include "Numerics/Optimization/MeshMorpher.hpp"
#include "Numerics/Optimization/tests/ShapeOptimizationTestSupport.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

using ostrel::Numerics::Optimization::MeshMorpher;
using shapeopt_test::CubeSimulation;

namespace {

// Returns the message of a standard exception, or "no error" when f returns normally, so a missing
// error shows up as a text mismatch. Exceptions not derived from std::exception pass through.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// The same displacement for count design vertices, laid out as x, y, z triples in the order of the
// design list.
std::vector<double> uniformDisplacement(size_t count, double dx, double dy, double dz) {
    std::vector<double> d;
    for (size_t i = 0; i < count; ++i)
        d.insert(d.end(), {dx, dy, dz});
    return d;
}

// A snapshot of the vertex positions, with vertex v at entries 3v to 3v + 2. The values are
// copied, so it can be compared after the mesh has moved.
std::vector<double> coordinates(const fem::Mesh& m) {
    std::vector<double> x;
    for (int v = 0; v < m.GetNV(); ++v)
        x.insert(x.end(), m.GetVertex(v), m.GetVertex(v) + 3);
    return x;
}

} // namespace

TEST(MeshMorpher, ExtendsAnAffineDisplacementExactly) {
    CubeSimulation cube(4);
    const std::vector<double> reference = coordinates(cube.mesh());
    MeshMorpher morpher(cube.frameworkMesh(), cube.boundaryVertices(6), cube.boundaryVertices(1));
    // Zero stands for "no morph yet"; a Jacobian is recorded only once a morph has succeeded.
    EXPECT_EQ(morpher.minJacobian(), 0.0);
    const auto design = cube.boundaryVertices(6);
    // The top face, z = 1, rises by 0.1 while the bottom, z = 0, is held. The exact extension is
    // therefore 0.1·z: a vertex at z = 0.5 rises by 0.05.
    morpher.morph(uniformDisplacement(design.size(), 0.0, 0.0, 0.1));
    for (int v = 0; v < cube.mesh().GetNV(); ++v) {
        const double* x = cube.mesh().GetVertex(v);
        // Directions with no displacement must come through without any rounding, hence exact
        // equality for x and y and a tolerance for z only.
        EXPECT_EQ(x[0], reference[3 * v]);
        EXPECT_EQ(x[1], reference[3 * v + 1]);
        EXPECT_NEAR(x[2] - reference[3 * v + 2], 0.1 * reference[3 * v + 2], 1e-12) << v;
    }
    // Each of the 64 cells has volume 1/64 and is stretched by 1.1 in z, which gives 0.0171875.
    EXPECT_NEAR(morpher.minJacobian(), 1.1 / 64.0, 1e-15);
    // A shear with stretch, u = z·(0.03, −0.02, 0.1), is affine too.
    morpher.morph(uniformDisplacement(design.size(), 0.03, -0.02, 0.1));
    for (int v = 0; v < cube.mesh().GetNV(); ++v) {
        const double* x = cube.mesh().GetVertex(v);
        const double z = reference[3 * v + 2];
        EXPECT_NEAR(x[0] - reference[3 * v], 0.03 * z, 1e-12) << v;
        EXPECT_NEAR(x[1] - reference[3 * v + 1], -0.02 * z, 1e-12) << v;
        EXPECT_NEAR(x[2] - z, 0.1 * z, 1e-12) << v;
    }
    // Zero displacements bring back the reference bit for bit.
    morpher.morph(std::vector<double>(3 * design.size(), 0.0));
    EXPECT_EQ(coordinates(cube.mesh()), reference);
}

TEST(MeshMorpher, TangleErrorAndFeasibleScale) {
    CubeSimulation cube(4);
    const std::vector<double> reference = coordinates(cube.mesh());
    const auto design = cube.boundaryVertices(6);
    MeshMorpher morpher(cube.frameworkMesh(), design, cube.boundaryVertices(1));
    // Moves the top from z = 1 to z = −0.5, which turns each cell over: its Jacobian becomes (1 −
    // 1.5)/64 = −0.0078125, the value the message prints with six decimals.
    const std::vector<double> d = uniformDisplacement(design.size(), 0.0, 0.0, -1.5);
    // A refused morph (from the reference and from a morphed shape) leaves vertices, nodes and the recorded
    // min Jacobian bit for bit as they were.
    for (double before : {0.0, 0.1}) {
        morpher.morph(uniformDisplacement(design.size(), 0.0, 0.0, before));
        const std::vector<double> start = coordinates(cube.mesh());
        // A copy of the node values, since the check below subtracts it from the nodes found after
        // the refused morph. The largest absolute difference must be exactly zero.
        const fem::Vector nodes(*cube.mesh().GetNodes());
        const double j = morpher.minJacobian();
        EXPECT_EQ(errorOf([&] { morpher.morph(d); }),
                  "MeshMorpher: mesh tangled — min element Jacobian -0.007812 <= 0 after morph; the "
                  "coordinates before the move are kept");
        EXPECT_EQ(coordinates(cube.mesh()), start);
        fem::Vector after(*cube.mesh().GetNodes());
        after -= nodes;
        EXPECT_EQ(after.Normlinf(), 0.0);
        EXPECT_EQ(morpher.minJacobian(), j);
        // Recomputes the value from the mesh as it stands, so the recorded number and the real
        // geometry are shown to agree after the refusal.
        EXPECT_EQ(morpher.computeMinJacobian(), j);
    }
    morpher.reset();
    // Scaling d by s leaves 1 − 1.5·s of each cell's Jacobian. Keeping at least the share 0.1
    // allows s up to 0.6, and 24 halvings of [0, 1] come within about 6e-8 of it.
    const double s = morpher.maxFeasibleScale(d, 0.1, 24);
    EXPECT_LE(s, 0.6);
    EXPECT_GT(s, 0.6 - 1e-7);
    EXPECT_EQ(coordinates(cube.mesh()), reference);
    // Without any halving the search has only its lower end to return, which is zero. A zero
    // displacement, in the next check, is feasible at full scale and gives 1.
    EXPECT_EQ(morpher.maxFeasibleScale(d, 0.1, 0), 0.0);
    EXPECT_EQ(morpher.maxFeasibleScale(std::vector<double>(d.size(), 0.0), 0.1, 24), 1.0);
    // The tangle check is back on after the bisection.
    EXPECT_THROW(morpher.morph(d), std::runtime_error);
    morpher.reset();
    EXPECT_EQ(coordinates(cube.mesh()), reference);
}

// An interior solve that stops short raises with the reached residual, in morph (coordinates untouched)
// and in the transpose map.
TEST(MeshMorpher, AnUnconvergedInteriorSolveRaises) {
    CubeSimulation cube(4, true);
    const auto design = cube.boundaryVertices(6);
    MeshMorpher morpher(cube.frameworkMesh(), design, cube.boundaryVertices(1));
    // Starts from a morphed shape, so that "unchanged" below means this shape and not the
    // reference.
    morpher.morph(uniformDisplacement(design.size(), 0.0, 0.0, 0.05));
    const std::vector<double> start = coordinates(cube.mesh());
    const double j = morpher.minJacobian();
    // One iteration cannot reach the tolerance of 1e-12 on this mesh, so the next solve has to
    // fail.
    morpher.setMaxIterations(1);
    const std::string error =
        errorOf([&] { morpher.morph(uniformDisplacement(design.size(), 0.0, 0.0, 0.1)); });
    // The residual reached stands in the middle of the message, so only the text before and after
    // it is compared.
    EXPECT_EQ(
        error.rfind("MeshMorpher: the interior Laplace solve did not converge in 1 iterations (relative "
                    "residual ",
                    0),
        0U)
        << error;
    EXPECT_NE(error.find(", asked 1.0e-12); no coordinate was changed"), std::string::npos) << error;
    EXPECT_EQ(coordinates(cube.mesh()), start);
    EXPECT_EQ(morpher.minJacobian(), j);
    // The transpose map needs an interior solve too and must raise under the same limit rather
    // than return an unfinished result.
    EXPECT_THROW(morpher.morphAdjoint(std::vector<double>(static_cast<size_t>(cube.mesh().GetNV()), 1.0)),
                 std::runtime_error);
    // With the limit raised, the same morpher works again, so the failed solves have left nothing
    // behind in it.
    morpher.setMaxIterations(5000);
    morpher.morph(uniformDisplacement(design.size(), 0.0, 0.0, 0.1));
    EXPECT_NEAR(cube.mesh().GetVertex(design[0])[2], 1.1, 1e-12);
}

// For a linear map u = M·d the transpose satisfies Σ w·u = Σ (Mᵀw)·d for any w and d. Random
// vectors test this without forming M.
TEST(MeshMorpher, AdjointIsTheTransposeOfTheMorph) {
    CubeSimulation cube(3, true);
    const auto design = cube.boundaryVertices(6);
    MeshMorpher morpher(cube.frameworkMesh(), design, cube.boundaryVertices(1));
    const std::vector<double> reference = coordinates(cube.mesh());
    // A fixed seed keeps the vectors the same from run to run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    std::vector<double> d(3 * design.size()), w_hat(static_cast<size_t>(cube.mesh().GetNV()));
    // Displacements stay below 0.01, small against the cell size of 1/3, so the morph does not
    // tangle.
    for (double& v : d)
        v = 0.01 * uni(rng);
    for (double& v : w_hat)
        v = uni(rng);
    morpher.morph(d);
    const std::vector<double> r = morpher.morphAdjoint(w_hat);
    // One result r serves x, y and z alike: the morph treats each direction as the same scalar
    // problem, so w_hat holds one weight per vertex and not three.
    for (int c = 0; c < 3; ++c) {
        double lhs = 0.0, rhs = 0.0;
        for (int v = 0; v < cube.mesh().GetNV(); ++v)
            lhs += w_hat[v] * (cube.mesh().GetVertex(v)[c] - reference[3 * v + c]);
        for (size_t i = 0; i < design.size(); ++i)
            rhs += r[i] * d[3 * i + c];
        EXPECT_NEAR(lhs, rhs, 1e-12) << c;
    }
}

TEST(MeshMorpher, LaterAssemblySeesTheMovedGeometry) {
    CubeSimulation cube(3, true);
    const auto design = cube.boundaryVertices(6);
    MeshMorpher morpher(cube.frameworkMesh(), design, cube.boundaryVertices(1));
    fem::H1_FECollection fec(2, 3);
    // Builds the space and the form anew on each call, so the matrix depends on the mesh as it is
    // at that moment. The matrix is copied out because the form ends with the call.
    auto assemble = [&](fem::Mesh& mesh) {
        fem::FiniteElementSpace fes(&mesh, &fec);
        fem::BilinearForm form(&fes);
        form.AddDomainIntegrator(new fem::DiffusionIntegrator);
        // Every entry kept, so that the three matrices share one pattern.
        form.Assemble(0);
        form.Finalize(0);
        return fem::SparseMatrix(form.SpMat());
    };
    const fem::SparseMatrix before = assemble(cube.mesh());
    // The entries start at zero and only x and z are set. The lift 0.1·x·(1 − y) varies over the
    // face, so cells deform differently and a uniform scaling could not pass for the right
    // geometry.
    std::vector<double> d(3 * design.size());
    for (size_t i = 0; i < design.size(); ++i) {
        const double* x = cube.mesh().GetVertex(design[i]);
        d[3 * i + 2] = 0.1 * x[0] * (1.0 - x[1]);
        d[3 * i] = 0.05 * x[1];
    }
    morpher.morph(d);
    const fem::SparseMatrix after = assemble(cube.mesh());
    // The comparison mesh has the same layout but was never touched by the morpher; it gets the
    // moved positions vertex by vertex.
    fem::Mesh fresh = meshtest::box(3, 3, 3, true);
    for (int v = 0; v < fresh.GetNV(); ++v)
        for (int c = 0; c < 3; ++c)
            fresh.GetVertex(v)[c] = cube.mesh().GetVertex(v)[c];
    // Tells the mesh that its coordinates were changed by hand, and has to come after the writes
    // and before the assembly.
    fresh.NodesUpdated();
    const fem::SparseMatrix expected = assemble(fresh);
    // Both size checks must hold before the loop, which reads entry k from all three matrices by
    // the same index.
    ASSERT_EQ(after.NumNonZeroElems(), expected.NumNonZeroElems());
    ASSERT_EQ(before.NumNonZeroElems(), after.NumNonZeroElems());
    double change = 0.0;
    for (int k = 0; k < after.NumNonZeroElems(); ++k) {
        EXPECT_NEAR(after.GetData()[k], expected.GetData()[k], 1e-13) << k;
        change = std::max(change, std::abs(after.GetData()[k] - before.GetData()[k]));
    }
    // Guards against a hollow pass: if the assembly ignored the morph, before and after would be
    // equal and the change zero.
    EXPECT_GT(change, 1e-3);
}

TEST(MeshMorpher, EdgeCases) {
    // One cell: every vertex is a design or an outer vertex.
    CubeSimulation cube(1);
    const auto design = cube.boundaryVertices(6);
    MeshMorpher morpher(cube.frameworkMesh(), design, cube.boundaryVertices(1));
    EXPECT_EQ(morpher.numberOfInteriorVertices(), 0);
    std::vector<double> w_hat(8);
    for (int v = 0; v < 8; ++v)
        w_hat[v] = v + 1.0;
    // With no interior vertices there is nothing to pass on: each design vertex gets its own
    // weight v + 1 back, and the weights of the held vertices drop out.
    const std::vector<double> r = morpher.morphAdjoint(w_hat);
    for (size_t i = 0; i < design.size(); ++i)
        EXPECT_EQ(r[i], w_hat[design[i]]);
    morpher.morph(uniformDisplacement(design.size(), 0.0, 0.0, 0.25));
    EXPECT_DOUBLE_EQ(cube.mesh().GetVertex(design[0])[2], 1.25);
    // A vertex listed as design and outer vertex moves as a design vertex.
    morpher.reset();
    MeshMorpher both(cube.frameworkMesh(), design, {design[0]});
    both.morph(uniformDisplacement(design.size(), 0.0, 0.0, 0.5));
    EXPECT_DOUBLE_EQ(cube.mesh().GetVertex(design[0])[2], 1.5);
}

TEST(MeshMorpher, RefusesBadInput) {
    CubeSimulation cube(2);
    const auto design = cube.boundaryVertices(6);
    MeshMorpher morpher(cube.frameworkMesh(), design, cube.boundaryVertices(1));
    EXPECT_EQ(errorOf([&] { morpher.morph(std::vector<double>(5)); }),
              "MeshMorpher::morph: design_displacements size mismatch");
    EXPECT_EQ(errorOf([&] { morpher.morphAdjoint(std::vector<double>(3)); }),
              "MeshMorpher::morphAdjoint: w_hat size must equal n_vertices");
    std::vector<double> nan_d(3 * design.size(), 0.0);
    // Entry 4 is the y component of the second design vertex; one NaN among zeros is enough for a
    // refusal.
    nan_d[4] = std::nan("");
    EXPECT_THROW(morpher.morph(nan_d), std::invalid_argument);
    // Two cells per side give 3³ = 27 vertices, numbered 0 to 26, so 27 is the first number past
    // the end. The next line does the same below zero, in the outer list.
    EXPECT_THROW(MeshMorpher(cube.frameworkMesh(), {0, 27}, {}), std::out_of_range);
    EXPECT_THROW(MeshMorpher(cube.frameworkMesh(), {}, {-1}), std::out_of_range);
    EXPECT_EQ(errorOf([&] { morpher.writeMesh("/nonexistent-folder/x.mesh"); }),
              "MeshMorpher::writeMesh: cannot open '/nonexistent-folder/x.mesh' for writing");
    morpher.writeMesh(cube.dir.file("written.mesh"));
    EXPECT_EQ(fem::Mesh::LoadFromFile(cube.dir.file("written.mesh")).GetNV(), 27);
    EXPECT_THROW(morpher.setTolerance(0.0), std::invalid_argument);
    EXPECT_THROW(morpher.setMaxIterations(0), std::invalid_argument);
    // A mesh refined after construction is refused, naming both counts.
    cube.mesh().UniformRefinement();
    EXPECT_EQ(errorOf([&] { morpher.reset(); }),
              "MeshMorpher::reset: the mesh changed since the morpher was built (27 vertices and 8 elements "
              "then, 125 and 64 now)");
}

TEST(MeshMorpher, RefusesCurvedMeshes) {
    CubeSimulation cube(2);
    // Second-order nodes lie between the vertices too, so moving the vertices alone would not
    // describe the shape; the constructor refuses such a mesh.
    cube.mesh().SetCurvature(2);
    EXPECT_THROW(MeshMorpher(cube.frameworkMesh(), cube.boundaryVertices(6), {}), std::invalid_argument);
}

TEST(MeshMorpher, FirstOrderNodesFollowTheVertices) {
    CubeSimulation cube(2);
    // Gives the mesh a first-order node function beside its vertex list, so the same positions are
    // held twice and have to move together.
    cube.mesh().EnsureNodes();
    const auto design = cube.boundaryVertices(6);
    MeshMorpher morpher(cube.frameworkMesh(), design, cube.boundaryVertices(1));
    morpher.morph(uniformDisplacement(design.size(), 0.0, 0.0, 0.2));
    EXPECT_NEAR(morpher.minJacobian(), 1.2 / 8.0, 1e-14);
    // Asks the mesh itself for the volume, 1.2/8 = 0.15, so the check does not rest on the
    // morpher's own figure alone.
    EXPECT_NEAR(cube.mesh().GetElementVolume(0), 1.2 / 8.0, 1e-14);
}
