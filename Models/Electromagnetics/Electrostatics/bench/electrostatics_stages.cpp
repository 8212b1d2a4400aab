// The electrostatics model stage by stage next to the bare foundation on the same problem, in one run:
// a plate capacitor (φ = 0 at x = 0, 1 at x = 1, εr = 1) on a unit cube of N³ cubes cut into six
// tetrahedra, order P. Ours: mesh load into the simulation, model initialisation (space, forms),
// one solve through the model (assembly, residual, AMG-preconditioned conjugate gradients, update) and
// the energy report. Reference: the library's mesh read, space, bilinear and linear form assembly,
// linear-system formation, and HYPRE's BoomerAMG-preconditioned PCG through its C interface on that
// matrix, same tolerance. Output: one JSON object per line, then the overhead of ours over the
// reference.
//
//   ostrel_bench_electrostatics_stages [--n N] [--order P] [--tiny]
//
// Default N = 56, P = 1 (about 1.8e5 unknowns; N = 100 gives 1e6); --tiny: N = 3.
#include "Core/Analysis/IntegralReports.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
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

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace ostrel::Electromagnetics::Electrostatics;

double seconds(std::function<void()> const& f) {
    auto const a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

void stage(char const* who, char const* name, int unknowns, double s) {
    std::printf(
        "{\"bench\": \"electrostatics_stages\", \"who\": \"%s\", \"stage\": \"%s\", \"unknowns\": %d, "
        "\"seconds\": %.4f}\n",
        who, name, unknowns, s);
}

} // namespace

int main(int argc, char** argv) {
    int n = 56, order = 1;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 3;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--order") && i + 1 < argc) {
            order = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--order P] [--tiny]\n";
            return 2;
        }
    }
    std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
    ostrel::Numerics::ensureHypreRuntime(); // MPI start-up is not part of any figure

    // The mesh file both sides read. Boundary attributes: x = 0: 5, x = 1: 3.
    auto const folder =
        std::filesystem::temp_directory_path() / ("ostrel-es-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string const path = (folder / "cube.mesh").string();
    fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0, false).Save(path);

    // ---- ours -------------------------------------------------------------------------------------------
    double oursTotal = 0.0;
    double oursEnergy = 0.0;
    int unknowns = 0;
    {
        auto simulation = std::make_shared<Simulation>("electrostatics bench");
        Logger::setLogLevel(Verbosity::WARNING);
        double s = seconds([&] { simulation->getDomain()->loadMesh(path, MeshOrdering::NONE); });
        stage("ostrel", "mesh", 0, s);
        oursTotal += s;
        auto model = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), order,
                                                           Formulation::Continuous);
        s = seconds([&] {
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
        });
        unknowns = model->numberOfDofs();
        stage("ostrel", "initialize", unknowns, s);
        oursTotal += s;
        s = seconds([&] { model->solve(); });
        stage("ostrel", "assemble_and_solve", unknowns, s);
        oursTotal += s;
        s = seconds([&] {
            VolumeIntegralReport const report("W", Marker(Where::Volume, true), "Electric Energy Density");
            oursEnergy = report.evaluate().Scalar();
        });
        stage("ostrel", "energy_report", unknowns, s);
        oursTotal += s;
    }

    // ---- reference: the bare library and HYPRE ------------------------------------------------------------
    double refTotal = 0.0;
    {
        std::unique_ptr<fem::Mesh> mesh;
        double s = seconds([&] { mesh = std::make_unique<fem::Mesh>(path.c_str(), 1, 1); });
        stage("reference", "mesh", 0, s);
        refTotal += s;
        fem::H1_FECollection fec(order, 3);
        std::unique_ptr<fem::FiniteElementSpace> space;
        std::unique_ptr<fem::BilinearForm> a;
        std::unique_ptr<fem::LinearForm> b;
        std::unique_ptr<fem::GridFunction> x;
        // Unit permittivity: with ε0 the plates' unit rows would dominate the residual norm and stop the
        // Krylov solve early (the model solves for a correction that is zero there, so its scale is free).
        fem::ConstantCoefficient epsilon(1.0);
        fem::Array<int> essential;
        fem::SparseMatrix As;
        fem::Vector X, B;
        s = seconds([&] {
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
        stage("reference", "initialize", space->GetTrueVSize(), s);
        refTotal += s;
        double error = 0.0;
        s = seconds([&] {
            a = std::make_unique<fem::BilinearForm>(space.get());
            a->AddDomainIntegrator(new fem::DiffusionIntegrator(epsilon));
            a->Assemble();
            a->Finalize();
            b = std::make_unique<fem::LinearForm>(space.get());
            b->Assemble();
            *b = 0.0; // no source: the plates drive the field
            a->FormLinearSystem(essential, *x, *b, As, X, B);
            fem::HypreParMatrix const A(As);
            fem::HypreParVector hb(A.Height()), hx(A.Width());
            hb = B;
            hx = X;
            ostrel::bench::hyprePcgBoomerAmg(A, hb, hx, 1e-8, 200);
            X = hx;
            a->RecoverFEMSolution(X, *b, *x);
            // The exact potential is φ = x: the largest nodal error shows both sides solved one problem.
            for (int v = 0; v < mesh->GetNV(); ++v) {
                fem::Array<int> dofs;
                space->GetVertexDofs(v, dofs);
                error = std::max(error, std::abs((*x)(dofs[0]) - mesh->GetVertex(v)[0]));
            }
        });
        stage("reference", "assemble_and_solve", space->GetTrueVSize(), s);
        refTotal += s;
        std::printf("{\"bench\": \"electrostatics_stages\", \"capacitance_ours\": %.10e, "
                    "\"capacitance_exact\": %.10e, "
                    "\"reference_max_error\": %.3e}\n",
                    2.0 * oursEnergy, vacuumPermittivity, error);
    }
    std::printf(
        "{\"bench\": \"electrostatics_stages\", \"unknowns\": %d, \"ours_s\": %.4f, \"reference_s\": %.4f, "
        "\"overhead\": %.4f}\n",
        unknowns, oursTotal, refTotal, oursTotal / refTotal - 1.0);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
