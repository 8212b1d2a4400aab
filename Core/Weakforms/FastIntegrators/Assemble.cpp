/*
 * Turns libCEED operators into explicit data: sparse matrices, COO triplets, values for a known
 * pattern, element matrices and an exact diagonal. The functions that take a CeedOp first count
 * its suboperators and return an empty or zero result when there are none. The matrix paths take
 * indices from a symbolic step and numbers from assembleValues; value k belongs to index pair k,
 * so a pattern can be kept while its values are refreshed. The diagonal path tries an element-wise
 * computation for each suboperator and falls back to full COO assembly where that does not apply.
 */
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"

#include "Fem/general/error.hpp"

#include <ceed/backend.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <utility>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

namespace internal {
// The round trip through int detects a count that does not fit: 3,000,000,000 comes back as
// -1,294,967,296 and fails the comparison.
int nnzToInt(CeedSize nnz) {
    FEM_VERIFY(static_cast<CeedSize>(static_cast<int>(nnz)) == nnz, "COO nnz " << nnz << " overflows int");
    return static_cast<int>(nnz);
}
} // namespace internal

namespace {

// Frees the arrays the ceed layer allocates for the symbolic pattern.
struct CooPattern {
    // The pointers start as null because free accepts null, so the destructor also works when
    // assembly stopped early or the arrays were handed on.
    CeedSize nnz = 0;
    CeedInt* rows = nullptr;
    CeedInt* cols = nullptr;
    ~CooPattern() {
        std::free(rows);
        std::free(cols);
    }
};

// The query is for composite operators, so the callers here rely on CeedOp holding one, even for a
// single suboperator.
int numSub(Ceed ceed, CeedOperator oper) {
    CeedInt n = 0;
    OSTREL_CEED_CALL(ceed, CeedOperatorCompositeGetNumSub(oper, &n));
    return n;
}

// An operator without suboperators still gives a matrix of its own height and width, so callers
// need no null check.
std::unique_ptr<fem::SparseMatrix> emptyMatrix(const CeedOp& op) {
    auto m = std::make_unique<fem::SparseMatrix>(op.Height(), op.Width());
    m->Finalize(1);
    return m;
}

// Values of the pattern into a new vector of length n (caller destroys it).
CeedVector assembleValues(Ceed ceed, CeedOperator oper, CeedSize n) {
    CeedVector vals = nullptr;
    OSTREL_CEED_CALL(ceed, CeedVectorCreate(ceed, n, &vals));
    OSTREL_CEED_CALL(ceed, CeedOperatorLinearAssemble(oper, vals));
    stripAssemblyDataOnHost(oper);
    return vals;
}

// Triplets of `oper`; with skip_zeros the exact zeros are left out (order kept).
void ceedOperatorAssembleCOO(Ceed ceed, CeedOperator oper, bool skip_zeros, CooTriplets& out) {
    // The index arrays belong to pattern and are released when it leaves scope, so out receives
    // copies.
    CooPattern pattern;
    OSTREL_CEED_CALL(ceed,
                     CeedOperatorLinearAssembleSymbolic(oper, &pattern.nnz, &pattern.rows, &pattern.cols));
    const int n = internal::nnzToInt(pattern.nnz);
    CeedVector vals = assembleValues(ceed, oper, pattern.nnz);
    const CeedScalar* v = nullptr;
    OSTREL_CEED_CALL(ceed, CeedVectorGetArrayRead(vals, CEED_MEM_HOST, &v));
    if (!skip_zeros) {
        // Every triplet is kept: copied whole.
        out.rows.assign(pattern.rows, pattern.rows + n);
        out.cols.assign(pattern.cols, pattern.cols + n);
        out.vals.assign(v, v + n);
    } else {
        out.rows.clear();
        out.cols.clear();
        out.vals.clear();
        out.rows.reserve(n);
        out.cols.reserve(n);
        out.vals.reserve(n);
        for (int k = 0; k < n; ++k) {
            // The test is exact, without a tolerance: values 2, 0, 5 leave two triplets, while an
            // entry of 1e-300 is kept. Skipping makes the result depend on the values, so its
            // pattern may differ between two assemblies of one operator.
            if (v[k] == 0.0) continue;
            out.rows.push_back(pattern.rows[k]);
            out.cols.push_back(pattern.cols[k]);
            out.vals.push_back(v[k]);
        }
    }
    // Read access has to be given back before the vector is destroyed.
    CeedVectorRestoreArrayRead(vals, &v);
    CeedVectorDestroy(&vals);
}

std::unique_ptr<fem::SparseMatrix> operatorCOOtoCSR(const CeedOp& op, Ceed ceed, bool skip_zeros, bool set) {
    FEM_VERIFY(!set, "operatorCOOtoCSR: set (average duplicates) mode is unused and unsupported.");
    CooTriplets coo;
    ceedOperatorAssembleCOO(ceed, op.getOperator(), skip_zeros, coo);
    // build sees only the indices and apply only the values, so coo.vals must stay in the order of
    // coo.rows and coo.cols.
    return CooToCsrMap::build(op.Height(), op.Width(), coo.rows, coo.cols).apply(coo.vals);
}

} // namespace

