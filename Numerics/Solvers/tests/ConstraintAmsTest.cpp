/*
 * Tests AMS preconditioning of curl-curl problems, with and without ties between opposite faces.
 * For a periodic problem the dof pairs become a projection, the matrix and right-hand side are
 * reduced to the compact system, PCG solves it, and the result is lifted back to the full space to
 * measure its error. The second test follows the H1 partner spaces that the solver caches: the
 * scalar one has to exist before the vector one, and invalidate() drops both.
 */
#include "Numerics/Solvers/ConstraintAmsSolver.hpp"

#include "Core/Mesh/Marker.hpp"
#include "Numerics/Solvers/tests/CurlCurlFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace {

using ostrel::ConstraintAmsSolver;
using ostrel::ConstraintProjection;
using ostrel::DofPair;
using ostrel::test::CurlCurlBoundary;
using ostrel::test::CurlCurlFixture;

/// A condition that ties the face x = 1 to the face x = 0.
struct PeriodicInX {
    // The space is an argument, so one condition can be asked for pairs on different spaces. This
    // type and NoTies share no base class; having this member is what they have in common.
    std::vector<DofPair> dofPairs(const fem::FiniteElementSpace& space) const {
        return ostrel::make_dof_pairs(space, Marker(Where::Boundary, {5}), Marker(Where::Boundary, {3}),
                                      ostrel::test::unitShiftX());
    }
};

/// A condition without pairs.
struct NoTies {
    std::vector<DofPair> dofPairs(const fem::FiniteElementSpace&) const { return {}; }
};

const char* name(fem::Element::Type t) {
    return t == fem::Element::TETRAHEDRON ? "tetrahedra" : "hexahedra";
}

// The outcome of one periodic solve: PCG iterations on the compact system, and the curl error
// after lifting to the full space.
struct SolveResult {
    int iterations;
    double curlError;
};

// On entry x is the starting guess, and on return it holds the solution. The vectors are copied
// into Hypre ones for the solve and the result is copied back.
int pcgIterations(const fem::HypreParMatrix& A, fem::HypreSolver& preconditioner, const fem::Vector& b,
                  fem::Vector& x) {
    fem::HyprePCG pcg(A);
    pcg.SetTol(1e-8);
    pcg.SetMaxIter(200);
    pcg.SetPreconditioner(preconditioner);
    fem::HypreParVector hb(b.Size()), hx(x.Size());
    hb = b;
    hx = x;
    pcg.Mult(hb, hx);
    x = hx;
    int iterations = 0;
    pcg.GetNumIterations(iterations);
    return iterations;
}

/// The periodic problem reduced to the compact system and preconditioned by the reduced AMS.
SolveResult solvePeriodic(fem::Element::Type type, int n, int order) {
    CurlCurlFixture p(type, n, order, 1.0, false, CurlCurlBoundary::PeriodicX);
    fem::SparseMatrix As;
    fem::Vector X, B;
    p.a.FormLinearSystem(p.ess, p.x, p.b, As, X, B);
    const fem::HypreParMatrix A(As);
    const ConstraintProjection nd(PeriodicInX{}.dofPairs(p.fes), p.fes);
    // The essential conditions were eliminated when As was formed, so the reduced matrix carries
    // both those and the periodic ties.
    std::unique_ptr<fem::HypreParMatrix> Ar(nd.reduceCompact(A));
    fem::HypreParVector HB(B.Size()), rc(nd.getCompactSize());
    HB = B;
    // The right-hand side goes through the same projection as the matrix, so both have the compact
    // size.
    nd.restrictCompact(HB, rc);

    ConstraintAmsSolver solver(p.fes, order);
    // The scalar partner gets the same condition as the edge space. The gradient of a periodic
    // potential is periodic, so the reduced gradient needs the ties on both sides.
    const std::vector<std::shared_ptr<PeriodicInX>> conditions{std::make_shared<PeriodicInX>()};
    const auto h1 = solver.getOrBuildH1Partner(conditions);
    auto ams = solver.buildReducedAms(*Ar, A, nd, *h1);
    fem::Vector xc(nd.getCompactSize());
    xc = 0.0;
    const int iterations = pcgIterations(*Ar, *ams, rc, xc);
    // Lifting comes first because RecoverFEMSolution works with the full system's vector, not the
    // compact one.
    nd.liftCompact(xc, X);
    p.a.RecoverFEMSolution(X, p.b, p.x);
    return {iterations, p.curlError()};
}

// Gives the baseline count for the same element type, size and order without ties. The solution is
// discarded.
int unconstrainedIterations(fem::Element::Type type, int n, int order) {
    CurlCurlFixture p(type, n, order, 1.0);
    fem::SparseMatrix As;
    fem::Vector X, B;
    p.a.FormLinearSystem(p.ess, p.x, p.b, As, X, B);
    const fem::HypreParMatrix A(As);
    ConstraintAmsSolver solver(p.fes, order);
    auto ams = solver.buildUnconstrainedAms(const_cast<fem::HypreParMatrix&>(A), false);
    return pcgIterations(A, dynamic_cast<fem::HypreSolver&>(*ams), B, X);
}

