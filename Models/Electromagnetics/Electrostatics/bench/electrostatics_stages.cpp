// The electrostatics script stage by stage next to the bare foundation doing the same work, in one run.
//
// Problem: a plate capacitor (φ = 0 at x = 0, 1 at x = 1, εr = 1) on a unit cube of N³ cubes cut into six
// tetrahedra, order P, read from one Gmsh file written before anything is timed. The exact potential is
// φ = x and the capacitance ε0 (C = 2W/V²).
//
//   stage        ours (the framework)                      reference (the bare foundation)
//   mesh         Domain::loadMesh                          fem::Mesh from the file
//   initialize   model, material, conditions, initialize   space, essential dofs, boundary values
//   assemble     + solve: ElectrostaticsModel::solve       threaded assembly of the same diffusion
//                (fast assembly, AMG-preconditioned CG)    integrator, linear system, HYPRE PCG/BoomerAMG
//                                                          with the framework's options and tolerance
//                                                          (for the correction from zero, as the model)
//   energy       "Electric Energy Density" volume report   a threaded loop over the elements (same rule)
//   export       FieldExporter::save of the potential      ParaViewDataCollection of the potential and
//                and the electric field                    the element-wise interpolated electric field
//
// Output: one JSON object per line for every stage of each side (seconds and page faults), then per
// order the totals and the overhead of ours over the reference, and the answers (capacitance, largest
// nodal error) of both.
//
//   ostrel_bench_electrostatics_stages [--dofs D] [--order P] [--n N] [--tiny] [--ours-only]
//
// --ours-only runs our side alone (for a profile: with ES_PROFILE set, our side prints its timing tree).
// Default: P = 1 and P = 2 one after the other, each on the mesh whose unknowns come closest to D = 1e6
// (N = 99 for P1, N = 49 for P2). --order runs one order, --n fixes N, --tiny is N = 3 for both orders.
// Each side of each order runs in a fresh process of its own (the program starts itself with --side), so
// that no side finds memory already touched (and paged in) by the other. Run pinned (taskset) with a
// fixed OMP_NUM_THREADS: both sides use the same OpenMP threads.
#include "Core/Analysis/IntegralReports.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/FieldExport/FieldExporter.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Fem/bench/msh22_writer.hpp"
#include "Models/Electromagnetics/Electrostatics/bench/PlateCapacitor.hpp"
#include "Fem/fem/assembly_threads.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/datacollection.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricPotentialCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/materials/ElectrostaticMaterial.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Hypre/bench/HypreReference.hpp"

#include <nlohmann/json.hpp>
#include <omp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ostrel::Electromagnetics::Electrostatics;
namespace fs = std::filesystem;

// Page faults of the last timed call: first touches of fresh memory, which cost much on some virtual
// machines and explain a good part of the difference between the sides there.
// The processor time of the last timed call (user and system, all threads) tells, on a loaded machine,
// what the call cost apart from the time it waited for a processor.
long g_lastFaults = 0;
double g_lastCpu = 0.0;

long minorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

double seconds(std::function<void()> const& f) {
    long const faults = minorFaults();
    double const cpu = ostrel::bench::processorSeconds();
    auto const a = std::chrono::steady_clock::now();
    f();
    double const s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    g_lastCpu = ostrel::bench::processorSeconds() - cpu;
    g_lastFaults = minorFaults() - faults;
    return s;
}

constexpr char const* stageNames[] = {"mesh", "initialize", "assemble_and_solve", "energy", "export"};
constexpr int numStages = 5;

struct Side {
    double s[numStages] = {};
    double total() const {
        double t = 0.0;
        for (double x : s)
            t += x;
        return t;
    }
};

void stage(char const* who, int order, int stageIndex, long unknowns, double s) {
    std::printf("{\"bench\": \"electrostatics_stages\", \"who\": \"%s\", \"order\": %d, \"stage\": \"%s\", "
                "\"unknowns\": %ld, \"seconds\": %.4f, \"cpu_seconds\": %.4f, \"page_faults\": %ld}\n",
                who, order, stageNames[stageIndex], unknowns, s, g_lastCpu, g_lastFaults);
    std::fflush(stdout);
}

