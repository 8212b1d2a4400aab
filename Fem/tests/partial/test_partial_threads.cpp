// The threaded PARTIAL action gives the same bits on one, three and four threads: each thread runs a
// block of elements and faces whose results reach the global vector through gathers in a fixed
// order, never through concurrent additions. The cases are large enough for the action to thread,
// and cover the continuous path, the discontinuous one, face kernels on closed (Gauss-Lobatto) and
// open (Gauss-Legendre) bases, hanging faces of a non-conforming mesh, and element and boundary
// markers. The action is also applied in place (x and y one vector).
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/general/device.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace fem::test {
namespace test_partial_threads {

void Beta(const Vector& x, Vector& b) {
    b.SetSize(3);
    b(0) = 1.0 + 0.3 * x(1);
    b(1) = -0.5 + x(0) * x(0);
    b(2) = 0.7 - 0.2 * x(0) * x(1);
}

double Qfun(const Vector& x) {
    return 1.0 + x(0) * x(0) + 0.5 * x(2);
}

// Mult and MultTranspose of a on the given number of threads.
void Apply(const BilinearForm& a, const Vector& x, int threads, Vector& y, Vector& yt) {
    omp_set_num_threads(threads);
    a.Mult(x, y);
    a.MultTranspose(x, yt);
}

TEST(PartialAssemblyThreads, ActionHasTheSameBitsOnOneThreeAndFourThreads) {
    struct Case {
        const char* name;
        bool dg;
        int order;
        bool markers;
        int basis;
        bool nonconforming = false;
    };
    const int GLL = BasisType::GaussLobatto;
    const Case cases[] = {
        {"H1 p3 hexes: diffusion, mass, convection", false, 3, false, GLL},
        {"H1 p2 hexes with element markers", false, 2, true, GLL},
        {"L2 p3 hexes: convection and DG trace", true, 3, false, GLL},
        {"L2 p3 hexes with boundary markers", true, 3, true, GLL},
        {"L2 p2 hexes, Gauss-Legendre basis", true, 2, false, BasisType::GaussLegendre},
        {"L2 p2 non-conforming hexes: convection and DG trace", true, 2, false, GLL, true},
    };
    const int saved = omp_get_max_threads();
    Device omp("omp");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mesh = MakeBox(Geometry::CUBE, {8, 7, 0.05});
        for (int e = 0; e < mesh->GetNE(); e++)
            mesh->SetAttribute(e, 1 + e % 2);
        for (int b = 0; b < mesh->GetNBE(); b++)
            mesh->SetBdrAttribute(b, 1 + b % 3);
        mesh->SetAttributes();
        if (c.nonconforming) {
            Array<int> list;
            for (int e = 0; e < mesh->GetNE(); e += 4)
                list.Append(e);
            mesh->GeneralRefinement(list, 1, 0);
        }
        std::unique_ptr<FiniteElementCollection> fec;
        if (c.dg) {
            fec = std::make_unique<L2_FECollection>(c.order, 3, c.basis);
        } else {
            fec = std::make_unique<H1_FECollection>(c.order, 3);
        }
        FiniteElementSpace fes(mesh.get(), fec.get());
        FunctionCoefficient q(Qfun);
        VectorFunctionCoefficient beta(3, Beta);
        Array<int> dmark({0, 1}), bmark({1, 0, 1});
        BilinearForm a(&fes);
        a.SetAssemblyLevel(AssemblyLevel::PARTIAL);
        if (c.markers) {
            a.AddDomainIntegrator(new DiffusionIntegrator(q), dmark);
        } else {
            a.AddDomainIntegrator(new DiffusionIntegrator(q));
        }
        a.AddDomainIntegrator(new MassIntegrator(q));
        a.AddDomainIntegrator(new ConvectionIntegrator(beta, 0.8));
        if (c.dg) {
            a.AddInteriorFaceIntegrator(new DGTraceIntegrator(beta, 1.0, 0.5));
            if (c.markers) {
                a.AddBdrFaceIntegrator(new DGTraceIntegrator(beta, 1.0, 0.5), bmark);
            } else {
                a.AddBdrFaceIntegrator(new DGTraceIntegrator(beta, 1.0, 0.5));
            }
        }
        a.Assemble();
        Vector x(fes.GetVSize()), y1, yt1;
        x.Randomize(3);
        Apply(a, x, 1, y1, yt1);
        ASSERT_GT(y1.Normlinf(), 0.0);
        for (int threads : {3, 4}) {
            SCOPED_TRACE(threads);
            Vector y, yt;
            Apply(a, x, threads, y, yt);
            for (int i = 0; i < x.Size(); i++) {
                ASSERT_EQ(y1(i), y(i)) << "Mult, entry " << i;
                ASSERT_EQ(yt1(i), yt(i)) << "MultTranspose, entry " << i;
            }
        }
        // In place: y = A x and y += 0.5·Aᵀ x with y the vector x itself.
        Vector z(x);
        a.Mult(z, z);
        Vector w(x), wt(x);
        a.AddMultTranspose(w, w, 0.5);
        for (int i = 0; i < x.Size(); i++) {
            ASSERT_EQ(z(i), y1(i)) << "Mult in place, entry " << i;
            ASSERT_NEAR(w(i), x(i) + 0.5 * yt1(i), 1e-14 * (std::abs(x(i)) + std::abs(yt1(i))))
                << "AddMultTranspose in place, entry " << i;
        }
        a.MultTranspose(wt, wt);
        for (int i = 0; i < x.Size(); i++)
            ASSERT_EQ(wt(i), yt1(i)) << "MultTranspose in place, entry " << i;
    }
    omp_set_num_threads(saved);
    Device cpu("cpu");
}

// On the default (cpu) device the action still runs on OpenMP's threads, with the same bits on one,
// two and four of them; a boundary term marked on a few faces among many (its kernels run on those
// faces alone) gives the assembled matrix's product. Cubes and tetrahedra (whose face terms take the
// matrix fallback), with a DG trace term marked on one boundary attribute of five.
TEST(PartialAssemblyThreads, CpuDeviceThreadsAndMarkedFacesMatchTheMatrix) {
    const int saved = omp_get_max_threads();
    for (Geometry::Type g : {Geometry::CUBE, Geometry::TETRAHEDRON}) {
        SCOPED_TRACE(Geometry::Name[g]);
        auto mesh = MakeBox(g, {g == Geometry::CUBE ? 7 : 4, 5, 0.05});
        for (int b = 0; b < mesh->GetNBE(); b++)
            mesh->SetBdrAttribute(b, 1 + (b % 11 == 0 ? 0 : 1 + b % 4));
        mesh->SetAttributes();
        L2_FECollection fec(g == Geometry::CUBE ? 3 : 2, 3, BasisType::GaussLobatto);
        FiniteElementSpace fes(mesh.get(), &fec);
        VectorFunctionCoefficient beta(3, Beta);
        Array<int> bmark({1, 0, 0, 0, 0});
        BilinearForm a(&fes), m(&fes);
        for (BilinearForm* f : {&a, &m}) {
            f->AddDomainIntegrator(new ConvectionIntegrator(beta, 0.8));
            f->AddInteriorFaceIntegrator(new DGTraceIntegrator(beta, 1.0, 0.5));
            f->AddBdrFaceIntegrator(new DGTraceIntegrator(beta, 1.0, 0.5), bmark);
        }
        a.SetAssemblyLevel(AssemblyLevel::PARTIAL);
        a.Assemble();
        m.Assemble();
        m.Finalize();
        Vector x(fes.GetVSize()), ym(x.Size()), ymt(x.Size()), y1, yt1;
        x.Randomize(5);
        m.SpMat().Mult(x, ym);
        m.SpMat().MultTranspose(x, ymt);
        Apply(a, x, 1, y1, yt1);
        const double scale = ym.Normlinf();
        ASSERT_GT(scale, 0.0);
        for (int i = 0; i < x.Size(); i++) {
            ASSERT_NEAR(y1(i), ym(i), 1e-12 * scale) << "Mult, entry " << i;
            ASSERT_NEAR(yt1(i), ymt(i), 1e-12 * scale) << "MultTranspose, entry " << i;
        }
        for (int threads : {2, 4}) {
            SCOPED_TRACE(threads);
            Vector y, yt;
            Apply(a, x, threads, y, yt);
            for (int i = 0; i < x.Size(); i++) {
                ASSERT_EQ(y1(i), y(i)) << "Mult, entry " << i;
                ASSERT_EQ(yt1(i), yt(i)) << "MultTranspose, entry " << i;
            }
        }
    }
    omp_set_num_threads(saved);
}

// A rotating velocity field, at the angle t.
void TurningBeta(const Vector& x, double t, Vector& b) {
    b.SetSize(3);
    b(0) = std::cos(t) * (1.0 + 0.3 * x(1)) - std::sin(t) * x(0) * x(0);
    b(1) = std::sin(t) * (1.0 + 0.3 * x(1)) + std::cos(t) * x(0) * x(0);
    b(2) = 0.7 - 0.2 * x(0) * x(1);
}

// The convection and DG trace terms of fes with velocity beta, partially assembled.
std::unique_ptr<BilinearForm> TransportForm(FiniteElementSpace& fes, VectorCoefficient& beta,
                                            AssemblyLevel level = AssemblyLevel::PARTIAL) {
    auto a = std::make_unique<BilinearForm>(&fes);
    a->SetAssemblyLevel(level);
    a->AddDomainIntegrator(new ConvectionIntegrator(beta, 0.8));
    a->AddInteriorFaceIntegrator(new DGTraceIntegrator(beta, 1.0, 0.5));
    a->AddBdrFaceIntegrator(new DGTraceIntegrator(beta, 1.0, 0.5));
    a->Assemble();
    if (level == AssemblyLevel::LEGACY) a->Finalize();
    return a;
}

// The convection and DG trace set-up keeps the map's values at its points (the mesh's geometric
// factors, its own face points) and evaluates only the velocity again: set up again after the
// velocity turned, the form equals one made afresh for the turned velocity, bit for bit, and the
// assembled matrix to round-off; after the mesh moves, the kept values follow it (the form equals
// one on a fresh mesh of the moved shape). The mesh's factors have the same bits on one and four
// threads.
TEST(PartialAssemblyThreads, ConvectionAndTraceSetUpAgainEqualsAFreshOne) {
    const int saved = omp_get_max_threads();
    auto moved = [](const Vector& x, Vector& y) {
        y = x;
        y(0) += 0.1 * x(1) * x(1);
        y(2) *= 1.0 + 0.2 * x(0);
    };
    for (int order : {1, 3}) {
        SCOPED_TRACE(order);
        auto mesh = MakeBox(Geometry::CUBE, {8, 7, 0.05});
        L2_FECollection fec(order, 3, BasisType::GaussLobatto);
        FiniteElementSpace fes(mesh.get(), &fec);
        VectorFunctionCoefficient beta(3, TurningBeta);
        Vector x(fes.GetVSize()), y0, y1, y2, y;
        x.Randomize(5);
        auto a = TransportForm(fes, beta);
        a->Mult(x, y0);
        beta.SetTime(0.7);
        a->Update();
        a->Assemble();
        a->Mult(x, y1);
        TransportForm(fes, beta)->Mult(x, y2);
        TransportForm(fes, beta, AssemblyLevel::LEGACY)->Mult(x, y);
        double change = 0.0;
        for (int i = 0; i < x.Size(); i++) {
            ASSERT_EQ(y2(i), y1(i)) << "entry " << i;
            ASSERT_NEAR(y(i), y1(i), 1e-12 * y1.Normlinf()) << "entry " << i;
            change = std::max(change, std::abs(y1(i) - y0(i)));
        }
        EXPECT_GT(change, 0.1 * y1.Normlinf());

        // The mesh moves: set up again, the form equals the one of a fresh mesh of that shape.
        mesh->Transform(moved);
        auto fresh = MakeBox(Geometry::CUBE, {8, 7, 0.05});
        fresh->Transform(moved);
        FiniteElementSpace fresh_fes(fresh.get(), &fec);
        a->Update();
        a->Assemble();
        a->Mult(x, y2);
        TransportForm(fresh_fes, beta)->Mult(x, y);
        change = 0.0;
        for (int i = 0; i < x.Size(); i++) {
            ASSERT_EQ(y(i), y2(i)) << "entry " << i << " after the move";
            change = std::max(change, std::abs(y2(i) - y1(i)));
        }
        EXPECT_GT(change, 1e-3 * y1.Normlinf());
    }
    // The factors of a mesh made on one thread and on four.
    const IntegrationRule& ir = IntRules.Get(Geometry::CUBE, 7);
    const int flags =
        GeometricFactors::COORDINATES | GeometricFactors::JACOBIANS | GeometricFactors::DETERMINANTS;
    std::vector<Vector> factors;
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        auto mesh = MakeBox(Geometry::CUBE, {8, 7, 0.05});
        const GeometricFactors& g = *mesh->GetGeometricFactors(ir, flags);
        for (const Vector* v : {&g.X, &g.J, &g.detJ})
            factors.push_back(*v);
    }
    omp_set_num_threads(saved);
    ASSERT_GT(ir.GetNPoints() * 512, 4 * 2048); // enough points for four threads
    for (int k = 0; k < 3; k++) {
        ASSERT_EQ(factors[k].Size(), factors[k + 3].Size());
        for (int i = 0; i < factors[k].Size(); i++)
            ASSERT_EQ(factors[k](i), factors[k + 3](i)) << "factor " << k << ", entry " << i;
    }
}

} // namespace test_partial_threads
} // namespace fem::test
