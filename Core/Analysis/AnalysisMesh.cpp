/*
 * Looks up the mesh of the current simulation's domain for callers that cannot go on without one,
 * handing back references so they need no null test of their own.
 */
#include "Core/Analysis/AnalysisMesh.hpp"

#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace analysis {

Mesh& simulation_mesh_wrapper(std::string_view user) {
    Domain* domain = Simulation::current(user).getDomain();
    // The tests run left to right, so getMesh() is reached only once hasMesh() holds.
    if (domain == nullptr || !domain->hasMesh() || domain->getMesh()->getParMesh() == nullptr)
        throw std::runtime_error(
            fmt::format("{}: the simulation has no mesh yet; load a mesh before evaluating.", user));
    return *domain->getMesh();
}

fem::Mesh& simulation_mesh(std::string_view user) {
    return *simulation_mesh_wrapper(user).getParMesh();
}

} // namespace analysis
