// The coil reports' cost next to the same-run references:
//   - impedance: the impedance matrix of four coils at one frequency through MagneticImpedanceReport (the
//     operator assembled once, factorised once by complex MUMPS, four right-hand sides) next to the
//     straightforward way, one reassembly and one flexible-GMRES solve (AMS-PCG blocks, 1e-13, at most 50
//     iterations) per coil (goal: the factorised report at least 2× faster); both matrices are printed
//     with their largest relative difference;
//   - resistance: the DC resistance report of a thick winding (0.1 < y, z < 0.9, 64 % of the cells) on 1,
//     2, 4, 6 and 8 threads next to a plain serial loop over the same integrand and rule (goal: 8 threads
//     ≥ 4× the loop); each count's line gives the cores the run actually had (CPU over wall seconds), and
//     the run fails when a thread count changes a bit of the report.
//
// The case: a unit cube of N³ cubes cut into six tetrahedra; four stranded bars along x (sections
// 0.2 × 0.2 centred at y, z ∈ {0.3, 0.7}; terminals on x = 0 and x = 1), a copper plate under them
// (z < 0.15) with eddy currents, air elsewhere; B tangential on the whole boundary; second-order
// elements for the impedance (about 7·N³ dofs per part), first-order for the resistance.
// Best of R repeats; one JSON object per line, the last one with the ratios.
//
//   ostrel_bench_coil_reports [--n N] [--nr NR] [--reps R] [--only impedance|resistance] [--tiny]
//
// Default N = 40 (impedance), NR = 64 (resistance: 0.64·6·64³ ≈ 1.0e6 winding cells), R = 5; --tiny (it only
// shows that the bench runs): N = 5, NR = 8, R = 1. N is at least 5: on a coarser grid the bars touch.
#include "Core/Analysis/IntegralEvaluation.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Types/FixedMatrix.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilReports.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilDescription.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilTopology.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/ExcitationCoil/HarmonicCoilReports.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/ComplexForms.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticGeneralMaterial.hpp"
#include "Numerics/Solvers/SolverAmgGMRES.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ostrel::Electromagnetics::ExcitationCoil;
namespace thm = ostrel::Electromagnetics::TimeHarmonicMagnetic;

double seconds(std::function<void()> const& action) {
    auto const start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The process's CPU seconds so far (all threads): over a timed run, CPU seconds / wall seconds is the
/// number of cores the run actually had, which a loaded machine can hold far below the threads asked.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

constexpr double centres[2] = {0.3, 0.7};

/// Attributes: bars 1–4, air 5, copper plate 6; boundary: bar k's terminals 10 + 2k (x = 0) and
/// 11 + 2k (x = 1), the rest 9. `single`: one thick bar 1 (0.1 < y, z < 0.9) and air instead.
void writeMesh(int n, std::string const& path, bool single) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0, false);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector c(3);
        fem::Array<int> v;
        mesh.GetElementVertices(e, v);
        c = 0.0;
        for (int k : v)
            for (int d = 0; d < 3; ++d)
                c(d) += mesh.GetVertex(k)[d] / v.Size();
        // Whole cubes: the centre of the cube that holds the cell.
        for (int d = 0; d < 3; ++d)
            c(d) = (std::floor(c(d) * n) + 0.5) / n;
        int attribute = 5;
        if (single) {
            if (std::abs(c(1) - 0.5) < 0.4 && std::abs(c(2) - 0.5) < 0.4) attribute = 1;
            mesh.SetAttribute(e, attribute);
            continue;
        }
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                if (std::abs(c(1) - centres[i]) < 0.1 && std::abs(c(2) - centres[j]) < 0.1)
                    attribute = 1 + 2 * i + j;
        if (c(2) < 0.15) attribute = 6;
        mesh.SetAttribute(e, attribute);
    }
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        int element = -1, info = 0;
        mesh.GetBdrElementAdjacentElement(b, element, info);
        fem::Array<int> v;
        mesh.GetBdrElementVertices(b, v);
        double x = 0.0;
        for (int k : v)
            x += mesh.GetVertex(k)[0] / v.Size();
        int const a = mesh.GetAttribute(element);
        int attribute = 9;
        if (a >= 1 && a <= 4 && x < 1e-12) attribute = 10 + 2 * a;
        if (a >= 1 && a <= 4 && x > 1 - 1e-12) attribute = 11 + 2 * a;
        mesh.SetBdrAttribute(b, attribute);
    }
    mesh.SetAttributes();
    mesh.Save(path);
}

