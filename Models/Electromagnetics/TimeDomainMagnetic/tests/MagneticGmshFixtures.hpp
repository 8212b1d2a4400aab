#pragma once
// Gmsh meshes of the magnetic model's tests, made from the .geo files in tests/data (meshtest::gmshMeshOf).
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/linalg/vector.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

} // namespace tdmtest