/// The largest |φ(v) - x(v)| over the vertices.
double maxNodalError(fem::GridFunction const& phi) {
    fem::FiniteElementSpace const& space = *phi.FESpace();
    fem::Mesh const& mesh = *space.GetMesh();
    double error = 0.0;
    fem::Array<int> dofs;
    for (int v = 0; v < mesh.GetNV(); ++v) {
        space.GetVertexDofs(v, dofs);
        error = std::max(error, std::abs(phi(dofs[0]) - mesh.GetVertex(v)[0]));
    }
    return error;
}

struct Answer {
    double capacitance = 0.0;
    double maxError = 0.0;
    long unknowns = 0;
};

Answer runOurs(std::string const& path, int order, fs::path const& out, Side& side) {
    Answer answer;
    auto simulation = std::make_shared<Simulation>("electrostatics bench");
    Logger::setLogLevel(Verbosity::WARNING);
    std::ostringstream quiet; // the mesh summary the loader prints
    std::streambuf* const console = std::cout.rdbuf(quiet.rdbuf());
    side.s[0] = seconds([&] { simulation->getDomain()->loadMesh(path, MeshOrdering::NONE); });
    std::cout.rdbuf(console);
    stage("ostrel", order, 0, 0, side.s[0]);
    auto model =
        std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), order, Formulation::Continuous);
    side.s[1] = seconds([&] { ostrel::bench::setUpPlateCapacitor(*simulation, model); });
    answer.unknowns = model->numberOfDofs();
    stage("ostrel", order, 1, answer.unknowns, side.s[1]);
    side.s[2] = seconds([&] { model->solve(); });
    stage("ostrel", order, 2, answer.unknowns, side.s[2]);
    double energy = 0.0;
    side.s[3] = seconds([&] {
        VolumeIntegralReport const report("W", Marker(Where::Volume, true), "Electric Energy Density");
        energy = report.evaluate().Scalar();
    });
    stage("ostrel", order, 3, answer.unknowns, side.s[3]);
    std::cout.rdbuf(quiet.rdbuf()); // the exporter's line
    side.s[4] = seconds([&] {
        FieldExporter& exporter = simulation->getFieldExporter();
        exporter.setOutputDirectory(out / "ours");
        exporter.addFieldOutputs({"Electric Potential", "Electric Field"});
        exporter.save(order);
    });
    std::cout.rdbuf(console);
    stage("ostrel", order, 4, answer.unknowns, side.s[4]);
    if (std::getenv("ES_PROFILE")) PerformanceTracker::print();
    answer.capacitance = 2.0 * energy;
    answer.maxError = maxNodalError(model->getElectricPotential().getGridFunction());
    return answer;
}