std::shared_ptr<CffConstantScalar> constant(double value) {
    return std::make_shared<CffConstantScalar>(value);
}

struct Case {
    Case(std::string const& path, int order, bool single) {
        simulation = std::make_shared<Simulation>("coil reports bench");
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        model = std::make_shared<thm::TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), order,
                                                                 thm::Formulation::A);
        for (int a = 1; a <= 6; ++a) {
            if (single && a != 1 && a != 5) continue;
            std::shared_ptr<thm::ComplexElectricConductivityPropertyTrait> sigma;
            if (a == 6)
                sigma = std::make_shared<thm::ElectricConductivityPropertyMethodConstant>(5.8e7);
            else if (a == 5)
                sigma = std::make_shared<thm::ElectricConductivityPropertyMethodInsulating>();
            else
                sigma = std::make_shared<thm::ElectricConductivityPropertyMethodConstant>(5.8e7);
            model->addMaterial(std::make_shared<thm::TimeHarmonicMagneticGeneralMaterial>(
                "region " + std::to_string(a), Marker(Where::Volume, {a}),
                std::make_shared<thm::MagneticPermeabilityPropertyMethodConstant>(1.0), std::move(sigma),
                a == 6));
        }
        int const bars = single ? 1 : 4;
        std::vector<int> walls{9};
        for (int a = 1; a <= bars; ++a) {
            walls.push_back(10 + 2 * a);
            walls.push_back(11 + 2 * a);
        }
        model->addCondition(std::make_shared<thm::TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, walls)));
        coils = std::make_shared<ExcitationCoilModel>();
        for (int a = 1; a <= bars; ++a)
            coils->addCoilSpecification(std::make_shared<CoilSpecification>(
                "bar " + std::to_string(a), Marker(Where::Volume, {a}),
                std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {10 + 2 * a}),
                                                   Marker(Where::Boundary, {11 + 2 * a})),
                std::make_shared<CoilTypeStranded>(10 * a, nullptr),
                std::make_shared<CoilExcitationCurrent>(constant(1.0), constant(0.0))));
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->addModel(coils);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        simulation->initialize();
        coils->solve();
    }
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<thm::TimeHarmonicMagneticModel> model;
    std::shared_ptr<ExcitationCoilModel> coils;
};

/// The straightforward impedance matrix: per coil, the model's forms assembled again with one ampere in
/// that coil as the only source and solved by flexible GMRES; then the induced voltages.
ComplexMatrix reassembleAndIterate(Case const& c, int& iterations, int& unconverged) {
    auto const& coils = c.coils->getCoilSpecifications();
    int const n = static_cast<int>(coils.size());
    fem::DenseMatrix R(n), X(n);
    double const omega = 6.283185307179586 * c.model->getFrequency();
    WeakFormManagerComplex copy(c.model->getWeakFormManager());
    thm::GfMagneticVectorPotentialResidual A(*c.model->getFeSpace());
    iterations = 0;
    unconverged = 0;
    for (int i = 0; i < n; ++i) {
        A.getGridFunction() = 0.0;
        copy.resetFormsRhs();
        copy.addForm<thm::ComplexElectricCurrentDensitySourceForm>(
            coils[static_cast<std::size_t>(i)]->getMarker(),
            std::make_shared<CffCoilUnitCurrentDensityEngine const>(*c.coils),
            std::make_shared<CffConstantVector::CffEngine const>(0.0, 0.0, 0.0));
        copy.update();
        copy.assembleAndFinalize();
        fem::Array<int> const essential = handle_constraints(c.model->getConditions(), A);
        SolverAmgGMRES::Settings settings;
        settings.relativeTolerance = 1e-13;
        settings.maxIterations = 50;
        settings.pcgBlocks = true;
        if (!SolverAmgGMRES::solve(copy, A, essential, settings)) ++unconverged;
        ++iterations;
        for (int j = 0; j < n; ++j) {
            std::complex<double> const linked =
                harmonic_linkage_of(A.getGridFunction(), c.model->getOrder(), *c.coils,
                                    *coils[static_cast<std::size_t>(j)])
                    .Complex();
            R(i, j) = -omega * linked.imag();
            X(i, j) = omega * linked.real();
        }
    }
    return ComplexMatrix(R, X);
}

