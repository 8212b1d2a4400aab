// The coil preparation stage by stage next to one AMG-preconditioned CG Poisson solve of the same space in
// the same run, and one backward-Euler step of the transient magnetic model with and without a
// voltage-driven stranded coil.
//
// The case: a unit cube of N³ cubes cut into six tetrahedra; four coils that do not touch, open and
// closed, solid and stranded: a stranded open bar (0.4 < y, z < 0.6, terminals on x = 0 and x = 1), a solid
// open bar driven by a voltage (0.1 < y < 0.3, 0.4 < z < 0.6), a stranded closed square loop (0.7 < z < 0.9,
// 0.2 < max(|x − ½|, |y − ½|) < 0.4) and a solid open bar driven by a current (0.7 < y < 0.9, 0.4 < z < 0.6;
// solid coils are open); air elsewhere; flux walls on the whole boundary.
//   - preparation: coil groups, cross sections, stranded equilibration, the generalised source, unit-voltage
//     and coil potentials (tolerance 1e-12), each timed; reference: one Poisson solve (AMG-PCG, 1e-12) on
//     the coil model's space (target: the whole preparation ≤ 8× the Poisson solve); the coil potentials
//     are solved once more to 1e-24, a tolerance double precision cannot reach (every solve runs to its
//     iteration limit), to show what the 1e-12 tolerance saves;
//   - time step: the second step of a model with the stranded bar driven by a voltage (its circuit row in
//     the block solve) against the same model without coils whose bar carries the winding's current
//     density as a plain source rising in time (target ≤ 1.2×): both steps solve for a changing field (a
//     model without any source would solve nothing, its step no reference for the circuit's cost).
// Best of R repeats; one JSON object per line, the last one with the ratios.
//
//   ostrel_bench_coil_preparation [--n N] [--reps R] [--tiny] [--profile]
//
// Default N = 55 (998 250 tetrahedra), R = 5; --tiny: N = 10, R = 1; N a multiple of 5; --profile prints the
// timing tree of the whole run before the figures.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilCrossSection.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilPreparation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilDescription.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilTopology.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace ostrel::Electromagnetics::ExcitationCoil;
namespace tdm = ostrel::Electromagnetics::TimeDomainMagnetic;

double seconds(std::function<void()> const& action) {
    auto const start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void writeMesh(int n, std::string const& path) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0, false);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector c(3);
        fem::Array<int> v;
        mesh.GetElementVertices(e, v);
        c = 0.0;
        for (int k : v)
            for (int d = 0; d < 3; ++d)
                c(d) += mesh.GetVertex(k)[d] / v.Size();
        double const ring = std::max(std::abs(c(0) - 0.5), std::abs(c(1) - 0.5));
        int attribute = 2; // air
        if (c(1) > 0.4 && c(1) < 0.6 && c(2) > 0.4 && c(2) < 0.6)
            attribute = 1;
        else if (c(1) > 0.1 && c(1) < 0.3 && c(2) > 0.4 && c(2) < 0.6)
            attribute = 3;
        else if (c(2) > 0.7 && c(2) < 0.9 && ring > 0.2 && ring < 0.4)
            attribute = 4;
        else if (c(1) > 0.7 && c(1) < 0.9 && c(2) > 0.4 && c(2) < 0.6)
            attribute = 5;
        mesh.SetAttribute(e, attribute);
    }
    // Boundary faces: the terminals of the two bars (by the cell under them), the rest 10.
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        int element = -1, info = 0;
        mesh.GetBdrElementAdjacentElement(b, element, info);
        fem::Array<int> v;
        mesh.GetBdrElementVertices(b, v);
        double x = 0.0;
        for (int k : v)
            x += mesh.GetVertex(k)[0] / v.Size();
        int const a = mesh.GetAttribute(element);
        int attribute = 10;
        if (a == 1 && x < 1e-12) attribute = 11;
        if (a == 1 && x > 1 - 1e-12) attribute = 12;
        if (a == 3 && x < 1e-12) attribute = 13;
        if (a == 3 && x > 1 - 1e-12) attribute = 14;
        if (a == 5 && x < 1e-12) attribute = 15;
        if (a == 5 && x > 1 - 1e-12) attribute = 16;
        mesh.SetBdrAttribute(b, attribute);
    }
    mesh.SetAttributes();
    mesh.Save(path);
}

std::shared_ptr<tdm::TimeDomainMagneticGeneralMaterial> material(std::string name, int attribute,
                                                                 double sigma) {
    std::shared_ptr<tdm::ElectricConductivityMethodTrait> conductivity;
    if (sigma > 0.0)
        conductivity = std::make_shared<tdm::ElectricConductivityPropertyMethodConstant>(sigma);
    else
        conductivity = std::make_shared<tdm::ElectricConductivityPropertyMethodInsulating>();
    return std::make_shared<tdm::TimeDomainMagneticGeneralMaterial>(
        std::move(name), Marker(Where::Volume, {attribute}),
        std::make_shared<tdm::MagneticPermeabilityMethodNonMagnetic>(), std::move(conductivity),
        std::make_shared<tdm::MagnetizationPropertyMethodZero>(), sigma > 0.0);
}

