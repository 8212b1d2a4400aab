#include "Numerics/Direct/MUMPSSolver.hpp"

#include "Numerics/Hypre/HypreRuntime.hpp"

#include <dlfcn.h>
#include <dmumps_c.h>
#include <zmumps_c.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fem {

namespace {

constexpr int initialise = -1, finish = -2, analyse = 1, factorise = 2, solveJob = 3;

/// MUMPS's own settings: no printing, the matrix given centrally in coordinate form.
template <class Struct>
void quiet(Struct& id) {
    id.icntl[0] = -1; // error messages
    id.icntl[1] = -1; // diagnostics
    id.icntl[2] = -1; // global information
    id.icntl[3] = 0;  // print level
}

/// The OpenBLAS thread-count calls, null for a BLAS without them.
struct BlasCalls {
    int (*get)() = nullptr;
    void (*set)(int) = nullptr;
};

const BlasCalls& blasCalls() {
    static const BlasCalls calls = [] {
        BlasCalls found;
        // The library MUMPS was linked with is already loaded: look it up without loading anything.
        void* library = dlopen("libopenblas.so.0", RTLD_LAZY | RTLD_NOLOAD);
        void* scope = library ? library : RTLD_DEFAULT;
        found.get = reinterpret_cast<int (*)()>(dlsym(scope, "openblas_get_num_threads"));
        found.set = reinterpret_cast<void (*)(int)>(dlsym(scope, "openblas_set_num_threads"));
        return found;
    }();
    return calls;
}

/// The guards alive, the count they restore, and the lock over both.
struct BlasGuards {
    std::mutex mutex;
    int depth = 0;
    int saved = 0;
};

BlasGuards& blasGuards() {
    static BlasGuards guards;
    return guards;
}

/// What a failed MUMPS phase means for the user, by INFOG(1).
std::string mumpsErrorMeaning(int code) {
    switch (code) {
    case -10:
        return " (the matrix is numerically singular: a part of the problem has no condition that fixes its "
               "solution, or the system is lossless at one of its resonances)";
    case -6:
        return " (the matrix is structurally singular: some unknowns are coupled to nothing)";
    case -5:
    case -7:
    case -8:
    case -9:
    case -11:
    case -13:
    case -14:
    case -15:
    case -19:
        return " (MUMPS ran out of working memory for this system)";
    default:
        return "";
    }
}

/// Throws the failure of a MUMPS phase as an error naming the phase and MUMPS's codes.
template <class Struct>
void checkInfo(const Struct& id, const char* what) {
    if (id.infog[0] >= 0) return;
    std::ostringstream message;
    message << "MUMPS " << what << " failed: INFOG(1) = " << id.infog[0] << ", INFOG(2) = " << id.infog[1]
            << mumpsErrorMeaning(id.infog[0]);
    throw fem::ErrorException(message.str());
}

std::atomic<double>& directSolveMemoryLimit() {
    static std::atomic<double> bytes{0.0};
    return bytes;
}

/// A number of bytes read from a control-group file ("max" or unreadable: none).
std::optional<double> cgroupBytes(const char* path) {
    std::ifstream file(path);
    std::string word;
    if (!(file >> word) || word == "max") return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    if (end == word.c_str() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string memoryText(double bytes) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(1);
    if (bytes < 1e9)
        text << bytes / 1e6 << " MB";
    else
        text << bytes / 1e9 << " GB";
    return text.str();
}

/// Analyses the matrix given to `id`, checks MUMPS's estimate of the factorisation's memory against
/// what the machine has available and factorises: a factorisation that would not fit is refused with
/// the estimate before it takes any of that memory.
template <class Struct, void (*Call)(Struct*)>
void analyseCheckAndFactorise(Struct& id, const char* who) {
    id.job = analyse;
    {
        OneBlasThread const oneThread;
        Call(&id);
    }
    checkInfo(id, "factorisation"); // its analysis, as callers have always been told
    // INFOG(17): the megabytes (10^6 bytes) of all of MUMPS's data for an in-core factorisation, summed
    // over the processes (the relaxation ICNTL(14) included).
    const double needed = static_cast<double>(id.infog[16]) * 1e6;
    const double available = directSolveMemoryAvailable();
    if (needed > available) {
        std::ostringstream message;
        message << who << ": the direct factorisation of " << id.n << " unknowns (" << id.nnz
                << " matrix entries) needs an estimated " << memoryText(needed)
                << " of memory, more than the " << memoryText(available)
                << " available; it is refused before it starts (an iterative solver, a lower order or a "
                   "coarser mesh needs less)";
        throw fem::ErrorException(message.str());
    }
    id.job = factorise;
    {
        OneBlasThread const oneThread;
        Call(&id);
    }
    checkInfo(id, "factorisation");
}

} // namespace

double directSolveMemoryAvailable() {
    const double limit = directSolveMemoryLimit().load();
    if (limit > 0.0) return limit;
    double available = std::numeric_limits<double>::infinity();
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double kilobytes = 0.0;
    std::string unit;
    while (meminfo >> key >> kilobytes >> unit)
        if (key == "MemAvailable:") {
            available = kilobytes * 1024.0;
            break;
        }
    // A control group may allow this process less than the machine has free.
    if (const auto max = cgroupBytes("/sys/fs/cgroup/memory.max"))
        if (const auto current = cgroupBytes("/sys/fs/cgroup/memory.current"))
            available = std::min(available, std::max(*max - *current, 0.0));
    return available;
}

void setDirectSolveMemoryLimit(double bytes) {
    directSolveMemoryLimit().store(bytes > 0.0 && std::isfinite(bytes) ? bytes : 0.0);
}

OneBlasThread::OneBlasThread() {
    const BlasCalls& calls = blasCalls();
    if (!calls.set) return;
    BlasGuards& guards = blasGuards();
    std::lock_guard lock(guards.mutex);
    if (guards.depth++ == 0) {
        guards.saved = calls.get ? calls.get() : 0;
        if (guards.saved != 1) calls.set(1);
    }
}

OneBlasThread::~OneBlasThread() {
    const BlasCalls& calls = blasCalls();
    if (!calls.set) return;
    BlasGuards& guards = blasGuards();
    std::lock_guard lock(guards.mutex);
    if (--guards.depth == 0 && guards.saved > 1) calls.set(guards.saved);
}

// The solvers' private state holds these, so they have a name of their own rather than none.
namespace mumps_state {

/// One MUMPS instance on the process's own communicator, started quiet and ended with its owner.
template <class Struct, void (*Call)(Struct*)>
struct Session {
    Struct id{};
    bool alive = false;

