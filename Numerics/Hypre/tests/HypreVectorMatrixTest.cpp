/*
 * Checks the HYPRE-backed vector and matrix wrappers against small hand-computed results, plain
 * serial matrices and HYPRE's own routines. Most matrix cases start from rows written as (column,
 * value) pairs, which csr turns into a serial matrix, and several read the result back through
 * dense to compare whole tables. Failures are captured as text by hypreVectorMatrixErrorOf, after
 * which many cases also confirm that the target object kept its old values. Ownership is a
 * recurring theme: storage is copied, viewed, stolen, wrapped or moved, and pointer comparisons
 * tell these apart.
 */
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"

#include <HYPRE.h>
#include <_hypre_parcsr_mv.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using fem::Array;
using fem::HypreParMatrix;
using fem::HypreParVector;
using fem::SparseMatrix;
using fem::Vector;

/// A finalised matrix with the entries (row, column, value) stored in the order given.
SparseMatrix csr(int rows, int cols, const std::vector<std::vector<std::pair<int, double>>>& entries) {
    auto* I = new int[rows + 1];
    std::vector<int> J;
    std::vector<double> A;
    I[0] = 0;
    for (int i = 0; i < rows; ++i) {
        // Entries are neither sorted nor merged. Tests rely on this to place a diagonal late in
        // its row or to store a column twice.
        for (const auto& [j, v] : entries[static_cast<std::size_t>(i)]) {
            J.push_back(j);
            A.push_back(v);
        }
        I[i + 1] = static_cast<int>(J.size());
    }
    auto* Jp = new int[J.size()];
    auto* Ap = new double[A.size()];
    std::copy(J.begin(), J.end(), Jp);
    std::copy(A.begin(), A.end(), Ap);
    return SparseMatrix(I, Jp, Ap, rows, cols);
}

/// The dense values of a HYPRE matrix.
std::vector<std::vector<double>> dense(const HypreParMatrix& A) {
    // The values are read through the serial conversion, so that conversion must be right for any
    // comparison made with dense to mean something.
    const auto serial = ostrel::toSparseMatrix(A);
    std::vector<std::vector<double>> d(static_cast<std::size_t>(A.Height()),
                                       std::vector<double>(static_cast<std::size_t>(A.Width()), 0.0));
    // Adding rather than assigning makes a column stored twice in a row count with its sum, as it
    // would in a matrix product. Storage order therefore has no effect on the result.
    for (int i = 0; i < serial->Height(); ++i)
        for (int k = serial->GetI()[i]; k < serial->GetI()[i + 1]; ++k)
            d[static_cast<std::size_t>(i)][static_cast<std::size_t>(serial->GetJ()[k])] +=
                serial->GetData()[k];
    return d;
}

// Runs the action and returns the text of the library error it throws, or an empty string if it
// completes. Other exception types pass through to the test framework. Searching an empty result
// for a non-empty message finds nothing, so such a check also fails when no error was raised.
std::string hypreVectorMatrixErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const fem::ErrorException& e) {
        return e.what();
    }
    return "";
}

// ---- vector -----------------------------------------------------------------------------------------

TEST(HypreParVector, SizesBelowOneAreEmptyAndCopiesOwnFreshStorage) {
    for (const int n : {0, -3}) {
        HypreParVector v(n);
        EXPECT_EQ(v.Size(), 0);
        EXPECT_EQ(v.GetHypreParVector(), nullptr);
    }
    HypreParVector v(5);
    for (int i = 0; i < 5; ++i)
        v(i) = 1.5 * i - 2.0;
    const HypreParVector copy(v);
    ASSERT_EQ(copy.Size(), 5);
    // Both the HYPRE handle and the data pointer must differ; sharing either one would tie the
    // copy's lifetime or its values to the source.
    EXPECT_NE(copy.GetHypreParVector(), v.GetHypreParVector());
    EXPECT_NE(copy.GetData(), v.GetData());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(copy(i), v(i));

    Vector plain(8);
    plain = 3.0;
    // Views elements 2 to 5 of plain: offset 2, length 4, no storage of its own.
    HypreParVector view(plain, 2, 4);
    EXPECT_EQ(view.GetData(), plain.GetData() + 2);
    EXPECT_EQ(view.Size(), 4);
    // Copy construction from a view gives an empty vector, unlike the copy of the owning vector
    // above, so code that needs the viewed values cannot rely on it.
    EXPECT_EQ(HypreParVector(view).Size(), 0);

    // Copy assignment keeps the target's storage for equal sizes and replaces it otherwise; a view
    // on the left is replaced without writing the memory it viewed.
    HypreParVector target(5);
    // The handle's address is remembered so the assignment can be shown to reuse the existing
    // HYPRE vector instead of creating another.
    hypre_ParVector* kept = target.GetHypreParVector();
    target = v;
    EXPECT_EQ(target.GetHypreParVector(), kept);
    EXPECT_EQ(target(4), v(4));
    HypreParVector small(2);
    target = small;
    EXPECT_EQ(target.Size(), 2);
    view = v;
    EXPECT_EQ(view.Size(), 5);
    // plain(2) was the view's first element. Writing through the view would have put v(0) = -2.0
    // here.
    EXPECT_EQ(plain(2), 3.0);

    HypreParVector moved(std::move(target));
    EXPECT_EQ(moved.Size(), 2);
    EXPECT_EQ(target.Size(), 0);
    EXPECT_EQ(target.GetHypreParVector(), nullptr);
}

