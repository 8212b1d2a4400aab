// p-multigrid over Nédélec orders: the transfer matrices against exact fields, the Chebyshev and
// Hiptmair smoothers against their formulas and adjoint identities, the V-cycle's set-up checks,
// and the whole solver as the conjugate-gradient preconditioner of curl-curl + mass systems
// (iterations flat under refinement, fewer than AMS on the assembled matrix from order 3).
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"
#include "Core/Weakforms/Multigrid.hpp"

#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace multigrid_test {

namespace {

namespace FI = ostrel::Core::WeakForms::FastIntegrators;
using namespace ostrel::Multigrid;

/// The text of the exception `call` throws, or "" when it throws none.
std::string multigridErrorOf(const std::function<void()>& call) {
    try {
        // Only types derived from std::exception become text here; anything else thrown by `call`
        // leaves this helper and fails the test that used it.
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Builds the unit cube with n cells along each axis and gives it two regions by element centre:
// attribute 1 left of x = 0.5, attribute 2 from there on. With n = 2 the hexahedra have their
// centres at 0.25 and 0.75, so the interface runs along element faces and no element straddles the
// two materials.
fem::Mesh box(int n, fem::Element::Type type = fem::Element::HEXAHEDRON) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, type, 1.0, 1.0, 1.0);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector c(3);
        mesh.GetElementCenter(e, c);
        mesh.SetAttribute(e, c(0) < 0.5 ? 1 : 2);
    }
    // The mesh keeps a separate list of the attributes in use. It has to be rebuilt after the
    // elements were changed one by one, or it would not know about region 2.
    mesh.SetAttributes();
    return mesh;
}

/// max |a − b| / max |b|.
double relativeError(const fem::Vector& a, const fem::Vector& b) {
    fem::Vector d(a);
    d -= b;
    // The floor keeps the quotient defined when b is zero: two zero vectors give 0 and not NaN,
    // and any other a gives a huge value that fails the check.
    return d.Normlinf() / std::max(b.Normlinf(), 1e-300);
}

// Order 3 gives three levels, counted from the lowest order at 0 up to the finest at 2.
// Prolongation k leads from level k to k + 1, so there is one fewer than levels, while a gradient
// exists on each level. The finest space is the caller's own object and not a copy, so `fine` has
// to outlive the hierarchy.
TEST(PMultigridHierarchy, TransfersReproduceExactFields) {
    fem::Mesh mesh = box(2, fem::Element::TETRAHEDRON);
    FeSpaceHCurl fine(&mesh, 3, 3, 1, 0);
    FeSpaceHCurlHierarchy h(mesh, 3, fine);
    ASSERT_EQ(h.coarseSpaces.size(), 2u);
    ASSERT_EQ(h.h1Spaces.size(), 3u);
    ASSERT_EQ(h.prolongations.size(), 2u);
    ASSERT_EQ(h.gradients.size(), 3u);
    EXPECT_EQ(h.space(2), &fine);

    // A field of the lowest order, E = a + b × x, is the same field in every finer space.
    fem::VectorFunctionCoefficient E(3, [](const fem::Vector& x, fem::Vector& v) {
        // Read off from the components, a = (1, −0.3, 0.8) and b = (0.7, 0.5, 0.2): the first one
        // is 1 + b₁z − b₂y = 1 + 0.5z − 0.2y. The lowest-order Nédélec space holds such fields
        // exactly.
        v.SetSize(3);
        v(0) = 1.0 + 0.5 * x(2) - 0.2 * x(1);
        v(1) = -0.3 + 0.2 * x(0) - 0.7 * x(2);
        v(2) = 0.8 + 0.7 * x(1) - 0.5 * x(0);
    });
    // Both levels interpolate E without error, so a difference between the prolongated coarse dofs
    // and the finer interpolant can only come from the transfer matrix.
    for (int k = 0; k + 1 < 3; ++k) {
        fem::GridFunction coarse(h.space(k)), finer(h.space(k + 1));
        coarse.ProjectCoefficient(E);
        finer.ProjectCoefficient(E);
        fem::Vector up(finer.Size());
        h.prolongations[static_cast<std::size_t>(k)]->Mult(coarse, up);
        EXPECT_LE(relativeError(up, finer), 1e-12) << "level " << k;
    }
    // The gradient of a nodal field of the level's order is its exact gradient in H(curl).
    fem::FunctionCoefficient phi([](const fem::Vector& x) { return x(0) * x(1) + 0.5 * x(2) * x(2) - x(0); });
    // ∇(xy + z²/2 − x) = (y − 1, x, z). It is linear, and the Nédélec space of order 2 at level 1
    // already contains all linear fields.
    fem::VectorFunctionCoefficient gradPhi(3, [](const fem::Vector& x, fem::Vector& v) {
        v.SetSize(3);
        v(0) = x(1) - 1.0;
        v(1) = x(0);
        v(2) = x(2);
    });
    // Level 0 is left out because phi is quadratic and the nodal space of order 1 cannot hold it;
    // its interpolant would have another gradient.
    for (int k = 1; k < 3; ++k) {
        fem::GridFunction p(h.h1Space(k)), g(h.space(k));
        p.ProjectCoefficient(phi);
        g.ProjectCoefficient(gradPhi);
        fem::Vector Gp(g.Size());
        h.gradients[static_cast<std::size_t>(k)]->Mult(p, Gp);
        EXPECT_LE(relativeError(Gp, g), 1e-12) << "level " << k;
    }
    // Conforming mesh: the true-dof matrices are identities, built once.
    fem::HypreParMatrix* T = h.trueDofMatrix(1);
    EXPECT_EQ(T, h.trueDofMatrix(1));
    EXPECT_EQ(T->Height(), h.space(1)->GetVSize());
    EXPECT_EQ(T->NNZ(), T->Height());
    EXPECT_EQ(h.h1TrueDofMatrix(2)->Height(), h.h1Space(2)->GetVSize());

    // With p_max = 1 the finest level is also the coarsest. No coarse space and no prolongation
    // are made, but the single level still has its gradient, and level 0 is the caller's space.
    FeSpaceHCurl lowest(&mesh, 1, 3, 1, 0);
    FeSpaceHCurlHierarchy single(mesh, 1, lowest);
    EXPECT_TRUE(single.coarseSpaces.empty());
    EXPECT_TRUE(single.prolongations.empty());
    EXPECT_EQ(single.gradients.size(), 1u);
    EXPECT_EQ(single.space(0), &lowest);
    EXPECT_EQ(multigridErrorOf([&] { FeSpaceHCurlHierarchy bad(mesh, 0, lowest); }),
              "FeSpaceHCurlHierarchy: p_max must be >= 1");
}

