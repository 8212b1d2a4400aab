#pragma once
// Shared fixtures of the weak-form tests: a simulation holding a box mesh (tetrahedra or hexahedra)
// with two volume attributes (x < 1/2: 1, x > 1/2: 2) and its six boundary attributes, and an H1 space
// on it.
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"

#include <memory>
#include <string>

namespace weakformtest {

inline std::string twoRegionBox(const meshtest::ScratchDir& dir, int n, bool tets, const std::string& name) {
    fem::Mesh m = meshtest::box(n, n, n, tets);
    fem::Vector c;
    for (int e = 0; e < m.GetNE(); ++e) {
        m.GetElementCenter(e, c);
        m.SetAttribute(e, c(0) < 0.5 ? 1 : 2);
    }
    m.SetAttributes();
    return meshtest::save(m, dir, name);
}

/// A simulation with the two-region box and an H1 space of the given order on its mesh.
struct H1Setup {
    H1Setup(int n, bool tets, int order)
        : sim(twoRegionBox(dir, n, tets, "box" + std::to_string(n) + (tets ? "t" : "h") + ".mesh")),
          collection(order, 3), space(&sim.mesh(), &collection) {}
    fem::Mesh& mesh() { return sim.mesh(); }

    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
    fem::H1_FECollection collection;
    fem::FiniteElementSpace space;
};

/// A space on a mesh of its own (no simulation): for forms whose markers are not consulted.
struct DetachedSpace {
    DetachedSpace(int n, bool tets, int order)
        : mesh(meshtest::box(n, n, n, tets)), collection(order, 3), space(&mesh, &collection) {}
    fem::Mesh mesh;
    fem::H1_FECollection collection;
    fem::FiniteElementSpace space;
};

} // namespace weakformtest
