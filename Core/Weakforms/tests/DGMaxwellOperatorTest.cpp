// The assembled DG Maxwell operator B = curl + interior flux (+ conductor wall, + absorbing faces) as
// a whole: its discrete energy identity against every term computed independently by face
// quadrature.
#include "Core/Weakforms/DGMaxwellAbsorbingBoundaryIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPecBoundaryIntegrator.hpp"
#include "Core/Weakforms/tests/DGMaxwellTestSupport.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_dg.hpp"

#include <gtest/gtest.h>

#include <memory>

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

} // namespace