TEST(HypreParVector, MisuseIsReportedAndChangesNothing) {
    HypreParVector v(3);
    v = 7.0;
    Vector wrong(4);
    wrong = 1.0;
    // Comparing the position with 0 requires the message to begin with this text, whereas the
    // checks against npos accept it anywhere.
    EXPECT_EQ(hypreVectorMatrixErrorOf([&] { v = wrong; })
                  .find("Verification failed: (Size() == other.Size()) is false:\n --> "
                        "size mismatch in HypreParVector = Vector"),
              0u);
    // The old 7.0 rather than the source's 1.0 shows that the size check runs before any element
    // is copied.
    EXPECT_EQ(v(0), 7.0);
    EXPECT_EQ(hypreVectorMatrixErrorOf([&] { v.SetSize(4); })
                  .find("MFEM abort: HypreParVector::SetSize called with different size — use a properly "
                        "sized vector"),
              0u);
    EXPECT_EQ(hypreVectorMatrixErrorOf([&] { v.SetSize(3); }), "");
    // Passing true asks the wrapper to own a bare handle, which is refused. The handle is v's own,
    // so the size check that follows also shows that v did not release it before refusing.
    EXPECT_NE(hypreVectorMatrixErrorOf([&] {
                  v.WrapHypreParVector(v.GetHypreParVector(), true);
              }).find("ownership without IJ handle"),
              std::string::npos);
    EXPECT_EQ(v.Size(), 3);
    // A default-constructed vector has no HYPRE object to attach the buffer to, so setting its
    // data is an error.
    HypreParVector empty;
    double buffer[3] = {};
    EXPECT_NE(hypreVectorMatrixErrorOf([&] { empty.SetData(buffer); }).find("vector is null"),
              std::string::npos);
}

TEST(HypreParVector, StolenAndWrappedVectorsAreReleasedByTheirNewOwner) {
    HypreParVector v(4);
    v = 2.5;
    // Stealing passes the duty to destroy the handle to the caller and leaves v empty. The
    // matching HYPRE_ParVectorDestroy comes after the wrapper's scope below.
    hypre_ParVector* stolen = v.StealParVector();
    EXPECT_EQ(v.Size(), 0);
    EXPECT_EQ(v.GetHypreParVector(), nullptr);
    ASSERT_NE(stolen, nullptr);
    EXPECT_EQ(hypre_VectorData(hypre_ParVectorLocalVector(stolen))[3], 2.5);
    {
        HypreParVector wrapper(8);
        wrapper.WrapHypreParVector(stolen, false); // releases its own vector first
        EXPECT_EQ(wrapper.Size(), 4);
        EXPECT_FALSE(wrapper.OwnsHypreObjects());
    }
    // The wrapper was told not to own the handle, so the values must still be readable after its
    // destructor has run.
    EXPECT_EQ(hypre_VectorData(hypre_ParVectorLocalVector(stolen))[0], 2.5);
    HYPRE_ParVectorDestroy(stolen);

    // A caller's buffer becomes the storage and is never freed by the vector.
    std::vector<double> buffer{1.0, 2.0, 3.0};
    {
        // The inner scope ends the vector's life before the buffer is checked. The memory belongs
        // to std::vector, so a release by the wrapper would free it twice.
        HypreParVector onBuffer(3, buffer.data());
        EXPECT_EQ(onBuffer.GetData(), buffer.data());
        onBuffer(1) = 9.0;
    }
    EXPECT_EQ(buffer[1], 9.0);
}

