// Complex assembly against two real assemblies of the same integrators: a sesquilinear form with
// curl-curl (real) and mass (imaginary) parts on ND elements of tetrahedra, and the reference of two
// real bilinear forms assembled one after the other in the same run. Output: one JSON object per line.
//
//   fem_bench_complex_assembly [--n N] [--p P] [--reps R] [--tiny]
//
// N is the number of cube cells per direction (each cut into 6 tetrahedra; default 16), P the ND
// order (default 2); --tiny runs N = 2, R = 1.

#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

using namespace fem;
using fem::bench::MachineFacts;

namespace {

struct Timing {
    double median, min;
};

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

} // namespace

int main(int argc, char** argv) {
    int n = 16, p = 2, reps = 5;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 2;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--p") && i + 1 < argc) {
            p = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--p P] [--reps R] [--tiny]\n";
            return 2;
        }
    }
    if (n < 1 || p < 1 || reps < 1) {
        std::cerr << "N, P and R must be at least 1\n";
        return 2;
    }
    const std::string facts = MachineFacts();
    Mesh mesh = Mesh::MakeCartesian3D(n, n, n, Element::TETRAHEDRON);
    ND_FECollection fec(p, 3);
    FiniteElementSpace fes(&mesh, &fec);
    ConstantCoefficient mu(1.0), sigma(2.0);

    const Timing complex_t = Measure(reps, [&] {
        SesquilinearForm a(&fes);
        a.AddDomainIntegrator(new CurlCurlIntegrator(mu), new VectorFEMassIntegrator(sigma));
        a.Assemble();
        a.Finalize();
    });
    const Timing real_t = Measure(reps, [&] {
        BilinearForm ar(&fes), ai(&fes);
        ar.AddDomainIntegrator(new CurlCurlIntegrator(mu));
        ai.AddDomainIntegrator(new VectorFEMassIntegrator(sigma));
        ar.Assemble();
        ar.Finalize();
        ai.Assemble();
        ai.Finalize();
    });
    std::printf(
        "{\"case\":\"sesquilinear_nd_p%d_tet\",\"size\":%d,\"elements\":%d,\"threads\":%d,\"median_s\":%.6e,"
        "\"min_s\":%.6e,\"elements_per_s\":%.4e,\"two_real_median_s\":%.6e,\"ratio_to_two_real\":%.3f,%s}\n",
        p, fes.GetVSize(), mesh.GetNE(), omp_get_max_threads(), complex_t.median, complex_t.min,
        mesh.GetNE() / complex_t.median, real_t.median, complex_t.median / real_t.median, facts.c_str());
    return 0;
}
