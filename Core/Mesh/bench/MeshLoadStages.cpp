// Loading a large tetrahedral Gmsh file into the framework's Mesh, stage by stage, next to references
// measured in the same run on the same file:
//  - "bytes": reading the file's bytes from the (warm) page cache into memory;
//  - "topology": the foundation's topology build alone (FinalizeTopology on a mesh already read), on
//    the file's element order and on the Hilbert order a default load builds it on;
//  - "gmsh": the gmsh program parsing and writing the file back on one thread (`gmsh -0 -nt 1`).
// The goals: binary file → Mesh within 3x of bytes + topology on one thread; an ASCII file no slower
// than gmsh on one thread.
//
// The box is cut into N³ hexahedral cells of six tetrahedra each by gmsh (N = 55 gives about 1e6
// tetrahedra, N = 99 about 5.8e6), in a temporary folder, as MSH 4.1 (--msh22: MSH 2.2); --cube writes
// instead the unit cube of N³ cells of six tetrahedra as the electrostatics job writes it (MSH 2.2,
// the foundation's Cartesian mesh with its boundary triangles); --file=PATH loads a given file.
// The loads run on each thread count of --threads (the references on one thread and, for the
// topology, on each count too).
// Usage: ostrel_bench_MeshLoadStages [--tiny] [--n=N] [--runs=R] [--ascii] [--msh22] [--cube]
//                                    [--file=PATH] [--threads=1,6] [--no-gmsh]
// Output: one JSON line per run of each case (wall and processor seconds per stage, the thread count,
// the 1-minute load average at its end) and a summary line per thread count with the medians and the
// ratios.
#include "Core/Common/Logger.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/bench/BenchArguments.hpp"

#include "Fem/bench/msh22_writer.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/mesh_reader.hpp"

#include <fcntl.h>
#include <omp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using meshbench::flag;
using meshbench::option;

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "null" : one;
}

/// Runs a program to its end, its output discarded; false when it cannot start or fails.
bool runProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const bool started = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&quiet);
    if (!started) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// Children's processor seconds so far (user + system of waited-for children).
double childProcessorSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

/// What a child's work found (the number of elements), sent back with its figures.
long childCount = 0;

struct Run {
    int threads = 1;
    long count = 0;
    double wall = 0.0, cpu = 0.0;
    std::vector<fem::StageTimes::Stage> stages;
    std::string load;
};

/// Times `work` in this process with the stages it marks.
Run timed(const std::function<void()>& work) {
    Run run;
    fem::StageTimes times;
    const auto start = Clock::now();
    const double cpu = fem::StageTimes::ProcessorSeconds();
    work();
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = fem::StageTimes::ProcessorSeconds() - cpu;
    run.stages = times.Stages();
    run.load = loadAverage();
    return run;
}

/// Times `work` in a child process, so that each load starts as a user's program does (no memory
/// freed by an earlier load to reuse); the child sends its figures back through a pipe.
Run timedInChild(const std::function<void()>& work) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::cout.flush();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        std::ostringstream o;
        o.precision(9);
        try {
            const Run run = timed(work);
            o << "ok\t" << run.wall << "\t" << run.cpu << "\t" << run.load << "\t" << childCount << "\n";
            for (const auto& s : run.stages)
                o << s.name << "\t" << s.wall << "\t" << s.cpu << "\n";
        } catch (const std::exception& e) {
            o << "error\t" << e.what() << "\n";
        }
        const std::string text = o.str();
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t w = write(fds[1], text.data() + done, text.size() - done);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t r; (r = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(r));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::istringstream in(text);
    std::string line, head;
    std::getline(in, line);
    std::istringstream first(line);
    std::getline(first, head, '\t');
    if (head != "ok") {
        std::string why;
        std::getline(first, why);
        throw std::runtime_error(why.empty() ? "the child process failed" : why);
    }
    Run run;
    first >> run.wall >> run.cpu >> run.load >> run.count;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        fem::StageTimes::Stage stage;
        std::getline(fields, stage.name, '\t');
        fields >> stage.wall >> stage.cpu;
        run.stages.push_back(stage);
    }
    return run;
}

Run timedProgram(const std::vector<std::string>& args) {
    Run run;
    const auto start = Clock::now();
    const double cpu = childProcessorSeconds();
    if (!runProgram(args)) throw std::runtime_error(args[0] + " failed");
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = childProcessorSeconds() - cpu;
    run.load = loadAverage();
    return run;
}

void printRun(const std::string& name, int index, const Run& run, const std::string& file) {
    std::ostringstream o;
    o << "{\"case\":\"" << name << "\",\"run\":" << index << ",\"file\":\"" << file
      << "\",\"threads\":" << run.threads << ",\"wall_s\":" << run.wall << ",\"cpu_s\":" << run.cpu
      << ",\"load1\":" << run.load;
    if (!run.stages.empty()) {
        o << ",\"stages\":{";
        for (size_t k = 0; k < run.stages.size(); ++k)
            o << (k ? "," : "") << "\"" << run.stages[k].name << "\":{\"wall_s\":" << run.stages[k].wall
              << ",\"cpu_s\":" << run.stages[k].cpu << "}";
        o << "}";
    }
    o << "}";
    std::cout << o.str() << std::endl;
}

