/*
 * Applies composite libCEED operators to fem vectors and sums the products of several such
 * operators run on threads. A CeedOp gathers its terms in one composite for the product and
 * another for the transpose; finalize checks both once the terms are in. Each product lends the
 * caller's arrays to the work vectors u and v for a single libCEED call and takes them back before
 * reporting a failed product. ParallelCeedOp runs its entries into separate partial vectors, then
 * adds those in entry order.
 */
#include "Core/Weakforms/FastIntegrators/Operator.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"

#include "Core/Machine/Threads.hpp"

#include "Fem/general/device.hpp"
#include "Fem/general/error.hpp"

#include <ceed/backend.h>

#include <cstdint>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

namespace internal {
Ceed operatorCeed(CeedOperator op) {
    Ceed ceed = nullptr;
    // This aborts directly instead of using OSTREL_CEED_CALL, which needs the very context that
    // could not be obtained.
    if (!op || CeedOperatorGetCeed(op, &ceed) != CEED_ERROR_SUCCESS || !ceed)
        FEM_ABORT("libCEED encountered a fatal error!");
    return ceed;
}
} // namespace internal

namespace {

CeedMemType chooseMemType(Ceed ceed) {
    CeedMemType mem = CEED_MEM_HOST;
    OSTREL_CEED_CALL(ceed, CeedGetPreferredMemType(ceed, &mem));
    // A device pointer is useful only if the fem library itself runs with a device backend;
    // otherwise its vectors are handed over in host memory even when libCEED prefers the device.
    if (mem == CEED_MEM_DEVICE && !fem::Device::Allows(fem::Backend::DEVICE_MASK)) mem = CEED_MEM_HOST;
    return mem;
}

// y += op·x, lending x and y to the work vectors for the call only.
void ceedAddMult(CeedOperator op, CeedVector in, CeedVector out, const fem::Vector& x, fem::Vector& y) {
    Ceed ceed = internal::operatorCeed(op);
    const CeedMemType mem = chooseMemType(ceed);
    const bool dev = mem == CEED_MEM_DEVICE;
    const double* xp = x.Read(dev);
    // ReadWrite, not Write: the old contents of y are an addend and must be valid in the chosen
    // memory.
    double* yp = y.ReadWrite(dev);
    // libCEED's setter takes a mutable pointer; the cast is for that signature only, as x serves
    // as the operator's input.
    OSTREL_CEED_CALL(ceed, CeedVectorSetArray(in, mem, CEED_USE_POINTER, const_cast<double*>(xp)));
    OSTREL_CEED_CALL(ceed, CeedVectorSetArray(out, mem, CEED_USE_POINTER, yp));
    // The code is kept and checked last, because raising the error here would leave u and v
    // pointing at the caller's arrays.
    const int ierr = CeedOperatorApplyAdd(op, in, out, CEED_REQUEST_IMMEDIATE);
    // Let go of the caller's arrays also when the product failed.
    CeedVectorTakeArray(in, mem, nullptr);
    CeedVectorTakeArray(out, mem, nullptr);
    OSTREL_CEED_CALL(ceed, ierr);
}

} // namespace

// u has the length of the domain and v that of the range. Transposed products use the same pair
// with the roles exchanged, so no further vectors are needed.
void CeedOp::construct(Ceed ceed) {
    OSTREL_CEED_CALL(ceed, CeedOperatorCreateComposite(ceed, &oper));
    OSTREL_CEED_CALL(ceed, CeedOperatorCreateComposite(ceed, &oper_t));
    OSTREL_CEED_CALL(ceed, CeedVectorCreate(ceed, width, &u));
    OSTREL_CEED_CALL(ceed, CeedVectorCreate(ceed, height, &v));
}

CeedOp::CeedOp(int h, int w, Ceed ceed) : fem::Operator(h, w) {
    FEM_VERIFY(ceed != nullptr, "CeedOp: null Ceed context!");
    construct(ceed);
}

CeedOp::CeedOp(int h, int w) : fem::Operator(h, w) {
    // The context list must be filled before element 0 is read below.
    FEM_VERIFY(!internal::getCeedObjects().empty(),
               "CeedOp: libCEED must be initialized via ceed::initialize before creating an operator!");
    construct(internal::getCeedObjects()[0]);
}

CeedOp::~CeedOp() {
    if (oper) {
        CeedOperatorDestroy(&oper);
        CeedOperatorDestroy(&oper_t);
        CeedVectorDestroy(&u);
        CeedVectorDestroy(&v);
    }
}

