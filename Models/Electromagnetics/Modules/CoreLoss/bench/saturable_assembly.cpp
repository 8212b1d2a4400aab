// Two costs of saturable iron in the time-harmonic magnetic model, each next to a reference measured in the
// same run:
//   - the complex assembly (the model's weak-form manager, assembleAndFinalize) on a box of n³ hexahedra
//     (3n(n + 1)² Nédélec dofs, about 5e5 at n = 55) of one iron material: the B-H curve under the
//     EFFECTIVE_HARMONIC rule (65 curve evaluations per point) and under NONE, next to a linear material
//     of the same mesh, each at 1 and at T threads; the potential is that of a uniform 1.5 T, on the knee
//     of the curve, so every point evaluates the curve;
//   - "Core Loss Density" of a Steinmetz material integrated over a box of m³ hexahedra (1e6 at m = 100)
//     through the volume report at 1 and at T threads, next to a plain serial loop over the same law
//     (ρ·k·f^α·|B|^β of the curl of the same potential) with the same rule.
// Best of R runs; one JSON object per line, the last with the ratios and the goals (EFFECTIVE_HARMONIC
// within 3× the linear assembly at T threads; the report at T threads at least 4× the serial loop).
//
//   ostrel_bench_saturable_assembly [--n N] [--m M] [--reps R] [--threads T] [--tiny]
//
// Defaults: n = 55, m = 100, R = 5, T = 8; --tiny: n = 4, m = 6, R = 1, T = 2.
#include "Core/Analysis/IntegralEvaluation.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Common/bench/MagneticBenchSupport.hpp"
#include "Models/Electromagnetics/Modules/CoreLoss/CoreLossModel.hpp"
#include "Models/Electromagnetics/Modules/CoreLoss/SteinmetzModelMaterial.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/MagneticPermeabilityMethodNonlinearIsotropic.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/PropertyMethods.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticGeneralMaterial.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace ostrel::Electromagnetics;
using Nonlinear = TimeHarmonicMagnetic::MagneticPermeabilityMethodNonlinearIsotropic;
using ostrel::bench::seconds;

constexpr double benchFrequency = 50.0;
constexpr double benchFlux = 1.5;
constexpr double steinmetzK = 0.01, steinmetzAlpha = 1.4, steinmetzBeta = 1.9, steinmetzRho = 7650.0;

std::vector<double> const curveH = {0.0, 100.0, 200.0, 500.0, 1000.0, 5000.0, 20000.0, 60000.0};
std::vector<double> const curveB = {0.0, 0.6, 1.0, 1.35, 1.5, 1.7, 1.8, 1.9};

enum class Law { Linear, None, EffectiveHarmonic };

char const* lawName(Law law) {
    switch (law) {
    case Law::Linear:
        return "linear";
    case Law::None:
        return "bh_none";
    case Law::EffectiveHarmonic:
        return "bh_effective_harmonic";
    }
    return "?";
}

std::string boxMesh(std::filesystem::path const& folder, int n) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::HEXAHEDRON, 0.1, 0.1, 0.1, false);
    std::string const path = (folder / ("box" + std::to_string(n) + ".mesh")).string();
    mesh.Save(path);
    return path;
}

