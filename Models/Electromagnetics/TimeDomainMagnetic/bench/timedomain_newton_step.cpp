// One backward-Euler Newton step of the transient magnetic model (formulation A, Nédélec order 1) next to
// HYPRE's own AMS-preconditioned conjugate gradients on the same matrix and right-hand side, in one run.
// The case: a unit cube of N³ hexahedra, iron (μr = 1000) for x < ½ and copper (σ = 5.8·10⁷ S/m, eddy
// currents) for x > ½, a tangential field H0 ẑ on the faces x = 0 and x = 1, flux walls (n × A = 0) on
// y = 0 and y = 1, Δt = 1 ms, from A = 0.
//   - ours, stage by stage: the field's residual assembly; the model's block (block_build) and its parts
//     (block_*: the conditions, the matrix-free assembly of the Jacobian and its own parts, the formation
//     with the essential dofs, the build of the auxiliary-space preconditioner); HYPRE's AMS set-up;
//     conjugate gradients under that AMS (cg_iterations) and their parts (cg_ams_cycles: HYPRE's cycles,
//     cg_operator: the matrix's products, cg_vector_work: the rest); the recovery of the correction; then
//     the block of a later Newton step, where the geometry-cached AMS is only handed the new matrix, with
//     its parts (second_block_*), and the whole later step (assembly, that block, the solve with HYPRE's
//     set-up of the cached AMS, the recovery), each the best of the second and third steps;
//   - reference: HYPRE's PCG with HYPRE's AMS (discrete gradient and vertex coordinates, one cycle per
//     application) through its C interface, on the matrix and right-hand side of our block, from the same
//     initial guess, to the same relative tolerance.
// Best of R repeats on each thread count in turn; one JSON object per line, the last one with the steps of
// every thread count side by side (a small problem must be no slower on many threads than on one).
//
//   ostrel_bench_timedomain_newton_step [--n N] [--reps R] [--threads T1,T2,...] [--tiny] [--profile]
//
// --threads: the OpenMP thread counts, by default 1 and the process's maximum. --profile: the timing tree
// of the whole run (every thread count together) at the end, for finding where a stage's time goes.
// Default N = 69 (about 10⁶ edges), R = 2; --tiny: N = 3, R = 1.
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Models/Electromagnetics/Common/bench/MagneticBenchSupport.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Hypre/bench/HypreReference.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;

using ostrel::bench::seconds;
using Fixed = ostrel::bench::FixedPreconditioner;

void stage(char const* who, char const* name, int unknowns, double s, int iterations = -1) {
    ostrel::bench::printStage("timedomain_newton_step", "unknowns", who, name, unknowns, s, iterations);
}

constexpr double relativeTolerance = 1e-6;

struct Case {
    explicit Case(std::string const& path) {
        simulation = std::make_shared<Simulation>("timedomain bench");
        Logger::setLogLevel(Verbosity::WARNING);
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                          Formulation::A);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "iron", Marker(Where::Volume, {1}),
            std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1000.0), nullptr, nullptr, false));
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "copper", Marker(Where::Volume, {2}),
            std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7), nullptr, true));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            TangentialMagneticFieldBoundaryCondition::Constant("H0", Marker(Where::Boundary, {3, 5}), 0.0,
                                                               0.0, 1000.0)));
        model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, {2, 4})));
        model->getSolver().setRelativeTolerance(relativeTolerance);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1e-3, 1u));
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
    }
    ~Case() {
        model.reset();
        simulation.reset();
        // The matrix-free assembly keeps what it made for a space (geometry records, patterns, values)
        // in a process-wide cache that outlives the space: dropped here, so that every repeat starts
        // from nothing and the process holds one case at a time.
        ostrel::Core::WeakForms::FastIntegrators::clearCache();
    }
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

