// The waveguide port mode solve and the S-parameter evaluation, each next to a reference measured in the
// same run:
//   - "port_mode_solve": the modes of a WR-90 cross-section (a = 22.86 mm, b = 10.16 mm, empty, PEC
//     walls, 10 GHz) of N × N/2 quadrilaterals, Nédélec × H1 of order P, M modes: the port mesh, its
//     spaces, the pencil, the shift-invert eigen solve and the residual check of every pair;
//   - "shift_invert": the eigen solve alone (complex MUMPS factorisation and ARPACK) on the same pencil;
//   - reference "scipy_eigs": scipy.sparse.linalg.eigs (ARPACK) on (A − σB)⁻¹B factorised by SuperLU, the
//     same pencil handed over in Matrix Market form, the same shift, pair count and tolerance; timed inside
//     the Python process around the call only. Absent (seconds -1) when python3 or scipy is missing.
//     The largest relative difference between our eigenvalues and scipy's is printed as a check;
//   - "model_solve" and "s_parameter_evaluate": one solve of the time-harmonic Maxwell model of a
//     matched guide (ports at both ends, G × G/2 × 4 hexahedra, order P) and one S21 evaluation, which
//     solves the output port's modes again and projects the field on them.
// Best of R repeats; one JSON object per line, the last one with the ratios and the machine load
// (1-minute load average) of the run.
//
//   ostrel_bench_port_modes [--n N] [--order P] [--modes M] [--guide G] [--reps R] [--tiny]
//
// Default N = 60 (about 5e4 unknowns at P = 3), P = 3, M = 4, G = 8, R = 5; --tiny: N = 12 (about 2e3
// unknowns), G = 4, R = 1.
#include "Base/Types/Value.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Common/Ports/WaveguidePort.hpp"
#include "Models/Electromagnetics/Common/bench/MagneticBenchSupport.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/WaveguidePortConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/ComplexPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/reports/SParametersReport.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Solvers/ShiftInvertEigensolver.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ostrel::Electromagnetics::TimeHarmonicMaxwell;
using ostrel::bench::loadAverage;
using ostrel::bench::seconds;
using cplx = std::complex<double>;

double const guideA = 22.86e-3, guideB = 10.16e-3, frequency = 10e9;
double const eps0 = 8.8541878128e-12, mu0 = 1.25663706212e-6;

void stage(char const* who, char const* name, int dofs, double s) {
    ostrel::bench::printStage("port_modes", "complex_dofs", who, name, dofs, s, -1);
}

/// A + iB in Matrix Market coordinate form (complex, general), 1-based.
void writeMatrixMarket(std::string const& path, fem::HypreParMatrix const& re,
                       fem::HypreParMatrix const& im) {
    auto const r = ostrel::toSparseMatrix(re);
    auto const i = ostrel::toSparseMatrix(im);
    std::vector<std::vector<std::pair<int, cplx>>> rows(static_cast<std::size_t>(r->Height()));
    auto gather = [&](fem::SparseMatrix const& m, cplx unit) {
        for (int row = 0; row < m.Height(); ++row)
            for (int k = m.GetI()[row]; k < m.GetI()[row + 1]; ++k) {
                auto& list = rows[static_cast<std::size_t>(row)];
                int const col = m.GetJ()[k];
                auto it =
                    std::find_if(list.begin(), list.end(), [&](auto const& e) { return e.first == col; });
                if (it == list.end())
                    list.emplace_back(col, unit * m.GetData()[k]);
                else
                    it->second += unit * m.GetData()[k];
            }
    };
    gather(*r, 1.0);
    gather(*i, cplx(0.0, 1.0));
    std::size_t entries = 0;
    for (auto const& list : rows)
        entries += list.size();
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) throw std::runtime_error("port_modes: cannot write " + path);
    std::fprintf(out, "%%%%MatrixMarket matrix coordinate complex general\n%d %d %zu\n", r->Height(),
                 r->Width(), entries);
    for (std::size_t row = 0; row < rows.size(); ++row)
        for (auto const& [col, v] : rows[row])
            std::fprintf(out, "%zu %d %.17g %.17g\n", row + 1, col + 1, v.real(), v.imag());
    std::fclose(out);
}