double median(std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.wall < b.wall; });
    return runs[runs.size() / 2].wall;
}

/// The electrostatics job's mesh: the unit cube of n³ cells of six tetrahedra (the foundation's
/// Cartesian mesh, its vertices and elements in their order), tetrahedra in physical group 1, boundary
/// triangles in the group of their attribute, as MSH 2.2 (binary or ASCII).
void writeCube(int n, bool ascii, const std::string& path) {
    fem::bench::WriteMsh22(
        fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0, false), path,
        /*binary=*/!ascii, /*sync=*/false);
}

/// A comma-separated list of thread counts (each 1 … 256).
std::vector<int> threadCounts(const std::string& text) {
    std::vector<int> counts;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        const int t = std::atoi(item.c_str());
        if (t < 1 || t > 256 || std::to_string(t) != item)
            throw std::invalid_argument("--threads takes thread counts 1 … 256, got '" + item + "'");
        counts.push_back(t);
    }
    if (counts.empty()) throw std::invalid_argument("--threads needs at least one thread count");
    return counts;
}

} // namespace

int main(int argc, char** argv) {
    const bool tiny = flag(argc, argv, "--tiny");
    const bool ascii = flag(argc, argv, "--ascii");
    const bool cube = flag(argc, argv, "--cube");
    const bool msh22 = flag(argc, argv, "--msh22") || cube;
    const bool withGmsh = !flag(argc, argv, "--no-gmsh");
    const int n = std::atoi(option(argc, argv, "n", tiny ? "6" : "55").c_str());
    const int runs = std::max(tiny ? 1 : 3, std::atoi(option(argc, argv, "runs", tiny ? "1" : "3").c_str()));
    std::string msh = option(argc, argv, "file", "");
    if (n < 1 || n > 200) {
        std::fprintf(stderr, "--n must be 1 … 200\n");
        return 2;
    }
    std::vector<int> threads;
    try {
        threads = threadCounts(option(argc, argv, "threads", tiny ? "1,2" : "1"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    Logger::setLogLevel(Verbosity::ERROR);

    const fs::path dir = fs::temp_directory_path() / ("ostrel-mesh-load-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The folder and the meshes in it go on every way out (the children leave through _exit).
    struct RemoveOnExit {
        fs::path dir;
        ~RemoveOnExit() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } removeOnExit{dir};
    const std::string copy = (dir / "copy.msh").string();
    std::string what = msh;
    const std::string format = ascii ? "ascii" : "binary";
    if (msh.empty() && cube) {
        msh = (dir / "cube.msh").string();
        try {
            // In a child: the Cartesian mesh's topology runs OpenMP threads, and the loads' children must
            // not be forked from a process whose threads exist.
            timedInChild([&] { writeCube(n, ascii, msh); });
        } catch (const std::exception& e) {
            std::cout << "{\"case\":\"mesh_load\",\"error\":\"" << e.what() << "\"}" << std::endl;
            return 1;
        }
        what = format + " msh22 cube n=" + std::to_string(n);
    } else if (msh.empty()) {
        msh = (dir / "box.msh").string();
        const std::string geo = (dir / "box.geo").string();
        std::ofstream(geo)
            << "n = " << n << ";\n"
            << "Point(1) = {0,0,0}; Point(2) = {1,0,0}; Point(3) = {1,1,0}; Point(4) = {0,1,0};\n"
            << "Line(1) = {1,2}; Line(2) = {2,3}; Line(3) = {3,4}; Line(4) = {4,1};\n"
            << "Curve Loop(1) = {1,2,3,4}; Plane Surface(1) = {1};\n"
            << "Transfinite Curve{1,2,3,4} = n+1; Transfinite Surface{1};\n"
            << "out[] = Extrude {0,0,1} { Surface{1}; Layers{n}; };\n"
            << "Physical Volume(\"box\", 1) = {out[1]};\n"
            << "Physical Surface(\"bottom\", 1) = {1};\n"
            << "Physical Surface(\"sides\", 2) = {out[0], out[2], out[3], out[4], out[5]};\n";
        std::vector<std::string> generate{"gmsh", "-3", geo,  "-format", msh22 ? "msh22" : "msh41",
                                          "-v",   "1",  "-o", msh};
        if (!ascii) generate.push_back("-bin");
        if (!runProgram(generate)) {
            std::cout << "{\"case\":\"mesh_load\",\"error\":\"gmsh could not generate the mesh\"}"
                      << std::endl;
            return 1;
        }
        what = format + (msh22 ? " msh22" : " msh41") + " box n=" + std::to_string(n);
    }

    // Results per case and thread count.
    std::map<std::pair<std::string, int>, std::vector<Run>> results;
    long elements = 0;
    auto bytes = [&] {
        std::ifstream in(msh, std::ios::binary | std::ios::ate);
        std::string content(static_cast<size_t>(in.tellg()), '\0');
        in.seekg(0);
        in.read(content.data(), static_cast<std::streamsize>(content.size()));
        if (!in) throw std::runtime_error("cannot read " + msh);
    };
    auto framework = [&](MeshOrdering ordering) {
        return [&msh, ordering] { Mesh mesh(msh, {}, {}, {}, ordering, Partitioning::Balanced); };
    };
    // The topology alone: its first build in a process, on the elements of the file (read without the
    // checks and topology a load adds), in the file's order or in Hilbert order (vertices renumbered as
    // a Hilbert-ordered load does), the topology a Hilbert-ordered load builds.
    auto topologyAlone = [&](bool hilbert) {
        return [&msh, hilbert] {
            std::ifstream in(msh, std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            fem::Mesh read = fem::MeshReader::ReadGmsh(content, msh, true);
            if (hilbert) {
                fem::Array<int> order;
                read.GetHilbertElementOrdering(order);
                read.ReorderElements(order, true);
            }
            fem::StageClock clock;
            read.FinalizeTopology(true);
            clock.Mark("topology alone");
        };
    };
    // Keeps only the stage that was asked for.
    auto stageOnly = [](Run run, const std::string& name) {
        for (const auto& stage : run.stages)
            if (stage.name == name) run.wall = stage.wall, run.cpu = stage.cpu;
        run.stages.clear();
        return run;
    };

    try {
        bytes(); // warm the page cache
        const auto measure = [&](const std::string& key, const std::string& name, int r, int t, Run run) {
            run.threads = t;
            printRun(name, r, run, what);
            results[{key, t}].push_back(std::move(run));
        };
        auto on = [](int t, const std::function<void()>& work) {
            return [t, work] {
                omp_set_num_threads(t);
                work();
            };
        };
        for (int r = 0; r < runs; ++r) {
            measure("bytes", "reference_file_bytes", r, 1, timedInChild(bytes));
            if (withGmsh)
                measure("gmsh", "reference_gmsh_parse_and_write_1_thread", r, 1,
                        timedProgram({"gmsh", "-0", "-nt", "1", msh, "-o", copy}));
            for (int t : threads) {
                measure("topology", "reference_fem_topology", r, t,
                        stageOnly(timedInChild(on(t, topologyAlone(false))), "topology alone"));
                measure("topology_hilbert", "reference_fem_topology_hilbert_order", r, t,
                        stageOnly(timedInChild(on(t, topologyAlone(true))), "topology alone"));
                measure("fem", "fem_mesh_read", r, t, timedInChild(on(t, [&] {
                            fem::Mesh m(msh, 0, 1, true);
                            childCount = m.GetNE();
                        })));
                elements = results[{"fem", t}].back().count;
                measure("ours", "framework_mesh_hilbert_ordering", r, t,
                        timedInChild(on(t, framework(MeshOrdering::HILBERT))));
                measure("none", "framework_mesh_no_ordering", r, t,
                        timedInChild(on(t, framework(MeshOrdering::NONE))));
            }
        }
    } catch (const std::exception& e) {
        std::cout << "{\"case\":\"mesh_load\",\"error\":\"" << e.what() << "\"}" << std::endl;
        return 1;
    }

    const double bytesRead = median(results[{"bytes", 1}]);
    for (int t : threads) {
        auto of = [&](const std::string& key) { return median(results[{key, t}]); };
        const double ours = of("ours");
        // The goal's reference: the bytes plus the topology alone, both on one thread.
        const double goal = bytesRead + median(results[{"topology", threads.front()}]);
        std::cout << "{\"case\":\"summary\",\"file\":\"" << what << "\",\"elements\":" << elements
                  << ",\"threads\":" << t << ",\"runs\":" << runs
                  << ",\"median_framework_hilbert_s\":" << ours
                  << ",\"median_framework_no_ordering_s\":" << of("none")
                  << ",\"median_fem_read_s\":" << of("fem") << ",\"median_bytes_s\":" << bytesRead
                  << ",\"median_topology_s\":" << of("topology")
                  << ",\"median_topology_hilbert_order_s\":" << of("topology_hilbert")
                  << ",\"framework_over_bytes_plus_topology_" << threads.front()
                  << "_thread\":" << ours / goal << ",\"framework_no_ordering_over_bytes_plus_topology_"
                  << threads.front() << "_thread\":" << of("none") / goal
                  << ",\"framework_over_bytes\":" << ours / bytesRead
                  << ",\"framework_no_ordering_over_bytes\":" << of("none") / bytesRead;
        if (withGmsh)
            std::cout << ",\"median_gmsh_1_thread_s\":" << median(results[{"gmsh", 1}])
                      << ",\"framework_over_gmsh\":" << ours / median(results[{"gmsh", 1}])
                      << ",\"framework_no_ordering_over_gmsh\":" << of("none") / median(results[{"gmsh", 1}]);
        std::cout << ",\"load1\":" << loadAverage() << "}" << std::endl;
    }
    return 0;
}
