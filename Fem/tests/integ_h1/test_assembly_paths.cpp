// Element assembly (AssembleEA) equals the element matrices of the legacy path, and copies of the
// integrators used on eight threads at once reproduce the serial element matrices and vectors bit
// for bit.
#include "Fem/tests/integ_h1/integ_test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace fem::test {
namespace {

// Each test builds small box meshes, computes the same element data by two routes and compares
// them entry by entry. The batched matrices from AssembleEA are held against
// AssembleElementMatrix, the short diffusion path against AssembleElementMatrix2, and threaded
// results against a serial run made first. The coefficient functions return references to
// function-local statics, so integrators built from them share one object that lives until program
// exit, also across the eight threads. Their lambdas read nothing but the point they are given,
// which is what makes evaluating them concurrently well defined.
FunctionCoefficient& VaryingQ() {
    static FunctionCoefficient q([](const Vector& x) { return 1.0 + x(0) * x(0) + 0.5 * std::sin(x(1)); });
    return q;
}

// The tensor is nonsymmetric on purpose of the comparisons: in 2-D, K(0,1) = 0.3x is at least 0 on
// the unit box while K(1,0) = -0.2. An element matrix stored or multiplied the wrong way round
// would therefore differ from its reference. A dim other than 2 selects the 3x3 tensor.
MatrixCoefficient& VaryingK(int dim) {
    static MatrixFunctionCoefficient k2(2, [](const Vector& x, DenseMatrix& K) {
        K.SetSize(2);
        K(0, 0) = 2.0 + x(1);
        K(0, 1) = 0.3 * x(0);
        K(1, 0) = -0.2;
        K(1, 1) = 1.0 + x(0) * x(0);
    });
    static MatrixFunctionCoefficient k3(3, [](const Vector& x, DenseMatrix& K) {
        K.SetSize(3);
        // This fills all nine entries first, and the lines below overwrite four of them. K(2,0)
        // thus stays 0.1 while K(0,2) becomes -0.4y, so that pair is unequal for y >= 0.
        K = 0.1;
        K(0, 0) = 2.0 + x(1);
        K(1, 1) = 1.0 + x(0) * x(0);
        K(2, 2) = 1.5 + x(2);
        K(0, 2) = -0.4 * x(1);
    });
    return dim == 2 ? static_cast<MatrixCoefficient&>(k2) : k3;
}

// One run of the comparison: order and btype go to the H1 collection, and curved decides whether
// CurveBox bends the mesh after it is built.
struct PathCase {
    Geometry::Type geom;
    int order;
    int btype;
    bool curved;
};

TEST(ElementAssembly, EqualsTheLegacyElementMatrices) {
    const PathCase cases[] = {
        {Geometry::TETRAHEDRON, 2, BasisType::GaussLobatto, true},
        {Geometry::TETRAHEDRON, 3, BasisType::Positive, false},
        {Geometry::CUBE, 2, BasisType::GaussLobatto, false},
        {Geometry::CUBE, 2, BasisType::Positive, true},
        {Geometry::TRIANGLE, 3, BasisType::Positive, true},
        {Geometry::SQUARE, 1, BasisType::GaussLobatto, false},
        {Geometry::PRISM, 2, BasisType::GaussLobatto, true},
        {Geometry::PRISM, 3, BasisType::Positive, false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.geom) + " p " + std::to_string(c.order) + (c.curved ? " curved" : ""));
        const int dim = GeomDim(c.geom);
        // The mesh has one geometry and the space one order, which is why the dof count of element
        // 0 can later serve as the block size for the whole mesh.
        auto mesh = MakeBox(c.geom, {2, 19, 0.1});
        if (c.curved) CurveBox(*mesh, 0.1);
        H1_FECollection fec(c.order, dim, c.btype);
        FiniteElementSpace fes(mesh.get(), &fec);
        MassIntegrator mass, massq(VaryingQ());
        DiffusionIntegrator diff, diffq(VaryingQ()), diffk(VaryingK(dim));
        for (BilinearFormIntegrator* bfi :
             std::initializer_list<BilinearFormIntegrator*>{&mass, &massq, &diff, &diffq, &diffk}) {
            Vector ea;
            bfi->AssembleEA(fes, ea, false);
            const int n = fes.GetFE(0)->GetDof();
            // The result is one flat array of n x n blocks, one per element. This has to be an
            // ASSERT, because the loops below index up to n * n * NE - 1. With n = 10, entry (2,
            // 3) of element 1 sits at 100 + 20 + 3 = 123.
            ASSERT_EQ(ea.Size(), n * n * fes.GetNE());
            IsoparametricTransformation T;
            DenseMatrix elmat;
            for (int e = 0; e < fes.GetNE(); e++) {
                mesh->GetElementTransformation(e, &T);
                bfi->AssembleElementMatrix(*fes.GetFE(e), T, elmat);
                // The tolerance is relative to the largest entry of this element's matrix. A
                // per-entry relative bound would fail on entries that cancel to nearly zero, where
                // round-off is all that remains.
                const double scale = elmat.MaxMaxNorm();
                for (int i = 0; i < n; i++)
                    for (int j = 0; j < n; j++)
                        ASSERT_NEAR(ea(n * n * e + i * n + j), elmat(i, j), 1e-13 * scale)
                            << "element " << e << " entry " << i << ", " << j;
            }
            // With add, a second call accumulates.
            Vector twice = ea;
            // The target already holds the first result, so each entry becomes x + x. That sum is
            // exact in binary floating point, hence the exact comparison with 2x below, which also
            // requires the second call to reproduce the first one's bits.
            bfi->AssembleEA(fes, twice, true);
            for (int k = 0; k < ea.Size(); k++)
                ASSERT_EQ(twice(k), 2.0 * ea(k));
        }
    }
}