std::unique_ptr<fem::SparseMatrix> ceedOperatorFullAssemble(const CeedOp& op, bool skip_zeros, bool set) {
    Ceed ceed = internal::operatorCeed(op.getOperator());
    if (numSub(ceed, op.getOperator()) == 0) return emptyMatrix(op);
    return operatorCOOtoCSR(op, ceed, skip_zeros, set);
}

// Runs the symbolic step only while cache is empty and afterwards assembles just the values. Zeros
// are kept, since an entry that is zero now may be nonzero the next time. The caller must reset
// the cache when the operator's connectivity changes: the shape check below cannot notice a
// different pattern of the same size.
std::unique_ptr<fem::SparseMatrix> ceedOperatorFullAssemble(const CeedOp& op,
                                                            std::optional<CooToCsrMap>& cache) {
    CeedOperator oper = op.getOperator();
    Ceed ceed = internal::operatorCeed(oper);
    if (numSub(ceed, oper) == 0) return emptyMatrix(op);
    if (!cache) {
        CooPattern pattern;
        OSTREL_CEED_CALL(
            ceed, CeedOperatorLinearAssembleSymbolic(oper, &pattern.nnz, &pattern.rows, &pattern.cols));
        const int n = internal::nnzToInt(pattern.nnz);
        const std::vector<int> rows(pattern.rows, pattern.rows + n), cols(pattern.cols, pattern.cols + n);
        cache = CooToCsrMap::build(op.Height(), op.Width(), rows, cols);
    }
    // A map of another shape would place the entries in the wrong matrix.
    FEM_VERIFY(cache->numRows() == op.Height() && cache->numCols() == op.Width(),
               "the cached COO-to-CSR map is " << cache->numRows() << " x " << cache->numCols()
                                               << " but the operator is " << op.Height() << " x "
                                               << op.Width());
    // The length comes from the map, not from the operator, so an operator with another number of
    // entries does not match it.
    CeedVector vals = assembleValues(ceed, oper, CeedSize(cache->cooLength()));
    const CeedScalar* v = nullptr;
    OSTREL_CEED_CALL(ceed, CeedVectorGetArrayRead(vals, CEED_MEM_HOST, &v));
    std::unique_ptr<fem::SparseMatrix> A;
    // vals is a plain handle without a destructor, so an exception from apply has to pass through
    // here to release the array and the vector.
    try {
        A = cache->apply(std::span<const double>(v, cache->cooLength()));
    } catch (...) {
        CeedVectorRestoreArrayRead(vals, &v);
        CeedVectorDestroy(&vals);
        throw;
    }
    CeedVectorRestoreArrayRead(vals, &v);
    CeedVectorDestroy(&vals);
    return A;
}

