// The assembled DG Maxwell operator B = curl + interior flux (+ conductor wall, + absorbing faces) as
// a whole: its discrete energy identity against every term computed independently by face
// quadrature, its consistency with a plane wave at rate p, and the spectrum of the upwind cavity.
#include "Core/Weakforms/DGMaxwellAbsorbingBoundaryIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPecBoundaryIntegrator.hpp"
#include "Core/Weakforms/tests/DGMaxwellTestSupport.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_dg.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/linalg/complex_operator.hpp"
#include "Numerics/Direct/MUMPSSolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace dgmaxwelltest;
using namespace ostrel::Core::WeakForms;
namespace dgm = ostrel::Core::WeakForms::dgmaxwell;

// The six field components of x at point ip of element e.
void fieldAt(const fem::FiniteElementSpace& fes, const fem::Vector& x, int e, const fem::IntegrationPoint& ip,
             double u[6]) {
    const fem::FiniteElement& fe = *fes.GetFE(e);
    const int nd = fe.GetDof();
    fem::Vector shape(nd), xe;
    fe.CalcShape(ip, shape);
    fem::Array<int> vdofs;
    fes.GetElementVDofs(e, vdofs);
    x.GetSubVector(vdofs, xe);
    for (int c = 0; c < 6; c++) {
        u[c] = 0.0;
        for (int d = 0; d < nd; d++)
            u[c] += shape(d) * xe(d + nd * c);
    }
}

// |vₜ|² for the unit normal n.
double tangential2(const double n[3], const double* v) {
    const double nv = n[0] * v[0] + n[1] * v[1] + n[2] * v[2];
    return v[0] * v[0] + v[1] * v[1] + v[2] * v[2] - nv * nv;
}

struct Terms {
    double poynting = 0.0, interior = 0.0, wall = 0.0, absorbing = 0.0, scale = 0.0;
    double total() const { return poynting + interior + wall + absorbing; }
};

// The terms of xᵀBx by face quadrature: −∫ n·(E×H) on boundary faces in neither set, −½∫ α(Y|[E]ₜ|² +
// Z|[H]ₜ|²) on interior faces, −∫ Y|Eₜ|² on the wall, −½∫ (Y|Eₜ|² + Z|Hₜ|²) on absorbing faces.
Terms energyTerms(fem::FiniteElementSpace& fes, const fem::Vector& x, double alpha, fem::Coefficient& Y,
                  fem::Coefficient& Z, const dgm::FaceSet& wall, const dgm::FaceSet& absorbing) {
    fem::Mesh& mesh = *fes.GetMesh();
    Terms t;
    const int p = fes.GetFE(0)->GetOrder();
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        fem::FaceElementTransformations& T = *mesh.GetFaceElementTransformations(f);
        const fem::IntegrationRule& ir = fem::DGTraceIntegrator::GetRule(fem::Geometry::SQUARE, p, T);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            T.SetAllIntPoints(&ir.IntPoint(q));
            double n[3], u0[6];
            dgm::UnitNormal(T, n);
            const double w = ir.IntPoint(q).weight * T.Weight();
            fieldAt(fes, x, T.Elem1No, T.GetElement1IntPoint(), u0);
            double y = Y.Eval(*T.Elem1, T.GetElement1IntPoint()),
                   z = Z.Eval(*T.Elem1, T.GetElement1IntPoint());
            double term = 0.0, *slot = nullptr;
            if (T.Elem2No >= 0) {
                double u1[6], j[6];
                fieldAt(fes, x, T.Elem2No, T.GetElement2IntPoint(), u1);
                for (int c = 0; c < 6; c++)
                    j[c] = u0[c] - u1[c];
                y = 0.5 * (y + Y.Eval(*T.Elem2, T.GetElement2IntPoint()));
                z = 0.5 * (z + Z.Eval(*T.Elem2, T.GetElement2IntPoint()));
                term = -0.5 * alpha * (y * tangential2(n, j) + z * tangential2(n, j + 3));
                slot = &t.interior;
            } else if (wall.count(f)) {
                term = -y * tangential2(n, u0);
                slot = &t.wall;
            } else if (absorbing.count(f)) {
                term = -0.5 * (y * tangential2(n, u0) + z * tangential2(n, u0 + 3));
                slot = &t.absorbing;
            } else {
                const double *E = u0, *H = u0 + 3;
                const double ExH[3] = {E[1] * H[2] - E[2] * H[1], E[2] * H[0] - E[0] * H[2],
                                       E[0] * H[1] - E[1] * H[0]};
                term = -(n[0] * ExH[0] + n[1] * ExH[1] + n[2] * ExH[2]);
                slot = &t.poynting;
            }
            *slot += w * term;
            t.scale += std::abs(w * term);
        }
    }
    return t;
}

