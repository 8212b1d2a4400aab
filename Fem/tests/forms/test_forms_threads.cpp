// Threaded assembly: per-thread integrator copies and transformations give the serial LEGACY
// matrix bit for bit, for any thread count, with markers and dof transformations; errors inside
// the threads reach the caller.
#include "Fem/fem/assembly_threads.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/mesh/mesh_threads.hpp"
#include "Fem/tests/forms/forms_test_util.hpp"

#include <omp.h>

#include <cstring>

namespace fem::test {
namespace test_forms_threads {

// Assembles the same forms serially and on several threads and compares the sparse matrices byte
// by byte. One test fills both forms through the same lambda, which also keeps the list of
// integrator copies in step with the form. Another checks that failures and unsupported calls come
// back as exceptions. The last repeats the elimination of essential dofs with different thread
// counts and checks one result entry by entry. The OpenMP thread count and the minimum work per
// thread outlive a test, so they are saved and put back after the loops.
void ExpectBitwiseEqual(const SparseMatrix& A, const SparseMatrix& B) {
    // A failed ASSERT leaves only this function, not the calling test. It must come before the
    // memcmp calls, which would otherwise read past the end of the shorter array.
    ASSERT_EQ(A.Height(), B.Height());
    ASSERT_EQ(A.Width(), B.Width());
    ASSERT_EQ(A.NumNonZeroElems(), B.NumNonZeroElems());
    const int n = A.Height(), nnz = A.NumNonZeroElems();
    EXPECT_EQ(std::memcmp(A.GetI(), B.GetI(), sizeof(int) * (n + 1)), 0);
    EXPECT_EQ(std::memcmp(A.GetJ(), B.GetJ(), sizeof(int) * nnz), 0);
    // Bytes are stricter than values: 0.0 and -0.0 differ here, and so does a last digit changed
    // by summing element matrices in another order.
    EXPECT_EQ(std::memcmp(A.GetData(), B.GetData(), sizeof(double) * nnz), 0);
}

// Reads three coordinates, so it needs points of a 3D mesh. At (0.5, 0.5, 0.5) it gives 1 + 0.25 +
// 0.5 = 1.75.
double Coef(const Vector& x) {
    return 1.0 + x(0) * x(1) + x(2);
}

TEST(FormsThreads, EightThreadsEqualSerialBitwise) {
    FunctionCoefficient q(Coef);
    struct Case {
        const char* name;
        bool nd;
        int order;
        bool markers;
        int skip_zeros;
    };
    const Case cases[] = {
        {"H1 p2 mass + diffusion", false, 2, false, 1},
        {"H1 p3 diffusion on attribute 2, skip_zeros 0", false, 3, true, 0},
        {"ND p2 curl-curl + mass (face transformations)", true, 2, false, 1},
        {"ND p3 curl-curl + mass on attribute 2, skip_zeros 2", true, 3, true, 2},
    };
    // One object for all cases: its buffers, left from a larger or smaller space, are reused.
    ThreadedAssemblyWorkspace ws;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mesh = MakeBox(Geometry::TETRAHEDRON, {2, 47, 0.05});
        SetBoxAttributes(*mesh, c.markers);
        std::unique_ptr<FiniteElementCollection> fec;
        if (c.nd) {
            fec = std::make_unique<ND_FECollection>(c.order, 3);
        } else {
            fec = std::make_unique<H1_FECollection>(c.order, 3);
        }
        FiniteElementSpace fes(mesh.get(), fec.get());
        // Entry k stands for attribute k + 1, so {0, 1} leaves out attribute 1 and keeps attribute
        // 2.
        Array<int> marker({0, 1});
        std::vector<IntegratorCopy> copies;
        auto fill = [&](BilinearForm& a) {
            // The lambda runs once for the serial form and once for each thread count. Without the
            // clear, a case with two integrators would hand over 4 copies on the second call
            // instead of 2.
            copies.clear();
            auto add = [&](BilinearFormIntegrator* bfi, IntegratorCopy copy) {
                if (c.markers) {
                    a.AddDomainIntegrator(bfi, marker);
                } else {
                    a.AddDomainIntegrator(bfi);
                }
                // Pushed in the same order as the integrators are added, so entry i of the list
                // belongs to integrator i of the form.
                copies.push_back(std::move(copy));
            };
            if (c.nd) {
                add(new CurlCurlIntegrator(q), CopyOf<CurlCurlIntegrator>());
                add(new VectorFEMassIntegrator, CopyOf<VectorFEMassIntegrator>());
            } else {
                // With markers the H1 case has the diffusion term alone, hence one integrator and
                // one copy; without them it has two of each.
                if (!c.markers) add(new MassIntegrator(q), CopyOf<MassIntegrator>());
                add(new DiffusionIntegrator(q), CopyOf<DiffusionIntegrator>());
            }
        };
        BilinearForm serial(&fes);
        fill(serial);
        serial.Assemble(c.skip_zeros);
        // The threaded call below gets the same skip_zeros, since the value decides which zeros
        // stay in the pattern and a different one could change the nonzero count.
        serial.Finalize(c.skip_zeros);

        const int saved = omp_get_max_threads();
        omp_set_num_threads(8);
        for (int threads : {0, 1, 3}) { // 0: the 8 set above
            SCOPED_TRACE(threads);
            BilinearForm a(&fes);
            fill(a);
            ThreadedAssemblyTimes times;
            // No Finalize follows, so the threaded assembly itself must leave the matrix in the
            // compressed row form that the comparison reads.
            ThreadedAssembly::Assemble(a, copies, c.skip_zeros, threads, &times, &ws);
            ASSERT_TRUE(a.HasSpMat());
            ExpectBitwiseEqual(serial.SpMat(), a.SpMat());
            EXPECT_GE(times.element_matrices, 0.0);
        }
        omp_set_num_threads(saved);
    }
}

// An integrator that fails on one element: the error crosses the threads to the caller.
class FailingIntegrator : public TestMass {
public:
    void AssembleElementMatrix(const FiniteElement& el, ElementTransformation& T,
                               DenseMatrix& elmat) override {
        // Element numbers start at 0, so the mesh must have at least six elements for this to
        // fire. The other elements are assembled normally.
        if (T.ElementNo == 5) FEM_ABORT("element " << T.ElementNo << " refused");
        TestMass::AssembleElementMatrix(el, T, elmat);
    }
};

TEST(FormsThreads, ErrorsAndRefusals) {
    auto mesh = MakeBox(Geometry::TETRAHEDRON, {1, 3, 0.0});
    H1_FECollection fec(1, 3);
    FiniteElementSpace fes(mesh.get(), &fec);
    {
        BilinearForm a(&fes);
        a.AddDomainIntegrator(new FailingIntegrator);
        try {
            ThreadedAssembly::Assemble(a, {CopyOf<FailingIntegrator>()}, 1, 4);
            // Reached only when nothing was thrown.
            FAIL() << "no error";
        } catch (const ErrorException& e) {
            // The text of the original error must survive the way out of the thread, not just the
            // exception type.
            EXPECT_NE(std::string(e.what()).find("element 5 refused"), std::string::npos) << e.what();
        }
        // A failed assembly must not leave a partly filled matrix in the form.
        EXPECT_FALSE(a.HasSpMat());
    }
    {
        BilinearForm a(&fes);
        a.AddDomainIntegrator(new TestMass);
        EXPECT_THROW(ThreadedAssembly::Assemble(a, {}, 1, 2), ErrorException); // no copy callback
        a.AddBoundaryIntegrator(new TestMass);
        // The copy matches the domain integrator, yet the call must still be refused now that the
        // form also has a boundary term.
        EXPECT_THROW(ThreadedAssembly::Assemble(a, {CopyOf<TestMass>()}, 1, 2), ErrorException);
    }
}

// Eliminating essential dofs runs over the rows on the threads: the kept matrix and the eliminated
// part are the same bits on any number of parts, for every diagonal policy, and together they are the
// matrix before the elimination (a diagonal set to one keeps the rest of its value in the eliminated
// part).
TEST(FormsThreads, EliminationIsTheSameOnAnyNumberOfParts) {
    Mesh mesh = Mesh::MakeCartesian3D(3, 3, 2, Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    H1_FECollection fec(2, 3);
    FiniteElementSpace fes(&mesh, &fec);
    FunctionCoefficient q(Coef);
    Array<int> ess;
    Array<int> all(mesh.bdr_attributes.Max());
    all = 1;
    fes.GetEssentialTrueDofs(all, ess);
    ess.Append(fes.GetVSize() / 2); // and an interior dof
    // Lets even this small matrix be split among the threads; the returned former value is
    // restored at the end.
    const long minWork = mesh_threads::SetMinWorkPerThread(1);
    const int threads = omp_get_max_threads();
    for (const auto policy : {Operator::DIAG_ONE, Operator::DIAG_KEEP, Operator::DIAG_ZERO}) {
        SCOPED_TRACE(static_cast<int>(policy));
        std::unique_ptr<SparseMatrix> kept[3], eliminated[3];
        const int parts[] = {1, 3, 8};
        for (int k = 0; k < 3; k++) {
            omp_set_num_threads(parts[k]);
            BilinearForm a(&fes);
            a.AddDomainIntegrator(new DiffusionIntegrator(q));
            a.Assemble();
            a.Finalize();
            // Copied first because the elimination changes the form's matrix in place.
            const SparseMatrix before(a.SpMat());
            a.EliminateVDofs(ess, policy);
            a.SpMatElim().Finalize();
            kept[k] = std::make_unique<SparseMatrix>(a.SpMat());
            eliminated[k] = std::make_unique<SparseMatrix>(a.SpMatElim());
            // Index 0 is the run on one part. Later runs only have to match its bits, so the dense
            // check is done once per policy.
            if (k > 0) {
                ExpectBitwiseEqual(*kept[k], *kept[0]);
                ExpectBitwiseEqual(*eliminated[k], *eliminated[0]);
                continue;
            }
            const DenseMatrix A = Dense(before), K = Dense(*kept[0]), E = Dense(*eliminated[0]);
            std::vector<char> marked(fes.GetVSize(), 0);
            for (int d : ess)
                marked[d] = 1;
            for (int i = 0; i < A.Height(); i++)
                for (int j = 0; j < A.Width(); j++) {
                    const bool row = marked[i], col = marked[j];
                    if (row || col) {
                        // For a marked diagonal entry of 4, DIAG_ONE keeps 1 and eliminates 3,
                        // DIAG_KEEP keeps 4 and eliminates 0, and DIAG_ZERO keeps 0 and eliminates
                        // 4. Off the diagonal the kept value is 0 and the whole entry moves to the
                        // eliminated part.
                        const double diagonal = i == j && policy == Operator::DIAG_ONE ? 1.0 : 0.0;
                        const double keptValue = i == j && policy == Operator::DIAG_KEEP ? A(i, j) : diagonal;
                        ASSERT_EQ(K(i, j), row ? keptValue : 0.0) << i << ", " << j;
                        // A tolerance is needed because under DIAG_ONE the sum 1 + (A - 1) can
                        // round; the kept values themselves are compared exactly.
                        ASSERT_NEAR(K(i, j) + E(i, j), A(i, j), 1e-15) << i << ", " << j;
                    } else {
                        ASSERT_EQ(K(i, j), A(i, j)) << i << ", " << j;
                        ASSERT_EQ(E(i, j), 0.0) << i << ", " << j;
                    }
                }
        }
    }
    mesh_threads::SetMinWorkPerThread(minWork);
    omp_set_num_threads(threads);
}

} // namespace test_forms_threads
} // namespace fem::test