TEST(HypreParVector, PrintedValuesReadBackToSixteenDigits) {
    const std::string file = ::testing::TempDir() + "hypre_vector_roundtrip.txt";
    HypreParVector v(4);
    // The values cover a non-terminating fraction, a tiny negative number, a large one and zero.
    // The tolerance scales with the value, so zero has to come back exactly.
    v(0) = 1.0 / 3.0;
    v(1) = -2.718281828459045e-200;
    v(2) = 6.02214076e23;
    v(3) = 0.0;
    v.Print(file);
    HypreParVector w(4);
    w.ReadFromFile(file);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(w(i), v(i), 1e-15 * std::abs(v(i))) << i;

    // A short or malformed file is an error and leaves the vector as it was.
    HypreParVector longer(5);
    longer = 4.0;
    // The file holds four values, so reading five fails at zero-based entry 4. The first four were
    // readable, yet longer(0) stays 4.0: values must not reach the vector until the whole read has
    // succeeded.
    EXPECT_NE(
        hypreVectorMatrixErrorOf([&] { longer.ReadFromFile(file); }).find("failed to read entry 4 of 5"),
        std::string::npos);
    EXPECT_EQ(longer(0), 4.0);
    // The temporary stream closes at the end of this statement, so the new contents are on file
    // before the next read opens it.
    std::ofstream(file) << "1.0\nnot-a-number\n";
    HypreParVector two(2);
    two = 8.0;
    EXPECT_NE(hypreVectorMatrixErrorOf([&] { two.ReadFromFile(file); }).find("failed to read entry 1"),
              std::string::npos);
    EXPECT_EQ(two(0), 8.0);
    std::filesystem::remove(file);
    EXPECT_NE(hypreVectorMatrixErrorOf([&] { two.ReadFromFile(file); }).find("failed to open file"),
              std::string::npos);
}

// ---- matrix -----------------------------------------------------------------------------------------

TEST(HypreParMatrix, SquareRowsListTheirDiagonalFirst) {
    // Row 1 stores column 2 before its diagonal, and row 2 stores column 0 first, so both must be
    // reordered. Row 0 already starts with its diagonal.
    const SparseMatrix s = csr(3, 3, {{{0, 2.0}}, {{2, 5.0}, {1, 3.0}}, {{0, -1.0}, {2, 4.0}}});
    const HypreParMatrix A(s);
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(static_cast<hypre_ParCSRMatrix*>(A));
    // Row 1 begins at offset 1, after row 0's single entry. The diagonal (1, 3.0) must now sit
    // there although it was given second.
    const HYPRE_Int row1 = hypre_CSRMatrixI(diag)[1];
    EXPECT_EQ(hypre_CSRMatrixJ(diag)[row1], 1);
    EXPECT_EQ(hypre_CSRMatrixData(diag)[row1], 3.0);
    Vector d;
    A.GetDiag(d);
    EXPECT_EQ(d.Size(), 3);
    EXPECT_EQ(d(0), 2.0);
    EXPECT_EQ(d(1), 3.0);
    EXPECT_EQ(d(2), 4.0);
    EXPECT_EQ(A.NNZ(), 5);

    // A deep copy is independent of its source, and its products are those of the values it holds.
    HypreParMatrix copy(A);
    copy *= 2.0;
    EXPECT_EQ(dense(copy)[1][2], 10.0);
    EXPECT_EQ(dense(A)[1][2], 5.0);
    Vector y;
    // With all ones, y(1) is the sum of the doubled row 1: 2 * 5 + 2 * 3 = 16.
    copy.Mult(Vector{1.0, 1.0, 1.0}, y);
    EXPECT_EQ(y(1), 16.0);
}

