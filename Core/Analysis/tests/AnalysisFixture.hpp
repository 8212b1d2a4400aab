#pragma once
// A simulation holding a box mesh written by the test, and helpers to register functions and read
// what a call printed.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Simulation.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace analysistest {

/// The message of what `call` throws; empty when it throws nothing.
template <class F>
std::string errorOf(F&& call) {
    try {
        call();
    } catch (std::exception const& e) {
        return e.what();
    }
    return {};
}

/// What `call` writes to standard output.
template <class F>
std::string printed(F&& call) {
    testing::internal::CaptureStdout();
    try {
        call();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

class AnalysisTest : public testing::Test {
protected:
    /// Loads `mesh` (written to a scratch file) into a new simulation, elements in their given order.
    void load(fem::Mesh const& mesh) {
        simulation.reset();
        const std::string path = meshtest::save(mesh, scratch, "mesh" + std::to_string(meshes++) + ".mesh");
        printed([&] {
            simulation = Simulation::New("analysis", path, false, Verbosity::WARNING, MeshOrdering::NONE);
        });
    }
    /// The unit-spaced box of n³ cells (tetrahedra or hexahedra), sides sx, sy, sz.
    void loadBox(int n, bool tets, double sx = 1, double sy = 1, double sz = 1) {
        load(meshtest::box(n, n, n, tets, sx, sy, sz));
    }
    CoefficientFunctionManager& functions() { return *simulation->getCoefficientManager(); }
    fem::Mesh& mesh() { return *simulation->getMesh()->getParMesh(); }

    meshtest::ScratchDir scratch;
    int meshes = 0;
    std::shared_ptr<Simulation> simulation;
};

} // namespace analysistest
