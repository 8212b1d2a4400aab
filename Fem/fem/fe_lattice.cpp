/*
 * Supplies the reference geometry tables, integer lattices and polynomial sets that element
 * constructors and evaluators build on. Get hands out vertex, edge and face tables; H1Layout and
 * SimplexTuples enumerate lattice points as integer tuples; SimplexPoint and SimplexPointOn turn
 * barycentric tuples into coordinates using a 1-D point set. SimplexLegendre evaluates the
 * matching polynomial space, with SimplexDim giving its size. The order of tuples and functions is
 * part of the contract, since callers use positions in these lists as indices.
 */
#include "Fem/fem/fe_lattice.hpp"

#include "Fem/general/error.hpp"

namespace fem::lattice {

namespace {

// Vertex coordinates start at zero in RefGeom, so the smaller shapes set only their nonzero
// entries. Edge direction and face vertex order matter: H1Layout walks along them, and element
// constructors derive tangents from them.
RefGeom Make(Geometry::Type g) {
    RefGeom r;
    switch (g) {
    case Geometry::POINT:
        r.dim = 0;
        r.nv = 1;
        break;
    case Geometry::SEGMENT:
        r.dim = 1;
        r.nv = 2;
        r.v[1][0] = 1;
        break;
    case Geometry::TRIANGLE:
        r.dim = 2;
        r.nv = 3;
        r.v[1][0] = 1;
        r.v[2][1] = 1;
        r.edges = {{0, 1}, {1, 2}, {2, 0}};
        break;
    case Geometry::SQUARE:
        r.dim = 2;
        r.nv = 4;
        r.v[1][0] = 1;
        r.v[2][0] = r.v[2][1] = 1;
        r.v[3][1] = 1;
        r.edges = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
        break;
    case Geometry::TETRAHEDRON:
        r.dim = 3;
        r.nv = 4;
        r.v[1][0] = 1;
        r.v[2][1] = 1;
        r.v[3][2] = 1;
        r.edges = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
        // Each face is listed so that (second - first) × (last - first) points out of the element;
        // {0, 2, 1} gives y × x = -z for the bottom. The cube and prism lists keep the same rule.
        r.faces = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
        break;
    case Geometry::CUBE: {
        r.dim = 3;
        r.nv = 8;
        const double c[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
        for (int i = 0; i < 8; i++)
            for (int d = 0; d < 3; d++)
                r.v[i][d] = c[i][d];
        // All twelve edges run toward increasing coordinates, hence {3, 2} and {7, 6}; the
        // square's edges instead circle its boundary.
        r.edges = {{0, 1}, {1, 2}, {3, 2}, {0, 3}, {4, 5}, {5, 6},
                   {7, 6}, {4, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
        r.faces = {{3, 2, 1, 0}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}, {4, 5, 6, 7}};
        break;
    }
    case Geometry::PRISM: {
        r.dim = 3;
        r.nv = 6;
        const double c[6][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
        for (int i = 0; i < 6; i++)
            for (int d = 0; d < 3; d++)
                r.v[i][d] = c[i][d];
        r.edges = {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {0, 3}, {1, 4}, {2, 5}};
        r.faces = {{0, 2, 1}, {3, 4, 5}, {0, 1, 4, 3}, {1, 2, 5, 4}, {2, 0, 3, 5}};
        break;
    }
    default:
        FEM_ABORT("geometry " << int(g) << " has no finite elements in this build");
    }
    return r;
}

} // namespace

// The tables are built once, on the first call, and live until the program ends, so callers may
// keep the reference. Entries are found by enum value, so their order here must match
// Geometry::Type.
const RefGeom& Get(Geometry::Type g) {
    static const RefGeom tables[] = {Make(Geometry::POINT),       Make(Geometry::SEGMENT),
                                     Make(Geometry::TRIANGLE),    Make(Geometry::SQUARE),
                                     Make(Geometry::TETRAHEDRON), Make(Geometry::CUBE),
                                     Make(Geometry::PRISM)};
    FEM_VERIFY(int(g) >= 0 && int(g) <= int(Geometry::PRISM),
               "geometry " << int(g) << " has no finite elements in this build");
    return tables[int(g)];
}

bool IsTensor(Geometry::Type g) {
    return g == Geometry::SEGMENT || g == Geometry::SQUARE || g == Geometry::CUBE;
}

// The weight of vertex 0 is whatever remains of n, and tuples where it falls below min_weight are
// dropped. With d = 2 and n = 2 the result is (2,0,0), (1,1,0), (0,2,0), (1,0,1), (0,1,1),
// (0,0,2). A min_weight of 1 keeps strictly interior points: n = 3 leaves just (1,1,1), and n = 2
// leaves nothing.
std::vector<Tuple> SimplexTuples(int d, int n, int min_weight) {
    std::vector<Tuple> out;
    auto push = [&](int i1, int i2, int i3) {
        const int k = n - i1 - i2 - i3;
        if (k < min_weight) return;
        Tuple t = {k, i1, i2, i3};
        out.push_back(t);
    };
    const int lo = min_weight;
    if (d == 1) {
        for (int i1 = lo; i1 <= n; i1++)
            push(i1, 0, 0);
    } else if (d == 2) {
        for (int i2 = lo; i2 <= n; i2++)
            for (int i1 = lo; i1 + i2 <= n; i1++)
                push(i1, i2, 0);
    } else {
        for (int i3 = lo; i3 <= n; i3++)
            for (int i2 = lo; i2 + i3 <= n; i2++)
                for (int i1 = lo; i1 + i2 + i3 <= n; i1++)
                    push(i1, i2, i3);
    }
    return out;
}

std::vector<Tuple> H1Layout(Geometry::Type g, int p) {
    const RefGeom& rg = Get(g);
    const bool tensor = IsTensor(g);
    const int d = rg.dim;
    // Integer coordinates of the vertices: tensor coordinates, or barycentric unit tuples.
    // Prisms mix the two: barycentric weights of the triangle, then the z coordinate.
    const bool prism = g == Geometry::PRISM;
    std::vector<Tuple> V(rg.nv);
    for (int v = 0; v < rg.nv; v++) {
        Tuple t = {0, 0, 0, 0};
        if (tensor)
            for (int c = 0; c < d; c++)
                t[c] = int(rg.v[v][c]) * p;
        else if (prism)
            t[v % 3] = p, t[3] = v < 3 ? 0 : p;
        else
            t[v] = p;
        V[v] = t;
    }
    // Moves from base by ma/p of a and mb/p of b. Both are differences of vertex tuples, whose
    // entries are 0 or ±p, so the integer division is exact. On a triangle with p = 3, one step
    // along edge {1, 2} goes from (0,3,0) to (0,2,1).
    auto comb = [&](const Tuple& base, const Tuple& a, int ma, const Tuple& b, int mb) {
        Tuple t;
        for (int c = 0; c < 4; c++)
            t[c] = base[c] + (a[c] * ma + b[c] * mb) / p;
        return t;
    };
    auto diff = [](const Tuple& a, const Tuple& b) {
        Tuple t;
        for (int c = 0; c < 4; c++)
            t[c] = b[c] - a[c];
        return t;
    };
    const Tuple zero = {0, 0, 0, 0};
    std::vector<Tuple> out;
    // Order zero has a single point; going on would emit one tuple per vertex.
    if (p == 0) return {tensor ? zero : Tuple{0, 0, 0, 0}};
    for (int v = 0; v < rg.nv; v++)
        out.push_back(V[v]);
    // Edges along their local direction (a segment's interior counts as its only edge).
    std::vector<std::array<int, 2>> edges = rg.edges;
    // The segment's table has no edge list, so its one edge is supplied here.
    if (d == 1) edges = {{0, 1}};
    for (const auto& e : edges) {
        const Tuple a1 = diff(V[e[0]], V[e[1]]);
        for (int m = 1; m < p; m++)
            out.push_back(comb(V[e[0]], a1, m, zero, 0));
    }
    // A segment's interior was already written as its edge; continuing would reach the three-index
    // loops below and add unrelated points.
    if (d == 1) return out;
    // Faces of 3-D elements, laid in the local face list.
    for (const auto& f : rg.faces) {
        // Vertices f[1] and f[3] are the two neighbours of f[0] around the quadrilateral, so a1
        // and a2 span it. Starting at 1 and stopping before p leaves out points already emitted on
        // vertices and edges.
        if (f.size() == 4) {
            const Tuple a1 = diff(V[f[0]], V[f[1]]), a2 = diff(V[f[0]], V[f[3]]);
            for (int m2 = 1; m2 < p; m2++)
                for (int m1 = 1; m1 < p; m1++)
                    out.push_back(comb(V[f[0]], a1, m1, a2, m2));
        } else {
            for (const Tuple& b : SimplexTuples(2, p, 1)) {
                Tuple t = zero;
                // Applying the face weights to whole vertex tuples also carries a prism's z index:
                // on the top face every vertex has p there, and weights summing to p give p back.
                for (int c = 0; c < 4; c++)
                    t[c] = (b[0] * V[f[0]][c] + b[1] * V[f[1]][c] + b[2] * V[f[2]][c]) / p;
                out.push_back(t);
            }
        }
    }
    // Interior, lexicographic (tensor) or in simplex tuple order.
    if (tensor) {
        if (d == 2) {
            for (int j = 1; j < p; j++)
                for (int i = 1; i < p; i++)
                    out.push_back({i, j, 0, 0});
        } else {
            for (int k = 1; k < p; k++)
                for (int j = 1; j < p; j++)
                    for (int i = 1; i < p; i++)
                        out.push_back({i, j, k, 0});
        }
    } else if (prism) {
        for (int k = 1; k < p; k++)
            for (Tuple b : SimplexTuples(2, p, 1)) {
                // A two-dimensional tuple leaves its fourth slot at zero, which is free to hold
                // the z index of the layer.
                b[3] = k;
                out.push_back(b);
            }
    } else {
        for (const Tuple& b : SimplexTuples(d, p, 1))
            out.push_back(b);
    }
    return out;
}

// Each integer weight picks a 1-D coordinate, and dividing by the sum makes the weights add up to
// one. With four Gauss-Lobatto points, tuple (1,1,1) picks about 0.276 three times; the sum is
// about 0.829 and the point is (1/3, 1/3). The sum must not be zero.
void SimplexPoint(const RefGeom& rg, const Tuple& b, const double* x, double* pt) {
    double w[4], sum = 0.0;
    for (int v = 0; v <= rg.dim; v++)
        sum += (w[v] = x[b[v]]);
    for (int c = 0; c < 3; c++) {
        double s = 0.0;
        for (int v = 0; v <= rg.dim; v++)
            s += w[v] * rg.v[v][c];
        pt[c] = s / sum;
    }
}

} // namespace fem::lattice

namespace fem::lattice {

int SimplexDim(int d, int p) {
    // A negative degree means an empty space, so differences such as SimplexDim(d, p - 1) -
    // SimplexDim(d, p - 2) still work for p = 1.
    if (p < 0) return 0;
    if (d == 1) return p + 1;
    if (d == 2) return (p + 1) * (p + 2) / 2;
    return (p + 1) * (p + 2) * (p + 3) / 6;
}

// Returns the number of functions written. Output goes degree by degree, then by z-degree k and
// y-degree j, with x taking the rest; in 2-D, degree 2 yields x-degrees 2, 1, 0. The three
// gradient columns lie ld apart, so ld must be at least the returned count.
int SimplexLegendre(int d, int p, const double* x, double* val, double* grad, int ld, bool only_top) {
    if (p < 0) return 0;
    double u[3][32], du[3][32];
    FEM_VERIFY(p < 32, "polynomial degree " << p << " is too high (at most 31)");
    for (int c = 0; c < d; c++)
        Poly_1D::CalcLegendre(p, x[c], u[c], du[c]);
    for (int c = d; c < 3; c++)
        u[c][0] = 1.0, du[c][0] = 0.0;
    int l = 0;
    const int lo = only_top ? p : 0;
    for (int deg = lo; deg <= p; deg++) {
        const int kmax = d == 3 ? deg : 0;
        for (int k = 0; k <= kmax; k++) {
            const int jmax = d >= 2 ? deg - k : 0;
            for (int j = 0; j <= jmax; j++) {
                const int i = deg - j - k;
                if (d == 1 && j + k != 0) continue;
                val[l] = u[0][i] * u[1][j] * u[2][k];
                if (grad) {
                    grad[l] = du[0][i] * u[1][j] * u[2][k];
                    if (d >= 2) grad[l + ld] = u[0][i] * du[1][j] * u[2][k];
                    if (d >= 3) grad[l + 2 * ld] = u[0][i] * u[1][j] * du[2][k];
                }
                l++;
            }
        }
    }
    return l;
}

} // namespace fem::lattice

namespace fem::lattice {

// Works like SimplexPoint but on a chosen subset of vertices, so a 2-D tuple can place a point on
// a face of a tetrahedron. Weight b[j] belongs to vertex s[j], hence the order of s matters; ns
// may be at most 4.
void SimplexPointOn(const RefGeom& rg, const int* s, int ns, const Tuple& b, const double* x, double* pt) {
    double w[4], sum = 0.0;
    for (int j = 0; j < ns; j++)
        sum += (w[j] = x[b[j]]);
    for (int c = 0; c < 3; c++) {
        double v = 0.0;
        for (int j = 0; j < ns; j++)
            v += w[j] * rg.v[s[j]][c];
        pt[c] = v / sum;
    }
}

} // namespace fem::lattice
