// Mesh fixtures shared by the fem tests: structured boxes cut into triangles, quadrilaterals,
// tetrahedra, hexahedra or prisms, with vertex numbers, element order and each element's local vertex
// order shuffled (orientation kept), and optionally a smooth distortion of the vertices; and the
// pieces they are built from (grid cells, simplex volumes, cube rotations) for fixtures that need
// their own variant.
#pragma once

#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace fem::test {

struct BoxOptions {
    int n = 2;            // cells per direction
    unsigned seed = 0;    // 0: no shuffling
    double distort = 0.0; // amplitude of the smooth vertex displacement
};

inline void Distort(double* x, int dim, double a) {
    if (a == 0.0) return;
    const double s = std::sin(M_PI * x[0]) * std::sin(M_PI * x[1]) * (dim == 3 ? std::sin(M_PI * x[2]) : 1.0);
    const double y[3] = {x[0], x[1], x[2]};
    x[0] += a * s * std::cos(2.0 * y[1]);
    x[1] += a * s * std::sin(1.0 + y[0]);
    if (dim == 3) x[2] += a * s * std::cos(y[0] + y[1]);
}

// Signed volume (3-D) or area (2-D) of a simplex.
inline double SimplexVolume(int dim, const std::vector<std::array<double, 3>>& X, const int* v) {
    double a[3][3];
    for (int i = 0; i < dim; i++)
        for (int c = 0; c < 3; c++)
            a[i][c] = X[v[i + 1]][c] - X[v[0]][c];
    if (dim == 2) return a[0][0] * a[1][1] - a[0][1] * a[1][0];
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// The 24 rotations of the cube as permutations of the local vertex numbers (new[i] = old[p[i]]).
inline std::vector<std::array<int, 8>> CubeRotations() {
    const int c[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                         {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    auto index = [&](int x, int y, int z) {
        for (int i = 0; i < 8; i++)
            if (c[i][0] == x && c[i][1] == y && c[i][2] == z) return i;
        return -1;
    };
    std::array<int, 8> rz, rx;
    for (int i = 0; i < 8; i++) {
        rz[i] = index(1 - c[i][1], c[i][0], c[i][2]);
        rx[i] = index(c[i][0], 1 - c[i][2], c[i][1]);
    }
    std::vector<std::array<int, 8>> out;
    std::array<int, 8> id;
    std::iota(id.begin(), id.end(), 0);
    out.push_back(id);
    for (std::size_t k = 0; k < out.size(); k++)
        for (const auto& g : {rz, rx}) {
            std::array<int, 8> p;
            for (int i = 0; i < 8; i++)
                p[i] = out[k][g[i]];
            if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
        }
    return out;
}

// The 6 rotations of the prism (3 about its axis, 3 half-turns that swap the triangles) as permutations
// of the local vertex numbers (new[i] = old[p[i]]).
inline std::vector<std::array<int, 6>> PrismRotations() {
    const std::array<int, 6> turn = {1, 2, 0, 4, 5, 3}, flip = {3, 5, 4, 0, 2, 1};
    std::vector<std::array<int, 6>> out = {{0, 1, 2, 3, 4, 5}};
    for (std::size_t k = 0; k < out.size(); k++)
        for (const auto& g : {turn, flip}) {
            std::array<int, 6> p;
            for (int i = 0; i < 6; i++)
                p[i] = out[k][g[i]];
            if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
        }
    return out;
}

/// The cells of the structured grid of n^dim boxes over the vertex numbering V(i, j, k): one segment,
/// quadrilateral or hexahedron per box, two triangles per square, six tetrahedra per cube (one per
/// ordering of the axes), two prisms per cube (the square's two triangles extruded along z).
/// Orientation is left to the caller.
template <class VertexOf>
std::vector<std::vector<int>> BoxCells(Geometry::Type g, int n, VertexOf V) {
    const int dim = Geometry::Dimension[g];
    std::vector<std::vector<int>> elems;
    for (int k = 0; k < (dim == 3 ? n : 1); k++)
        for (int j = 0; j < (dim >= 2 ? n : 1); j++)
            for (int i = 0; i < n; i++) {
                switch (g) {
                case Geometry::SEGMENT:
                    elems.push_back({V(i, 0, 0), V(i + 1, 0, 0)});
                    break;
                case Geometry::SQUARE:
                    elems.push_back({V(i, j, 0), V(i + 1, j, 0), V(i + 1, j + 1, 0), V(i, j + 1, 0)});
                    break;
                case Geometry::TRIANGLE:
                    elems.push_back({V(i, j, 0), V(i + 1, j, 0), V(i + 1, j + 1, 0)});
                    elems.push_back({V(i, j, 0), V(i + 1, j + 1, 0), V(i, j + 1, 0)});
                    break;
                case Geometry::CUBE:
                    elems.push_back({V(i, j, k), V(i + 1, j, k), V(i + 1, j + 1, k), V(i, j + 1, k),
                                     V(i, j, k + 1), V(i + 1, j, k + 1), V(i + 1, j + 1, k + 1),
                                     V(i, j + 1, k + 1)});
                    break;
                case Geometry::PRISM:
                    elems.push_back({V(i, j, k), V(i + 1, j, k), V(i + 1, j + 1, k), V(i, j, k + 1),
                                     V(i + 1, j, k + 1), V(i + 1, j + 1, k + 1)});
                    elems.push_back({V(i, j, k), V(i + 1, j + 1, k), V(i, j + 1, k), V(i, j, k + 1),
                                     V(i + 1, j + 1, k + 1), V(i, j + 1, k + 1)});
                    break;
                default: {
                    // Kuhn subdivision: one tet per ordering of the axes.
                    const int ax[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
                    for (const auto& a : ax) {
                        int p[3] = {i, j, k};
                        std::vector<int> t = {V(p[0], p[1], p[2])};
                        for (int s = 0; s < 3; s++) {
                            p[a[s]]++;
                            t.push_back(V(p[0], p[1], p[2]));
                        }
                        elems.push_back(t);
                    }
                }
                }
            }
    return elems;
}

/// Adds one cell of geometry g with vertex list v and attribute attr.
inline void AddCell(Mesh& mesh, Geometry::Type g, const int* v, int attr) {
    switch (g) {
    case Geometry::SEGMENT:
        mesh.AddSegment(v, attr);
        break;
    case Geometry::TRIANGLE:
        mesh.AddTriangle(v, attr);
        break;
    case Geometry::SQUARE:
        mesh.AddQuad(v, attr);
        break;
    case Geometry::TETRAHEDRON:
        mesh.AddTet(v, attr);
        break;
    case Geometry::PRISM:
        mesh.AddWedge(v, attr);
        break;
    default:
        mesh.AddHex(v, attr);
        break;
    }
}

/// A box [0,1]^dim of n^dim cells of geometry g (TRIANGLE, SQUARE, TETRAHEDRON, CUBE or PRISM).
inline std::unique_ptr<Mesh> MakeBox(Geometry::Type g, const BoxOptions& opt) {
    const int dim = (g == Geometry::TRIANGLE || g == Geometry::SQUARE) ? 2 : 3;
    const int n = opt.n, np = n + 1;
    const int nv = dim == 2 ? np * np : np * np * np;
    std::mt19937 rng(opt.seed);
    std::vector<int> perm(nv);
    std::iota(perm.begin(), perm.end(), 0);
    if (opt.seed) std::shuffle(perm.begin(), perm.end(), rng);
    // Vertex coordinates by new number.
    std::vector<std::array<double, 3>> X(nv);
    for (int k = 0; k < (dim == 3 ? np : 1); k++)
        for (int j = 0; j < np; j++)
            for (int i = 0; i < np; i++) {
                const int g0 = i + np * (j + np * k);
                double x[3] = {double(i) / n, double(j) / n, dim == 3 ? double(k) / n : 0.0};
                Distort(x, dim, opt.distort);
                X[perm[g0]] = {x[0], x[1], x[2]};
            }
    auto V = [&](int i, int j, int k) { return perm[i + np * (j + np * k)]; };
    std::vector<std::vector<int>> elems = BoxCells(g, n, V);
    // Positive orientation, then a random orientation-keeping reordering of local vertices.
    const auto rots = CubeRotations();
    const auto prots = PrismRotations();
    for (auto& e : elems) {
        if (g == Geometry::TRIANGLE || g == Geometry::TETRAHEDRON) {
            if (SimplexVolume(dim, X, e.data()) < 0) std::swap(e[dim - 1], e[dim]);
            if (opt.seed) {
                // Any vertex order, then the orientation restored by one swap.
                std::shuffle(e.begin(), e.end(), rng);
                if (SimplexVolume(dim, X, e.data()) < 0) std::swap(e[dim - 1], e[dim]);
            }
        } else if (opt.seed) {
            if (g == Geometry::SQUARE) {
                std::rotate(e.begin(), e.begin() + int(rng() % 4), e.end());
            } else if (g == Geometry::PRISM) {
                const auto& p = prots[rng() % prots.size()];
                std::vector<int> f(6);
                for (int i = 0; i < 6; i++)
                    f[i] = e[p[i]];
                e = f;
            } else {
                const auto& p = rots[rng() % rots.size()];
                std::vector<int> f(8);
                for (int i = 0; i < 8; i++)
                    f[i] = e[p[i]];
                e = f;
            }
        }
    }
    if (opt.seed) std::shuffle(elems.begin(), elems.end(), rng);
    auto mesh = std::make_unique<Mesh>(dim, nv, int(elems.size()), 0, dim);
    for (const auto& x : X)
        mesh->AddVertex(x[0], x[1], x[2]);
    for (const auto& e : elems)
        AddCell(*mesh, g, e.data(), 1);
    mesh->FinalizeTopology(true);
    mesh->Finalize(false, false);
    return mesh;
}

/// The unit cube as two prisms made by Gmsh (its square cut along a diagonal and extruded: the fixture
/// gmsh/prism_cube_msh41.msh), refined uniformly to n cells per direction (n a power of two), then
/// distorted like MakeBox (the distortion keeps the cube's faces in place).
inline std::unique_ptr<Mesh> GmshPrismCube(int n, double distort = 0.0) {
    auto mesh = std::make_unique<Mesh>(std::string(FEM_TEST_DATA_DIR) + "/gmsh/prism_cube_msh41.msh");
    for (int m = 1; m < n; m *= 2)
        mesh->UniformRefinement();
    if (distort != 0.0)
        mesh->Transform([distort](const Vector& x, Vector& y) {
            y.SetSize(x.Size());
            y = x;
            Distort(y.GetData(), 3, distort);
        });
    return mesh;
}

/// MakeBox for the convergence tables: prisms come from the Gmsh mesh (GmshPrismCube), the other
/// geometries from MakeBox.
inline std::unique_ptr<Mesh> MakeTestBox(Geometry::Type g, const BoxOptions& opt) {
    if (g == Geometry::PRISM) return GmshPrismCube(opt.n, opt.distort);
    return MakeBox(g, opt);
}

} // namespace fem::test
