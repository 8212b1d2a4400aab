#pragma once
// The finite-element mesh of the current simulation's domain, as the reports read it.
#include <string_view>

namespace fem {
class Mesh;
}
class Mesh;

namespace analysis {
/// The domain's mesh wrapper; std::runtime_error naming `user` when there is no simulation or no mesh.
Mesh& simulation_mesh_wrapper(std::string_view user);
/// Its finite-element mesh.
fem::Mesh& simulation_mesh(std::string_view user);
} // namespace analysis
