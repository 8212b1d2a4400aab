// Private object model of ceedlite: the structs behind the public handles, the counted heap arrays
// every buffer of the layer lives in, and the error helpers shared by all entry points.
#pragma once

#include "ceed.h"
#include "ceed/backend.h"
#include "TensorKernels.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ceedlite {

// Number of heap allocations made for the layer's objects and arrays (test hook).
extern std::atomic<long long> g_allocations;

// Uninitialised storage of `bytes` for the arrays below: an array of 4 MiB or more lies on whole 2 MiB
// pages of its own and asks for huge pages, so that its first touches map 2 MiB each (on a virtual
// machine, faulting in 4 KiB pages one by one costs more than filling them). Freed with the same size.
void* allocateArray(std::size_t bytes);
void freeArray(void* data, std::size_t bytes);

// A zero-initialised heap array whose every allocation is counted. Resizing discards the content.
template <class T>
class Array {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_copyable_v<T>,
                  "ceedlite arrays hold plain values");

public:
    Array() = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    Array(Array&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
    Array& operator=(Array&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        return *this;
    }
    ~Array() { freeArray(data_, size_ * sizeof(T)); }
    void resize(std::size_t n) {
        if (n == size_) return;
        allocate(n);
        std::fill(data_, data_ + n, T());
    }
    void assign(const T* src, std::size_t n) {
        if (n != size_) allocate(n);
        std::copy(src, src + n, data_);
    }
    void fill(const T& v) {
        for (std::size_t i = 0; i < size_; ++i)
            data_[i] = v;
    }
    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

private:
    // Storage for n values, not yet written.
    void allocate(std::size_t n) {
        T* fresh = nullptr;
        if (n > 0) {
            fresh = static_cast<T*>(allocateArray(n * sizeof(T)));
            g_allocations.fetch_add(1, std::memory_order_relaxed);
        }
        freeArray(data_, size_ * sizeof(T));
        data_ = fresh;
        size_ = n;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
};

template <class T, class... Args>
T* create(Args&&... args) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return new T(std::forward<Args>(args)...);
}

template <class... A>
std::string cat(const A&... a) {
    std::ostringstream s;
    (s << ... << a);
    return s.str();
}

// Stores "<function>: <what>" in the context and returns the code.
int fail(Ceed ceed, int code, const char* function, const std::string& what);

const char* modeName(CeedEvalMode mode);

} // namespace ceedlite

#define CEEDLITE_TRY(expr)                                                                                   \
    do {                                                                                                     \
        int ceedlite_ierr_ = (expr);                                                                         \
        if (ceedlite_ierr_) return ceedlite_ierr_;                                                           \
    } while (0)

struct Ceed_private {
    std::atomic<int> refs{1};
    std::string resource;
    std::string error = "No error message stored";
    std::vector<std::string> jitRoots;
    std::vector<const char*> jitRootPointers;
    CeedInt maxBatchElements = 0; // 0: chosen per operator
};

namespace ceedlite {
void retain(Ceed ceed);
void release(Ceed ceed);
} // namespace ceedlite

struct CeedVector_private {
    enum class Storage { None, Owned, Borrowed };
    std::atomic<int> refs{1};
    Ceed ceed = nullptr;
    CeedSize length = 0;
    Storage storage = Storage::None;
    ceedlite::Array<CeedScalar> owned;
    CeedScalar* borrowed = nullptr; // not owned
    int readers = 0;
    bool writer = false;

    bool hasData() const { return storage != Storage::None; }
    CeedScalar* data() { return storage == Storage::Borrowed ? borrowed : owned.data(); }
    void ensureOwned() {
        if (storage == Storage::None) {
            owned.resize(static_cast<std::size_t>(length));
            storage = Storage::Owned;
        }
    }
};

