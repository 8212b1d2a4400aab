// The structural model's cantilever (1 × 0.1 × 0.1 m, E = 2e11 Pa, ν = 0.3, clamped root, 1e5 Pa
// traction on the tip face), P2 on tetrahedra, in one run:
//   - the model's stiffness assembly (its elasticity form, on the matrix-free path where that is built)
//     next to the library's ElasticityIntegrator assembled by a plain library form on the same space;
//   - AMG-preconditioned conjugate gradients (relative tolerance 1e-8) with the AMG's elasticity options
//     (nodal coarsening, rigid-body rotations, l1 Gauss-Seidel, a coarsest level solved directly) and
//     without them (Chebyshev smoothing): iterations and time (setup and solve);
//   - on a smaller cantilever, the model's AMG driver next to the direct driver (MUMPS) on one system.
// Best of the repeats; the figures are one JSON line.
//
//   ostrel_bench_cantilever_elasticity [--k K] [--kd KD] [--reps R] [--tiny] [--assembly-only]
//
// --assembly-only: the two assemblies and the forming of the system (the clamp eliminated, HYPRE's
// matrix made) alone, no solves.
// K: cells across the section (10 K along the beam, each cube cut into six tetrahedra; default 16,
// about 1e6 unknowns); KD: the same for the direct comparison (default 9, about 2e5 unknowns);
// --tiny: K = KD = 1.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Structural/StructuralModel.hpp"
#include "Models/Structural/conditions/StructuralConditions.hpp"
#include "Models/Structural/materials/LinearElasticMaterial.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace ostrel::Models::Structural;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// A simulation holding the cantilever of k cells across, and the model on it, initialised.
struct Cantilever {
    explicit Cantilever(int k) {
        namespace fs = std::filesystem;
        fs::path const file =
            fs::temp_directory_path() / ("ostrel-cantilever-" + std::to_string(::getpid()) + ".mesh");
        fem::Mesh::MakeCartesian3D(10 * k, k, k, fem::Element::TETRAHEDRON, 1.0, 0.1, 0.1)
            .Save(file.string());
        simulation = std::make_shared<Simulation>("cantilever benchmark");
        simulation->getDomain()->loadMesh(file.string(), MeshOrdering::NONE);
        fs::remove(file);
        Marker const all(Where::Volume, true);
        model = std::make_shared<StructuralModel>(all, 2);
        model->addMaterial(std::make_shared<LinearElasticMaterial>("steel", all, 2e11, 0.3));
        model->addCondition(
            std::make_shared<FixedDisplacementBoundaryCondition>("root", Marker(Where::Boundary, {5})));
        model->addCondition(std::make_shared<TractionBoundaryCondition>(
            "tip", Marker(Where::Boundary, {3}), std::make_shared<CffConstantVector>(0.0, 0.0, -1e5)));
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
    }
    ~Cantilever() {
        model.reset();
        simulation.reset();
    }
    WeakFormField& field() const { return model->getWeakFormManager()->getField(0); }
    GfDisplacement& displacement() const { return const_cast<GfDisplacement&>(*model->getDisplacement()); }
    fem::Array<int> fixed() const {
        return ostrel::handle_constraints(model->getConditions(), displacement());
    }

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<StructuralModel> model;
};

struct PcgRun {
    int iterations = 0;
    double seconds = 1e300;
};

/// AMG-PCG on the formed system, the AMG with or without its elasticity options.
PcgRun pcg(fem::HypreParMatrix& A, fem::HypreParVector& B, int size, fem::FiniteElementSpace& space,
           bool elasticity) {
    auto const start = Clock::now();
    fem::HypreBoomerAMG amg(A);
    fem::CGSolver cg;
    cg.SetRelTol(1e-8);
    cg.SetMaxIter(5000);
    cg.SetOperator(A);
    cg.SetPreconditioner(amg);
    ostrel::HypreSettings settings;
    settings.relaxType = ostrel::HypreSettings::ChebyshevRelaxation;
    if (elasticity) settings.elasticitySpace = &space;
    settings.apply(amg);
    fem::Vector x(size);
    x = 0.0;
    cg.Mult(B, x);
    PcgRun run;
    run.seconds = seconds(start);
    run.iterations = cg.GetConverged() ? cg.GetNumIterations() : -1;
    return run;
}

} // namespace

