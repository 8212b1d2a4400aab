// The de Rham sequence through the element projections and the discrete interpolators: the
// projections reproduce gradients, curls, divergences and lower-order fields of random members;
// curl ∘ grad = 0 and div ∘ curl = 0 for the assembled interpolators; the kernel of the ND curl-curl
// matrix is the gradient space; the identity interpolator is exact; and the tangential boundary
// load satisfies Green's formula against the domain loads.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/tests/integ_vecfe/vecfe_test_util.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace fem::test {
namespace {

// What a set of element coefficients represents at the current point of T.
enum class Quantity { Value, Gradient, Curl, Divergence };

// Sums the coefficients c against the basis values, gradients, curls or divergences in physical
// space. The caller must have set the integration point on T. The result has one entry for scalar
// quantities and otherwise one per column of the shape matrix.
void Evaluate(const FiniteElement& fe, ElementTransformation& T, const Vector& c, Quantity q, Vector& out) {
    DenseMatrix m;
    Vector s;
    switch (q) {
    case Quantity::Value:
        // Scalar elements leave early with a single value. The physical shape is used so that the
        // element's map type is taken into account, which matters for the integral-form L2
        // elements below.
        if (fe.GetRangeType() == FiniteElement::SCALAR) {
            fe.CalcPhysShape(T, s);
            out.SetSize(1);
            out(0) = s * c;
            return;
        }
        fe.CalcVShape(T, m);
        break;
    case Quantity::Gradient:
        fe.CalcPhysDShape(T, m);
        break;
    case Quantity::Curl:
        fe.CalcPhysCurlShape(T, m);
        break;
    case Quantity::Divergence:
        fe.CalcPhysDivShape(T, s);
        out.SetSize(1);
        out(0) = s * c;
        return;
    }
    // The shape matrix has a row per dof and a column per component, so the transposed product
    // forms the linear combination.
    out.SetSize(m.Width());
    m.MultTranspose(c, out);
}

// Max over sample points of |(to, its coefficients I·c) − (from, c) seen as what|.
double ProjectionDefect(const FiniteElement& from, const FiniteElement& to, const DenseMatrix& I,
                        Quantity what, ElementTransformation& T) {
    EXPECT_EQ(I.Height(), to.GetDof());
    EXPECT_EQ(I.Width(), from.GetDof());
    Vector c(from.GetDof()), d(to.GetDof()), a, b;
    c.Randomize(7);
    I.Mult(c, d);
    double defect = 0.0, scale = 0.0;
    // The rule only supplies sample points; its weights are not used.
    const IntegrationRule& ir = IntRules.Get(from.GetGeomType(), 4);
    for (int q = 0; q < ir.GetNPoints(); q++) {
        T.SetIntPoint(&ir.IntPoint(q));
        Evaluate(from, T, c, what, a);
        Evaluate(to, T, d, Quantity::Value, b);
        for (int i = 0; i < a.Size(); i++) {
            defect = std::max(defect, std::fabs(a(i) - b(i)));
            scale = std::max(scale, std::fabs(a(i)));
        }
    }
    // Guards against a vacuous comparison of zero with zero, and against dividing by a zero scale
    // below. The returned defect is relative to the largest sampled component.
    EXPECT_GT(scale, 0.0);
    return defect / scale;
}

// Element 0 of a distorted box touches the moved centre vertex, so quads and hexes are not
// parallelograms; with curved, the element is also second-order curved.
std::unique_ptr<Mesh> DistortedBox(Geometry::Type g, bool curved) {
    auto mesh = MakeBox(g, {2, 13, 0.2});
    if (curved) mesh->SetCurvature(2);
    return mesh;
}

// For each geometry and order, the target element builds a projection matrix from the source
// element, and ProjectionDefect compares the two fields pointwise. The derivative of a source
// member lies in the target space, so agreement is expected to round-off, not just to the order of
// approximation.
TEST(VectorFEProjections, GradCurlDivAndTransferReproduceRandomMembers) {
    for (Geometry::Type g :
         {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::PRISM}) {
        const int dim = DimOf(g);
        for (bool curved : {false, true}) {
            auto mesh = DistortedBox(g, curved);
            ElementTransformation& T = *mesh->GetElementTransformation(0);
            // Straight triangles and tetrahedra have a constant Jacobian. The other shapes, and
            // the curved variants, are treated as having one that varies over the element.
            const bool affine = !curved && (g == Geometry::TRIANGLE || g == Geometry::TETRAHEDRON);
            for (int p = 1; p <= (dim == 2 ? 3 : 2); p++) {
                // At order p the sequence is H1 p, ND p, RT p - 1, L2 p - 1. The lower-order
                // partners are clamped at the lowest valid order: p = 3 pairs RT 2 with RT 1,
                // while p = 1 pairs RT 0 with itself.
                H1_FECollection h1(p, dim), h1_low(std::max(p - 1, 1), dim);
                ND_FECollection nd(p, dim), nd_low(std::max(p - 1, 1), dim);
                RT_FECollection rt(p - 1, dim), rt_low(std::max(p - 2, 0), dim);
                // The derivative spaces in integral form are exact on every map; in value form only on
                // affine ones.
                const int l2_map = affine ? FiniteElement::VALUE : FiniteElement::INTEGRAL;
                // A mapped divergence, or 2-D curl, is the reference one divided by the Jacobian
                // determinant. Integral-form shapes carry the same factor, so it cancels;
                // value-form shapes do not, and match only where the determinant is constant.
                L2_FECollection l2(p - 1, dim, BasisType::GaussLegendre, l2_map),
                    l2_low(std::max(p - 2, 0), dim);
                auto fe = [g](const FiniteElementCollection& c) { return c.FiniteElementForGeometry(g); };
                std::ostringstream where;
                where << GeomName(g) << (curved ? " (curved)" : "") << ", p = " << p;
                DenseMatrix I;
                fe(nd)->ProjectGrad(*fe(h1), T, I);
                EXPECT_LT(ProjectionDefect(*fe(h1), *fe(nd), I, Quantity::Gradient, T), 1e-12)
                    << "grad " << where.str();
                // In 3-D the curl is a vector field with continuous normal component and lands in
                // RT; in 2-D it is a scalar and lands in L2.
                if (dim == 3) {
                    fe(rt)->ProjectCurl(*fe(nd), T, I);
                } else {
                    fe(l2)->ProjectCurl(*fe(nd), T, I);
                }
                EXPECT_LT(ProjectionDefect(*fe(nd), dim == 3 ? *fe(rt) : *fe(l2), I, Quantity::Curl, T),
                          1e-12)
                    << "curl " << where.str();
                fe(l2)->ProjectDiv(*fe(rt), T, I);
                EXPECT_LT(ProjectionDefect(*fe(rt), *fe(l2), I, Quantity::Divergence, T), 1e-12)
                    << "div " << where.str();
                // Transfer from the next lower order (the same order at p = 1 for H1 and ND).
                const std::vector<std::pair<const FiniteElementCollection*, const FiniteElementCollection*>>
                    pairs = {{&h1_low, &h1}, {&nd_low, &nd}, {&rt_low, &rt}, {&l2_low, &l2}};
                for (const auto& [lo, hi] : pairs) {
                    if (lo == &l2_low && l2_map != FiniteElement::VALUE) continue; // different map types
                    // The higher-order element is the target, so the matrix embeds the lower-order
                    // space and a member must come through unchanged.
                    fe(*hi)->GetTransferMatrix(*fe(*lo), T, I);
                    EXPECT_LT(ProjectionDefect(*fe(*lo), *fe(*hi), I, Quantity::Value, T), 1e-12)
                        << "transfer " << lo->Name() << " -> " << hi->Name() << " on " << where.str();
                }
            }
        }
    }
}

// Two misuses must be refused: an RT source for an ND target, and an order-2 source for an order-1
// target, which cannot represent it.
TEST(VectorFEProjections, TransferRefusesOtherFamiliesAndHigherOrders) {
    auto mesh = MakeBox(Geometry::TETRAHEDRON, {1, 0, 0.0});
    ElementTransformation& T = *mesh->GetElementTransformation(0);
    ND_FECollection nd1(1, 3), nd2(2, 3);
    RT_FECollection rt1(1, 3);
    auto tet = [](const FiniteElementCollection& c) {
        return c.FiniteElementForGeometry(Geometry::TETRAHEDRON);
    };
    DenseMatrix I;
    // Returns the error text so that the checks can tell one refusal from another. The fallback
    // string contains neither expected phrase, so a call that does not throw also fails the test.
    auto message = [&](const FiniteElement& to, const FiniteElement& from) {
        try {
            to.GetTransferMatrix(from, T, I);
        } catch (const ErrorException& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    EXPECT_NE(message(*tet(nd2), *tet(rt1)).find("needs an element of the same family"), std::string::npos);
    EXPECT_NE(message(*tet(nd1), *tet(nd2)).find("got order 2 into order 1"), std::string::npos);
}

// Sparse max |entry|.
double MaxAbs(const SparseMatrix& A) {
    // Starts from zero, so a matrix without stored entries yields 0.
    double m = 0.0;
    for (int k = 0; k < A.NumNonZeroElems(); k++)
        m = std::max(m, std::fabs(A.GetData()[k]));
    return m;
}

// Assembles one interpolator into a matrix from dom to ran, with a row per dof of ran. The result
// is a new SparseMatrix because op, which holds the assembled one, ends with this function.
std::unique_ptr<SparseMatrix> Interpolator(FiniteElementSpace& dom, FiniteElementSpace& ran,
                                           DiscreteInterpolator* di) {
    DiscreteLinearOperator op(&dom, &ran);
    op.AddDomainInterpolator(di);
    op.Assemble();
    op.Finalize();
    return std::make_unique<SparseMatrix>(op.SpMat());
}

// The interpolators are multiplied as global matrices, so this also checks that orientations and
// signs of shared edges and faces agree between neighbouring elements; a mismatch would leave
// entries in the product.
TEST(VectorFEDeRham, CurlOfGradAndDivOfCurlVanish) {
    for (Geometry::Type g :
         {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::PRISM}) {
        const int dim = DimOf(g);
        auto mesh = MakeBox(g, {2, 31, 0.1});
        for (int p = 1; p <= (dim == 2 ? 3 : 2); p++) {
            H1_FECollection h1(p, dim);
            ND_FECollection nd(p, dim);
            RT_FECollection rt(p - 1, dim);
            L2_FECollection l2(p - 1, dim, BasisType::GaussLegendre, FiniteElement::INTEGRAL);
            FiniteElementSpace H(mesh.get(), &h1), N(mesh.get(), &nd), R(mesh.get(), &rt), L(mesh.get(), &l2);
            auto G = Interpolator(H, N, new GradientInterpolator());
            // The range of the curl depends on the dimension: RT in 3-D, and the integral-form L2
            // space in 2-D, where the sequence ends.
            auto C = Interpolator(N, dim == 3 ? R : L, new CurlInterpolator());
            std::unique_ptr<SparseMatrix> CG(Mult(*C, *G));
            const std::string where = std::string(GeomName(g)) + ", p = " + std::to_string(p);
            // The bound scales with the largest entries of both factors, since cancellation in the
            // product is only as good as round-off relative to them.
            EXPECT_LT(MaxAbs(*CG), 1e-12 * MaxAbs(*C) * MaxAbs(*G)) << "curl grad, " << where;
            if (dim == 3) {
                auto D = Interpolator(R, L, new DivergenceInterpolator());
                std::unique_ptr<SparseMatrix> DC(Mult(*D, *C));
                EXPECT_LT(MaxAbs(*DC), 1e-12 * MaxAbs(*D) * MaxAbs(*C)) << "div curl, " << where;
            }
            if (p == 1) {
                // The lowest-order gradient is the signed edge-vertex incidence.
                for (int k = 0; k < G->NumNonZeroElems(); k++) {
                    // An edge dof of a gradient is the difference of the two end values, so a row
                    // holds +1 and -1. Stored zeros are accepted as well.
                    const double v = G->GetData()[k];
                    EXPECT_TRUE(v == 0.0 || std::fabs(std::fabs(v) - 1.0) < 1e-14) << v << " on " << where;
                }
                for (int r = 0; r < G->Height(); r++) {
                    double sum = 0.0;
                    for (int k = G->GetI()[r]; k < G->GetI()[r + 1]; k++)
                        sum += G->GetData()[k];
                    // A constant has zero gradient, so the entries of a row must cancel. This
                    // catches two equal signs, which the check on magnitudes alone would let
                    // through.
                    EXPECT_NEAR(sum, 0.0, 1e-14) << "row " << r << " on " << where;
                }
            }
        }
    }
}

// On a box, which has no holes, a field with zero curl is a gradient, and two potentials give the
// same gradient exactly when they differ by a constant. The kernel dimension is therefore the H1
// dimension less one: 9 vertex dofs on a 2×2 grid at p = 1 give 8.
TEST(VectorFEDeRham, KernelOfCurlCurlIsTheGradientSpace) {
    struct Case {
        Geometry::Type g;
        int n, p;
    };
    for (const Case& c : std::vector<Case>{{Geometry::TRIANGLE, 2, 1},
                                           {Geometry::TRIANGLE, 2, 3},
                                           {Geometry::SQUARE, 2, 2},
                                           {Geometry::TETRAHEDRON, 1, 1},
                                           {Geometry::TETRAHEDRON, 1, 2},
                                           {Geometry::CUBE, 1, 2}}) {
        const int dim = DimOf(c.g);
        auto mesh = MakeBox(c.g, {c.n, 37, 0.0});
        H1_FECollection h1(c.p, dim);
        ND_FECollection nd(c.p, dim);
        FiniteElementSpace H(mesh.get(), &h1), N(mesh.get(), &nd);
        // No essential conditions are imposed, because the count is for the full H1 space
        // including its boundary dofs.
        BilinearForm a(&N);
        a.AddDomainIntegrator(new CurlCurlIntegrator());
        a.Assemble();
        a.Finalize();
        Vector ev;
        ToDense(a.SpMat()).Eigenvalues(ev);
        int kernel = 0;
        // The last eigenvalue is taken as the largest, so this relies on ascending order. The
        // relative cut separates round-off zeros from the genuine positive spectrum.
        for (int i = 0; i < ev.Size(); i++)
            if (ev(i) < 1e-10 * ev(ev.Size() - 1)) kernel++;
        EXPECT_EQ(kernel, H.GetVSize() - 1) << GeomName(c.g) << ", p = " << c.p;
    }
}

// Max over sample points of every element of |u − v| for two fields given by GetVectorValue.
double FieldDifference(const GridFunction& u, const GridFunction& v) {
    // The loop runs over the mesh of u, so v must live on the same mesh. Their spaces may differ,
    // because values are compared and not coefficients.
    Mesh* mesh = u.FESpace()->GetMesh();
    IsoparametricTransformation T;
    Vector a, b;
    double d = 0.0;
    for (int e = 0; e < mesh->GetNE(); e++) {
        mesh->GetElementTransformation(e, &T);
        const IntegrationRule& ir = IntRules.Get(T.GetGeometryType(), 3);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            T.SetIntPoint(&ir.IntPoint(q));
            u.GetVectorValue(T, ir.IntPoint(q), a);
            v.GetVectorValue(T, ir.IntPoint(q), b);
            for (int i = 0; i < a.Size(); i++)
                d = std::max(d, std::fabs(a(i) - b(i)));
        }
    }
    return d;
}

// A random member of the domain space is sent through the interpolator and compared with its image
// pointwise. ND of order p + 1 contains both ND of order p and the vector polynomials of degree p,
// so nothing may be lost.
TEST(VectorFEInterpolators, IdentityIsExactOnTheDomainSpace) {
    struct Case {
        Geometry::Type g;
        bool vector_h1; // vector H1_p → ND_{p+1}, else ND_p → ND_{p+1}
        int p;
        double distort; // H1 vectors are polynomials in physical coordinates only on affine elements
    };
    for (const Case& c : std::vector<Case>{{Geometry::TETRAHEDRON, false, 1, 0.1},
                                           {Geometry::TETRAHEDRON, false, 2, 0.1},
                                           {Geometry::CUBE, false, 1, 0.1},
                                           {Geometry::TRIANGLE, false, 2, 0.1},
                                           {Geometry::SQUARE, false, 1, 0.1},
                                           {Geometry::TETRAHEDRON, true, 1, 0.0},
                                           {Geometry::CUBE, true, 1, 0.0},
                                           {Geometry::TRIANGLE, true, 2, 0.0},
                                           {Geometry::PRISM, false, 1, 0.1},
                                           {Geometry::PRISM, false, 2, 0.1}}) {
        const int dim = DimOf(c.g);
        auto mesh = MakeBox(c.g, {2, 41, c.distort});
        H1_FECollection h1(c.p, dim);
        ND_FECollection nd(c.p, dim), nd_hi(c.p + 1, dim);
        // The H1 space needs dim copies of its scalar basis to form a vector, whereas ND shapes
        // are vector-valued already and take one.
        FiniteElementSpace dom(mesh.get(), c.vector_h1 ? static_cast<FiniteElementCollection*>(&h1) : &nd,
                               c.vector_h1 ? dim : 1);
        FiniteElementSpace ran(mesh.get(), &nd_hi);
        auto I = Interpolator(dom, ran, new IdentityInterpolator());
        GridFunction u(&dom), v(&ran);
        u.Randomize(3);
        I->Mult(u, v);
        EXPECT_LT(FieldDifference(u, v), 1e-12)
            << (c.vector_h1 ? "vector H1 " : "ND ") << c.p << " on " << GeomName(c.g);
    }
}

// Green's formula: ∫_Γ (n̂ × F)·w = ∫ curl F·w − F·curl w for every w in ND (3-D), and in 2-D with
// F = (0, 0, f): ∫_Γ f (n_y w_x − n_x w_y) = −∫ f curl w + ∫ (∂_y f, −∂_x f)·w.
TEST(VectorFELoads, BoundaryTangentLoadSatisfiesGreensFormula) {
    // The two sides are assembled as separate linear forms and applied to the same random member
    // w. The fields have polynomial coefficients of degree one and the mesh is undistorted, which
    // lets quadrature integrate both sides exactly.
    for (Geometry::Type g :
         {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::PRISM}) {
        const int dim = DimOf(g);
        for (int p = 1; p <= 2; p++) {
            auto mesh = MakeBox(g, {2, 43, 0.0});
            ND_FECollection nd(p, dim);
            FiniteElementSpace fes(mesh.get(), &nd);
            // 3-D: F = (y + 2z, 3x − z, x + y), curl F = (2, 1, 2). 2-D: f = 1 + 2x − y.
            VectorFunctionCoefficient F(dim == 3 ? 3 : 1, [dim](const Vector& x, Vector& v) {
                if (dim == 3) {
                    v(0) = x(1) + 2.0 * x(2);
                    v(1) = 3.0 * x(0) - x(2);
                    v(2) = x(0) + x(1);
                } else {
                    v(0) = 1.0 + 2.0 * x(0) - x(1);
                }
            });
            // Holds the constant curl of F. In 3-D its entries are 1 + 1 = 2, 2 - 1 = 1 and 3 - 1
            // = 2. It must be updated by hand if F changes.
            Vector k(dim);
            if (dim == 3) {
                k(0) = 2.0, k(1) = 1.0, k(2) = 2.0;
            } else {
                k(0) = -1.0, k(1) = -2.0; // (∂_y f, −∂_x f)
            }
            VectorConstantCoefficient K(k);
            // The curl load adds its coefficient against curl w, while Green's formula subtracts
            // that term, so the sign is put into the coefficient. It must stay the exact negative
            // of F.
            VectorFunctionCoefficient minusF(dim == 3 ? 3 : 1, [](const Vector& x, Vector& v) {
                if (x.Size() == 3) {
                    v(0) = -(x(1) + 2.0 * x(2));
                    v(1) = -(3.0 * x(0) - x(2));
                    v(2) = -(x(0) + x(1));
                } else {
                    v(0) = -(1.0 + 2.0 * x(0) - x(1));
                }
            });
            LinearForm boundary(&fes), domain(&fes);
            // Added without a marker so that the load covers the whole boundary; the formula holds
            // only for the closed boundary.
            boundary.AddBoundaryIntegrator(new VectorFEBoundaryTangentLFIntegrator(F));
            boundary.Assemble();
            domain.AddDomainIntegrator(new VectorFEDomainLFIntegrator(K));
            domain.AddDomainIntegrator(new VectorFEDomainLFCurlIntegrator(minusF));
            domain.Assemble();
            GridFunction w(&fes);
            w.Randomize(5);
            const double lhs = boundary * w, rhs = domain * w;
            EXPECT_NEAR(lhs, rhs, 1e-12 * (1.0 + std::fabs(rhs))) << GeomName(g) << ", p = " << p;
            // Without this, two loads that were both zero would satisfy the equality above.
            EXPECT_GT(std::fabs(lhs), 1e-3) << "the load must not vanish";
        }
    }
}

} // namespace
} // namespace fem::test