std::shared_ptr<CffConstantScalar> constant(double value) {
    return std::make_shared<CffConstantScalar>(value);
}

std::shared_ptr<CoilTopologyOpen> open(int in, int out) {
    return std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {in}), Marker(Where::Boundary, {out}));
}

/// The winding's current density N·I(t)/S along x on the bar, with the current rising as I = t/(1 ms):
/// the load of the step without a coil, which then solves for a changing field as the coil's step does.
struct RampedBarCurrent : ostrel::VectorEngine<RampedBarCurrent> {
    explicit RampedBarCurrent(UnsteadyRunner const& runner) : VectorEngine(3), runner(&runner) {}
    void evaluate(fem::Vector& J, fem::ElementTransformation&, fem::IntegrationPoint const&) const {
        J.SetSize(3);
        J = 0.0;
        J(0) = 50.0 / 0.04 * runner->getTime() / 1e-3;
    }
    UnsteadyRunner const* runner;
};

struct Case {
    Case(std::string const& path, bool allCoils, bool withCoils, std::shared_ptr<RunnerTrait> runner) {
        simulation = std::make_shared<Simulation>("coil bench");
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        magnetic = std::make_shared<tdm::TimeDomainMagneticModel>(
            Marker(Where::Volume, true), 1, false, true, ostrel::Electromagnetics::Common::Formulation::A);
        magnetic->addMaterial(material("bar", 1, 0.0));
        magnetic->addMaterial(material("air", 2, 0.0));
        magnetic->addMaterial(material("solid", 3, 5.8e7));
        magnetic->addMaterial(material("loop", 4, 0.0));
        magnetic->addMaterial(material("driven bar", 5, 5.8e7));
        magnetic->addCondition(std::make_shared<tdm::TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, {10, 11, 12, 13, 14, 15, 16})));
        simulation->getModelManager()->addModel(magnetic);
        if (withCoils) {
            coils = std::make_shared<ExcitationCoilModel>();
            coils->addCoilSpecification(std::make_shared<CoilSpecification>(
                "bar", Marker(Where::Volume, {1}), open(11, 12),
                std::make_shared<CoilTypeStranded>(50, nullptr),
                std::make_shared<CoilExcitationVoltage>(constant(1.0), constant(1.0))));
            if (allCoils) {
                coils->addCoilSpecification(std::make_shared<CoilSpecification>(
                    "solid", Marker(Where::Volume, {3}), open(13, 14), std::make_shared<CoilTypeSolid>(),
                    std::make_shared<CoilExcitationVoltage>(constant(1e-3), constant(0.0))));
                coils->addCoilSpecification(std::make_shared<CoilSpecification>(
                    "loop", Marker(Where::Volume, {4}),
                    std::make_shared<CoilTopologyClosed>(0.8, 0.5, 0.8, 0.0, 1.0, 0.0),
                    std::make_shared<CoilTypeStranded>(20, nullptr),
                    std::make_shared<CoilExcitationCurrent>(constant(1.0))));
                coils->addCoilSpecification(std::make_shared<CoilSpecification>(
                    "driven bar", Marker(Where::Volume, {5}), open(15, 16), std::make_shared<CoilTypeSolid>(),
                    std::make_shared<CoilExcitationCurrent>(constant(1.0))));
            }
            simulation->getModelManager()->addModel(coils);
        }
        auto const* unsteady = dynamic_cast<UnsteadyRunner const*>(runner.get());
        simulation->setRunner(std::move(runner));
        simulation->initialize();
        if (!withCoils && unsteady)
            magnetic->registerSource("bar", Marker(Where::Volume, {1}),
                                     std::make_shared<RampedBarCurrent const>(*unsteady));
    }
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<tdm::TimeDomainMagneticModel> magnetic;
    std::shared_ptr<ExcitationCoilModel> coils;
};

void line(char const* what, std::map<std::string, double> const& values) {
    std::printf("{\"bench\": \"coil_preparation\", \"what\": \"%s\"", what);
    for (auto const& [key, value] : values)
        std::printf(", \"%s\": %.6g", key.c_str(), value);
    std::printf("}\n");
}

} // namespace