// Each composite takes its own reference to the sub-operator, so the caller's reference is dropped
// here and the caller must not destroy op or op_t after a successful call.
void CeedOp::addSubOperator(CeedOperator op, CeedOperator op_t) {
    Ceed ceed = internal::operatorCeed(op);
    CeedSize l_in = 0, l_out = 0;
    OSTREL_CEED_CALL(ceed, CeedOperatorGetActiveVectorLengths(op, &l_in, &l_out));
    // A negative length means that libCEED has no fixed size for that side, and it is accepted.
    // For a 100 x 80 operator, op must report 80 in and 100 out, and op_t 100 in and 80 out.
    FEM_VERIFY((l_in < 0 || static_cast<int>(l_in) == width) &&
                   (l_out < 0 || static_cast<int>(l_out) == height),
               "Dimensions mismatch for CeedOperator!");
    OSTREL_CEED_CALL(ceed, CeedOperatorCompositeAddSub(oper, op));
    OSTREL_CEED_CALL(ceed, CeedOperatorDestroy(&op));
    // Without op_t the term is absent from oper_t, so the transposed products of this class do not
    // include it.
    if (!op_t) return;
    Ceed ceed_t = internal::operatorCeed(op_t);
    FEM_VERIFY(ceed_t == ceed, "Ceed context mismatch for transpose CeedOperator!");
    CeedSize l_in_t = 0, l_out_t = 0;
    OSTREL_CEED_CALL(ceed, CeedOperatorGetActiveVectorLengths(op_t, &l_in_t, &l_out_t));
    FEM_VERIFY(l_in_t == l_out && l_out_t == l_in, "Dimensions mismatch for transpose CeedOperator!");
    OSTREL_CEED_CALL(ceed, CeedOperatorCompositeAddSub(oper_t, op_t));
    OSTREL_CEED_CALL(ceed, CeedOperatorDestroy(&op_t));
}

void CeedOp::finalize() {
    Ceed ceed = internal::operatorCeed(oper);
    OSTREL_CEED_CALL(ceed, CeedOperatorCheckReady(oper));
    OSTREL_CEED_CALL(ceed, CeedOperatorCheckReady(oper_t));
}

// The ceed layer reads and writes through raw pointers: a short vector would be overrun.
#define OSTREL_CHECK_SIZES(xs, ys)                                                                           \
    FEM_VERIFY(x.Size() == (xs) && y.Size() == (ys), "CeedOp: x has size " << x.Size() << " and y has size " \
                                                                           << y.Size() << ", expected "      \
                                                                           << (xs) << " and " << (ys))

void CeedOp::Mult(const fem::Vector& x, fem::Vector& y) const {
    OSTREL_CHECK_SIZES(width, height);
    // ceedAddMult accumulates, so y has to be cleared first.
    y = 0.0;
    ceedAddMult(oper, u, v, x, y);
}

void CeedOp::AddMult(const fem::Vector& x, fem::Vector& y, const double a) const {
    // The libCEED call adds the unscaled product straight into y, leaving no place to apply
    // another factor.
    FEM_VERIFY(a == 1.0, "CeedOp::AddMult only supports coefficient = 1.0!");
    OSTREL_CHECK_SIZES(width, height);
    ceedAddMult(oper, u, v, x, y);
}

void CeedOp::AddMultTranspose(const fem::Vector& x, fem::Vector& y, const double a) const {
    FEM_VERIFY(a == 1.0, "CeedOp::AddMultTranspose only supports coefficient = 1.0!");
    OSTREL_CHECK_SIZES(height, width);
    // The work vectors trade places: x has length height like v, and y has length width like u.
    ceedAddMult(oper_t, v, u, x, y);
}

void CeedOp::MultTranspose(const fem::Vector& x, fem::Vector& y) const {
    OSTREL_CHECK_SIZES(height, width);
    y = 0.0;
    AddMultTranspose(x, y, 1.0);
}

#undef OSTREL_CHECK_SIZES