/// A small symmetric positive definite tridiagonal matrix with a varying diagonal.
fem::SparseMatrix tridiagonal(int n) {
    // Row i has 2 + 0.1·i on the diagonal and −1 beside it, so the diagonal is at least the sum of
    // its neighbours' sizes, and strictly more in the first row, which makes the matrix definite.
    // As the diagonal varies, scaling by D⁻¹ is not the same as scaling by one constant.
    fem::SparseMatrix A(n, n);
    for (int i = 0; i < n; ++i) {
        A.Add(i, i, 2.0 + 0.1 * i);
        if (i > 0) A.Add(i, i - 1, -1.0);
        if (i + 1 < n) A.Add(i, i + 1, -1.0);
    }
    A.Finalize();
    return A;
}

TEST(ChebyshevSmoother, MatchesItsPolynomial) {
    const int n = 12;
    fem::SparseMatrix A = tridiagonal(n);
    fem::Vector D, b(n), x;
    A.GetDiag(D);
    b.Randomize(1);
    // The bound is handed to the constructor directly, so the formulas below can use the same
    // number.
    const double lambda = 2.7;

    // Degree 1: x = 1.125 · 4/(3λ) · D⁻¹ b.
    Chebyshev4thKindSmoother one(A, D, 1, lambda, Chebyshev4thKindSmoother::optimalBetas(1));
    x.SetSize(n);
    x = 99.0; // ignored
    one.Mult(b, x);
    // For λ = 2.7 the factor in front of D⁻¹ b is 1.125 · 4/8.1 ≈ 0.556, where 1.125 is the single
    // weight that optimalBetas(1) has to supply. The added 1e-300 keeps the tolerance above zero
    // for an entry that is itself zero.
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(x(i), 1.125 * (4.0 / (3.0 * lambda)) * b(i) / D(i), 1e-15 * std::abs(x(i)) + 1e-300);

    // Degree 2 without weights: x = d₀ + d₁ with d₁ = d₀/5 + 12/(5λ) D⁻¹ (b − A d₀).
    Chebyshev4thKindSmoother two(A, D, 2, lambda, {});
    // The empty weight list passed to the constructor means that each correction enters x with
    // weight one.
    two.Mult(b, x);
    fem::Vector d0(n), r(n), expected(n);
    for (int i = 0; i < n; ++i)
        d0(i) = 4.0 / (3.0 * lambda) * b(i) / D(i);
    // Here r holds A d₀ and not yet the residual; the subtraction from b follows inside the loop.
    A.Mult(d0, r);
    for (int i = 0; i < n; ++i) {
        const double d1 = d0(i) / 5.0 + 12.0 / (5.0 * lambda) * (b(i) - r(i)) / D(i);
        expected(i) = d0(i) + d1;
    }
    EXPECT_LE(relativeError(x, expected), 1e-14);
    // For a symmetric A the smoother, a polynomial in D⁻¹A times D⁻¹, is symmetric too, so the
    // transpose has to return the very same bits. d0 is no longer needed and serves as the output.
    two.MultTranspose(b, d0);
    EXPECT_EQ(relativeError(d0, x), 0.0);

    EXPECT_EQ(Chebyshev4thKindSmoother::optimalBetas(16).size(), 16u);
    EXPECT_DOUBLE_EQ(Chebyshev4thKindSmoother::optimalBetas(3)[2], 1.33753125909618);
    // The two orders just outside the accepted range, one on each side.
    for (int bad : {0, 17})
        EXPECT_EQ(multigridErrorOf([&] { Chebyshev4thKindSmoother::optimalBetas(bad); }),
                  "Chebyshev4thKindSmoother::optimalBetas: order must be in [1, 16]");
    // Degree 3 with two weights: the constructor has to notice the mismatch before a missing third
    // weight could be read.
    EXPECT_NE(multigridErrorOf([&] {
                  Chebyshev4thKindSmoother(A, D, 3, lambda, Chebyshev4thKindSmoother::optimalBetas(2));
              }).find("betas must have one weight per polynomial degree"),
              std::string::npos);
}

