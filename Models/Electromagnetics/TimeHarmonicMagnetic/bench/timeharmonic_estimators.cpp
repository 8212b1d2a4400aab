// The time-harmonic magnetic model's two error estimates on the rod (a slice of a copper cylinder of radius
// 10 mm in the axial field H0 = 1000 A/m at 50 Hz, formulation A) next to one solve of the same system, in
// one run:
//   - ours: the residual indicator (face jumps, eddy-current and curl(ν curl A) interior residual) and the
//     Zienkiewicz-Zhu recovery estimate of the solved potential, each at 1 and at 8 threads;
//   - reference: the model's solve of the same system (its complex assembly and the flexible GMRES under
//     the block AMS-PCG preconditioner, relative tolerance 1e-6), at the same two thread counts.
// Goal: residual + recovery estimation at most 25 % of the solve at each thread count. Best of R repeats; one
// JSON object per line (each stage, then the summary with the ratios, the estimates and the load average of
// the machine, which shares its cores: compare only figures of one run).
//
//   ostrel_bench_timeharmonic_estimators [--h H] [--order P] [--reps R] [--tiny]
//
// Default H = 0.0002 m, P = 1 (about 5e5 Nédélec dofs per part), R = 5; --tiny: H = 0.004, R = 1.
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Models/Electromagnetics/Common/bench/MagneticBenchSupport.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticGeneralMaterial.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace ostrel::Electromagnetics::TimeHarmonicMagnetic;

constexpr char const* benchName = "timeharmonic_estimators";

void stage(char const* who, char const* name, int unknowns, double s, int iterations = -1) {
    ostrel::bench::printStage(benchName, "unknowns_per_part", who, name, unknowns, s, iterations);
}

/// The rod model set up on a mesh: copper, the applied tangential field on the mantle, the field normal to
/// the end faces.
struct RodCase {
    RodCase(std::string const& path, int order) {
        simulation = std::make_shared<Simulation>("timeharmonic estimators bench");
        Logger::setLogLevel(Verbosity::WARNING);
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        model = std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), order,
                                                            Formulation::A);
        model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
            "copper", Marker(Where::Volume, true),
            std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7), true));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            "applied", Marker(Where::Boundary, {1}), std::make_shared<CffConstantVector>(0.0, 0.0, 1000.0),
            std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
        model->addCondition(
            std::make_shared<NormalMagneticFieldBoundaryCondition>("ends", Marker(Where::Boundary, {2, 3})));
        model->getSolver().setRelativeTolerance(1e-6);
        simulation->setRunner(std::make_shared<SteadyRunner>(1u));
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
    }
    ~RodCase() {
        model.reset();
        simulation.reset();
    }
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagneticModel> model;
};

bool readNumber(char const* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(value);
}

} // namespace

