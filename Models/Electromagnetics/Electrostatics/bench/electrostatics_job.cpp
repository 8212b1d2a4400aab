// The whole electrostatics job as a user runs it, on 1 and on several threads, next to the peer
// (DOLFINx from Debian's python3-dolfinx, under Debian's mpirun, on 1 and on several ranks) doing the
// same job on the same mesh file in the same run.
//
// Job: a plate capacitor (φ = 0 at x = 0, 1 at x = 1, εr = 1) on the unit cube of N³ cubes cut into
// six tetrahedra, order P; its exact potential is φ = x and its charge ε0 (Q = 2W/V with V = 1).
//
//   stage                ours (the framework)                      peer (electrostatics_job_peer.py)
//   mesh                 Domain::loadMesh of the Gmsh file         the file's tetrahedra, create_mesh
//   initialize           model, material, conditions, initialize   space, plates' dofs, forms
//   assemble             (in the next stage: the model assembles   matrix and lifted right-hand side
//                        as it solves)
//   solve                ElectrostaticsModel::solve: assembly,     PETSc CG (natural norm) with
//                        AMG setup, AMG-CG to 1e-8                 BoomerAMG (HMIS set) to 1e-8
//   charge               "Electric Energy Density" volume report   assemble_scalar of the same form
//   export               VTU of φ (FieldExporter)                  XDMF of φ (P1), VTK of φ (P2)
//
// The mesh is written once per order (binary Gmsh 2.2) before anything is timed; every run of every
// side reads that one file in a process of its own. Output: JSON lines, one per stage of every run
// (wall and processor seconds, the load average when the stage began), one answer per run, then per
// order and configuration the median over the runs of each stage, of the whole job (the stages' sum)
// and of the process's wall time from its start to its exit (what a script pays: the program's or the
// interpreter's start, MPI's start and end, and our solver's MPI workers, started as the model
// assembles its system and stopped at the exit), the ratios of ours on t threads to the peer on t ranks, and
// the charges. The run fails when a charge differs from another side's by more than 1e-8 relative, or from ε0
// by more than 1e-6, or when a side does not finish. Without python3-dolfinx or mpirun the peer is skipped
// with a line that says so.
//
//   ostrel_bench_electrostatics_job [--dofs D] [--order P] [--n N] [--runs R] [--threads 1,8]
//                                   [--ranks 1,8] [--no-peer] [--tiny]
//
// Default: P = 1 and P = 2, each on the mesh whose unknowns come closest to D = 1e6 (N = 99 for P1,
// N = 49 for P2), three runs, ours on 1 and 8 threads, the peer on 1 and 8 ranks. --tiny: N = 3,
// one run, 1 and 2 threads, the peer on 1 rank.
#include "Core/Analysis/IntegralReports.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/FieldExport/FieldExporter.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Fem/bench/msh22_writer.hpp"
#include "Fem/general/stage_times.hpp"
#include "Models/Electromagnetics/Electrostatics/bench/PlateCapacitor.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricPotentialCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/materials/ElectrostaticMaterial.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"

#include <nlohmann/json.hpp>
#include <malloc.h>
#include <omp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ostrel::Electromagnetics::Electrostatics;
namespace fs = std::filesystem;

constexpr char const* kBench = "electrostatics_job";
constexpr char const* kStages[] = {"mesh", "initialize", "assemble", "solve", "charge", "export"};

/// Runs one stage of ours and prints its line: wall and processor seconds (all threads), the load.
void stage(char const* name, int order, int threads, std::function<void()> const& work) {
    double const load = fem::bench::LoadAverage();
    double const cpu = ostrel::bench::processorSeconds();
    auto const start = std::chrono::steady_clock::now();
    work();
    double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"bench\": \"%s\", \"who\": \"ostrel\", \"threads\": %d, \"order\": %d, \"stage\": \"%s\", "
                "\"seconds\": %.4f, \"cpu_seconds\": %.4f, \"load\": %.2f}\n",
                kBench, threads, order, name, wall, ostrel::bench::processorSeconds() - cpu, load);
    std::fflush(stdout);
}