double largestRelativeDifference(ComplexMatrix const& a, ComplexMatrix const& b) {
    double scale = 0.0, difference = 0.0;
    for (int i = 0; i < a.NumRows(); ++i)
        for (int j = 0; j < a.NumCols(); ++j) {
            scale = std::max(scale, std::hypot(a.real()(i, j), a.imag()(i, j)));
            difference = std::max(
                difference, std::hypot(a.real()(i, j) - b.real()(i, j), a.imag()(i, j) - b.imag()(i, j)));
        }
    return scale > 0.0 ? difference / scale : difference;
}

/// The plain serial loop of the resistance: |J_u|²/(f·σ̄) over the coil's cells, each cell with the rule
/// the report uses.
double serialResistance(Case const& c, CoilSpecification const& coil) {
    fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
    CffCoilUnitCurrentDensityEngine const unit(*c.coils);
    CffStrandedCoilFillRatio::CffEngine const fill(*c.coils);
    auto const sigma = harmonic_conductivity(*c.model);
    int const order = 2 * c.model->getOrder();
    double total = 0.0;
    fem::IsoparametricTransformation T;
    fem::DenseMatrix K(3);
    fem::Vector J(3);
    for (int e : MeshIteratorCell(mesh, coil.getMarker())) {
        mesh.GetElementTransformation(e, &T);
        fem::IntegrationRule const& rule = analysis_detail::integration_rule(T, order);
        double cell = 0.0;
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            const_cast<fem::MatrixCoefficient&>(*sigma).Eval(K, T, ip);
            double mean = (K(0, 0) + K(1, 1) + K(2, 2)) * (1.0 / 3.0);
            if (mean < 1e-14) mean = 1e-14;
            unit.evaluate(J, T, ip);
            double const f = fill.evaluate(T, ip);
            cell = std::fma((J * J) / (f * mean), ip.weight * T.Weight(), cell);
        }
        total += cell;
    }
    return total;
}

void line(char const* what, std::map<std::string, double> const& values) {
    std::printf("{\"bench\": \"coil_reports\", \"what\": \"%s\"", what);
    for (auto const& [key, value] : values)
        std::printf(", \"%s\": %.6g", key.c_str(), value);
    std::printf("}\n");
    std::fflush(stdout);
}