CooTriplets ceedOperatorAssembleCooPortable(const CeedOp& op, bool skip_zeros) {
    CeedOperator oper = op.getOperator();
    Ceed ceed = internal::operatorCeed(oper);
    CooTriplets coo;
    if (numSub(ceed, oper) == 0) return coo;
    ceedOperatorAssembleCOO(ceed, oper, skip_zeros, coo);
    return coo;
}

// values must arrive with the length of the operator's COO pattern; it is overwritten, not added
// to and not resized. Its order is that of ceedOperatorAssembleCooPattern, zeros included.
void ceedOperatorAssembleCooValues(const CeedOp& op, std::vector<double>& values) {
    CeedOperator oper = op.getOperator();
    Ceed ceed = internal::operatorCeed(oper);
    if (numSub(ceed, oper) == 0) {
        // There is nothing to assemble, but old numbers in the buffer must not survive as results.
        std::fill(values.begin(), values.end(), 0.0);
        return;
    }
    // The ceed layer checks the length against the operator's pattern, so a stale length fails
    // instead of filling a wrong pattern.
    CeedVector vals = assembleValues(ceed, oper, CeedSize(values.size()));
    const CeedScalar* v = nullptr;
    OSTREL_CEED_CALL(ceed, CeedVectorGetArrayRead(vals, CEED_MEM_HOST, &v));
    std::copy(v, v + values.size(), values.begin());
    CeedVectorRestoreArrayRead(vals, &v);
    CeedVectorDestroy(&vals);
}

CooPatternArrays ceedOperatorAssembleCooPattern(const CeedOp& op) {
    CeedOperator oper = op.getOperator();
    Ceed ceed = internal::operatorCeed(oper);
    if (numSub(ceed, oper) == 0) return {};
    CooPattern pattern;
    OSTREL_CEED_CALL(ceed,
                     CeedOperatorLinearAssembleSymbolic(oper, &pattern.nnz, &pattern.rows, &pattern.cols));
    const int n = internal::nnzToInt(pattern.nnz);
    // The arrays are handed over without copying. Setting the pointers in pattern to null keeps
    // its destructor from freeing what the result now holds; the count is converted before this,
    // so a failure there still leaves pattern as the owner.
    CooPatternArrays arrays(std::exchange(pattern.rows, nullptr), std::exchange(pattern.cols, nullptr),
                            static_cast<std::size_t>(n));
    return arrays;
}

void ceedOperatorAssembleCooValuesInto(const CeedOp& op, std::span<double> values) {
    CeedOperator oper = op.getOperator();
    Ceed ceed = internal::operatorCeed(oper);
    if (numSub(ceed, oper) == 0) {
        std::fill(values.begin(), values.end(), 0.0);
        return;
    }
    // The ceed vector borrows `values`: the ceed layer writes every entry in place and checks the
    // length against the operator's pattern.
    struct Borrowed {
        CeedVector v = nullptr;
        // A destructor releases the vector on every return path, and it runs before the function
        // gives the borrowed storage back to the caller.
        ~Borrowed() { CeedVectorDestroy(&v); }
    } vals;
    OSTREL_CEED_CALL(ceed, CeedVectorCreate(ceed, CeedSize(values.size()), &vals.v));
    OSTREL_CEED_CALL(ceed, CeedVectorSetArray(vals.v, CEED_MEM_HOST, CEED_USE_POINTER, values.data()));
    OSTREL_CEED_CALL(ceed, CeedOperatorLinearAssemble(oper, vals.v));
    stripAssemblyDataOnHost(oper);
}