/// Our side of one run in this process: its stage lines, then its answer.
int runOurs(std::string const& path, int order, int threads, fs::path const& out) {
    omp_set_num_threads(threads);
    ostrel::Numerics::ensureHypreRuntime(); // MPI start-up is not part of any figure
    auto simulation = std::make_shared<Simulation>("electrostatics job");
    Logger::setLogLevel(Verbosity::WARNING);
    std::ostringstream quiet; // the loader's and the exporter's lines
    std::streambuf* const console = std::cout.rdbuf(quiet.rdbuf());
    std::vector<fem::StageTimes::Stage> meshStages; // the mesh stage's parts, printed with the scopes
    stage("mesh", order, threads, [&] {
        fem::StageTimes const parts;
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        meshStages = parts.Stages();
    });
    auto model =
        std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), order, Formulation::Continuous);
    stage("initialize", order, threads, [&] { ostrel::bench::setUpPlateCapacitor(*simulation, model); });
    stage("solve", order, threads, [&] { model->solve(); });
    double energy = 0.0;
    stage("charge", order, threads, [&] {
        VolumeIntegralReport const report("W", Marker(Where::Volume, true), "Electric Energy Density");
        energy = report.evaluate().Scalar();
    });
    stage("export", order, threads, [&] {
        FieldExporter& exporter = simulation->getFieldExporter();
        exporter.setOutputDirectory(out);
        exporter.addFieldOutputs({"Electric Potential"});
        exporter.save(order);
    });
    std::cout.rdbuf(console);
    // OSTREL_BENCH_TREE=1: the timing scopes of the run, on standard error (where a profile starts).
    if (char const* tree = std::getenv("OSTREL_BENCH_TREE"); tree && std::strcmp(tree, "1") == 0) {
        std::streambuf* const saved = std::cout.rdbuf(std::cerr.rdbuf());
        PerformanceTracker::print();
        std::cout.rdbuf(saved);
        for (auto const& part : meshStages)
            std::fprintf(stderr, "mesh: %-40s %7.3f s (processor %7.3f s)\n", part.name.c_str(), part.wall,
                         part.cpu);
    }
    std::printf("{\"bench\": \"%s\", \"who\": \"ostrel\", \"threads\": %d, \"order\": %d, \"answer\": true, "
                "\"charge\": %.17g, \"unknowns\": %ld}\n",
                kBench, threads, order, 2.0 * energy, static_cast<long>(model->numberOfDofs()));
    return 0;
}

/// What one run of one side printed: its stage figures and its answer.
struct Run {
    std::map<std::string, std::pair<double, double>> stages; // wall, processor seconds
    double charge = 0.0;
    long unknowns = 0;
    bool complete = false;
    /// The process's wall time from its start to its exit: what a script pays (the interpreter's or the
    /// program's start, MPI's start and end, starting and stopping the solver's workers).
    double process = 0.0;
};