TEST(ChebyshevSmoother, ReducesTheErrorAndSkipsAZeroSpectrum) {
    const int n = 40;
    fem::SparseMatrix A = tridiagonal(n);
    fem::Vector D;
    A.GetDiag(D);
    auto smoother = HiptmairSmoother::makeChebyshev(A, D, 4, 20, 1.1);
    // x = S b is one smoothing step from zero for A x = b: e = (I − S A) e₀ shrinks in the energy norm.
    fem::Vector exact(n), b(n), x(n), e(n), Ae(n);
    exact.Randomize(4);
    A.Mult(exact, b);
    smoother->Mult(b, x);
    subtract(exact, x, e);
    A.Mult(e, Ae);
    // Starting from zero, the error before the step is `exact` itself, so its energy exact · A
    // exact is the value that e · A e has to stay below.
    fem::Vector Aexact(n);
    A.Mult(exact, Aexact);
    EXPECT_LT(e * Ae, exact * Aexact);

    // A matrix without entries has only the eigenvalue zero, and no step length can be derived
    // from that. The diagonal is given as ones so that D⁻¹ itself stays finite.
    fem::SparseMatrix Z(n, n);
    Z.Finalize();
    fem::Vector ones(n);
    ones = 1.0;
    auto skipped = HiptmairSmoother::makeChebyshev(Z, ones, 3, 10, 1.1);
    EXPECT_FALSE(skipped->active());
    // The old content shows that an inactive smoother writes zero to its output and does not
    // merely leave it alone.
    x = 5.0;
    skipped->Mult(b, x);
    EXPECT_EQ(x.Normlinf(), 0.0);
}

/// Everything a p-multigrid test needs on one box: spaces, backend, builder.
struct MultigridProblem {
    // Declared in order of dependence: the fine space points to the mesh, and the hierarchy uses
    // both. Members are destroyed in reverse, so nothing outlives what it refers to.
    fem::Mesh mesh;
    std::unique_ptr<FeSpaceHCurl> fine;
    std::unique_ptr<FeSpaceHCurlHierarchy> hierarchy;
    fem::Array<int> boundary;