// Calls visit with the suboperator index, the element index and the element matrix. The span wraps
// the pointer passed to the callback, so a visitor that needs the numbers later should copy them.
void ceedOperatorForEachElementMatrix(const CeedOp& op,
                                      const std::function<void(int, int, std::span<const double>)>& visit) {
    CeedOperator oper = op.getOperator();
    Ceed ceed = internal::operatorCeed(oper);
    if (numSub(ceed, oper) == 0) return;
    // The C callback gets a single context pointer, so the visitor and the slot for its exception
    // travel together.
    struct Visit {
        const std::function<void(int, int, std::span<const double>)>& visit;
        std::exception_ptr error;
    } state{visit, nullptr};
    // The lambda captures nothing and can therefore serve as a plain function pointer. Exceptions
    // are stored and turned into an error code because they must not unwind through the C
    // library's frames.
    const auto trampoline = [](void* context, CeedInt sub, CeedInt element, const CeedScalar* matrix,
                               CeedSize size) -> int {
        auto& v = *static_cast<Visit*>(context);
        try {
            v.visit(sub, element, std::span<const double>(matrix, static_cast<std::size_t>(size)));
            return 0;
        } catch (...) {
            v.error = std::current_exception();
            return CEED_ERROR_MAJOR;
        }
    };
    const int code = CeedOperatorLinearAssembleElements(oper, trampoline, &state);
    stripAssemblyDataOnHost(oper);
    // The visitor's own exception goes first; checking code before it would replace it with a
    // general ceed error.
    if (state.error) std::rethrow_exception(state.error);
    OSTREL_CEED_CALL(ceed, code);
}

