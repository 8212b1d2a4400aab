#pragma once
// The boxes and fields the field-evaluation tests share.
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cmath>

namespace fieldtest {

enum class Shape { Straight, Trilinear, Curved };

/// A 2×2×2 box of tetrahedra or hexahedra, straight, bent through its vertices, or second-order curved.
inline fem::Mesh makeMesh(fem::Element::Type type, Shape shape) {
    auto mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, type, 1.0, 1.5, 2.0);
    if (shape == Shape::Curved) mesh.SetCurvature(2);
    if (shape != Shape::Straight)
        mesh.Transform([](fem::Vector const& x, fem::Vector& y) {
            y.SetSize(3);
            y(0) = x(0) + 0.1 * std::sin(2.0 * x(1)) * x(2);
            y(1) = x(1) + 0.08 * x(0) * x(0);
            y(2) = x(2) * (1.0 + 0.1 * x(0) * x(1));
        });
    return mesh;
}

/// Values without a pattern at every degree of freedom.
inline void fill(fem::GridFunction& gf) {
    for (int i = 0; i < gf.Size(); ++i)
        gf(i) = std::sin(1.7 * i + 0.3) + 0.25 * std::cos(0.31 * i);
}

} // namespace fieldtest
