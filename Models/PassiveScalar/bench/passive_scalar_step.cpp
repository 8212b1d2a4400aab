// The passive-scalar model's time steps next to the bare foundation and MUMPS on the same problem, in
// one run: the unit cube of N³ hexahedra, a rotation q = 2π(−(y − ½), x − ½, 0) with diffusion D = 0.01.
//   - explicit: one SSP-RK3 step through the model's solver (three applications of K and three
//     element-by-element mass inverses) with PARTIAL and with FULL assembly, the assembly timed apart;
//     reference: three products with the assembled sparse K and three DGMassInverse::Mult on the same
//     vectors;
//   - implicit: one backward-Euler step through the model (assembly, MUMPS factorisation and solve);
//     reference: MUMPS through its C interface on the same matrix M − Δt K and right-hand side, with
//     MUMPS's default settings as the model's solver and one BLAS thread as the model's solver (the
//     assembly timed in both); the line also gives the reference's phases and what MUMPS reports of
//     its factorisation (ordering, largest front, factor entries, operations).
// Best of R repeats; one JSON object per line with dofs per second per core, the machine's load
// average and the ratios.
//
//   ostrel_bench_passive_scalar_step [--dofs D] [--implicit-dofs I] [--implicit-order Q] [--reps R]
//                                    [--order P] [--only explicit|implicit] [--tiny]
//
// Default D = 1e6 (orders 1 to 3, or only P), I = 2e5 (order Q = 1), R = 5; --tiny: D = I = 1e4, R = 1.
// The implicit step's memory is MUMPS's: with the PORD ordering this MUMPS build chooses (it has no
// METIS or SCOTCH for a one-process analysis; asked for either it takes PORD) the factorisation of 2e5
// dofs needs about 5 GB at Q = 1 (57 entries a row), and at Q = 2 (173 entries a row) more than 9 GB.
// Each line is written as soon as it is measured.
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/dgmassinv.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/PassiveScalar/PassiveScalarModel.hpp"
#include "Models/PassiveScalar/conditions/PassiveScalarConditions.hpp"
#include "Models/PassiveScalar/materials/PassiveScalarMaterial.hpp"
#include "Numerics/Direct/MUMPSSolver.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"

#include <dmumps_c.h>
#include <omp.h>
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
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ostrel::Models::PassiveScalar;

double seconds(std::function<void()> const& f) {
    auto const a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

/// A number on the command line: finite, whole and within [low, high]; otherwise the run stops.
double parse(char const* option, char const* text, double low, double high) {
    char* end = nullptr;
    double const value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value < low || value > high ||
        value != std::floor(value)) {
        std::cerr << option << " '" << text << "' is out of range [" << low << ", " << high << "]\n";
        std::exit(2);
    }
    return value;
}

class Rotation : public ostrel::VectorEngine<Rotation> {
public:
    Rotation() : VectorEngine(3) {}
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        fem::Vector x;
        T.Transform(ip, x);
        V.SetSize(3);
        V(0) = -2.0 * M_PI * (x(1) - 0.5);
        V(1) = 2.0 * M_PI * (x(0) - 0.5);
        V(2) = 0.0;
    }
};

class RotationCff : public CffVectorVariableTrait {
public:
    std::string_view getName() const override { return "rotation"; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override {
        return std::make_shared<Rotation const>();
    }
};

/// A simulation on the cube file with one passive-scalar model.
struct Cube {
    Cube(std::string const& path, int order, TimeIntegrationType type, AssemblyType assembly, double dt) {
        simulation = std::make_shared<Simulation>("passive scalar bench");
        Logger::setLogLevel(Verbosity::WARNING);
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        model = std::make_shared<PassiveScalarModel>(Marker(Where::Volume, true), order, type);
        model->setExplicitAssemblyType(assembly);
        model->addMaterial(std::make_shared<PassiveScalarMaterial>(
            PassiveScalarMaterial::Constant("fluid", Marker(Where::Volume, true), 0.01)));
        model->addCondition(std::make_shared<PassiveScalarAdvectionCondition>(
            "rotation", Marker(Where::Volume, true), std::make_shared<RotationCff>()));
        model->getInitialCondition().setConstant(1.0);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, dt, 1u));
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
    }
    ~Cube() {
        model.reset();
        simulation.reset();
    }
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<PassiveScalarModel> model;
};