bool parse(char const* text, int low, int high, int& out) {
    char* end = nullptr;
    long const value = std::strtol(text, &end, 10);
    if (!end || *end != '\0' || value < low || value > high) return false;
    out = static_cast<int>(value);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int n = 40, nr = 64, reps = 5;
    bool impedance = true, resistance = true;
    for (int i = 1; i < argc; ++i) {
        bool ok = true;
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 5;
            nr = 8;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            ok = parse(argv[++i], 5, 200, n);
        } else if (!std::strcmp(argv[i], "--nr") && i + 1 < argc) {
            ok = parse(argv[++i], 4, 200, nr);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            ok = parse(argv[++i], 1, 100, reps);
        } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
            ++i;
            impedance = !std::strcmp(argv[i], "impedance");
            resistance = !std::strcmp(argv[i], "resistance");
            ok = impedance || resistance;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr,
                         "coil_reports: '%s' is not understood; use --n N (5..200), --nr N (4..200), "
                         "--reps R (1..100), --only impedance|resistance or --tiny.\n",
                         argv[i]);
            return 2;
        }
    }
    namespace fs = std::filesystem;
    fs::path const folder =
        fs::temp_directory_path() / ("ostrel-coil-reports-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    Machine const machine(false, Verbosity::ERROR);
    int const threads = omp_get_max_threads();
    std::map<std::string, double> best;
    auto keep = [&](std::string const& key, double value) {
        auto const found = best.find(key);
        if (found == best.end() || value < found->second) best[key] = value;
    };
    double difference = 0.0, resistanceDifference = 0.0, reportOnOne = 0.0;
    int dofs = 0, cells = 0, iterations = 0, unconverged = 0, resistanceMismatches = 0;
    // The resistance report on these thread counts, one after the other in every repeat.
    std::vector<int> const resistanceThreads{1, 2, 4, 6, 8};
    std::map<int, double> coresUsed;
    if (impedance) {
        std::string const path = (folder / "impedance.mesh").string();
        writeMesh(n, path, false);
        Case c(path, 2, false);
        dofs = c.model->getFeSpace()->GetTrueVSize();
        for (int r = 0; r < reps; ++r) {
            ComplexMatrix factorised(fem::DenseMatrix(0), fem::DenseMatrix(0));
            ComplexMatrix iterated(fem::DenseMatrix(0), fem::DenseMatrix(0));
            keep("impedance factorised", seconds([&] {
                     factorised = std::get<ComplexMatrix>(MagneticImpedanceReport("Z").evaluate().getValue());
                 }));
            keep("impedance reassembled and iterated",
                 seconds([&] { iterated = reassembleAndIterate(c, iterations, unconverged); }));
            difference = std::max(difference, largestRelativeDifference(factorised, iterated));
        }
    }
    if (resistance) {
        std::string const path = (folder / "resistance.mesh").string();
        writeMesh(nr, path, true);
        Case c(path, 1, true);
        CoilSpecification const& coil = *c.coils->getCoilSpecifications().front();
        for (int e : MeshIteratorCell(*c.simulation->getMesh()->getParMesh(), coil.getMarker()))
            cells += e >= 0 ? 1 : 0;
        for (int r = 0; r < reps; ++r) {
            double serial = 0.0;
            keep("resistance serial loop", seconds([&] { serial = serialResistance(c, coil); }));
            for (int count : resistanceThreads) {
                omp_set_num_threads(count);
                double value = 0.0;
                double const cpu = cpuSeconds();
                double const wall = seconds([&] { value = ResistanceReport::calculateResistance(0).Scalar(); });
                std::string const key = "resistance report on " + std::to_string(count) + " threads";
                if (!best.count(key) || wall < best[key]) coresUsed[count] = (cpuSeconds() - cpu) / wall;
                keep(key, wall);
                // Every thread count folds the same chunk partials in the same order: the same bits.
                if (count == resistanceThreads.front()) reportOnOne = value;
                if (value != reportOnOne) ++resistanceMismatches;
                resistanceDifference = std::max(resistanceDifference, std::abs(value - serial) / serial);
            }
            omp_set_num_threads(threads);
        }
    }
    double load = -1.0;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = -1.0;
        std::fclose(file);
    }
    for (auto const& [name, value] : best)
        line(name.c_str(), {{"seconds", value}});
    // A ratio of two measured figures; -1 for a part not run.
    auto ratio = [&](std::string const& over, std::string const& under) {
        return best.count(over) && best.count(under) ? best[over] / best[under] : -1.0;
    };
    auto onThreads = [](int count) { return "resistance report on " + std::to_string(count) + " threads"; };
    if (resistance)
        for (int count : resistanceThreads)
            line("resistance scaling",
                 {{"threads", count},
                  {"seconds", best[onThreads(count)]},
                  {"serial_loop_over_report", ratio("resistance serial loop", onThreads(count))},
                  {"one_thread_over_report", ratio(onThreads(1), onThreads(count))},
                  {"cores_used", coresUsed[count]},
                  {"load_average", load}});
    line("ratios",
         {{"iterated_over_factorised", ratio("impedance reassembled and iterated", "impedance factorised")},
          {"serial_loop_over_8_threads", ratio("resistance serial loop", onThreads(8))},
          {"serial_loop_over_6_threads", ratio("resistance serial loop", onThreads(6))},
          {"serial_loop_over_1_thread", ratio("resistance serial loop", onThreads(1))},
          {"impedance_largest_relative_difference", difference},
          {"resistance_largest_relative_difference", resistanceDifference},
          {"resistance_reports_differing_from_one_thread", resistanceMismatches},
          {"unconverged_gmres_solves_last_repeat", unconverged},
          {"coils", 4},
          {"dofs_per_part", dofs},
          {"resistance_winding_cells", cells},
          {"threads", threads},
          {"load_average", load},
          {"reps", reps}});
    fs::remove_all(folder);
    return resistanceMismatches == 0 ? 0 : 1;
}
