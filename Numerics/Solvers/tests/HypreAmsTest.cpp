#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Core/Machine/Threads.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Solvers/tests/CurlCurlFixture.hpp"

#include <HYPRE.h>
#include <_hypre_parcsr_ls.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <omp.h>
#include <sstream>
#include <vector>

namespace {

using ostrel::HypreAmsWithAuxiliary;

hypre_AMSData* data(const HypreAmsWithAuxiliary& ams) {
    return reinterpret_cast<hypre_AMSData*>(static_cast<hypre_Solver_struct*>(ams));
}

const char* hypreAmsName(fem::Element::Type t) {
    return t == fem::Element::TETRAHEDRON ? "tetrahedra" : "hexahedra";
}

/// The mass matrix of the ND space, used where only a symmetric positive definite H(curl) matrix
/// is needed.
std::unique_ptr<fem::HypreParMatrix> curlCurlMatrix(fem::FiniteElementSpace& fes) {
    fem::BilinearForm a(&fes);
    a.AddDomainIntegrator(new fem::CurlCurlIntegrator());
    a.AddDomainIntegrator(new fem::VectorFEMassIntegrator());
    a.Assemble();
    a.Finalize();
    return std::make_unique<fem::HypreParMatrix>(a.SpMat());
}

/// Values of the Nédélec interpolation of a constant field.
fem::Vector constantField(fem::FiniteElementSpace& fes, const fem::Vector& c) {
    fem::VectorConstantCoefficient k(c);
    fem::GridFunction g(&fes);
    g.ProjectCoefficient(k);
    return g;
}

/// The Nédélec space of the given order on a mesh, its curl-curl matrix and that matrix's AMS
/// preconditioner, with the label of the case.
struct AmsCase {
    AmsCase(fem::Mesh& mesh, fem::Element::Type type, int order)
        : fec(order, 3), fes(&mesh, &fec), A(curlCurlMatrix(fes)), solver(ostrel::makeAms(fes, *A, false)),
          ams(dynamic_cast<HypreAmsWithAuxiliary&>(*solver)),
          where(std::string(hypreAmsName(type)) + ", order " + std::to_string(order)) {}
    fem::ND_FECollection fec;
    fem::FiniteElementSpace fes;
    std::unique_ptr<fem::HypreParMatrix> A;
    std::shared_ptr<fem::Solver> solver;
    HypreAmsWithAuxiliary& ams;
    std::string where;
};

/// G applied to the constant 1: zero for a discrete gradient.
fem::Vector gradientOfOne(const fem::HypreParMatrix& G) {
    fem::Vector ones(G.Width()), y(G.Height());
    ones = 1.0;
    G.Mult(ones, y);
    return y;
}

/// Pi applied to the vector H1 field that is the constant c everywhere (ordered by vector dimension).
fem::Vector interpolatedConstant(const fem::HypreParMatrix& Pi, const fem::Vector& c) {
    fem::Vector h(Pi.Width()), y(Pi.Height());
    for (int k = 0; k < h.Size(); ++k)
        h(k) = c(k % 3);
    Pi.Mult(h, y);
    return y;
}

// The auxiliary operators are the discrete gradient and the Nédélec interpolation: G maps a
// constant to zero and the vertex coordinate x to the interpolant of (1, 0, 0); Pi maps the vector
// H1 field that is constant c to the interpolant of c, and its components add up to Pi.
TEST(HypreAms, AuxiliaryOperatorsAreTheGradientAndTheInterpolation) {
    for (const fem::Element::Type type : {fem::Element::TETRAHEDRON, fem::Element::HEXAHEDRON}) {
        for (int order = 1; order <= 2; ++order) {
            fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, type);
            AmsCase amsCase(mesh, type, order);
            fem::FiniteElementSpace& fes = amsCase.fes;
            HypreAmsWithAuxiliary& ams = amsCase.ams;
            const std::string& where = amsCase.where;
            EXPECT_EQ(ams.smoother(), 1) << where;
            EXPECT_EQ(hypre_AMSDataCycleType(data(ams)), 13) << where;
            EXPECT_EQ(hypre_AMSDataARelaxType(data(ams)), 2) << where;
            EXPECT_EQ(hypre_AMSDataPoissonBetaAMGRelaxType(data(ams)), 8) << where;
            EXPECT_EQ(hypre_AMSDataDimension(data(ams)), 3) << where;
            EXPECT_EQ(ams.error_mode, 0) << where;
            EXPECT_FALSE(ams.zeroBeta()) << where;

            const fem::HypreParMatrix& G = ams.gradient();
            ASSERT_EQ(G.Height(), fes.GetTrueVSize()) << where;
            EXPECT_LT(gradientOfOne(G).Normlinf(), 1e-12) << where;
            fem::Vector y(G.Height());

            fem::Vector ex(3);
            ex = 0.0;
            ex(0) = 1.0;
            const fem::Vector expected = constantField(fes, ex);
            if (order == 1) {
                EXPECT_EQ(ams.interpolation(), nullptr) << where;
                ASSERT_NE(ams.coordinate(2), nullptr) << where;
                G.Mult(*ams.coordinate(0), y);
                y -= expected;
                EXPECT_LT(y.Normlinf(), 1e-12) << where;
                continue;
            }
            ASSERT_NE(ams.interpolation(), nullptr) << where;
            EXPECT_EQ(ams.coordinate(0), nullptr) << where;
            const fem::HypreParMatrix& Pi = *ams.interpolation();
            fem::Vector c(3);
            c(0) = 0.5, c(1) = -2.0, c(2) = 1.25;
            fem::Vector sum(Pi.Height()), part(Pi.Height());
            y = interpolatedConstant(Pi, c);
            fem::Vector diff = constantField(fes, c);
            diff -= y;
            EXPECT_LT(diff.Normlinf(), 1e-12) << where;
            sum = 0.0;
            for (int i = 0; i < 3; ++i) {
                const fem::HypreParMatrix* Pc = ams.interpolationComponent(i);
                ASSERT_NE(Pc, nullptr) << where;
                fem::Vector s(Pc->Width());
                s = c(i);
                Pc->Mult(s, part);
                sum += part;
            }
            sum -= y;
            EXPECT_LT(sum.Normlinf(), 1e-12) << where;
        }
    }
}