struct CeedElemRestriction_private {
    std::atomic<int> refs{1};
    Ceed ceed = nullptr;
    CeedRestrictionType type = CEED_RESTRICTION_STANDARD;
    CeedInt nelem = 0, elemSize = 0, ncomp = 0, compStride = 1;
    CeedSize lsize = 0;
    CeedInt strides[3] = {1, 1, 1};
    ceedlite::Array<CeedInt> offsets;
    ceedlite::Array<bool> orients;
    ceedlite::Array<CeedInt8> curlOrients;

    // L-vector index of node k, component c of element e.
    CeedSize index(CeedInt e, CeedInt k, CeedInt c) const {
        if (type == CEED_RESTRICTION_STRIDED)
            return CeedSize(k) * strides[0] + CeedSize(c) * strides[1] + CeedSize(e) * strides[2];
        return CeedSize(offsets[std::size_t(e) * elemSize + k]) + CeedSize(c) * compStride;
    }
};

namespace ceedlite {
// Column l of the element's orientation transform S (E = S · L_local): rows first..first+count-1.
struct Band {
    CeedInt first = 0, count = 1;
    double coef[3] = {1, 0, 0};
};
void restrictionBand(CeedElemRestriction r, CeedInt e, CeedInt l, Band& band);
// L→E for elements [e0, e0+ne): E[b·elemStride + c·compStride + k] overwritten; strides 0 give the
// E-vector layout (compStride P, elemStride ncomp·P).
void restrictionGather(CeedElemRestriction r, CeedInt e0, CeedInt ne, const CeedScalar* L, CeedScalar* E,
                       std::size_t compStride = 0, std::size_t elemStride = 0);
// E→L for elements [e0, e0+ne), adding, element by element ascending.
void restrictionScatterAdd(CeedElemRestriction r, CeedInt e0, CeedInt ne, const CeedScalar* E, CeedScalar* L);
// Kinds the lane-interleaved gather and scatter serve (standard, oriented, strided).
bool restrictionHasLaneForm(CeedElemRestriction r);
// L→E of component c of elements [e0, e0+n), interleaved: E[k·lanes + l] (zeros in lanes n..lanes-1).
void restrictionGatherLanes(CeedElemRestriction r, CeedInt e0, int n, CeedInt c, const CeedScalar* L,
                            CeedScalar* E, int lanes);
// E→L of elements [e0, e0+n) from E[(c·P + k)·lanes + l], adding, element by element ascending.
void restrictionScatterLanes(CeedElemRestriction r, CeedInt e0, int n, const CeedScalar* E, int lanes,
                             CeedScalar* L);
} // namespace ceedlite

struct CeedBasis_private {
    enum class Space { H1, Hdiv, Hcurl };
    std::atomic<int> refs{1};
    Ceed ceed = nullptr;
    Space space = Space::H1;
    bool tensor = false;
    CeedInt dim = 0, ncomp = 0, P = 0, Q = 0, P1d = 0, Q1d = 0;
    CeedElemTopology topology = CEED_TOPOLOGY_LINE;
    ceedlite::Array<CeedScalar> interp;  // qcomp(INTERP)·Q·P
    ceedlite::Array<CeedScalar> deriv;   // grad (dim·Q·P), div (Q·P) or curl (cc·Q·P)
    ceedlite::Array<CeedScalar> weights; // Q
    ceedlite::Array<CeedScalar> qref;
    ceedlite::Array<CeedScalar> interp1d, grad1d;
    // Padded copies of interp and deriv for the blocked dense products: [k][p][q] with Qpad columns
    // (forward) and [k][q][p] with Ppad columns (transposed), zeros in the padding.
    CeedInt Ppad = 0, Qpad = 0;
    ceedlite::Array<CeedScalar> interpFwd, derivFwd, interpBwd, derivBwd;
    const ceedlite::Tensor3dKernels* fast3d = nullptr; // fixed-size kernels, when available
};

