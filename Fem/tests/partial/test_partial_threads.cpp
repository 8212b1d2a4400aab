// The threaded PARTIAL action gives the same bits on one and on four threads: elements and faces run
// in batches whose results reach the global vector through gathers in a fixed order, never through
// concurrent additions. The cases are large enough for the loops to thread, and cover the continuous
// path (E-vector and transpose gather), the discontinuous one (results added element by element),
// the face kernels, and element and boundary markers.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/general/device.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <gtest/gtest.h>

#include <omp.h>

#include <memory>

namespace fem::test {
namespace {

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

TEST(PartialAssemblyThreads, ActionHasTheSameBitsOnOneAndFourThreads) {
    struct Case {
        const char* name;
        bool dg;
        int order;
        bool markers;
    };
    const Case cases[] = {
        {"H1 p3 hexes: diffusion, mass, convection", false, 3, false},
        {"H1 p3 hexes with element markers", false, 3, true},
        {"L2 p3 hexes: convection and DG trace", true, 3, false},
        {"L2 p3 hexes with boundary markers", true, 3, true},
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
        std::unique_ptr<FiniteElementCollection> fec;
        if (c.dg) {
            fec = std::make_unique<L2_FECollection>(c.order, 3, BasisType::GaussLobatto);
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
        Vector x(fes.GetVSize()), y1, yt1, y4, yt4;
        x.Randomize(3);
        Apply(a, x, 1, y1, yt1);
        Apply(a, x, 4, y4, yt4);
        ASSERT_GT(y1.Normlinf(), 0.0);
        for (int i = 0; i < x.Size(); i++) {
            ASSERT_EQ(y1(i), y4(i)) << "Mult, entry " << i;
            ASSERT_EQ(yt1(i), yt4(i)) << "MultTranspose, entry " << i;
        }
    }
    omp_set_num_threads(saved);
    Device cpu("cpu");
}

} // namespace
} // namespace fem::test