    MultigridProblem(int n, int p, fem::Element::Type type = fem::Element::HEXAHEDRON) : mesh(box(n, type)) {
        fine = std::make_unique<FeSpaceHCurl>(&mesh, p, 3, 1, 0);
        hierarchy = std::make_unique<FeSpaceHCurlHierarchy>(mesh, p, *fine);
        // One marker per boundary attribute, all set to 1: the whole outer surface of the box
        // carries the essential condition.
        boundary.SetSize(mesh.bdr_attributes.Max());
        boundary = 1;
    }
    fem::Array<int> essential(int level) const {
        fem::Array<int> dofs;
        hierarchy->space(level)->GetEssentialTrueDofs(boundary, dofs);
        return dofs;
    }
    // The callback captures `this`, so the problem must stay where it is and stay alive for as
    // long as the builder is used. It is asked for the dofs level by level, as each order has its
    // own numbering.
    MatrixFreeHierarchyBuilder builder() {
        return MatrixFreeHierarchyBuilder(*hierarchy, [this](int level) { return essential(level); });
    }
};

// Entry a belongs to attribute a + 1: region 1 has curl and mass values 1 and 1, region 2 has 2
// and 0.5. A positive mass value in both regions keeps the system definite, which conjugate
// gradients need.
const std::vector<double> kCurl = {1.0, 2.0}, kMass = {1.0, 0.5};

std::shared_ptr<fem::Solver> amsCoarse(FeSpaceHCurlHierarchy& h, fem::HypreParMatrix& A) {
    return ostrel::makeAms(*h.space(0), A, false);
}

// Brackets each test with initialize and finalize of the integrator backend and runs it on two
// threads, putting the old thread count back for later tests of the same process. The hierarchies
// are locals of the test bodies, so they are gone before finalize runs.
class PMultigrid : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = omp_get_max_threads();
        omp_set_num_threads(2);
        FI::initialize("/cpu/self", "");
    }
    void TearDown() override {
        FI::finalize();
        omp_set_num_threads(saved_);
    }

private:
    int saved_ = 1;
};

TEST_F(PMultigrid, LevelOperatorsAndHiptmairSmoother) {
    MultigridProblem pr(2, 3, fem::Element::TETRAHEDRON);
    PMultigridSolver::Hierarchy h = pr.builder().build(kCurl, kMass, TimeStamp(1));
    ASSERT_EQ(h.levelOperators.size(), 3u);
    // With more than one level the lowest is represented by its assembled matrix alone, so its
    // slots for a matrix-free and an auxiliary operator stay empty.
    EXPECT_FALSE(h.levelOperators[0]);
    ASSERT_TRUE(h.coarseMatrix);
    EXPECT_FALSE(h.auxiliaryOperators[0]);
    ASSERT_TRUE(h.auxiliaryOperators[2]);

    // The level operator is Pᵀ A P with the essential rows and columns the identity.
    const fem::Operator& A2 = *h.levelOperators[2];
    // The reference is assembled from the same values on the finest space and then eliminated with
    // the dof list the hierarchy itself reports, so this comparison is about the operator's
    // entries and not about which dofs are constrained.
    FI::MaterialCoefficient nu = FI::MaterialCoefficient::scalarPerAttribute(kCurl);
    FI::MaterialCoefficient sigma = FI::MaterialCoefficient::scalarPerAttribute(kMass);
    auto assembled = FI::hcurlFullAssembleLocal(*pr.hierarchy->space(2), TimeStamp(1), &nu, &sigma, true);
    fem::HypreParMatrix M(*assembled);
    M.EliminateBC(h.essentialTrueDofs[2], fem::Operator::DIAG_ONE);
    fem::Vector x(A2.Width()), y(A2.Height()), yr(A2.Height());
    x.Randomize(8);
    A2.Mult(x, y);
    M.Mult(x, yr);
    EXPECT_LE(relativeError(y, yr), 1e-12);
    // The diagonal is computed without a matrix, yet it must also show the ones on the essential
    // rows, since Chebyshev smoothing divides by it.
    fem::Vector d, dr;
    A2.AssembleDiagonal(d);
    M.GetDiag(dr);
    EXPECT_LE(relativeError(d, dr), 1e-12);

    // Nodal essential dofs: exactly the boundary nodes of the H1 space.
    fem::Array<int> nodal;
    pr.hierarchy->h1Space(2)->GetEssentialTrueDofs(pr.boundary, nodal);
    ASSERT_EQ(h.nodalEssentialTrueDofs[2].Size(), nodal.Size());
    // Compared entry by entry, so the order of the dofs has to agree as well.
    for (int i = 0; i < nodal.Size(); ++i)
        EXPECT_EQ(h.nodalEssentialTrueDofs[2][i], nodal[i]);

    // Hiptmair: Mult and MultTranspose are adjoint, with and without an auxiliary operator.
    for (const fem::Operator* aux : {static_cast<const fem::Operator*>(h.auxiliaryOperators[2].get()),
                                     static_cast<const fem::Operator*>(nullptr)}) {
        HiptmairSmoother S(A2, *pr.hierarchy->gradients[2], h.nodalEssentialTrueDofs[2], 4, 20, 1.1, aux);
        fem::Vector b1(A2.Height()), b2(A2.Height()), s1, s2;
        b1.Randomize(1);
        b2.Randomize(2);
        S.Mult(b1, s1);
        S.MultTranspose(b2, s2);
        // (S b1) · b2 = b1 · (Sᵀ b2) defines the adjoint. A cycle that smooths with one of the
        // pair before the coarse correction and with the other after it is symmetric only if this
        // holds, and conjugate gradients rely on a symmetric preconditioner.
        EXPECT_NEAR(s1 * b2, b1 * s2, 1e-10 * std::abs(s1 * b2)) << (aux ? "aux" : "GᵀAG");
        EXPECT_TRUE(S.edge().active());
        EXPECT_TRUE(S.nodal().active());
    }
    // The gradient of level 1 has one row per dof of the order-2 space, which does not fit the
    // operator of level 2.
    EXPECT_NE(multigridErrorOf([&] {
                  HiptmairSmoother(A2, *pr.hierarchy->gradients[1], fem::Array<int>(), 2, 5, 1.1, nullptr);
              }).find("HiptmairSmoother: A rows must match discrete-gradient rows"),
              std::string::npos);
}

