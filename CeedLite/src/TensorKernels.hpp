// Fixed-size sum-factorised kernels of 3-D tensor H1 bases. They work on a group of `lanes`
// elements at once, interleaved ([node][lane], [point][lane]): at low order every arithmetic step
// is then a lanes-wide operation across elements that the compiler vectorises; at higher order one
// element at a time keeps the intermediates in cache.
#pragma once

#include <cstddef>

namespace ceedlite {

constexpr int kMaxLanes = 4;

struct Tensor3dKernels {
    int lanes;
    // Element values u are interleaved, [z][y][x][lane]. Quadrature values v are in the operator's
    // block layout: lane l, point q of direction d at v[d·dStride + l·laneStride + q] (laneStride Q
    // when a batch keeps each component's points together, larger when each element keeps all of
    // its components together). Only the first n lanes of v are written or read; the transposed
    // kernels overwrite u (lanes ≥ n get zeros).
    void (*grad)(const double* B, const double* G, const double* u, double* v, std::size_t dStride,
                 std::size_t laneStride, int n);
    void (*gradT)(const double* B, const double* G, const double* v, std::size_t dStride,
                  std::size_t laneStride, int n, double* u);
    void (*interp)(const double* B, const double* u, double* v, std::size_t laneStride, int n);
    void (*interpT)(const double* B, const double* v, std::size_t laneStride, int n, double* u);
};

// Kernels for P1 nodes and Q1 points per direction; null when there is no fixed-size version.
const Tensor3dKernels* tensor3dKernels(int P1, int Q1);

// Dense basis products over a batch, a few elements and kDenseWidth points (or nodes) at a time, so
// that each table row is loaded once per group of elements. Tables are padded to a multiple of
// kDenseWidth columns with zeros: fwd [k][p][Qpad], bwd [k][q][Ppad]. Node values are [e][c][p],
// quadrature values [k][c][e][q] (component c of qc quadrature components k). Sums run over p
// (forward) or k, q (transposed) ascending, element by element, whatever the grouping.
constexpr int kDenseWidth = 8;
struct DenseKernels {
    void (*forward)(const double* fwd, int P, int Q, int Qpad, int qc, int nc, int nelem, int c,
                    const double* in, double* out);
    void (*transpose)(const double* bwd, int P, int Q, int Ppad, int qc, int nc, int nelem, int c,
                      const double* in, double* out, bool add);
};
const DenseKernels* denseKernels();

} // namespace ceedlite