TEST(ElementAssembly, VectorIntegratorsGiveBlocksOfVdimTimesDofs) {
    // The blocks of a vector integrator on a space of vdim components are vdim·dof square.
    for (auto g : {Geometry::TRIANGLE, Geometry::CUBE}) {
        SCOPED_TRACE(g);
        const int dim = GeomDim(g);
        auto mesh = MakeBox(g, {2, 29, 0.1});
        H1_FECollection fec(2, dim);
        // The space numbers its global vdofs by node, but AssembleElementMatrix is never given the
        // space. Comparing the two therefore requires the EA blocks to keep the element matrix's
        // own local layout, whatever the global ordering.
        FiniteElementSpace fes(mesh.get(), &fec, dim, Ordering::byVDIM);
        ConstantCoefficient lambda(1.5);
        VectorMassIntegrator vmass(VaryingQ());
        ElasticityIntegrator elast(lambda, VaryingQ());
        for (BilinearFormIntegrator* bfi : std::initializer_list<BilinearFormIntegrator*>{&vmass, &elast}) {
            Vector ea;
            bfi->AssembleEA(fes, ea, false);
            // The block side counts components as well as dofs: 2 * 6 = 12 for the second-order
            // triangle and 3 * 27 = 81 for the second-order cube. Unlike the scalar test above,
            // the entries are then compared exactly, without a tolerance.
            const int n = dim * fes.GetFE(0)->GetDof();
            ASSERT_EQ(ea.Size(), n * n * fes.GetNE());
            IsoparametricTransformation T;
            DenseMatrix elmat;
            for (int e = 0; e < fes.GetNE(); e++) {
                mesh->GetElementTransformation(e, &T);
                bfi->AssembleElementMatrix(*fes.GetFE(e), T, elmat);
                for (int i = 0; i < n; i++)
                    for (int j = 0; j < n; j++)
                        ASSERT_EQ(ea(n * n * e + i * n + j), elmat(i, j)) << "element " << e;
            }
        }
    }
}

