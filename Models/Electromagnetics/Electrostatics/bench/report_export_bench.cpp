// The energy report and the field export at a few million elements, next to references measured in the
// same run: the point-by-point evaluation the report used before (each point through the element's
// transformation and the engine's Eval), and DOLFINx's assemble_scalar of the same form and
// XDMFFile.write_function of the same field on the very same mesh (a peer in Python, skipped with a line
// saying why when python3-dolfinx is not installed).
//
// Problem: a unit cube of n³ cubes cut into six tetrahedra each (n = 100: 6e6 tetrahedra, 1e6 vertices),
// the P1 potential φ = x + sin(πy) sin(πz) / 4 interpolated at the vertices (no solve), εr = 1. Stages:
//   energy     VolumeIntegralReport of "Electric Energy Density" ½ε|∇φ|² (its rule: the order the
//              engine states, 0 here: one point)
//   pointwise  the same integral point by point through the element transformations (the former path)
//   export     FieldExporter::save of "Electric Potential" (P1) at order P (--order, 1 by default): first
//              saves (export_first: the kept mesh arrays and sub-meshes forgotten before each), later saves
//              (export, after one untimed save) and one raw save (export_raw, level 0); --stages export runs
//              all three,
//              --stages export_later the later saves alone
//   peer_energy / peer_export   DOLFINx (rule of degree 0: one point) on 1 rank and on as many ranks as
//              our side has threads (8, or fewer when fewer cores are ours)
// Each stage runs --runs times (3) per thread count (1 and 8, or the cores ours); every run prints one JSON
// line with the wall and processor seconds, the load average and the result; every evaluation of the energy
// prints where its time went ("energy_stages": engines, team start, the calling thread's blocks, the wait for
// the team, fold), and every save ("export_stages": spaces and engines, field values, points/values/cells,
// compress, base64 and write, fingerprint and kept mesh arrays). A first save compresses the mesh arrays; a
// later one writes them as kept. The machine may be shared: compare figures of one run only, and read the
// thread-count ratios with the load printed beside them.
//
//   ostrel_bench_report_export_bench [--tiny] [--n N] [--runs R] [--order P] [--stages S] [--threads T]
//                                    [--no-peer] [--dir D]
//
// --tiny: n = 4 and no peer (what CI runs). --stages: a comma-separated choice of energy, pointwise,
// export, export_first, export_later and export_raw (energy, pointwise and export by default). --threads: the
// thread counts in the order they run (1 and then 8 or the cores ours by default); a count listed first or
// alone measures a first evaluation on that many threads.
#include "Core/Analysis/IntegralEvaluation.hpp"
#include "Core/Analysis/IntegralReports.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/FieldExport/FieldExportData.hpp"
#include "Core/FieldExport/FieldExporter.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/datacollection.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricPotentialCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/materials/ElectrostaticMaterial.hpp"

#include <nlohmann/json.hpp>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ostrel::Electromagnetics::Electrostatics;
namespace fs = std::filesystem;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

nlohmann::json loadAverage() {
    double load[3] = {0.0, 0.0, 0.0};
    if (getloadavg(load, 3) != 3) return nullptr;
    return {load[0], load[1], load[2]};
}

/// Runs f `runs` times on `threads` OpenMP threads, one JSON line per run with what f returns and then
/// what `after` (untimed) returns; returns f's last result.
double measure(std::string const& stage, int threads, int runs, long elements,
               std::function<double()> const& f, std::function<double()> const& after = {}) {
    omp_set_num_threads(threads);
    double result = 0.0;
    for (int run = 0; run < runs; ++run) {
        nlohmann::json const before = loadAverage();
        double const cpu = cpuSeconds();
        auto const start = std::chrono::steady_clock::now();
        result = f();
        double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double const cpuUsed = cpuSeconds() - cpu;
        if (after) result = after();
        nlohmann::json line = {{"side", "ostrel"}, {"stage", stage},        {"threads", threads},
                               {"run", run},       {"elements", elements},  {"wall_s", wall},
                               {"cpu_s", cpuUsed}, {"load_before", before}, {"load_after", loadAverage()},
                               {"result", result}};
        std::cout << line.dump() << std::endl;
    }
    return result;
}