TEST(DGMaxwellOperator, DiscreteEnergyIdentity) {
    auto mesh = hexBox(3, 29, 2, 0.05);
    fem::Mesh& m = *mesh;
    const int p = 2;
    HexL2Space s(m, p, 6);
    auto Y =
        std::make_shared<fem::FunctionCoefficient>([](const fem::Vector& X) { return 1.0 + X(0) * X(1); });
    auto Z = std::make_shared<fem::FunctionCoefficient>([](const fem::Vector& X) { return 2.0 - X(2); });
    // The wall on the faces at x = 0, absorbing faces at x = 1.
    auto wall = std::make_shared<dgm::FaceSet>(), absorbing = std::make_shared<dgm::FaceSet>();
    fem::Vector c;
    for (int f : dgm::FacesOfType(m, fem::FaceType::Boundary)) {
        fem::FaceElementTransformations& T = *m.GetFaceElementTransformations(f);
        fem::IntegrationPoint mid;
        mid.Set2(0.5, 0.5);
        T.Transform(mid, c);
        if (c(0) < 1e-9) wall->insert(f);
        if (c(0) > 1.0 - 1e-9) absorbing->insert(f);
    }
    ASSERT_EQ(wall->size(), 9u);
    ASSERT_EQ(absorbing->size(), 9u);
    const fem::Vector x = randomVector(s.fes.GetVSize(), 31);
    struct Case {
        const char* name;
        double alpha;
        bool boundary_terms;
    };
    const Case cases[] = {{"upwind, wall and absorbing faces", 1.0, true},
                          {"central flux, nothing on the boundary", 0.0, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fem::BilinearForm B(&s.fes);
        B.AddDomainIntegrator(new DGMaxwellCurlIntegrator);
        B.AddInteriorFaceIntegrator(new DGMaxwellFluxIntegrator(Y, Z, k.alpha));
        if (k.boundary_terms) {
            B.AddBdrFaceIntegrator(new DGMaxwellPecBoundaryIntegrator(Y, wall));
            std::vector<DGMaxwellAbsorbingBoundaryIntegrator::Region> regions;
            regions.push_back({Y, Z, absorbing});
            B.AddBdrFaceIntegrator(new DGMaxwellAbsorbingBoundaryIntegrator(std::move(regions), 1.0));
        }
        B.SetAssemblyLevel(fem::AssemblyLevel::PARTIAL);
        B.Assemble();
        fem::Vector y(x.Size());
        B.Mult(x, y);
        const double xBx = x * y;
        const dgm::FaceSet none;
        const Terms t = energyTerms(s.fes, x, k.alpha, *Y, *Z, k.boundary_terms ? *wall : none,
                                    k.boundary_terms ? *absorbing : none);
        EXPECT_NEAR(xBx, t.total(), 1e-12 * t.scale);
        if (k.boundary_terms) {
            EXPECT_LT(t.interior, 0.0);
            EXPECT_LT(t.wall, 0.0);
            EXPECT_LT(t.absorbing, 0.0);
        } else {
            EXPECT_EQ(t.interior, 0.0);
            EXPECT_EQ(t.wall + t.absorbing, 0.0);
        }
    }
}

// A plane wave in vacuum at the instant ωt = π/4, E = ŷ cos(kx − π/4), H = ẑ cos(kx − π/4)/η, and
// what the operator must give for it, (∇×H, −∇×E) = (ŷ k sin(kx − π/4)/η, ẑ k sin(kx − π/4)).
// At that phase the square of every derivative of the wave has the same mean over any slab
// symmetric about x = 1/2, so the measured region, which widens as the mesh is refined, does not
// bias the rate; at ωt = 0 the leading error of odd orders grows towards the walls and theirs
// looks half an order too low on affordable meshes.
constexpr double kEta = 376.73031366686166, kWave = M_PI, kPhase = M_PI / 4;
double planeWave(const fem::Vector& X, int c) {
    const double v = std::cos(kWave * X(0) - kPhase);
    return c == 1 ? v : c == 5 ? v / kEta : 0.0;
}
double planeWaveRate(const fem::Vector& X, int c) {
    const double v = kWave * std::sin(kWave * X(0) - kPhase);
    return c == 1 ? v / kEta : c == 5 ? v : 0.0;
}

// The root-mean-square L2 error of M⁻¹·B·(interpolant of the wave) against the exact rate over the
// elements that touch no boundary face, but those at x = 1 when the absorbing faces are on.
double consistencyError(fem::Mesh& mesh, int p, bool absorbing) {
    HexL2Space s(mesh, p, 6);
    const int ne = mesh.GetNE(), nd = s.fes.GetFE(0)->GetDof();
    auto Y = std::make_shared<fem::ConstantCoefficient>(1.0 / kEta);
    auto Z = std::make_shared<fem::ConstantCoefficient>(kEta);
    // Boundary faces at x = 1, and the elements to measure.
    auto right = std::make_shared<dgm::FaceSet>();
    std::vector<char> measured(ne, 1);
    fem::Vector c;
    fem::IntegrationPoint mid;
    mid.Set2(0.5, 0.5);
    for (int f : dgm::FacesOfType(mesh, fem::FaceType::Boundary)) {
        fem::FaceElementTransformations& T = *mesh.GetFaceElementTransformations(f);
        T.Transform(mid, c);
        const bool at_right = c(0) > 1.0 - 1e-9;
        if (at_right) right->insert(f);
        if (!(absorbing && at_right)) measured[T.Elem1No] = 0;
    }
    fem::BilinearForm B(&s.fes);
    B.AddDomainIntegrator(new DGMaxwellCurlIntegrator);
    B.AddInteriorFaceIntegrator(new DGMaxwellFluxIntegrator(Y, Z, 1.0));
    if (absorbing) {
        std::vector<DGMaxwellAbsorbingBoundaryIntegrator::Region> regions;
        regions.push_back({Y, Z, right});
        B.AddBdrFaceIntegrator(new DGMaxwellAbsorbingBoundaryIntegrator(std::move(regions), 1.0));
    }
    B.SetAssemblyLevel(fem::AssemblyLevel::PARTIAL);
    B.Assemble();
    // The interpolant at the nodes (Gauss-Lobatto L2 elements are nodal), byNODES layout.
    fem::Vector u(s.fes.GetVSize()), r(s.fes.GetVSize()), X;
    fem::Array<int> vdofs;
    fem::IsoparametricTransformation T;
    const fem::FiniteElement& fe = *s.fes.GetFE(0);
    for (int e = 0; e < ne; e++) {
        mesh.GetElementTransformation(e, &T);
        s.fes.GetElementVDofs(e, vdofs);
        for (int d = 0; d < nd; d++) {
            T.Transform(fe.GetNodes().IntPoint(d), X);
            for (int k = 0; k < 6; k++)
                u(vdofs[d + nd * k]) = planeWave(X, k);
        }
    }
    B.Mult(u, r);
    // Element by element: M⁻¹ r, then the error at the points of a fine rule.
    fem::MassIntegrator mass;
    const fem::IntegrationRule& ir = fem::IntRules.Get(fem::Geometry::CUBE, 2 * p + 6);
    fem::DenseMatrix M;
    fem::Vector re, shape(nd), sol(nd), rhs(nd);
    double err2 = 0.0, volume = 0.0;
    for (int e = 0; e < ne; e++) {
        if (!measured[e]) continue;
        mesh.GetElementTransformation(e, &T);
        mass.AssembleElementMatrix(fe, T, M);
        fem::DenseMatrixInverse inv(M);
        s.fes.GetElementVDofs(e, vdofs);
        r.GetSubVector(vdofs, re);
        fem::DenseMatrix coef(nd, 6);
        for (int k = 0; k < 6; k++) {
            for (int d = 0; d < nd; d++)
                rhs(d) = re(d + nd * k);
            inv.Mult(rhs, sol);
            for (int d = 0; d < nd; d++)
                coef(d, k) = sol(d);
        }
        for (int q = 0; q < ir.GetNPoints(); q++) {
            T.SetIntPoint(&ir.IntPoint(q));
            volume += ir.IntPoint(q).weight * T.Weight();
            fe.CalcShape(ir.IntPoint(q), shape);
            T.Transform(ir.IntPoint(q), X);
            for (int k = 0; k < 6; k++) {
                double v = 0.0;
                for (int d = 0; d < nd; d++)
                    v += coef(d, k) * shape(d);
                // The E rows carry 1/η: weigh them by η so both fields count alike.
                const double w = k < 3 ? kEta : 1.0;
                const double diff = w * (v - planeWaveRate(X, k));
                err2 += ir.IntPoint(q).weight * T.Weight() * diff * diff;
            }
        }
    }
    // The mean square over the measured region, which grows as the boundary layer of excluded elements
    // thins.
    return std::sqrt(err2 / volume);
}

// Orders 1 to 4 on straight hexes and on second-order hexes bent by one fixed smooth map, so that
// each sequence refines one geometry. The measured region grows towards the walls as h shrinks;
// with the wave's phase above that no longer biases the fit, but the error of odd orders still
// leans on the excluded layer until about 8³ cells, so they are fitted over finer meshes.
TEST(DGMaxwellOperator, PlaneWaveConvergesAtRateP) {
    const int even_sizes[3] = {4, 6, 8}, odd_sizes[3] = {8, 10, 12};
    for (int curved = 0; curved < 2; curved++)
        for (int absorbing = 0; absorbing < 2; absorbing++)
            for (int p = 1; p <= 4; p++) {
                SCOPED_TRACE("curved " + std::to_string(curved) + ", absorbing " + std::to_string(absorbing) +
                             ", p = " + std::to_string(p));
                const int* sizes = p % 2 ? odd_sizes : even_sizes;
                double sx = 0, sy = 0, sxx = 0, sxy = 0;
                for (int k = 0; k < 3; k++) {
                    const int n = sizes[k];
                    auto mesh = hexBox(n, 3 + n, curved ? 2 : 1, 0.06);
                    const double err = consistencyError(*mesh, p, absorbing);
                    const double lx = std::log(1.0 / n), ly = std::log(err);
                    sx += lx;
                    sy += ly;
                    sxx += lx * lx;
                    sxy += lx * ly;
                }
                const double rate = (3 * sxy - sx * sy) / (3 * sxx - sx * sx);
                EXPECT_GE(rate, p - 0.2);
            }
}

} // namespace

