// Point evaluation through element, boundary-element, face and boundary-face transformations
// (resolved through the adjacent element), and spaces on second-order curved Gmsh meshes:
// conformity across faces and interpolation rates under uniform refinement.
#include "Fem/fem/coefficient_gf.hpp"
#include "Fem/fem/complex_gridfunc.hpp"
#include "Fem/linalg/complex_vector.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/tests/fespace/fespace_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace fem;
using namespace fem::test;

namespace {

// Linear in every coordinate, so the order-2 H1 space interpolates it without error and a wrong
// value points to the evaluation path. The coefficients differ per axis: (1, 0) gives 1.5 and (0,
// 1) gives -1.5, so swapped coordinates show up.
double Lin(const Vector& x) {
    return 0.5 + x(0) - 2.0 * x(1) + (x.Size() == 3 ? 0.75 * x(2) : 0.0);
}

// Takes its size from the point, so the same function serves 2-D and 3-D meshes. The components
// differ (1, 2 and in 3-D also 3), so exchanging two of them changes the result.
void Const(const Vector& x, Vector& v) {
    v.SetSize(x.Size());
    for (int c = 0; c < x.Size(); c++)
        v(c) = 1.0 + c;
}

std::string Fixture(const std::string& name) {
    return std::string(FEM_TEST_DATA_DIR) + "/gmsh/" + name;
}

} // namespace

// A linear H1 field and a constant ND field are exact, so each kind of transformation must give
// the exact value at its physical point.
TEST(GridFunctionEvaluation, AllTransformationKinds) {
    for (Geometry::Type g : {Geometry::TRIANGLE, Geometry::TETRAHEDRON, Geometry::CUBE}) {
        SCOPED_TRACE("geometry " + std::to_string(int(g)));
        auto mesh = MakeBox(g, {2, 11u, 0.0});
        const int dim = mesh->Dimension();
        H1_FECollection h1(2, dim);
        ND_FECollection nd(2, dim);
        FiniteElementSpace fh(mesh.get(), &h1), fn(mesh.get(), &nd);
        GridFunction u(&fh), e(&fn);
        FunctionCoefficient lin(Lin);
        VectorFunctionCoefficient cst(dim, Const);
        u.ProjectCoefficient(lin);
        e.ProjectCoefficient(cst);
        GridFunctionCoefficient uc(&u);
        VectorGridFunctionCoefficient ec(&e);
        Vector pt, v, ex;
        // Tests one transformation at each point of the rule along two routes per field: the grid
        // function directly and the coefficient wrapping it. The reference is the analytic field
        // at the mapped point, so the same lambda works for elements, boundary elements and faces.
        auto check = [&](ElementTransformation& T, const IntegrationRule& ir) {
            for (int q = 0; q < ir.GetNPoints(); q++) {
                const IntegrationPoint& ip = ir.IntPoint(q);
                // Must come before the evaluations: ND values are mapped with the Jacobian, which
                // the transformation computes at its stored point.
                T.SetIntPoint(&ip);
                T.Transform(ip, pt);
                EXPECT_NEAR(u.GetValue(T, ip), Lin(pt), 1e-12);
                EXPECT_NEAR(uc.Eval(T, ip), Lin(pt), 1e-12);
                e.GetVectorValue(T, ip, v);
                Const(pt, ex);
                for (int c = 0; c < dim; c++)
                    EXPECT_NEAR(v(c), ex(c), 1e-12);
                ec.Eval(v, T, ip);
                for (int c = 0; c < dim; c++)
                    EXPECT_NEAR(v(c), ex(c), 1e-12);
            }
        };
        // Each boundary element is checked twice, through its own transformation and through the
        // face transformation of the same index.
        for (int b = 0; b < mesh->GetNBE(); b++) {
            ElementTransformation* T = mesh->GetBdrElementTransformation(b);
            check(*T, IntRules.Get(mesh->GetBdrElementGeometry(b), 3));
            FaceElementTransformations* F = mesh->GetBdrFaceTransformations(b);
            // Ends the test on a null pointer, because the next statement dereferences it.
            ASSERT_NE(F, nullptr);
            check(*F, IntRules.Get(mesh->GetBdrElementGeometry(b), 2));
        }
        // Covers interior faces as well as boundary faces. Both fields are continuous, so on an
        // interior face the expected value is the same whichever neighbour is used.
        for (int f = 0; f < mesh->GetNumFaces(); f++) {
            FaceElementTransformations* F = mesh->GetFaceElementTransformations(f);
            check(*F, IntRules.Get(mesh->GetFaceGeometry(f), 2));
        }
        for (int el = 0; el < mesh->GetNE(); el++)
            check(*mesh->GetElementTransformation(el), IntRules.Get(g, 2));
    }
}