/// What a recorder holds: one entry per stage with its wall and processor seconds.
nlohmann::json stageTable(fem::StageTimes const& stages) {
    nlohmann::json table = nlohmann::json::array();
    for (auto const& stage : stages.Stages())
        table.push_back({{"stage", stage.name}, {"wall_s", stage.wall}, {"cpu_s", stage.cpu}});
    return table;
}

double potential(fem::Vector const& x) {
    return x(0) + 0.25 * std::sin(std::numbers::pi * x(1)) * std::sin(std::numbers::pi * x(2));
}

/// The mesh for the peer: vertices (float64, 3 per vertex) and tetrahedra (int64, 4 per cell).
void writeArrays(fem::Mesh const& mesh, fs::path const& dir) {
    std::ofstream vertices(dir / "vertices.bin", std::ios::binary);
    for (int v = 0; v < mesh.GetNV(); ++v)
        vertices.write(reinterpret_cast<char const*>(mesh.GetVertex(v)), 3 * sizeof(double));
    std::ofstream cells(dir / "cells.bin", std::ios::binary);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        int const* v = mesh.GetElement(e)->GetVertices();
        std::int64_t const c[4] = {v[0], v[1], v[2], v[3]};
        cells.write(reinterpret_cast<char const*>(c), sizeof c);
    }
    if (!vertices || !cells)
        throw std::runtime_error("cannot write the peer's mesh arrays in " + dir.string());
}

/// The bytes of the field files below dir, which is then emptied (a save at full size writes about a
/// gigabyte).
double takeFieldFiles(fs::path const& dir) {
    std::uintmax_t bytes = 0;
    for (auto const& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".vtu") bytes += entry.file_size();
    fs::remove_all(dir);
    return static_cast<double>(bytes);
}

/// Runs the DOLFINx peer on 1 rank and on as many ranks as our side has threads; its JSON lines go to
/// standard output as they come.
void runPeer(fs::path const& dir, double epsilon, double energy, int runs, int ranks) {
    if (std::system("dpkg -s python3-dolfinx 2>/dev/null | grep -q '^Status: install ok installed'") != 0) {
        std::cout
            << nlohmann::json{{"side", "dolfinx"}, {"skipped", "python3-dolfinx is not installed"}}.dump()
            << std::endl;
        return;
    }
    // Beside this source; a relative source path (as ccache writes it) is relative to the build folder,
    // where the program lies.
    fs::path script = fs::path(__FILE__).parent_path() / "report_export_peer.py";
    if (script.is_relative()) script = fs::canonical("/proc/self/exe").parent_path() / script;
    std::ostringstream arguments;
    arguments << script << " --dir " << dir << " --epsilon " << std::setprecision(17) << epsilon << " --runs "
              << runs;
    if (energy != 0.0) arguments << " --expect " << energy; // none when the energy stage did not run
    std::string const single = "OMP_NUM_THREADS=1 /usr/bin/python3 " + arguments.str();
    std::string const many = "OMP_NUM_THREADS=1 mpirun --allow-run-as-root --oversubscribe -n " +
                             std::to_string(ranks) + " /usr/bin/python3 " + arguments.str();
    for (auto const& command : {single, many})
        if (std::system(command.c_str()) != 0)
            std::cout << nlohmann::json{{"side", "dolfinx"}, {"failed", command}}.dump() << std::endl;
}

} // namespace