/// Starts a program (no shell) with the given environment additions, echoes its standard output and
/// reads back the stage and answer lines.
Run runProgram(std::vector<std::string> const& args, std::vector<std::string> const& extraEnvironment) {
    std::vector<char*> argv;
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string const entry(*e);
        bool const replaced =
            std::any_of(extraEnvironment.begin(), extraEnvironment.end(), [&](auto const& x) {
                return entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
            });
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (auto const& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    std::fflush(stdout);
    Run run;
    int fds[2];
    if (::pipe(fds) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t child = 0;
    auto const started = std::chrono::steady_clock::now();
    int const spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return run;
    }
    std::FILE* pipe = ::fdopen(fds[0], "r");
    if (pipe) {
        char line[8192];
        while (std::fgets(line, sizeof line, pipe)) {
            std::fputs(line, stdout);
            auto const json = nlohmann::json::parse(line, nullptr, false);
            if (json.is_discarded() || !json.is_object() || json.value("bench", "") != kBench) continue;
            if (json.contains("stage"))
                run.stages[json["stage"].get<std::string>()] = {json["seconds"].get<double>(),
                                                                json["cpu_seconds"].get<double>()};
            else if (json.contains("answer")) {
                run.charge = json["charge"].get<double>();
                run.unknowns = json["unknowns"].get<long>();
                run.complete = true;
            }
        }
        std::fclose(pipe);
    } else {
        ::close(fds[0]);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        run.complete = false;
    run.process = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return run;
}

/// Whether the peer can run here; otherwise why not.
std::string peerMissing(fs::path const& script) {
    if (!fs::exists(script)) return "the peer script " + script.string() + " is missing";
    if (!fs::exists("/usr/bin/mpirun")) return "mpirun (Debian's OpenMPI) is not installed";
    int const status = std::system("/usr/bin/python3 -c 'import dolfinx, petsc4py' >/dev/null 2>&1");
    if (status != 0) return "python3-dolfinx is not installed (import dolfinx failed)";
    return "";
}

double median(std::vector<double> v) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

/// A comma-separated list of whole numbers in [1, high].
bool parseList(char const* option, char const* text, int high, std::vector<int>& values) {
    values.clear();
    std::string const all(text);
    std::size_t at = 0;
    while (at <= all.size()) {
        std::size_t const comma = std::min(all.find(',', at), all.size());
        double v = 0.0;
        if (!ostrel::bench::parseNumber(option, all.substr(at, comma - at).c_str(), 1, high, v)) return false;
        values.push_back(static_cast<int>(v));
        at = comma + 1;
    }
    return !values.empty();
}

fs::path ownDirectory(char const* argv0) {
    std::error_code ec;
    fs::path const self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::absolute(argv0).parent_path() : self.parent_path();
}

} // namespace

int main(int argc, char** argv) {
    double dofs = 1e6, value = 0.0;
    int n = 0, runs = 3, threads = 1;
    bool peer = true;
    std::vector<int> orders = {1, 2}, threadCounts = {1, 8}, rankCounts = {1, 8};
    std::string side, mesh, out, script;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        bool const hasValue = i + 1 < argc;
        if (arg == "--tiny") {
            n = 3;
            runs = 1;
            threadCounts = {1, 2};
            rankCounts = {1};
        } else if (arg == "--no-peer") {
            peer = false;
        } else if (arg == "--n" && hasValue) {
            if (!ostrel::bench::parseNumber("--n", argv[++i], 1, 400, value)) return 2;
            n = static_cast<int>(value);
        } else if (arg == "--dofs" && hasValue) {
            if (!ostrel::bench::parseNumber("--dofs", argv[++i], 8, 1e9, dofs)) return 2;
        } else if (arg == "--order" && hasValue) {
            if (!ostrel::bench::parseNumber("--order", argv[++i], 1, 4, value)) return 2;
            orders = {static_cast<int>(value)};
        } else if (arg == "--runs" && hasValue) {
            if (!ostrel::bench::parseNumber("--runs", argv[++i], 1, 100, value)) return 2;
            runs = static_cast<int>(value);
        } else if (arg == "--threads" && hasValue) {
            if (!parseList("--threads", argv[++i], 1024, threadCounts)) return 2;
        } else if (arg == "--ranks" && hasValue) {
            if (!parseList("--ranks", argv[++i], 1024, rankCounts)) return 2;
        } else if (arg == "--peer-script" && hasValue) {
            script = argv[++i];
        } else if (arg == "--side" && hasValue) { // internal: one run of ours
            side = argv[++i];
        } else if (arg == "--mesh" && hasValue) {
            mesh = argv[++i];
        } else if (arg == "--out" && hasValue) {
            out = argv[++i];
        } else if (arg == "--side-threads" && hasValue) {
            if (!ostrel::bench::parseNumber("--side-threads", argv[++i], 1, 1024, value)) return 2;
            threads = static_cast<int>(value);
        } else {
            std::cerr
                << "usage: " << argv[0]
                << " [--dofs D] [--order P] [--n N] [--runs R] [--threads 1,8] [--ranks 1,8] [--no-peer]"
                   " [--peer-script PATH] [--tiny]\n";
            return 2;
        }
    }
    if (!side.empty()) {
        if (side != "ours" || mesh.empty() || out.empty() || orders.size() != 1) {
            std::cerr << "--side takes ours, with one --order, --mesh and --out\n";
            return 2;
        }
        return runOurs(mesh, orders[0], threads, out);
    }

    std::printf("{%s, \"load\": %.2f}\n", fem::bench::MachineFacts().c_str(), fem::bench::LoadAverage());
    fs::path const peerScript =
        script.empty() ? ownDirectory(argv[0]) / "electrostatics_job_peer.py" : fs::path(script);
    if (peer) {
        std::string const missing = peerMissing(peerScript);
        if (!missing.empty()) {
            std::printf("{\"bench\": \"%s\", \"peer\": \"skipped\", \"reason\": \"%s\"}\n", kBench,
                        fem::bench::JsonEscape(missing).c_str());
            peer = false;
        }
    }
    bool const root = ::geteuid() == 0;
    double const epsilon0 = vacuumPermittivity;

    fs::path const folder = fs::temp_directory_path() / ("ostrel-es-job-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    int status = 0;
    for (int const order : orders) {
        int const cells =
            n > 0 ? n : std::max(1, static_cast<int>(std::lround((std::cbrt(dofs) - 1.0) / order)));
        if (cells > 400) {
            std::cerr << "--dofs " << dofs << " at order " << order << " needs " << cells
                      << " cells per side; at most 400 are run\n";
            return 2;
        }
        std::string const path = (folder / ("cube-" + std::to_string(order) + ".msh")).string();
        fem::bench::WriteMsh22(
            fem::Mesh::MakeCartesian3D(cells, cells, cells, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0, false),
            path, /*binary=*/true, /*sync=*/true);
        // Configurations: ours on each thread count, the peer on each rank count.
        struct Configuration {
            std::string who;
            int count;
            std::vector<Run> runs;
        };
        std::vector<Configuration> configurations;
        for (int t : threadCounts)
            configurations.push_back({"ostrel", t, {}});
        if (peer)
            for (int r : rankCounts)
                configurations.push_back({"dolfinx", r, {}});
        for (int run = 0; run < runs; ++run)
            for (auto& c : configurations) {
                fs::path const target = folder / ("out-" + c.who + "-" + std::to_string(order));
                fs::remove_all(target);
                if (c.who == "ostrel") {
                    c.runs.push_back(
                        runProgram({(ownDirectory(argv[0]) / fs::path(argv[0]).filename()).string(), "--side",
                                    "ours", "--order", std::to_string(order), "--mesh", path, "--out",
                                    target.string(), "--side-threads", std::to_string(c.count)},
                                   {"OMP_NUM_THREADS=" + std::to_string(c.count)}));
                } else {
                    std::vector<std::string> args = {"/usr/bin/mpirun"};
                    if (root) args.push_back("--allow-run-as-root");
                    for (char const* a : {"--oversubscribe", "--bind-to", "none", "-n"})
                        args.push_back(a);
                    for (std::string const& a :
                         {std::to_string(c.count), std::string("/usr/bin/python3"), peerScript.string(), path,
                          std::to_string(order), target.string()})
                        args.push_back(a);
                    char eps[64];
                    std::snprintf(eps, sizeof eps, "%.17g", epsilon0);
                    args.push_back(eps);
                    // One thread per rank, in OpenMP and in PT-Scotch's partitioner, which otherwise
                    // starts a thread per core in every rank and spends tens of seconds in its barriers.
                    c.runs.push_back(runProgram(args, {"OMP_NUM_THREADS=1", "SCOTCH_PTHREAD_NUMBER=1"}));
                }
                if (!c.runs.back().complete) {
                    std::fprintf(stderr, "order %d: %s on %d did not finish\n", order, c.who.c_str(),
                                 c.count);
                    status = 1;
                }
            }

        // Medians over the runs, per stage and for the whole job.
        std::vector<double> charges;
        std::map<std::pair<std::string, int>, std::pair<double, double>> jobMedians; // stages, process
        for (auto const& c : configurations) {
            std::vector<double> wholeJob, process;
            for (auto const& r : c.runs) {
                double sum = 0.0;
                for (auto const& [name, figures] : r.stages)
                    sum += figures.first;
                if (r.complete) {
                    wholeJob.push_back(sum);
                    process.push_back(r.process);
                    charges.push_back(r.charge);
                }
            }
            jobMedians[{c.who, c.count}] = {median(wholeJob), median(process)};
            for (char const* name : kStages) {
                std::vector<double> wall, cpu;
                for (auto const& r : c.runs)
                    if (auto it = r.stages.find(name); r.complete && it != r.stages.end()) {
                        wall.push_back(it->second.first);
                        cpu.push_back(it->second.second);
                    }
                if (wall.empty()) continue;
                std::printf("{\"bench\": \"%s\", \"summary\": \"stage\", \"who\": \"%s\", \"%s\": %d, "
                            "\"order\": %d, \"stage\": \"%s\", \"median_seconds\": %.4f, "
                            "\"median_cpu_seconds\": %.4f, \"runs\": %zu}\n",
                            kBench, c.who.c_str(), c.who == "ostrel" ? "threads" : "ranks", c.count, order,
                            name, median(wall), median(cpu), wall.size());
            }
            std::printf(
                "{\"bench\": \"%s\", \"summary\": \"job\", \"who\": \"%s\", \"%s\": %d, \"order\": %d, "
                "\"unknowns\": %ld, \"median_seconds\": %.4f, \"process_median_seconds\": %.4f, "
                "\"load\": %.2f}\n",
                kBench, c.who.c_str(), c.who == "ostrel" ? "threads" : "ranks", c.count, order,
                c.runs.empty() ? 0L : c.runs.front().unknowns, median(wholeJob), median(process),
                fem::bench::LoadAverage());
        }
        // Ours on t threads against the peer on t ranks: the stages' sum and the whole process.
        for (int t : threadCounts)
            if (auto ours = jobMedians.find({"ostrel", t}), theirs = jobMedians.find({"dolfinx", t});
                ours != jobMedians.end() && theirs != jobMedians.end())
                std::printf(
                    "{\"bench\": \"%s\", \"summary\": \"ratio\", \"order\": %d, \"threads_and_ranks\": %d, "
                    "\"stages_ratio\": %.3f, \"process_ratio\": %.3f}\n",
                    kBench, order, t, ours->second.first / theirs->second.first,
                    ours->second.second / theirs->second.second);
        // Every charge equals every other to 1e-8 and ε0 to the discretisation (exact here: φ = x).
        double lowest = HUGE_VAL, highest = -HUGE_VAL;
        for (double q : charges) {
            lowest = std::min(lowest, q);
            highest = std::max(highest, q);
        }
        bool const agree = !charges.empty() && highest - lowest <= 1e-8 * std::abs(highest) &&
                           std::abs(highest - epsilon0) <= 1e-6 * epsilon0 &&
                           std::abs(lowest - epsilon0) <= 1e-6 * epsilon0;
        std::printf("{\"bench\": \"%s\", \"order\": %d, \"n\": %d, \"charges\": %zu, \"charge_min\": %.15e, "
                    "\"charge_max\": %.15e, \"charge_exact\": %.15e, \"agree_1e-8\": %s}\n",
                    kBench, order, cells, charges.size(), lowest, highest, epsilon0,
                    agree ? "true" : "false");
        if (!agree) status = 1;
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return status;
}
