// Speed of the weak-form layer next to the bare finite-element foundation, measured in one run on a
// tetrahedral box (about 1e6 elements at full size):
//  - threaded loads: a P2 volume load on an expression coefficient through the manager's threaded
//    assembly on 1 and 8 threads, next to the library's serial LinearForm::Assemble of the same
//    integrator (elements per second);
//  - assembleAndFinalize of P1 and P2 Poisson (diffusion plus load, registered through addForm), next to
//    the library's own threaded assembly of the same diffusion integrator plus its serial load.
// Goal: the layer adds under 10 % to the foundation.
// Usage: ostrel_bench_WeakFormBench [--tiny]
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/assembly_threads.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/mesh/element.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using namespace ostrel::Core::WeakForms;
using Load = GeneralLinearForm<fem::DomainLFIntegrator, 0, false>;
using Diffusion = GeneralBilinearForm<ostrel::Core::WeakForms::detail::DiffusionIntegratorFA, 2, false>;

template <class F>
double bestSeconds(int repeats, F&& f) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void report(const char* what, double ours, double reference) {
    std::printf("  %-52s ours %9.4f s   reference %9.4f s   ratio %.3f\n", what, ours, reference,
                ours / reference);
}

} // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    const int n = tiny ? 2 : 55;
    const int repeats = tiny ? 1 : 3;
    const Machine machine(false, Verbosity::ERROR);

    namespace fs = std::filesystem;
    const fs::path file =
        fs::temp_directory_path() / ("ostrel-weakform-bench-" + std::to_string(::getpid()) + ".mesh");
    fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON).Save(file.string());
    auto simulation = std::make_shared<Simulation>("weak-form benchmark");
    simulation->getDomain()->loadMesh(file.string(), MeshOrdering::NONE);
    fs::remove(file);
    fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
    std::printf("weak-form benchmark: %d tetrahedra, %d OpenMP threads available\n", mesh.GetNE(),
                omp_get_max_threads());
    const int maxThreads = omp_get_max_threads();
    const Marker all(Where::Volume, true);

    auto functions = std::make_shared<CoefficientFunctionManager>();
    const CffExpressionScalar formula("{Position}.x^2 + {Position}.y*{Position}.z + 1");
    const std::shared_ptr<const fem::Coefficient> source = formula.makeEngine(functions.get());

    // Threaded loads.
    {
        const fem::H1_FECollection p2(2, 3);
        fem::FiniteElementSpace space(&mesh, &p2);
        WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::General, false);
        manager.addForm<Load>("f", all, source);
        auto& field = manager.getField(0);
        Load same("f", all, source);
        fem::LinearForm reference(&space);
        reference.AddDomainIntegrator(same.getIntegrator());
        omp_set_num_threads(1);
        const double serial = bestSeconds(repeats, [&] { reference.Assemble(); });
        std::printf("threaded P2 loads (%d dofs), elements per second:\n", space.GetVSize());
        for (int threads : {1, 8}) {
            omp_set_num_threads(threads);
            const double ours = bestSeconds(repeats, [&] {
                field.getLinearForm() = 0.0;
                field.assembleThreadedLinearForms();
            });
            std::printf("  %d thread%s: ours %.3g   library serial %.3g   speed-up %.2f\n", threads,
                        threads > 1 ? "s" : " ", mesh.GetNE() / ours, mesh.GetNE() / serial, serial / ours);
        }
        omp_set_num_threads(maxThreads);
    }

    // Poisson through the manager, next to the foundation's threaded assembly.
    std::printf("assembleAndFinalize of Poisson (%d threads):\n", maxThreads);
    for (int p : {1, 2}) {
        const fem::H1_FECollection collection(p, 3);
        fem::FiniteElementSpace space(&mesh, &collection);
        const auto one = std::make_shared<fem::ConstantCoefficient>(1.0);
        const double ours = bestSeconds(repeats, [&] {
            WeakFormManager manager(space, AssemblyType::Full, false, MatrixType::SymmetricPositiveDefinite,
                                    false);
            manager.addForm<Diffusion>("k", all, one);
            manager.addForm<Load>("f", all, source);
            manager.getField(0).assembleAndFinalize();
        });
        const double reference = bestSeconds(repeats, [&] {
            Diffusion k("k", all, one);
            Load f("f", all, source);
            fem::BilinearForm a(&space);
            a.AddDomainIntegrator(k.getIntegrator());
            fem::ThreadedAssembly::Assemble(a, {fem::CopyOf<Diffusion::MyIntegrator>()}, 0);
            fem::LinearForm b(&space);
            b.AddDomainIntegrator(f.getIntegrator());
            b.Assemble();
        });
        char label[96];
        std::snprintf(label, sizeof label, "P%d (%d dofs)", p, space.GetVSize());
        report(label, ours, reference);
    }
    return 0;
}