// The lowest-order discrete gradient is built row by row from the edges' vertices: the same rows,
// columns and values, in the same order, as the interpolator's element by element assembly, on straight,
// turned, curved and renumbered meshes of every solid and planar kind, on 1, 2, 3 and 8 threads.
TEST(HypreAms, LowestOrderGradientIsTheAssembledOne) {
    struct Case {
        const char* what;
        std::function<fem::Mesh()> make;
    };
    const std::vector<Case> cases = {
        {"hexahedra", [] { return fem::Mesh::MakeCartesian3D(3, 2, 2, fem::Element::HEXAHEDRON); }},
        {"tetrahedra", [] { return fem::Mesh::MakeCartesian3D(2, 3, 2, fem::Element::TETRAHEDRON); }},
        {"prisms", [] { return fem::Mesh::MakeCartesian3D(2, 2, 3, fem::Element::WEDGE); }},
        {"quadrilaterals",
         [] { return fem::Mesh::MakeCartesian2D(3, 2, fem::Element::QUADRILATERAL, true); }},
        {"triangles", [] { return fem::Mesh::MakeCartesian2D(2, 3, fem::Element::TRIANGLE, true); }},
        {"curved turned hexahedra",
         [] {
             fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, fem::Element::HEXAHEDRON);
             mesh.SetCurvature(2);
             mesh.Transform([](const fem::Vector& x, fem::Vector& y) {
                 y.SetSize(3);
                 y(0) = x(0) + 0.1 * std::sin(3.0 * x(1));
                 y(1) = std::cos(0.4) * x(1) - std::sin(0.4) * x(2);
                 y(2) = std::sin(0.4) * x(1) + std::cos(0.4) * x(2);
             });
             return mesh;
         }},
        {"renumbered tetrahedra",
         [] {
             fem::Mesh mesh = fem::Mesh::MakeCartesian3D(3, 2, 2, fem::Element::TETRAHEDRON);
             fem::Array<int> order(mesh.GetNE());
             for (int e = 0; e < mesh.GetNE(); ++e)
                 order[e] = (7 * e + 3) % mesh.GetNE();
             mesh.ReorderElements(order);
             return mesh;
         }},
    };
    const int threads = omp_get_max_threads();
    const std::int64_t work = ostrel::Threads::set_min_work_per_thread(1);
    for (const Case& c : cases) {
        fem::Mesh mesh = c.make();
        const int dim = mesh.Dimension();
        fem::ND_FECollection nd(1, dim);
        fem::H1_FECollection h1(1, dim, fem::BasisType::GaussLobatto);
        fem::FiniteElementSpace edges(&mesh, &nd), scalar(&mesh, &h1);
        const auto assembled = ostrel::ams_detail::assembleDiscrete(scalar, edges, true, false);
        const fem::SparseMatrix& expected = assembled->SpMat();
        for (int team : {1, 2, 3, 8}) {
            omp_set_num_threads(team);
            const auto built = ostrel::ams_detail::assembleGradient(scalar, edges, false);
            const std::string where = std::string(c.what) + ", " + std::to_string(team) + " threads";
            ASSERT_EQ(built->Height(), expected.Height()) << where;
            ASSERT_EQ(built->Width(), expected.Width()) << where;
            ASSERT_TRUE(std::equal(expected.GetI(), expected.GetI() + expected.Height() + 1, built->GetI()))
                << where;
            const int nnz = expected.NumNonZeroElems();
            EXPECT_TRUE(std::equal(expected.GetJ(), expected.GetJ() + nnz, built->GetJ())) << where;
            EXPECT_TRUE(std::equal(expected.GetData(), expected.GetData() + nnz, built->GetData())) << where;
        }
    }
    omp_set_num_threads(threads);
    ostrel::Threads::set_min_work_per_thread(work);
}