TEST_F(PMultigrid, SetUpChecksAndPlainCoarseSolve) {
    MultigridProblem pr(2, 1);
    auto twice = [](fem::HypreParMatrix& A) -> std::shared_ptr<fem::Solver> {
        // y = 2b: shows that one level is exactly one coarse solve.
        struct Twice : fem::Solver {
            explicit Twice(int n) : fem::Solver(n) {}
            void Mult(const fem::Vector& b, fem::Vector& y) const override {
                y = b;
                y *= 2.0;
            }
            // The base class declares this as pure virtual, so it needs a body although the size
            // given at construction is all that is used.
            void SetOperator(const fem::Operator&) override {}
        };
        return std::make_shared<Twice>(A.Height());
    };
    PMultigridSolver solver(*pr.hierarchy, twice, 3, 1);
    fem::Vector b(pr.fine->GetVSize()), y;
    b.Randomize(3);
    // The solver is constructed without operators; applying it before setHierarchy has to end in
    // an error and not in an access to empty levels.
    EXPECT_EQ(multigridErrorOf([&] { solver.Mult(b, y); }), "PMultigrid::Mult called before setHierarchy");

    PMultigridSolver::Hierarchy h = pr.builder().build(kCurl, kMass, TimeStamp(2));
    ASSERT_TRUE(h.levelOperators[0]); // one level: the constrained order-1 operator
    // The solver takes the hierarchy over, so h must not be used after this line. This is also
    // where the coarse factory is called.
    solver.setHierarchy(std::move(h));
    EXPECT_EQ(solver.Height(), pr.fine->GetVSize());
    y.SetSize(b.Size());
    // A filled output vector shows that the result does not depend on what y held before.
    y = 7.0;
    solver.Mult(b, y);
    fem::Vector expected(b);
    expected *= 2.0;
    // Exact equality is fair here: both sides double the same b, and with a single level no
    // smoothing or transfer adds rounding.
    EXPECT_EQ(relativeError(y, expected), 0.0);

    PMultigridSolver nullCoarse(
        *pr.hierarchy, [](fem::HypreParMatrix&) { return std::shared_ptr<fem::Solver>(); }, 3, 1);
    EXPECT_EQ(
        multigridErrorOf([&] { nullCoarse.setHierarchy(pr.builder().build(kCurl, kMass, TimeStamp(2))); }),
        "PMultigrid::finalizeSetup: coarse_factory returned nullptr");
    PMultigridSolver noMatrix(*pr.hierarchy, twice, 3, 1);
    EXPECT_EQ(multigridErrorOf([&] { noMatrix.setHierarchy(PMultigridSolver::Hierarchy()); }),
              "PMultigridSolver::setHierarchy: null coarse matrix");
    // Both orders lie just outside the 1 to 16 for which weights exist, and the constructor
    // already refuses them.
    for (int order : {0, 17})
        EXPECT_NE(multigridErrorOf([&] { PMultigridSolver(*pr.hierarchy, twice, order, 1); }), "");
    EXPECT_EQ(multigridErrorOf([&] { PMultigridSolver(*pr.hierarchy, twice, 2, 0); }),
              "PMultigrid: cycle_iter must be >= 1");
}