int main(int argc, char** argv) {
    int n = 55, reps = 5;
    bool profile = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 10;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--profile")) {
            profile = true;
        }
    }
    if (n < 10 || n > 400 || n % 5 != 0 || reps < 1 || reps > 100) {
        std::fprintf(stderr,
                     "coil_preparation: --n must be a multiple of 5 in [10, 400], --reps in [1, 100].\n");
        return 2;
    }
    namespace fs = std::filesystem;
    fs::path const folder = fs::temp_directory_path() / ("ostrel-coil-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::string const path = (folder / "cube.mesh").string();
    writeMesh(n, path);
    Machine const machine(false, Verbosity::ERROR);

    std::map<std::string, double> best;
    int iterations[2] = {-1, -1}; // CG iterations of the timed step without and with the coil
    auto keep = [&](std::string const& key, double value) {
        auto const found = best.find(key);
        if (found == best.end() || value < found->second) best[key] = value;
    };
    for (int r = 0; r < reps; ++r) {
        {
            Case c(path, true, true, std::make_shared<SteadyRunner>(1));
            ExcitationCoilModel& m = *c.coils;
            auto const& coils = m.getCoilSpecifications();
            Mesh& mesh = m.getMesh();
            double total = 0.0;
            auto stage = [&](std::string const& name, std::function<void()> const& action) {
                double const t = seconds(action);
                total += t;
                keep(name, t);
            };
            stage("eddy suppression", [&] { ExcitationCoilSolver::markEddySuppressionLayer(m, coils); });
            stage("groups", [&] { ClosedCoilCalculations::assignCoilGroups(*mesh.getParMesh(), coils); });
            stage("cross sections", [&] {
                CrossSectionHelper::solveCoilCrossSection(m, mesh, m.getCrossSectionPotential(), coils);
            });
            m.getCoilHatVar().getGridFunction() = 0.0;
            stage("equilibration", [&] {
                StrandedCoilHelper::solveStrandedCoilEquilibration(m, coils, m.getCoilPotentialVar());
            });
            stage("generalized source potential", [&] {
                ExcitationCoilSolver::calculateGeneralizedSourcePotential(m.getGeneralizedSourcePotential(),
                                                                          coils);
            });
            stage("unit-voltage potential",
                  [&] { ExcitationCoilSolver::solveUnitPotential(m, m.getUnitSourcePotential(), coils); });
            // What the coil-potential solves start from, for the second run below.
            fem::Vector const potentialBefore(m.getCoilPotentialVar().getGridFunction());
            fem::Vector const hatBefore(m.getCoilHatVar().getGridFunction());
            stage("coil potential", [&] {
                ExcitationCoilSolver::solveCoilPotential(m, m.getCoilPotentialVar(), m.getCoilHatVar(),
                                                         coils);
            });
            keep("preparation", total);
            // The coil potentials again, from the same start, to a tolerance double precision cannot reach.
            m.getCoilPotentialVar().getGridFunction() = potentialBefore;
            m.getCoilHatVar().getGridFunction() = hatBefore;
            double const unreachable = seconds([&] {
                ExcitationCoilSolver::solveCoilPotential(m, m.getCoilPotentialVar(), m.getCoilHatVar(), coils,
                                                         1e-24);
            });
            keep("coil potential at 1e-24", unreachable);
            // The reference: one Poisson solve of the same space, order and tolerance.
            keep("poisson", seconds([&] {
                     fem::FiniteElementSpace& space = m.getFeSpace();
                     WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::General, false);
                     using Diffusion = ostrel::Core::WeakForms::GeneralBilinearForm<
                         ostrel::Core::WeakForms::detail::DiffusionIntegratorFA, 2, false>;
                     using Load =
                         ostrel::Core::WeakForms::GeneralLinearForm<fem::DomainLFIntegrator, 0, false>;
                     manager.addForm<Diffusion>("poisson", Marker(Where::Volume, true),
                                                WeakFormManager::Flags::None,
                                                std::shared_ptr<fem::Coefficient const>(
                                                    std::make_shared<fem::ConstantCoefficient>(1.0)));
                     manager.addForm<Load>("source", Marker(Where::Volume, true),
                                           std::shared_ptr<fem::Coefficient const>(
                                               std::make_shared<fem::ConstantCoefficient>(1.0)));
                     manager.getField(0).assembleAndFinalize();
                     fem::Array<int> essential;
                     fem::Array<int> all(mesh.getParMesh()->bdr_attributes.Max());
                     all = 1;
                     space.GetEssentialTrueDofs(all, essential);
                     GfVariable u(space);
                     SolverAmg::Settings settings;
                     settings.name = "poisson";
                     settings.relativeTolerance = 1e-12;
                     settings.maxIterations = 2000;
                     settings.lineSmoother = true;
                     SolverAmg::solve(manager, u, essential, settings);
                 }));
        }
        // One time step with and without the voltage-driven stranded bar (the second step: the coil
        // preparation and the first assembly are behind it).
        for (bool withCoil : {false, true}) {
            auto runner = std::make_shared<UnsteadyRunner>(1.0, 1e-3, 1);
            Case step(path, false, withCoil, runner);
            runner->advance(1);
            keep(withCoil ? "step with coil" : "step without coil", seconds([&] { runner->advance(1); }));
            iterations[withCoil ? 1 : 0] = step.magnetic->getSolver().getCgIterationCounts().back();
        }
    }
    if (profile) PerformanceTracker::print();
    for (auto const& [name, value] : best)
        line(name.c_str(), {{"seconds", value}, {"n", n}});
    line("ratios",
         {{"preparation_over_poisson", best["preparation"] / best["poisson"]},
          {"coil_potential_1e-24_over_1e-12", best["coil potential at 1e-24"] / best["coil potential"]},
          {"step_with_over_without", best["step with coil"] / best["step without coil"]},
          {"cg_iterations_without_coil", iterations[0]},
          {"cg_iterations_with_coil", iterations[1]},
          {"n", n},
          {"reps", reps}});
    fs::remove_all(folder);
    return 0;
}
