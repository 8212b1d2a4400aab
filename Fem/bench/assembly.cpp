// Assembly throughput of bilinear forms on a tetrahedral box: the serial LEGACY path, the FULL
// (element-assembly) path and the threaded path (per-thread integrator copies, parallel element
// matrices and row fill) on 1, 2, 4 and 8 threads, for the H1 Laplacian of order 1 and 2 and the
// order-1 Nedelec curl-curl + mass operator. Output: one JSON object per line, each threaded figure
// next to the serial LEGACY figure of the same run.
//
//   fem_bench_assembly [--n N] [--refine R] [--reps K] [--case NAME] [--threads T1,T2,...] [--tiny]
//
// The mesh is the unit cube cut into N^3 cubes of 6 tetrahedra each, refined R times uniformly
// (default N = 14, R = 2: 1,053,696 tetrahedra). --tiny runs N = 2, R = 0, K = 1. --case keeps the
// cases whose name holds NAME (h1_p1_diffusion, h1_p2_diffusion, nd_p1_curlcurl_mass); --threads
// sets the thread counts of the threaded paths (default 1,2,4,8).
//
// Two threaded paths: "threaded" keeps one workspace (the element matrices' buffers) from call to call,
// as a caller that assembles repeatedly does; "threaded_first" gives every call a fresh one, so that the
// call pays the first touches of those buffers as the first assembly of a process does. Both build the
// matrix's pattern and arrays afresh in every call and end with the finalised matrix.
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
using fem::bench::ReadFirstLine;

namespace {

struct Timing {
    double median, min;
};

/// One warm-up call, then `reps` timed calls; f returns the seconds of its timed part (building
/// and destroying forms stays outside).
Timing Measure(int reps, const std::function<double()>& f) {
    f();
    std::vector<double> t;
    for (int r = 0; r < reps; r++)
        t.push_back(f());
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t.front()};
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// The 1-minute load average when the line is printed: the machine may be shared.
std::string Load() {
    std::istringstream in(ReadFirstLine("/proc/loadavg"));
    std::string one;
    in >> one;
    return one.empty() ? "null" : one;
}

struct Case {
    std::string name;
    std::function<FiniteElementCollection*()> fec;
    // Adds the integrators to a form and returns their copy callbacks.
    std::function<std::vector<IntegratorCopy>(BilinearForm&)> fill;
};

bool SameMatrix(const SparseMatrix& A, const SparseMatrix& B) {
    const int n = A.Height(), nnz = A.NumNonZeroElems();
    return n == B.Height() && nnz == B.NumNonZeroElems() &&
           std::memcmp(A.GetI(), B.GetI(), sizeof(int) * (n + 1)) == 0 &&
           std::memcmp(A.GetJ(), B.GetJ(), sizeof(int) * nnz) == 0 &&
           std::memcmp(A.GetData(), B.GetData(), sizeof(double) * nnz) == 0;
}

} // namespace