// Reads the pencil and finds the eigenvalues nearest the shift as our solver does: the Ritz values ν of
// largest magnitude of (A − σB)⁻¹B (SuperLU factorisation, ARPACK), λ = σ + 1/ν (B is not Hermitian, so
// scipy's generalized mode does not apply). Times it R times (factorisation included), prints one line:
// the best seconds, then the eigenvalues.
char const* const scipyScript = R"py(
import sys, time
try:
    import numpy as np
    import scipy.io, scipy.sparse.linalg
except ImportError:
    print("unavailable")
    sys.exit(0)
folder, shift, pairs, reps = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
A = scipy.io.mmread(folder + "/A.mtx").tocsc()
B = scipy.io.mmread(folder + "/B.mtx").tocsr()
best = 1e300
for _ in range(reps):
    start = time.perf_counter()
    lu = scipy.sparse.linalg.splu((A - shift * B).tocsc())
    op = scipy.sparse.linalg.LinearOperator(A.shape, matvec=lambda x: lu.solve(B @ x), dtype=np.complex128)
    nu = scipy.sparse.linalg.eigs(op, k=pairs, which="LM", tol=1e-10, return_eigenvectors=False)
    best = min(best, time.perf_counter() - start)
print(best, " ".join(f"{v.real!r} {v.imag!r}" for v in shift + 1.0 / nu))
)py";

struct ScipyResult {
    double seconds = -1.0;
    std::vector<cplx> values;
};

ScipyResult runScipy(std::filesystem::path const& folder, double shift, int pairs, int reps) {
    std::string const script = (folder / "eigs.py").string();
    std::ofstream(script) << scipyScript;
    std::ostringstream command;
    // The system interpreter (where Debian's scipy lives) unless OSTREL_BENCH_PYTHON names another.
    char const* chosen = std::getenv("OSTREL_BENCH_PYTHON");
    std::string const python =
        chosen ? chosen : (std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3");
    command << python << " " << script << " " << folder.string() << " " << std::to_string(shift) << " "
            << pairs << " " << reps << " 2>&1";
    ScipyResult result;
    std::FILE* pipe = ::popen(command.str().c_str(), "r");
    if (!pipe) return result;
    std::string text;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe))
        text += buffer;
    ::pclose(pipe);
    std::istringstream in(text);
    double s = 0.0;
    if (!(in >> s)) {
        std::cerr << "port_modes: the scipy reference did not run: " << text << "\n";
        return result;
    }
    result.seconds = s;
    double re = 0.0, im = 0.0;
    while (in >> re >> im)
        result.values.emplace_back(re, im);
    return result;
}

/// The largest |λ_ours − λ_scipy| / |λ_scipy| over our eigenvalues, each matched with the nearest of scipy's.
double largestDifference(std::vector<cplx> const& ours, std::vector<cplx> const& theirs) {
    double largest = 0.0;
    for (cplx const& v : ours) {
        double nearest = 1e300;
        for (cplx const& w : theirs)
            nearest = std::min(nearest, std::abs(v - w) / std::abs(w));
        largest = std::max(largest, nearest);
    }
    return theirs.empty() ? -1.0 : largest;
}

std::shared_ptr<fem::MatrixCoefficient> isotropic(double value) {
    fem::DenseMatrix m(3);
    m = 0.0;
    for (int k = 0; k < 3; ++k)
        m(k, k) = value;
    return std::make_shared<fem::MatrixConstantCoefficient>(m);
}

