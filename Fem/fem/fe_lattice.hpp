// Reference-element tables and dof-point lattices shared by the element families (internal).
// Dofs are laid out as: vertices, then each local edge along its local direction, then each local
// face in the element's local face list, then the interior.
#pragma once

#include "Fem/fem/fe_poly1d.hpp"
#include "Fem/fem/geom.hpp"

#include <array>
#include <vector>

namespace fem::lattice {

/// Local vertices, edges and faces of the reference geometries.
struct RefGeom {
    int dim = 0;
    int nv = 0;
    double v[8][3] = {};
    std::vector<std::array<int, 2>> edges;
    std::vector<std::vector<int>> faces; // 3-D only
};
const RefGeom& Get(Geometry::Type g);
bool IsTensor(Geometry::Type g);

/// A point of an integer lattice: tensor coordinates (0..n) or barycentric weights (sum n).
using Tuple = std::array<int, 4>;

/// H1-type layout of all lattice points of order p (vertices, edges, faces, interior). Prism points
/// are (b0, b1, b2, k): barycentric weights of the triangle (sum p) and the z index k (0..p); their
/// interior is layered, z slowest.
std::vector<Tuple> H1Layout(Geometry::Type g, int p);
/// All barycentric tuples of a simplex of dimension d with sum n, listed with the last weight
/// slowest and the weight of vertex 1 fastest (weight 0 is the remainder).
std::vector<Tuple> SimplexTuples(int d, int n, int min_weight = 0);

/// The point of a simplex with barycentric weights proportional to x[b_v] (x a 1-D point set).
void SimplexPoint(const RefGeom& rg, const Tuple& b, const double* x, double* pt);

/// Reference-space difference v[b] - v[a].
inline void Axis(const RefGeom& rg, int a, int b, double* t) {
    for (int d = 0; d < 3; d++)
        t[d] = rg.v[b][d] - rg.v[a][d];
}

} // namespace fem::lattice

namespace fem::lattice {

/// Number of polynomials of total degree <= p in d variables.
int SimplexDim(int d, int p);
/// Products of shifted Legendre polynomials of total degree <= p (a well-conditioned spanning set
/// of P_p). val[l]; grad[l + ld*c] when grad is not null. Functions with total degree exactly p
/// come last when only_top is false; with only_top true only those are produced.
int SimplexLegendre(int d, int p, const double* x, double* val, double* grad, int ld, bool only_top = false);

} // namespace fem::lattice

namespace fem::lattice {

/// The point with barycentric weights proportional to x[b_j] on the local vertices s[0..ns-1].
void SimplexPointOn(const RefGeom& rg, const int* s, int ns, const Tuple& b, const double* x, double* pt);

} // namespace fem::lattice
