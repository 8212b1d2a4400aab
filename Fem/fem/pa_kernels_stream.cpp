// Cube kernels that stream their point data (see pa_kernels_stream.hpp).
#include "Fem/fem/pa_kernels_stream.hpp"

#include <cstddef>

namespace fem::pa::stream {

namespace {

template <Kind K, int D, int Q>
[[gnu::always_inline]] inline void Streamed(int ne, const double* B, const double* G, const double* Dq,
                                            const double* x, double* y) {
    constexpr std::size_t nd = D * D * D;
    constexpr std::size_t bytes = std::size_t(Q) * Q * Q * PointDataSize(K, 3) * sizeof(double);
    for (int e = 0; e < ne; e++) {
        const double* De = Dq + bytes / sizeof(double) * e;
        if (e + 1 < ne) {
            // Every cache line of the next block (its last byte included, whatever the alignment).
            const char* next = reinterpret_cast<const char*>(De) + bytes;
            for (std::size_t i = 0; i < bytes; i += 64)
                __builtin_prefetch(next + i, 0, 3);
            __builtin_prefetch(next + bytes - 1, 0, 3);
        }
        detail::TensorCubeBody<K, D, Q>(1, B, G, De, x + nd * e, y + nd * e);
    }
}

template <Kind K, int D, int Q>
void Baseline(int ne, const double* B, const double* G, const double*, const double*, const double* Dq,
              const double* x, double* y, int, int) {
    Streamed<K, D, Q>(ne, B, G, Dq, x, y);
}

template <Kind K, int D, int Q>
[[gnu::target("avx2,fma")]] void Avx2(int ne, const double* B, const double* G, const double*, const double*,
                                      const double* Dq, const double* x, double* y, int, int) {
    Streamed<K, D, Q>(ne, B, G, Dq, x, y);
}

template <Kind K, int D, int Q>
[[gnu::target("avx512f,avx512vl,avx512dq,avx2,fma,prefer-vector-width=512")]] void
Avx512(int ne, const double* B, const double* G, const double*, const double*, const double* Dq, const double* x,
       double* y, int, int) {
    Streamed<K, D, Q>(ne, B, G, Dq, x, y);
}

template <Kind K, int D, int Q>
TensorKernel Pick(Isa isa) {
    switch (isa) {
    case Isa::Baseline:
        return &Baseline<K, D, Q>;
    case Isa::Avx2:
        return &Avx2<K, D, Q>;
    case Isa::Avx512:
        return &Avx512<K, D, Q>;
    }
    return nullptr;
}

template <Kind K>
TensorKernel PickSize(int d1d, int q1d, Isa isa) {
    if (d1d != 3) return nullptr;
    switch (q1d) {
    case 3:
        return Pick<K, 3, 3>(isa);
    case 4:
        return Pick<K, 3, 4>(isa);
    case 5:
        return Pick<K, 3, 5>(isa);
    }
    return nullptr;
}

} // namespace

bool Runs(Isa isa) {
    switch (isa) {
    case Isa::Baseline:
        return true;
    case Isa::Avx2:
        return detail::CpuHasAvx2Fma();
    case Isa::Avx512:
        return Runs(Isa::Avx2) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512dq");
    }
    return false;
}

Isa BestIsa() {
    static const Isa best = Runs(Isa::Avx512) ? Isa::Avx512 : Runs(Isa::Avx2) ? Isa::Avx2 : Isa::Baseline;
    return best;
}

TensorKernel CubeKernel(Kind kind, int d1d, int q1d, Isa isa) {
    if (!Runs(isa)) return nullptr;
    switch (kind) {
    case Kind::Diffusion:
        return PickSize<Kind::Diffusion>(d1d, q1d, isa);
    case Kind::DiffusionSymmetric:
        return PickSize<Kind::DiffusionSymmetric>(d1d, q1d, isa);
    default:
        return nullptr;
    }
}

} // namespace fem::pa::stream
