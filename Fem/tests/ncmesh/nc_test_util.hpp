// Helpers shared by the non-conforming mesh tests.
#pragma once

#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

namespace fem::test {

/// Gives a mesh of the unit box second-order geometry nodes moved by the quadratic map
/// Φ(x, y) = (x + a y², y + b x²) or Φ(x, y, z) = (x + a y², y + b z², z + c x²). Second-order
/// elements hold Φ exactly, so the mesh covers Φ(box), whose measure CurvedBoxMeasure gives.
inline void CurveQuadratically(Mesh& mesh) {
    mesh.SetCurvature(2);
    GridFunction& nodes = *mesh.GetNodes();
    const int dim = mesh.SpaceDimension();
    const int nd = nodes.Size() / dim;
    for (int d = 0; d < nd; d++) {
        double x[3] = {0, 0, 0}, y[3] = {0, 0, 0};
        for (int c = 0; c < dim; c++)
            x[c] = nodes(nodes.FESpace()->DofToVDof(d, c));
        if (dim == 2) {
            y[0] = x[0] + 0.15 * x[1] * x[1];
            y[1] = x[1] + 0.2 * x[0] * x[0];
        } else {
            y[0] = x[0] + 0.15 * x[1] * x[1];
            y[1] = x[1] + 0.2 * x[2] * x[2];
            y[2] = x[2] + 0.25 * x[0] * x[0];
        }
        for (int c = 0; c < dim; c++)
            nodes(nodes.FESpace()->DofToVDof(d, c)) = y[c];
    }
    mesh.NodesUpdated();
}

/// The measure of Φ(box): ∫ det DΦ = 1 - ab in 2-D (det = 1 - 4ab xy), 1 + abc in 3-D
/// (det = 1 + 8abc xyz).
inline double CurvedBoxMeasure(int dim) {
    return dim == 2 ? 1.0 - 0.15 * 0.2 : 1.0 + 0.15 * 0.2 * 0.25;
}

} // namespace fem::test