/// Best of the repeats of every stage on one thread count.
struct Figures {
    double residual = 1e300, block = 1e300, amsSetup = 1e300, solve = 1e300, recover = 1e300,
           cachedBlock = 1e300, secondStep = 1e300, reference = 1e300;
    int oursIterations = -1, referenceIterations = -1, unknowns = 0;
    double oursCorrection = -1.0;
    /// The parts of the block (the model's own stages) and of the iterations (AMS cycles, the matrix's
    /// products, the rest: the solver's vector work), best of the repeats each.
    std::vector<std::pair<std::string, double>> parts;
    void keepPart(std::string const& name, double value) {
        for (auto& [partName, best] : parts)
            if (partName == name) {
                best = std::min(best, value);
                return;
            }
        parts.emplace_back(name, value);
    }
};

/// An operator (or preconditioner) under a Krylov solver whose applications are timed.
class Timed : public fem::Solver {
public:
    explicit Timed(fem::Operator const& inner) : fem::Solver(inner.Height(), inner.Width()), inner(inner) {}
    void Mult(fem::Vector const& x, fem::Vector& y) const override {
        total += seconds([&] { inner.Mult(x, y); });
    }
    void SetOperator(fem::Operator const&) override {}
    mutable double total = 0.0;

private:
    fem::Operator const& inner; // not owned
};

Figures run(std::string const& path, int reps) {
    Figures best;
    auto keep = [](double& slot, double value) { slot = std::min(slot, value); };
    for (int r = 0; r < reps; ++r) {
        Case c(path);
        TimeDomainMagneticModel& model = *c.model;
        WeakFormField& field = model.getWeakFormManager().getField(0);
        fem::GridFunction& A = model.getMagneticVectorPotential().getGridFunction();
        fem::GridFunction& previous = model.getMagneticVectorPotentialOld().getGridFunction();
        field.setSkipBilinearFormAssembly(model.useFastAssembly());

        keep(best.residual, seconds([&] { field.assembleAndFinalize(A, previous); }));
        std::vector<BlockInfo> const infos = model.getBlockInfos();
        int const unknowns = infos.front().size;
        best.unknowns = unknowns;
        fem::Array<int> offsets({0, unknowns});
        BlockSystem system(offsets, infos);
        BlockSystemView const view(system);
        std::shared_ptr<BlockSubMatrix> sub;
        {
            fem::StageTimes stages;
            keep(best.block, seconds([&] { sub = model.setSubMatrices(view, {0}).front(); }));
            for (auto const& part : stages.Stages())
                best.keepPart("block_" + part.name, part.wall);
        }

        // The reference's copies of the right-hand side and initial guess, taken before ours solves.
        auto const& matrix = dynamic_cast<fem::HypreParMatrix const&>(*sub->op);
        fem::HypreParVector hb(unknowns), hx(unknowns);
        hb = system.getRHS().GetBlock(0);
        hx = system.getSolution().GetBlock(0);

        auto solve = [&](BlockSubMatrix& block, BlockSystem& s, Timed* op, Timed* cycle) {
            fem::CGSolver cg;
            Fixed preconditioner(*block.preconditioner);
            cg.SetOperator(op ? static_cast<fem::Operator const&>(*op) : *block.op);
            cg.SetPreconditioner(cycle ? static_cast<fem::Solver&>(*cycle) : preconditioner);
            cg.SetRelTol(relativeTolerance);
            cg.SetAbsTol(0.0);
            cg.SetMaxIter(500);
            cg.iterative_mode = true;
            cg.Mult(s.getRHS().GetBlock(0), s.getSolution().GetBlock(0));
            return cg.GetNumIterations();
        };
        // HYPRE's AMS set-up, which would otherwise run at the first application inside the iterations.
        if (auto* hypre = dynamic_cast<fem::HypreSolver*>(sub->preconditioner.get())) {
            fem::HypreParVector setupB(unknowns), setupX(unknowns);
            setupB = 0.0;
            setupX = 0.0;
            keep(best.amsSetup, seconds([&] { hypre->Setup(setupB, setupX); }));
        } else {
            keep(best.amsSetup, 0.0);
        }
        {
            Timed op(*sub->op), cycle(*sub->preconditioner);
            double const iterations =
                seconds([&] { best.oursIterations = solve(*sub, system, &op, &cycle); });
            keep(best.solve, iterations);
            best.keepPart("cg_ams_cycles", cycle.total);
            best.keepPart("cg_operator", op.total);
            best.keepPart("cg_vector_work", iterations - cycle.total - op.total);
        }
        keep(best.recover, seconds([&] {
                 auto const [change, size] = model.recover(system.getSolution(), {0}, 1.0);
                 best.oursCorrection = std::sqrt(change / std::max(size, 1e-300));
             }));
        field.update();

        // Later Newton steps as a transient run takes them: the cached auxiliary-space set-up is only
        // handed the new matrix (HYPRE sets it up again at its first application, inside the solve). Two of
        // them, the second and third steps, the best of both: the assembly's patterns for a non-zero
        // potential are made in the second one, once per run.
        for (int later = 0; later < 2; ++later) {
            double cachedBlock = 0.0;
            keep(best.secondStep, seconds([&] {
                     field.assembleAndFinalize(A, previous);
                     BlockSystem second(offsets, infos);
                     BlockSystemView const secondView(second);
                     std::shared_ptr<BlockSubMatrix> secondSub;
                     fem::StageTimes stages;
                     cachedBlock = seconds([&] { secondSub = model.setSubMatrices(secondView, {0}).front(); });
                     for (auto const& part : stages.Stages())
                         best.keepPart("second_block_" + part.name, part.wall);
                     solve(*secondSub, second, nullptr, nullptr);
                     model.recover(second.getSolution(), {0}, 1.0);
                     field.update();
                 }));
            keep(best.cachedBlock, cachedBlock);
        }

        // Reference: HYPRE's AMS from the discrete gradient and the vertex coordinates of the same mesh.
        fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
        fem::FiniteElementSpace& nd = model.getFeSpace();
        fem::H1_FECollection h1Collection(1, 3);
        fem::FiniteElementSpace h1(&mesh, &h1Collection);
        keep(best.reference, seconds([&] {
                 auto const gradient = ostrel::ams_detail::assembleDiscrete(h1, nd, true, false);
                 auto const G = ostrel::ams_detail::assembleHypre(&gradient->SpMat(), nd, h1);
                 auto const coordinates = ostrel::bench::vertexCoordinates(mesh);
                 best.referenceIterations =
                     ostrel::bench::hyprePcgAms(matrix, *G, coordinates.data(), hb, hx, relativeTolerance, 500);
             }));
    }
    return best;
}

