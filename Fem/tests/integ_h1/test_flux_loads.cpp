// Element fluxes of the diffusion integrator, diffusion on surfaces embedded in 3-D, and the
// scalar and vector loads: each is checked against integrals known in closed form.
#include "Fem/tests/integ_h1/integ_test_util.hpp"

#include "Fem/fem/fe_nd.hpp"

#include <gtest/gtest.h>

namespace fem::test {
namespace {

// u = x² + xy − y (+ xz): ∇u = (2x + y (+ z), x − 1, (x)).
double Quad(const Vector& x) {
    // Vector size selects the 2-D or 3-D polynomial, so x(2) is not read in the plane. At (1, 2,
    // 3) the value is 1 + 2 - 2 + 3 = 4.
    return x(0) * x(0) + x(0) * x(1) - x(1) + (x.Size() > 2 ? x(0) * x(2) : 0.0);
}
// Callers pass an unsized vector, so the size is set here from the point. At (1, 2, 3) the result
// is (7, 0, 1).
void GradQuad(const Vector& x, Vector& g) {
    g.SetSize(x.Size());
    g(0) = 2 * x(0) + x(1) + (x.Size() > 2 ? x(2) : 0.0);
    g(1) = x(0) - 1.0;
    if (x.Size() > 2) g(2) = x(0);
}

// The quadratic u lies in the second-order space, so its interpolant is u itself and the computed
// flux has no discretisation error. That is why a tolerance near round-off can be used instead of
// a convergence study.
TEST(DiffusionIntegrator, ElementFluxIsTheCoefficientTimesTheGradient) {
    FunctionCoefficient q([](const Vector& x) { return 2.0 + x(1); });
    MatrixFunctionCoefficient K3(3, [](const Vector& x, DenseMatrix& K) {
        K.SetSize(3);
        // The matrix is cleared first because only some entries are assigned. The off-diagonal
        // values differ from their mirror images, so a product with the transpose would be
        // noticed.
        K = 0.0;
        K(0, 0) = 1.0 + x(0);
        K(0, 1) = 0.5;
        K(1, 0) = -0.25;
        K(1, 1) = 2.0;
        K(2, 2) = 3.0;
        K(2, 0) = 0.1;
    });
    MatrixFunctionCoefficient K2(2, [](const Vector& x, DenseMatrix& K) {
        K.SetSize(2);
        K(0, 0) = 1.0 + x(0);
        K(0, 1) = 0.5;
        K(1, 0) = -0.25;
        K(1, 1) = 2.0;
    });
    for (auto g : {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE}) {
        for (int kind = 0; kind < 3; kind++) {
            for (bool with_coef : {true, false}) {
                SCOPED_TRACE(std::to_string(g) + " kind " + std::to_string(kind) +
                             (with_coef ? " with" : " without"));
                const int dim = GeomDim(g);
                auto mesh = MakeBox(g, {2, 3, 0.0});
                H1_FECollection fec(2, dim);
                FiniteElementSpace fes(mesh.get(), &fec);
                GridFunction u(&fes);
                FunctionCoefficient uc(Quad);
                u.ProjectCoefficient(uc);
                DiffusionIntegrator plain, scalar(q), tensor(dim == 3 ? K3 : K2);
                // kind picks no coefficient, the scalar or the tensor. With with_coef false, the
                // three kinds are all expected to return the bare gradient.
                DiffusionIntegrator& di = kind == 0 ? plain : kind == 1 ? scalar : tensor;
                MatrixCoefficient& K = dim == 3 ? static_cast<MatrixCoefficient&>(K3) : K2;

                // Flux elements: the nodal H1 element of order 1 (values at its nodes) and given
                // points (the rule path).
                H1_FECollection flux_fec(1, dim);
                const FiniteElement& fluxel = *flux_fec.FiniteElementForGeometry(g);
                const IntegrationRule& ir = IntRules.Get(g, 3);
                IsoparametricTransformation T;
                Vector ue, flux, x, grad, expect(dim);
                DenseMatrix Km;
                for (int e = 0; e < mesh->GetNE(); e++) {
                    mesh->GetElementTransformation(e, &T);
                    u.GetElementDofValues(e, ue);
                    // The address of the node rule doubles as the selector. For the flux element's
                    // own nodes the call below passes a null rule, and for the other set it passes
                    // the points explicitly.
                    for (const IntegrationRule* pts : {&fluxel.GetNodes(), &ir}) {
                        const bool nodes = pts == &fluxel.GetNodes();
                        di.ComputeElementFlux(*fes.GetFE(e), T, ue, fluxel, flux, with_coef,
                                              nodes ? nullptr : pts);
                        const int n = pts->GetNPoints();
                        ASSERT_EQ(flux.Size(), n * dim);
                        for (int i = 0; i < n; i++) {
                            const IntegrationPoint& ip = pts->IntPoint(i);
                            // The transformation has to be placed at the point before the
                            // coefficients are evaluated through it, and again for each new point.
                            T.SetIntPoint(&ip);
                            T.Transform(ip, x);
                            GradQuad(x, grad);
                            // The expected flux is plus K times the gradient, without the minus
                            // sign of a physical flux. For the 2-D tensor at (0.5, 0) the gradient
                            // is (1, -0.5) and K is (1.5, 0.5; -0.25, 2), which gives (1.25,
                            // -1.25); the transpose would give (1.625, -0.5).
                            expect = grad;
                            if (with_coef && kind == 1) expect *= q.Eval(T, ip);
                            if (with_coef && kind == 2) {
                                K.Eval(Km, T, ip);
                                Km.Mult(grad, expect);
                            }
                            // Values are stored one component after another, not point by point.
                            // With n = 3 points, the y component at point 1 is entry 1 * 3 + 1 =
                            // 4.
                            for (int c = 0; c < dim; c++)
                                EXPECT_NEAR(flux(c * n + i), expect(c), 1e-12)
                                    << "element " << e << " point " << i;
                        }
                    }
                }
            }
        }
    }
}

TEST(DiffusionIntegrator, ElementFluxIntoNedelecElementsUsesTheirDofFunctionals) {
    // ∇u of a quadratic u is linear, so the order-2 Nédélec element holds it exactly: the flux dofs
    // equal the element's projection of the exact gradient (times the constant Q).
    ConstantCoefficient q(3.0);
    for (auto g : {Geometry::TRIANGLE, Geometry::TETRAHEDRON, Geometry::CUBE}) {
        SCOPED_TRACE(g);
        const int dim = GeomDim(g);
        auto mesh = MakeBox(g, {1, 0, 0.0});
        H1_FECollection fec(2, dim);
        FiniteElementSpace fes(mesh.get(), &fec);
        GridFunction u(&fes);
        FunctionCoefficient uc(Quad);
        u.ProjectCoefficient(uc);
        ND_FECollection nd(2, dim);
        const FiniteElement& fluxel = *nd.FiniteElementForGeometry(g);
        // The factor 3 repeats the constant q, because the flux call below leaves with_coef at its
        // default and the coefficient is expected in the result.
        VectorFunctionCoefficient exact(dim, [](const Vector& x, Vector& v) {
            GradQuad(x, v);
            v *= 3.0;
        });
        DiffusionIntegrator di(q);
        IsoparametricTransformation T;
        Vector ue, flux, expect;
        mesh->GetElementTransformation(0, &T);
        u.GetElementDofValues(0, ue);
        di.ComputeElementFlux(*fes.GetFE(0), T, ue, fluxel, flux);
        // Project applies the element's own dof functionals to the exact field. The comparison is
        // therefore dof by dof, although these dofs are not point values.
        fluxel.Project(exact, T, expect);
        ASSERT_EQ(flux.Size(), fluxel.GetDof());
        for (int i = 0; i < flux.Size(); i++)
            EXPECT_NEAR(flux(i), expect(i), 1e-12);
        // The energy of that flux is ∫ |3∇u|² over the element.
        double direct = 0.0;
        // The integrand is the square of a linear field, so degree 2, and a rule of order 6
        // integrates it exactly on these straight elements.
        const IntegrationRule& ir = IntRules.Get(g, 6);
        Vector x, gr;
        for (int k = 0; k < ir.GetNPoints(); k++) {
            T.SetIntPoint(&ir.IntPoint(k));
            T.Transform(ir.IntPoint(k), x);
            GradQuad(x, gr);
            direct += 9.0 * (gr * gr) * ir.IntPoint(k).weight * T.Weight();
        }
        // The expected value holds the 9 that comes from squaring the flux and no further factor
        // of q: the flux already contains the coefficient, and the energy is not weighted by it
        // again.
        EXPECT_NEAR(di.ComputeFluxEnergy(fluxel, T, flux), direct, 1e-12);
    }
}

TEST(DiffusionIntegrator, FluxEnergyIntegratesTheFluxAndSplitsItByReferenceDirection) {
    for (auto g : {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE}) {
        SCOPED_TRACE(g);
        const int dim = GeomDim(g);
        const int n = 2; // the box has cells of size 1/2 along every axis: J is diagonal 1/2
        auto mesh = MakeBox(g, {n, 0, 0.0});
        // The flux element is of second order too, so it holds the linear gradient exactly and the
        // energies can be compared to round-off.
        H1_FECollection fec(2, dim), flux_fec(2, dim);
        FiniteElementSpace fes(mesh.get(), &fec);
        GridFunction u(&fes);
        FunctionCoefficient uc(Quad);
        u.ProjectCoefficient(uc);
        DiffusionIntegrator di;
        const FiniteElement& fluxel = *flux_fec.FiniteElementForGeometry(g);
        IsoparametricTransformation T;
        Vector ue, flux, d_energy, x, gr;
        for (int e = 0; e < mesh->GetNE(); e++) {
            mesh->GetElementTransformation(e, &T);
            u.GetElementDofValues(e, ue);
            di.ComputeElementFlux(*fes.GetFE(e), T, ue, fluxel, flux);
            // The call returns the total and also fills d_energy with one value per reference
            // direction. Without a coefficient, the flux is the plain gradient.
            const double energy = di.ComputeFluxEnergy(fluxel, T, flux, &d_energy);
            // comp[c] collects the integral of the squared c-th derivative along the physical
            // axes; the sum over c is the total energy.
            std::vector<double> comp(dim, 0.0);
            const IntegrationRule& ir = IntRules.Get(g, 6);
            for (int k = 0; k < ir.GetNPoints(); k++) {
                T.SetIntPoint(&ir.IntPoint(k));
                T.Transform(ir.IntPoint(k), x);
                GradQuad(x, gr);
                for (int c = 0; c < dim; c++)
                    comp[c] += gr(c) * gr(c) * ir.IntPoint(k).weight * T.Weight();
            }
            double total = 0.0;
            for (int c = 0; c < dim; c++)
                total += comp[c];
            EXPECT_NEAR(energy, total, 1e-12);
            ASSERT_EQ(d_energy.Size(), dim);
            // The split has a simple closed form only here, where each reference axis follows one
            // physical axis. Pulling the flux back with J = 1/2 halves each component, so its
            // square shrinks by n * n = 4: a physical share of 0.4 appears as 0.1. The entries of
            // d_energy thus add up to a quarter of the energy, not to the energy. Simplices get
            // the size and total checks alone.
            if (g == Geometry::SQUARE || g == Geometry::CUBE) {
                for (int c = 0; c < dim; c++)
                    EXPECT_NEAR(d_energy(c), comp[c] / (n * n), 1e-12);
            }
        }
    }
}

TEST(DiffusionIntegrator, ElementFluxRejectsValuesOfTheWrongSize) {
    auto mesh = MakeBox(Geometry::TRIANGLE, {1, 0, 0.0});
    H1_FECollection fec(2, 2);
    const FiniteElement& fe = *fec.FiniteElementForGeometry(Geometry::TRIANGLE);
    IsoparametricTransformation T;
    mesh->GetElementTransformation(0, &T);
    // The vector is one entry short of the element's dof count: 5 values for the 6 dofs of the
    // second-order triangle.
    Vector u(fe.GetDof() - 1), flux;
    u = 0.0;
    DiffusionIntegrator di;
    EXPECT_THROW(di.ComputeElementFlux(fe, T, u, fe, flux), ErrorException);
    // A 3x3 tensor on an element in the plane. The integrator is constructed outside the
    // EXPECT_THROW, so the mismatch is expected to surface at assembly, when the space dimension
    // is known.
    DenseMatrix bad(3), elmat;
    MatrixConstantCoefficient badc(bad);
    DiffusionIntegrator wrong(badc);
    EXPECT_THROW(wrong.AssembleElementMatrix(fe, T, elmat), ErrorException);
}

TEST(DiffusionIntegrator, SurfaceMatricesUseTangentialGradientsAndAreRotationInvariant) {
    // Triangles and quads of the plane z = 0 as a surface in 3-D with K = diag(a, b, c) give the
    // plane's matrices with diag(a, b); rotating the surface by R and K to R K Rᵀ changes nothing.
    const double a = 2.0, b = 0.5, c = 7.0;
    const double ang1 = 0.7, ang2 = -0.4;
    DenseMatrix Rz(3), Rx(3), R(3);
    Rz = 0.0;
    Rx = 0.0;
    Rz(0, 0) = std::cos(ang1), Rz(0, 1) = -std::sin(ang1), Rz(1, 0) = std::sin(ang1),
          Rz(1, 1) = std::cos(ang1), Rz(2, 2) = 1;
    Rx(0, 0) = 1, Rx(1, 1) = std::cos(ang2), Rx(1, 2) = -std::sin(ang2), Rx(2, 1) = std::sin(ang2),
          Rx(2, 2) = std::cos(ang2);
    // R turns about the z axis first and about the x axis second. Two angles tilt the surface out
    // of every coordinate plane, so its Jacobian has entries in all three rows.
    Mult(Rx, Rz, R);
    DenseMatrix K(3), RK(3), RKRt(3);
    K = 0.0;
    K(0, 0) = a, K(1, 1) = b, K(2, 2) = c;
    Mult(R, K, RK);
    // MultABt multiplies by the transpose of its second argument, so this completes R K Rᵀ. The
    // transpose is the inverse of a rotation, which makes this the same tensor seen in the rotated
    // frame.
    MultABt(RK, R, RKRt);
    DenseMatrix K2(2);
    K2 = 0.0;
    K2(0, 0) = a, K2(1, 1) = b;
    MatrixConstantCoefficient k3(RKRt), k2(K2);
    // The four points do not form a parallelogram: opposite corners add up to (1.2, 1.1) and (1.5,
    // 1.4). The Jacobian of the quad therefore varies from point to point. The triangle uses the
    // first three.
    const double pts[4][2] = {{0.1, 0.2}, {1.3, 0.0}, {1.1, 0.9}, {0.2, 1.4}};
    for (auto g : {Geometry::TRIANGLE, Geometry::SQUARE}) {
        for (int p : {1, 3}) {
            SCOPED_TRACE(std::to_string(g) + " p " + std::to_string(p));
            const int nv = g == Geometry::TRIANGLE ? 3 : 4;
            // Both meshes hold one element with the same vertex order and differ only in the space
            // dimension, 2 or 3, so the matrix entries correspond index by index.
            Mesh flat(2, nv, 1, 0, 2), surf(2, nv, 1, 0, 3);
            for (int v = 0; v < nv; v++) {
                flat.AddVertex(pts[v][0], pts[v][1]);
                // The planar point gets z = 0 and is multiplied by R. Y starts at zero because the
                // loop accumulates into it.
                double X[3] = {pts[v][0], pts[v][1], 0.0}, Y[3] = {0, 0, 0};
                for (int i = 0; i < 3; i++)
                    for (int j = 0; j < 3; j++)
                        Y[i] += R(i, j) * X[j];
                surf.AddVertex(Y[0], Y[1], Y[2]);
            }
            const int v[4] = {0, 1, 2, 3};
            if (g == Geometry::TRIANGLE) {
                flat.AddTriangle(v);
                surf.AddTriangle(v);
            } else {
                flat.AddQuad(v);
                surf.AddQuad(v);
            }
            flat.FinalizeTopology(false);
            surf.FinalizeTopology(false);
            H1_FECollection fec(p, 2);
            const FiniteElement& fe = *fec.FiniteElementForGeometry(g);
            IsoparametricTransformation Tf, Ts;
            flat.GetElementTransformation(0, &Tf);
            surf.GetElementTransformation(0, &Ts);
            ASSERT_EQ(Ts.GetSpaceDim(), 3);
            // The pairs with and without a tensor are assembled separately, since the case without
            // a coefficient has to handle the non-square Jacobian too.
            DiffusionIntegrator d3(k3), d2(k2), s3, s2;
            DenseMatrix m3, m2, p3, p2;
            d3.AssembleElementMatrix(fe, Ts, m3);
            d2.AssembleElementMatrix(fe, Tf, m2);
            s3.AssembleElementMatrix(fe, Ts, p3);
            s2.AssembleElementMatrix(fe, Tf, p2);
            for (int i = 0; i < fe.GetDof(); i++)
                for (int j = 0; j < fe.GetDof(); j++) {
                    EXPECT_NEAR(m3(i, j), m2(i, j), 1e-12 * m2.MaxMaxNorm());
                    EXPECT_NEAR(p3(i, j), p2(i, j), 1e-12 * p2.MaxMaxNorm());
                }
        }
    }
}

TEST(LinearFormIntegrators, LoadsIntegrateKnownFunctionsExactly) {
    // Σ_i b_i u_i = ∫ f u for u in the space; with u = 1 the plain integral of the load.
    FunctionCoefficient f([](const Vector& x) { return 1.0 + x(0) * x(1); });
    FunctionCoefficient gx([](const Vector& x) { return 1.0 + x(0); });
    // This function is linear, so it lies in the space at each tested order. Its gradient is the
    // constant (1, 2) or (1, 2, 3), which gives the closed forms for the gradient load further
    // down.
    FunctionCoefficient lin(
        [](const Vector& x) { return x(0) + 2 * x(1) + (x.Size() > 2 ? 3 * x(2) : 0.0); });
    VectorFunctionCoefficient F2(2, [](const Vector& x, Vector& v) {
        v.SetSize(2);
        v(0) = 1 + x(1);
        v(1) = 2 * x(0);
    });
    VectorFunctionCoefficient F3(3, [](const Vector& x, Vector& v) {
        v.SetSize(3);
        v(0) = 1 + x(1);
        v(1) = 2 * x(0);
        v(2) = x(2);
    });
    VectorFunctionCoefficient Q2(2, [](const Vector& x, Vector& v) {
        v.SetSize(2);
        v(0) = x(0) * x(0);
        v(1) = x(1) * x(0);
    });
    VectorFunctionCoefficient Q3(3, [](const Vector& x, Vector& v) {
        v.SetSize(3);
        v(0) = x(0) * x(0);
        v(1) = x(1) * x(0);
        v(2) = x(2) + x(0);
    });
    for (auto g : {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE}) {
        for (int p : {1, 2, 3}) {
            SCOPED_TRACE(std::to_string(g) + " p " + std::to_string(p));
            const int dim = GeomDim(g);
            auto mesh = MakeBox(g, {2, 5, 0.0});
            MarkBoxBoundary(*mesh);
            H1_FECollection fec(p, dim, BasisType::Positive);
            FiniteElementSpace fes(mesh.get(), &fec);
            // The basis functions sum to one at each point, so the vector of ones represents the
            // constant 1. The product with a load vector is then the integral of the load's
            // function.
            Vector one(fes.GetVSize());
            one = 1.0;
            GridFunction u(&fes);
            u.ProjectCoefficient(lin);

            DomainLFIntegrator domain(f);
            Vector b = AssembleVector(fes, {&domain});
            // On the unit box the integral of 1 + xy is 1 + 1/4. This holds at p = 1 as well:
            // summed over the basis, the quadrature sees f alone, which is quadratic.
            EXPECT_NEAR(b * one, 1.25, 1e-12);
            // ∫ (1 + xy)(x + 2y (+ 3z)): 2 in 2-D, 3.875 in 3-D (the default order 2p is exact for
            // this cubic from p = 2 on).
            if (p >= 2) {
                EXPECT_NEAR(b * u, dim == 2 ? 2.0 : 3.875, 1e-12);
            }

            // On boundary elements and faces: ∫_∂Ω (1 + x) = 6 (2-D) or 9 (3-D), for both loads.
            BoundaryLFIntegrator bdr(gx);
            DomainLFIntegrator bdr_domain(gx);
            for (LinearFormIntegrator* lfi : {static_cast<LinearFormIntegrator*>(&bdr),
                                              static_cast<LinearFormIntegrator*>(&bdr_domain)}) {
                // The empty domain list leaves only the boundary loop, and without a marker it
                // takes each boundary element. For 1 + x in 2-D the sides give 1 at x = 0, 2 at x
                // = 1 and 1.5 on each of the other two, together 6.
                Vector bb = AssembleVector(fes, {}, {lfi});
                EXPECT_NEAR(bb * one, dim == 2 ? 6.0 : 9.0, 1e-12);
            }
            double faces = 0.0, nfaces = 0.0;
            BoundaryNormalLFIntegrator normal(dim == 2 ? static_cast<VectorCoefficient&>(Q2) : Q3);
            Vector elvec;
            for (int be = 0; be < mesh->GetNBE(); be++) {
                // This second route goes through the face with its adjacent element. The load is
                // tested with the volume element's basis, so elvec has the volume dof count, and
                // its entry sum is the integral over that one face.
                FaceElementTransformations* ft = mesh->GetBdrFaceTransformations(be);
                const FiniteElement& fe = *fes.GetFE(ft->Elem1No);
                bdr.AssembleRHSElementVect(fe, *ft, elvec);
                ASSERT_EQ(elvec.Size(), fe.GetDof());
                faces += elvec.Sum();
                normal.AssembleRHSElementVect(fe, *ft, elvec);
                nfaces += elvec.Sum();
            }
            EXPECT_NEAR(faces, dim == 2 ? 6.0 : 9.0, 1e-12);

            // ∫_∂Ω Q·n̂ = ∫ div Q: 1.5 (2-D), 2.5 (3-D), with boundary elements pointing outward.
            Vector bn = AssembleVector(fes, {}, {&normal});
            EXPECT_NEAR(bn * one, dim == 2 ? 1.5 : 2.5, 1e-12);
            EXPECT_NEAR(nfaces, dim == 2 ? 1.5 : 2.5, 1e-12);

            // ∫ F·∇u: 3.5 (2-D), 5 (3-D).
            DomainLFGradIntegrator grad(dim == 2 ? static_cast<VectorCoefficient&>(F2) : F3);
            // With F = (1 + y, 2x) and gradient (1, 2), the integral is 1.5 + 2 * 1 = 3.5. In 3-D
            // the term 3z adds 1.5, which gives 5.
            Vector bg = AssembleVector(fes, {&grad});
            EXPECT_NEAR(bg * u, dim == 2 ? 3.5 : 5.0, 1e-12);
            // The constant has zero gradient, so the entries of this load have to cancel when
            // summed.
            EXPECT_NEAR(bg * one, 0.0, 1e-12);

            // Vector loads: component c of Σ is ∫ F_c (domain) and ∫_∂Ω F_c (boundary).
            FiniteElementSpace vfes(mesh.get(), &fec, dim, Ordering::byVDIM);
            VectorDomainLFIntegrator vdom(dim == 2 ? static_cast<VectorCoefficient&>(F2) : F3);
            VectorBoundaryLFIntegrator vbdr(dim == 2 ? static_cast<VectorCoefficient&>(F2) : F3);
            Vector vd = AssembleVector(vfes, {&vdom});
            Vector vb = AssembleVector(vfes, {}, {&vbdr});
            // ∫F = (1.5, 1, 0.5); ∫_∂Ω F: 2-D (6, 4), 3-D (9, 6, 3).
            const double dom[3] = {1.5, 1.0, 0.5}, bd2[2] = {6.0, 4.0}, bd3[3] = {9.0, 6.0, 3.0};
            for (int comp = 0; comp < dim; comp++) {
                double sd = 0.0, sb = 0.0;
                // DofToVDof maps a scalar dof and a component to the global index, so the sums
                // hold for the interleaved ordering and would hold for the blocked one.
                for (int i = 0; i < vfes.GetNDofs(); i++) {
                    sd += vd(vfes.DofToVDof(i, comp));
                    sb += vb(vfes.DofToVDof(i, comp));
                }
                EXPECT_NEAR(sd, dom[comp], 1e-12);
                EXPECT_NEAR(sb, dim == 2 ? bd2[comp] : bd3[comp], 1e-12);
            }
        }
    }
}

TEST(LinearFormIntegrators, RefuseMismatchedCoefficientsAndInteriorFaces) {
    auto mesh = MakeBox(Geometry::SQUARE, {2, 0, 0.0});
    H1_FECollection fec(1, 2);
    const FiniteElement& fe = *fec.FiniteElementForGeometry(Geometry::SQUARE);
    IsoparametricTransformation T;
    mesh->GetElementTransformation(0, &T);
    // Three components on an element of the plane, so the gradient load has a coefficient of the
    // wrong length.
    Vector three(3), elvec;
    three = 1.0;
    VectorConstantCoefficient v3(three);
    DomainLFGradIntegrator grad(v3);
    EXPECT_THROW(grad.AssembleRHSElementVect(fe, T, elvec), ErrorException);
    ConstantCoefficient one(1.0);
    BoundaryLFIntegrator bdr(one);
    // The loop looks for a face with elements on both sides. Faces without an interior
    // transformation yield null and are skipped, and one interior face is enough for the check.
    for (int f = 0; f < mesh->GetNumFaces(); f++) {
        FaceElementTransformations* ft = mesh->GetInteriorFaceTransformations(f);
        if (!ft) continue;
        EXPECT_THROW(bdr.AssembleRHSElementVect(fe, *ft, elvec), ErrorException);
        break;
    }
}

} // namespace
} // namespace fem::test
