/*
 * Holds a sparse matrix in HYPRE's ParCSR form on a single process and offers products,
 * elimination of rows and columns, and the building of new matrices from old ones. A matrix built
 * from a SparseMatrix keeps its entries in the diagonal block, which the element-wise methods read
 * and change directly, and has an empty off-diagonal block. Its arrays are either copied into
 * HYPRE's memory or taken over from the source, and `destroy` must tell the two apart so that each
 * array is freed once. Transposes, sums, triple products and block matrices go through serial
 * SparseMatrix objects and return through the copying constructor.
 */
#include "Numerics/Hypre/HypreParMatrix.hpp"

#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Fem/general/huge_pages.hpp"

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <_hypre_parcsr_mv.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

namespace fem {

namespace {

// Below this many rows a product stays on the calling thread: a fork and join costs more there.
constexpr int kThreadedProductRows = 20000;

// The fastest team of the last threaded product, where a new matrix starts.
TeamChooser::Memory productTeams;

// HYPRE's "diag" is the block of locally owned columns, not the main diagonal; on one process it
// is the whole matrix.
hypre_CSRMatrix* diagOf(hypre_ParCSRMatrix* a) {
    return hypre_ParCSRMatrixDiag(a);
}

/// An input vector as a HYPRE vector: used directly when it is one, else copied.
class InVec {
public:
    // The cast gives null for a plain Vector. A HypreParVector that has no HYPRE vector yet is
    // copied as well.
    explicit InVec(const Vector& x) {
        if (const auto* h = dynamic_cast<const HypreParVector*>(&x); h && h->GetHypreParVector()) {
            vec_ = h->GetHypreParVector();
        } else {
            tmp_ = std::make_unique<HypreParVector>(x.Size());
            std::copy(x.GetData(), x.GetData() + x.Size(), tmp_->GetData());
            vec_ = tmp_->GetHypreParVector();
        }
    }
    hypre_ParVector* get() const { return vec_; }

private:
    // Keeps the copy alive while vec_ points to it, so an InVec has to last until the HYPRE call
    // returns.
    std::unique_ptr<HypreParVector> tmp_;
    hypre_ParVector* vec_ = nullptr;
};

/// An output vector as a HYPRE vector; a temporary is copied back by finish().
class OutVec {
public:
    // `keepValues` is for products that add to y: without it the sum would start from the
    // temporary's contents instead of the caller's. Products that overwrite y skip the copy.
    OutVec(Vector& y, bool keepValues) : y_(y) {
        if (auto* h = dynamic_cast<HypreParVector*>(&y); h && h->GetHypreParVector()) {
            vec_ = h->GetHypreParVector();
        } else {
            tmp_ = std::make_unique<HypreParVector>(y.Size());
            if (keepValues) std::copy(y.GetData(), y.GetData() + y.Size(), tmp_->GetData());
            vec_ = tmp_->GetHypreParVector();
        }
    }
    hypre_ParVector* get() const { return vec_; }
    // To be called after the product, or the result for a plain Vector stays in the temporary. It
    // does nothing when HYPRE wrote to the caller's vector directly.
    void finish() {
        if (tmp_) std::copy(tmp_->GetData(), tmp_->GetData() + tmp_->Size(), y_.GetData());
    }

private:
    Vector& y_;
    std::unique_ptr<HypreParVector> tmp_;
    hypre_ParVector* vec_ = nullptr;
};

/// Checks that every listed index lies in [0, n) before anything is changed.
void checkIndices(const Array<int>& indices, int n, const char* what) {
    // With n = 4 the indices 0 to 3 pass, -1 and 4 do not. Duplicates pass too: the callers set
    // marks or write zeros, and doing so twice changes nothing.
    for (int k = 0; k < indices.Size(); ++k)
        FEM_VERIFY(indices[k] >= 0 && indices[k] < n, what << ": index " << indices[k] << " at position " << k
                                                           << " is outside [0, " << n << ")");
}

} // namespace

namespace {

// A ParCSR matrix of this process alone whose diagonal block holds the rows I, J, data (nnz entries) and
// whose off-diagonal block is empty.
hypre_ParCSRMatrix* singleProcessMatrix(int nr, int nc, int nnz, HYPRE_Int* I, HYPRE_Int* J,
                                        HYPRE_Real* data) {
    // HYPRE copies the two-entry partitions into the matrix.
    HYPRE_BigInt rowStarts[2] = {0, nr};
    // Half-open ranges owned by this process: a 3 x 5 matrix gets {0, 3} for its rows and {0, 5}
    // for its columns.
    HYPRE_BigInt colStarts[2] = {0, nc};
    // The two zeros around nnz are the column and entry counts of the off-diagonal block.
    // MPI_COMM_SELF keeps HYPRE's collective calls within this process.
    hypre_ParCSRMatrix* a = hypre_ParCSRMatrixCreate(MPI_COMM_SELF, nr, nc, rowStarts, colStarts, 0, nnz, 0);
    hypre_ParCSRMatrixSetDataOwner(a, 1);
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(a);
    // From here HYPRE frees I, J and data with the matrix. They must come from its own allocator,
    // or be detached first as `destroy` does with taken-over rows.
    hypre_CSRMatrixSetDataOwner(diag, 1);
    hypre_CSRMatrixI(diag) = I;
    hypre_CSRMatrixJ(diag) = J;
    hypre_CSRMatrixData(diag) = data;
    hypre_CSRMatrixNumRows(diag) = nr;
    hypre_CSRMatrixNumCols(diag) = nc;
    hypre_CSRMatrixNumNonzeros(diag) = nnz;
    hypre_CSRMatrixMemoryLocation(diag) = HYPRE_MEMORY_HOST;
    // Sums the entry counts of the blocks, so it has to follow the lines that set them.
    hypre_ParCSRMatrixSetNumNonzeros(a);
    hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(a);
    hypre_CSRMatrixSetDataOwner(offd, 1);
    // Zero-filled row starts describe nr empty rows, so code that walks both blocks finds valid
    // bounds here.
    hypre_CSRMatrixI(offd) = hypre_CTAlloc(HYPRE_Int, nr + 1, HYPRE_MEMORY_HOST);
    hypre_CSRMatrixNumRows(offd) = nr;
    hypre_CSRMatrixNumCols(offd) = 0;
    hypre_CSRMatrixNumNonzeros(offd) = 0;
    hypre_CSRMatrixMemoryLocation(offd) = HYPRE_MEMORY_HOST;
    // Comes last because the communication data is derived from the finished blocks and
    // partitions.
    hypre_MatvecCommPkgCreate(a);
    return a;
}

// Row i's first diagonal entry changes place with the row's first entry, as HYPRE's solvers expect of a
// square matrix (what hypre_CSRMatrixReorder does).
template <class Index, class Value>
void diagonalFirst(int i, int begin, int end, Index* J, Value* data) {
    // Row 2 with columns 0, 2, 5 becomes 2, 0, 5. This is a swap, not a rotation, so the row is in
    // general no longer sorted by column. A row that stores no diagonal entry stays as it is.
    for (int k = begin; k < end; ++k)
        if (J[k] == i) {
            if (k != begin) {
                std::swap(J[k], J[begin]);
                std::swap(data[k], data[begin]);
            }
            return;
        }
}

} // namespace

HypreParMatrix::HypreParMatrix(const SparseMatrix& source) {
    FEM_VERIFY(source.Finalized(), "HypreParMatrix: the source matrix must be finalised");
    copyRows(source);
}

HypreParMatrix::HypreParMatrix(SparseMatrix&& source) {
    FEM_VERIFY(source.Finalized(), "HypreParMatrix: the source matrix must be finalised");
    // The casts further down view int and double arrays as HYPRE's types, which is valid only if
    // the types are the same. With a HYPRE built for 64-bit integers the rows are copied.
    constexpr bool sameTypes = std::is_same_v<HYPRE_Int, int> && std::is_same_v<HYPRE_Real, double>;
    if (!sameTypes || !source.OwnsGraph() || !source.OwnsData()) {
        // Rows that are not the matrix's own (or of other types than HYPRE's) are copied.
        copyRows(source);
        // The source gives up its matrix on this path too, so the caller sees a moved-from matrix
        // whichever branch ran.
        source = SparseMatrix();
        return;
    }
    ostrel::Numerics::ensureHypreRuntime();
    // The arrays now belong to rows_, which has to live as long as the HYPRE matrix that points
    // into them.
    rows_ = std::make_unique<SparseMatrix>(std::move(source));
    const int nr = rows_->Height();
    const int nc = rows_->Width();
    auto* I = reinterpret_cast<HYPRE_Int*>(rows_->GetI());
    auto* J = reinterpret_cast<HYPRE_Int*>(rows_->GetJ());
    auto* data = reinterpret_cast<HYPRE_Real*>(rows_->GetData());
    // Rows occupy separate ranges of J and data, so the threads can reorder them in place. A
    // rectangular matrix keeps its order.
    if (nr == nc) {
#pragma omp parallel for schedule(static) if (nr >= kThreadedProductRows)
        for (int i = 0; i < nr; ++i)
            diagonalFirst(i, I[i], I[i + 1], J, data);
    }
    // HYPRE is told that it owns these arrays although rows_ does; `destroy` takes the pointers
    // back before HYPRE can free them.
    a_ = singleProcessMatrix(nr, nc, rows_->NumNonZeroElems(), I, J, data);
    ownsMatrix_ = true;
    update_sizes_from_parcsr();
}

void HypreParMatrix::copyRows(const SparseMatrix& source) {
    ostrel::Numerics::ensureHypreRuntime();
    const int nr = source.Height();
    const int nc = source.Width();
    const int nnz = source.NumNonZeroElems();
    // The arrays are left unset by the allocation and filled on the threads, rows split as the threaded
    // product splits them, so that each page is first touched (and zeroed by the system) in parallel,
    // from huge pages where the kernel has them.
    HYPRE_Int* I = hypre_TAlloc(HYPRE_Int, nr + 1, HYPRE_MEMORY_HOST);
    HYPRE_Int* J = hypre_TAlloc(HYPRE_Int, nnz, HYPRE_MEMORY_HOST);
    HYPRE_Real* data = hypre_TAlloc(HYPRE_Real, nnz, HYPRE_MEMORY_HOST);
    // Huge pages make the first touches of the large arrays one page fault per 2 MiB instead of per 4 KiB.
    AdviseHugePages(J, sizeof(HYPRE_Int) * std::size_t(nnz));
    AdviseHugePages(data, sizeof(HYPRE_Real) * std::size_t(nnz));
    {
        const int* sI = source.GetI();
        const int* sJ = source.GetJ();
        const double* sA = source.GetData();
        // A square matrix's rows keep their diagonal entry first, moved there while the row is copied.
        const bool square = nr == nc;
        // Iteration i writes I[i + 1], so the first entry is set outside the loop and no two
        // threads write the same one.
        I[0] = sI[0];
#pragma omp parallel for schedule(static) if (nr >= kThreadedProductRows)
        for (int i = 0; i < nr; ++i) {
            I[i + 1] = sI[i + 1];
            const int begin = sI[i], end = sI[i + 1];
            // The row starts are the source's own, so one offset serves both matrices. The
            // reordering that follows touches the copy alone.
            std::copy(sJ + begin, sJ + end, J + begin);
            std::copy(sA + begin, sA + end, data + begin);
            if (square) diagonalFirst(i, begin, end, J, data);
        }
    }
    // These arrays came from HYPRE's allocator and rows_ stays empty, so HYPRE frees them with the
    // matrix.
    a_ = singleProcessMatrix(nr, nc, nnz, I, J, data);
    ownsMatrix_ = true;
    update_sizes_from_parcsr();
}

HypreParMatrix::HypreParMatrix(const HypreParMatrix& other) : Operator(other.Height(), other.Width()) {
    FEM_VERIFY(other.a_ != nullptr, "invalid source matrix");
    // Clone sets up the structure and Copy, with 1 as its last argument, brings the values too.
    // The copy has storage of its own even if `other` took its rows over from a SparseMatrix, so
    // either may be destroyed first.
    hypre_ParCSRMatrix* clone = hypre_ParCSRMatrixClone(other.a_, 0);
    hypre_ParCSRMatrixCopy(other.a_, clone, 1);
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(clone);
    // Freed here because the pointer is cleared next and the list would otherwise leak.
    if (hypre_CSRMatrixRownnz(diag)) hypre_TFree(hypre_CSRMatrixRownnz(diag), HYPRE_MEMORY_HOST);
    // No compressed list of non-empty rows: every row counts (HYPRE's products read a count of 0
    // as "no row stores anything").
    hypre_CSRMatrixRownnz(diag) = nullptr;
    hypre_CSRMatrixNumRownnz(diag) = hypre_CSRMatrixNumRows(diag);
    hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(clone);
    // Restores the zero-filled row starts that singleProcessMatrix gives an empty off-diagonal
    // block.
    if (!hypre_CSRMatrixI(offd))
        hypre_CSRMatrixI(offd) =
            hypre_CTAlloc(HYPRE_Int, hypre_CSRMatrixNumRows(offd) + 1, HYPRE_MEMORY_HOST);
    a_ = clone;
    ownsMatrix_ = true;
    update_sizes_from_parcsr();
}

HypreParMatrix::~HypreParMatrix() {
    destroy();
}

void HypreParMatrix::destroy() {
    // Taken-over arrays have two holders, rows_ and the diagonal block. Each pointer is compared
    // before it is cleared, so an array that HYPRE has put in place of the original is still freed
    // by HYPRE.
    if (rows_ && a_) {
        // The taken-over rows are freed with their matrix below, not by HYPRE.
        hypre_CSRMatrix* diag = diagOf(a_);
        if (hypre_CSRMatrixI(diag) == reinterpret_cast<HYPRE_Int*>(rows_->GetI()))
            hypre_CSRMatrixI(diag) = nullptr;
        if (hypre_CSRMatrixJ(diag) == reinterpret_cast<HYPRE_Int*>(rows_->GetJ()))
            hypre_CSRMatrixJ(diag) = nullptr;
        if (hypre_CSRMatrixData(diag) == reinterpret_cast<HYPRE_Real*>(rows_->GetData()))
            hypre_CSRMatrixData(diag) = nullptr;
    }
    // Destroying an IJ matrix also destroys the ParCSR matrix inside it, so only one of the
    // branches may run. A reference made by MakeRef has both flags false and frees nothing.
    if (ownsIJ_ && ij_)
        HYPRE_IJMatrixDestroy(ij_);
    else if (ownsMatrix_ && a_)
        hypre_ParCSRMatrixDestroy(a_);
    ij_ = nullptr;
    a_ = nullptr;
    // Released after the comparisons above, which still read its pointers.
    rows_.reset();
    ownsIJ_ = ownsMatrix_ = false;
    height = width = 0;
}

void HypreParMatrix::MakeRef(const HypreParMatrix& other) {
    // Without this test `destroy` would free the very matrix that is to be referenced.
    if (this == &other) return;
    destroy();
    // Only pointers are taken, and the ownership flags stay false after `destroy`. `other` must
    // therefore outlive this object, and a change of values through one shows in the other.
    ij_ = other.ij_;
    a_ = other.a_;
    update_sizes_from_parcsr();
}

void HypreParMatrix::update_sizes_from_parcsr() {
    if (a_) {
        // HYPRE's global counts may be 64-bit; the matrix has to be small enough for int.
        height = static_cast<int>(hypre_ParCSRMatrixGlobalNumRows(a_));
        width = static_cast<int>(hypre_ParCSRMatrixGlobalNumCols(a_));
    } else {
        height = width = 0;
    }
}

void HypreParMatrix::require_matrix() const {
    FEM_VERIFY(a_ != nullptr, "matrix is null");
}

int HypreParMatrix::NNZ() const {
    // Counts stored entries, not nonzero values: the elimination methods write zeros but keep the
    // pattern, so this number does not fall.
    return a_ ? static_cast<int>(hypre_ParCSRMatrixNumNonzeros(a_)) : 0;
}

// Sized for the x of `Mult`, while NewRangeVector is sized for its y. The caller owns the returned
// vector.
HypreParVector* HypreParMatrix::NewDomainVector() const {
    require_matrix();
    return new HypreParVector(Width());
}

HypreParVector* HypreParMatrix::NewRangeVector() const {
    require_matrix();
    return new HypreParVector(Height());
}

void HypreParMatrix::GetDiag(Vector& diag) const {
    hypre_ParCSRMatrix* parcsr = a_;
    FEM_VERIFY(parcsr != nullptr, "HypreParMatrix::GetDiag: empty matrix");
    hypre_CSRMatrix* d = diagOf(parcsr);
    const int n = hypre_CSRMatrixNumRows(d);
    diag.Vector::SetSize(n);
    // A row without a stored diagonal entry therefore reports 0.
    diag = 0.0;
    const HYPRE_Int* I = hypre_CSRMatrixI(d);
    const HYPRE_Int* J = hypre_CSRMatrixJ(d);
    const HYPRE_Real* A = hypre_CSRMatrixData(d);
    // Each row is searched rather than its first entry read, since a rectangular or referenced
    // matrix need not have the diagonal in front. If the entry is stored twice, the first one
    // counts.
    for (int i = 0; i < n; ++i)
        for (HYPRE_Int k = I[i]; k < I[i + 1]; ++k)
            if (J[k] == i) {
                diag(i) = A[k];
                break;
            }
}

void HypreParMatrix::Mult(const Vector& x, Vector& y) const {
    require_matrix();
    FEM_VERIFY(x.Size() == Width(), "invalid x size");
    y.Vector::SetSize(Height());
    // The whole matrix is the local block: its rows are summed on the OpenMP threads (HYPRE's own
    // product runs on one), each row in its stored order, without copying the vectors. The team is
    // chosen by the product's timings, so that cores busy with other work do not stall it.
    hypre_CSRMatrix* d = diagOf(a_);
    hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(a_);
    // The loop writes y while it still reads x, so the two may not share their data. Such a call,
    // or a matrix with off-process columns, takes the HYPRE path at the end.
    if (x.GetData() != y.GetData() && (!offd || hypre_CSRMatrixNumCols(offd) == 0) &&
        hypre_CSRMatrixNumRows(d) == Height() && hypre_CSRMatrixNumCols(d) == Width()) {
        const HYPRE_Int* I = hypre_CSRMatrixI(d);
        const HYPRE_Int* J = hypre_CSRMatrixJ(d);
        const HYPRE_Real* A = hypre_CSRMatrixData(d);
        const double* xd = x.GetData();
        double* yd = y.GetData();
        const int n = Height();
        // A count of 1 also switches off the timing below, so small products and those called
        // inside a parallel region do not sway the choice of team.
        const int threads = n >= kThreadedProductRows && !omp_in_parallel() ? omp_get_max_threads() : 1;
        // Timings taken with another thread count say nothing about this one, so a new chooser
        // starts from the last known good team.
        if (threads > 1 && productTeam_.Threads() != threads)
            productTeam_ = TeamChooser(threads, productTeams.Hint(threads));
        const int team = threads > 1 ? productTeam_.Next() : 1;
        const double start = omp_get_wtime();
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
        // With the full team this is the same static split as in copyRows, so a thread reads
        // largely the pages it touched first.
        for (int i = 0; i < n; ++i) {
            double s = 0.0;
            for (HYPRE_Int k = I[i]; k < I[i + 1]; ++k)
                s += A[k] * xd[J[k]];
            yd[i] = s;
        }
        if (threads > 1) {
            // The time belongs to the team that `Next` returned above. The chooser changes inside
            // a const method, so threaded products of one matrix must not overlap.
            productTeam_.Record(omp_get_wtime() - start);
            productTeams.Keep(threads, productTeam_.Best());
        }
        return;
    }
    InVec in(x);
    OutVec out(y, false);
    // HYPRE computes y = alpha A x + beta y. Beta is 0 here, which is why OutVec was told not to
    // copy the old values.
    hypre_ParCSRMatrixMatvec(1.0, a_, in.get(), 0.0, out.get());
    out.finish();
}

void HypreParMatrix::MultTranspose(const Vector& x, Vector& y) const {
    require_matrix();
    FEM_VERIFY(x.Size() == Height(), "invalid x size");
    // Comes before OutVec, which takes the size of its temporary from y.
    y.Vector::SetSize(Width());
    InVec in(x);
    OutVec out(y, false);
    hypre_ParCSRMatrixMatvecT(1.0, a_, in.get(), 0.0, out.get());
    out.finish();
}

void HypreParMatrix::AddMult(const Vector& x, Vector& y, const double a) const {
    require_matrix();
    FEM_VERIFY(x.Size() == Width(), "invalid x size");
    // y is an input as well, so its size is checked and not set: resizing could lose the values to
    // be added to.
    FEM_VERIFY(y.Size() == Height(), "invalid y size");
    InVec in(x);
    // The old values have to reach HYPRE, because beta is 1 in the call below.
    OutVec out(y, true);
    hypre_ParCSRMatrixMatvec(a, a_, in.get(), 1.0, out.get());
    out.finish();
}

void HypreParMatrix::AddMultTranspose(const Vector& x, Vector& y, const double a) const {
    require_matrix();
    FEM_VERIFY(x.Size() == Height(), "invalid x size");
    // Height and width change roles against AddMult: x runs over the rows and y over the columns.
    FEM_VERIFY(y.Size() == Width(), "invalid y size");
    InVec in(x);
    OutVec out(y, true);
    hypre_ParCSRMatrixMatvecT(a, a_, in.get(), 1.0, out.get());
    out.finish();
}

// y = b y + a |A|^T x, with the absolute value taken entry by entry and not of a or x.
void HypreParMatrix::AbsMultTranspose(double a, const Vector& x, double b, Vector& y) const {
    require_matrix();
    FEM_VERIFY(x.Size() == Height(), "invalid x size");
    y.Vector::SetSize(Width());
    // Scaled once before the loop, which adds to an entry of y as often as its column occurs.
    y *= b;
    hypre_CSRMatrix* d = diagOf(a_);
    const HYPRE_Int* I = hypre_CSRMatrixI(d);
    const HYPRE_Int* J = hypre_CSRMatrixJ(d);
    const HYPRE_Real* A = hypre_CSRMatrixData(d);
    // Row i is scattered into y by column, so two rows can add to the same entry; a threaded loop
    // over the rows would race. With a = 2, an entry -3 and x(i) = 4, the entry of y grows by 2 *
    // 3 * 4 = 24.
    for (int i = 0; i < hypre_CSRMatrixNumRows(d); ++i)
        for (HYPRE_Int k = I[i]; k < I[i + 1]; ++k)
            y(J[k]) = std::fma(a * std::abs(A[k]), x(i), y(J[k]));
}

HypreParMatrix* HypreParMatrix::Transpose() const {
    require_matrix();
    // Both serial matrices are temporary: the constructor used below copies the rows and puts the
    // diagonal entries first again. The caller owns the result.
    const std::unique_ptr<SparseMatrix> serial = ostrel::toSparseMatrix(*this);
    const std::unique_ptr<SparseMatrix> transposed(fem::Transpose(*serial));
    return new HypreParMatrix(*transposed);
}

HypreParMatrix& HypreParMatrix::operator*=(double s) {
    require_matrix();
    hypre_CSRMatrix* d = diagOf(a_);
    HYPRE_Real* A = hypre_CSRMatrixData(d);
    // Changes the values in place and keeps the pattern, even for s = 0. Matrices that refer to
    // this one through MakeRef are scaled with it.
    for (HYPRE_Int k = 0; k < hypre_CSRMatrixNumNonzeros(d); ++k)
        A[k] *= s;
    return *this;
}

void HypreParMatrix::EliminateBC(const Array<int>& indices, DiagonalPolicy policy) {
    require_matrix();
    FEM_VERIFY(policy == DiagonalPolicy::DIAG_ONE || policy == DiagonalPolicy::DIAG_ZERO,
               "HypreParMatrix::EliminateBC shim supports only DIAG_ONE / DIAG_ZERO");
    hypre_CSRMatrix* d = diagOf(a_);
    const int rows = hypre_CSRMatrixNumRows(d);
    // A listed index names both a row and a column: it must be valid as either.
    checkIndices(indices, std::min(rows, Width()), "HypreParMatrix::EliminateBC");
    // One mark per column makes the test of an entry a single lookup, however long the list is.
    std::vector<char> marked(static_cast<std::size_t>(Width()), 0);
    for (int k = 0; k < indices.Size(); ++k)
        marked[static_cast<std::size_t>(indices[k])] = 1;
    const HYPRE_Int* I = hypre_CSRMatrixI(d);
    const HYPRE_Int* J = hypre_CSRMatrixJ(d);
    HYPRE_Real* A = hypre_CSRMatrixData(d);
    // Index 1 with DIAG_ONE turns the rows (2, -1, 0), (-1, 2, -1), (0, -1, 2) into (2, 0, 0), (0,
    // 1, 0), (0, 0, 2), so symmetry is kept. The dropped column entries are not saved: a
    // right-hand side that needs them has to be corrected beforehand.
    for (int i = 0; i < rows; ++i) {
        const bool rowMarked = marked[static_cast<std::size_t>(i)] != 0;
        for (HYPRE_Int k = I[i]; k < I[i + 1]; ++k) {
            // The 1 goes into a diagonal entry that is already stored; no entry is added to the
            // pattern. A marked row also ignores the marks of its columns, so its diagonal is not
            // cleared again.
            if (rowMarked)
                A[k] = (J[k] == i && policy == DiagonalPolicy::DIAG_ONE) ? 1.0 : 0.0;
            else if (marked[static_cast<std::size_t>(J[k])])
                A[k] = 0.0;
        }
    }
}

// The returned object is a default-constructed matrix without entries, which the caller has to
// delete; the change itself is made in this matrix.
HypreParMatrix* HypreParMatrix::EliminateRowsCols(const Array<int>& indices) {
    EliminateBC(indices, DiagonalPolicy::DIAG_ONE);
    return new HypreParMatrix();
}

void HypreParMatrix::EliminateRows(const Array<int>& rows) {
    require_matrix();
    hypre_CSRMatrix* d = diagOf(a_);
    checkIndices(rows, hypre_CSRMatrixNumRows(d), "HypreParMatrix::EliminateRows");
    const HYPRE_Int* I = hypre_CSRMatrixI(d);
    HYPRE_Real* A = hypre_CSRMatrixData(d);
    // The diagonal entry is zeroed as well, unlike with DIAG_ONE, and the columns of the same
    // indices keep their values in other rows.
    for (int k = 0; k < rows.Size(); ++k)
        for (HYPRE_Int p = I[rows[k]]; p < I[rows[k] + 1]; ++p)
            A[p] = 0.0;
}

HypreParMatrix* HypreParMatrix::EliminateCols(const Array<int>& cols) {
    require_matrix();
    checkIndices(cols, Width(), "HypreParMatrix::EliminateCols");
    std::vector<char> marked(static_cast<std::size_t>(Width()), 0);
    for (int k = 0; k < cols.Size(); ++k)
        marked[static_cast<std::size_t>(cols[k])] = 1;
    hypre_CSRMatrix* d = diagOf(a_);
    const HYPRE_Int nnz = hypre_CSRMatrixNumNonzeros(d);
    const HYPRE_Int* J = hypre_CSRMatrixJ(d);
    HYPRE_Real* A = hypre_CSRMatrixData(d);
    // Only the column decides, so the entries are walked in one pass without the row starts.
    // Diagonal entries in marked columns become zero too.
    for (HYPRE_Int k = 0; k < nnz; ++k)
        if (marked[static_cast<std::size_t>(J[k])]) A[k] = 0.0;
    return new HypreParMatrix();
}

HypreParMatrix* Add(double a, const HypreParMatrix& A, double b, const HypreParMatrix& B) {
    FEM_VERIFY(A.Height() == B.Height() && A.Width() == B.Width(),
               "Add: sizes " << A.Height() << " x " << A.Width() << " and " << B.Height() << " x "
                             << B.Width() << " differ");
    // Working copies, freed on return; neither A nor B is changed, and the returned matrix has
    // rows of its own.
    const auto sa = ostrel::toSparseMatrix(A);
    const auto sb = ostrel::toSparseMatrix(B);
    const std::unique_ptr<SparseMatrix> sum(fem::Add(a, *sa, b, *sb));
    return new HypreParMatrix(*sum);
}

HypreParMatrix* RAP(const HypreParMatrix* A, const HypreParMatrix* P) {
    FEM_VERIFY(A != nullptr && P != nullptr, "RAP: null matrix");
    const auto sa = ostrel::toSparseMatrix(*A);
    const auto sp = ostrel::toSparseMatrix(*P);
    // Gives P^T A P, so a 6 x 6 A and a 6 x 2 P yield a 2 x 2 matrix. serialRAP checks that the
    // sizes fit.
    const auto product = ostrel::serialRAP(*sa, *sp);
    return new HypreParMatrix(*product);
}

HypreParMatrix* HypreParMatrixFromBlocks(const Array2D<const HypreParMatrix*>& blocks) {
    const int R = blocks.NumRows();
    const int C = blocks.NumCols();
    // These hold sizes first, one place to the right, and become offsets by the running sums
    // below: block rows of 3 and 2 rows give 0, 3, 2 and then 0, 3, 5.
    std::vector<int> rowOffsets(static_cast<std::size_t>(R) + 1, 0);
    std::vector<int> colOffsets(static_cast<std::size_t>(C) + 1, 0);
    // Separate flags, because 0 is a possible block size and cannot stand for "not yet known".
    std::vector<char> rowSet(static_cast<std::size_t>(R), 0), colSet(static_cast<std::size_t>(C), 0);
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) {
            const HypreParMatrix* block = blocks(i, j);
            // A null block stands for zeros and sets no size. Another block must fix the size of
            // its row and column, or these count as 0 and vanish from the result.
            if (!block) continue;
            auto& h = rowOffsets[static_cast<std::size_t>(i) + 1];
            auto& w = colOffsets[static_cast<std::size_t>(j) + 1];
            FEM_VERIFY(!rowSet[static_cast<std::size_t>(i)] || h == block->Height(),
                       "HypreParMatrixFromBlocks: block (" << i << ", " << j << ") has " << block->Height()
                                                           << " rows, its block row " << h);
            FEM_VERIFY(!colSet[static_cast<std::size_t>(j)] || w == block->Width(),
                       "HypreParMatrixFromBlocks: block (" << i << ", " << j << ") has " << block->Width()
                                                           << " columns, its block column " << w);
            h = block->Height();
            w = block->Width();
            rowSet[static_cast<std::size_t>(i)] = colSet[static_cast<std::size_t>(j)] = 1;
        }
    for (int i = 0; i < R; ++i)
        rowOffsets[static_cast<std::size_t>(i) + 1] += rowOffsets[static_cast<std::size_t>(i)];
    for (int j = 0; j < C; ++j)
        colOffsets[static_cast<std::size_t>(j) + 1] += colOffsets[static_cast<std::size_t>(j)];
    SparseMatrix whole(rowOffsets.back(), colOffsets.back());
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) {
            const HypreParMatrix* block = blocks(i, j);
            if (!block) continue;
            // Blocks are converted one at a time, so only one serial copy exists at once besides
            // the whole matrix.
            const auto serial = ostrel::toSparseMatrix(*block);
            const int* I = serial->GetI();
            const int* J = serial->GetJ();
            const double* V = serial->GetData();
            // Each entry moves by the offsets of its block: behind a 3 x 4 block (0, 0), entry (0,
            // 2) of block (1, 1) lands at (3, 6).
            for (int r = 0; r < serial->Height(); ++r)
                for (int k = I[r]; k < I[r + 1]; ++k)
                    whole.Add(rowOffsets[static_cast<std::size_t>(i)] + r,
                              colOffsets[static_cast<std::size_t>(j)] + J[k], V[k]);
        }
    whole.Finalize(1, false);
    return new HypreParMatrix(whole);
}