/// "1,6,8" -> {1, 6, 8}; throws on anything but positive whole numbers.
std::vector<int> threadCounts(std::string const& text) {
    std::vector<int> counts;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t const comma = std::min(text.find(',', at), text.size());
        std::string const item = text.substr(at, comma - at);
        char* end = nullptr;
        long const value = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || value < 1 || value > 1024)
            throw std::invalid_argument("--threads wants positive thread counts separated by commas, got '" +
                                        text + "'");
        counts.push_back(static_cast<int>(value));
        at = comma + 1;
    }
    return counts;
}

} // namespace

int main(int argc, char** argv) {
    int n = 69, reps = 2;
    bool profile = false;
    std::string threadsText = "1," + std::to_string(omp_get_max_threads());
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 3;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--profile")) {
            profile = true;
        } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threadsText = argv[++i];
        } else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--reps R] [--threads T1,T2,...] [--tiny] [--profile]\n";
            return 2;
        }
    }
    if (n < 2 || reps < 1) {
        std::cerr << "N must be at least 2 and R positive\n";
        return 2;
    }
    std::vector<int> counts;
    try {
        counts = threadCounts(threadsText);
    } catch (std::exception const& error) {
        std::cerr << error.what() << '\n';
        return 2;
    }
    std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
    Machine const machine(false, Verbosity::ERROR);
    ostrel::Numerics::ensureHypreRuntime();
    // The matrix-free assembly makes its element chunks once per process, one per thread the process
    // may use: made now, before any thread count of the run is set.
    ostrel::Core::WeakForms::FastIntegrators::ensureInitialized();

    auto const folder =
        std::filesystem::temp_directory_path() / ("ostrel-timedomain-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string const path = (folder / "cube.mesh").string();
    {
        fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::HEXAHEDRON, 1.0, 1.0, 1.0, false);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::Vector centre;
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
        }
        mesh.SetAttributes();
        mesh.Save(path);
    }

    bool ok = true;
    std::string steps;
    Figures first;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        omp_set_num_threads(counts[k]);
        double const loadBefore = ostrel::bench::loadAverage();
        Figures const f = run(path, reps);
        if (k == 0) first = f;
        int const unknowns = f.unknowns;
        std::printf("{\"bench\": \"timedomain_newton_step\", \"threads\": %d, \"load\": %.2f}\n", counts[k],
                    loadBefore);
        stage("ostrel", "residual_assembly", unknowns, f.residual);
        stage("ostrel", "block_build", unknowns, f.block);
        for (auto const& [name, value] : f.parts)
            if (name.rfind("block_", 0) == 0) stage("ostrel", name.c_str(), unknowns, value);
        stage("ostrel", "ams_setup", unknowns, f.amsSetup);
        stage("ostrel", "cg_iterations", unknowns, f.solve, f.oursIterations);
        for (auto const& [name, value] : f.parts)
            if (name.rfind("cg_", 0) == 0) stage("ostrel", name.c_str(), unknowns, value);
        stage("ostrel", "recover", unknowns, f.recover);
        stage("ostrel", "block_build_cached_ams", unknowns, f.cachedBlock);
        for (auto const& [name, value] : f.parts)
            if (name.rfind("second_block_", 0) == 0) stage("ostrel", name.c_str(), unknowns, value);
        stage("ostrel", "second_step_cached_ams", unknowns, f.secondStep);
        stage("reference", "hypre_ams_pcg_with_setup", unknowns, f.reference, f.referenceIterations);
        double const oursSolve = f.block + f.amsSetup + f.solve;
        std::printf(
            "{\"bench\": \"timedomain_newton_step\", \"threads\": %d, \"unknowns\": %d, \"ours_step_s\": %.4f, "
            "\"ours_second_step_s\": %.4f, \"ours_block_and_cg_s\": %.4f, \"reference_ams_pcg_s\": %.4f, "
            "\"ours_over_reference\": %.4f, \"ours_iterations\": %d, \"reference_iterations\": %d, "
            "\"ours_correction\": %.3e}\n",
            counts[k], unknowns, f.residual + oursSolve + f.recover, f.secondStep, oursSolve,
            f.reference, oursSolve / f.reference, f.oursIterations, f.referenceIterations, f.oursCorrection);
        char entry[160];
        std::snprintf(entry, sizeof entry, "%s{\"threads\": %d, \"step_s\": %.4f, \"second_step_s\": %.4f}",
                      k == 0 ? "" : ", ", counts[k], f.residual + f.block + f.amsSetup + f.solve + f.recover,
                      f.secondStep);
        steps += entry;
        ok = ok && f.oursIterations > 0 && f.referenceIterations > 0 && f.oursCorrection > 0.0;
        // Every thread count solves the same problem: the same correction to the solver's tolerance (the
        // large vectors' dot products are summed per thread, so the last digits may differ).
        ok = ok && std::abs(f.oursCorrection - first.oursCorrection) <= 1e-4 * first.oursCorrection;
    }
    // The thread counts side by side, measured in this run: a step on many threads against one thread.
    std::printf("{\"bench\": \"timedomain_newton_step\", \"unknowns\": %d, \"load\": %.2f, \"steps\": [%s]}\n",
                first.unknowns, ostrel::bench::loadAverage(), steps.c_str());
    if (profile) PerformanceTracker::print();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return ok ? 0 : 1;
}
