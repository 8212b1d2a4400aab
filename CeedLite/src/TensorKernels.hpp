// Fixed-size sum-factorised kernels of 3-D tensor H1 bases. They work on a group of `lanes`
// elements at once, interleaved ([node][lane], [point][lane]): at low order every arithmetic step
// is then a lanes-wide operation across elements that the compiler vectorises; at higher order one
// element at a time keeps the intermediates in cache.
#pragma once

namespace ceedlite {

constexpr int kMaxLanes = 4;

struct Tensor3dKernels {
    int lanes;
    // u [z][y][x][lane] → gradient components [qz][qy][qx][lane]
    void (*grad)(const double* B, const double* G, const double* u, double* gx, double* gy, double* gz);
    // transposed: u = Σ_d G_dᵀ g_d (overwrites)
    void (*gradT)(const double* B, const double* G, const double* gx, const double* gy, const double* gz,
                  double* u);
    void (*interp)(const double* B, const double* u, double* v);
    void (*interpT)(const double* B, const double* v, double* u);
};

// Kernels for P1 nodes and Q1 points per direction; null when there is no fixed-size version.
const Tensor3dKernels* tensor3dKernels(int P1, int Q1);

} // namespace ceedlite