/// The smallest stored entry of M relative to the largest of its row (1 for an empty matrix).
double smallestEntryAgainstItsRow(const fem::HypreParMatrix& M) {
    const auto S = ostrel::toSparseMatrix(M);
    double smallest = 1.0;
    for (int r = 0; r < S->Height(); ++r) {
        double largest = 0.0;
        for (int k = S->GetI()[r]; k < S->GetI()[r + 1]; ++k)
            largest = std::max(largest, std::abs(S->GetData()[k]));
        for (int k = S->GetI()[r]; k < S->GetI()[r + 1]; ++k)
            smallest = std::min(smallest, largest > 0.0 ? std::abs(S->GetData()[k]) / largest : 0.0);
    }
    return smallest;
}

// The interpolation of a basis at points where it vanishes gives round-off rather than zero (a
// barycentric coordinate 1 - x - y - z at a face, say). Such entries are no part of the Nédélec
// interpolation: they would only fill Pi^T A Pi and its AMG cycles with noise. On a turned mesh,
// where no edge is parallel to an axis, every stored entry of Pi and of its components is a real
// one, and Pi still maps constant fields, and G constants and the gradient of a quadratic, exactly.
TEST(HypreAms, InterpolationStoresNoRoundOff) {
    for (const fem::Element::Type type : {fem::Element::TETRAHEDRON, fem::Element::HEXAHEDRON}) {
        for (int order = 1; order <= 3; ++order) {
            fem::Mesh mesh = fem::Mesh::MakeCartesian3D(3, 2, 2, type);
            mesh.Transform([](const fem::Vector& x, fem::Vector& y) {
                const double a = 0.3, b = 0.7; // turns about z, then about x
                const double u = std::cos(a) * x(0) - std::sin(a) * x(1);
                const double v = std::sin(a) * x(0) + std::cos(a) * x(1);
                y.SetSize(3);
                y(0) = u;
                y(1) = std::cos(b) * v - std::sin(b) * x(2);
                y(2) = std::sin(b) * v + std::cos(b) * x(2);
            });
            AmsCase amsCase(mesh, type, order);
            fem::FiniteElementSpace& fes = amsCase.fes;
            HypreAmsWithAuxiliary& ams = amsCase.ams;
            const std::string& where = amsCase.where;

            const fem::HypreParMatrix& G = ams.gradient();
            EXPECT_LT(gradientOfOne(G).Normlinf(), 1e-12) << where;
            if (order == 1) continue;

            const fem::HypreParMatrix& Pi = *ams.interpolation();
            EXPECT_GT(smallestEntryAgainstItsRow(Pi), 1e-14) << where;
            for (int i = 0; i < 3; ++i)
                EXPECT_GT(smallestEntryAgainstItsRow(*ams.interpolationComponent(i)), 1e-14) << where;
            fem::Vector c(3);
            c(0) = 0.5, c(1) = -2.0, c(2) = 1.25;
            fem::Vector diff = constantField(fes, c);
            diff -= interpolatedConstant(Pi, c);
            EXPECT_LT(diff.Normlinf(), 1e-12) << where;
            // The gradient of the quadratic H1 field x^2 - y z is interpolated exactly from order 2 on.
            fem::FunctionCoefficient q([](const fem::Vector& x) { return x(0) * x(0) - x(1) * x(2); });
            fem::H1_FECollection h1(order, 3, fem::BasisType::GaussLobatto);
            fem::FiniteElementSpace scalar(&mesh, &h1);
            fem::GridFunction qh(&scalar);
            qh.ProjectCoefficient(q);
            fem::Vector qt, gq(G.Height());
            qh.GetTrueDofs(qt);
            G.Mult(qt, gq);
            fem::VectorFunctionCoefficient grad(3, [](const fem::Vector& x, fem::Vector& g) {
                g(0) = 2.0 * x(0);
                g(1) = -x(2);
                g(2) = -x(1);
            });
            fem::GridFunction expected(&fes);
            expected.ProjectCoefficient(grad);
            gq -= expected;
            EXPECT_LT(gq.Normlinf(), 1e-12) << where;
        }
    }
}

