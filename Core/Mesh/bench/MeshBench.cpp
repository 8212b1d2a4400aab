// Mesh loading and point location, our figures next to references measured in the same run:
//  - a tetrahedral Gmsh 4.1 file (a unit box meshed by the gmsh program into a temporary folder at run
//    time) loaded and prepared through the framework's Mesh, total and stage by stage, with the peak
//    memory of each, next to the finite-element foundation's bare read of the same file and to gmsh
//    itself reading it (a child process: its wall time and peak memory);
//  - random points located through the mesh's point locator (points per second, box-tree candidates per
//    point) next to bare inverse element transformations on the element known to hold each point.
// Usage: ostrel_bench_MeshBench [--tiny] [--tets=N] [--points=N] [--binary] [--ordering=none|hilbert]
//   defaults: 1e6 tetrahedra, 1e5 points, ASCII file, HILBERT ordering; --tiny: 2e3 and 1e3.
#include "Core/Mesh/CheckMesh.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/bench/BenchArguments.hpp"
#include "Core/Mesh/PointLocator.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// A line of /proc/self/status in MiB ("VmHWM", "VmRSS").
double statusMiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
    return -1.0;
}

/// Restarts the peak-memory count of this process from its current size.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Measure {
    double seconds = 0;
    double peakMiB = 0;  // highest resident size during the call
    double extraMiB = 0; // peak above the size before the call
};

Measure measure(const std::function<void()>& work) {
    malloc_trim(0); // what earlier runs freed goes back to the system and counts again
    resetPeak();
    const double before = statusMiB("VmRSS");
    const auto start = Clock::now();
    work();
    Measure m;
    m.seconds = seconds(start);
    m.peakMiB = statusMiB("VmHWM");
    m.extraMiB = m.peakMiB - before;
    return m;
}

/// Runs a program to its end; returns its wall time and peak memory, or throws when it fails.
Measure runProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
    return {seconds(start), static_cast<double>(usage.ru_maxrss) / 1024.0,
            static_cast<double>(usage.ru_maxrss) / 1024.0};
}

void row(const char* what, const Measure& m) {
    std::printf("  %-44s %9.3f s   peak %8.1f MiB   (+%.1f MiB)\n", what, m.seconds, m.peakMiB, m.extraMiB);
}

using meshbench::flag;
using meshbench::option;

} // namespace