// The rows copied on the threads put their diagonal first exactly as HYPRE's own reordering does, on
// rows of every kind: diagonal first, in the middle, last, twice, missing, and empty rows; with few rows
// (copied on one thread) and with enough rows for the threaded copy, on 1 and 3 threads.
TEST(HypreParMatrix, RowsCopiedWithTheirDiagonalFirstAsHypreReordersThem) {
    for (const int n : {7, 40000}) {
        std::vector<std::vector<std::pair<int, double>>> rows(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            auto& row = rows[static_cast<std::size_t>(i)];
            // Adding n before the remainder keeps negative offsets in range: for n = 7, i = 0 and
            // k = -2 the column is 5. The smallest offset used is -3, so the sum never drops below
            // zero.
            const auto at = [&](int k) { return (i + k + n) % n; };
            // The diagonal value differs from row to row, so an entry moved into the wrong row
            // shows up in the exact comparison.
            const double v = 0.25 * i + 1.0;
            switch (i % 6) {
            case 0:
                row = {{i, v}, {at(1), -1.0}, {at(-2), -2.0}};
                break;
            case 1:
                row = {{at(3), -1.0}, {at(-1), -3.0}, {i, v}, {at(5), 0.5}};
                break;
            case 2:
                row = {{at(2), -1.0}, {at(1), -2.0}, {i, v}};
                break;
            case 3:
                // The two diagonal entries have opposite signs, so the comparison shows which one
                // was moved to the front. For n = 7 the offsets 4 and -3 also name the same
                // column: in row 3 both give column 0, an off-diagonal duplicate that must be
                // kept.
                row = {{at(4), 2.0}, {i, v}, {at(-3), 1.0}, {i, -v}};
                break;
            case 4:
                row = {{at(1), 3.0}, {at(2), 4.0}};
                break;
            default:
                break; // an empty row
            }
        }
        const SparseMatrix s = csr(n, n, rows);
        // HYPRE's own reordering of a plain copy.
        hypre_CSRMatrix* expected = hypre_CSRMatrixCreate(n, n, s.NumNonZeroElems());
        // hypre_CSRMatrixCreate only records the sizes; the arrays must be allocated here before
        // the copies write into them.
        hypre_CSRMatrixInitialize(expected);
        std::copy(s.GetI(), s.GetI() + n + 1, hypre_CSRMatrixI(expected));
        std::copy(s.GetJ(), s.GetJ() + s.NumNonZeroElems(), hypre_CSRMatrixJ(expected));
        std::copy(s.GetData(), s.GetData() + s.NumNonZeroElems(), hypre_CSRMatrixData(expected));
        hypre_CSRMatrixReorder(expected);
        // The thread count is changed inside the loops, so the earlier setting is saved and put
        // back once all combinations have run.
        const int before = omp_get_max_threads();
        // Copied, taken over from a matrix that owns its rows, and from one that only views them (copied).
        for (const int threads : {1, 3})
            for (const char* how : {"copied", "taken over", "viewed"}) {
                omp_set_num_threads(threads);
                // Each combination gets its own copy of s, because taking over empties the source
                // and would leave nothing for the next round.
                SparseMatrix source(s);
                std::unique_ptr<SparseMatrix> view;
                // The address is taken before the move, since afterwards source no longer holds
                // the array it is compared with.
                const int* rowsBefore = source.GetJ();
                const std::string what = std::string(how) + ", " + std::to_string(n) + " rows, " +
                                         std::to_string(threads) + " threads";
                std::unique_ptr<HypreParMatrix> made;
                // Building a std::string makes this a comparison of text; comparing two const
                // char* values would compare addresses.
                if (how == std::string("copied")) {
                    made = std::make_unique<HypreParMatrix>(source);
                } else if (how == std::string("taken over")) {
                    made = std::make_unique<HypreParMatrix>(std::move(source));
                    EXPECT_EQ(source.Height(), 0) << what;
                } else {
                    // The view borrows the arrays of source. Moving from it therefore has to copy
                    // them, since the view has no ownership to pass on.
                    view = std::make_unique<SparseMatrix>(source.GetI(), source.GetJ(), source.GetData(), n,
                                                          n, false, false, true);
                    made = std::make_unique<HypreParMatrix>(std::move(*view));
                }
                const HypreParMatrix& A = *made;
                hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(static_cast<hypre_ParCSRMatrix*>(A));
                // Taking over shares the rows' arrays; a copy has its own.
                EXPECT_EQ(hypre_CSRMatrixJ(diag) == rowsBefore, how == std::string("taken over")) << what;
                // This stops the test on a mismatch, because the comparisons below step through
                // nnz entries of both matrices.
                ASSERT_EQ(hypre_CSRMatrixNumNonzeros(diag), s.NumNonZeroElems());
                const int nnz = s.NumNonZeroElems();
                EXPECT_TRUE(std::equal(hypre_CSRMatrixI(diag), hypre_CSRMatrixI(diag) + n + 1,
                                       hypre_CSRMatrixI(expected)))
                    << what;
                EXPECT_TRUE(std::equal(hypre_CSRMatrixJ(diag), hypre_CSRMatrixJ(diag) + nnz,
                                       hypre_CSRMatrixJ(expected)))
                    << what;
                EXPECT_TRUE(std::equal(hypre_CSRMatrixData(diag), hypre_CSRMatrixData(diag) + nnz,
                                       hypre_CSRMatrixData(expected)))
                    << what;
                // The product of the matrix equals the serial one's.
                Vector x(n), y(n), z(n);
                for (int i = 0; i < n; ++i)
                    x(i) = std::sin(0.1 * i) + 0.5;
                // Reordering a row changes the order of its additions and so the rounding, which
                // is why the products are compared with a tolerance while the stored arrays must
                // match exactly.
                A.Mult(x, y);
                s.Mult(x, z);
                for (int i = 0; i < n; ++i)
                    ASSERT_NEAR(y(i), z(i), 1e-12 * (1.0 + std::abs(z(i)))) << what << ", row " << i;
                made.reset(); // before the viewed arrays go
            }
        omp_set_num_threads(before);
        hypre_CSRMatrixDestroy(expected);
    }
}

