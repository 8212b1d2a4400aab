// One step of the rigid-body motion model and one morphing call, next to bare loops in the same run.
//   line "model": updateTimeStep of a rotor (the elements within 0.33 L of the axis of a box of n³
//     hexahedra with order-1 nodes, about a third of the nodes) turning by 0.036° per step, no strategy:
//     nodes per second of the whole step and the share of each stage (the check that the plan of what
//     moves still holds, motion and node moves, element geometry and vertices, inversion check), next to
//     a bare loop that rotates the same node vector in place (every node, byVDIM, one fixed matrix); the
//     first step, which builds the plan (marker walks, elements touching moved nodes), apart;
//   line "morphing": one MeshMotionMorphing call on the air around a small cube in a box of m³ hexahedra,
//     seconds per sweep (from calls of 1 and 101 sweeps) and the set-up (neighbour lists), next to a bare
//     Gauss-Seidel sweep over the same neighbour lists.
// Best of the repeats (wall and, for the model line, the thread's processor time); one JSON line each,
// with the machine's load average.
//
//   ostrel_bench_motion_step [--n N] [--m M] [--reps R] [--tiny]
//
// N: cells per side of the rotor box (default 99: 1e6 nodes, 3e6 node dofs); M: cells per side of the
// morphing box (default 58: 2e5 nodes); --tiny: N = M = 9, R = 1 (about 1e3 nodes).
#include "Fem/bench/bench_machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/RigidBodyMotion/MeshMotionMorphing.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include <time.h>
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

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Processor seconds of the calling thread: on a loaded machine a call longer than the scheduler's slice
/// is stretched by waits for a core that a shorter reference escapes, which the processor time leaves out.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

/// Loads the box [-1, 1]³ of n³ hexahedra into the simulation; `inside` picks attribute 1 by element centre.
template <class Inside>
void loadBox(Simulation& simulation, int n, Inside inside, std::string const& tag) {
    namespace fs = std::filesystem;
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::HEXAHEDRON, 2.0, 2.0, 2.0, false);
    for (int v = 0; v < mesh.GetNV(); ++v)
        for (int d = 0; d < 3; ++d)
            mesh.GetVertex(v)[d] -= 1.0;
    fem::Vector c;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        mesh.GetElementCenter(e, c);
        mesh.SetAttribute(e, inside(c) ? 1 : 2);
    }
    mesh.SetAttributes();
    fs::path const file =
        fs::temp_directory_path() / ("ostrel-motion-" + tag + std::to_string(::getpid()) + ".mesh");
    mesh.Save(file.string());
    simulation.getDomain()->loadMesh(file.string(), MeshOrdering::NONE);
    fs::remove(file);
}

} // namespace