namespace {

// Column k of an element's orientation transform S: S(first + a, k) = coef[a].
struct NodeTransform {
    // The defaults describe a single unsigned entry, so once first is set to k the column is that
    // of the identity. Three coefficients are enough because a curl-oriented transform is
    // tridiagonal.
    int first = 0;
    int count = 1;
    std::array<double, 3> coef{1.0, 0.0, 0.0};
};

// Couplings are gathered only when there is both a request and somewhere to put them; otherwise
// just the diagonal is computed.
bool collecting(const CouplingRequest* request, std::vector<CoupledEntry>* coupled) {
    return request != nullptr && coupled != nullptr;
}

void checkMask(const CouplingRequest& request, int n) {
    // A short mask would be read past its end.
    FEM_VERIFY(request.mask && static_cast<int>(request.mask->size()) >= n,
               "ceedOperatorAddExactDiagonal: the coupling mask has "
                   << (request.mask ? request.mask->size() : 0) << " entries but the operator has " << n
                   << " local dofs");
}

// Fallback that assembles the whole suboperator and picks from its triplets. Repeated diagonal
// triplets add up in d. Off-diagonal ones are pushed one by one, so a pair shared by several
// elements can appear in coupled several times and its values have to be summed. The mask is
// tested before accept is called.
void addExactDiagonalCoo(Ceed ceed, CeedOperator sub, fem::Vector& diag, const CouplingRequest* request,
                         std::vector<CoupledEntry>* coupled) {
    CooTriplets coo;
    ceedOperatorAssembleCOO(ceed, sub, false, coo);
    double* d = diag.HostReadWrite();
    const bool collect = collecting(request, coupled);
    for (std::size_t k = 0; k < coo.vals.size(); ++k) {
        const int r = coo.rows[k], c = coo.cols[k];
        if (r == c)
            d[r] += coo.vals[k];
        else if (collect && (*request->mask)[r] && (*request->mask)[c] && request->accept(r, c))
            coupled->push_back({r, c, coo.vals[k]});
    }
}

// Computes the diagonal from element matrices without forming them whole. Each return of false
// comes before diag or coupled is changed, so the caller can run the COO fallback without counting
// anything twice.
bool addExactDiagonalBanded(Ceed ceed, CeedOperator sub, fem::Vector& diag, const CouplingRequest* request,
                            std::vector<CoupledEntry>* coupled) {
    CeedOperatorAssemblyData data = nullptr;
    OSTREL_CEED_CALL(ceed, CeedOperatorGetOperatorAssemblyData(sub, &data));
    CeedInt nb_in = 0, nb_out = 0;
    CeedInt *nmodes_in = nullptr, *nmodes_out = nullptr;
    const CeedEvalMode **modes_in = nullptr, **modes_out = nullptr;
    CeedSize **off_in = nullptr, **off_out = nullptr;
    CeedSize K = 0;
    OSTREL_CEED_CALL(ceed,
                     CeedOperatorAssemblyDataGetEvalModes(data, &nb_in, &nmodes_in, &modes_in, &off_in,
                                                          &nb_out, &nmodes_out, &modes_out, &off_out, &K));
    if (nb_in != 1 || nb_out != 1) return false;
    CeedInt nr_in = 0, nr_out = 0;
    CeedElemRestriction *rstrs_in = nullptr, *rstrs_out = nullptr;
    OSTREL_CEED_CALL(
        ceed, CeedOperatorAssemblyDataGetElemRestrictions(data, &nr_in, &rstrs_in, &nr_out, &rstrs_out));
    CeedBasis *bases_in = nullptr, *bases_out = nullptr;
    const CeedScalar **B_in_all = nullptr, **B_out_all = nullptr;
    OSTREL_CEED_CALL(ceed, CeedOperatorAssemblyDataGetBases(data, &nb_in, &bases_in, &B_in_all, &nb_out,
                                                            &bases_out, &B_out_all));
    CeedElemRestriction rstr = rstrs_in[0];
    // Rows and columns must use the same restriction, otherwise entry (j, j) of an element matrix
    // would not be a diagonal entry of the operator.
    if (rstr != rstrs_out[0] || bases_in[0] == CEED_BASIS_NONE) return false;
    CeedInt E = 0, P = 0, ncomp = 0, Q = 0;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumElements(rstr, &E));
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetElementSize(rstr, &P));
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(rstr, &ncomp));
    OSTREL_CEED_CALL(ceed, CeedBasisGetNumQuadraturePoints(bases_in[0], &Q));
    if (ncomp != 1) return false;
    if (E == 0) return true;
    CeedRestrictionType type;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetType(rstr, &type));
    if (type != CEED_RESTRICTION_STANDARD && type != CEED_RESTRICTION_ORIENTED &&
        type != CEED_RESTRICTION_CURL_ORIENTED)
        return false;

    // The assembly data (and its bases) must stay valid while the quadrature function is assembled.
    const CeedInt m_in = nmodes_in[0], m_out = nmodes_out[0];
    // Copies are taken so that the loops below do not depend on the assembly data after the
    // quadrature function has been assembled.
    const std::vector<CeedSize> oi(off_in[0], off_in[0] + m_in), oo(off_out[0], off_out[0] + m_out);
    const std::vector<double> B_in(B_in_all[0], B_in_all[0] + std::size_t(m_in) * Q * P);
    const std::vector<double> B_out(B_out_all[0], B_out_all[0] + std::size_t(m_out) * Q * P);

    CeedVector D = nullptr;
    CeedElemRestriction D_restr = nullptr;
    OSTREL_CEED_CALL(
        ceed, CeedOperatorLinearAssembleQFunctionBuildOrUpdate(sub, &D, &D_restr, CEED_REQUEST_IMMEDIATE));
    // L holds the strides for point, component and element in D. It is copied out, so the
    // restriction can go at once.
    CeedInt L[3];
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetELayout(D_restr, L));
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionDestroy(&D_restr));
    const CeedScalar* Dv = nullptr;
    OSTREL_CEED_CALL(ceed, CeedVectorGetArrayRead(D, CEED_MEM_HOST, &Dv));
    const CeedInt* offsets = nullptr;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetOffsets(rstr, CEED_MEM_HOST, &offsets));
    const bool* orients = nullptr;
    const CeedInt8* curl = nullptr;
    if (type == CEED_RESTRICTION_ORIENTED)
        OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetOrientations(rstr, CEED_MEM_HOST, &orients));
    if (type == CEED_RESTRICTION_CURL_ORIENTED)
        OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetCurlOrientations(rstr, CEED_MEM_HOST, &curl));

    double* d = diag.HostReadWrite();
    const bool collect = collecting(request, coupled);
    // C counts the pairs of quadrature point and input mode. T is a P x C table holding the output
    // basis already multiplied by D, so one element matrix entry costs a single sum over C.
    const int C = m_in * Q;
    std::vector<double> T(std::size_t(P) * C), band(5 * std::size_t(P));
    std::vector<char> computed(5 * std::size_t(P));
    std::vector<NodeTransform> S(P);
    std::vector<int> masked;
    masked.reserve(P);
    // Remembers for each dof the last element that touched it; -1 cannot equal an element number,
    // as these start at 0.
    std::vector<int> last(diag.Size(), -1);

    for (CeedInt e = 0; e < E; ++e) {
        std::fill(T.begin(), T.end(), 0.0);
        // Only the flags are cleared: a band value is read only after its flag is set, so values
        // left from the previous element do no harm.
        std::fill(computed.begin(), computed.end(), 0);
        for (CeedInt q = 0; q < Q; ++q)
            for (CeedInt i = 0; i < m_in; ++i)
                for (CeedInt j = 0; j < m_out; ++j) {
                    const double dv = Dv[(oi[i] * K + oo[j]) * L[1] + q * L[0] + CeedSize(e) * L[2]];
                    if (dv == 0.0) continue;
                    const double* bo = &B_out[(std::size_t(q) * m_out + j) * P];
                    for (CeedInt r = 0; r < P; ++r)
                        T[std::size_t(r) * C + q * m_in + i] += dv * bo[r];
                }
        // Entry (r, c) of the element matrix before orientation, computed on demand. A transform
        // reaches one node to either side, so diagonal entries need only |c - r| <= 2. Those are
        // cached because neighbouring nodes share them: nodes 3 and 4 both read rows and columns 3
        // and 4.
        const auto Ae = [&](int r, int c) {
            const auto compute = [&] {
                double s = 0.0;
                for (int t = 0; t < C; ++t)
                    s += T[std::size_t(r) * C + t] * B_in[std::size_t(t) * P + c];
                return s;
            };
            if (std::abs(c - r) > 2) return compute();
            // Each row owns five slots for c - r from -2 to 2: r = 3 and c = 4 give 15 + 3 = 18.
            const std::size_t slot = 5 * std::size_t(r) + (c - r + 2);
            if (!computed[slot]) {
                band[slot] = compute();
                computed[slot] = 1;
            }
            return band[slot];
        };
        const CeedSize base = CeedSize(e) * P;
        for (CeedInt k = 0; k < P; ++k) {
            NodeTransform& t = S[k];
            t = NodeTransform{};
            t.first = k;
            if (type == CEED_RESTRICTION_ORIENTED) {
                t.coef[0] = orients[base + k] ? -1.0 : 1.0;
            } else if (type == CEED_RESTRICTION_CURL_ORIENTED && P == 1) {
                t.coef[0] = curl[3 * base + 1];
            } else if (type == CEED_RESTRICTION_CURL_ORIENTED) {
                // The stored triples are rows of the tridiagonal transform: left, centre, right.
                // Column k therefore takes the right entry of node k - 1, the centre of node k and
                // the left entry of node k + 1, leaving out neighbours beyond the element's ends.
                std::array<double, 3> c{};
                int n = 0;
                t.first = k > 0 ? k - 1 : 0;
                if (k > 0) c[n++] = curl[3 * (base + k - 1) + 2];
                c[n++] = curl[3 * (base + k) + 1];
                if (k < P - 1) c[n++] = curl[3 * (base + k + 1) + 0];
                // Zeros at both ends are trimmed to save work in At, but one entry always remains.
                // For k = 5 and c = (0, 1, 0), first goes from 4 to 5, count is 1 and coef is (1,
                // 0, 0).
                int lo = 0, hi = n;
                while (hi - lo > 1 && c[lo] == 0.0)
                    ++lo;
                while (hi - lo > 1 && c[hi - 1] == 0.0)
                    --hi;
                t.first += lo;
                t.count = hi - lo;
                for (int a = 0; a < 3; ++a)
                    t.coef[a] = a < t.count ? c[lo + a] : 0.0;
            }
        }
        // Entry (k, l) of Sᵀ A S, a sum of at most nine terms. A plain sign cancels for k = l but
        // matters for the couplings.
        const auto At = [&](int k, int l) {
            double s = 0.0;
            for (int a = 0; a < S[k].count; ++a)
                for (int b = 0; b < S[l].count; ++b)
                    s += S[k].coef[a] * S[l].coef[b] * Ae(S[k].first + a, S[l].first + b);
            return s;
        };
        masked.clear();
        bool repeat = false;
        for (CeedInt j = 0; j < P; ++j) {
            const int g = offsets[base + j];
            d[g] += At(j, j);
            if (collect && (*request->mask)[g]) masked.push_back(j);
            // An element may list one dof at two nodes; finding e already stored here reveals it.
            if (last[g] == e) repeat = true;
            last[g] = e;
        }
        if (repeat) {
            // Entries between two nodes of the same dof also belong to the diagonal. If nodes 1
            // and 4 both map to dof 7, d[7] gets At(1, 1) + At(4, 4) from the loop above and At(1,
            // 4) + At(4, 1) here.
            for (CeedInt k = 0; k < P; ++k)
                for (CeedInt l = k + 1; l < P; ++l)
                    if (offsets[base + k] == offsets[base + l]) d[offsets[base + k]] += At(k, l) + At(l, k);
        }
        if (collect) {
            for (int a : masked)
                for (int b : masked) {
                    const int ga = offsets[base + a], gb = offsets[base + b];
                    // Pairs with ga == gb were already added to the diagonal, so pushing them
                    // would count them twice. Both orders of a pair are visited, which keeps
                    // unsymmetric matrices correct.
                    if (a != b && ga != gb && request->accept(ga, gb)) coupled->push_back({ga, gb, At(a, b)});
                }
        }
    }
    if (orients) CeedElemRestrictionRestoreOrientations(rstr, &orients);
    if (curl) CeedElemRestrictionRestoreCurlOrientations(rstr, &curl);
    CeedElemRestrictionRestoreOffsets(rstr, &offsets);
    CeedVectorRestoreArrayRead(D, &Dv);
    CeedVectorDestroy(&D);
    return true;
}

} // namespace