int main(int argc, char** argv) {
    double h = 0.0002;
    int order = 1, reps = 5;
    for (int i = 1; i < argc; ++i) {
        double value = 0.0;
        if (!std::strcmp(argv[i], "--tiny")) {
            h = 0.004;
            reps = 1;
        } else if (i + 1 < argc && !std::strcmp(argv[i], "--h") && readNumber(argv[i + 1], value)) {
            h = value;
            ++i;
        } else if (i + 1 < argc && !std::strcmp(argv[i], "--order") && readNumber(argv[i + 1], value) &&
                   value == std::floor(value) && value >= 1 && value <= 4) {
            order = static_cast<int>(value);
            ++i;
        } else if (i + 1 < argc && !std::strcmp(argv[i], "--reps") && readNumber(argv[i + 1], value) &&
                   value == std::floor(value) && value >= 1 && value <= 1000) {
            reps = static_cast<int>(value);
            ++i;
        } else {
            std::cerr << "usage: " << argv[0] << " [--h H] [--order P (1-4)] [--reps R (1-1000)] [--tiny]\n";
            return 2;
        }
    }
    if (!(h >= 1e-5 && h <= 0.01)) {
        std::cerr << "H must lie in [1e-5, 0.01] m\n";
        return 2;
    }
    std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
    Machine const machine(false, Verbosity::ERROR);
    ostrel::Numerics::ensureHypreRuntime();

    auto const folder = std::filesystem::temp_directory_path() /
                        ("ostrel-thm-estimators-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string const path = ostrel::bench::rodSliceMesh(folder, h, 1, benchName);

    int const threadsBefore = omp_get_max_threads();
    int const threadCounts[2] = {1, 8};
    double bestSolve[2] = {1e300, 1e300}, bestResidual[2] = {1e300, 1e300}, bestRecovery[2] = {1e300, 1e300};
    double residualValue = -1.0, recoveryValue = -1.0;
    int n = 0, iterations = -1;
    bool consistent = true;
    for (int r = 0; r < reps; ++r)
        for (int k = 0; k < 2; ++k) {
            // The solve and the estimates at the same thread count, on a model set up afresh.
            omp_set_num_threads(threadCounts[k]);
            RodCase c(path, order);
            TimeHarmonicMagneticModel& model = *c.model;
            n = model.getFeSpace()->GetTrueVSize();
            std::optional<double> change;
            bestSolve[k] = std::min(bestSolve[k], ostrel::bench::seconds([&] { change = model.solve(); }));
            iterations = model.getSolver().getLastIterationCount();
            TimeHarmonicMagneticRefinement const& refinement = model.getRefinement();
            double residual = 0.0, recovery = 0.0;
            bestResidual[k] = std::min(bestResidual[k], ostrel::bench::seconds([&] {
                                           residual = refinement.computeResidualErrorIndicator();
                                       }));
            bestRecovery[k] =
                std::min(bestRecovery[k],
                         ostrel::bench::seconds([&] { recovery = refinement.computeErrorEstimate(); }));
            // Every thread count gives the same figures (the solves agree to their tolerance only, so the
            // estimates of one solve are compared: both thread counts on the last model).
            if (k == 1) {
                omp_set_num_threads(threadCounts[0]);
                if (refinement.computeResidualErrorIndicator() != residual ||
                    refinement.computeErrorEstimate() != recovery)
                    consistent = false;
            }
            residualValue = residual;
            recoveryValue = recovery;
        }
    omp_set_num_threads(threadsBefore);
    for (int k = 0; k < 2; ++k) {
        std::string const solve = "assembly_and_fgmres_solve_" + std::to_string(threadCounts[k]) + "_threads";
        std::string const residual = "residual_indicator_" + std::to_string(threadCounts[k]) + "_threads";
        std::string const recovery = "recovery_estimate_" + std::to_string(threadCounts[k]) + "_threads";
        stage("reference", solve.c_str(), n, bestSolve[k], iterations);
        stage("ostrel", residual.c_str(), n, bestResidual[k]);
        stage("ostrel", recovery.c_str(), n, bestRecovery[k]);
    }
    double const ratio1 = (bestResidual[0] + bestRecovery[0]) / bestSolve[0];
    double const ratio8 = (bestResidual[1] + bestRecovery[1]) / bestSolve[1];
    std::printf("{\"bench\": \"%s\", \"order\": %d, \"unknowns_per_part\": %d, \"reps\": %d, "
                "\"solve_1_thread_s\": %.4f, \"solve_8_threads_s\": %.4f, \"estimation_1_thread_s\": %.4f, "
                "\"estimation_8_threads_s\": %.4f, \"estimation_over_solve_1_thread\": %.4f, "
                "\"estimation_over_solve_8_threads\": %.4f, \"goal_estimation_over_solve\": 0.25, "
                "\"residual_indicator\": %.6e, \"recovery_estimate\": %.6e, \"same_for_all_threads\": %s, "
                "\"load_average\": %.2f}\n",
                benchName, order, n, reps, bestSolve[0], bestSolve[1], bestResidual[0] + bestRecovery[0],
                bestResidual[1] + bestRecovery[1], ratio1, ratio8, residualValue, recoveryValue,
                consistent ? "true" : "false", ostrel::bench::loadAverage());
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    bool const sound = consistent && iterations > 0 && residualValue > 0.0 && recoveryValue > 0.0 &&
                       std::isfinite(residualValue) && std::isfinite(recoveryValue);
    if (!sound)
        std::fprintf(stderr, "%s: the estimates are not positive, finite and thread-independent\n",
                     benchName);
    return sound ? 0 : 1;
}
