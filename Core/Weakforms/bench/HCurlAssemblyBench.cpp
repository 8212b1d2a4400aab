// Element matrices of the H(curl) curl-curl and mass operators: the fast integrators (element
// loop with the affine cache, and the OpenMP element-assembly kernel on 1 and all threads) next to
// the library's integrators measured in the same run (element loop and element assembly).
//
//   ostrel_bench_HCurlAssemblyBench [--n N] [--reps K] [--tiny]
//
// The mesh is the unit cube cut into N³ cubes of 6 tetrahedra (default N = 24: 82,944 tetrahedra),
// with Nédélec orders 1 and 2 and a scalar coefficient. Output: one line per figure, elements per
// second, with the reference of the same run beside it.
#include "Core/Weakforms/HCurlFullAssembly.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace detail = ostrel::Core::WeakForms::detail;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// The median of `reps` timed calls after one warm-up.
double measure(int reps, const std::function<void()>& f) {
    f();
    std::vector<double> t;
    for (int r = 0; r < reps; r++) {
        const double t0 = now();
        f();
        t.push_back(now() - t0);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

/// Element matrices of every element through AssembleElementMatrix.
void elementLoop(fem::BilinearFormIntegrator& integ, fem::FiniteElementSpace& fes) {
    fem::Mesh& mesh = *fes.GetMesh();
    fem::IsoparametricTransformation T;
    fem::DenseMatrix m;
    for (int e = 0; e < mesh.GetNE(); e++) {
        mesh.GetElementTransformation(e, &T);
        integ.AssembleElementMatrix(*fes.GetFE(e), T, m);
    }
}

void report(const char* what, int p, int threads, double ne, double ours, double reference) {
    std::printf("%-34s p=%d threads=%-2d  %12.0f elements/s   reference %12.0f elements/s   x%.2f\n", what, p,
                threads, ne / ours, ne / reference, reference / ours);
}

} // namespace

int main(int argc, char** argv) {
    int n = 24, reps = 3;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 2;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--n N] [--reps K] [--tiny]\n", argv[0]);
            return 2;
        }
    }
    if (n < 1 || reps < 1) {
        std::fprintf(stderr, "--n and --reps must be positive\n");
        return 2;
    }
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON);
    const double ne = mesh.GetNE();
    const int all = omp_get_max_threads();
    fem::FunctionCoefficient q([](const fem::Vector& x) { return 1.0 + x(0) * x(1); });
    std::printf("H(curl) element matrices on %d tetrahedra, %d threads available\n", mesh.GetNE(), all);
    for (int p = 1; p <= 2; p++) {
        fem::ND_FECollection fec(p, 3);
        fem::FiniteElementSpace fes(&mesh, &fec);
        fem::Vector ea;
        {
            detail::CurlCurlIntegratorFA fast(q);
            fem::CurlCurlIntegrator ref(q);
            report("curl-curl element loop", p, 1, ne, measure(reps, [&] { elementLoop(fast, fes); }),
                   measure(reps, [&] { elementLoop(ref, fes); }));
            omp_set_num_threads(1);
            const double refEA = measure(reps, [&] { ref.AssembleEA(fes, ea, false); });
            report("curl-curl element assembly", p, 1, ne,
                   measure(reps, [&] { fast.AssembleEA(fes, ea, false); }), refEA);
            omp_set_num_threads(all);
            report("curl-curl element assembly", p, all, ne,
                   measure(reps, [&] { fast.AssembleEA(fes, ea, false); }), refEA);
        }
        {
            detail::VectorFEMassIntegratorFA fast(q);
            fem::VectorFEMassIntegrator ref(q);
            report("mass element loop", p, 1, ne, measure(reps, [&] { elementLoop(fast, fes); }),
                   measure(reps, [&] { elementLoop(ref, fes); }));
            omp_set_num_threads(1);
            const double refEA = measure(reps, [&] { ref.AssembleEA(fes, ea, false); });
            report("mass element assembly", p, 1, ne, measure(reps, [&] { fast.AssembleEA(fes, ea, false); }),
                   refEA);
            omp_set_num_threads(all);
            report("mass element assembly", p, all, ne,
                   measure(reps, [&] { fast.AssembleEA(fes, ea, false); }), refEA);
        }
    }
    return 0;
}
