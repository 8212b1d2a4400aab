/*
 * Builds a meshed simulation with one magnetic model and one coil model for a test to fill in and
 * run. A test constructs CoilCase, adds coil specifications to its coils member, calls start with
 * a runner, and can then read fields, for instance through flux. The constructor creates the
 * models without registering them; start does that, so a test can also register them by hand in
 * its own order. The free functions supply mesh paths, constant coefficients, materials and error
 * texts, and quiet keeps printed output out of the test log.
 */
#pragma once
// Meshes and set-ups of the coil tests: the .geo files in tests/data meshed by Gmsh, a simulation holding
// a transient magnetic model with air and conductor materials, and the coil model with its coils.
#include "Core/Mesh/tests/MeshTestSupport.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilDescription.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilTopology.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "Fem/fem/gridfunc.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

namespace coiltest {

namespace ec = ostrel::Electromagnetics::ExcitationCoil;
namespace tdm = ostrel::Electromagnetics::TimeDomainMagnetic;

// The path is built from the repository root, so the result does not depend on the directory the
// tests run in. The options, such as "-order 1", are passed on unchanged.
inline std::string mesh(std::string const& geo, std::string const& options) {
    return meshtest::gmshMeshOf(meshtest::repositoryRoot() / "Models" / "Electromagnetics" /
                                    "ExcitationCoil" / "tests" / "data" / geo,
                                options);
}

inline std::shared_ptr<CffConstantScalar> constant(double value) {
    return std::make_shared<CffConstantScalar>(value);
}

// A sigma above zero gives a constant conductivity; zero or less gives the insulating method. So
// 5.8e7 makes a conductor and 0.0 an insulator, both without magnetisation.
inline std::shared_ptr<tdm::TimeDomainMagneticGeneralMaterial> material(std::string name, int attribute,
                                                                        double sigma) {
    std::shared_ptr<tdm::ElectricConductivityMethodTrait> conductivity;
    if (sigma > 0.0)
        conductivity = std::make_shared<tdm::ElectricConductivityPropertyMethodConstant>(sigma);
    else
        conductivity = std::make_shared<tdm::ElectricConductivityPropertyMethodInsulating>();
    // The last argument repeats the test of the branch above, so the flag and the chosen
    // conductivity method must change together.
    return std::make_shared<tdm::TimeDomainMagneticGeneralMaterial>(
        std::move(name), Marker(Where::Volume, {attribute}),
        std::make_shared<tdm::MagneticPermeabilityMethodNonMagnetic>(), std::move(conductivity),
        std::make_shared<tdm::MagnetizationPropertyMethodZero>(), sigma > 0.0);
}

/// The message of the exception the action throws, or "no exception".
inline std::string errorText(std::function<void()> const& action) {
    // Only exceptions derived from std::exception become text; others pass through to the caller.
    try {
        action();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "no exception";
}

/// Runs the action with standard output captured (and released also when it throws).
template <class Action>
void quiet(Action&& action) {
    // GoogleTest allows one capture of standard output at a time, so the action must not call
    // quiet itself.
    testing::internal::CaptureStdout();
    try {
        action();
    } catch (...) {
        // Fetching the text ends the capture. It goes to standard error so that what was printed
        // before the exception is not lost.
        std::string const output = testing::internal::GetCapturedStdout();
        std::cerr << output;
        throw;
    }
    testing::internal::GetCapturedStdout();
}

/// A simulation of one transient magnetic model (conductor attribute 1 of conductivity sigma, air 2) with
/// the tangential-flux condition on the given boundary attributes, and a coil model.
struct CoilCase {
    CoilCase(std::string const& path, int order, double sigma, std::initializer_list<int> fluxWalls,
             ostrel::Electromagnetics::Common::Formulation formulation =
                 ostrel::Electromagnetics::Common::Formulation::A) {
        quiet([&] {
            simulation = Simulation::New("coil", path, false, Verbosity::WARNING, MeshOrdering::NONE);
        });
        magnetic = std::make_shared<tdm::TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false,
                                                                  true, formulation);
        // With sigma 0.0 this region is insulating too, although it keeps the name "conductor".
        magnetic->addMaterial(material("conductor", 1, sigma));
        magnetic->addMaterial(material("air", 2, 0.0));
        magnetic->addCondition(std::make_shared<tdm::TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, fluxWalls)));
        magnetic->getSolver().setRelativeTolerance(1e-12);
        coils = std::make_shared<ec::ExcitationCoilModel>();
    }
    // Members would be released in this same order without the destructor; doing it here places
    // the release inside the captured output.
    ~CoilCase() {
        quiet([&] {
            coils.reset();
            magnetic.reset();
            simulation.reset();
        });
    }
    /// Adds both models (the coil model first when asked) and initialises the simulation.
    void start(std::shared_ptr<RunnerTrait> runner, bool coilsFirst = false) {
        auto& manager = *simulation->getModelManager();
        // Exactly one of the two conditions holds, so the coil model is registered once, before or
        // after the magnetic model.
        if (coilsFirst) manager.addModel(coils);
        manager.addModel(magnetic);
        if (!coilsFirst) manager.addModel(coils);
        // The runner is set before initialisation because the coils' circuit updaters are chosen
        // there and depend on the kind of runner.
        simulation->setRunner(std::move(runner));
        quiet([&] { simulation->initialize(); });
    }
    /// ∇ × A at a point (formulation A), or the model's flux density output (formulation T-Ω).
    fem::Vector flux(std::array<double, 3> point) const {
        if (magnetic->getFormulation() != ostrel::Electromagnetics::Common::Formulation::A) {
            auto const B =
                simulation->getCoefficientManager()->getCffVector("Magnetic Flux Density")->getEngine();
            fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
            fem::Vector x(point.data(), 3);
            // Cells are searched in ascending index and the first that accepts the point wins. For
            // a point on a face shared by cells 4 and 9, the value comes from cell 4 if it accepts
            // the point.
            for (int e = 0; e < mesh.GetNE(); ++e) {
                fem::ElementTransformation* T = mesh.GetElementTransformation(e);
                fem::IntegrationPoint ip;
                if (T->TransformBack(x, ip) != 0) continue;
                T->SetIntPoint(&ip);
                fem::Vector value(3);
                // Eval is not a const method while the engine is handed out as const, hence the
                // cast.
                const_cast<fem::VectorCoefficient&>(*B).Eval(value, *T, ip);
                return value;
            }
            // This records a failure without leaving the function, so a vector of three entries is
            // still returned for the caller to index.
            ADD_FAILURE() << "no cell holds the point";
            return fem::Vector(3);
        }
        fem::GridFunction const& A = magnetic->getMagneticVectorPotential().getGridFunction();
        fem::Mesh& mesh = *A.FESpace()->GetMesh();
        fem::Vector x(point.data(), 3);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::ElementTransformation* T = mesh.GetElementTransformation(e);
            fem::IntegrationPoint ip;
            if (T->TransformBack(x, ip) != 0) continue;
            // GetCurl receives no integration point, so it takes the place of evaluation from the
            // transformation. Without this call the curl would not belong to the requested point.
            T->SetIntPoint(&ip);
            fem::Vector value;
            A.GetCurl(*T, value);
            return value;
        }
        ADD_FAILURE() << "no cell holds the point";
        return fem::Vector(3);
    }

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<tdm::TimeDomainMagneticModel> magnetic;
    // Coils are added here before start, since initialisation selects the updater of each coil in
    // the model.
    std::shared_ptr<ec::ExcitationCoilModel> coils;
};

} // namespace coiltest
