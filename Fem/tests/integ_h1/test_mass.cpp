// Mass integrators: constants and products of space members are integrated exactly on straight,
// distorted and curved meshes, on elements, boundary elements and boundary faces; mixed masses
// between orders; the matrices are symmetric positive definite.
#include "Fem/tests/integ_h1/integ_test_util.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace fem::test {
namespace {

struct MassCase {
    Geometry::Type geom;
    int order;
    int btype;
    double distort;
    bool curved;
};

std::string Name(const MassCase& c) {
    std::ostringstream s;
    s << "geom " << c.geom << " p " << c.order << " btype " << c.btype << " distort " << c.distort
      << (c.curved ? " curved" : "");
    return s.str();
}

std::vector<MassCase> MassCases() {
    std::vector<MassCase> cases;
    for (auto g :
         {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::PRISM}) {
        for (int p = 1; p <= 3; p++) {
            cases.push_back({g, p, BasisType::GaussLobatto, 0.0, false});
            cases.push_back({g, p, BasisType::Positive, 0.08, false});
        }
        cases.push_back({g, 2, BasisType::GaussLobatto, 0.08, true});
        cases.push_back({g, 1, BasisType::GaussLobatto, 0.08, true});
    }
    return cases;
}

// u = x + 2y (+ 3z): ∫_box u² = 8/3 in 2-D and 61/6 in 3-D.
double Linear(const Vector& x) {
    return x(0) + 2.0 * x(1) + (x.Size() > 2 ? 3.0 * x(2) : 0.0);
}

TEST(MassIntegrator, IntegratesConstantsAndSpaceMembersExactly) {
    for (const MassCase& c : MassCases()) {
        SCOPED_TRACE(Name(c));
        const int dim = GeomDim(c.geom);
        auto mesh = MakeBox(c.geom, {2, 7, c.distort});
        if (c.curved) CurveBox(*mesh, c.distort);
        H1_FECollection fec(c.order, dim, c.btype);
        FiniteElementSpace fes(mesh.get(), &fec);

        MassIntegrator mass;
        auto M = AssembleMatrix(fes, {&mass});
        Vector one(fes.GetVSize()), Mone(fes.GetVSize());
        one = 1.0;
        M->Mult(one, Mone);
        EXPECT_NEAR(one * Mone, 1.0, 1e-12);

        // A coefficient: ∫ 3 = 3.
        ConstantCoefficient three(3.0);
        MassIntegrator mass3(three);
        auto M3 = AssembleMatrix(fes, {&mass3});
        M3->Mult(one, Mone);
        EXPECT_NEAR(one * Mone, 3.0, 1e-12);

        // A member of every isoparametric space of order >= the geometry order.
        if (c.order >= (c.curved ? 2 : 1)) {
            GridFunction u(&fes);
            FunctionCoefficient lin(Linear);
            u.ProjectCoefficient(lin);
            Vector Mu(fes.GetVSize());
            M->Mult(u, Mu);
            EXPECT_NEAR(u * Mu, dim == 2 ? 8.0 / 3.0 : 61.0 / 6.0, 1e-11);
        }
    }
}

TEST(MassIntegrator, BoundaryElementsAndBoundaryFacesGiveTheBoundaryMeasure) {
    for (auto g :
         {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::PRISM}) {
        for (bool curved : {false, true}) {
            SCOPED_TRACE(std::to_string(g) + (curved ? " curved" : ""));
            const int dim = GeomDim(g);
            auto mesh = MakeBox(g, {2, 3, 0.1});
            if (curved) CurveBox(*mesh, 0.1);
            H1_FECollection fec(2, dim);
            FiniteElementSpace fes(mesh.get(), &fec);
            const double area = dim == 2 ? 4.0 : 6.0;
            Vector one(fes.GetVSize()), Mone(fes.GetVSize());
            one = 1.0;

            // On boundary elements: MassIntegrator and BoundaryMassIntegrator alike, with Q = 2.
            ConstantCoefficient two(2.0);
            MassIntegrator mass(two);
            BoundaryMassIntegrator bmass(two);
            for (BilinearFormIntegrator* bfi : {static_cast<BilinearFormIntegrator*>(&mass),
                                                static_cast<BilinearFormIntegrator*>(&bmass)}) {
                auto M = AssembleMatrix(fes, {}, {bfi});
                M->Mult(one, Mone);
                EXPECT_NEAR(one * Mone, 2.0 * area, 1e-12);
            }

            // On boundary faces: the face matrix covers element 1's dofs; the sum of its entries
            // is the face's measure, and with a linear u the face integral of u² is exact.
            FunctionCoefficient lin(Linear);
            GridFunction u(&fes);
            u.ProjectCoefficient(lin);
            double total = 0.0, u2 = 0.0;
            DenseMatrix elmat;
            Vector ue;
            for (int b = 0; b < mesh->GetNBE(); b++) {
                FaceElementTransformations* ft = mesh->GetBdrFaceTransformations(b);
                ASSERT_NE(ft, nullptr);
                const FiniteElement& fe = *fes.GetFE(ft->Elem1No);
                bmass.AssembleFaceMatrix(fe, fe, *ft, elmat);
                ASSERT_EQ(elmat.Height(), fe.GetDof());
                u.GetElementDofValues(ft->Elem1No, ue);
                for (int i = 0; i < elmat.Height(); i++)
                    for (int j = 0; j < elmat.Width(); j++)
                        total += elmat(i, j);
                u2 += elmat.InnerProduct(ue, ue);
            }
            EXPECT_NEAR(total, 2.0 * area, 1e-12);
            // ∫_∂box 2 (x + 2y (+3z))² by faces: 2-D x=0: ∫4y² = 4/3, x=1: ∫(1+2y)² = 13/3,
            // y=0: ∫x² = 1/3, y=1: ∫(x+2)² = 19/3 → 37/3.
            const double exact2d = 37.0 / 3.0;
            // 3-D: Σ over six faces of ∫ (x+2y+3z)²; by symmetry of the unit square integrals
            // ∫(a+bs+ct)² ds dt = a² + a(b+c) + (b²+c²)/3 + bc/2.
            auto face = [](double a, double b, double c) {
                return a * a + a * (b + c) + (b * b + c * c) / 3 + b * c / 2;
            };
            const double exact3d =
                face(0, 2, 3) + face(1, 2, 3) + face(0, 1, 3) + face(2, 1, 3) + face(0, 1, 2) + face(3, 1, 2);
            EXPECT_NEAR(u2, 2.0 * (dim == 2 ? exact2d : exact3d), 1e-11);
        }
    }
}

TEST(MassIntegrator, MixedMassBetweenOrdersMatchesTheSquareMass) {
    // Trial order 1, test order 2: ψᵀ M φ = ∫ ψ φ for members of both spaces, and with trial = test
    // the mixed routine reproduces the square one.
    for (auto g :
         {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::PRISM}) {
        SCOPED_TRACE(g);
        const int dim = GeomDim(g);
        auto mesh = MakeBox(g, {1, 0, 0.0});
        H1_FECollection fec1(1, dim), fec2(2, dim);
        const FiniteElement& f1 = *fec1.FiniteElementForGeometry(g);
        const FiniteElement& f2 = *fec2.FiniteElementForGeometry(g);
        FunctionCoefficient q([](const Vector& x) { return 1.0 + x(0); });
        MassIntegrator mass(q);
        IsoparametricTransformation T;
        mesh->GetElementTransformation(0, &T);
        DenseMatrix m12, m22, m22s;
        mass.AssembleElementMatrix2(f1, f2, T, m12);
        ASSERT_EQ(m12.Height(), f2.GetDof());
        ASSERT_EQ(m12.Width(), f1.GetDof());
        mass.AssembleElementMatrix2(f2, f2, T, m22);
        mass.AssembleElementMatrix(f2, T, m22s);
        for (int i = 0; i < m22.Height(); i++)
            for (int j = 0; j < m22.Width(); j++)
                EXPECT_NEAR(m22(i, j), m22s(i, j), 1e-15);
        // 1ᵀ M12 1 = ∫ (1 + x) over the first element.
        Vector one1(f1.GetDof()), one2(f2.GetDof());
        one1 = 1.0;
        one2 = 1.0;
        double vol = 0.0, mx = 0.0;
        const IntegrationRule& ir = IntRules.Get(g, 4);
        Vector x;
        for (int k = 0; k < ir.GetNPoints(); k++) {
            T.SetIntPoint(&ir.IntPoint(k));
            T.Transform(ir.IntPoint(k), x);
            vol += ir.IntPoint(k).weight * T.Weight();
            mx += ir.IntPoint(k).weight * T.Weight() * (1.0 + x(0));
        }
        EXPECT_GT(vol, 0.0);
        EXPECT_NEAR(m12.InnerProduct(one2, one1), mx, 1e-14);
    }
}

TEST(MassIntegrator, MatricesAreSymmetricPositiveDefinite) {
    for (auto g :
         {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::PRISM}) {
        for (int btype : {BasisType::GaussLobatto, BasisType::Positive}) {
            SCOPED_TRACE(std::to_string(g) + " btype " + std::to_string(btype));
            const int dim = GeomDim(g);
            auto mesh = MakeBox(g, {2, 11, 0.1});
            CurveBox(*mesh, 0.1);
            H1_FECollection fec(2, dim, btype);
            FiniteElementSpace fes(mesh.get(), &fec);
            FunctionCoefficient q([](const Vector& x) { return 1.0 + x(0) * x(1); });
            MassIntegrator mass(q);
            const DenseMatrix M = ToDense(*AssembleMatrix(fes, {&mass}));
            EXPECT_LE(RelativeAsymmetry(M), 1e-14);
            EXPECT_TRUE(CholeskySucceeds(M));

            // The boundary mass of a space is only semi-definite; restricted to the boundary dofs
            // it is definite.
            MassIntegrator bmass;
            const DenseMatrix B = ToDense(*AssembleMatrix(fes, {}, {&bmass}));
            Array<int> all = Marker(mesh->bdr_attributes.Max(), {1, 2, 3, 4, 5, 6, 7, 8});
            Array<int> bdofs = EssentialDofs(fes, all);
            DenseMatrix Bb(bdofs.Size());
            for (int i = 0; i < bdofs.Size(); i++)
                for (int j = 0; j < bdofs.Size(); j++)
                    Bb(i, j) = B(bdofs[i], bdofs[j]);
            EXPECT_LE(RelativeAsymmetry(Bb), 1e-14);
            EXPECT_TRUE(CholeskySucceeds(Bb));
        }
    }
}

} // namespace
} // namespace fem::test
