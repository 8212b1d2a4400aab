// The open-basis 1-D tables of the ND and RT tensor elements (their closed tables come from
// GetDofToQuad): on a tensor rule whose 1-D points are the open points themselves, B is the
// identity; in general the basis sums to one and its derivatives to zero.
#include "Fem/fem/fe_nd.hpp"
#include "Fem/fem/fe_poly1d.hpp"
#include "Fem/fem/fe_rt.hpp"
#include "Fem/general/error.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace fem {
namespace {

// A tensor rule of n points per direction (x fastest) at the given 1-D points.
IntegrationRule TensorRule(int dim, int n, const double* x) {
    IntegrationRule ir;
    int total = 1;
    for (int d = 0; d < dim; d++)
        total *= n;
    ir.SetSize(total);
    for (int i = 0; i < total; i++) {
        const int ix = i % n, iy = (i / n) % n, iz = i / (n * n);
        ir[i].Set3(x[ix], dim > 1 ? x[iy] : 0.0, dim > 2 ? x[iz] : 0.0);
        ir[i].weight = 1.0;
    }
    return ir;
}

TEST(OpenBasisTables, NedelecAndRaviartThomasTensorElements) {
    for (Geometry::Type g : {Geometry::SQUARE, Geometry::CUBE}) {
        const int dim = g == Geometry::SQUARE ? 2 : 3;
        for (int p = 1; p <= 3; p++) {
            ND_TensorElement nd(g, p);
            RT_TensorElement rt(g, p - 1);
            for (int fam = 0; fam < 2; fam++) {
                SCOPED_TRACE(std::string(fam ? "RT" : "ND") + " dim " + std::to_string(dim) + " order " +
                             std::to_string(p));
                auto tables = [&](const IntegrationRule& ir) -> const DofToQuad& {
                    return fam ? rt.GetDofToQuadOpen(ir, DofToQuad::TENSOR)
                               : nd.GetDofToQuadOpen(ir, DofToQuad::TENSOR);
                };
                // At the open points themselves: the Lagrange property.
                const double* open = poly1d.GetPoints(p - 1, BasisType::GaussLegendre);
                const IntegrationRule at_open = TensorRule(dim, p, open);
                const DofToQuad& d2q = tables(at_open);
                ASSERT_EQ(d2q.ndof, p);
                ASSERT_EQ(d2q.nqpt, p);
                EXPECT_EQ(d2q.mode, DofToQuad::TENSOR);
                for (int q = 0; q < p; q++)
                    for (int d = 0; d < p; d++) {
                        EXPECT_NEAR(d2q.B[q + p * d], q == d ? 1.0 : 0.0, 1e-13);
                        EXPECT_EQ(d2q.Bt[d + p * q], d2q.B[q + p * d]);
                        EXPECT_EQ(d2q.Gt[d + p * q], d2q.G[q + p * d]);
                    }
                EXPECT_EQ(&tables(at_open), &d2q) << "the tables of one rule are cached";
                // On a Gauss-Lobatto rule of another size: partition of unity.
                const int n = p + 2;
                const IntegrationRule other =
                    TensorRule(dim, n, poly1d.GetPoints(n - 1, BasisType::GaussLobatto));
                const DofToQuad& o = tables(other);
                ASSERT_EQ(o.nqpt, n);
                for (int q = 0; q < n; q++) {
                    double sb = 0.0, sg = 0.0;
                    for (int d = 0; d < p; d++) {
                        sb += o.B[q + n * d];
                        sg += o.G[q + n * d];
                    }
                    EXPECT_NEAR(sb, 1.0, 1e-13);
                    EXPECT_NEAR(sg, 0.0, 1e-11);
                }
                if (fam)
                    EXPECT_THROW(rt.GetDofToQuadOpen(other, DofToQuad::FULL), ErrorException);
                else
                    EXPECT_THROW(nd.GetDofToQuadOpen(other, DofToQuad::FULL), ErrorException);
            }
        }
    }
}

} // namespace
} // namespace fem
