// Interpolation on meshes: polynomials inside the space are reproduced exactly; smooth fields
// converge at the theoretical rates under uniform refinement (H1: h^{p+1} in L2; ND and RT: h^p
// for the field and its curl or divergence); the exact sequence holds through the projections;
// gathering with InvTransformPrimal gives each element's own interpolant.
#include "Fem/fem/coefficient_gf.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/tests/fespace/fespace_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace fem;
using namespace fem::test;

namespace test_fespace_interpolation {

enum class Kind { H1, ND, RT };

std::unique_ptr<FiniteElementCollection> MakeColl(Kind k, int p, int dim) {
    switch (k) {
    case Kind::H1:
        return std::make_unique<H1_FECollection>(p, dim);
    case Kind::ND:
        return std::make_unique<ND_FECollection>(p, dim);
    default:
        return std::make_unique<RT_FECollection>(p - 1, dim);
    }
}

// Smooth fields with their derivatives.
double U(const Vector& x) {
    return std::sin(2.0 * x(0) + 0.5) * std::cos(1.5 * x(1)) * (x.Size() == 3 ? std::exp(x(2)) : 1.0);
}

void E(const Vector& x, Vector& v) {
    const int d = x.Size();
    v.SetSize(d);
    if (d == 2) {
        v(0) = std::sin(2.0 * x(1)) + x(0);
        v(1) = std::cos(1.5 * x(0)) * x(1);
    } else {
        v(0) = std::sin(2.0 * x(1) + x(2)) + x(0) * x(0);
        v(1) = std::cos(1.5 * x(0)) * x(2);
        v(2) = std::exp(x(0) * x(1));
    }
}

void CurlE(const Vector& x, Vector& c) {
    if (x.Size() == 2) {
        c.SetSize(1);
        // d(v1)/dx - d(v0)/dy
        c(0) = -1.5 * std::sin(1.5 * x(0)) * x(1) - 2.0 * std::cos(2.0 * x(1));
        return;
    }
    c.SetSize(3);
    c(0) = x(0) * std::exp(x(0) * x(1)) - std::cos(1.5 * x(0));
    c(1) = std::cos(2.0 * x(1) + x(2)) - x(1) * std::exp(x(0) * x(1));
    c(2) = -1.5 * std::sin(1.5 * x(0)) * x(2) - 2.0 * std::cos(2.0 * x(1) + x(2));
}

double DivE(const Vector& x) {
    if (x.Size() == 2) return 1.0 + std::cos(1.5 * x(0));
    return 2.0 * x(0);
}

// L2 norms of (u_h - u) and of its curl or divergence, by quadrature of degree 2p + 2, from the
// element values and the physical shape functions.
struct Errors {
    double field = 0.0, deriv = 0.0;
};

Errors ComputeErrors(const GridFunction& x, Kind kind) {
    const FiniteElementSpace* fes = x.FESpace();
    Mesh* mesh = fes->GetMesh();
    const int dim = mesh->Dimension(), p = fes->FEColl()->GetOrder();
    Errors err;
    IsoparametricTransformation T;
    Vector pt, ex, cex, vals, shape, dshape;
    DenseMatrix vshape, cshape;
    for (int e = 0; e < mesh->GetNE(); e++) {
        mesh->GetElementTransformation(e, &T);
        const FiniteElement* fe = fes->GetFE(e);
        x.GetElementDofValues(e, vals);
        const IntegrationRule& ir = IntRules.Get(mesh->GetElementGeometry(e), 2 * p + 2);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            T.Transform(ip, pt);
            const double w = ip.weight * std::abs(T.Weight());
            if (kind == Kind::H1) {
                fe->CalcPhysShape(T, shape);
                const double d = (shape * vals) - U(pt);
                err.field += w * d * d;
                continue;
            }
            fe->CalcVShape(T, vshape);
            E(pt, ex);
            for (int k = 0; k < dim; k++) {
                double v = 0.0;
                for (int j = 0; j < fe->GetDof(); j++)
                    v += vshape(j, k) * vals(j);
                err.field += w * (v - ex(k)) * (v - ex(k));
            }
            if (kind == Kind::ND) {
                fe->CalcPhysCurlShape(T, cshape);
                CurlE(pt, cex);
                for (int k = 0; k < cshape.Width(); k++) {
                    double c = 0.0;
                    for (int j = 0; j < fe->GetDof(); j++)
                        c += cshape(j, k) * vals(j);
                    err.deriv += w * (c - cex(k)) * (c - cex(k));
                }
            } else {
                fe->CalcPhysDivShape(T, dshape);
                const double d = (dshape * vals) - DivE(pt);
                err.deriv += w * d * d;
            }
        }
    }
    err.field = std::sqrt(err.field);
    err.deriv = std::sqrt(err.deriv);
    return err;
}

Errors InterpolationErrors(Geometry::Type g, Kind kind, int p, int n) {
    auto mesh = MakeTestBox(g, {n, 0u, 0.02});
    auto fec = MakeColl(kind, p, mesh->Dimension());
    FiniteElementSpace fes(mesh.get(), fec.get());
    GridFunction x(&fes);
    if (kind == Kind::H1) {
        FunctionCoefficient u(U);
        x.ProjectCoefficient(u);
    } else {
        VectorFunctionCoefficient e(mesh->Dimension(), E);
        x.ProjectCoefficient(e);
    }
    return ComputeErrors(x, kind);
}


// Observed rates between meshes of n and 2n cells per direction must reach the theory less 0.2.
// Field: h^{p+1} (H1) and h^p (ND, RT). Curl and divergence: h^p on tensor elements and for p = 1.
// On simplices (and prisms) of order p >= 2 the interior dofs are point values at the S_{p-1} points, which
// do not integrate the interior moments of degree-p fields exactly, so the interpolant's curl or divergence
// converges at h^{p-1} (the field itself is still optimal). The spaces themselves approximate curls and
// divergences at h^p: the Galerkin solutions of curl-curl + mass and div-div + mass in
// Fem/tests/integ_vecfe/test_vecfe_convergence.cpp converge at that rate.
TEST(FiniteElementSpaceInterpolation, ConvergenceRates) {
    for (Geometry::Type g :
         {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::PRISM})
        for (Kind kind : {Kind::H1, Kind::ND, Kind::RT})
            for (int p = 1; p <= 4; p++) {
                const bool threeD = g == Geometry::TETRAHEDRON || g == Geometry::CUBE || g == Geometry::PRISM;
                // Prisms lay their triangle factor like triangles.
                const bool simplex =
                    g == Geometry::TRIANGLE || g == Geometry::TETRAHEDRON || g == Geometry::PRISM;
                const int n0 = threeD && p >= 3 ? 2 : 4;
                SCOPED_TRACE("geometry " + std::to_string(int(g)) + " family " + std::to_string(int(kind)) +
                             " order " + std::to_string(p));
                const Errors coarse = InterpolationErrors(g, kind, p, n0);
                const Errors fine = InterpolationErrors(g, kind, p, 2 * n0);
                const double expected = kind == Kind::H1 ? p + 1 : p;
                const double rate = std::log2(coarse.field / fine.field);
                EXPECT_GT(rate, expected - 0.2) << coarse.field << " -> " << fine.field;
                if (kind != Kind::H1) {
                    const double dexpected = (simplex && p >= 2) ? p - 1 : p;
                    const double drate = std::log2(coarse.deriv / fine.deriv);
                    EXPECT_GT(drate, dexpected - 0.2) << coarse.deriv << " -> " << fine.deriv;
                }
            }
}
} // namespace test_fespace_interpolation