// A two-dimensional space of order 2 has no z component; order 1 only x and y coordinates.
TEST(HypreAms, PlanarSpacesHaveTwoComponents) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian2D(3, 3, fem::Element::TRIANGLE);
    for (int order = 1; order <= 2; ++order) {
        fem::ND_FECollection fec(order, 2);
        fem::FiniteElementSpace fes(&mesh, &fec);
        auto A = curlCurlMatrix(fes);
        auto solver = ostrel::makeAms(fes, *A, false);
        auto& ams = dynamic_cast<HypreAmsWithAuxiliary&>(*solver);
        EXPECT_EQ(ams.dimension(), 2);
        if (order == 1) {
            EXPECT_NE(ams.coordinate(1), nullptr);
            EXPECT_EQ(ams.coordinate(2), nullptr);
        } else {
            EXPECT_NE(ams.interpolationComponent(1), nullptr);
            EXPECT_EQ(ams.interpolationComponent(2), nullptr);
        }
        fem::Vector b(A->Height()), x(A->Height());
        b = 1.0;
        x = 0.0;
        ams.Mult(b, x);
        EXPECT_GT(x.Norml2(), 0.0);
        EXPECT_TRUE(std::isfinite(x.Norml2()));
    }
}

// zeroBeta reaches HYPRE from the builder and again after SetOperator, which takes the new matrix
// and keeps the auxiliary operators; the builder restores the thread count.
TEST(HypreAms, SetOperatorKeepsZeroBetaAndTheAuxiliaryOperators) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, fem::Element::HEXAHEDRON);
    fem::ND_FECollection fec(1, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    auto A = curlCurlMatrix(fes);
    omp_set_num_threads(3);
    auto solver = ostrel::makeAms(fes, *A, true);
    EXPECT_EQ(omp_get_max_threads(), 3);
    omp_set_num_threads(8);
    auto& ams = dynamic_cast<HypreAmsWithAuxiliary&>(*solver);
    EXPECT_TRUE(ams.zeroBeta());
    EXPECT_EQ(hypre_AMSDataBetaIsZero(data(ams)), 1);
    const fem::HypreParMatrix* G = &ams.gradient();
    auto A2 = curlCurlMatrix(fes);
    *A2 *= 2.0;
    ams.SetOperator(*A2);
    EXPECT_EQ(hypre_AMSDataBetaIsZero(data(ams)), 1);
    EXPECT_EQ(&ams.gradient(), G);
    EXPECT_EQ(ams.error_mode, 0);
    fem::Vector b(A->Height()), x1(A->Height()), x2(A->Height());
    b.Randomize(4);
    x2 = 0.0;
    ams.Mult(b, x2);
    // One cycle on 2A is half the cycle on A.
    ams.SetOperator(*A);
    x1 = 0.0;
    ams.Mult(b, x1);
    x1 *= 0.5;
    x1 -= x2;
    EXPECT_LT(x1.Normlinf(), 1e-10 * x2.Normlinf());
    EXPECT_THROW(ams.SetOperator(fem::IdentityOperator(A->Height())), fem::ErrorException);
}