int main(int argc, char** argv) {
    int n = 99, m = 58, reps = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = m = 9;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc)
            n = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--m") && i + 1 < argc)
            m = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = std::atoi(argv[++i]);
        else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--m M] [--reps R] [--tiny]\n";
            return 2;
        }
    }
    if (n < 3 || m < 5 || reps < 1) {
        std::cerr << "motion_step: N at least 3, M at least 5 and R at least 1\n";
        return 2;
    }
    try {
        auto simulation = std::make_shared<Simulation>("motion benchmark");
        // ---- the model's step against the bare rotation ----
        {
            loadBox(
                *simulation, n,
                [](fem::Vector const& x) { return x(0) * x(0) + x(1) * x(1) < 0.33 * 0.33 * 4.0; }, "rotor");
            fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
            fem::GridFunction& nodes = *mesh.GetNodes();
            int const count = nodes.FESpace()->GetNDofs();
            RigidBodyMotionModel model(nullptr);
            model.addMotion(std::make_shared<RotatingMotion>(
                "rotor", Marker(Where::Volume, {1}), FixedVector(0, 0, 0), FixedVector(0, 0, 1), 0.001));
            double best = 1e300, first = 0.0, bestCpu = 1e300;
            RigidBodyMotionModel::StageSeconds stages;
            for (int r = 0; r <= reps; ++r) {
                auto const start = Clock::now();
                double const cpu = threadSeconds();
                model.moveBodies(mesh, simulation->getMesh(), 0.1 * (r + 1), 0.1 * r);
                double const t = seconds(start);
                if (r > 0) bestCpu = std::min(bestCpu, threadSeconds() - cpu);
                if (r == 0)
                    first = t;
                else if (t < best) {
                    best = t;
                    stages = model.getLastStepSeconds();
                }
            }
            RigidTransform const T = RotatingMotion("bare", Marker(Where::Volume, {1}), FixedVector(0, 0, 0),
                                                    FixedVector(0, 0, 1), 0.001)
                                         .step(0.0, 0.1);
            double bare = 1e300, bareCpu = 1e300;
            double* x = nodes.GetData();
            for (int r = 0; r < reps; ++r) {
                auto const start = Clock::now();
                double const cpu = threadSeconds();
                for (int i = 0; i < count; ++i) {
                    double* p = x + 3 * static_cast<std::size_t>(i);
                    double const a = p[0], b = p[1], c = p[2];
                    for (int k = 0; k < 3; ++k)
                        p[k] = T.rotation(k, 0) * a + T.rotation(k, 1) * b + T.rotation(k, 2) * c +
                               T.translation(k);
                }
                bare = std::min(bare, seconds(start));
                bareCpu = std::min(bareCpu, threadSeconds() - cpu);
            }
            double const total = stages.plan + stages.move + stages.geometry + stages.strategy + stages.check;
            std::printf(
                "{\"bench\": \"motion_step\", \"line\": \"model\", \"nodes\": %d, \"node_dofs\": %d, "
                "\"elements\": %d, \"step_s\": %.6g, \"nodes_per_s\": %.6g, \"bare_rotation_s\": %.6g, "
                "\"ratio_to_bare\": %.3f, \"share_plan\": %.3f, \"share_move\": %.3f, "
                "\"share_geometry_and_vertices\": %.3f, \"share_inversion_check\": %.3f, "
                "\"first_step_s\": %.6g, \"step_cpu_s\": %.6g, \"bare_rotation_cpu_s\": %.6g, "
                "\"cpu_ratio_to_bare\": %.3f, \"reps\": %d, \"load_average\": %.2f}\n",
                count, 3 * count, mesh.GetNE(), best, count / best, bare, best / bare, stages.plan / total,
                stages.move / total, stages.geometry / total, stages.check / total, first, bestCpu, bareCpu,
                bestCpu / bareCpu, reps, fem::bench::LoadAverage());
        }
        // ---- one morphing call per sweep ----
        {
            loadBox(
                *simulation, m,
                [](fem::Vector const& x) {
                    return std::abs(x(0)) < 0.1 && std::abs(x(1)) < 0.1 && std::abs(x(2)) < 0.1;
                },
                "air");
            fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
            int const count = mesh.GetNodes()->FESpace()->GetNDofs();
            auto timeCall = [&](int sweeps) {
                MeshMotionMorphing morphing(Marker(Where::Volume, {2}), sweeps);
                double best = 1e300;
                for (int r = 0; r < reps; ++r) {
                    auto const start = Clock::now();
                    morphing.apply(mesh, simulation->getMesh());
                    best = std::min(best, seconds(start));
                }
                return best;
            };
            double const one = timeCall(1), many = timeCall(101);
            double const perSweep = (many - one) / 100.0;
            // The bare sweep: the same Gauss-Seidel average over 26 neighbours of a structured grid in
            // plain arrays (interior nodes only).
            int const p = m + 1;
            std::vector<double> u(static_cast<std::size_t>(p) * p * p), v(u.size()), w(u.size());
            for (std::size_t i = 0; i < u.size(); ++i)
                u[i] = v[i] = w[i] = 0.001 * static_cast<double>(i % 97);
            double bare = 1e300;
            for (int r = 0; r < reps; ++r) {
                auto const start = Clock::now();
                for (int k = 1; k < p - 1; ++k)
                    for (int j = 1; j < p - 1; ++j)
                        for (int i = 1; i < p - 1; ++i) {
                            double su = 0, sv = 0, sw = 0;
                            for (int dk = -1; dk <= 1; ++dk)
                                for (int dj = -1; dj <= 1; ++dj)
                                    for (int di = -1; di <= 1; ++di) {
                                        if (!di && !dj && !dk) continue;
                                        std::size_t const q =
                                            (static_cast<std::size_t>(k + dk) * p + (j + dj)) * p + (i + di);
                                        su += u[q];
                                        sv += v[q];
                                        sw += w[q];
                                    }
                            std::size_t const o = (static_cast<std::size_t>(k) * p + j) * p + i;
                            u[o] = su / 26.0;
                            v[o] = sv / 26.0;
                            w[o] = sw / 26.0;
                        }
                bare = std::min(bare, seconds(start));
            }
            std::printf(
                "{\"bench\": \"motion_step\", \"line\": \"morphing\", \"nodes\": %d, \"call_1_sweep_s\": "
                "%.6g, "
                "\"per_sweep_s\": %.6g, \"setup_s\": %.6g, \"bare_sweep_s\": %.6g, \"sweep_ratio_to_bare\": "
                "%.3f, \"reps\": %d, \"load_average\": %.2f}\n",
                count, one, perSweep, std::max(0.0, one - perSweep), bare, perSweep / bare, reps,
                fem::bench::LoadAverage());
        }
    } catch (std::exception const& e) {
        std::cerr << "motion_step: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