namespace {

extern "C" void zgeev_(const char* jobvl, const char* jobvr, const int* n, std::complex<double>* a,
                       const int* lda, std::complex<double>* w, std::complex<double>* vl, const int* ldvl,
                       std::complex<double>* vr, const int* ldvr, std::complex<double>* work,
                       const int* lwork, double* rwork, int* info);

using Complex = std::complex<double>;
using CVector = std::vector<Complex>;

Complex dot(const CVector& a, const CVector& b) { // aᴴ b
    Complex s = 0.0;
    for (std::size_t i = 0; i < a.size(); i++)
        s += std::conj(a[i]) * b[i];
    return s;
}

// y = A x for a real sparse matrix and a complex vector.
void multiply(const fem::SparseMatrix& A, const CVector& x, CVector& y) {
    const int n = A.Height();
    fem::Vector xr(n), xi(n), yr(n), yi(n);
    for (int i = 0; i < n; i++) {
        xr(i) = x[i].real();
        xi(i) = x[i].imag();
    }
    A.Mult(xr, yr);
    A.Mult(xi, yi);
    y.resize(n);
    for (int i = 0; i < n; i++)
        y[i] = Complex(yr(i), yi(i));
}

} // namespace

// The spectrum of M⁻¹B for the upwind flux (α = 1) with conductor walls on every face of the unit
// cube, p = 3 on 4³ hexahedra, in vacuum (M holds ε₀ on the E rows and μ₀ on the H rows). Nothing
// grows: Re λ = xᴴBx / xᴴMx for an eigenvector x, and xᵀBx is minus a sum of squares by the energy
// identity above, so every eigenvalue has Re λ ≤ 0; the eigenvalues found here are checked for it
// too. The three nearest i·cπ√2 are the cube's degenerate 110 family, found by shift-and-invert
// Krylov steps with a block of four starting vectors (one vector would see only one mode of the
// triple): (B − σM)⁻¹M with σ = i·cπ√2, one real factorisation of the equivalent real system of
// twice the size. The triple lies 1e4 times closer to σ than anything else, so three blocks of steps
// converge it (a dense eigensolve of the 24576² matrix would take hours).
TEST(DGMaxwellOperator, SpectrumOfTheUpwindCavity) {
    constexpr double eps0 = 8.8541878128e-12, mu0 = 1.25663706212e-6;
    const double c = 1.0 / std::sqrt(eps0 * mu0), eta = std::sqrt(mu0 / eps0);
    const double k110 = M_PI * std::sqrt(2.0), omega = c * k110;
    ASSERT_NEAR(k110, 4.442882938158366, 1e-15);
    auto mesh = hexBox(4, 11);
    HexL2Space s(*mesh, 3, 6);
    const int n = s.fes.GetVSize(), ne = mesh->GetNE(), nd = s.fes.GetFE(0)->GetDof();
    auto Y = std::make_shared<fem::ConstantCoefficient>(1.0 / eta);
    auto Z = std::make_shared<fem::ConstantCoefficient>(eta);
    auto wallY = std::make_shared<fem::ConstantCoefficient>(2.0 / eta);
    fem::BilinearForm B(&s.fes);
    B.AddDomainIntegrator(new DGMaxwellCurlIntegrator);
    B.AddInteriorFaceIntegrator(new DGMaxwellFluxIntegrator(Y, Z, 1.0));
    B.AddBdrFaceIntegrator(new DGMaxwellPecBoundaryIntegrator(wallY, nullptr));
    B.Assemble();
    B.Finalize();
    // The mass: ε₀ times the scalar mass on the E components, μ₀ on the H components.
    fem::SparseMatrix M(n);
    {
        fem::MassIntegrator mass;
        fem::DenseMatrix Me, scaled;
        fem::Array<int> vdofs, block(nd);
        fem::IsoparametricTransformation T;
        for (int e = 0; e < ne; e++) {
            mesh->GetElementTransformation(e, &T);
            mass.AssembleElementMatrix(*s.fes.GetFE(e), T, Me);
            s.fes.GetElementVDofs(e, vdofs);
            for (int k = 0; k < 6; k++) {
                for (int d = 0; d < nd; d++)
                    block[d] = vdofs[d + nd * k];
                scaled = Me;
                scaled *= k < 3 ? eps0 : mu0;
                M.AddSubMatrix(block, block, scaled);
            }
        }
        M.Finalize();
    }
    // B − σM = B − iωM as the real system [[B, ωM], [−ωM, B]] on (real part, imaginary part).
    fem::SparseMatrix Ai(M);
    Ai *= -omega;
    fem::ComplexSparseMatrix shifted(&B.SpMat(), &Ai, false, false);
    std::unique_ptr<fem::SparseMatrix> system(shifted.GetSystemMatrix());
    fem::MUMPSSolver solver;
    solver.SetOperator(*system);
    auto apply = [&](const CVector& x, CVector& y) { // y = (B − σM)⁻¹ M x
        CVector mx;
        multiply(M, x, mx);
        fem::Vector b(2 * n), z(2 * n);
        for (int i = 0; i < n; i++) {
            b(i) = mx[i].real();
            b(n + i) = mx[i].imag();
        }
        solver.Mult(b, z);
        y.resize(n);
        for (int i = 0; i < n; i++)
            y[i] = Complex(z(i), z(n + i));
    };
    // Block Krylov basis Q and W = T Q, then the Ritz values of H = Qᴴ T Q.
    const int block = 4, m = 12;
    std::vector<CVector> Q, W;
    auto append = [&](CVector v) {
        for (int pass = 0; pass < 2; pass++)
            for (const CVector& q : Q) {
                const Complex h = dot(q, v);
                for (int i = 0; i < n; i++)
                    v[i] -= h * q[i];
            }
        const double norm = std::sqrt(dot(v, v).real());
        ASSERT_GT(norm, 1e-10);
        for (Complex& x : v)
            x /= norm;
        Q.push_back(std::move(v));
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int b = 0; b < block; b++) {
        CVector v(n);
        for (Complex& x : v)
            x = Complex(u(rng), u(rng));
        append(std::move(v));
    }
    for (int j = 0; j < m; j++) {
        CVector w;
        apply(Q[j], w);
        W.push_back(w);
        if (static_cast<int>(Q.size()) < m) append(w);
    }
    std::vector<Complex> H(m * m), mu(m), vr(m * m), work(4 * m);
    std::vector<double> rwork(2 * m);
    for (int j = 0; j < m; j++)
        for (int i = 0; i < m; i++)
            H[i + m * j] = dot(Q[i], W[j]);
    const int lwork = 4 * m;
    int info = 0;
    zgeev_("N", "V", &m, H.data(), &m, mu.data(), nullptr, &m, vr.data(), &m, work.data(), &lwork,
           rwork.data(), &info);
    ASSERT_EQ(info, 0);
    // λ = σ + 1/μ; the three nearest σ, each with its residual ‖(B − λM)x‖ / ‖λMx‖.
    const Complex sigma(0.0, omega);
    std::vector<int> order(m);
    for (int i = 0; i < m; i++)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](int a, int b) { return std::abs(mu[a]) > std::abs(mu[b]); });
    for (int r = 0; r < 3; r++) {
        const int i = order[r];
        const Complex lambda = sigma + 1.0 / mu[i];
        CVector x(n, 0.0), bx, mx;
        for (int j = 0; j < m; j++)
            for (int d = 0; d < n; d++)
                x[d] += vr[j + m * i] * Q[j][d];
        multiply(B.SpMat(), x, bx);
        multiply(M, x, mx);
        double res = 0.0, ref = 0.0;
        for (int d = 0; d < n; d++) {
            res += std::norm(bx[d] - lambda * mx[d]);
            ref += std::norm(lambda * mx[d]);
        }
        SCOPED_TRACE("eigenvalue " + std::to_string(r) + ": " + std::to_string(lambda.real()) + " + " +
                     std::to_string(lambda.imag()) + " i");
        EXPECT_LT(std::sqrt(res / ref), 1e-8);
        EXPECT_NEAR(std::abs(lambda.imag()) / c, k110, 1e-4 * k110);
        EXPECT_LE(lambda.real(), 1e-10 * std::abs(lambda));
    }
}