int main(int argc, char** argv) {
    const bool tiny = flag(argc, argv, "--tiny");
    const bool binary = flag(argc, argv, "--binary");
    const long tets = std::stol(option(argc, argv, "tets", tiny ? "2000" : "1000000"));
    const int npoints = std::stoi(option(argc, argv, "points", tiny ? "1000" : "100000"));
    const std::string orderingName = option(argc, argv, "ordering", "hilbert");
    const MeshOrdering ordering = orderingName == "none" ? MeshOrdering::NONE : MeshOrdering::HILBERT;
    if (tets < 10 || npoints < 1) {
        std::fprintf(stderr, "--tets needs at least 10 and --points at least 1\n");
        return 2;
    }

    // The box mesh: gmsh's tetrahedra in a unit cube number about 5 / h^3 for a mesh size h.
    const fs::path dir = fs::temp_directory_path() / ("ostrel-mesh-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string geo = (dir / "box.geo").string(), msh = (dir / "box.msh").string();
    const double h = std::cbrt(5.0 / static_cast<double>(tets));
    std::ofstream(geo) << "SetFactory(\"OpenCASCADE\");\nBox(1) = {0, 0, 0, 1, 1, 1};\n"
                       << "Physical Volume(1) = {1};\nPhysical Surface(1) = {1, 2, 3, 4, 5, 6};\n"
                       << "Mesh.CharacteristicLengthMin = " << h << ";\nMesh.CharacteristicLengthMax = " << h
                       << ";\n";
    std::vector<std::string> generate{"gmsh", geo, "-3", "-format", "msh41", "-v", "1", "-o", msh};
    if (binary) generate.push_back("-bin");
    const Measure meshing = runProgram(generate);

    int elements = 0;
    std::printf(
        "mesh benchmark: unit box, mesh size %.4g, %s Gmsh 4.1 file of %.1f MiB (meshed by gmsh in %.1f s)\n",
        h, binary ? "binary" : "ASCII", static_cast<double>(fs::file_size(msh)) / (1024.0 * 1024.0),
        meshing.seconds);
    std::printf("baseline resident size %.1f MiB\n\n", statusMiB("VmRSS"));

    std::printf("loading (each line a separate run on the same file):\n");
    const Measure gmshRead = runProgram({"gmsh", msh, "-parse_and_exit", "-v", "1"});
    std::printf("  %-44s %9.3f s   peak %8.1f MiB   (whole process)\n", "gmsh reading the file",
                gmshRead.seconds, gmshRead.peakMiB);
    const Measure bare = measure([&] {
        fem::Mesh m(msh, 0, 1, true);
        elements = m.GetNE();
    });
    row("fem::Mesh read (bare)", bare);
    Measure ours;
    {
        std::unique_ptr<Mesh> framework;
        ours = measure([&] {
            framework = std::make_unique<Mesh>(msh, MatchingConditions{}, MergedConditions{},
                                               Mesh::NonConformingOption{}, ordering, Partitioning::Balanced);
        });
        row("Mesh (read and prepare, all stages)", ours);
    }
    std::printf("  ours / bare read: %.2f x time, %.2f x peak memory; %d tetrahedra\n\n",
                ours.seconds / bare.seconds, ours.extraMiB / bare.extraMiB, elements);

    // The stages of the framework's preparation, replayed one by one on a fresh read.
    std::printf("Mesh stages, replayed:\n");
    std::unique_ptr<fem::Mesh> m;
    row("read", measure([&] { m = std::make_unique<fem::Mesh>(msh, 0, 1, true); }));
    row(orderingName == "none" ? "element ordering (none)" : "element ordering (HILBERT)", measure([&] {
            if (ordering == MeshOrdering::NONE) return;
            fem::Array<int> order;
            m->GetHilbertElementOrdering(order);
            m->ReorderElements(order, true);
        }));
    row("topology and finalisation", measure([&] {
            m->FinalizeTopology(true);
            m->Finalize(true, true);
        }));
    row("nodes and second finalisation", measure([&] {
            m->EnsureNodes();
            m->FinalizeTopology(true);
            m->Finalize(false, false);
        }));
    row("orientation checks", measure([&] {
            m->CheckElementOrientation(false);
            m->CheckBdrElementOrientation(false);
        }));
    row("geometry checks (Jacobians, finiteness)", measure([&] {
            CheckMesh::checkCurvedElementJacobians(*m);
            CheckMesh::validateFiniteGeometry(*m);
        }));
    m.reset();

    // Point location on the framework's mesh.
    Mesh framework(msh, {}, {}, {}, ordering, Partitioning::Balanced);
    fem::Mesh& mesh = *framework.getParMesh();
    std::mt19937_64 random(12345);
    std::uniform_int_distribution<int> pickElement(0, mesh.GetNE() - 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    fem::DenseMatrix points(3, npoints);
    std::vector<int> owner(static_cast<size_t>(npoints));
    fem::Vector x(3);
    for (int i = 0; i < npoints; ++i) {
        // A uniformly random point of a random element (barycentric coordinates from sorted uniforms).
        const int e = pickElement(random);
        double u[3] = {unit(random), unit(random), unit(random)};
        std::sort(u, u + 3);
        fem::IntegrationPoint ip;
        ip.Set3(u[0], u[1] - u[0], u[2] - u[1]);
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        T->SetIntPoint(&ip);
        T->Transform(ip, x);
        for (int c = 0; c < 3; ++c)
            points(c, i) = x(c);
        owner[static_cast<size_t>(i)] = e;
    }

    std::printf("\npoint location, %d random points:\n", npoints);
    ostrel::PointLocator& locator = *framework.getPointLocator();
    row("locator build (box tree)", measure([&] { locator.update(mesh, framework.getTimeStamp()); }));
    std::vector<ostrel::PointLocator::Location> found;
    const Measure located = measure([&] { found = locator.locate(points); });
    long candidates = 0, holders = 0, missing = 0;
    std::vector<int> list;
    for (int i = 0; i < npoints; ++i) {
        locator.tree.query({points(0, i), points(1, i), points(2, i)}, list);
        candidates += static_cast<long>(list.size());
        holders += found[static_cast<size_t>(i)].count;
        if (found[static_cast<size_t>(i)].count == 0) ++missing;
    }
    int inside = 0;
    const Measure bareInverse = measure([&] {
        fem::Vector p(3);
        for (int i = 0; i < npoints; ++i) {
            for (int c = 0; c < 3; ++c)
                p(c) = points(c, i);
            fem::InverseElementTransformation inverse(
                mesh.GetElementTransformation(owner[static_cast<size_t>(i)]));
            inverse.SetInitialGuessType(fem::InverseElementTransformation::ClosestRefNode);
            fem::IntegrationPoint ip;
            if (inverse.Transform(p, ip) == fem::InverseElementTransformation::Inside) ++inside;
        }
    });
    std::printf(
        "  %-44s %9.3f s   %12.0f points/s   %.2f candidates/point, %.2f holders/point, %ld not found\n",
        "PointLocator::locate", located.seconds, npoints / located.seconds,
        static_cast<double>(candidates) / npoints, static_cast<double>(holders) / npoints, missing);
    std::printf("  %-44s %9.3f s   %12.0f points/s   1 candidate/point, %d of %d inside\n",
                "bare InverseElementTransformation (owner)", bareInverse.seconds,
                npoints / bareInverse.seconds, inside, npoints);
    std::printf("  ours / bare: %.2f x time per point\n", located.seconds / bareInverse.seconds);

    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return missing == 0 && inside == npoints ? 0 : 1;
}