void CeedOp::AssembleDiagonal(fem::Vector& diag) const {
    FEM_VERIFY(diag.Size() == height, "Invalid size for diagonal vector!");
    diag = 0.0;
    Ceed ceed = internal::operatorCeed(oper);
    const CeedMemType mem = chooseMemType(ceed);
    double* dp = diag.ReadWrite(mem == CEED_MEM_DEVICE);
    OSTREL_CEED_CALL(ceed, CeedVectorSetArray(v, mem, CEED_USE_POINTER, dp));
    // As in ceedAddMult, the array is taken back from v before the error code is examined. The
    // call adds to the diagonal, hence the zeroing above.
    const int ierr = CeedOperatorLinearAssembleAddDiagonal(oper, v, CEED_REQUEST_IMMEDIATE);
    CeedVectorTakeArray(v, mem, nullptr);
    OSTREL_CEED_CALL(ceed, ierr);
    stripAssemblyDataOnHost(oper);
}

void CeedOp::destroyAssemblyData() const {
    // Strips whatever the preferred memory is, unlike stripAssemblyDataOnHost, which does nothing
    // on a device-preferring context.
    Ceed ceed = internal::operatorCeed(oper);
    OSTREL_CEED_CALL(ceed, CeedOperatorAssemblyDataStrip(oper));
}

namespace {

// out = the sum over the entries of apply(entry, partial): each chunk's product on its own thread
// into its own partial, then out(i) = ((0 + p_0(i)) + p_1(i)) + ... in entry order, entries without
// an operator skipped (adding their zeros would change nothing), the indices cut into blocks for
// the threads. The sum of each entry is the same on any number of threads.
template <class Apply>
void parallelChunkApply(const std::vector<std::unique_ptr<CeedOp>>& ops, int n, Apply&& apply,
                        std::vector<fem::Vector>& partials, fem::Vector& out) {
    const int T = static_cast<int>(ops.size());
    // The outer vector gets its final length before the threads start; inside the loop each thread
    // changes only its own entry.
    partials.resize(ops.size());
    ostrel::Threads::for_each_chunk(T, [&](int i) {
        const auto I = static_cast<std::size_t>(i);
        if (!ops[I]) return;
        partials[I].SetSize(n);
        apply(*ops[I], partials[I]);
    });
    std::vector<const double*> parts;
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (ops[i]) parts.push_back(partials[i].GetData());
    // Done after all products have finished reading their input. If there is no operator at all,
    // parts is empty and out becomes zero throughout.
    out.SetSize(n);
    double* o = out.GetData();
    ostrel::Threads::for_each_block(
        n, [] { return 0; },
        [&](int, std::int64_t begin, std::int64_t end) {
            for (std::int64_t k = begin; k < end; ++k) {
                double s = 0.0;
                for (const double* p : parts)
                    s += p[k];
                o[k] = s;
            }
        });
}

} // namespace

ParallelCeedOp::~ParallelCeedOp() {
    // The maps and the token are released first, then the operators from last to first. The
    // explicit loop fixes that order, which the destructor of std::vector does not promise.
    coo_maps.reset();
    usage_token.reset();
    while (!ops.empty())
        ops.pop_back();
}

void ParallelCeedOp::Mult(const fem::Vector& x, fem::Vector& y) const {
    FEM_VERIFY(x.Size() == width, "ParallelCeedOp: x has size " << x.Size() << ", expected " << width);
    parallelChunkApply(
        ops, height, [&](const CeedOp& op, fem::Vector& partial) { op.Mult(x, partial); }, partials, y);
}

void ParallelCeedOp::AddMult(const fem::Vector& x, fem::Vector& y, const double a) const {
    FEM_VERIFY(y.Size() == height, "ParallelCeedOp: y has size " << y.Size() << ", expected " << height);
    // Mult overwrites its result, so the product goes to sum first and y's old contents survive
    // until the scaled addition.
    Mult(x, sum);
    y.Add(a, sum);
}

void ParallelCeedOp::AssembleDiagonal(fem::Vector& diag) const {
    // The diagonal of a sum is the sum of the diagonals, so the chunks can be handled exactly as
    // in a product.
    parallelChunkApply(
        ops, height, [&](const CeedOp& op, fem::Vector& partial) { op.AssembleDiagonal(partial); }, partials,
        diag);
}

void stripAssemblyDataOnHost(CeedOperator op) {
    Ceed ceed = internal::operatorCeed(op);
    CeedMemType mem = CEED_MEM_HOST;
    OSTREL_CEED_CALL(ceed, CeedGetPreferredMemType(ceed, &mem));
    // Where the context prefers device memory the cached data is kept.
    if (mem == CEED_MEM_HOST) OSTREL_CEED_CALL(ceed, CeedOperatorAssemblyDataStrip(op));
}

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