// Runs fn(copy, e, out) for every element on eight threads, each with its own copy of the
// integrator and its own transformation, and compares with the serial results bit for bit.
template <class Integrator, class Fn>
void ExpectThreadsMatchSerial(const Integrator& proto, int ne, Fn fn) {
    // The reference comes from a copy as well, so proto itself is only ever copied from. fn has to
    // replace the contents of its output vector, and it is shared by the threads, so it must not
    // keep state between calls.
    std::vector<std::vector<double>> serial(ne);
    {
        Integrator copy(proto);
        for (int e = 0; e < ne; e++)
            fn(copy, e, serial[e]);
    }
    const int nthreads = 8;
    // Everything is sized before the first thread starts. Thread t then writes only inside
    // results[t], so no lock is needed and no outer vector reallocates under a running thread.
    std::vector<std::vector<std::vector<double>>> results(nthreads, std::vector<std::vector<double>>(ne));
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; t++) {
        // t is captured by value because the loop variable changes while the threads run. The
        // other captures are references, valid since the threads are joined before this function
        // returns.
        threads.emplace_back([&, t] {
            Integrator copy(proto);
            // Every thread walks all elements, starting at a different one, so that the same
            // element is computed concurrently.
            for (int k = 0; k < ne; k++) {
                // The offset wraps around, so each thread still visits every element exactly once.
                // With ne = 8, thread 3 starts at 21 % 8 = 5 and goes 5, 6, 7, 0, 1, 2, 3, 4. For
                // ne = 0 the loop body, and with it the modulo, is not reached.
                const int e = (k + t * 7) % ne;
                fn(copy, e, results[t][e]);
            }
        });
    }
    // Joining comes before the checks because a failing ASSERT returns from this function at once,
    // and destroying a thread that is still joinable terminates the program.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < nthreads; t++)
        for (int e = 0; e < ne; e++) {
            // Sizes are compared first so that memcmp cannot read past the shorter buffer. memcmp
            // is stricter than ==: it tells 0.0 from -0.0 and accepts NaNs with identical bits.
            ASSERT_EQ(results[t][e].size(), serial[e].size());
            ASSERT_EQ(std::memcmp(results[t][e].data(), serial[e].data(), serial[e].size() * sizeof(double)),
                      0)
                << "thread " << t << " element " << e;
        }
}

TEST(IntegratorCopies, EightThreadsGiveTheSerialElementMatricesBitForBit) {
    for (auto g : {Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::TRIANGLE}) {
        SCOPED_TRACE(g);
        const int dim = GeomDim(g);
        auto mesh = MakeBox(g, {2, 23, 0.1});
        CurveBox(*mesh, 0.1);
        MarkBoxBoundary(*mesh);
        H1_FECollection fec(2, dim);
        FiniteElementSpace fes(mesh.get(), &fec);
        // The threads reach the mesh through a const reference, and each call fills a
        // transformation of its own. The mutable working data, T and the element matrix or vector,
        // is thus local to the lambda call.
        const Mesh& cmesh = *mesh;
        auto matrix = [&](auto& integ, int e, std::vector<double>& out) {
            IsoparametricTransformation T;
            cmesh.GetElementTransformation(e, &T);
            DenseMatrix elmat;
            integ.AssembleElementMatrix(*fes.GetFE(e), T, elmat);
            out.assign(elmat.Data(), elmat.Data() + elmat.TotalSize());
        };
        // The helper's ASSERTs leave only the helper, so after a mismatch the remaining
        // integrators are still run.
        ExpectThreadsMatchSerial(MassIntegrator(VaryingQ()), fes.GetNE(), matrix);
        ExpectThreadsMatchSerial(DiffusionIntegrator(VaryingK(dim)), fes.GetNE(), matrix);
        ExpectThreadsMatchSerial(DiffusionIntegrator(VaryingQ()), fes.GetNE(), matrix);
        ExpectThreadsMatchSerial(VectorMassIntegrator(VaryingQ(), dim), fes.GetNE(), matrix);
        ConstantCoefficient lambda(1.2);
        ExpectThreadsMatchSerial(ElasticityIntegrator(lambda, VaryingQ()), fes.GetNE(), matrix);

        auto vector = [&](auto& integ, int e, std::vector<double>& out) {
            IsoparametricTransformation T;
            cmesh.GetElementTransformation(e, &T);
            Vector v;
            integ.AssembleRHSElementVect(*fes.GetFE(e), T, v);
            out.assign(v.GetData(), v.GetData() + v.Size());
        };
        ExpectThreadsMatchSerial(DomainLFIntegrator(VaryingQ()), fes.GetNE(), vector);
        VectorFunctionCoefficient F(dim, [](const Vector& x, Vector& v) {
            v.SetSize(x.Size());
            for (int i = 0; i < x.Size(); i++)
                v(i) = std::cos(x(i) + i);
        });
        ExpectThreadsMatchSerial(VectorDomainLFIntegrator(F), fes.GetNE(), vector);
        ExpectThreadsMatchSerial(DomainLFGradIntegrator(F), fes.GetNE(), vector);
        // Here the index counts boundary elements, so the element and transformation come from
        // GetBE and GetBdrElementTransformation, and the calls below pass GetNBE() as the loop
        // bound.
        auto bdr_vector = [&](auto& integ, int b, std::vector<double>& out) {
            IsoparametricTransformation T;
            cmesh.GetBdrElementTransformation(b, &T);
            Vector v;
            integ.AssembleRHSElementVect(*fes.GetBE(b), T, v);
            out.assign(v.GetData(), v.GetData() + v.Size());
        };
        ExpectThreadsMatchSerial(BoundaryLFIntegrator(VaryingQ()), fes.GetNBE(), bdr_vector);
        ExpectThreadsMatchSerial(BoundaryNormalLFIntegrator(F), fes.GetNBE(), bdr_vector);
    }
}