TEST_F(PMultigrid, FormsGiveTheSameLevelsAsPerAttributeValues) {
    MultigridProblem pr(2, 2, fem::Element::TETRAHEDRON);
    fem::Vector nuValues(2), sigmaValues(2);
    // Attribute a + 1 is looked up at index a both in the library's piecewise constant coefficient
    // and in kCurl and kMass, so the two builds describe the same materials.
    for (int a = 0; a < 2; ++a) {
        nuValues(a) = kCurl[static_cast<std::size_t>(a)];
        sigmaValues(a) = kMass[static_cast<std::size_t>(a)];
    }
    fem::PWConstCoefficient nu(nuValues), sigma(sigmaValues);
    CeedFormSpec curl, mass;
    curl.op = ostrel::Core::WeakForms::CeedOperatorKind::CurlCurl;
    // The spec keeps only the address of the coefficient, so nu and sigma have to be alive while
    // the levels are built.
    curl.scalar = &nu;
    curl.coefficientOrder = 0;
    mass.op = ostrel::Core::WeakForms::CeedOperatorKind::Mass;
    mass.scalar = &sigma;
    mass.coefficientOrder = 0;
    MatrixFreeHierarchyBuilder builder = pr.builder();
    PMultigridSolver::Hierarchy fromValues = builder.build(kCurl, kMass, TimeStamp(3));
    PMultigridSolver::Hierarchy fromForms = builder.buildFromForms({curl, mass}, TimeStamp(3));

    fem::Vector x, y1, y2;
    // Index 1 is the finest level of this order-2 hierarchy. Level 0 exists as a matrix only and
    // is compared further down.
    for (const auto* list : {&fromValues.levelOperators, &fromValues.auxiliaryOperators}) {
        const auto& other =
            list == &fromValues.levelOperators ? fromForms.levelOperators : fromForms.auxiliaryOperators;
        const fem::Operator& a = *(*list)[1];
        const fem::Operator& b = *other[1];
        x.SetSize(a.Width());
        x.Randomize(6);
        y1.SetSize(a.Height());
        y2.SetSize(a.Height());
        a.Mult(x, y1);
        b.Mult(x, y2);
        EXPECT_LE(relativeError(y2, y1), 1e-12);
    }
    fem::Vector c(fromValues.coarseMatrix->Width()), z1(c.Size()), z2(c.Size());
    c.Randomize(2);
    fromValues.coarseMatrix->Mult(c, z1);
    fromForms.coarseMatrix->Mult(c, z2);
    EXPECT_LE(relativeError(z2, z1), 1e-12);

    // Without a mass form the auxiliary operators have no terms: they apply zero (or the identity
    // on the nodal essential dofs they do not constrain: none here).
    PMultigridSolver::Hierarchy curlOnly = builder.buildFromForms({curl}, TimeStamp(3));
    const fem::Operator& aux = *curlOnly.auxiliaryOperators[1];
    x.SetSize(aux.Width());
    x = 1.0;
    y1.SetSize(aux.Height());
    aux.Mult(x, y1);
    EXPECT_EQ(y1.Normlinf(), 0.0);
}

