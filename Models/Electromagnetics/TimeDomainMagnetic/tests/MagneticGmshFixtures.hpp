#pragma once
// Gmsh meshes of the magnetic model's tests, made from the .geo files in tests/data (meshtest::gmshMeshOf),
// and what the tests on them share: a non-magnetic material of a given conductivity, outputs read at a
// point and integrated over the cells of one attribute.
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/linalg/vector.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <array>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace tdmtest {

/// The mesh of tests/data/<geo> with the given gmsh options (for example "-order 2 -setnumber h 0.3").
inline std::string gmshMesh(std::string const& geo, std::string const& options) {
    return meshtest::gmshMeshOf(meshtest::repositoryRoot() / "Models" / "Electromagnetics" /
                                    "TimeDomainMagnetic" / "tests" / "data" / geo,
                                options);
}

/// A vector output of the simulation (for example "Magnetic Flux Density") at a physical point, from the
/// first cell holding it.
inline fem::Vector vectorAt(meshtest::SimulationWithMesh& sim, char const* name,
                            std::array<double, 3> point) {
    auto const engine = sim.simulation->getCoefficientManager()->getCffVector(name)->getEngine();
    fem::Mesh& mesh = sim.mesh();
    fem::Vector x(point.data(), 3);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationPoint ip;
        if (T->TransformBack(x, ip) != 0) continue;
        T->SetIntPoint(&ip);
        fem::Vector value(3);
        const_cast<fem::VectorCoefficient&>(*engine).Eval(value, *T, ip);
        return value;
    }
    ADD_FAILURE() << "no cell holds the point";
    return fem::Vector(3);
}

/// A non-magnetic material on the marker, conducting with σ > 0 (eddy currents on), insulating with σ = 0.
inline std::shared_ptr<ostrel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticGeneralMaterial>
conductor(std::string name, Marker marker, double sigma) {
    using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
    std::shared_ptr<ElectricConductivityMethodTrait> conductivity;
    if (sigma > 0.0)
        conductivity = std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma);
    else
        conductivity = std::make_shared<ElectricConductivityPropertyMethodInsulating>();
    return std::make_shared<TimeDomainMagneticGeneralMaterial>(
        std::move(name), std::move(marker), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(),
        std::move(conductivity), std::make_shared<MagnetizationPropertyMethodZero>(), sigma > 0.0);
}

/// ∫ f over the cells of one attribute (the rule of order 4 of each cell's geometry).
inline double
integralOver(fem::Mesh& mesh, int attribute,
             std::function<double(fem::ElementTransformation&, fem::IntegrationPoint const&)> const& f) {
    double sum = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (mesh.GetAttribute(e) != attribute) continue;
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 4);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            sum += f(*T, ip) * ip.weight * T->Weight();
        }
    }
    return sum;
}

/// ∫ of a scalar output of the simulation (for example "Ohmic Heating") over the cells of one attribute.
inline double integralOver(meshtest::SimulationWithMesh& sim, char const* name, int attribute) {
    auto const f = sim.simulation->getCoefficientManager()->getCffScalar(name)->getEngine();
    return integralOver(sim.mesh(), attribute,
                        [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
                            return const_cast<fem::Coefficient&>(*f).Eval(T, ip);
                        });
}

} // namespace tdmtest
