// Registry of fixed-size tensor kernels, the generic kernels and the element-by-element paths.
#include "Fem/fem/pa_kernels.hpp"

#include "Fem/fem/pa_kernels_stream.hpp"

#include "Fem/general/error.hpp"

#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace fem::pa {

namespace {

using Key = std::tuple<int, int, int, int>;

// Whether the processor has the AVX-512 subsets the wide cube build uses (checked once).
bool CpuHasAvx512() {
    // The static is initialised by the first caller and only read afterwards. AVX2 and FMA are
    // tested too because the target list of TensorCubeAvx512 names them beside the AVX-512
    // subsets.
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                            __builtin_cpu_supports("avx512dq") && detail::CpuHasAvx2Fma();
    return yes;
}

// The cube kernel built for AVX-512 (512-bit vectors preferred): the contractions of orders 3 and up
// fill the wider registers.
template <Kind K, int D, int Q>
[[gnu::target("avx512f,avx512vl,avx512dq,avx2,fma,prefer-vector-width=512")]] void
TensorCubeAvx512(int ne, const double* B, const double* G, const double* Dq, const double* x, double* y) {
    // The target attribute covers this function alone, so it may be called only after
    // CpuHasAvx512() has returned true; elsewhere it could hit an illegal instruction. The body
    // works from B and G only, with its sizes taken from the template arguments.
    detail::TensorCubeBody<K, D, Q>(ne, B, G, Dq, x, y);
}

// A registered fixed-size kernel: cubes take the widest build the processor runs (one choice for
// the whole run, so that every thread computes the same bits), the rest the header's kernel.
template <Kind K, int DIM, int D, int Q>
void FixedKernel(int ne, const double* B, const double* G, const double* Bt, const double* Gt,
                 const double* Dq, const double* x, double* y, int d1d, int q1d) {
    // A compile-time branch, so that squares never instantiate the cube body.
    if constexpr (DIM == 3) {
        if (CpuHasAvx512()) {
            TensorCubeAvx512<K, D, Q>(ne, B, G, Dq, x, y);
            return;
        }
    }
    // Squares and cubes on processors without AVX-512 end here. The run-time d1d and q1d must
    // agree with D and Q, which holds when the kernel was looked up by those same sizes.
    detail::TensorApply<K, DIM, D, Q>(ne, B, G, Bt, Gt, Dq, x, y, d1d, q1d);
}

// Kernels by (kind, dim, d1d, q1d); the lock is held for each access to the map. The values are
// plain function pointers, so one that was looked up stays valid after the lock is released.
struct Registry {
    std::mutex lock;
    std::map<Key, TensorKernel> kernels;
};

template <int DIM, int D>
void RegisterSizes() {
    // The point counts of the default rules: Q1D = D1D (squares) and D1D + 1 (squares with richer
    // rules, straight cubes), D1D + 2 (curved cubes); cubes also with Q1D = D1D.
    detail::RegisterKernel(Kind::Mass, DIM, D, D + 1, &FixedKernel<Kind::Mass, DIM, D, D + 1>);
    detail::RegisterKernel(Kind::Diffusion, DIM, D, D + 1, &FixedKernel<Kind::Diffusion, DIM, D, D + 1>);
    detail::RegisterKernel(Kind::DiffusionSymmetric, DIM, D, D + 1,
                           &FixedKernel<Kind::DiffusionSymmetric, DIM, D, D + 1>);
    detail::RegisterKernel(Kind::Convection, DIM, D, D + 1, &FixedKernel<Kind::Convection, DIM, D, D + 1>);
    detail::RegisterKernel(Kind::ConvectionTranspose, DIM, D, D + 1,
                           &FixedKernel<Kind::ConvectionTranspose, DIM, D, D + 1>);
    // Convection and its transpose are left out for Q1D = D1D on cubes, so by default a lookup of
    // those sizes ends at the generic kernel.
    if constexpr (DIM == 3) {
        // Cubes with the D1D-point Gauss rule, exact for straight (parallelepiped) cells.
        detail::RegisterKernel(Kind::Mass, DIM, D, D, &FixedKernel<Kind::Mass, DIM, D, D>);
        detail::RegisterKernel(Kind::Diffusion, DIM, D, D, &FixedKernel<Kind::Diffusion, DIM, D, D>);
        detail::RegisterKernel(Kind::DiffusionSymmetric, DIM, D, D,
                               &FixedKernel<Kind::DiffusionSymmetric, DIM, D, D>);
    }
    // Second point count of the size: for D = 4 squares get 4 points and cubes 6, beside the 5
    // registered above for both.
    constexpr int Q2 = DIM == 2 ? D : D + 2;
    detail::RegisterKernel(Kind::Mass, DIM, D, Q2, &FixedKernel<Kind::Mass, DIM, D, Q2>);
    detail::RegisterKernel(Kind::Diffusion, DIM, D, Q2, &FixedKernel<Kind::Diffusion, DIM, D, Q2>);
    detail::RegisterKernel(Kind::DiffusionSymmetric, DIM, D, Q2,
                           &FixedKernel<Kind::DiffusionSymmetric, DIM, D, Q2>);
    detail::RegisterKernel(Kind::Convection, DIM, D, Q2, &FixedKernel<Kind::Convection, DIM, D, Q2>);
    detail::RegisterKernel(Kind::ConvectionTranspose, DIM, D, Q2,
                           &FixedKernel<Kind::ConvectionTranspose, DIM, D, Q2>);
}

// Built on first use, so a registration made during static initialisation of another source file
// still finds a constructed map. It does not fill in the default kernels; lookups call
// EnsureDefaults() first.
Registry& RawRegistry() {
    static Registry r;
    return r;
}

// Concurrent first lookups wait here until one thread has registered everything. RegisterKernel
// must keep using RawRegistry() directly: calling this function from inside the call_once would
// re-enter the same flag.
void EnsureDefaults() {
    static std::once_flag defaults;
    std::call_once(defaults, [] {
        // Registered outside the registry's own lock (RegisterKernel takes it).
        RegisterSizes<2, 2>();
        RegisterSizes<2, 3>();
        RegisterSizes<2, 4>();
        RegisterSizes<2, 5>();
        RegisterSizes<2, 6>();
        RegisterSizes<2, 7>();
        RegisterSizes<3, 2>();
        // Registers cubes with D1D = 3 at 3, 4 and 5 points. The loop at the end then replaces the
        // two diffusion kinds at these sizes, so it has to run after this call.
        RegisterSizes<3, 3>();
        RegisterSizes<3, 4>();
        RegisterSizes<3, 5>();
        RegisterSizes<3, 6>();
        RegisterSizes<3, 7>();
        // Diffusion on quadratic cubes: the point data streamed (the widest build the processor runs).
        for (Kind kind : {Kind::Diffusion, Kind::DiffusionSymmetric})
            for (int q1d : {3, 4, 5})
                detail::RegisterKernel(kind, 3, 3, q1d, stream::CubeKernel(kind, 3, q1d, stream::BestIsa()));
    });
}

} // namespace

