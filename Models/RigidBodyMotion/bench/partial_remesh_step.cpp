// One partial-remeshing step, stage by stage, next to netgen's volume meshing alone in the same run.
//   line "step": the rigid-body motion model moves a cube of side 0.2 by 0.01 m along x in the air box
//     [-1, 1]³ (tetrahedra of size h, h/2 on the cube) and MeshMotionPartialRemeshing re-meshes the air:
//     seconds of the whole step and of its stages (extract, retriangulate, mesher, stitch, install and
//     transfer) next to Ng_GenerateVolumeMesh alone on the same surface (timed inside the mesher call);
//     the goal is a step within 1.5 times the library alone;
//   line "retriangulate": the re-triangulation of one planar patch of (n + 1)² points (the bottom of a
//     flat box whose top is as fine), with its share of the constrained triangulation.
// Best of the repeats; one JSON line each, with the machine's load average.
//
//   ostrel_bench_partial_remesh_step [--h H] [--n N] [--reps R] [--tiny]
//
// H: air element size (default 0.064: about 1e5 tetrahedra in the air); N: patch cells per side (default
// 44: 2025 points); --tiny: H = 0.32 (about 2e3 tetrahedra), N = 10, R = 1. Needs the gmsh command.
#include "Fem/bench/bench_machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/Remeshing/ConstrainedTriangulation.hpp"
#include "Core/Mesh/Remeshing/PartialRemeshing.hpp"
#include "Core/Simulation.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ostrel::Models::RigidBodyMotion;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The repository root, found above the working folder or the program.
fs::path repositoryRoot(char const* argv0) {
    for (fs::path p : {fs::current_path(), fs::absolute(argv0).parent_path()})
        for (; !p.empty() && p != p.root_path(); p = p.parent_path())
            if (fs::exists(p / "Core" / "Mesh" / "Remeshing" / "tests" / "data" / "cube_in_box.geo"))
                return p;
    throw std::runtime_error("partial_remesh_step: the repository (cube_in_box.geo) was not found");
}

/// A flat box [0, 1]² × [0, 1/n] whose bottom (attribute 1) and top (2) are grids of n × n squares and
/// whose sides (3) are single rows of squares, all split into outward triangles.
PartialRemeshing::SurfaceMeshData flatBox(int n) {
    PartialRemeshing::SurfaceMeshData s;
    double const d = 1.0 / n;
    auto id = [n](int i, int j, int k) { return (k * (n + 1) + j) * (n + 1) + i; };
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i)
                s.vertices.push_back({i * d, j * d, k * d});
    auto quad = [&s](int a, int b, int c, int e,
                     int attribute) { // a b c e counter-clockwise seen from outside
        s.triangles.push_back({{a, b, c}, attribute});
        s.triangles.push_back({{a, c, e}, attribute});
    };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            quad(id(i, j, 0), id(i, j + 1, 0), id(i + 1, j + 1, 0), id(i + 1, j, 0), 1);
            quad(id(i, j, 1), id(i + 1, j, 1), id(i + 1, j + 1, 1), id(i, j + 1, 1), 2);
        }
    for (int i = 0; i < n; ++i) {
        quad(id(i, 0, 0), id(i + 1, 0, 0), id(i + 1, 0, 1), id(i, 0, 1), 3);
        quad(id(n, i, 0), id(n, i + 1, 0), id(n, i + 1, 1), id(n, i, 1), 3);
        quad(id(i + 1, n, 0), id(i, n, 0), id(i, n, 1), id(i + 1, n, 1), 3);
        quad(id(0, i + 1, 0), id(0, i, 0), id(0, i, 1), id(0, i + 1, 1), 3);
    }
    for (int v = 0; v < static_cast<int>(s.vertices.size()); ++v)
        s.meshToSurface[v] = v;
    return s;
}

} // namespace