Answer runReference(std::string const& path, int order, fs::path const& out, Side& side) {
    Answer answer;
    std::unique_ptr<fem::Mesh> mesh;
    side.s[0] = seconds([&] { mesh = std::make_unique<fem::Mesh>(path, 1, 1, true); });
    stage("reference", order, 0, 0, side.s[0]);

    fem::H1_FECollection fec(order, 3);
    std::unique_ptr<fem::FiniteElementSpace> space;
    std::unique_ptr<fem::GridFunction> x;
    fem::Array<int> essential;
    side.s[1] = seconds([&] {
        space = std::make_unique<fem::FiniteElementSpace>(mesh.get(), &fec);
        fem::Array<int> plates(mesh->bdr_attributes.Max());
        plates = 0;
        plates[2] = plates[4] = 1;
        space->GetEssentialTrueDofs(plates, essential);
        x = std::make_unique<fem::GridFunction>(space.get());
        *x = 0.0;
        fem::ConstantCoefficient one(1.0);
        fem::Array<int> electrode(mesh->bdr_attributes.Max());
        electrode = 0;
        electrode[2] = 1;
        x->ProjectBdrCoefficient(one, electrode);
    });
    answer.unknowns = space->GetTrueVSize();
    stage("reference", order, 1, answer.unknowns, side.s[1]);

    // Unit permittivity: the model scales by ε0 and solves for a correction, which does not change the
    // matrix's pattern, the preconditioner's set-up or the iterations.
    double const epsilon = ostrel::Electromagnetics::Electrostatics::vacuumPermittivity;
    int iterations = 0;
    double assembly = 0.0;
    side.s[2] = seconds([&] {
        fem::ConstantCoefficient unit(1.0);
        fem::BilinearForm a(space.get());
        a.AddDomainIntegrator(new fem::DiffusionIntegrator(unit));
        assembly = seconds(
            [&] { fem::ThreadedAssembly::Assemble(a, {fem::CopyOf<fem::DiffusionIntegrator>()}, 0); });
        fem::LinearForm b(space.get());
        b.Assemble();
        b = 0.0; // no source: the plates drive the field
        fem::SparseMatrix As;
        fem::Vector X, B;
        a.FormLinearSystem(essential, *x, b, As, X, B);
        fem::HypreParMatrix const A(As);
        fem::HypreParVector hb(A.Height()), hx(A.Width());
        // As the model does: the correction to the boundary values from zero, so that the relative
        // tolerance is relative to the same initial residual on both sides.
        fem::Vector residual(B), product(B.Size()), correction(X.Size());
        As.Mult(X, product);
        residual -= product;
        hb = residual;
        hx = 0.0;
        iterations = ostrel::bench::hyprePcgBoomerAmg(A, hb, hx, 1e-8, 200,
                                                      ostrel::bench::BoomerAmgOptions::framework());
        correction = hx;
        X += correction;
        a.RecoverFEMSolution(X, b, *x);
    });
    stage("reference", order, 2, answer.unknowns, side.s[2]);
    std::printf("{\"bench\": \"electrostatics_stages\", \"who\": \"reference\", \"order\": %d, "
                "\"threaded_assembly_s\": %.4f, \"pcg_iterations\": %d}\n",
                order, assembly, iterations);

    // W = ½ ∫ ε |∇φ|², on the rule the report uses (the Jacobian weight's order plus five).
    double energy = 0.0;
    side.s[3] = seconds([&] {
        int const ne = mesh->GetNE();
        fem::IsoparametricTransformation T0;
        mesh->GetElementTransformation(0, &T0);
        fem::IntegrationRule const& rule = fem::IntRules.Get(T0.GetGeometryType(), T0.OrderW() + 5);
#pragma omp parallel reduction(+ : energy)
        {
            fem::IsoparametricTransformation T;
            fem::Vector values;
            fem::DenseMatrix dshape;
            fem::Array<int> dofs;
#pragma omp for schedule(static)
            for (int e = 0; e < ne; ++e) {
                mesh->GetElementTransformation(e, &T);
                fem::FiniteElement const* fe = space->GetFE(e);
                space->GetElementDofs(e, dofs);
                x->GetSubVector(dofs, values);
                dshape.SetSize(fe->GetDof(), 3);
                double w = 0.0;
                for (int q = 0; q < rule.GetNPoints(); ++q) {
                    fem::IntegrationPoint const& ip = rule.IntPoint(q);
                    T.SetIntPoint(&ip);
                    fe->CalcPhysDShape(T, dshape);
                    double g[3] = {0.0, 0.0, 0.0};
                    for (int c = 0; c < 3; ++c)
                        for (int k = 0; k < fe->GetDof(); ++k)
                            g[c] += dshape(k, c) * values(k);
                    w += 0.5 * epsilon * (g[0] * g[0] + g[1] * g[1] + g[2] * g[2]) * ip.weight * T.Weight();
                }
                energy += w;
            }
        }
    });
    stage("reference", order, 3, answer.unknowns, side.s[3]);

    // The potential and E = -∇φ interpolated element by element at the nodes of a continuous vector space
    // of the same order (a node shared by several elements keeps the last element's value).
    side.s[4] = seconds([&] {
        fem::H1_FECollection vfec(order, 3);
        fem::FiniteElementSpace vspace(mesh.get(), &vfec, 3, fem::Ordering::byNODES);
        fem::GridFunction field(&vspace);
        int const ne = mesh->GetNE();
        int const nodes = vspace.GetFE(0)->GetDof();
        std::vector<double> local(static_cast<std::size_t>(ne) * nodes * 3);
#pragma omp parallel
        {
            fem::IsoparametricTransformation T;
            fem::Vector values;
            fem::DenseMatrix dshape;
            fem::Array<int> dofs;
#pragma omp for schedule(static)
            for (int e = 0; e < ne; ++e) {
                mesh->GetElementTransformation(e, &T);
                fem::FiniteElement const* fe = space->GetFE(e);
                fem::IntegrationRule const& at = vspace.GetFE(e)->GetNodes();
                space->GetElementDofs(e, dofs);
                x->GetSubVector(dofs, values);
                dshape.SetSize(fe->GetDof(), 3);
                for (int j = 0; j < nodes; ++j) {
                    T.SetIntPoint(&at.IntPoint(j));
                    fe->CalcPhysDShape(T, dshape);
                    for (int c = 0; c < 3; ++c) {
                        double g = 0.0;
                        for (int k = 0; k < fe->GetDof(); ++k)
                            g += dshape(k, c) * values(k);
                        local[(static_cast<std::size_t>(e) * nodes + j) * 3 + c] = -g;
                    }
                }
            }
        }
        fem::Array<int> vdofs;
        for (int e = 0; e < ne; ++e) {
            vspace.GetElementVDofs(e, vdofs);
            for (int j = 0; j < nodes; ++j)
                for (int c = 0; c < 3; ++c)
                    field(vdofs[c * nodes + j]) = local[(static_cast<std::size_t>(e) * nodes + j) * 3 + c];
        }
        fem::ParaViewDataCollection collection((out / "reference" / "field_1").string(), mesh.get());
        collection.SetDataFormat(fem::VTKFormat::BINARY);
        collection.SetCompressionLevel(1);
        if (order >= 2) {
            collection.SetHighOrderOutput(true);
            collection.SetLevelsOfDetail(order);
        }
        collection.RegisterField("Electric Potential", x.get());
        collection.RegisterField("Electric Field", &field);
        collection.Save();
    });
    stage("reference", order, 4, answer.unknowns, side.s[4]);
    answer.capacitance = 2.0 * energy;
    answer.maxError = maxNodalError(*x);
    return answer;
}