/// Solves the order-p box problem by conjugate gradients with p-multigrid; returns the iterations.
int pmgIterations(int n, int p, int cycles = 1, double* error = nullptr) {
    // There are two ways through this function. Without `error` it runs conjugate gradients to
    // convergence and returns the count; with it, it applies the preconditioner once, stores the
    // relative error and returns 0.
    MultigridProblem pr(n, p);
    PMultigridSolver::Hierarchy h = pr.builder().build(kCurl, kMass, TimeStamp(10 + n));
    // Operator and dof list are taken out before h is moved into the solver. The shared pointer
    // keeps the finest operator available for the outer iteration.
    std::shared_ptr<fem::Operator> A = h.levelOperators[static_cast<std::size_t>(p - 1)];
    const fem::Array<int> ess = h.essentialTrueDofs[static_cast<std::size_t>(p - 1)];
    FeSpaceHCurlHierarchy& hierarchy = *pr.hierarchy;
    PMultigridSolver pmg(
        hierarchy, [&](fem::HypreParMatrix& C) { return amsCoarse(hierarchy, C); }, 4, cycles);
    pmg.setHierarchy(std::move(h));

    fem::Vector exact(A->Width()), b(A->Height()), x(A->Width());
    // The fixed seed makes the count repeatable, and amsIterations draws from the same one.
    exact.Randomize(5);
    for (int i = 0; i < ess.Size(); ++i)
        exact(ess[i]) = 0.0;
    A->Mult(exact, b);
    if (error) { // one application of the preconditioner: its error against the exact solution
        pmg.Mult(b, x);
        x -= exact;
        *error = x.Normlinf() / exact.Normlinf();
        return 0;
    }
    fem::CGSolver cg;
    cg.SetOperator(*A);
    cg.SetPreconditioner(pmg);
    cg.SetRelTol(1e-8);
    cg.SetMaxIter(200);
    x = 0.0;
    cg.Mult(b, x);
    EXPECT_TRUE(cg.GetConverged());
    x -= exact;
    // The iteration stops on the residual, which bounds the error only up to the conditioning of
    // A, hence the wider limit here.
    EXPECT_LE(x.Normlinf(), 1e-6 * exact.Normlinf());
    return cg.GetNumIterations();
}

/// The same system assembled, with AMS as the conjugate-gradient preconditioner.
int amsIterations(int n, int p) {
    // Uses the same coefficients, essential dofs, seed and relative tolerance as pmgIterations, so
    // the two counts can be compared. AMS works here on the order-p matrix itself and not on the
    // order-1 level.
    MultigridProblem pr(n, p);
    FI::MaterialCoefficient nu = FI::MaterialCoefficient::scalarPerAttribute(kCurl);
    FI::MaterialCoefficient sigma = FI::MaterialCoefficient::scalarPerAttribute(kMass);
    auto local = FI::hcurlFullAssembleLocal(*pr.fine, TimeStamp(50 + n), &nu, &sigma, true);
    fem::HypreParMatrix A(*local);
    const fem::Array<int> ess = pr.essential(p - 1);
    A.EliminateBC(ess, fem::Operator::DIAG_ONE);
    auto ams = ostrel::makeAms(*pr.fine, A, false);
    fem::Vector exact(A.Width()), b(A.Height()), x(A.Width());
    exact.Randomize(5);
    for (int i = 0; i < ess.Size(); ++i)
        exact(ess[i]) = 0.0;
    A.Mult(exact, b);
    fem::CGSolver cg;
    cg.SetOperator(A);
    cg.SetPreconditioner(*ams);
    cg.SetRelTol(1e-8);
    cg.SetMaxIter(500);
    x = 0.0;
    cg.Mult(b, x);
    EXPECT_TRUE(cg.GetConverged());
    return cg.GetNumIterations();
}

TEST_F(PMultigrid, PreconditionedIterationsStayFlatUnderRefinement) {
    // Going from 2 to 4 cells per axis halves the mesh size. The count may then grow by at most
    // two, and the finer run has a fixed limit of 12 besides.
    for (int p : {2, 3, 4}) {
        const int coarse = pmgIterations(2, p), finer = pmgIterations(4, p);
        SCOPED_TRACE("p=" + std::to_string(p) + ": " + std::to_string(coarse) + " then " +
                     std::to_string(finer));
        EXPECT_LE(finer, coarse + 2);
        EXPECT_LE(finer, 12);
    }
}

TEST_F(PMultigrid, FewerIterationsThanAmsFromOrderThree) {
    // AMS at order 4 is compared on the coarser mesh: its set-up there already costs seconds.
    EXPECT_LT(pmgIterations(4, 3), amsIterations(4, 3));
    EXPECT_LT(pmgIterations(2, 4), amsIterations(2, 4));
}

TEST_F(PMultigrid, LaterCyclesImproveTheIterate) {
    double one = 0.0, three = 0.0;
    // Both calls build the same system with the same right-hand side and differ only in the number
    // of cycles. Three cycles have to cut the error of one by more than half.
    pmgIterations(2, 3, 1, &one);
    pmgIterations(2, 3, 3, &three);
    EXPECT_LT(three, 0.5 * one);
}

} // namespace

} // namespace multigrid_test