int main(int argc, char** argv) {
    double h = 0.064;
    int n = 44, reps = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            h = 0.32;
            n = 10;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--h") && i + 1 < argc)
            h = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--n") && i + 1 < argc)
            n = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = std::atoi(argv[++i]);
        else {
            std::cerr << "usage: " << argv[0] << " [--h H] [--n N] [--reps R] [--tiny]\n";
            return 2;
        }
    }
    if (!(h >= 0.02 && h <= 1.0) || n < 2 || n > 400 || reps < 1) {
        std::cerr << "partial_remesh_step: H in [0.02, 1], N in [2, 400] and R at least 1\n";
        return 2;
    }
    try {
        // ---- one step of the model with the partial remeshing ----
        {
            fs::path const geo = repositoryRoot(argv[0]) / "Core" / "Mesh" / "Remeshing" / "tests" / "data" /
                                 "cube_in_box.geo";
            fs::path const file =
                fs::temp_directory_path() / ("ostrel-remesh-bench-" + std::to_string(::getpid()) + ".msh");
            std::string const command = "gmsh '" + geo.string() + "' -3 -setnumber h " + std::to_string(h) +
                                        " -setnumber hb " + std::to_string(std::min(h / 2.0, 0.1)) +
                                        " -format msh41 -v 1 -o '" + file.string() + "' > /dev/null 2>&1";
            if (std::system(command.c_str()) != 0 || !fs::exists(file))
                throw std::runtime_error("partial_remesh_step: gmsh failed: " + command);
            auto simulation = std::make_shared<Simulation>("partial remeshing benchmark");
            simulation->getDomain()->loadMesh(file.string(), MeshOrdering::NONE);
            fs::remove(file);
            fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
            auto strategy =
                std::make_shared<MeshMotionPartialRemeshing>(Marker(Where::Volume, {2}), Marker(), 0.7, 1);
            RigidBodyMotionModel model(strategy);
            model.addMotion(std::make_shared<OscillatingMotion>("cube", Marker(Where::Volume, {1}),
                                                                FixedVector(1, 0, 0), 0.01, 0.25, 0.0, 0.0,
                                                                OscillatingMotion::Profile::Triangular));
            double best = 1e300;
            MeshMotionPartialRemeshing::StageSeconds stages;
            int airElements = 0;
            for (int r = 0; r < reps; ++r) {
                // Steps of 1 s on a triangle wave of period 4 s: the cube moves 0.01 m back or forth.
                auto const start = Clock::now();
                model.moveBodies(mesh, simulation->getMesh(), r + 1.0, static_cast<double>(r));
                double const t = seconds(start);
                if (t < best) {
                    best = t;
                    stages = strategy->getLastStageSeconds();
                }
            }
            for (int e = 0; e < mesh.GetNE(); ++e)
                airElements += mesh.GetAttribute(e) == 2;
            std::printf(
                "{\"bench\": \"partial_remesh_step\", \"line\": \"step\", \"air_tetrahedra\": %d, "
                "\"elements\": %d, \"step_s\": %.6g, \"extract_s\": %.6g, \"retriangulate_s\": %.6g, "
                "\"mesher_s\": %.6g, \"stitch_s\": %.6g, \"install_transfer_s\": %.6g, "
                "\"ng_generate_volume_mesh_s\": %.6g, \"ratio_to_library\": %.3f, \"goal_ratio\": 1.5, "
                "\"reps\": %d, \"load_average\": %.2f}\n",
                airElements, mesh.GetNE(), best, stages.extract, stages.retriangulate, stages.mesher,
                stages.stitch, stages.install, stages.library, best / stages.library, reps,
                fem::bench::LoadAverage());
        }
        // ---- the re-triangulation of one planar patch ----
        {
            PartialRemeshing::SurfaceMeshData const box = flatBox(n);
            std::unordered_set<int> const patch{1};
            double best = 1e300;
            std::size_t triangles = 0;
            for (int r = 0; r < reps; ++r) {
                PartialRemeshing::SurfaceMeshData s = box;
                auto const start = Clock::now();
                PartialRemeshing::retriangulatePlanarSurfaces(s, patch);
                best = std::min(best, seconds(start));
                triangles = s.triangles.size();
            }
            // The constrained triangulation of the patch's rim alone (what the re-triangulation calls).
            std::vector<PartialRemeshing::Pt2> rim;
            for (int i = 0; i < n; ++i)
                rim.push_back({i, static_cast<double>(i) / n, 0.0});
            for (int i = 0; i < n; ++i)
                rim.push_back({n + i, 1.0, static_cast<double>(i) / n});
            for (int i = 0; i < n; ++i)
                rim.push_back({2 * n + i, 1.0 - static_cast<double>(i) / n, 1.0});
            for (int i = 0; i < n; ++i)
                rim.push_back({3 * n + i, 0.0, 1.0 - static_cast<double>(i) / n});
            double cdt = 1e300;
            std::size_t points = 0;
            for (int r = 0; r < reps; ++r) {
                auto const start = Clock::now();
                PartialRemeshing::CdtResult const result = PartialRemeshing::constrained_triangulate(rim, {});
                cdt = std::min(cdt, seconds(start));
                points = result.points.size();
            }
            std::printf(
                "{\"bench\": \"partial_remesh_step\", \"line\": \"retriangulate\", \"patch_points\": %d, "
                "\"surface_triangles\": %zu, \"retriangulate_s\": %.6g, \"constrained_triangulation_s\": "
                "%.6g, "
                "\"new_patch_points\": %zu, \"share_constrained_triangulation\": %.3f, \"reps\": %d, "
                "\"load_average\": %.2f}\n",
                (n + 1) * (n + 1), triangles, best, cdt, points, cdt / best, reps, fem::bench::LoadAverage());
        }
    } catch (std::exception const& e) {
        std::cerr << "partial_remesh_step: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