HypreParMatrix* HypreParMatrixFromBlocks(const Array2D<HypreParMatrix*>& blocks) {
    // An array of plain pointers does not convert to an array of pointers to const, so the
    // pointers are copied; the blocks themselves are not.
    Array2D<const HypreParMatrix*> view(blocks.NumRows(), blocks.NumCols());
    for (int i = 0; i < blocks.NumRows(); ++i)
        for (int j = 0; j < blocks.NumCols(); ++j)
            view(i, j) = blocks(i, j);
    return HypreParMatrixFromBlocks(view);
}

} // namespace fem

namespace ostrel {

std::unique_ptr<fem::SparseMatrix> toSparseMatrix(const fem::HypreParMatrix& A) {
    hypre_ParCSRMatrix* a = A;
    FEM_VERIFY(a != nullptr, "toSparseMatrix: the HYPRE matrix is empty");
    hypre_CSRMatrix* d = hypre_ParCSRMatrixDiag(a);
    const int rows = hypre_CSRMatrixNumRows(d);
    auto result = std::make_unique<fem::SparseMatrix>(rows, hypre_CSRMatrixNumCols(d));
    const HYPRE_Int* I = hypre_CSRMatrixI(d);
    const HYPRE_Int* J = hypre_CSRMatrixJ(d);
    const HYPRE_Real* V = hypre_CSRMatrixData(d);
    // Reads the diagonal block alone, which is complete for a one-process matrix. Each entry is
    // passed with its own column, so a diagonal stored first does no harm.
    for (int i = 0; i < rows; ++i)
        for (HYPRE_Int k = I[i]; k < I[i + 1]; ++k)
            result->Add(i, J[k], V[k]);
    result->Finalize(1);
    return result;
}

std::unique_ptr<fem::SparseMatrix> serialRAP(const fem::SparseMatrix& A, const fem::SparseMatrix& P) {
    // P stands in for R unchanged, since the three-argument form does the transposing itself.
    return serialRAP(P, A, P);
}

std::unique_ptr<fem::SparseMatrix> serialRAP(const fem::SparseMatrix& R, const fem::SparseMatrix& A,
                                             const fem::SparseMatrix& P) {
    // R comes in the same orientation as P, with fine rows and coarse columns, and the result is
    // R^T A P. A 6 x 2 R, a 6 x 6 A and a 6 x 3 P give a 2 x 3 matrix.
    FEM_VERIFY(A.Width() == P.Height() && A.Height() == R.Height(),
               "serialRAP: R is " << R.Height() << " x " << R.Width() << ", A " << A.Height() << " x "
                                  << A.Width() << ", P " << P.Height() << " x " << P.Width());
    const std::unique_ptr<fem::SparseMatrix> Rt(fem::Transpose(R));
    const std::unique_ptr<fem::SparseMatrix> AP(fem::Mult(A, P));
    return std::unique_ptr<fem::SparseMatrix>(fem::Mult(*Rt, *AP));
}

void ensureNoEmptyRows(fem::SparseMatrix& A) {
    FEM_VERIFY(A.Finalized(), "ensureNoEmptyRows: the matrix must be finalised");
    const int n = A.Height();
    if (n < 1) return;
    const int* I = A.GetI();
    int empty = 0;
    // This pass only counts and checks, so a failed check leaves the matrix as it was.
    for (int i = 0; i < n; ++i)
        if (I[i] == I[i + 1]) {
            // In a 4 x 3 matrix an empty row 3 has no column 3 to put the new entry in.
            FEM_VERIFY(i < A.Width(), "ensureNoEmptyRows: empty row "
                                          << i << " has no diagonal column in a matrix of " << A.Width()
                                          << " columns");
            ++empty;
        }
    // Nothing is reallocated in this case, so pointers into the arrays of A stay valid.
    if (empty == 0) return;
    const int oldNnz = I[n];
    auto* newI = new int[n + 1];
    auto* newJ = new int[oldNnz + empty];
    auto* newA = new double[oldNnz + empty];
    const int* J = A.GetJ();
    const double* V = A.GetData();
    int pos = 0;
    newI[0] = 0;
    // Each empty row gets a 1 on its diagonal and the rows after it move back by one place. Row
    // starts 0, 2, 2, 3 become 0, 2, 3, 4, with the new entry for row 1 at position 2.
    for (int i = 0; i < n; ++i) {
        if (I[i] == I[i + 1]) {
            newJ[pos] = i;
            newA[pos] = 1.0;
            ++pos;
        } else {
            for (int k = I[i]; k < I[i + 1]; ++k, ++pos) {
                newJ[pos] = J[k];
                newA[pos] = V[k];
            }
        }
        newI[i + 1] = pos;
    }
    // The arrays from new[] are handed over here. A row with a single entry is sorted by itself,
    // so the old answer about sorted columns still holds.
    fem::SparseMatrix replacement(newI, newJ, newA, n, A.Width(), true, true, A.ColumnsAreSorted());
    // The old arrays leave with `replacement` at the end of the scope, so pointers taken from A
    // before the call must be fetched again.
    A.Swap(replacement);
}

} // namespace ostrel