namespace detail {
bool CpuHasAvx2Fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

// Takes the registry's non-recursive lock, so a caller must not already hold it.
void RegisterKernel(Kind kind, int dim, int d1d, int q1d, TensorKernel k) {
    Registry& r = RawRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    // Assignment, not insertion: a later registration for the same key replaces the earlier one.
    r.kernels[Key(int(kind), dim, d1d, q1d)] = k;
}
} // namespace detail

TensorKernel GenericTensorKernel(Kind kind, int dim) {
    // The selections below treat every dimension other than 2 as 3, so the check has to come
    // first.
    FEM_VERIFY(dim == 2 || dim == 3, "partial assembly: tensor kernels take dimension 2 or 3, not " << dim);
    switch (kind) {
    case Kind::Mass:
        // Sizes 0, 0 select run-time bounds, so one instance per kind and dimension serves every
        // d1d and q1d.
        return dim == 2 ? &detail::TensorApply<Kind::Mass, 2, 0, 0>
                        : &detail::TensorApply<Kind::Mass, 3, 0, 0>;
    case Kind::Diffusion:
        return dim == 2 ? &detail::TensorApply<Kind::Diffusion, 2, 0, 0>
                        : &detail::TensorApply<Kind::Diffusion, 3, 0, 0>;
    case Kind::DiffusionSymmetric:
        return dim == 2 ? &detail::TensorApply<Kind::DiffusionSymmetric, 2, 0, 0>
                        : &detail::TensorApply<Kind::DiffusionSymmetric, 3, 0, 0>;
    case Kind::Convection:
        return dim == 2 ? &detail::TensorApply<Kind::Convection, 2, 0, 0>
                        : &detail::TensorApply<Kind::Convection, 3, 0, 0>;
    case Kind::ConvectionTranspose:
        return dim == 2 ? &detail::TensorApply<Kind::ConvectionTranspose, 2, 0, 0>
                        : &detail::TensorApply<Kind::ConvectionTranspose, 3, 0, 0>;
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return nullptr;
}

// False does not mean the size is unsupported: FindTensorKernel then returns the generic kernel.
bool HasSpecialization(Kind kind, int dim, int d1d, int q1d) {
    EnsureDefaults();
    Registry& r = RawRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    return r.kernels.count(Key(int(kind), dim, d1d, q1d)) > 0;
}

// With the defaults, (Mass, 2, 3, 4) yields a fixed-size kernel, while (Mass, 2, 3, 6) is not in
// the map and falls through to the generic one.
TensorKernel FindTensorKernel(Kind kind, int dim, int d1d, int q1d) {
    EnsureDefaults();
    {
        Registry& r = RawRegistry();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.kernels.find(Key(int(kind), dim, d1d, q1d));
        if (it != r.kernels.end()) return it->second;
    }
    return GenericTensorKernel(kind, dim);
}

// Three steps per element: x is taken to the points as values or gradients (u), multiplied by the
// point data (f), then tested with the values or gradients of each dof. The result is added to y,
// so a caller wanting A x alone must zero y first.
void FullApply(Kind kind, int ne, int nd, int nq, int dim, const double* B, const double* G, const double* D,
               const double* x, double* y) {
    // Scratch kept per thread (no allocation once grown).
    thread_local std::vector<double> u, f;
    // u and f always grow together, so testing u is enough. Room for dim components also covers
    // the scalar kinds, and a buffer left larger by an earlier call does no harm because indexing
    // uses the current nq.
    if (u.size() < static_cast<size_t>(nq) * dim) {
        u.resize(static_cast<size_t>(nq) * dim);
        f.resize(static_cast<size_t>(nq) * dim);
    }
    for (int e = 0; e < ne; e++) {
        const double* xe = x + static_cast<size_t>(nd) * e;
        double* ye = y + static_cast<size_t>(nd) * e;
        const bool diffusion = kind == Kind::Diffusion || kind == Kind::DiffusionSymmetric;
        const bool grad_in = diffusion || kind == Kind::Convection;
        const int nin = grad_in ? dim : 1;
        // The buffer still holds the previous element's values and the loop below accumulates into
        // it. f needs no clearing, as every entry read later is assigned first.
        for (size_t k = 0; k < static_cast<size_t>(nq) * nin; k++)
            u[k] = 0.0;
        for (int d = 0; d < nd; d++) {
            const double xd = xe[d];
            if (grad_in) {
                for (int c = 0; c < dim; c++) {
                    // Start of the column for component c of dof d: with nq = 4, dim = 2, c = 1, d
                    // = 1 it is 4·(1 + 2·1) = 12.
                    const double* g = G + static_cast<size_t>(nq) * (c + dim * d);
                    for (int q = 0; q < nq; q++)
                        u[q + nq * c] += g[q] * xd;
                }
            } else {
                const double* b = B + static_cast<size_t>(nq) * d;
                for (int q = 0; q < nq; q++)
                    u[q] += b[q] * xd;
            }
        }
        // Diffusion has gradients on both sides and mass on neither; convection takes them on the
        // input only, its transpose on the output only.
        const bool grad_out = diffusion || kind == Kind::ConvectionTranspose;
        for (int q = 0; q < nq; q++) {
            switch (kind) {
            case Kind::Mass:
                f[q] = D[q + static_cast<size_t>(nq) * e] * u[q];
                break;
            case Kind::Diffusion:
            case Kind::DiffusionSymmetric: {
                const int ns = PointDataSize(kind, dim);
                const bool sym = kind == Kind::DiffusionSymmetric;
                for (int i = 0; i < dim; i++) {
                    double v = 0.0;
                    // The symmetric layout stores one triangle, and SymmetricIndex swaps i and j
                    // below the diagonal: in 3-D, (2, 1) reads (1, 2) at 1·3 − 0 + 1 = 4. In 2-D
                    // with nq = 4, entry (1, 1) of point 3 in element 1 is D[3 + 4·(2 + 3·1)] =
                    // D[23].
                    for (int j = 0; j < dim; j++)
                        v += D[q + nq * ((sym ? SymmetricIndex(dim, i, j) : i + dim * j) +
                                         static_cast<size_t>(ns) * e)] *
                             u[q + nq * j];
                    f[q + nq * i] = v;
                }
                break;
            }
            case Kind::Convection: {
                double v = 0.0;
                for (int c = 0; c < dim; c++)
                    v += D[q + nq * (c + static_cast<size_t>(dim) * e)] * u[q + nq * c];
                f[q] = v;
                break;
            }
            case Kind::ConvectionTranspose:
                // The scalar value is spread over dim components with the same data that
                // convection contracts, which makes the two kinds exact transposes on one D.
                for (int c = 0; c < dim; c++)
                    f[q + nq * c] = D[q + nq * (c + static_cast<size_t>(dim) * e)] * u[q];
                break;
            }
        }
        for (int d = 0; d < nd; d++) {
            double v = 0.0;
            if (grad_out) {
                for (int c = 0; c < dim; c++) {
                    const double* g = G + static_cast<size_t>(nq) * (c + dim * d);
                    for (int q = 0; q < nq; q++)
                        v += g[q] * f[q + nq * c];
                }
            } else {
                const double* b = B + static_cast<size_t>(nq) * d;
                for (int q = 0; q < nq; q++)
                    v += b[q] * f[q];
            }
            ye[d] += v;
        }
    }
}

// Sums the terms of row d and column d directly, without applying the operator. Unlike FullApply
// it overwrites its output, so diag needs no zeroing.
void FullDiagonal(Kind kind, int ne, int nd, int nq, int dim, const double* B, const double* G,
                  const double* D, double* diag) {

    for (int e = 0; e < ne; e++) {
        for (int d = 0; d < nd; d++) {
            double v = 0.0;
            for (int q = 0; q < nq; q++) {
                if (kind == Kind::Mass) {
                    const double b = B[q + static_cast<size_t>(nq) * d];
                    v += D[q + static_cast<size_t>(nq) * e] * b * b;
                } else if (kind == Kind::Convection || kind == Kind::ConvectionTranspose) {
                    // One branch serves both convection kinds, because an operator and its
                    // transpose share their diagonal.
                    const double b = B[q + static_cast<size_t>(nq) * d];
                    for (int c = 0; c < dim; c++)
                        v += D[q + nq * (c + static_cast<size_t>(dim) * e)] * b *
                             G[q + static_cast<size_t>(nq) * (c + dim * d)];
                } else {
                    const int ns = PointDataSize(kind, dim);
                    const bool sym = kind == Kind::DiffusionSymmetric;
                    // The full double loop is needed for the symmetric layout too: each stored
                    // off-diagonal entry must count twice, once as (i, j) and once as (j, i).
                    for (int i = 0; i < dim; i++)
                        for (int j = 0; j < dim; j++)
                            v += D[q + nq * ((sym ? SymmetricIndex(dim, i, j) : i + dim * j) +
                                             static_cast<size_t>(ns) * e)] *
                                 G[q + static_cast<size_t>(nq) * (i + dim * d)] *
                                 G[q + static_cast<size_t>(nq) * (j + dim * d)];
                }
            }
            diag[d + static_cast<size_t>(nd) * e] = v;
        }
    }
}

void TensorDiagonal(Kind kind, int ne, int dim, int d1d, int q1d, const double* B, const double* G,
                    const double* D, double* diag) {
    // Full tables built from the 1-D ones, then the element-by-element diagonal.
    int nd = 1, nq = 1;
    // For d1d = 3, q1d = 4 and dim = 3 this gives nd = 27 and nq = 64, hence 1728 entries in Bf
    // and 5184 in Gf. Both are allocated and filled anew on each call, once for all elements.
    for (int a = 0; a < dim; a++) {
        nd *= d1d;
        nq *= q1d;
    }
    std::vector<double> Bf(static_cast<size_t>(nq) * nd), Gf(static_cast<size_t>(nq) * nd * dim);
    for (int d = 0; d < nd; d++) {
        // Splits the lexicographic index into 1-D indices: d = 14 with d1d = 3 gives (2, 1, 1),
        // and 2 + 3·(1 + 3·1) = 14. On squares the third entry is 0 and is not read.
        int di[3] = {d % d1d, (d / d1d) % d1d, d / (d1d * d1d)};
        for (int q = 0; q < nq; q++) {
            int qi[3] = {q % q1d, (q / q1d) % q1d, q / (q1d * q1d)};
            double b = 1.0;
            for (int a = 0; a < dim; a++)
                b *= B[qi[a] + q1d * di[a]];
            Bf[q + static_cast<size_t>(nq) * d] = b;
            for (int c = 0; c < dim; c++) {
                // Component c of the gradient takes the derivative table in direction c and the
                // value table in the others; on a square, c = 1 gives B in x times G in y.
                double g = 1.0;
                for (int a = 0; a < dim; a++)
                    g *= a == c ? G[qi[a] + q1d * di[a]] : B[qi[a] + q1d * di[a]];
                Gf[q + static_cast<size_t>(nq) * (c + dim * d)] = g;
            }
        }
    }
    // Bf and Gf follow the layout FullDiagonal expects, and D passes through unchanged because
    // tensor and full kernels share the same point ordering.
    FullDiagonal(kind, ne, nd, nq, dim, Bf.data(), Gf.data(), D, diag);
}

} // namespace fem::pa