/// A simulation with the time-harmonic model of one material on the box, initialised, A = (0, 0, B·y).
struct Case {
    Case(std::string const& path, Law law, bool coreLoss) {
        simulation = std::make_shared<Simulation>("saturable bench");
        Logger::setLogLevel(Verbosity::WARNING);
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        model = std::make_shared<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(
            benchFrequency, Marker(Where::Volume, true), 1, Common::Formulation::A);
        std::shared_ptr<Common::ComplexMagneticPermeabilityPropertyTrait> permeability;
        if (law == Law::Linear)
            permeability =
                std::make_shared<TimeHarmonicMagnetic::MagneticPermeabilityPropertyMethodConstant>(1000.0);
        else
            permeability = std::make_shared<Nonlinear>(curveH, curveB,
                                                       law == Law::None
                                                           ? Nonlinear::AveragingMethod::NONE
                                                           : Nonlinear::AveragingMethod::EFFECTIVE_HARMONIC);
        model->addMaterial(std::make_shared<TimeHarmonicMagnetic::TimeHarmonicMagneticGeneralMaterial>(
            "iron", Marker(Where::Volume, true), permeability,
            std::make_shared<TimeHarmonicMagnetic::ElectricConductivityPropertyMethodConstant>(2e6), true));
        simulation->setRunner(std::make_shared<SteadyRunner>(1u));
        simulation->getModelManager()->addModel(model);
        if (coreLoss) {
            auto core = std::make_shared<CoreLoss::CoreLossModel>();
            core->addMaterial(std::make_shared<CoreLoss::SteinmetzModelMaterial>(
                "iron", Marker(Where::Volume, true), steinmetzK, steinmetzAlpha, steinmetzBeta,
                steinmetzRho));
            simulation->getModelManager()->addModel(core);
        }
        simulation->getModelManager()->initialize();
        fem::VectorFunctionCoefficient potential(3, [](fem::Vector const& x, fem::Vector& v) {
            v.SetSize(3);
            v(0) = v(1) = 0.0;
            v(2) = benchFlux * x(1);
        });
        potential_ = &model->getMagneticVectorPotential()->getGridFunction();
        potential_->real().ProjectCoefficient(potential);
        potential_->imag() = 0.0;
    }
    ~Case() {
        model.reset();
        simulation.reset();
    }
    fem::ComplexGridFunction& potential() { return *potential_; }

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagnetic::TimeHarmonicMagneticModel> model;
    fem::ComplexGridFunction* potential_ = nullptr;
};

/// ∫ ρ·k·f^α·|B|^β over the mesh, one element after the other, B the curl of the real potential, with the
/// volume report's rule (the element's weight order plus 5 for an engine that states no order).
double serialCoreLoss(fem::GridFunction const& A) {
    fem::Mesh& mesh = *A.FESpace()->GetMesh();
    double const scale = steinmetzRho * steinmetzK * std::pow(benchFrequency, steinmetzAlpha);
    double sum = 0.0;
    fem::Vector curl(3);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), T->OrderW() + 5);
        // The element's sum first, as the report forms it: one running sum over the 2.7e7 points of the
        // default size drifts by several 1e-10 from the exact sum.
        double cell = 0.0;
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            A.GetCurl(*T, curl);
            cell += ip.weight * T->Weight() * scale * std::pow(curl.Norml2(), steinmetzBeta);
        }
        sum += cell;
    }
    return sum;
}

/// The process's CPU seconds so far (all threads): over a timed run, CPU seconds / wall seconds is the
/// number of cores the run actually had, which a loaded machine can hold far below the threads asked.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

/// Keeps the shortest of the runs in best, and in cores the cores that run had.
void timeRun(std::function<void()> const& action, double& best, double& cores) {
    double const cpu = cpuSeconds();
    double const wall = seconds(action);
    if (wall < best) {
        best = wall;
        cores = (cpuSeconds() - cpu) / wall;
    }
}

void line(char const* stage, char const* who, int size, int threads, double s, double cores,
          double value = 0.0) {
    std::printf("{\"bench\": \"saturable_assembly\", \"stage\": \"%s\", \"who\": \"%s\", \"size\": %d, "
                "\"threads\": %d, \"seconds\": %.6f, \"cores_used\": %.2f, \"value\": %.10g}\n",
                stage, who, size, threads, s, cores, value);
    std::fflush(stdout);
}

int positive(char const* option, char const* text) {
    char* end = nullptr;
    long const value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 100000) {
        std::cerr << option << " '" << text << "' is out of range\n";
        std::exit(2);
    }
    return static_cast<int>(value);
}

} // namespace