int main(int argc, char** argv) {
    int k = 16, kd = 9, reps = 2;
    bool assemblyOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--assembly-only")) {
            assemblyOnly = true;
        } else if (!std::strcmp(argv[i], "--tiny")) {
            k = kd = 1;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--k") && i + 1 < argc) {
            k = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--kd") && i + 1 < argc) {
            kd = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--k K] [--kd KD] [--reps R] [--tiny] [--assembly-only]\n";
            return 2;
        }
    }
    if (k < 1 || kd < 1 || reps < 1) {
        std::cerr << "K, KD and R must be positive\n";
        return 2;
    }
    Machine const machine(false, Verbosity::ERROR);
    ostrel::Numerics::ensureHypreRuntime(); // MPI start-up is not part of any figure

    // The direct comparison first, on the smaller cantilever.
    double amgDriver = 1e300, mumpsDriver = 1e300, difference = 0.0;
    int directUnknowns = 0;
    if (!assemblyOnly) {
        Cantilever small(kd);
        directUnknowns = small.displacement().getSpace().GetTrueVSize();
        fem::Array<int> const fixed = small.fixed();
        for (int r = 0; r < reps; ++r) {
            small.field().assembleAndFinalize();
            SolverAmg::Settings settings;
            settings.name = "Structural Solver";
            settings.maxIterations = 600;
            settings.elasticity = true;
            settings.smoother = 2;
            small.displacement().getGridFunction() = 0.0;
            auto start = Clock::now();
            SolverAmg::solve(*small.model->getWeakFormManager(), small.displacement(), fixed, settings);
            amgDriver = std::min(amgDriver, seconds(start));
            fem::Vector const iterative(small.displacement().getGridFunction());
            small.displacement().getGridFunction() = 0.0;
            start = Clock::now();
            SolverMumps::solve(*small.model->getWeakFormManager(), small.displacement(), fixed);
            mumpsDriver = std::min(mumpsDriver, seconds(start));
            fem::Vector delta(small.displacement().getGridFunction());
            delta -= iterative;
            difference = delta.Normlinf() / std::max(iterative.Normlinf(), 1e-300);
            small.field().update();
        }
    }

    Cantilever big(k);
    fem::FiniteElementSpace& space = big.displacement().getSpace();
    double modelAssembly = 1e300, libraryAssembly = 1e300;
    for (int r = 0; r < reps; ++r) {
        big.field().update();
        auto start = Clock::now();
        big.field().assembleAndFinalize();
        modelAssembly = std::min(modelAssembly, seconds(start));

        fem::ConstantCoefficient lambda(lameLambda(2e11, 0.3)), mu(shearModulus(2e11, 0.3));
        fem::BilinearForm library(&space);
        library.AddDomainIntegrator(new fem::ElasticityIntegrator(lambda, mu));
        start = Clock::now();
        library.Assemble();
        library.Finalize();
        libraryAssembly = std::min(libraryAssembly, seconds(start));
    }

    fem::Array<int> const fixed = big.fixed();
    ostrel::SystemFormAndRecover system(big.field().getBilinearForm(), big.field().getLinearForm(),
                                        big.displacement().getGridFunction());
    auto const formStart = Clock::now();
    auto [A, X, B] = system.form(fixed);
    double const form = seconds(formStart);
    if (assemblyOnly) {
        std::printf("{\"bench\": \"cantilever_elasticity\", \"unknowns\": %d, \"tetrahedra\": %d, "
                    "\"threads\": %d, \"model_assembly_s\": %.4f, \"library_assembly_s\": %.4f, "
                    "\"form_s\": %.4f}\n",
                    space.GetTrueVSize(), space.GetMesh()->GetNE(), omp_get_max_threads(), modelAssembly,
                    libraryAssembly, form);
        return 0;
    }
    PcgRun withOptions, without;
    for (int r = 0; r < reps; ++r) {
        PcgRun const a = pcg(A, B, X.Size(), space, true);
        PcgRun const b = pcg(A, B, X.Size(), space, false);
        if (a.seconds < withOptions.seconds) withOptions = a;
        if (b.seconds < without.seconds) without = b;
    }
    std::printf("{\"bench\": \"cantilever_elasticity\", \"unknowns\": %d, \"tetrahedra\": %d, "
                "\"model_assembly_s\": %.4f, \"library_assembly_s\": %.4f, "
                "\"pcg_elasticity_iterations\": %d, \"pcg_elasticity_s\": %.4f, "
                "\"pcg_scalar_iterations\": %d, \"pcg_scalar_s\": %.4f, "
                "\"direct_unknowns\": %d, \"amg_driver_s\": %.4f, \"mumps_driver_s\": %.4f, "
                "\"relative_difference\": %.3e, \"form_s\": %.4f}\n",
                space.GetTrueVSize(), space.GetMesh()->GetNE(), modelAssembly, libraryAssembly,
                withOptions.iterations, withOptions.seconds, without.iterations, without.seconds,
                directUnknowns, amgDriver, mumpsDriver, difference, form);
    return withOptions.iterations > 0 && without.iterations > 0 ? 0 : 1;
}