// On a straight triangle or tetrahedron the diffusion matrix comes from the element type's tables: the
// same as the point-by-point general path (AssembleElementMatrix2) to round-off, at orders 1-3, without
// a coefficient, with one per attribute (two attributes), and with a varying one (its weighted mean at
// first order, the point-by-point path above); curved elements keep the point-by-point path. Shuffled
// vertex numbering gives elements of both orientations.
TEST(DiffusionIntegrator, StraightSimplicesFromTablesEqualThePointByPointMatrix) {
    Vector values(2);
    values(0) = 2.0;
    values(1) = 0.5;
    PWConstCoefficient perAttribute(values);
    for (const Geometry::Type g : {Geometry::TRIANGLE, Geometry::TETRAHEDRON})
        for (const bool curved : {false, true})
            for (int order = 1; order <= 3; order++)
                for (int coef = 0; coef < 3; coef++) {
                    SCOPED_TRACE(std::to_string(int(g)) + (curved ? " curved" : " straight") + ", order " +
                                 std::to_string(order) + ", coefficient " + std::to_string(coef));
                    auto mesh = MakeBox(g, BoxOptions{2, 7, 0.1});
                    Vector center;
                    for (int e = 0; e < mesh->GetNE(); e++) {
                        // Attributes are chosen by element centre while the mesh is still
                        // uncurved: 1 for x < 0.5, where the piecewise coefficient is 2.0, and 2
                        // elsewhere, where it is 0.5. SetAttributes then refreshes the mesh's
                        // attribute list.
                        mesh->GetElementCenter(e, center);
                        mesh->SetAttribute(e, center(0) < 0.5 ? 1 : 2);
                    }
                    mesh->SetAttributes();
                    if (curved) CurveBox(*mesh, 0.05);
                    H1_FECollection fec(order, mesh->Dimension());
                    FiniteElementSpace fes(mesh.get(), &fec);
                    // Two integrators with the same coefficient are used, so nothing one path may
                    // keep in its object can reach the other.
                    std::unique_ptr<DiffusionIntegrator> tables, points;
                    if (coef == 0) {
                        tables = std::make_unique<DiffusionIntegrator>();
                        points = std::make_unique<DiffusionIntegrator>();
                    } else {
                        // The cast is needed because the two branches have unrelated coefficient
                        // types; the conditional expression requires a common base.
                        Coefficient& q = coef == 1 ? static_cast<Coefficient&>(perAttribute) : VaryingQ();
                        tables = std::make_unique<DiffusionIntegrator>(q);
                        points = std::make_unique<DiffusionIntegrator>(q);
                    }
                    IsoparametricTransformation T;
                    DenseMatrix A, B;
                    for (int e = 0; e < mesh->GetNE(); e++) {
                        const FiniteElement& fe = *fes.GetFE(e);
                        mesh->GetElementTransformation(e, &T);
                        tables->AssembleElementMatrix(fe, T, A);
                        // The transformation is set up again so that the second path does not
                        // start from the integration point the first one left in T.
                        mesh->GetElementTransformation(e, &T);
                        points->AssembleElementMatrix2(fe, fe, T, B);
                        ASSERT_EQ(A.Height(), B.Height());
                        ASSERT_EQ(A.Width(), B.Width());
                        const double scale = B.MaxMaxNorm();
                        for (int i = 0; i < B.Height(); i++)
                            for (int j = 0; j < B.Width(); j++)
                                ASSERT_NEAR(A(i, j), B(i, j), 1e-13 * scale)
                                    << "element " << e << ", entry (" << i << ", " << j << ")";
                    }
                }
}

} // namespace
} // namespace fem::test