struct Guide {
    Guide(std::string const& path, int order) : simulation(std::make_shared<Simulation>("port_modes")) {
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        model = std::make_shared<TimeHarmonicMaxwellModel>(frequency, Marker(Where::Volume, true), order);
        model->addMaterial(std::make_shared<TimeHarmonicMaxwellGeneralMaterial>(
            "air", Marker(Where::Volume, true),
            std::make_shared<ComplexMagneticPermeabilityMethodLinearIsotropic>(1.0),
            std::make_shared<ComplexElectricPermittivityMethodLinearIsotropic>(1.0),
            std::make_shared<ComplexElectricConductivityMethodLinearIsotropic>(0.0)));
        model->addCondition(std::make_shared<PerfectElectricConductorCondition>(
            "walls", Marker(Where::Boundary, {2, 3, 4, 5})));
        model->addCondition(
            std::make_shared<WaveguideInputPortCondition>("in", Marker(Where::Boundary, {1}), 0));
        output = std::make_shared<WaveguideOutputPortCondition>("out", Marker(Where::Boundary, {6}), 0);
        model->addCondition(output);
        simulation->getModelManager()->addModel(model);
    }
    ~Guide() {
        model.reset();
        output.reset();
        simulation.reset();
    }
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMaxwellModel> model;
    std::shared_ptr<WaveguideOutputPortCondition> output;
};

} // namespace