// curl curl u + u = f, periodic in x through make_dof_pairs and the compact projection: the curl
// error falls at rate p, and AMS on the reduced system needs at most 1.5 times the iterations of
// the unconstrained problem on the same mesh.
TEST(ConstraintAms, PeriodicCurlCurlKeepsItsRateAndIterationCounts) {
    for (const fem::Element::Type type : {fem::Element::TETRAHEDRON, fem::Element::HEXAHEDRON}) {
        for (int order = 1; order <= 2; ++order) {
            // Three doublings give sizes 4, 8, 16 for order 1 and 2, 4, 8 for order 2, where the
            // smaller meshes offset the larger number of dofs per element.
            const int n0 = order == 1 ? 4 : 2;
            std::vector<SolveResult> runs;
            std::ostringstream where;
            where << name(type) << ", order " << order << ": iterations";
            for (int level = 0; level < 3; ++level) {
                runs.push_back(solvePeriodic(type, n0 << level, order));
                const int plain = unconstrainedIterations(type, n0 << level, order);
                where << ' ' << runs.back().iterations << " (unconstrained " << plain << ')';
                // The factor 1.5 is kept in integers. With 11 unconstrained iterations, 16 pass
                // (32 <= 33) and 17 fail (34 > 33).
                EXPECT_LE(2 * runs.back().iterations, 3 * plain) << where.str();
            }
            where << ", curl errors";
            for (const SolveResult& r : runs)
                where << ' ' << r.curlError;
            // Only the two finest levels count. Each level halves the mesh size, so errors of 0.04
            // and 0.02 give a rate of 1, inside the order 1 window of 0.75 to 1.5.
            const double rate = std::log2(runs[1].curlError / runs[2].curlError);
            EXPECT_GT(rate, order - 0.25) << where.str();
            EXPECT_LT(rate, order + 0.5) << where.str();
        }
    }
}

// Without pairs the reduced gradient is the plain one; the vector partner is built once, reused and
// rebuilt after invalidate; asking for it before the scalar partner is refused.
TEST(ConstraintAms, PartnersAreCachedUntilInvalidated) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, fem::Element::HEXAHEDRON);
    fem::ND_FECollection fec(2, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    CurlCurlFixture p(fem::Element::HEXAHEDRON, 2, 2, 1.0);
    fem::SparseMatrix As;
    fem::Vector X, B;
    p.a.FormLinearSystem(p.ess, p.x, p.b, As, X, B);
    const fem::HypreParMatrix A(As);

    ConstraintAmsSolver solver(p.fes, 2);
    try {
        solver.getOrBuildVectorH1Partner(3);
        ADD_FAILURE() << "a vector partner without a scalar one";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "ConstraintAmsSolver: getOrBuildVectorH1Partner called before the scalar H1 partner exists");
    }
    const std::vector<std::shared_ptr<NoTies>> none{std::make_shared<NoTies>()};
    const auto h1 = solver.getOrBuildH1Partner(none);
    EXPECT_EQ(solver.getOrBuildH1Partner(none), h1);
    // With no pairs nothing is eliminated, so the compact size is that of the whole scalar space.
    EXPECT_EQ(h1->getCompactSize(), solver.scalarSpace()->GetTrueVSize());
    const ConstraintProjection nd({}, p.fes);
    std::unique_ptr<fem::HypreParMatrix> Ar(nd.reduceCompact(A));
    auto reduced = solver.buildReducedAms(*Ar, A, nd, *h1);
    // Fetched before the second buildReducedAms, so the comparison after it shows that building
    // another preconditioner leaves the cached partner in place.
    const ConstraintProjection* vector = solver.getOrBuildVectorH1Partner(3);
    ASSERT_NE(vector, nullptr);
    EXPECT_EQ(solver.vectorSpace()->GetVDim(), 3);
    auto again = solver.buildReducedAms(*Ar, A, nd, *h1);
    EXPECT_EQ(solver.getOrBuildVectorH1Partner(3), vector);

    auto plain = solver.buildUnconstrainedAms(const_cast<fem::HypreParMatrix&>(A), false);
    const auto G = ostrel::toSparseMatrix(dynamic_cast<ostrel::HypreAmsWithAuxiliary&>(*plain).gradient());
    const auto Gr = ostrel::toSparseMatrix(reduced->gradient());
    ASSERT_EQ(G->Height(), Gr->Height());
    ASSERT_EQ(G->Width(), Gr->Width());
    // The two gradients are compared by their action on one random vector, which does not depend
    // on how either matrix stores its entries.
    fem::Vector v(G->Width()), a(G->Height()), b(G->Height());
    v.Randomize(7);
    G->Mult(v, a);
    Gr->Mult(v, b);
    b -= a;
    EXPECT_LT(b.Normlinf(), 1e-12);
    EXPECT_EQ(reduced->interpolationComponent(0), nullptr); // the vector-Pi cycle

    // This returns the solver to its starting state, so the vector partner is refused again until
    // a scalar one is built.
    solver.invalidate();
    EXPECT_EQ(solver.scalarSpace(), nullptr);
    EXPECT_EQ(solver.vectorSpace(), nullptr);
    EXPECT_THROW(solver.getOrBuildVectorH1Partner(3), std::runtime_error);
    const auto rebuilt = solver.getOrBuildH1Partner(none);
    EXPECT_NE(rebuilt, nullptr);
    EXPECT_NE(rebuilt, h1);
}

} // namespace