void ceedOperatorAddExactDiagonal(const CeedOp& op, fem::Vector& diag, const CouplingRequest* request,
                                  std::vector<CoupledEntry>* coupled) {
    FEM_VERIFY(diag.Size() == op.Height(),
               "ceedOperatorAddExactDiagonal: diag size mismatches operator height");
    CeedOperator oper = op.getOperator();
    Ceed ceed = internal::operatorCeed(oper);
    const int nsub = numSub(ceed, oper);
    if (nsub == 0) return;
    // The mask is indexed by column dofs as well as row dofs, so it is checked once against the
    // width before a suboperator is processed.
    if (collecting(request, coupled)) checkMask(*request, op.Width());
    CeedOperator* subs = nullptr;
    OSTREL_CEED_CALL(ceed, CeedOperatorCompositeGetSubList(oper, &subs));
    for (int i = 0; i < nsub; ++i) {
        // The choice is made for each suboperator separately, and both routes add to diag, so what
        // it held on entry is kept.
        if (!addExactDiagonalBanded(ceed, subs[i], diag, request, coupled))
            addExactDiagonalCoo(ceed, subs[i], diag, request, coupled);
    }
    stripAssemblyDataOnHost(oper);
}

std::unique_ptr<fem::SparseMatrix> cooToSparseMatrix(int nrows, int ncols, const std::vector<int>& rows,
                                                     const std::vector<int>& cols,
                                                     const std::vector<double>& vals) {
    // The map is built for this call alone; callers that assemble repeatedly with one pattern can
    // keep a CooToCsrMap instead.
    return CooToCsrMap::build(nrows, ncols, rows, cols).apply(vals);
}

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