std::string writeCube(std::filesystem::path const& folder, int n) {
    std::string const path = (folder / ("cube" + std::to_string(n) + ".mesh")).string();
    if (!std::filesystem::exists(path))
        fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::HEXAHEDRON, 1.0, 1.0, 1.0, false).Save(path);
    return path;
}

/// N with N³ (p + 1)³ closest to the dofs asked for.
int cellsFor(double dofs, int order) {
    return std::max(1, static_cast<int>(std::lround(std::cbrt(dofs) / (order + 1))));
}

/// What MUMPS reports about one factorisation: where the time of a direct solve goes.
struct MumpsFacts {
    int ordering = -1;           // INFOG(7): 0 AMD, 2 AMF, 3 SCOTCH, 4 PORD, 5 METIS, 6 QAMD
    int largestFront = -1;       // INFOG(11): order of the largest frontal matrix
    double factorEntries = -1.0; // INFOG(29): entries in the factors
    double flops = -1.0;         // RINFOG(3): operations of the elimination
    double analysis = 0.0, factorisation = 0.0, solve = 0.0; // seconds of the three phases
};

/// x = A⁻¹ b by MUMPS's C interface: one instance, analysis, factorisation and solve with MUMPS's
/// default settings (those the model's solver uses) and one BLAS thread, as the model's solver runs it.
MumpsFacts mumpsSolve(fem::SparseMatrix const& A, fem::Vector const& b, fem::Vector& x) {
    fem::OneBlasThread const oneThread;
    MumpsFacts facts;
    DMUMPS_STRUC_C id{};
    id.comm_fortran = static_cast<MUMPS_INT>(ostrel::Numerics::selfCommunicatorFortran());
    id.par = 1;
    id.sym = 0;
    id.job = -1;
    dmumps_c(&id);
    id.icntl[0] = id.icntl[1] = id.icntl[2] = -1;
    id.icntl[3] = 0;
    std::vector<MUMPS_INT> rows, cols;
    std::vector<double> values;
    for (int i = 0; i < A.Height(); ++i)
        for (int k = A.GetI()[i]; k < A.GetI()[i + 1]; ++k) {
            rows.push_back(i + 1);
            cols.push_back(A.GetJ()[k] + 1);
            values.push_back(A.GetData()[k]);
        }
    id.n = A.Height();
    id.nnz = static_cast<MUMPS_INT8>(values.size());
    id.irn = rows.data();
    id.jcn = cols.data();
    id.a = values.data();
    std::vector<double> rhs(b.GetData(), b.GetData() + b.Size());
    id.rhs = rhs.data();
    id.nrhs = 1;
    id.lrhs = id.n;
    int status = 0;
    for (auto [job, time] :
         {std::pair{1, &facts.analysis}, std::pair{2, &facts.factorisation}, std::pair{3, &facts.solve}}) {
        id.job = job;
        *time = seconds([&] { dmumps_c(&id); });
        status = id.infog[0];
        if (status < 0) break;
    }
    facts.ordering = id.infog[6];
    facts.largestFront = id.infog[10];
    facts.factorEntries = id.infog[28] >= 0 ? static_cast<double>(id.infog[28]) : -1e6 * id.infog[28];
    facts.flops = id.rinfog[2];
    id.job = -2;
    dmumps_c(&id);
    if (status < 0) {
        std::cerr << "MUMPS failed: INFOG(1) = " << status << "\n";
        std::exit(1);
    }
    x.SetSize(b.Size());
    std::copy(rhs.begin(), rhs.end(), x.GetData());
    return facts;
}

} // namespace