int main(int argc, char** argv) {
    int n = 14, refine = 2, reps = 3;
    std::string only;
    std::vector<int> threadCounts{1, 2, 4, 8};
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--tiny") {
            n = 2;
            refine = 0;
            reps = 1;
        } else if (a == "--n" && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (a == "--refine" && i + 1 < argc) {
            refine = std::atoi(argv[++i]);
        } else if (a == "--reps" && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else if (a == "--case" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--threads" && i + 1 < argc) {
            threadCounts.clear();
            std::istringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                threadCounts.push_back(std::atoi(item.c_str()));
        } else {
            std::cerr << "usage: fem_bench_assembly [--n N] [--refine R] [--reps K] [--case NAME] "
                         "[--threads T1,T2,...] [--tiny]\n";
            return 2;
        }
    }
    if (n < 1 || refine < 0 || reps < 1) {
        std::cerr << "fem_bench_assembly: N >= 1, R >= 0 and K >= 1 expected\n";
        return 2;
    }
    for (int t : threadCounts)
        if (t < 1) {
            std::cerr << "fem_bench_assembly: --threads wants whole numbers >= 1, got " << t << "\n";
            return 2;
        }
    try {
        Mesh mesh = Mesh::MakeCartesian3D(n, n, n, Element::TETRAHEDRON);
        for (int r = 0; r < refine; r++)
            mesh.UniformRefinement();
        const int ne = mesh.GetNE();
        const std::string facts = MachineFacts();
        ConstantCoefficient one(1.0);

        std::vector<Case> cases;
#if __has_include("Fem/fem/bilininteg_h1.hpp")
        for (int p : {1, 2}) {
            cases.push_back({"h1_p" + std::to_string(p) + "_diffusion",
                             [p] { return new H1_FECollection(p, 3); },
                             [&one](BilinearForm& a) {
                                 a.AddDomainIntegrator(new DiffusionIntegrator(one));
                                 return std::vector<IntegratorCopy>{CopyOf<DiffusionIntegrator>()};
                             }});
        }
#endif
        cases.push_back({"nd_p1_curlcurl_mass", [] { return new ND_FECollection(1, 3); },
                         [&one](BilinearForm& a) {
                             a.AddDomainIntegrator(new CurlCurlIntegrator(one));
                             a.AddDomainIntegrator(new VectorFEMassIntegrator(one));
                             return std::vector<IntegratorCopy>{CopyOf<CurlCurlIntegrator>(),
                                                                CopyOf<VectorFEMassIntegrator>()};
                         }});

        for (const Case& c : cases) {
            if (!only.empty() && c.name.find(only) == std::string::npos) continue;
            std::unique_ptr<FiniteElementCollection> fec(c.fec());
            FiniteElementSpace fes(&mesh, fec.get());
            auto line = [&](const char* path, int threads, const Timing& t, double serial_median,
                            const std::string& extra) {
                std::printf(
                    "{\"bench\":\"assembly\",\"case\":\"%s\",\"path\":\"%s\",\"elements\":%d,\"dofs\":%d,"
                    "\"threads\":%d,\"median_s\":%.6e,\"min_s\":%.6e,\"elements_per_s\":%.4e,"
                    "\"serial_legacy_median_s\":%.6e,\"speedup_vs_serial\":%.3f%s,\"load1\":%s,%s}\n",
                    c.name.c_str(), path, ne, fes.GetVSize(), threads, t.median, t.min, ne / t.median,
                    serial_median, serial_median / t.median, extra.c_str(), Load().c_str(), facts.c_str());
                std::fflush(stdout);
            };

            // Serial LEGACY: Assemble and Finalize of a fresh form (the reference of every line).
            std::unique_ptr<BilinearForm> serial;
            const Timing legacy = Measure(reps, [&] {
                serial.reset();
                serial = std::make_unique<BilinearForm>(&fes);
                c.fill(*serial);
                const double t0 = Now();
                serial->Assemble();
                serial->Finalize();
                return Now() - t0;
            });
            line("legacy", 1, legacy, legacy.median, "");

            const Timing full = Measure(reps, [&] {
                BilinearForm a(&fes);
                a.SetAssemblyLevel(AssemblyLevel::FULL);
                c.fill(a);
                const double t0 = Now();
                a.Assemble();
                a.Finalize();
                const double t = Now() - t0;
                delete a.LoseMat(); // freed outside the timed part
                return t;
            });
            line("full", 1, full, legacy.median, "");

            ThreadedAssemblyWorkspace ws; // keeps its buffers from one repetition to the next
            for (const bool fresh : {false, true})
                for (int threads : threadCounts) {
                    ThreadedAssemblyTimes phases;
                    bool equal = true;
                    const Timing t = Measure(reps, [&] {
                        BilinearForm a(&fes);
                        auto copies = c.fill(a);
                        ThreadedAssemblyWorkspace first; // made outside the timed part, its buffers inside
                        const double t0 = Now();
                        ThreadedAssembly::Assemble(a, copies, 1, threads, &phases, fresh ? &first : &ws);
                        const double t = Now() - t0;
                        equal = equal && SameMatrix(a.SpMat(), serial->SpMat());
                        delete a.LoseMat();
                        return t;
                    });
                    std::ostringstream extra;
                    extra << ",\"element_phase_s\":" << phases.element_matrices
                          << ",\"fill_phase_s\":" << phases.fill
                          << ",\"equal_to_serial\":" << (equal ? "true" : "false");
                    line(fresh ? "threaded_first" : "threaded", threads, t, legacy.median, extra.str());
                    if (!equal) {
                        std::cerr << "fem_bench_assembly: the threaded matrix of " << c.name
                                  << " differs from the serial one\n";
                        return 1;
                    }
                }
        }
    } catch (const std::exception& e) {
        std::cerr << "fem_bench_assembly: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