int main(int argc, char** argv) {
    int n = 60, order = 3, modes = 4, guide = 8, reps = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 12;
            guide = 4;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--order") && i + 1 < argc) {
            order = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--modes") && i + 1 < argc) {
            modes = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--guide") && i + 1 < argc) {
            guide = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--n N] [--order P] [--modes M] [--guide G] [--reps R] [--tiny]\n";
            return 2;
        }
    }
    if (n < 2 || n > 400 || n % 2 || order < 1 || order > 4 || modes < 1 || modes > 20 || guide < 2 ||
        guide > 40 || guide % 2 || reps < 1) {
        std::cerr << "N and G must be even and lie in [2, 400] and [2, 40], P in [1, 4], M in [1, 20], R "
                     "positive\n";
        return 2;
    }
    std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
    Machine const machine(false, Verbosity::ERROR);
    auto const folder =
        std::filesystem::temp_directory_path() / ("ostrel-port-modes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    double const loadBefore = loadAverage();

    // 1. The mode solve on a cross-section of one layer of hexahedra (attribute 1 at z = 0; walls 2 to 5).
    fem::Mesh section =
        fem::Mesh::MakeCartesian3D(n, n / 2, 1, fem::Element::HEXAHEDRON, guideA, guideB, guideA / n, false);
    FeSpaceHCurl volume(&section, order, 3, 1, fem::Ordering::byNODES);
    auto const eps = isotropic(eps0), sigma = isotropic(0.0), nu = isotropic(1.0 / mu0);
    fem::Array<int> walls({2, 3, 4, 5});
    Marker const portMarker(Where::Boundary, {1});
    int dofs = 0;
    double shift = 0.0;
    int pairs = 0;
    std::unique_ptr<fem::HypreParMatrix> Ar, Ai, Br, Bi;
    std::vector<cplx> ours;
    {
        // Untimed first solve: the pencil is kept for the eigen solve alone and written for scipy.
        ostrel::Electromagnetics::Common::WaveguidePort const port(
            modes, portMarker, walls, frequency, eps, sigma, nu, volume, order, "bench",
            [&](ostrel::Electromagnetics::Common::PortPencil const& p) {
                Ar = std::make_unique<fem::HypreParMatrix>(p.Ar);
                Ai = std::make_unique<fem::HypreParMatrix>(p.Ai);
                Br = std::make_unique<fem::HypreParMatrix>(p.Br);
                Bi = std::make_unique<fem::HypreParMatrix>(p.Bi);
                shift = p.shift;
                pairs = p.pairs;
                dofs = p.Ar.Height();
                writeMatrixMarket((folder / "A.mtx").string(), p.Ar, p.Ai);
                writeMatrixMarket((folder / "B.mtx").string(), p.Br, p.Bi);
            });
        for (auto const& pair : port.getEigenpairs())
            ours.push_back(pair.eigenvalue);
    }
    double bestPort = 1e300, bestShiftInvert = 1e300;
    for (int r = 0; r < reps; ++r) {
        bestPort =
            std::min(bestPort, seconds([&] {
                         ostrel::Electromagnetics::Common::WaveguidePort const port(
                             modes, portMarker, walls, frequency, eps, sigma, nu, volume, order, "bench");
                     }));
        std::vector<cplx> values;
        std::vector<fem::ComplexVector> vectors;
        ostrel::Numerics::ShiftInvertOptions options;
        options.tolerance = 1e-10;
        options.maxRestarts = 300;
        bestShiftInvert = std::min(bestShiftInvert, seconds([&] {
                                       ostrel::Numerics::solveGeneralizedShiftInvert(
                                           *Ar, *Ai, *Br, *Bi, shift, pairs, values, vectors, options);
                                   }));
    }
    ScipyResult const scipy = runScipy(folder, shift, pairs, reps);
    stage("ours", "port_mode_solve", dofs, bestPort);
    stage("ours", "shift_invert", dofs, bestShiftInvert);
    stage("reference", "scipy_eigs", dofs, scipy.seconds);

    // 2. One model solve and one S-parameter evaluation of a matched guide.
    std::string const path = (folder / "guide.mesh").string();
    fem::Mesh::MakeCartesian3D(guide, guide / 2, 4, fem::Element::HEXAHEDRON, guideA, guideB, 10e-3, false)
        .Save(path);
    double bestSolve = 1e300, bestEvaluate = 1e300;
    int guideDofs = 0;
    cplx s21;
    for (int r = 0; r < reps; ++r) {
        Guide g(path, order);
        g.simulation->getModelManager()->initialize();
        guideDofs = g.model->getFeSpace()->GetTrueVSize();
        bestSolve = std::min(bestSolve, seconds([&] { g.model->solve(); }));
        SParametersReport const report("S21", *g.output, 1);
        bestEvaluate = std::min(bestEvaluate, seconds([&] {
                                    Value const v = report.evaluate();
                                    ComplexMatrix const& s = v.ComplexTensor();
                                    s21 = cplx(s.real()(0, 0), s.imag()(0, 0));
                                }));
    }
    stage("ours", "model_solve", guideDofs, bestSolve);
    stage("ours", "s_parameter_evaluate", guideDofs, bestEvaluate);

    double const k0 = 2.0 * M_PI * frequency * std::sqrt(eps0 * mu0);
    double const beta0 = std::sqrt(k0 * k0 - std::pow(M_PI / guideA, 2));
    cplx const beta = std::sqrt(-ours.front());
    std::printf(
        "{\"bench\": \"port_modes\", \"complex_dofs\": %d, \"order\": %d, \"modes\": %d, \"reps\": %d, "
        "\"port_mode_solve_s\": %.4f, \"shift_invert_s\": %.4f, \"scipy_eigs_s\": %.4f, "
        "\"shift_invert_over_scipy\": %.3f, \"eigenvalue_difference\": %.2e, \"beta0_error\": %.2e, "
        "\"guide_dofs\": %d, \"s21_error\": %.2e, \"s_parameter_over_solve\": %.4f, "
        "\"load_average_before\": %.2f, \"load_average_after\": %.2f}\n",
        dofs, order, modes, reps, bestPort, bestShiftInvert, scipy.seconds,
        scipy.seconds > 0 ? bestShiftInvert / scipy.seconds : -1.0, largestDifference(ours, scipy.values),
        std::abs(std::abs(beta) / beta0 - 1.0), guideDofs,
        std::abs(s21 - std::exp(cplx(0.0, -beta0 * 10e-3))), bestEvaluate / bestSolve, loadBefore,
        loadAverage());
    std::filesystem::remove_all(folder);
    // The figures are only worth reading for right answers.
    if (std::abs(std::abs(beta) / beta0 - 1.0) > 1e-2) {
        std::cerr << "port_modes: the fundamental mode's beta " << std::abs(beta) << " is not " << beta0
                  << "\n";
        return 1;
    }
    if (std::abs(s21 - std::exp(cplx(0.0, -beta0 * 10e-3))) > 1e-2) {
        std::cerr << "port_modes: S21 of the matched guide is " << s21 << "\n";
        return 1;
    }
    return 0;
}