// Second-order meshes from Gmsh: fields stay conforming through curved transformations, and
// interpolation keeps its rate under refinement (the refined maps are pieces of the coarse ones).
TEST(GridFunctionEvaluation, CurvedGmshMeshes) {
    for (const char* name : {"disk2d_o2_msh41.msh", "box3d_o2_msh41.msh", "hex3d_o2_msh41.msh"}) {
        SCOPED_TRACE(name);
        Mesh mesh(Fixture(name));
        const int dim = mesh.Dimension();
        // Conformity of random fields.
        for (int p = 1; p <= 2; p++) {
            H1_FECollection h1(p, dim);
            ND_FECollection nd(p, dim);
            FiniteElementSpace fh(&mesh, &h1), fn(&mesh, &nd);
            GridFunction u(&fh), e(&fn);
            // Random dofs carry no smoothness of their own, so agreement across a face can come
            // only from the dofs both elements share and from their orientation.
            u.Randomize(1);
            e.Randomize(2);
            double jump = 0.0;
            Vector v1, v2, n(dim);
            for (int f = 0; f < mesh.GetNumFaces(); f++) {
                FaceElementTransformations* ft = mesh.GetFaceElementTransformations(f);
                // A negative second element marks a face with one neighbour, where there is
                // nothing to compare.
                if (ft->Elem2No < 0) continue;
                const IntegrationRule& ir = IntRules.Get(mesh.GetFaceGeometry(f), 3);
                for (int q = 0; q < ir.GetNPoints(); q++) {
                    // Sets the face point and its images in both neighbours. The points a and b
                    // below are therefore two reference positions of one physical point, and the
                    // two evaluations can be subtracted.
                    ft->SetAllIntPoints(&ir.IntPoint(q));
                    const IntegrationPoint a = ft->GetElement1IntPoint(), b = ft->GetElement2IntPoint();
                    jump = std::max(jump, std::abs(u.GetValue(ft->Elem1No, a) - u.GetValue(ft->Elem2No, b)));
                    e.GetVectorValue(ft->Elem1No, a, v1);
                    e.GetVectorValue(ft->Elem2No, b, v2);
                    v1 -= v2;
                    // The face Jacobian has one column fewer than rows, and CalcOrtho returns a
                    // vector normal to its columns. Its length depends on the size of the face,
                    // hence the scaling to unit length before projecting.
                    CalcOrtho(ft->Jacobian(), n);
                    n *= 1.0 / n.Norml2();
                    // ND fields are continuous only in their tangential part, so the normal part
                    // of the difference is removed first. With a difference of (3, 4) and n = (1,
                    // 0), vn is 3 and the remainder (0, 4) counts as a jump of 4.
                    const double vn = v1 * n;
                    for (int c = 0; c < dim; c++)
                        jump = std::max(jump, std::abs(v1(c) - vn * n(c)));
                }
            }
            EXPECT_LT(jump, 1e-11) << "order " << p;
        }
        // The 3-D meshes stop after the conformity check; the rates below are measured on the 2-D
        // mesh alone.
        if (dim == 3) continue;
        // Interpolation rates on the curved disk.
        for (int p = 1; p <= 3; p++) {
            // Loaded afresh for each order because UniformRefinement changes the mesh in place. A
            // shared mesh would start the next order from an already refined level.
            Mesh m(Fixture(name));
            H1_FECollection h1(p, dim);
            double prev = 0.0;
            for (int level = 0; level < 3; level++) {
                // Level 0 uses the mesh as loaded. The space and the grid function are built after
                // the refinement in each pass, so neither needs an update.
                if (level > 0) m.UniformRefinement();
                FiniteElementSpace fes(&m, &h1);
                GridFunction x(&fes);
                FunctionCoefficient f([](const Vector& y) { return std::sin(2.0 * y(0)) * std::cos(y(1)); });
                x.ProjectCoefficient(f);
                double err = 0.0;
                IsoparametricTransformation T;
                Vector pt;
                for (int el = 0; el < m.GetNE(); el++) {
                    m.GetElementTransformation(el, &T);
                    // Degree 2p covers the square of the degree-p part, and the 4 extra degrees
                    // reduce the error from the non-polynomial field and the curved map. Order 3
                    // uses degree 10.
                    const IntegrationRule& ir = IntRules.Get(m.GetElementGeometry(el), 2 * p + 4);
                    for (int q = 0; q < ir.GetNPoints(); q++) {
                        T.SetIntPoint(&ir.IntPoint(q));
                        T.Transform(ir.IntPoint(q), pt);
                        const double d =
                            x.GetValue(T, ir.IntPoint(q)) - std::sin(2.0 * pt(0)) * std::cos(pt(1));
                        // Adds the squared error times the physical measure; the absolute value
                        // keeps each contribution non-negative whatever the sign of the
                        // determinant.
                        err += ir.IntPoint(q).weight * std::abs(T.Weight()) * d * d;
                    }
                }
                err = std::sqrt(err);
                // Only the last pair of levels is judged. Halving h should divide the error by
                // 2^(p+1), so for p = 2 the ideal factor is 8 and the test accepts anything above
                // 2^2.8, about 6.96.
                if (level == 2) {
                    EXPECT_GT(std::log2(prev / err), p + 1 - 0.2) << "order " << p;
                }
                prev = err;
            }
        }
    }
}