int main(int argc, char** argv) {
    int n = 100;
    int runs = 3;
    int exportOrder = 1;
    bool peer = true;
    std::string stages = "energy,pointwise,export";
    std::vector<int> threadCounts;
    fs::path dir = fs::temp_directory_path() / "ostrel_report_export_bench";
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--tiny") {
            n = 4;
            peer = false;
        } else if (a == "--n") {
            n = std::stoi(value());
        } else if (a == "--runs") {
            runs = std::stoi(value());
        } else if (a == "--order") {
            exportOrder = std::stoi(value());
        } else if (a == "--stages") {
            stages = value();
        } else if (a == "--threads") {
            std::istringstream list(value());
            threadCounts.clear();
            for (std::string count; std::getline(list, count, ',');)
                threadCounts.push_back(std::stoi(count));
        } else if (a == "--no-peer") {
            peer = false;
        } else if (a == "--dir") {
            dir = value();
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--tiny] [--n N] [--runs R] [--order P] [--stages S] [--threads T] [--no-peer]"
                         " [--dir D]\n";
            return 2;
        }
    }
    if (n < 1 || runs < 1 || exportOrder < 1 ||
        std::any_of(threadCounts.begin(), threadCounts.end(), [](int t) { return t < 1; })) {
        std::cerr << "--n, --runs, --order and every thread count must be at least 1\n";
        return 2;
    }
    auto const wanted = [&stages](std::string const& stage) {
        return ("," + stages + ",").find("," + stage + ",") != std::string::npos;
    };
    int const most = threadCounts.empty() ? std::min(8, omp_get_max_threads())
                                          : *std::max_element(threadCounts.begin(), threadCounts.end());
    if (threadCounts.empty()) threadCounts = most > 1 ? std::vector<int>{1, most} : std::vector<int>{1};
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path const meshPath = dir / "box.mesh";
    {
        fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0, false);
        std::ofstream out(meshPath);
        mesh.Print(out);
        if (peer) writeArrays(mesh, dir);
    }

    double epsilon = 0.0;
    double energy = 0.0;
    { // the simulation goes before the peer runs, and its memory with it
        auto simulation = std::make_shared<Simulation>("report and export bench");
        Logger::setLogLevel(Verbosity::WARNING);
        std::ostringstream quiet; // what the loader and the exporter print
        std::streambuf* const console = std::cout.rdbuf(quiet.rdbuf());
        simulation->getDomain()->loadMesh(meshPath.string(), MeshOrdering::NONE);
        auto model =
            std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), 1, Formulation::Continuous);
        model->addMaterial(std::make_shared<ElectrostaticMaterial>(
            "vacuum", Marker(Where::Volume, true),
            std::make_shared<ElectricPermittivityMethodRelativeConstant>(1.0)));
        model->addConditions(
            {std::make_shared<ElectricPotentialCondition>("ground", Marker(Where::Boundary, {5}),
                                                          std::make_shared<CffConstantScalar>(0.0)),
             std::make_shared<ElectricPotentialCondition>("electrode", Marker(Where::Boundary, {3}),
                                                          std::make_shared<CffConstantScalar>(1.0))});
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
        std::cout.rdbuf(console);
        fem::FunctionCoefficient phi(potential);
        model->getElectricPotential().getGridFunction().ProjectCoefficient(phi);

        fem::Mesh const& mesh = *simulation->getMesh()->getParMesh();
        long const elements = mesh.GetNE();
        auto const& functions = *simulation->getCoefficientManager();
        {
            auto const engine = functions.getCffScalar("Electric Permittivity")->getEngine();
            fem::IsoparametricTransformation T;
            mesh.GetElementTransformation(0, &T);
            fem::IntegrationPoint const ip = fem::IntRules.Get(T.GetGeometryType(), 0).IntPoint(0);
            T.SetIntPoint(&ip);
            epsilon = const_cast<fem::Coefficient&>(*engine).Eval(T, ip);
        }
        std::cout << nlohmann::json{{"mesh",
                                     {{"n", n}, {"tetrahedra", elements}, {"vertices", mesh.GetNV()}}},
                                    {"epsilon", epsilon},
                                    {"threads", threadCounts}}
                         .dump()
                  << std::endl;

        VolumeIntegralReport const report("W", Marker(Where::Volume, true), "Electric Energy Density");
        auto const energyTrait = functions.getCffScalar("Electric Energy Density");
        int const order = analysis_detail::coefficient_order(*energyTrait->getEngine());
        Marker const everywhere(Where::Volume, true);
        std::vector<double> energies;
        for (int const threads : threadCounts) {
            if (wanted("energy")) {
                std::optional<fem::StageTimes> stages; // where each evaluation's time goes
                double energy = 0.0;
                measure(
                    "energy", threads, runs, elements,
                    [&] {
                        stages.emplace();
                        energy = report.evaluate().Scalar();
                        return energy;
                    },
                    [&] {
                        std::cout << nlohmann::json{{"side", "ostrel"},
                                                    {"energy_stages", stageTable(*stages)},
                                                    {"stage", "energy"},
                                                    {"threads", threads}}
                                         .dump()
                                  << std::endl;
                        stages.reset();
                        return energy;
                    });
                energies.push_back(energy);
            }
            if (!wanted("pointwise")) continue;
            energies.push_back(measure("pointwise", threads, runs, elements, [&] {
                using Partial = std::pair<double, double>;
                Partial const total = ostrel::Threads::reduce_cells<Partial>(
                    mesh, everywhere, [&] { return energyTrait->getEngine(); },
                    [&](auto const& engine, fem::IsoparametricTransformation& T, Partial& partial) {
                        analysis_detail::integrate_element(*engine, T, order, partial.first, partial.second);
                    },
                    ostrel::Threads::Sum{}, false, Partial{0.0, 0.0});
                return total.first;
            }));
        }
        for (double const e : energies)
            if (std::abs(e - energies.front()) > 1e-12 * std::abs(energies.front())) {
                std::cout << nlohmann::json{{"error", "the energies differ"}, {"energies", energies}}.dump()
                          << std::endl;
                return 1;
            }

        FieldExporter& exporter = simulation->getFieldExporter();
        std::optional<fem::StageTimes> stages; // where each save's time goes
        exporter.addFieldOutput("Electric Potential");
        // A first save (nothing kept: every save forgets the bodies' kept mesh arrays first), later saves
        // (the mesh arrays kept from the save before) and a raw save (level 0).
        struct Export {
            char const* stage;
            int level;
            bool first;
        };
        for (Export const how :
             {Export{"export_first", 1, true}, Export{"export", 1, false}, Export{"export_raw", 0, false}}) {
            if (!wanted("export") && !wanted(how.stage) &&
                !(wanted("export_later") && !how.first && how.level > 0))
                continue;
            int const level = how.level;
            exporter.setCompressionLevel(level);
            if (!how.first && level > 0) {
                // A later save follows an earlier one: one untimed save first, so that the first timed run
                // is not a first save when the later saves are measured alone.
                omp_set_num_threads(threadCounts.front());
                exporter.setOutputDirectory(dir / "earlier");
                std::streambuf* const shown = std::cout.rdbuf(quiet.rdbuf());
                exporter.save(exportOrder);
                std::cout.rdbuf(shown);
                fs::remove_all(dir / "earlier");
            }
            for (int const threads : threadCounts) {
                if (level == 0 && threads != threadCounts.back()) continue;
                fs::path const out = dir / ("ours_level" + std::to_string(level));
                exporter.setOutputDirectory(out);
                measure(
                    how.stage, threads, level == 1 ? runs : 1, elements,
                    [&] {
                        std::streambuf* const shown = std::cout.rdbuf(quiet.rdbuf());
                        if (how.first)
                            for (auto const& body : exporter.getBodies())
                                body->forget(); // the save cuts and writes it as a new exporter's first
                        stages.emplace();
                        exporter.save(exportOrder);
                        std::cout.rdbuf(shown);
                        return 0.0;
                    },
                    [&] {
                        nlohmann::json const table = stageTable(*stages);
                        stages.reset();
                        std::cout << nlohmann::json{{"side", "ostrel"},
                                                    {"export_stages", table},
                                                    {"stage", how.stage},
                                                    {"threads", threads},
                                                    {"level", level}}
                                         .dump()
                                  << std::endl;
                        return takeFieldFiles(out);
                    });
            }
        }
        energy = energies.empty() ? 0.0 : energies.front();
    }
    omp_set_num_threads(most);
    if (peer) runPeer(dir, epsilon, energy, runs, most);
    return 0;
}