// A new matrix of the entries AMS was set up for (the next step of a linear transient model, the previous
// matrix gone before the new one is handed over) keeps the set-up in this process: the cycle is that of a
// fresh AMS bit for bit and no set-up runs; a matrix of other entries sets AMS up again (half the cycle on
// 2A). On tetrahedra and hexahedra.
TEST(HypreAms, SetOperatorOfTheSameEntriesKeepsTheSetUpInThisProcess) {
    for (const fem::Element::Type type : {fem::Element::TETRAHEDRON, fem::Element::HEXAHEDRON}) {
        SCOPED_TRACE(hypreAmsName(type));
        fem::Mesh mesh = fem::Mesh::MakeCartesian3D(3, 3, 3, type);
        fem::ND_FECollection fec(1, 3);
        fem::FiniteElementSpace fes(&mesh, &fec);
        auto A = curlCurlMatrix(fes);
        auto solver = ostrel::makeAms(fes, *A, false);
        auto& ams = dynamic_cast<HypreAmsWithAuxiliary&>(*solver);
        ASSERT_EQ(ams.ranksUsed(), 1);
        const int n = A->Height();
        fem::Vector b(n), first(n), kept(n), fresh(n), doubled(n);
        b.Randomize(11);
        first = 0.0;
        ams.Mult(b, first);
        EXPECT_EQ(ams.setups(), 1);

        auto previous = curlCurlMatrix(fes);
        ams.SetOperator(*previous);
        auto next = curlCurlMatrix(fes);
        previous.reset();
        ams.SetOperator(*next);
        A.reset();
        kept = 0.0;
        ams.Mult(b, kept);
        EXPECT_EQ(ams.setups(), 1);
        auto again = ostrel::makeAms(fes, *next, false);
        fresh = 0.0;
        again->Mult(b, fresh);
        kept -= fresh;
        EXPECT_EQ(kept.Normlinf(), 0.0);
        fresh -= first;
        EXPECT_EQ(fresh.Normlinf(), 0.0);

        auto twice = curlCurlMatrix(fes);
        *twice *= 2.0;
        ams.SetOperator(*twice);
        doubled = 0.0;
        ams.Mult(b, doubled);
        EXPECT_EQ(ams.setups(), 2);
        doubled *= 2.0;
        doubled -= first;
        EXPECT_LT(doubled.Normlinf(), 1e-10 * first.Normlinf());
    }
}

struct HypreAmsSolveResult {
    int iterations;
    double curlError;
};

