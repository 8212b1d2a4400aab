// The two drivers a model picks between for a scalar H1 problem, on one system: SolverAmg (BoomerAMG
// preconditioned conjugate gradients, relative tolerance 1e-10) next to SolverMumps (the direct
// solve) on -Δu + u = f, P2 on a tetrahedral unit cube with u = 0 on the boundary; about 2e5 unknowns
// at full size. Each driver starts from the same assembled manager; the figures are the whole driver
// call (forming the system, setup, solve, recovery), the best of the repeats, and the two solutions'
// largest difference.
//
//   ostrel_bench_amg_vs_mumps_poisson [--n N] [--reps R] [--tiny]
//
// N: cubes per direction, each cut into six tetrahedra (default 29, 205379 unknowns); --tiny: N = 3.
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using Diffusion = ostrel::Core::WeakForms::GeneralBilinearForm<fem::DiffusionIntegrator, 2, false>;
using Mass = ostrel::Core::WeakForms::GeneralBilinearForm<fem::MassIntegrator, 0, false>;

double exact(const fem::Vector& p) {
    return std::sin(M_PI * p(0)) * std::sin(M_PI * p(1)) * std::sin(M_PI * p(2));
}

/// The assembled system of one driver call: its own manager and variable on the shared space.
struct System {
    explicit System(fem::FiniteElementSpace& space)
        : manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false),
          variable(space), source([](const fem::Vector& p) { return (3.0 * M_PI * M_PI + 1.0) * exact(p); }) {
        const Marker all(Where::Volume, true);
        manager.addForm<Diffusion>("k", all, std::make_shared<fem::ConstantCoefficient>(1.0));
        manager.addForm<Mass>("m", all, std::make_shared<fem::ConstantCoefficient>(1.0));
        WeakFormField& field = manager.getField(0);
        field.getBilinearForm().Assemble();
        field.getBilinearForm().Finalize();
        field.getLinearForm().AddDomainIntegrator(new fem::DomainLFIntegrator(source));
        field.getLinearForm().Assemble();
        fem::Array<int> boundary(space.GetMesh()->bdr_attributes.Max());
        boundary = 1;
        space.GetEssentialTrueDofs(boundary, essential);
        variable.getGridFunction() = 0.0;
    }
    WeakFormManager manager;
    GfVariable variable;
    fem::FunctionCoefficient source;
    fem::Array<int> essential;
};

} // namespace

int main(int argc, char** argv) {
    int n = 29, reps = 3;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 3;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--reps R] [--tiny]\n";
            return 2;
        }
    }
    if (n < 1 || reps < 1) {
        std::cerr << "N and R must be positive\n";
        return 2;
    }
    const Machine machine(false, Verbosity::ERROR);
    ostrel::Numerics::ensureHypreRuntime(); // MPI start-up is not part of any figure

    namespace fs = std::filesystem;
    const fs::path file = fs::temp_directory_path() / ("ostrel-amg-mumps-" + std::to_string(::getpid()) + ".mesh");
    fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON).Save(file.string());
    auto simulation = std::make_shared<Simulation>("AMG and MUMPS benchmark");
    simulation->getDomain()->loadMesh(file.string(), MeshOrdering::NONE);
    fs::remove(file);
    fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
    const fem::H1_FECollection collection(2, 3);
    fem::FiniteElementSpace space(&mesh, &collection);
    fem::FunctionCoefficient exactCoefficient(exact);

    double amgBest = 1e300, mumpsBest = 1e300, amgError = 0.0, mumpsError = 0.0, difference = 0.0;
    for (int r = 0; r < reps; ++r) {
        System amg(space);
        SolverAmg::Settings settings;
        settings.name = "Benchmark";
        settings.relativeTolerance = 1e-10;
        settings.maxIterations = 500;
        auto start = Clock::now();
        const bool converged = SolverAmg::solve(amg.manager, amg.variable, amg.essential, settings);
        amgBest = std::min(amgBest, std::chrono::duration<double>(Clock::now() - start).count());
        if (!converged) {
            std::cerr << "the AMG solve did not converge\n";
            return 1;
        }

        System direct(space);
        start = Clock::now();
        SolverMumps::solve(direct.manager, direct.variable, direct.essential);
        mumpsBest = std::min(mumpsBest, std::chrono::duration<double>(Clock::now() - start).count());

        amgError = amg.variable.getGridFunction().ComputeL2Error(exactCoefficient);
        mumpsError = direct.variable.getGridFunction().ComputeL2Error(exactCoefficient);
        fem::Vector delta(amg.variable.getGridFunction());
        delta -= direct.variable.getGridFunction();
        difference = delta.Normlinf();
    }
    std::printf("{\"bench\": \"amg_vs_mumps_poisson\", \"unknowns\": %d, \"tetrahedra\": %d, \"amg_s\": %.4f, "
                "\"mumps_s\": %.4f, \"mumps_over_amg\": %.3f, \"amg_l2_error\": %.3e, \"mumps_l2_error\": %.3e, "
                "\"max_difference\": %.3e}\n",
                space.GetTrueVSize(), mesh.GetNE(), amgBest, mumpsBest, mumpsBest / amgBest, amgError, mumpsError,
                difference);
    return difference < 1e-6 ? 0 : 1;
}