TEST(HypreParMatrix, ProductsMatchTheSerialMatrix) {
    // The matrix is [[2, 0, 1], [0, -2, 0]]. Being rectangular, it exposes any mix-up of row and
    // column sizes, and row 0 is given with its columns out of order.
    const SparseMatrix s = csr(2, 3, {{{2, 1.0}, {0, 2.0}}, {{1, -2.0}}});
    const HypreParMatrix A(s);
    // The New functions return raw pointers that the caller must delete, hence the unique_ptr.
    // Domain vectors match the columns and range vectors the rows.
    std::unique_ptr<HypreParVector> domain(A.NewDomainVector());
    std::unique_ptr<HypreParVector> range(A.NewRangeVector());
    EXPECT_EQ(domain->Size(), 3);
    EXPECT_EQ(range->Size(), 2);

    Vector x{1.0, 2.0, 3.0};
    Vector y(7); // plain output of the wrong size is resized
    A.Mult(x, y);
    ASSERT_EQ(y.Size(), 2);
    EXPECT_EQ(y(0), 5.0);
    EXPECT_EQ(y(1), -4.0);
    *domain = x;
    A.Mult(*domain, *range); // HYPRE vectors directly
    EXPECT_EQ((*range)(0), 5.0);
    // Adds to the y left by the first product: 5 + 2 * 5 = 15.
    A.AddMult(x, y, 2.0);
    EXPECT_EQ(y(0), 15.0);
    Vector z{1.0, 1.0};
    Vector w{1.0, 1.0, 1.0};
    // The transpose product of (1, 1) is (2, -2, 1); subtracting it from ones gives (-1, 3, 0).
    A.AddMultTranspose(z, w, -1.0);
    EXPECT_EQ(w(0), -1.0);
    EXPECT_EQ(w(1), 3.0);
    EXPECT_EQ(w(2), 0.0);
    Vector wrong(5);
    // An accumulating product needs the existing values of y, so a wrong size is an error here,
    // whereas Mult simply resizes its output.
    EXPECT_NE(hypreVectorMatrixErrorOf([&] { A.AddMult(x, wrong); }).find("invalid y size"),
              std::string::npos);
    EXPECT_NE(hypreVectorMatrixErrorOf([&] { A.Mult(z, y); }).find("invalid x size"), std::string::npos);

    // |A|^T x: the stored -2 at (1, 1) with x_1 = 3 contributes 6.
    Vector abs;
    A.AbsMultTranspose(1.0, Vector{0.0, 3.0}, 0.0, abs);
    EXPECT_EQ(abs(1), 6.0);
    EXPECT_EQ(abs(0), 0.0);

    // The transpose is a new matrix owned by the caller. Entry (0, 2) reappears at (2, 0), and A
    // itself keeps its layout.
    std::unique_ptr<HypreParMatrix> At(A.Transpose());
    EXPECT_EQ(At->Height(), 3);
    EXPECT_EQ(At->Width(), 2);
    EXPECT_EQ(dense(*At)[2][0], 1.0);
    EXPECT_EQ(dense(A)[0][2], 1.0);
}