// The complex grid function keeps both parts in one vector (real block first), evaluates through
// its coefficient, and transfers both parts on refinement.
TEST(GridFunctionEvaluation, ComplexGridFunction) {
    auto mesh = MakeBox(Geometry::TETRAHEDRON, {1, 2u, 0.0});
    ND_FECollection nd(1, 3);
    FiniteElementSpace fes(mesh.get(), &nd);
    ComplexGridFunction z(&fes);
    const int n = fes.GetVSize();
    // Fatal on failure, since z(n) below reads the first entry of the second block.
    ASSERT_EQ(z.Size(), 2 * n);
    // Assigning one complex number fills both blocks: the real part goes to entries 0 to n - 1,
    // the imaginary part to n to 2n - 1.
    z = std::complex<double>(2.0, -3.0);
    EXPECT_EQ(z(0), 2.0);
    EXPECT_EQ(z(n), -3.0);
    VectorFunctionCoefficient a(3, Const), b(3, [](const Vector&, Vector&v) {
        v.SetSize(3);
        v = -0.5;
    });
    z.real().ProjectCoefficient(a);
    z.imag().ProjectCoefficient(b);
    // The parts are views into the storage of z, not copies. This is what lets the two projections
    // above write straight into z.
    EXPECT_EQ(z.real().GetData(), z.GetData());
    EXPECT_EQ(z.imag().GetData(), z.GetData() + n);
    // Created before the refinement and evaluated after it, so it also has to follow z through the
    // update.
    ComplexVectorGridFunctionCoefficient zc(&z);
    EXPECT_EQ(zc.GetVDim(), 3);
    // The order matters: the mesh changes first, the space then rebuilds its dofs, and z transfers
    // its values to the updated space. The constants lie in the ND space, so the transfer must
    // keep them to roundoff.
    mesh->UniformRefinement();
    fes.Update();
    z.Update();
    ASSERT_EQ(z.Size(), 2 * fes.GetVSize());
    ComplexVector V;
    for (int el = 0; el < mesh->GetNE(); el++) {
        ElementTransformation* T = mesh->GetElementTransformation(el);
        const IntegrationPoint& ip = Geometries.GetCenter(Geometry::TETRAHEDRON);
        T->SetIntPoint(&ip);
        zc.Eval(V, *T, ip);
        for (int c = 0; c < 3; c++) {
            EXPECT_NEAR(V[c].real(), 1.0 + c, 1e-12);
            EXPECT_NEAR(V[c].imag(), -0.5, 1e-12);
        }
    }
}

// Vector H1 fields in both orderings: a linear field is reproduced, with its gradient, curl and
// divergence.
TEST(GridFunctionEvaluation, VectorH1Orderings) {
    auto lin = [](const Vector& x, Vector& v) {
        v.SetSize(3);
        v(0) = 1.0 + 2.0 * x(0) - x(1);
        v(1) = -0.5 + x(2) + 3.0 * x(0);
        v(2) = 0.25 * x(1) - 4.0 * x(2);
    };
    // G[i][j] is the derivative of component i with respect to coordinate j, read off the field
    // above; the gradient, curl and divergence checks all use it.
    const double G[3][3] = {{2, -1, 0}, {3, 0, 1}, {0, 0.25, -4}};
    auto mesh = MakeBox(Geometry::CUBE, {2, 9u, 0.05});
    H1_FECollection h1(2, 3);
    for (int ordering : {Ordering::byNODES, Ordering::byVDIM}) {
        SCOPED_TRACE("ordering " + std::to_string(ordering));
        FiniteElementSpace fes(mesh.get(), &h1, 3, ordering);
        GridFunction x(&fes);
        VectorFunctionCoefficient c(3, lin);
        x.ProjectCoefficient(c);
        Array<int> vdofs;
        fes.GetElementVDofs(0, vdofs);
        ASSERT_EQ(vdofs.Size(), 3 * fes.GetFE(0)->GetDof());
        // The element list holds all dofs of component 0, then those of component 1, in either
        // global ordering. An order-2 hexahedron has 27 dofs per component, so entry 27 must be
        // component 1 of the dof behind entry 0.
        EXPECT_EQ(vdofs[fes.GetFE(0)->GetDof()], fes.DofToVDof(fes.VDofToDof(vdofs[0]), 1));
        IsoparametricTransformation T;
        Vector pt, v, ex, curl;
        DenseMatrix grad;
        for (int el = 0; el < mesh->GetNE(); el++) {
            mesh->GetElementTransformation(el, &T);
            const IntegrationPoint& ip = Geometries.GetCenter(Geometry::CUBE);
            T.SetIntPoint(&ip);
            T.Transform(ip, pt);
            x.GetVectorValue(T, ip, v);
            lin(pt, ex);
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(v(k), ex(k), 1e-12);
            x.GetVectorGradient(T, grad);
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++)
                    EXPECT_NEAR(grad(i, j), G[i][j], 1e-11);
            x.GetCurl(T, curl);
            // The expected curl follows from differences of G: 0.25 - 1 = -0.75, then 0, then 3 +
            // 1 = 4. The divergence is its trace, 2 + 0 - 4 = -2.
            EXPECT_NEAR(curl(0), G[2][1] - G[1][2], 1e-11);
            EXPECT_NEAR(curl(1), G[0][2] - G[2][0], 1e-11);
            EXPECT_NEAR(curl(2), G[1][0] - G[0][1], 1e-11);
            EXPECT_NEAR(x.GetDivergence(T), G[0][0] + G[1][1] + G[2][2], 1e-11);
            // The component argument counts from 1, so 2 selects ex(1).
            EXPECT_NEAR(x.GetValue(T, ip, 2), ex(1), 1e-12);
        }
    }
}