    Session() {
        id.comm_fortran = static_cast<MUMPS_INT>(ostrel::Numerics::selfCommunicatorFortran());
        id.par = 1;
        id.sym = 0;
        id.job = initialise;
        {
            OneBlasThread const oneThread;
            Call(&id);
        }
        checkInfo(id, "initialisation");
        alive = true;
        quiet(id);
    }
    ~Session() {
        if (!alive) return;
        id.job = finish;
        OneBlasThread const oneThread;
        Call(&id);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

struct Coordinates {
    std::vector<MUMPS_INT> rows, cols;
    std::vector<double> values;
};

} // namespace mumps_state

namespace {

using mumps_state::Coordinates;

void requireSquareFinalised(const SparseMatrix& A, const char* who) {
    FEM_VERIFY(A.Finalized(), who << ": the matrix must be finalised");
    FEM_VERIFY(A.Height() == A.Width(),
               who << ": the matrix is " << A.Height() << " x " << A.Width() << ", not square");
}

/// The coordinate entries (1-based) of a finalised square matrix, repeated positions summed.
Coordinates coordinates(const SparseMatrix& A) {
    Coordinates c;
    const int nnz = A.NumNonZeroElems();
    c.rows.reserve(static_cast<std::size_t>(nnz));
    c.cols.reserve(static_cast<std::size_t>(nnz));
    c.values.reserve(static_cast<std::size_t>(nnz));
    for (int i = 0; i < A.Height(); ++i)
        for (int k = A.GetI()[i]; k < A.GetI()[i + 1]; ++k) {
            const double v = A.GetData()[k];
            FEM_VERIFY(std::isfinite(v), "MUMPSSolver: entry (" << i << ", " << A.GetJ()[k] << ") is " << v);
            c.rows.push_back(i + 1);
            c.cols.push_back(A.GetJ()[k] + 1);
            c.values.push_back(v);
        }
    return c;
}

} // namespace

// ---- real ---------------------------------------------------------------------------------------

struct MUMPSSolver::Impl {
    mumps_state::Session<DMUMPS_STRUC_C, dmumps_c> session;
    DMUMPS_STRUC_C& id = session.id;
    mumps_state::Coordinates entries;
};

MUMPSSolver::MUMPSSolver() : Solver(0) {}
MUMPSSolver::~MUMPSSolver() = default;

void MUMPSSolver::SetOperator(const Operator& op) {
    const auto* A = dynamic_cast<const SparseMatrix*>(&op);
    FEM_VERIFY(A != nullptr, "MUMPSSolver: the operator must be a SparseMatrix");
    requireSquareFinalised(*A, "MUMPSSolver");
    auto impl = std::make_unique<Impl>();
    impl->entries = coordinates(*A);
    DMUMPS_STRUC_C& id = impl->id;
    id.n = A->Height();
    id.nnz = static_cast<MUMPS_INT8>(impl->entries.values.size());
    id.irn = impl->entries.rows.data();
    id.jcn = impl->entries.cols.data();
    id.a = impl->entries.values.data();
    analyseCheckAndFactorise<DMUMPS_STRUC_C, dmumps_c>(id, "MUMPSSolver");
    impl_ = std::move(impl);
    height = width = A->Height();
}

namespace {
void solveReal(DMUMPS_STRUC_C& id, int n, const Vector& b, Vector& x, bool transpose) {
    FEM_VERIFY(b.Size() == n,
               "MUMPSSolver::Mult: right-hand side of size " << b.Size() << ", expected " << n);
    std::vector<double> rhs(b.GetData(), b.GetData() + n);
    id.icntl[8] = transpose ? 0 : 1; // ICNTL(9): 1 solves A x = b, otherwise A^T x = b
    id.rhs = rhs.data();
    id.nrhs = 1;
    id.lrhs = n;
    id.job = solveJob;
    {
        OneBlasThread const oneThread;
        dmumps_c(&id);
    }
    checkInfo(id, "solve");
    x.SetSize(n);
    std::copy(rhs.begin(), rhs.end(), x.GetData());
}
} // namespace

void MUMPSSolver::Mult(const Vector& b, Vector& x) const {
    FEM_VERIFY(impl_ != nullptr, "MUMPSSolver::Mult called before SetOperator");
    solveReal(impl_->id, height, b, x, false);
}

void MUMPSSolver::MultTranspose(const Vector& b, Vector& x) const {
    FEM_VERIFY(impl_ != nullptr, "MUMPSSolver::MultTranspose called before SetOperator");
    solveReal(impl_->id, height, b, x, true);
}

// ---- complex ------------------------------------------------------------------------------------

struct ComplexMUMPSSolver::Impl {
    mumps_state::Session<ZMUMPS_STRUC_C, zmumps_c> session;
    ZMUMPS_STRUC_C& id = session.id;
    std::vector<MUMPS_INT> rows, cols;
    std::vector<ZMUMPS_COMPLEX> values;
    bool blockSymmetric = false;
};

ComplexMUMPSSolver::ComplexMUMPSSolver() : Solver(0) {}
ComplexMUMPSSolver::~ComplexMUMPSSolver() = default;

void ComplexMUMPSSolver::SetOperator(const Operator& op) {
    const auto* A = dynamic_cast<const ComplexSparseMatrix*>(&op);
    FEM_VERIFY(A != nullptr, "ComplexMUMPSSolver: the operator must be a ComplexSparseMatrix");
    const int n = A->Height() / 2;
    const SparseMatrix* parts[2] = {A->hasRealPart() ? &A->real() : nullptr,
                                    A->hasImagPart() ? &A->imag() : nullptr};
    std::size_t nnz = 0;
    for (const SparseMatrix* part : parts) {
        if (!part) continue;
        requireSquareFinalised(*part, "ComplexMUMPSSolver");
        FEM_VERIFY(part->Height() == n,
                   "ComplexMUMPSSolver: a part of size " << part->Height() << ", expected " << n);
        nnz += static_cast<std::size_t>(part->NumNonZeroElems());
    }
    // One complex entry per position, row by row in ascending column order: both parts' entries of
    // a row are gathered, ordered by column (stably, so repeated positions are summed in storage
    // order) and merged. Explicit zeros stay, as positions of the pattern.
    auto impl = std::make_unique<Impl>();
    impl->rows.reserve(nnz);
    impl->cols.reserve(nnz);
    impl->values.reserve(nnz);
    struct Entry {
        int col;
        bool imaginary;
        double value;
    };
    std::vector<Entry> row;
    for (int i = 0; i < n; ++i) {
        row.clear();
        for (int p = 0; p < 2; ++p) {
            const SparseMatrix* part = parts[p];
            if (!part) continue;
            const int* I = part->GetI();
            const int* J = part->GetJ();
            const double* data = part->GetData();
            for (int k = I[i]; k < I[i + 1]; ++k) {
                FEM_VERIFY(std::isfinite(data[k]),
                           "MUMPSSolver: entry (" << i << ", " << J[k] << ") is " << data[k]);
                row.push_back({J[k], p == 1, data[k]});
            }
        }
        std::stable_sort(row.begin(), row.end(),
                         [](const Entry& a, const Entry& b) { return a.col < b.col; });
        for (std::size_t k = 0; k < row.size();) {
            ZMUMPS_COMPLEX value{0.0, 0.0};
            const int col = row[k].col;
            for (; k < row.size() && row[k].col == col; ++k)
                (row[k].imaginary ? value.i : value.r) += row[k].value;
            impl->rows.push_back(i + 1);
            impl->cols.push_back(col + 1);
            impl->values.push_back(value);
        }
    }
    impl->blockSymmetric = A->GetConvention() == ComplexOperator::BLOCK_SYMMETRIC;
    ZMUMPS_STRUC_C& id = impl->id;
    id.n = n;
    id.nnz = static_cast<MUMPS_INT8>(impl->values.size());
    id.irn = impl->rows.data();
    id.jcn = impl->cols.data();
    id.a = impl->values.data();
    analyseCheckAndFactorise<ZMUMPS_STRUC_C, zmumps_c>(id, "ComplexMUMPSSolver");
    impl_ = std::move(impl);
    height = width = 2 * n;
}

void ComplexMUMPSSolver::Mult(const Vector& b, Vector& x) const {
    FEM_VERIFY(impl_ != nullptr, "ComplexMUMPSSolver::Mult called before SetOperator");
    const int n = height / 2;
    FEM_VERIFY(b.Size() == 2 * n,
               "ComplexMUMPSSolver::Mult: right-hand side of size " << b.Size() << ", expected " << 2 * n);
    // The block-symmetric form negates the imaginary row of the operator, and so of its image.
    const double imaginarySign = impl_->blockSymmetric ? -1.0 : 1.0;
    std::vector<ZMUMPS_COMPLEX> rhs(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        rhs[i] = {b(i), imaginarySign * b(n + i)};
    ZMUMPS_STRUC_C& id = impl_->id;
    id.icntl[8] = 1;
    id.rhs = rhs.data();
    id.nrhs = 1;
    id.lrhs = n;
    id.job = solveJob;
    {
        OneBlasThread const oneThread;
        zmumps_c(&id);
    }
    checkInfo(id, "solve");
    x.SetSize(2 * n);
    for (int i = 0; i < n; ++i) {
        x(i) = rhs[i].r;
        x(n + i) = rhs[i].i;
    }
}

} // namespace fem