/// Runs one side of one order in this process: its stage lines, then one answer line.
int runSide(std::string const& side, std::string const& path, int order, fs::path const& out) {
    std::printf("{%s, \"omp_threads\": %d}\n", fem::bench::MachineFacts().c_str(), omp_get_max_threads());
    ostrel::Numerics::ensureHypreRuntime(); // MPI start-up is not part of any figure
    Side stages;
    Answer const answer =
        side == "ours" ? runOurs(path, order, out, stages) : runReference(path, order, out, stages);
    std::printf(
        "{\"bench\": \"electrostatics_stages\", \"answer\": \"%s\", \"order\": %d, \"unknowns\": %ld, "
        "\"capacitance\": %.17g, \"max_error\": %.17g}\n",
        side == "ours" ? "ostrel" : "reference", order, answer.unknowns, answer.capacitance, answer.maxError);
    return 0;
}

/// A side's figures as read back from its process.
struct Result {
    Side stages;
    Answer answer;
    bool complete = false;
};

// The largest meshes asked for: 6·N³ tetrahedra; N = 400 is 384 million, well beyond this machine's memory.
constexpr double maxCells = 400;
constexpr double maxDofs = 1e9;

/// Runs one side in a process of its own (so that neither side reuses memory the other one touched
/// first), echoes its lines and reads its stage times and answer back.
Result runChild(char const* self, std::string const& side, std::string const& path, int order,
                fs::path const& out) {
    // Started without a shell: the paths reach the child as they are, whatever characters they hold.
    std::string const orderText = std::to_string(order), outText = out.string();
    char const* const args[] = {self,     "--side",     side.c_str(), "--order",       orderText.c_str(),
                                "--mesh", path.c_str(), "--out",      outText.c_str(), nullptr};
    std::fflush(stdout);
    Result result;
    int fds[2];
    if (::pipe(fds) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t child = 0;
    int const spawned =
        ::posix_spawn(&child, self, &actions, nullptr, const_cast<char* const*>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return result;
    }
    std::FILE* pipe = ::fdopen(fds[0], "r");
    if (!pipe) {
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
        return result;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::fputs(line, stdout);
        auto const json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_discarded() || !json.is_object()) continue;
        if (json.contains("stage") && json.contains("seconds")) {
            for (int s = 0; s < numStages; ++s)
                if (json["stage"] == stageNames[s]) result.stages.s[s] = json["seconds"].get<double>();
        } else if (json.contains("answer")) {
            result.answer.unknowns = json["unknowns"].get<long>();
            result.answer.capacitance = json["capacitance"].get<double>();
            result.answer.maxError = json["max_error"].get<double>();
            result.complete = true;
        }
    }
    std::fclose(pipe);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result.complete = false;
    return result;
}

} // namespace

