#include "Fem/fem/vtk_cells.hpp"

#include "Fem/general/error.hpp"

#include <array>
#include <utility>

namespace fem::vtk {

namespace {

// Points are built on the integer lattice of the cell order p and scaled by 1/p at the end, so that
// the recursive construction of simplex points is exact.
using Lat = std::array<int, 3>;

Lat Add(const Lat& a, const Lat& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Lat Sub(const Lat& a, const Lat& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Lat Scale(int s, const Lat& a) {
    return {s * a[0], s * a[1], s * a[2]};
}
// (b - a)/n, exact: the corners of every (sub-)simplex of order n are n lattice steps apart.
Lat Step(const Lat& a, const Lat& b, int n) {
    const Lat d = Sub(b, a);
    return {d[0] / n, d[1] / n, d[2] / n};
}

void EdgeInterior(const Lat& a, const Lat& b, int n, std::vector<Lat>& out) {
    const Lat s = Step(a, b, n);
    for (int k = 1; k < n; k++)
        out.push_back(Add(a, Scale(k, s)));
}

void Triangle(const Lat& a, const Lat& b, const Lat& c, int n, std::vector<Lat>& out);

// The interior points of triangle (a,b,c) of order n: a triangle of order n - 3 whose corners sit
// one step inside a, b, c (laid in the same corner order).
void TriangleInterior(const Lat& a, const Lat& b, const Lat& c, int n, std::vector<Lat>& out) {
    if (n < 3) return;
    Triangle(Add(a, Add(Step(a, b, n), Step(a, c, n))), Add(b, Add(Step(b, c, n), Step(b, a, n))),
             Add(c, Add(Step(c, a, n), Step(c, b, n))), n - 3, out);
}

// VTK's triangle order: corners, the inside of edges (a,b), (b,c), (c,a), then the interior.
void Triangle(const Lat& a, const Lat& b, const Lat& c, int n, std::vector<Lat>& out) {
    if (n == 0) {
        out.push_back(a);
        return;
    }
    out.push_back(a);
    out.push_back(b);
    out.push_back(c);
    EdgeInterior(a, b, n, out);
    EdgeInterior(b, c, n, out);
    EdgeInterior(c, a, n, out);
    TriangleInterior(a, b, c, n, out);
}

// VTK's tetrahedron order: corners, edges (0,1) (1,2) (2,0) (0,3) (1,3) (2,3), the faces laid as
// triangles (0,1,3) (2,3,1) (0,3,2) (0,2,1), then the interior as a tetrahedron of order n - 4.
void Tetrahedron(const std::array<Lat, 4>& v, int n, std::vector<Lat>& out) {
    if (n == 0) {
        out.push_back(v[0]);
        return;
    }
    for (const Lat& x : v)
        out.push_back(x);
    const int edges[6][2] = {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}};
    for (const auto& e : edges)
        EdgeInterior(v[e[0]], v[e[1]], n, out);
    const int faces[4][3] = {{0, 1, 3}, {2, 3, 1}, {0, 3, 2}, {0, 2, 1}};
    for (const auto& f : faces)
        TriangleInterior(v[f[0]], v[f[1]], v[f[2]], n, out);
    if (n < 4) return;
    std::array<Lat, 4> w;
    for (int i = 0; i < 4; i++) {
        Lat s = v[i];
        for (int j = 0; j < 4; j++)
            if (j != i) s = Add(s, Step(v[i], v[j], n));
        w[i] = s;
    }
    Tetrahedron(w, n - 4, out);
}

void Quadrilateral(int p, std::vector<Lat>& out) {
    for (const Lat& c : {Lat{0, 0, 0}, Lat{p, 0, 0}, Lat{p, p, 0}, Lat{0, p, 0}})
        out.push_back(c);
    // Edges run along increasing parameters: (0,1), (1,2), (3,2), (0,3).
    for (int i = 1; i < p; i++)
        out.push_back({i, 0, 0});
    for (int j = 1; j < p; j++)
        out.push_back({p, j, 0});
    for (int i = 1; i < p; i++)
        out.push_back({i, p, 0});
    for (int j = 1; j < p; j++)
        out.push_back({0, j, 0});
    for (int j = 1; j < p; j++)
        for (int i = 1; i < p; i++)
            out.push_back({i, j, 0});
}

// VTK's wedge order: corners; the edges (0,1) (1,2) (2,0) of the bottom, then of the top triangle;
// the vertical edges (0,3) (1,4) (2,5); the insides of the bottom and top triangles, each row by row
// (x fastest); the quadrilateral faces along the edges (0,1), (1,2), (2,0) (that direction fastest,
// then z); then the interior, layer by layer, each layer row by row.
void Wedge(int p, std::vector<Lat>& out) {
    const Lat tri[3] = {{0, 0, 0}, {p, 0, 0}, {0, p, 0}};
    for (int z : {0, p})
        for (const Lat& c : tri)
            out.push_back({c[0], c[1], z});
    for (int z : {0, p})
        for (int e = 0; e < 3; e++)
            EdgeInterior({tri[e][0], tri[e][1], z}, {tri[(e + 1) % 3][0], tri[(e + 1) % 3][1], z}, p, out);
    for (const Lat& c : tri)
        for (int k = 1; k < p; k++)
            out.push_back({c[0], c[1], k});
    auto rows = [&](int z) {
        for (int j = 1; j < p; j++)
            for (int i = 1; i + j < p; i++)
                out.push_back({i, j, z});
    };
    rows(0);
    rows(p);
    for (int e = 0; e < 3; e++)
        for (int k = 1; k < p; k++)
            EdgeInterior({tri[e][0], tri[e][1], k}, {tri[(e + 1) % 3][0], tri[(e + 1) % 3][1], k}, p, out);
    for (int k = 1; k < p; k++)
        rows(k);
}

void Hexahedron(int p, HexEdgeOrder order, std::vector<Lat>& out) {
    for (int z : {0, p})
        for (const Lat& c : {Lat{0, 0, z}, Lat{p, 0, z}, Lat{p, p, z}, Lat{0, p, z}})
            out.push_back(c);
    for (int z : {0, p}) {
        for (int i = 1; i < p; i++)
            out.push_back({i, 0, z});
        for (int j = 1; j < p; j++)
            out.push_back({p, j, z});
        for (int i = 1; i < p; i++)
            out.push_back({i, p, z});
        for (int j = 1; j < p; j++)
            out.push_back({0, j, z});
    }
    std::array<std::pair<int, int>, 4> vertical = {{{0, 0}, {p, 0}, {p, p}, {0, p}}};
    if (order == HexEdgeOrder::Legacy) std::swap(vertical[2], vertical[3]);
    for (const auto& [x, y] : vertical)
        for (int k = 1; k < p; k++)
            out.push_back({x, y, k});
    // Faces x = 0, x = p (y fastest), y = 0, y = p (x fastest), z = 0, z = p (x fastest).
    for (int x : {0, p})
        for (int k = 1; k < p; k++)
            for (int j = 1; j < p; j++)
                out.push_back({x, j, k});
    for (int y : {0, p})
        for (int k = 1; k < p; k++)
            for (int i = 1; i < p; i++)
                out.push_back({i, y, k});
    for (int z : {0, p})
        for (int j = 1; j < p; j++)
            for (int i = 1; i < p; i++)
                out.push_back({i, j, z});
    for (int k = 1; k < p; k++)
        for (int j = 1; j < p; j++)
            for (int i = 1; i < p; i++)
                out.push_back({i, j, k});
}

std::vector<IntegrationPoint> ToPoints(const std::vector<Lat>& lat, int p) {
    std::vector<IntegrationPoint> pts(lat.size());
    for (std::size_t i = 0; i < lat.size(); i++) {
        pts[i].Init(int(i));
        pts[i].x = double(lat[i][0]) / p;
        pts[i].y = double(lat[i][1]) / p;
        pts[i].z = double(lat[i][2]) / p;
    }
    return pts;
}

void CheckOrder(Geometry::Type g, int p) {
    FEM_VERIFY(p >= 1, "the order of a VTK cell must be at least 1, not " << p);
    FEM_VERIFY(g == Geometry::SEGMENT || g == Geometry::TRIANGLE || g == Geometry::SQUARE ||
                   g == Geometry::TETRAHEDRON || g == Geometry::CUBE || g == Geometry::PRISM,
               "geometry " << int(g) << " has no VTK cell (expected a segment, triangle, quadrilateral, "
                           << "tetrahedron, hexahedron or prism)");
}

double SignedVolume(const std::vector<IntegrationPoint>& X, const int* v) {
    double a[3][3];
    for (int i = 0; i < 3; i++) {
        a[i][0] = X[v[i + 1]].x - X[v[0]].x;
        a[i][1] = X[v[i + 1]].y - X[v[0]].y;
        a[i][2] = X[v[i + 1]].z - X[v[0]].z;
    }
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

} // namespace

int LinearCellType(Geometry::Type g) {
    switch (g) {
    case Geometry::SEGMENT:
        return 3;
    case Geometry::TRIANGLE:
        return 5;
    case Geometry::SQUARE:
        return 9;
    case Geometry::TETRAHEDRON:
        return 10;
    case Geometry::CUBE:
        return 12;
    case Geometry::PRISM:
        return 13;
    default:
        break;
    }
    CheckOrder(g, 1);
    return -1;
}

int LagrangeCellType(Geometry::Type g) {
    switch (g) {
    case Geometry::SEGMENT:
        return 68;
    case Geometry::TRIANGLE:
        return 69;
    case Geometry::SQUARE:
        return 70;
    case Geometry::TETRAHEDRON:
        return 71;
    case Geometry::CUBE:
        return 72;
    case Geometry::PRISM:
        return 73;
    default:
        break;
    }
    CheckOrder(g, 1);
    return -1;
}

std::vector<IntegrationPoint> LagrangePoints(Geometry::Type g, int p, HexEdgeOrder hex) {
    CheckOrder(g, p);
    std::vector<Lat> lat;
    switch (g) {
    case Geometry::SEGMENT:
        lat.push_back({0, 0, 0});
        lat.push_back({p, 0, 0});
        for (int i = 1; i < p; i++)
            lat.push_back({i, 0, 0});
        break;
    case Geometry::TRIANGLE:
        Triangle({0, 0, 0}, {p, 0, 0}, {0, p, 0}, p, lat);
        break;
    case Geometry::SQUARE:
        Quadrilateral(p, lat);
        break;
    case Geometry::TETRAHEDRON:
        Tetrahedron({Lat{0, 0, 0}, Lat{p, 0, 0}, Lat{0, p, 0}, Lat{0, 0, p}}, p, lat);
        break;
    case Geometry::CUBE:
        Hexahedron(p, hex, lat);
        break;
    default:
        Wedge(p, lat);
        break;
    }
    return ToPoints(lat, p);
}

std::vector<IntegrationPoint> LatticePoints(Geometry::Type g, int p) {
    CheckOrder(g, p);
    const int dim = Geometry::Dimension[g];
    std::vector<Lat> lat;
    const bool tri_layers = g == Geometry::TRIANGLE || g == Geometry::PRISM;
    for (int k = 0; k <= (dim == 3 ? p : 0); k++)
        for (int j = 0; j <= (dim >= 2 ? p : 0); j++)
            for (int i = 0; i <= p; i++) {
                if (tri_layers && i + j > p) continue;
                if (g == Geometry::TETRAHEDRON && i + j + k > p) continue;
                lat.push_back({i, j, k});
            }
    return ToPoints(lat, p);
}

std::vector<int> LatticeCells(Geometry::Type g, int p) {
    CheckOrder(g, p);
    // Index of lattice point (i, j, k) in the order of LatticePoints.
    const std::vector<IntegrationPoint> X = LatticePoints(g, p);
    std::vector<int> index((p + 1) * (p + 1) * (p + 1), -1);
    for (std::size_t n = 0; n < X.size(); n++) {
        const int i = int(X[n].x * p + 0.5), j = int(X[n].y * p + 0.5), k = int(X[n].z * p + 0.5);
        index[i + (p + 1) * (j + (p + 1) * k)] = int(n);
    }
    auto at = [&](int i, int j, int k) { return index[i + (p + 1) * (j + (p + 1) * k)]; };
    std::vector<int> cells;
    auto add = [&](std::initializer_list<int> v) { cells.insert(cells.end(), v); };
    switch (g) {
    case Geometry::SEGMENT:
        for (int i = 0; i < p; i++)
            add({at(i, 0, 0), at(i + 1, 0, 0)});
        break;
    case Geometry::TRIANGLE:
    case Geometry::PRISM:
        for (int k = 0; k < (g == Geometry::PRISM ? p : 1); k++)
            for (int j = 0; j < p; j++)
                for (int i = 0; i + j < p; i++) {
                    if (g == Geometry::TRIANGLE) {
                        add({at(i, j, 0), at(i + 1, j, 0), at(i, j + 1, 0)});
                        if (i + j + 1 < p) add({at(i + 1, j, 0), at(i + 1, j + 1, 0), at(i, j + 1, 0)});
                    } else {
                        // VTK's linear wedge turns its base triangle so that its normal points away
                        // from the top: (0, 2, 1) of our reference order.
                        add({at(i, j, k), at(i, j + 1, k), at(i + 1, j, k), at(i, j, k + 1),
                             at(i, j + 1, k + 1), at(i + 1, j, k + 1)});
                        if (i + j + 1 < p)
                            add({at(i + 1, j, k), at(i, j + 1, k), at(i + 1, j + 1, k), at(i + 1, j, k + 1),
                                 at(i, j + 1, k + 1), at(i + 1, j + 1, k + 1)});
                    }
                }
        break;
    case Geometry::SQUARE:
        for (int j = 0; j < p; j++)
            for (int i = 0; i < p; i++)
                add({at(i, j, 0), at(i + 1, j, 0), at(i + 1, j + 1, 0), at(i, j + 1, 0)});
        break;
    case Geometry::CUBE:
        for (int k = 0; k < p; k++)
            for (int j = 0; j < p; j++)
                for (int i = 0; i < p; i++)
                    add({at(i, j, k), at(i + 1, j, k), at(i + 1, j + 1, k), at(i, j + 1, k), at(i, j, k + 1),
                         at(i + 1, j, k + 1), at(i + 1, j + 1, k + 1), at(i, j + 1, k + 1)});
        break;
    case Geometry::TETRAHEDRON:
        // Each lattice cube corner (i, j, k) starts a corner tetrahedron; below the diagonal plane it
        // also starts an octahedron (split into four tetrahedra around its diagonal) and, one step
        // further, an inverted tetrahedron: p³ tetrahedra in all.
        for (int k = 0; k < p; k++)
            for (int j = 0; j + k < p; j++)
                for (int i = 0; i + j + k < p; i++) {
                    const int m = i + j + k;
                    std::vector<std::array<int, 4>> tets;
                    tets.push_back({at(i, j, k), at(i + 1, j, k), at(i, j + 1, k), at(i, j, k + 1)});
                    if (m + 2 <= p) {
                        const int a = at(i + 1, j, k), f = at(i, j + 1, k + 1);
                        const int b = at(i, j + 1, k), d = at(i + 1, j + 1, k), e = at(i + 1, j, k + 1),
                                  c = at(i, j, k + 1);
                        const int ring[4] = {b, d, e, c};
                        for (int r = 0; r < 4; r++)
                            tets.push_back({a, f, ring[r], ring[(r + 1) % 4]});
                    }
                    if (m + 3 <= p)
                        tets.push_back({at(i + 1, j + 1, k), at(i + 1, j, k + 1), at(i, j + 1, k + 1),
                                        at(i + 1, j + 1, k + 1)});
                    for (auto& t : tets) {
                        if (SignedVolume(X, t.data()) < 0) std::swap(t[2], t[3]);
                        cells.insert(cells.end(), t.begin(), t.end());
                    }
                }
        break;
    default:
        break;
    }
    return cells;
}

} // namespace fem::vtk
