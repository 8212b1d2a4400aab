#pragma once
// Fixtures of the shape-optimisation tests: a simulation holding a Cartesian box mesh, and the vertex ids
// of its boundary faces.
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"

#include <set>
#include <vector>

namespace shapeopt_test {

/// The unit cube of n cells a side (hexahedra or tetrahedra) loaded into a fresh simulation. Boundary
/// attributes: z = 0: 1, z = 1: 6.
struct CubeSimulation {
    explicit CubeSimulation(int n, bool tets = false)
        : sim(meshtest::save(meshtest::box(n, n, n, tets), dir, "cube.mesh")) {}
    fem::Mesh& mesh() { return sim.mesh(); }
    const ::Mesh& frameworkMesh() { return *sim.simulation->getMesh(); }
    /// The vertices of the boundary elements of one attribute, ascending.
    std::vector<int> boundaryVertices(int attribute) {
        std::set<int> ids;
        fem::Array<int> v;
        for (int b = 0; b < mesh().GetNBE(); ++b)
            if (mesh().GetBdrAttribute(b) == attribute) {
                mesh().GetBdrElementVertices(b, v);
                ids.insert(v.begin(), v.end());
            }
        return {ids.begin(), ids.end()};
    }
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
};

inline Marker top() {
    return Marker(Where::Boundary, std::vector<int>{6});
}

} // namespace shapeopt_test