int main(int argc, char** argv) {
    double dofs = 1e6, implicitDofs = 2e5;
    int reps = 5, firstOrder = 1, lastOrder = 3, implicitOrder = 1;
    bool explicitSteps = true, implicit = true;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            dofs = implicitDofs = 1e4;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--dofs") && i + 1 < argc) {
            dofs = parse("--dofs", argv[++i], 8.0, 1e8);
        } else if (!std::strcmp(argv[i], "--implicit-dofs") && i + 1 < argc) {
            implicitDofs = parse("--implicit-dofs", argv[++i], 27.0, 1e7);
        } else if (!std::strcmp(argv[i], "--order") && i + 1 < argc) {
            firstOrder = lastOrder = static_cast<int>(parse("--order", argv[++i], 1.0, 3.0));
        } else if (!std::strcmp(argv[i], "--implicit-order") && i + 1 < argc) {
            implicitOrder = static_cast<int>(parse("--implicit-order", argv[++i], 1.0, 3.0));
        } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc && !std::strcmp(argv[i + 1], "explicit")) {
            implicit = false;
            ++i;
        } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc && !std::strcmp(argv[i + 1], "implicit")) {
            explicitSteps = false;
            ++i;
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = static_cast<int>(parse("--reps", argv[++i], 1.0, 1000.0));
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--dofs D] [--implicit-dofs I] [--implicit-order Q] [--reps R] [--order P]"
                         " [--only explicit|implicit] [--tiny]\n";
            return 2;
        }
    }
    std::printf("{%s, \"load_average\": %.2f, \"threads\": %d}\n", fem::bench::MachineFacts().c_str(),
                fem::bench::LoadAverage(), omp_get_max_threads());
    Machine const machine(false, Verbosity::ERROR);
    ostrel::Numerics::ensureHypreRuntime();
    auto const folder = std::filesystem::temp_directory_path() /
                        ("ostrel-passive-scalar-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    int const cores = std::max(1, omp_get_max_threads());
    bool ok = true;

    // ---- explicit steps ---------------------------------------------------------------------------------
    for (int order = firstOrder; explicitSteps && order <= lastOrder; ++order) {
        int const n = cellsFor(dofs, order);
        std::string const path = writeCube(folder, n);
        double const dt = 0.2 / n / (2.0 * M_PI * (2 * order + 1));
        double best[2] = {1e300, 1e300}, assembly[2] = {1e300, 1e300}, bare = 1e300;
        int size = 0;
        for (int kind = 0; kind < 2; ++kind) {
            AssemblyType const type = kind == 0 ? AssemblyType::Partial : AssemblyType::Full;
            Cube cube(path, order, TimeIntegrationType::Explicit, type, dt);
            WeakFormField& field = cube.model->getWeakFormManager().getField(0);
            fem::GridFunction& c = cube.model->requirePassiveScalar().getGridFunction();
            size = c.Size();
            fem::Vector const start(c);
            for (int r = 0; r < reps; ++r) {
                assembly[kind] = std::min(assembly[kind], seconds([&] {
                                              field.assemble();
                                              field.finalize();
                                          }));
                best[kind] =
                    std::min(best[kind], seconds([&] {
                                 cube.model->getSolver().step(cube.model->getWeakFormManager(), start, c, 0.0,
                                                              dt, cube.model->heldDofs());
                             }));
                field.update();
            }
            if (kind == 1) {
                // The bare foundation on the same vectors: three products with K, three mass inverses.
                field.assemble();
                field.finalize();
                fem::SparseMatrix const& K = field.getBilinearForm().SpMat();
                fem::DGMassInverse inverse(*cube.model->getFeSpace(), fem::BasisType::GaussLegendre);
                fem::Vector x(start), z(size), y(size);
                for (int r = 0; r < reps; ++r)
                    bare = std::min(bare, seconds([&] {
                                        for (int stage = 0; stage < 3; ++stage) {
                                            K.Mult(x, z);
                                            z += field.getLinearForm();
                                            inverse.Mult(z, y);
                                        }
                                    }));
                field.update();
            }
        }
        for (int kind = 0; kind < 2; ++kind)
            std::printf(
                "{\"bench\": \"passive_scalar_step\", \"step\": \"explicit\", \"assembly\": \"%s\", "
                "\"order\": %d, \"dofs\": %d, \"step_s\": %.5f, \"assembly_s\": %.5f, "
                "\"dofs_per_s_per_core\": %.4e, \"bare_step_s\": %.5f, "
                "\"bare_dofs_per_s_per_core\": %.4e, \"step_over_bare\": %.3f, \"load_average\": %.2f}\n",
                kind == 0 ? "PARTIAL" : "FULL", order, size, best[kind], assembly[kind],
                size / best[kind] / cores, bare, size / bare / cores, best[kind] / bare,
                fem::bench::LoadAverage());
    }

    // ---- implicit step ----------------------------------------------------------------------------------
    if (implicit) {
        int const order = implicitOrder;
        int const n = cellsFor(implicitDofs, order);
        std::string const path = writeCube(folder, n);
        double const dt = 0.05;
        Cube cube(path, order, TimeIntegrationType::Implicit, AssemblyType::Legacy, dt);
        WeakFormField& field = cube.model->getWeakFormManager().getField(0);
        fem::GridFunction& c = cube.model->requirePassiveScalar().getGridFunction();
        fem::Vector const start(c);
        double ours = 1e300, oursAssembly = 1e300, reference = 1e300, referenceAssembly = 1e300;
        double difference = 0.0;
        MumpsFacts best;
        best.factorisation = 1e300;
        long long entries = 0;
        for (int r = 0; r < reps; ++r) {
            double assembly = 0.0;
            ours = std::min(ours, seconds([&] {
                                assembly = seconds([&] {
                                    field.assemble();
                                    field.finalize();
                                });
                                cube.model->getSolver().step(cube.model->getWeakFormManager(), start, c, 0.0,
                                                             dt, cube.model->heldDofs());
                            }));
            oursAssembly = std::min(oursAssembly, assembly);
            fem::Vector const oursState(c);
            // The same system, assembled the same way, solved by MUMPS's C interface.
            std::unique_ptr<fem::SparseMatrix> A(
                fem::Add(1.0, field.getBilinearFormMass().SpMat(), -dt, field.getBilinearForm().SpMat()));
            entries = A->NumNonZeroElems();
            fem::Vector rhs(start.Size()), x;
            field.getBilinearFormMass().SpMat().Mult(start, rhs);
            rhs.Add(dt, field.getLinearForm());
            double const assemblyTime = seconds([&] {
                field.update();
                field.assemble();
                field.finalize();
            });
            MumpsFacts facts;
            double const direct = seconds([&] { facts = mumpsSolve(*A, rhs, x); });
            reference = std::min(reference, assemblyTime + direct);
            referenceAssembly = std::min(referenceAssembly, assemblyTime);
            if (facts.factorisation < best.factorisation) best = facts;
            field.update();
            for (int i = 0; i < x.Size(); ++i)
                difference = std::max(difference, std::abs(x(i) - oursState(i)));
        }
        if (!(difference < 1e-8)) ok = false;
        std::printf(
            "{\"bench\": \"passive_scalar_step\", \"step\": \"implicit\", \"order\": %d, \"dofs\": %d, "
            "\"matrix_entries\": %lld, \"entries_per_row\": %.1f, \"step_s\": %.5f, \"assembly_s\": %.5f, "
            "\"reference_s\": %.5f, \"reference_assembly_s\": %.5f, \"mumps_analysis_s\": %.5f, "
            "\"mumps_factorisation_s\": %.5f, \"mumps_solve_s\": %.5f, \"mumps_ordering\": %d, "
            "\"mumps_largest_front\": %d, \"mumps_factor_entries\": %.4e, \"mumps_flops\": %.4e, "
            "\"step_over_reference\": %.3f, \"max_difference\": %.3e, \"threads\": %d, "
            "\"load_average\": %.2f}\n",
            order, start.Size(), entries, static_cast<double>(entries) / start.Size(), ours, oursAssembly,
            reference, referenceAssembly, best.analysis, best.factorisation, best.solve, best.ordering,
            best.largestFront, best.factorEntries, best.flops, ours / reference, difference, cores,
            fem::bench::LoadAverage());
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return ok ? 0 : 1;
}