TEST(HypreParMatrix, EliminationPoliciesAndIndexChecks) {
    // One elimination of index 0 from [[4, 1], [1, 3]]: the policy, the matrix expected afterwards
    // and the text to look for in the error.
    struct Case {
        fem::Operator::DiagonalPolicy policy;
        std::vector<std::vector<double>> expected;
        const char* error;
    };
    const std::vector<Case> cases{
        {fem::Operator::DIAG_ONE, {{1, 0}, {0, 3}}, ""},
        {fem::Operator::DIAG_ZERO, {{0, 0}, {0, 3}}, ""},
        {fem::Operator::DIAG_KEEP,
         {{4, 1}, {1, 3}},
         "HypreParMatrix::EliminateBC shim supports only DIAG_ONE / DIAG_ZERO"},
    };
    for (const Case& c : cases) {
        HypreParMatrix A(csr(2, 2, {{{0, 4.0}, {1, 1.0}}, {{0, 1.0}, {1, 3.0}}}));
        const std::string error = hypreVectorMatrixErrorOf([&] { A.EliminateBC(Array<int>({0}), c.policy); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // For DIAG_KEEP the expected table is the starting matrix, so the unsupported policy has
        // to be rejected before any entry is changed.
        EXPECT_EQ(dense(A), c.expected);
    }
    HypreParMatrix A(csr(2, 2, {{{0, 4.0}, {1, 1.0}}, {{0, 1.0}, {1, 3.0}}}));
    // These are the two values just outside the valid range [0, 2), one at each end.
    for (const int bad : {-1, 2}) {
        EXPECT_NE(hypreVectorMatrixErrorOf([&] {
                      // The valid index 0 comes before the bad one. The unchanged matrix checked
                      // after the loop shows that the whole list is validated before row 0 is
                      // touched.
                      A.EliminateBC(Array<int>({0, bad}), fem::Operator::DIAG_ONE);
                  }).find("index " + std::to_string(bad)),
                  std::string::npos);
        EXPECT_NE(
            hypreVectorMatrixErrorOf([&] { A.EliminateRows(Array<int>({bad})); }).find("outside [0, 2)"),
            std::string::npos);
        EXPECT_NE(hypreVectorMatrixErrorOf([&] {
                      // EliminateCols returns a matrix that the caller owns, so the result is
                      // deleted in case the call does not throw.
                      delete A.EliminateCols(Array<int>({bad}));
                  }).find("outside [0, 2)"),
                  std::string::npos);
    }
    EXPECT_EQ(dense(A), (std::vector<std::vector<double>>{{4, 1}, {1, 3}}));

    // Row and column 1 are cleared and the diagonal 3 becomes 1. The returned object exists but is
    // empty: it does not carry the removed entries, and using it in a product or conversion is an
    // error.
    std::unique_ptr<HypreParMatrix> eliminated(A.EliminateRowsCols(Array<int>({1})));
    EXPECT_EQ(dense(A), (std::vector<std::vector<double>>{{4, 0}, {0, 1}}));
    EXPECT_TRUE(eliminated->IsEmpty());
    Vector x{1.0, 1.0}, y;
    EXPECT_NE(hypreVectorMatrixErrorOf([&] { eliminated->Mult(x, y); }).find("matrix is null"),
              std::string::npos);
    EXPECT_NE(hypreVectorMatrixErrorOf([&] { ostrel::toSparseMatrix(*eliminated); }).find("empty"),
              std::string::npos);

    HypreParMatrix B(csr(2, 2, {{{0, 4.0}, {1, 1.0}}, {{0, 1.0}, {1, 3.0}}}));
    // Unlike EliminateRowsCols, this clears the diagonal too, leaving row 1 entirely zero.
    B.EliminateRows(Array<int>({1}));
    EXPECT_EQ(dense(B), (std::vector<std::vector<double>>{{4, 1}, {0, 0}}));
    // The temporary unique_ptr frees the returned matrix at once; only the effect on B matters
    // here.
    std::unique_ptr<HypreParMatrix>(B.EliminateCols(Array<int>({0})));
    EXPECT_EQ(dense(B), (std::vector<std::vector<double>>{{0, 1}, {0, 0}}));
}

TEST(HypreParMatrix, SerialConversionsBlocksAndTripleProducts) {
    const HypreParMatrix A(csr(2, 2, {{{0, 2.0}, {1, 1.0}}, {{0, 1.0}, {1, 2.0}}}));
    const HypreParMatrix B(csr(3, 3, {{{0, 1.0}}, {{1, 5.0}}, {{0, 7.0}, {2, 3.0}}}));
    fem::Array2D<const HypreParMatrix*> blocks(2, 2);
    // A null block stands for zeros and takes its size from its neighbours. A is 2 x 2 and B is 3
    // x 3, so the whole is 5 x 5 and B starts at (2, 2): its entry (2, 0) = 7 lands at (4, 2).
    blocks(0, 0) = &A;
    blocks(0, 1) = nullptr;
    blocks(1, 0) = nullptr;
    blocks(1, 1) = &B;
    std::unique_ptr<HypreParMatrix> whole(fem::HypreParMatrixFromBlocks(blocks));
    const auto d = dense(*whole);
    ASSERT_EQ(whole->Height(), 5);
    ASSERT_EQ(whole->Width(), 5);
    EXPECT_EQ(d[0][1], 1.0);
    EXPECT_EQ(d[4][2], 7.0);
    EXPECT_EQ(d[4][4], 3.0);
    EXPECT_EQ(d[1][3], 0.0);
    // Blocks of one block row of different heights are refused.
    blocks(0, 1) = &B;
    // B has 3 rows while A, in the same block row, has 2. The message names the offending block by
    // its position.
    EXPECT_NE(hypreVectorMatrixErrorOf([&] {
                  delete fem::HypreParMatrixFromBlocks(blocks);
              }).find("block (0, 1) has 3 rows"),
              std::string::npos);

    // P^T A P against the dense product; P is 2 x 1 with entries (1, 2).
    const HypreParMatrix P(csr(2, 1, {{{0, 1.0}}, {{0, 2.0}}}));
    std::unique_ptr<HypreParMatrix> rap(fem::RAP(&A, &P));
    ASSERT_EQ(rap->Height(), 1);
    // A times P is (4, 5), and P^T applied to that gives 4 + 2 * 5 = 14, the same as the four
    // terms summed here.
    EXPECT_EQ(dense(*rap)[0][0], 2.0 + 2 * 1.0 + 2 * 1.0 + 4 * 2.0);
    const auto sp = ostrel::toSparseMatrix(P);
    EXPECT_EQ(ostrel::serialRAP(*ostrel::toSparseMatrix(A), *sp)->Height(), 1);
    // 2A - A must reproduce A exactly; these small integers leave no rounding.
    std::unique_ptr<HypreParMatrix> sum(fem::Add(2.0, A, -1.0, A));
    EXPECT_EQ(dense(*sum), dense(A));
}

TEST(HypreParMatrix, EnsureNoEmptyRowsAddsOnlyMissingDiagonals) {
    SparseMatrix full = csr(2, 2, {{{0, 1.0}}, {{1, 2.0}}});
    const int* I = full.GetI();
    ostrel::ensureNoEmptyRows(full);
    // With no empty row there is nothing to add, and the unchanged pointer shows that the row
    // offsets were not reallocated.
    EXPECT_EQ(full.GetI(), I);

    // Rows 0 and 1 lack a diagonal but are not empty; row 2 has no entries. Only row 2 gains one,
    // (2, 2) = 1.0, stored at position 2, which raises the count from 2 to 3.
    SparseMatrix gap = csr(3, 3, {{{1, 2.0}}, {{0, 1.0}}, {}});
    ostrel::ensureNoEmptyRows(gap);
    EXPECT_EQ(gap.NumNonZeroElems(), 3);
    EXPECT_EQ(gap.GetI()[2], 2);
    EXPECT_EQ(gap.GetJ()[2], 2);
    EXPECT_EQ(gap.GetData()[2], 1.0);
    // Row 0 still starts with its original column 1, so a non-empty row is left alone even when
    // its diagonal is missing.
    EXPECT_EQ(gap.GetJ()[0], 1);
}

} // namespace
