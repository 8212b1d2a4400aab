// Sparse matrix-vector product and conjugate gradients on the 3-D 7-point Laplacian, reported as
// effective memory bandwidth next to a streaming triad measured in the same run, on one thread and
// on all threads. Output: one JSON object per line.
//
//   fem_bench_spmv_cg [--n N] [--reps R] [--tiny]
//
// N is the grid size per direction (default 100, i.e. 1e6 unknowns); --tiny runs N = 12, R = 2.
// For stable figures: Release build, OMP_PROC_BIND=close, an idle machine.

#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace fem;
using fem::bench::MachineFacts;

namespace {

struct Timing {
    double median, min;
};

/// One warm-up call, then `reps` timed calls.
Timing Measure(int reps, const std::function<void()>& f) {
    f();
    std::vector<double> t;
    for (int r = 0; r < reps; r++) {
        const auto a = std::chrono::steady_clock::now();
        f();
        const auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t.front()};
}

/// The 7-point Laplacian of an n^3 grid (Dirichlet boundary eliminated), built directly as CSR.
std::unique_ptr<SparseMatrix> Laplacian3D(int n) {
    const long N = static_cast<long>(n) * n * n;
    int* I = new int[N + 1];
    int* J = new int[7 * N];
    double* A = new double[7 * N];
    long k = 0;
    I[0] = 0;
    for (int z = 0; z < n; z++)
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                const long r = x + n * (y + static_cast<long>(n) * z);
                auto put = [&](long c, double v) {
                    J[k] = static_cast<int>(c);
                    A[k++] = v;
                };
                if (z > 0) put(r - static_cast<long>(n) * n, -1);
                if (y > 0) put(r - n, -1);
                if (x > 0) put(r - 1, -1);
                put(r, 6);
                if (x < n - 1) put(r + 1, -1);
                if (y < n - 1) put(r + n, -1);
                if (z < n - 1) put(r + static_cast<long>(n) * n, -1);
                I[r + 1] = static_cast<int>(k);
            }
    return std::make_unique<SparseMatrix>(I, J, A, static_cast<int>(N), static_cast<int>(N), true, true,
                                          true);
}

/// a = b + s c over arrays far larger than the caches; returns GB/s counting 24 bytes per entry.
Timing Triad(std::vector<double>& a, const std::vector<double>& b, const std::vector<double>& c, int reps,
             bool threaded) {
    const long n = static_cast<long>(a.size());
    double* ap = a.data();
    const double* bp = b.data();
    const double* cp = c.data();
    const double s = 1.5;
    return Measure(reps, [&] {
        if (threaded) {
#pragma omp parallel for schedule(static)
            for (long i = 0; i < n; i++)
                ap[i] = bp[i] + s * cp[i];
        } else {
            for (long i = 0; i < n; i++)
                ap[i] = bp[i] + s * cp[i];
        }
    });
}

void PrintLine(const std::string& name, long size, int threads, const Timing& t, double bytes,
               double triad_gbs, const std::string& facts, const std::string& extra = "") {
    const double gbs = bytes / t.median / 1e9;
    std::printf(
        "{\"case\":\"%s\",\"size\":%ld,\"threads\":%d,\"median_s\":%.6e,\"min_s\":%.6e,\"GB_per_s\":%.3f,"
        "\"triad_GB_per_s\":%.3f,\"fraction_of_triad\":%.3f%s,%s}\n",
        name.c_str(), size, threads, t.median, t.min, gbs, triad_gbs, gbs / triad_gbs, extra.c_str(),
        facts.c_str());
}

} // namespace

int main(int argc, char** argv) {
    int n = 100, reps = 7;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 12;
            reps = 2;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--reps R] [--tiny]\n";
            return 2;
        }
    }
    if (n < 2 || reps < 1) {
        std::cerr << "N must be at least 2 and R at least 1\n";
        return 2;
    }
    const std::string facts = MachineFacts();
    const int nthreads = omp_get_max_threads();

    auto A = Laplacian3D(n);
    const long N = A->Height();
    const double nnz = A->NumNonZeroElems();
    const double spmv_bytes = 12.0 * nnz + 4.0 * (N + 1) + 8.0 * (N + N);
    // One CG iteration: the product plus two dot products and three vector updates (12 vector sweeps).
    const double cg_iteration_bytes = spmv_bytes + 12.0 * 8.0 * N;
    const int cg_iterations = 20;

    // The triad streams at least 3 x 32 M doubles (768 MB), far beyond any last-level cache.
    const long triad_n = std::max<long>(N * 4, 32L << 20) / (n <= 12 ? 64 : 1);
    std::vector<double> ta(triad_n, 0.0), tb(triad_n, 1.0), tc(triad_n, 2.0);

    Vector x(static_cast<int>(N)), y(static_cast<int>(N)), b(static_cast<int>(N));
    x.Randomize(1);
    A->Mult(x, b);

    for (int threaded = 0; threaded < 2; threaded++) {
        Device device(threaded ? "omp" : "cpu");
        const int threads = threaded ? nthreads : 1;
        const Timing triad = Triad(ta, tb, tc, reps, threaded);
        const double triad_gbs = 24.0 * triad_n / triad.median / 1e9;
        std::printf("{\"case\":\"triad\",\"size\":%ld,\"threads\":%d,\"median_s\":%.6e,\"min_s\":%.6e,\"GB_"
                    "per_s\":%.3f,%s}\n",
                    triad_n, threads, triad.median, triad.min, triad_gbs, facts.c_str());

        const Timing spmv = Measure(reps, [&] { A->Mult(x, y); });
        PrintLine("spmv", N, threads, spmv, spmv_bytes, triad_gbs, facts);

        CGSolver cg;
        cg.SetOperator(*A);
        cg.SetRelTol(0.0);
        cg.SetAbsTol(0.0);
        cg.SetMaxIter(cg_iterations);
        cg.iterative_mode = false;
        const Timing cgt = Measure(reps, [&] { cg.Mult(b, y); });
        const Timing per_it{cgt.median / cg_iterations, cgt.min / cg_iterations};
        PrintLine("cg_iteration", N, threads, per_it, cg_iteration_bytes, triad_gbs, facts,
                  ",\"iterations\":" + std::to_string(cg.GetNumIterations()));
    }
    return 0;
}