// Point evaluation is const and keeps no shared scratch: eight threads evaluating curls, values
// and gradients (2-D ND on elements, 3-D ND and H1 on boundary transformations) reproduce the
// serial results bit for bit.
TEST(GridFunctionEvaluation, ConcurrentEvaluationMatchesSerial) {
    auto m2 = MakeBox(Geometry::TRIANGLE, {6, 3u, 0.05});
    auto m3 = MakeBox(Geometry::TETRAHEDRON, {3, 4u, 0.05});
    ND_FECollection nd2(3, 2), nd3(2, 3);
    H1_FECollection h3(2, 3);
    FiniteElementSpace f2(m2.get(), &nd2), f3(m3.get(), &nd3), fh(m3.get(), &h3);
    GridFunction e2(&f2), e3(&f3), u(&fh);
    e2.Randomize(1);
    e3.Randomize(2);
    u.Randomize(3);
    const int n2 = m2->GetNE(), n3 = m3->GetNBE();
    // One index runs over two kinds of work: values below n2 are elements of the 2-D mesh, the
    // rest are boundary elements of the 3-D mesh, shifted by n2. T and v are local to the call, so
    // concurrent calls share only the meshes, spaces and grid functions.
    auto evaluate = [&](int i, std::vector<double>& out) {
        IsoparametricTransformation T;
        Vector v;
        // Serves both branches, because the boundary elements of a tetrahedral mesh are triangles
        // too.
        const IntegrationPoint& c2 = Geometries.GetCenter(Geometry::TRIANGLE);
        if (i < n2) {
            m2->GetElementTransformation(i, &T);
            T.SetIntPoint(&c2);
            e2.GetCurl(T, v);
            out.push_back(v(0));
            out.push_back(e2.GetValue(T, c2, 2));
        } else {
            m3->GetBdrElementTransformation(i - n2, &T);
            T.SetIntPoint(&c2);
            e3.GetCurl(T, v);
            for (int k = 0; k < v.Size(); k++)
                out.push_back(v(k));
            e3.GetVectorValue(T, c2, v);
            for (int k = 0; k < v.Size(); k++)
                out.push_back(v(k));
            u.GetGradient(T, v);
            for (int k = 0; k < v.Size(); k++)
                out.push_back(v(k));
            out.push_back(u.GetValue(T, c2));
        }
    };
    // Sized in advance, so the outer vectors never reallocate while threads append to their own
    // inner vectors.
    std::vector<std::vector<double>> serial(n2 + n3), threaded(n2 + n3);
    for (int i = 0; i < n2 + n3; i++)
        evaluate(i, serial[i]);
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; t++)
        pool.emplace_back([&, t] {
            // Thread t takes items t, t + 8, t + 16 and so on, so no two threads write the same
            // slot. The index t is captured by value because the loop variable moves on while the
            // thread starts.
            for (int i = t; i < n2 + n3; i += 8)
                evaluate(i, threaded[i]);
        });
    // Joining makes all results visible before the comparison; destroying a thread that is still
    // joinable would terminate the program.
    for (auto& th : pool)
        th.join();
    // Compares whole vectors with exact equality, without a tolerance, so a difference in length
    // or in a single value fails.
    for (int i = 0; i < n2 + n3; i++)
        EXPECT_EQ(serial[i], threaded[i]) << "item " << i;
}