HypreAmsSolveResult solveCurlCurl(fem::Element::Type type, int n, int order, double sigma,
                                  bool condensed = false) {
    ostrel::test::CurlCurlFixture p(type, n, order, sigma, condensed);
    fem::SparseMatrix A;
    fem::Vector X, B;
    p.a.FormLinearSystem(p.ess, p.x, p.b, A, X, B);
    fem::HypreParMatrix H(A);
    fem::FiniteElementSpace& space = condensed ? *p.a.SCFESpace() : p.fes;
    auto ams = ostrel::makeAms(space, H, false);
    fem::HyprePCG pcg(H);
    pcg.SetTol(1e-8);
    pcg.SetMaxIter(200);
    pcg.SetPrintLevel(0);
    pcg.SetPreconditioner(dynamic_cast<fem::HypreSolver&>(*ams));
    fem::HypreParVector HX(X.Size()), HB(B.Size());
    HX = X;
    HB = B;
    pcg.Mult(HB, HX);
    int iterations = 0;
    pcg.GetNumIterations(iterations);
    X = HX;
    p.a.RecoverFEMSolution(X, p.b, p.x);
    return {iterations, p.curlError()};
}

// AMS-preconditioned conjugate gradients on curl curl u + sigma u = f: the curl error falls at rate
// p and the iteration count stays at most 25 and flat over three refinements (at most 4 more on
// the last refinement, where an unpreconditioned count doubles), also when the mass term is almost
// absent. (With
// sigma = 1e-6 the L2 error is dominated by the discrete gradient part of f amplified by 1/sigma,
// a property of the discrete problem, so the rate is measured on the curl.)
void expectRatePAndFlatIterations(fem::Element::Type type) {
    // Coarsest mesh per order (two uniform refinements follow): fine enough that the counts are
    // past the few-interior-dofs regime of the coarsest meshes.
    const int n0[] = {0, 4, 2, type == fem::Element::TETRAHEDRON ? 1 : 2};
    for (int order = 1; order <= 3; ++order) {
        for (const double sigma : {1.0, 1e-6}) {
            std::vector<HypreAmsSolveResult> runs;
            for (int level = 0; level < 3; ++level)
                runs.push_back(solveCurlCurl(type, n0[order] << level, order, sigma));
            std::ostringstream where;
            where << hypreAmsName(type) << ", order " << order << ", sigma " << sigma << ": iterations";
            for (const HypreAmsSolveResult& r : runs)
                where << ' ' << r.iterations;
            where << ", curl errors";
            for (const HypreAmsSolveResult& r : runs)
                where << ' ' << r.curlError;
            const double rate = std::log2(runs[1].curlError / runs[2].curlError);
            EXPECT_GT(rate, order - 0.25) << where.str();
            EXPECT_LT(rate, order + 0.5) << where.str();
            for (const HypreAmsSolveResult& r : runs)
                EXPECT_LE(r.iterations, 25) << where.str();
            EXPECT_LE(runs[2].iterations - runs[1].iterations, 4) << where.str();
        }
    }
}

TEST(HypreAms, PcgOnCurlCurlConvergesAtRatePWithFlatIterationCountsOnTetrahedra) {
    expectRatePAndFlatIterations(fem::Element::TETRAHEDRON);
}

TEST(HypreAms, PcgOnCurlCurlConvergesAtRatePWithFlatIterationCountsOnHexahedra) {
    expectRatePAndFlatIterations(fem::Element::HEXAHEDRON);
}

// On the trace space of a condensed form the AMS is built on the H1 trace space: the condensed
// system converges as fast and to the same solution as the full one.
TEST(HypreAms, CondensedSystemsArePreconditionedOnTheTraceSpace) {
    for (const fem::Element::Type type : {fem::Element::TETRAHEDRON, fem::Element::HEXAHEDRON}) {
        for (int order = 2; order <= 3; ++order) {
            const HypreAmsSolveResult full = solveCurlCurl(type, 2, order, 1.0, false);
            const HypreAmsSolveResult condensed = solveCurlCurl(type, 2, order, 1.0, true);
            const std::string where = std::string(hypreAmsName(type)) + ", order " + std::to_string(order);
            EXPECT_NEAR(condensed.curlError, full.curlError, 1e-6 * full.curlError) << where;
            EXPECT_LE(condensed.iterations, 25) << where;
        }
    }
}

} // namespace
