// Manufactured solutions through the forms: definite Maxwell (curl curl u + u = f) with ND, mixed
// Darcy (u + ∇p = 0, div u = f) with RT × L2, and the H(div) projection (div-div + mass) with RT.
// Rates are observed on meshes of n, 2n and 4n cells per direction (see ExpectRate); prisms come
// from a Gmsh extruded mesh refined uniformly.
//
// On simplices of order p >= 2 the interpolant's curl and divergence converge only at p - 1 (see
// the space interpolation tests); the Galerkin solutions here show that the discrete spaces still
// approximate curls and divergences at the full rate p.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/linalg/blockoperator.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"
#include "Fem/tests/integ_vecfe/vecfe_test_util.hpp"

#include <gtest/gtest.h>

namespace fem::test {
namespace {

constexpr double kPi = M_PI;

struct Case {
    Geometry::Type g;
    int p;
    int n0; // coarsest mesh; then 2·n0 and 4·n0
};

std::string Describe(const Case& c) {
    return std::to_string(c.p) + " on " + GeomName(c.g);
}

// Maxwell fields with zero tangential trace on the unit box, so the essential boundary values are
// exact. 3-D: u_i = Π_{j≠i} sin(π x_j), curl curl u = 2π² u. 2-D: u = ((1 + x) sin πy,
// (1 + y) sin πx), curl curl u = π² u + π (cos πx, cos πy).
void MaxwellU(const Vector& x, Vector& u) {
    if (x.Size() == 3) {
        u(0) = std::sin(kPi * x(1)) * std::sin(kPi * x(2));
        u(1) = std::sin(kPi * x(2)) * std::sin(kPi * x(0));
        u(2) = std::sin(kPi * x(0)) * std::sin(kPi * x(1));
    } else {
        u(0) = (1.0 + x(0)) * std::sin(kPi * x(1));
        u(1) = (1.0 + x(1)) * std::sin(kPi * x(0));
    }
}
void MaxwellCurl(const Vector& x, Vector& c) {
    const double cx = std::cos(kPi * x(0)), cy = std::cos(kPi * x(1));
    if (x.Size() == 3) {
        const double cz = std::cos(kPi * x(2));
        c(0) = kPi * std::sin(kPi * x(0)) * (cy - cz);
        c(1) = kPi * std::sin(kPi * x(1)) * (cz - cx);
        c(2) = kPi * std::sin(kPi * x(2)) * (cx - cy);
    } else {
        c(0) = kPi * (cx * (1.0 + x(1)) - cy * (1.0 + x(0)));
    }
}
void MaxwellF(const Vector& x, Vector& f) {
    MaxwellU(x, f);
    if (x.Size() == 3) {
        f *= 1.0 + 2.0 * kPi * kPi;
    } else {
        f *= 1.0 + kPi * kPi;
        f(0) += kPi * std::cos(kPi * x(0));
        f(1) += kPi * std::cos(kPi * x(1));
    }
}

void SolveCG(const SparseMatrix& A, const Vector& B, Vector& X) {
    CGSolver cg;
    DSmoother prec(A);
    cg.SetOperator(A);
    cg.SetPreconditioner(prec);
    cg.SetRelTol(1e-13);
    cg.SetMaxIter(20000);
    cg.Mult(B, X);
    ASSERT_TRUE(cg.GetConverged());
}

FieldErrors SolveMaxwell(Geometry::Type g, int p, int n) {
    const int dim = DimOf(g);
    auto mesh = MakeTestBox(g, {n, 17, 0.05});
    ND_FECollection fec(p, dim);
    FiniteElementSpace fes(mesh.get(), &fec);
    BilinearForm a(&fes);
    a.AddDomainIntegrator(new CurlCurlIntegrator());
    a.AddDomainIntegrator(new VectorFEMassIntegrator());
    a.Assemble();
    a.Finalize();
    VectorFunctionCoefficient f(dim, MaxwellF);
    LinearForm b(&fes);
    b.AddDomainIntegrator(new VectorFEDomainLFIntegrator(f));
    b.Assemble();
    GridFunction x(&fes);
    x = 0.0;
    Array<int> marker(mesh->bdr_attributes.Max()), ess;
    marker = 1;
    fes.GetEssentialTrueDofs(marker, ess);
    SparseMatrix A;
    Vector X, B;
    a.FormLinearSystem(ess, x, b, A, X, B);
    SolveCG(A, B, X);
    a.RecoverFEMSolution(X, b, x);
    return ComputeErrors(x, MaxwellU, MaxwellCurl, 2 * p + 4);
}

// The rate between the two finest meshes must reach the theory less 0.2; the coarsest pair (a
// handful of elements on the coarsest tet meshes) may still be pre-asymptotic and must reach the
// theory less 0.5.
void ExpectRate(double coarse, double fine, double expected, bool finest, const std::string& what) {
    const double slack = finest ? 0.2 : 0.5;
    EXPECT_GT(std::log2(coarse / fine), expected - slack) << what << ": " << coarse << " -> " << fine;
}

void ExpectRates(const std::vector<FieldErrors>& e, double field_rate, double deriv_rate,
                 const std::string& what) {
    for (std::size_t k = 1; k < e.size(); k++) {
        const bool finest = k + 1 == e.size();
        ExpectRate(e[k - 1].field, e[k].field, field_rate, finest, what + ", field");
        ExpectRate(e[k - 1].deriv, e[k].deriv, deriv_rate, finest, what + ", derivative");
    }
}

TEST(VectorFEConvergence, MaxwellFieldAndCurlConvergeAtRateP) {
    const std::vector<Case> cases = {
        {Geometry::TRIANGLE, 1, 4},    {Geometry::TRIANGLE, 2, 2},    {Geometry::TRIANGLE, 3, 2},
        {Geometry::SQUARE, 1, 4},      {Geometry::SQUARE, 2, 2},      {Geometry::SQUARE, 3, 2},
        {Geometry::TETRAHEDRON, 1, 2}, {Geometry::TETRAHEDRON, 2, 1}, {Geometry::CUBE, 1, 2},
        {Geometry::CUBE, 2, 2},        {Geometry::PRISM, 1, 2},       {Geometry::PRISM, 2, 2},
        {Geometry::PRISM, 3, 1},
    };
    for (const Case& c : cases) {
        std::vector<FieldErrors> e;
        for (int n = c.n0; n <= 4 * c.n0; n *= 2)
            e.push_back(SolveMaxwell(c.g, c.p, n));
        ExpectRates(e, c.p, c.p, "Maxwell, ND " + Describe(c));
    }
}

// Darcy: p = Π sin(π x_i) (zero on the boundary, so no boundary term), u = −∇p, f = d π² p.
double DarcyP(const Vector& x) {
    double v = 1.0;
    for (int i = 0; i < x.Size(); i++)
        v *= std::sin(kPi * x(i));
    return v;
}
void DarcyU(const Vector& x, Vector& u) {
    for (int i = 0; i < x.Size(); i++) {
        double v = -kPi * std::cos(kPi * x(i));
        for (int j = 0; j < x.Size(); j++)
            if (j != i) v *= std::sin(kPi * x(j));
        u(i) = v;
    }
}
void DarcyDiv(const Vector& x, Vector& d) {
    d(0) = x.Size() * kPi * kPi * DarcyP(x);
}

struct DarcyErrors {
    FieldErrors u;
    double p = 0.0;
};

DarcyErrors SolveDarcy(Geometry::Type g, int p, int n) {
    const int dim = DimOf(g);
    auto mesh = MakeTestBox(g, {n, 23, 0.05});
    RT_FECollection rt(p - 1, dim);
    L2_FECollection l2(p - 1, dim);
    FiniteElementSpace U(mesh.get(), &rt), P(mesh.get(), &l2);
    BilinearForm m(&U);
    m.AddDomainIntegrator(new VectorFEMassIntegrator());
    m.Assemble();
    m.Finalize();
    MixedBilinearForm bform(&U, &P);
    bform.AddDomainIntegrator(new VectorFEDivergenceIntegrator());
    bform.Assemble();
    bform.Finalize();
    SparseMatrix& M = m.SpMat();
    SparseMatrix& Bm = bform.SpMat();
    std::unique_ptr<SparseMatrix> Bt(Transpose(Bm));
    // Symmetric form: [M, −Bᵀ; −B, 0] [u; p] = [0; −(f, q)].
    Array<int> offsets({0, U.GetVSize(), U.GetVSize() + P.GetVSize()});
    BlockOperator K(offsets);
    K.SetBlock(0, 0, &M);
    K.SetBlock(0, 1, Bt.get(), -1.0);
    K.SetBlock(1, 0, &Bm, -1.0);
    Vector rhs(offsets[2]), sol(offsets[2]);
    rhs = 0.0;
    sol = 0.0;
    FunctionCoefficient f([](const Vector& x) { return x.Size() * kPi * kPi * DarcyP(x); });
    Vector fq = ScalarLoad(P, f, 2 * p + 2);
    for (int i = 0; i < fq.Size(); i++)
        rhs(offsets[1] + i) = -fq(i);
    // Preconditioner: Jacobi of M and of the Schur complement B diag(M)⁻¹ Bᵀ.
    Vector md;
    M.GetDiag(md);
    for (int i = 0; i < md.Size(); i++)
        md(i) = 1.0 / md(i);
    SparseMatrix MinvBt(*Bt);
    MinvBt.ScaleRows(md);
    std::unique_ptr<SparseMatrix> S(Mult(Bm, MinvBt));
    DSmoother Mprec(M), Sprec(*S);
    BlockDiagonalPreconditioner prec(offsets);
    prec.SetDiagonalBlock(0, &Mprec);
    prec.SetDiagonalBlock(1, &Sprec);
    MINRESSolver solver;
    solver.SetOperator(K);
    solver.SetPreconditioner(prec);
    solver.SetRelTol(1e-12);
    solver.SetMaxIter(20000);
    solver.Mult(rhs, sol);
    EXPECT_TRUE(solver.GetConverged()) << "Darcy RT " << p << " on " << GeomName(g) << ", n = " << n;
    GridFunction u(&U), ph(&P);
    for (int i = 0; i < U.GetVSize(); i++)
        u(i) = sol(i);
    for (int i = 0; i < P.GetVSize(); i++)
        ph(i) = sol(offsets[1] + i);
    DarcyErrors err;
    err.u = ComputeErrors(u, DarcyU, DarcyDiv, 2 * p + 4);
    FunctionCoefficient pex(DarcyP);
    err.p = ScalarL2Error(ph, pex, 2 * p + 4);
    return err;
}

TEST(VectorFEConvergence, DarcyVelocityDivergenceAndPressureConvergeAtRateP) {
    const std::vector<Case> cases = {
        {Geometry::TRIANGLE, 1, 4},    {Geometry::TRIANGLE, 2, 2}, {Geometry::TRIANGLE, 3, 2},
        {Geometry::SQUARE, 1, 4},      {Geometry::SQUARE, 2, 2},   {Geometry::SQUARE, 3, 2},
        {Geometry::TETRAHEDRON, 1, 2}, {Geometry::CUBE, 1, 2},     {Geometry::PRISM, 1, 2},
        {Geometry::PRISM, 2, 2},       {Geometry::PRISM, 3, 2},
    };
    for (const Case& c : cases) {
        std::vector<DarcyErrors> e;
        for (int n = c.n0; n <= 4 * c.n0; n *= 2)
            e.push_back(SolveDarcy(c.g, c.p, n));
        std::vector<FieldErrors> u;
        for (const auto& x : e)
            u.push_back(x.u);
        ExpectRates(u, c.p, c.p, "Darcy velocity, RT " + Describe(c));
        for (std::size_t k = 1; k < e.size(); k++)
            ExpectRate(e[k - 1].p, e[k].p, c.p, k + 1 == e.size(), "Darcy pressure, RT " + Describe(c));
    }
}

// H(div) projection of u = ∇φ, φ = Π sin(π x_i): div u = −d π² φ vanishes on the boundary, so
// (div u, div v) + (u, v) = ((1 + d π²) u, v) for every v (natural boundary conditions).
void HdivU(const Vector& x, Vector& u) {
    DarcyU(x, u);
    u *= -1.0;
}
void HdivDiv(const Vector& x, Vector& d) {
    d(0) = -double(x.Size()) * kPi * kPi * DarcyP(x);
}

FieldErrors SolveHdivProjection(Geometry::Type g, int p, int n) {
    const int dim = DimOf(g);
    auto mesh = MakeTestBox(g, {n, 29, 0.05});
    RT_FECollection fec(p - 1, dim);
    FiniteElementSpace fes(mesh.get(), &fec);
    BilinearForm a(&fes);
    a.AddDomainIntegrator(new DivDivIntegrator());
    a.AddDomainIntegrator(new VectorFEMassIntegrator());
    a.Assemble();
    a.Finalize();
    VectorFunctionCoefficient f(dim, [dim](const Vector& x, Vector& v) {
        HdivU(x, v);
        v *= 1.0 + dim * kPi * kPi;
    });
    LinearForm b(&fes);
    b.AddDomainIntegrator(new VectorFEDomainLFIntegrator(f));
    b.Assemble();
    GridFunction x(&fes);
    x = 0.0;
    SolveCG(a.SpMat(), b, x);
    return ComputeErrors(x, HdivU, HdivDiv, 2 * p + 4);
}

TEST(VectorFEConvergence, HdivProjectionDivergenceConvergesAtRatePOnSimplices) {
    const std::vector<Case> cases = {
        {Geometry::TRIANGLE, 1, 4},    {Geometry::TRIANGLE, 2, 2},    {Geometry::TRIANGLE, 3, 2},
        {Geometry::TETRAHEDRON, 1, 2}, {Geometry::TETRAHEDRON, 2, 1},
    };
    for (const Case& c : cases) {
        std::vector<FieldErrors> e;
        for (int n = c.n0; n <= 4 * c.n0; n *= 2)
            e.push_back(SolveHdivProjection(c.g, c.p, n));
        ExpectRates(e, c.p, c.p, "H(div) projection, RT " + Describe(c));
    }
}

} // namespace
} // namespace fem::test
