// Discontinuous Galerkin on non-conforming meshes: interior-penalty face terms over hanging faces (the
// fine faces, seen from the coarse element through its local face transformation) keep the scheme
// consistent, so a polynomial solution of the element degree satisfies the discrete equations.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace fem::test {

TEST(NCDiscontinuousGalerkin, InteriorPenaltyReproducesPolynomialsAcrossHangingFaces) {
    struct Case {
        Geometry::Type g;
        int p;
    };
    const Case cases[] = {
        {Geometry::SQUARE, 1}, {Geometry::SQUARE, 2}, {Geometry::TRIANGLE, 2}, {Geometry::CUBE, 2}};
    for (const Case& c : cases)
        for (double sigma : {-1.0, 1.0})
            for (int nc_limit : {0, 1}) {
                auto mesh = MakeBox(c.g, {2, 6, 0.0}); // affine cells: every integrand is a polynomial
                std::mt19937 rng(13 + nc_limit);
                for (int round = 0; round < 2; round++) {
                    Array<int> list;
                    for (int e = 0; e < mesh->GetNE(); e++)
                        if (rng() % 3 == 0) list.Append(e);
                    list.Append(0);
                    mesh->GeneralRefinement(list, 1, nc_limit);
                }
                const int dim = mesh->Dimension(), p = c.p;
                // u of degree p and f = -Δu: every integrand is a polynomial the rules integrate exactly.
                FunctionCoefficient u([dim, p](const Vector& x) {
                    return 0.3 + std::pow(x(0) - 0.1, p) + 0.7 * std::pow(x(1), p) +
                           (dim == 3 ? 0.4 * std::pow(x(2) + 0.2, p) : 0.0) + x(0) * std::pow(x(1), p - 1);
                });
                ConstantCoefficient Q(1.0);
                FunctionCoefficient f([dim, p](const Vector& x) {
                    auto d = [p](double t, int k) { // k-th derivative of t^p
                        double s = 1.0;
                        for (int i = 0; i < k; i++)
                            s *= p - i;
                        return p - k >= 0 ? s * std::pow(t, p - k) : 0.0;
                    };
                    const double pm1 = p - 1;
                    const double uxx = d(x(0) - 0.1, 2);
                    const double uyy =
                        0.7 * d(x(1), 2) + x(0) * (p >= 3 ? (pm1) * (pm1 - 1) * std::pow(x(1), p - 3) : 0.0);
                    const double uzz = dim == 3 ? 0.4 * d(x(2) + 0.2, 2) : 0.0;
                    return -(uxx + uyy + uzz);
                });
                const double kappa = (p + 1) * (p + 1);
                L2_FECollection fec(p, dim);
                FiniteElementSpace fes(mesh.get(), &fec);
                BilinearForm a(&fes);
                a.AddDomainIntegrator(new DiffusionIntegrator(Q));
                a.AddInteriorFaceIntegrator(new DGDiffusionIntegrator(Q, sigma, kappa));
                a.AddBdrFaceIntegrator(new DGDiffusionIntegrator(Q, sigma, kappa));
                a.Assemble();
                a.Finalize();
                LinearForm b(&fes);
                b.AddDomainIntegrator(new DomainLFIntegrator(f, 2, 2));
                b.AddBdrFaceIntegrator(new DGDirichletLFIntegrator(u, Q, sigma, kappa));
                b.Assemble();
                GridFunction uh(&fes);
                uh.ProjectCoefficient(u);
                Vector r(b.Size());
                a.SpMat().Mult(uh, r);
                r -= b;
                EXPECT_LT(r.Normlinf(), 1e-11 * b.Normlinf())
                    << Geometry::Name[c.g] << " p" << p << ", sigma " << sigma << ", nc_limit " << nc_limit;
            }
}

} // namespace fem::test