int main(int argc, char** argv) {
    double dofs = 1e6, value = 0.0;
    int n = 0;
    std::vector<int> orders = {1, 2};
    std::string side, mesh, out;
    bool oursOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 3;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            if (!ostrel::bench::parseNumber("--n", argv[++i], 1, maxCells, value)) return 2;
            n = static_cast<int>(value);
        } else if (!std::strcmp(argv[i], "--dofs") && i + 1 < argc) {
            if (!ostrel::bench::parseNumber("--dofs", argv[++i], 8, maxDofs, dofs)) return 2;
        } else if (!std::strcmp(argv[i], "--order") && i + 1 < argc) {
            if (!ostrel::bench::parseNumber("--order", argv[++i], 1, 4, value)) return 2;
            orders = {static_cast<int>(value)};
        } else if (!std::strcmp(argv[i], "--ours-only")) {
            oursOnly = true;
        } else if (!std::strcmp(argv[i], "--side") && i + 1 < argc) { // internal: one side of one order
            side = argv[++i];
        } else if (!std::strcmp(argv[i], "--mesh") && i + 1 < argc) {
            mesh = argv[++i];
        } else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) {
            out = argv[++i];
        } else {
            std::cerr << "usage: " << argv[0] << " [--dofs D] [--order P] [--n N] [--tiny] [--ours-only]\n";
            return 2;
        }
    }
    if (!side.empty()) {
        if ((side != "ours" && side != "reference") || mesh.empty() || out.empty() || orders.size() != 1) {
            std::cerr << "--side takes ours or reference, with one --order, --mesh and --out\n";
            return 2;
        }
        return runSide(side, mesh, orders[0], out);
    }

    // Each side of each order runs in a process of its own, one after the other: a process holds one
    // simulation, and neither side starts with memory the other one already touched.
    fs::path const folder = fs::temp_directory_path() / ("ostrel-es-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    int status = 0;
    for (int const order : orders) {
        // (P·N + 1)³ unknowns.
        int const cells =
            n > 0 ? n : std::max(1, static_cast<int>(std::lround((std::cbrt(dofs) - 1.0) / order)));
        if (cells > maxCells) {
            std::cerr << "--dofs " << dofs << " at order " << order << " needs " << cells
                      << " cells per side; at most " << maxCells << " are run\n";
            return 2;
        }
        std::string const path = (folder / ("cube-" + std::to_string(order) + ".msh")).string();
        fem::bench::WriteMsh22(
            fem::Mesh::MakeCartesian3D(cells, cells, cells, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0, false),
            path, /*binary=*/false, /*sync=*/true);
        fs::path const out = folder / ("out-" + std::to_string(order));
        Result const ours = runChild(argv[0], "ours", path, order, out);
        if (oursOnly) {
            if (!ours.complete) status = 1;
            continue;
        }
        Result const reference = runChild(argv[0], "reference", path, order, out);
        if (!ours.complete || !reference.complete) {
            std::cerr << "order " << order << ": a side did not finish\n";
            status = 1;
            continue;
        }
        Answer const& a = ours.answer;
        Answer const& b = reference.answer;
        double const exact = ostrel::Electromagnetics::Electrostatics::vacuumPermittivity;
        std::printf(
            "{\"bench\": \"electrostatics_stages\", \"order\": %d, \"n\": %d, \"unknowns\": %ld, "
            "\"capacitance_ours\": %.10e, \"capacitance_reference\": %.10e, \"capacitance_exact\": %.10e, "
            "\"max_error_ours\": %.3e, \"max_error_reference\": %.3e}\n",
            order, cells, a.unknowns, a.capacitance, b.capacitance, exact, a.maxError, b.maxError);
        for (int s = 0; s < numStages; ++s)
            std::printf(
                "{\"bench\": \"electrostatics_stages\", \"order\": %d, \"stage\": \"%s\", \"ours_s\": %.4f, "
                "\"reference_s\": %.4f, \"ratio\": %.3f}\n",
                order, stageNames[s], ours.stages.s[s], reference.stages.s[s],
                ours.stages.s[s] / reference.stages.s[s]);
        std::printf(
            "{\"bench\": \"electrostatics_stages\", \"order\": %d, \"unknowns\": %ld, \"ours_s\": %.4f, "
            "\"reference_s\": %.4f, \"overhead\": %.4f}\n",
            order, a.unknowns, ours.stages.total(), reference.stages.total(),
            ours.stages.total() / reference.stages.total() - 1.0);
        // Both sides solved the same problem: the capacitance to round-off and φ = x at the vertices.
        if (a.unknowns != b.unknowns || std::abs(a.capacitance - exact) > 1e-6 * exact ||
            std::abs(b.capacitance - exact) > 1e-6 * exact || a.maxError > 1e-6 || b.maxError > 1e-6)
            status = 1;
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return status;
}