int main(int argc, char** argv) {
    int n = 55, m = 100, reps = 5, threads = 8;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 4;
            m = 6;
            reps = 1;
            threads = 2;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = positive("--n", argv[++i]);
        } else if (!std::strcmp(argv[i], "--m") && i + 1 < argc) {
            m = positive("--m", argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = positive("--reps", argv[++i]);
        } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = positive("--threads", argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--m M] [--reps R] [--threads T] [--tiny]\n";
            return 2;
        }
    }
    std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
    Machine const machine(false, Verbosity::ERROR);
    int const available = omp_get_max_threads();
    auto const folder =
        std::filesystem::temp_directory_path() / ("ostrel-saturable-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);

    // Assembly: best of R per law and thread count.
    std::string const assemblyMesh = boxMesh(folder, n);
    double best[3][2] = {{1e300, 1e300}, {1e300, 1e300}, {1e300, 1e300}};
    int dofs = 0;
    for (Law law : {Law::Linear, Law::None, Law::EffectiveHarmonic}) {
        Case c(assemblyMesh, law, false);
        dofs = c.model->numberOfDofs();
        WeakFormManagerComplex& manager = c.model->getWeakFormManager();
        for (int t = 0; t < 2; ++t) {
            omp_set_num_threads(t == 0 ? 1 : threads);
            double cores = 0.0;
            for (int r = 0; r < reps; ++r)
                timeRun([&] { manager.assembleAndFinalize(c.potential()); }, best[static_cast<int>(law)][t],
                        cores);
            line("complex_assembly", lawName(law), dofs, t == 0 ? 1 : threads, best[static_cast<int>(law)][t],
                 cores);
        }
    }

    // The core-loss integral: the report at 1 and T threads, and the serial loop.
    std::string const lossMesh = boxMesh(folder, m);
    double report[2] = {1e300, 1e300}, loop = 1e300, reported = 0.0, looped = 0.0;
    {
        Case c(lossMesh, Law::Linear, true);
        Marker const everywhere(Where::Volume, true);
        for (int t = 0; t < 2; ++t) {
            omp_set_num_threads(t == 0 ? 1 : threads);
            double cores = 0.0;
            for (int r = 0; r < reps; ++r)
                timeRun(
                    [&] {
                        reported = evaluate_volume_report(everywhere, "Core Loss Density", false).Scalar();
                    },
                    report[t], cores);
            line("core_loss_integral", "volume_report", m * m * m, t == 0 ? 1 : threads, report[t], cores,
                 reported);
        }
        omp_set_num_threads(1);
        double cores = 0.0;
        for (int r = 0; r < reps; ++r)
            timeRun([&] { looped = serialCoreLoss(c.potential().real()); }, loop, cores);
        line("core_loss_integral", "serial_loop", m * m * m, 1, loop, cores, looped);
    }
    omp_set_num_threads(available);
    std::filesystem::remove_all(folder);

    double load = -1.0;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = -1.0;
        std::fclose(file);
    }
    double const harmonicOverLinear = best[2][1] / best[0][1];
    double const reportSpeedup = loop / report[1];
    double const agreement = std::abs(reported - looped) / std::max(std::abs(looped), 1e-300);
    std::printf("{\"bench\": \"saturable_assembly\", \"summary\": true, \"dofs\": %d, \"elements\": %d, "
                "\"threads\": %d, \"effective_harmonic_over_linear\": %.3f, \"none_over_linear\": %.3f, "
                "\"effective_harmonic_goal\": 3.0, \"report_speedup_over_serial_loop\": %.3f, "
                "\"report_speedup_goal\": 4.0, \"report_vs_loop_relative_difference\": %.3g, "
                "\"load_average\": %.2f}\n",
                dofs, m * m * m, threads, harmonicOverLinear, best[1][1] / best[0][1], reportSpeedup,
                agreement, load);
    // The two integrals evaluate the same law with the same rule: they must agree.
    return agreement < 1e-10 ? 0 : 1;
}
