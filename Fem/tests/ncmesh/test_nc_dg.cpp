// Discontinuous Galerkin on non-conforming meshes: interior-penalty face terms over hanging faces (the
// fine faces, seen from the coarse element through its local face transformation) keep the scheme
// consistent, so a polynomial solution of the element degree satisfies the discrete equations; linear
// forms on interior and internal-boundary faces integrate over the fine faces with the coarse side
// seen at the right place.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/bilininteg_dg.hpp"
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

namespace {

// ∫_F [v]·n_x, n out of element 1 (so the term does not depend on which side is element 1).
class JumpNormalXLF : public LinearFormIntegrator {
public:
    void AssembleRHSElementVect(const FiniteElement&, ElementTransformation&, Vector&) override {
        FEM_ABORT("JumpNormalXLF: faces only");
    }
    void AssembleRHSElementVect(const FiniteElement& el1, const FiniteElement& el2,
                                FaceElementTransformations& T, Vector& v) override {
        const int n1 = el1.GetDof(), n2 = el2.GetDof();
        v.SetSize(n1 + n2);
        v = 0.0;
        const IntegrationRule& ir = IntRules.Get(T.GetGeometryType(), el1.GetOrder() + el2.GetOrder() + 2);
        Vector s1(n1), s2(n2), nor;
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetAllIntPoints(&ip);
            el1.CalcShape(T.GetElement1IntPoint(), s1);
            el2.CalcShape(T.GetElement2IntPoint(), s2);
            dg_detail::CalcFaceNormal(T, nor); // |nor| = the face's area element
            const double w = ip.weight * nor(0);
            for (int i = 0; i < n1; i++)
                v(i) += w * s1(i);
            for (int i = 0; i < n2; i++)
                v(n1 + i) -= w * s2(i);
        }
    }
};

} // namespace

TEST(NCDiscontinuousGalerkin, FaceLinearFormsIntegrateOverHangingFaces) {
    // u = g on the cells left of x = 1/2 and 0 right of it, g a polynomial of the space: the jumps
    // vanish on every face but the plane x = 1/2, where Σ_F ∫_F [u] n_x = ∫ g(1/2, ·). The plane carries
    // boundary elements (attribute 9), split with the faces under them by the refinement.
    struct Case {
        Geometry::Type g;
        int p;
        int nc_limit;
        bool aniso;
    };
    const Case cases[] = {{Geometry::SQUARE, 2, 0, false},
                          {Geometry::SQUARE, 1, 1, true},
                          {Geometry::CUBE, 2, 1, false},
                          {Geometry::CUBE, 1, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Geometry::Name[c.g]) + " p" + std::to_string(c.p) + " nc_limit " +
                     std::to_string(c.nc_limit) + (c.aniso ? " anisotropic" : ""));
        auto mesh = MakeBox(c.g, {2, 0, 0.0});
        const int dim = mesh->Dimension();
        Vector x;
        for (int e = 0; e < mesh->GetNE(); e++) {
            mesh->GetElementCenter(e, x);
            mesh->SetAttribute(e, x(0) < 0.5 ? 1 : 2);
        }
        for (int f = 0; f < mesh->GetNumFaces(); f++) {
            int e1, e2;
            mesh->GetFaceElements(f, &e1, &e2);
            if (e2 < 0 || mesh->GetAttribute(e1) == mesh->GetAttribute(e2)) continue;
            Element* be = mesh->GetFace(f)->Duplicate();
            be->SetAttribute(9);
            mesh->AddBdrElement(be);
        }
        mesh->FinalizeTopology(false);
        mesh->Finalize();
        mesh->SetAttributes();
        std::mt19937 rng(21 + c.p);
        const int ntypes = dim == 2 ? 3 : 7, iso = dim == 2 ? Refinement::XY : Refinement::XYZ;
        // First the cells left of the plane (its faces hang), then random ones.
        for (int round = 0; round < 2; round++) {
            Array<Refinement> list;
            for (int e = 0; e < mesh->GetNE(); e++) {
                if (round == 0 && mesh->GetAttribute(e) == 1) list.Append(Refinement(e, iso));
                if (round == 1 && rng() % 3 == 0)
                    list.Append(Refinement(e, c.aniso ? int(1 + rng() % ntypes) : iso));
            }
            mesh->GeneralRefinement(list, 1, c.nc_limit);
        }
        int hanging = 0, hanging_bdr = 0;
        for (int f = 0; f < mesh->GetNumFaces(); f++) {
            const Mesh::FaceInformation info = mesh->GetFaceInformation(f);
            hanging += info.topology == Mesh::FaceTopology::Nonconforming && !info.IsNonconformingCoarse();
        }
        for (int b = 0; b < mesh->GetNBE(); b++) {
            const int f = mesh->GetBdrElementFaceIndex(b);
            hanging_bdr += mesh->GetBdrAttribute(b) == 9 && f >= 0 &&
                           mesh->GetFaceInformation(f).topology == Mesh::FaceTopology::Nonconforming;
        }
        ASSERT_GT(hanging, 0);
        ASSERT_GT(hanging_bdr, 0);

        L2_FECollection fec(c.p, dim);
        FiniteElementSpace fes(mesh.get(), &fec);
        // g of degree ≤ 1 in each variable for p = 1, ≤ 2 for p = 2; ∫ g(1/2, ·) over the plane.
        FunctionCoefficient g([&c, dim](const Vector& y) {
            const double q = c.p == 2 ? y(1) * y(1) : 0.0;
            return 1.0 + y(0) * y(1) + q + (dim == 3 ? 0.5 * y(2) - y(1) * y(2) : 0.0);
        });
        const double exact = 1.0 + 0.25 + (c.p == 2 ? 1.0 / 3.0 : 0.0) + (dim == 3 ? 0.25 - 0.25 : 0.0);
        GridFunction ug(&fes), ucut(&fes);
        ug.ProjectCoefficient(g);
        ucut = ug;
        Array<int> dofs;
        for (int e = 0; e < mesh->GetNE(); e++) {
            if (mesh->GetAttribute(e) == 1) continue;
            fes.GetElementDofs(e, dofs);
            for (int d : dofs)
                ucut(d) = 0.0;
        }
        Array<int> plane({0, 0, 0, 0, 0, 0, 0, 0, 1}), other({1, 1, 1, 1, 1, 1, 1, 1, 0});
        LinearForm interior(&fes), internal(&fes), elsewhere(&fes);
        interior.AddInteriorFaceIntegrator(new JumpNormalXLF);
        internal.AddInternalBoundaryFaceIntegrator(new JumpNormalXLF, plane);
        elsewhere.AddInternalBoundaryFaceIntegrator(new JumpNormalXLF, other);
        for (LinearForm* l : {&interior, &internal, &elsewhere})
            l->Assemble();
        EXPECT_NEAR(interior * ug, 0.0, 1e-12);
        EXPECT_NEAR(interior * ucut, exact, 1e-12);
        EXPECT_NEAR(internal * ug, 0.0, 1e-12);
        EXPECT_NEAR(internal * ucut, exact, 1e-12);
        EXPECT_EQ(elsewhere.Normlinf(), 0.0);
    }
}

} // namespace fem::test