namespace ceedlite {
// Quadrature components of a mode for this basis; -1 when the basis cannot evaluate it.
CeedInt quadratureComponents(CeedBasis b, CeedEvalMode mode);
// Dense table of a mode, [k][q][p]; null for NONE and WEIGHT.
const CeedScalar* basisTable(CeedBasis b, CeedEvalMode mode);
// Scratch (in doubles) basisApply needs.
std::size_t basisScratchSize(CeedBasis b);
// Forward: u [e][c][p] → v [k][c][e][q]. Transposed: v → u, overwriting or adding. WEIGHT: forward only.
void basisApply(CeedBasis b, CeedInt nelem, bool transpose, CeedEvalMode mode, const CeedScalar* in,
                CeedScalar* out, bool add, CeedScalar* scratch);
} // namespace ceedlite

struct CeedQFunctionContext_private {
    std::atomic<int> refs{1};
    Ceed ceed = nullptr;
    ceedlite::Array<double> storage; // 16-byte aligned by the allocator of double arrays
    std::size_t bytes = 0;
    void* data() { return bytes ? static_cast<void*>(storage.data()) : nullptr; }
};

struct CeedQFunction_private {
    struct Field {
        std::string name;
        CeedInt size = 0;
        CeedEvalMode mode = CEED_EVAL_NONE;
    };
    std::atomic<int> refs{1};
    Ceed ceed = nullptr;
    CeedQFunctionUser user = nullptr;
    std::string source;
    bool identity = false;
    CeedInt identitySize = 0;
    std::vector<Field> inputs, outputs;
    CeedQFunctionContext context = nullptr;
};

struct CeedOperatorAssemblyData_private;

struct CeedOperator_private {
    struct Field {
        bool set = false;
        CeedElemRestriction rstr = nullptr; // reference held unless NONE
        CeedBasis basis = nullptr;          // reference held unless NONE
        CeedVector vec = nullptr;           // reference held unless a sentinel
        ceedlite::Array<CeedScalar> evec;   // element values of a batch
        ceedlite::Array<CeedScalar> block;  // quadrature values of a batch (QF layout)
        bool lanes = false;                 // evaluated by the interleaved tensor kernels (set by CheckReady)
        bool active() const { return vec == CEED_VECTOR_ACTIVE; }
    };
    std::atomic<int> refs{1};
    Ceed ceed = nullptr;
    bool composite = false;
    CeedQFunction qf = nullptr;
    std::vector<Field> inputs, outputs; // in the QF's field order
    std::vector<CeedOperator> subs;

    // Set by CheckReady.
    bool ready = false;
    CeedInt nelem = 0, Q = 0, batch = 1;
    CeedElemRestriction activeIn = nullptr, activeOut = nullptr; // borrowed from the fields
    ceedlite::Array<CeedScalar> outE;                            // output E-vector of a batch
    ceedlite::Array<CeedScalar> basisScratch;
    bool lanesOut = false; // every output field has the lane form
    // Apply calls the kernel element by element on the stored point data (no gather of passive
    // point data; each element's field values together, [element][component][point]).
    bool direct = false;
    ceedlite::Array<CeedScalar> laneScratch; // interleaved node values of one group of elements
    std::vector<const CeedScalar*> inPointers;
    std::vector<CeedScalar*> outPointers;

    CeedOperatorAssemblyData_private* assemblyData = nullptr;
};

namespace ceedlite {
int checkReady(CeedOperator op, const char* function);
// Elements [e0, e0+nb): evaluates the inputs into the field blocks (active ones from `activeIn`).
// With `direct` (operators marked direct only) the lane fields are laid out element by element and
// the passive point data is left where it is stored.
int evaluateInputs(CeedOperator op, CeedInt e0, CeedInt nb, const CeedScalar* activeIn, const char* function,
                   bool direct = false);
int callKernel(CeedOperator op, CeedInt Qb, const char* function);
void destroyAssemblyData(CeedOperator op);
} // namespace ceedlite
