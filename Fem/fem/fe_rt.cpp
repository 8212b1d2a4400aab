/*
 * Builds Raviart-Thomas elements on squares, cubes, triangles and tetrahedra. Each constructor
 * writes a node and a direction per dof, first on the edges or faces and then in the interior,
 * checks the count against the closed formula and calls InitDual. CalcRawVShape evaluates a
 * spanning set of the same size, whose order is independent of the dof order, together with its
 * divergence. The 1-D points and the tensor bases come from the shared poly1d cache.
 */
#include "Fem/fem/fe_rt.hpp"

#include "Fem/fem/fe_lattice.hpp"
#include "Fem/general/error.hpp"

namespace fem {

namespace {

// Turns the collection index k into the order p = k + 1. It is called inside the base-class
// initialiser, so a bad k throws before a dof count is computed from it. The limit p <= 31 also
// keeps p + 1 values within the 32-entry arrays of the tensor CalcRawVShape.
int CheckRT(int k) {
    FEM_VERIFY(k >= 0 && k < 31, "Raviart-Thomas collection order " << k << " must be in 0..30");
    return k + 1;
}

// Each component has p + 1 closed points along its own axis and p open points across it. A square
// with p = 2 has 12 dofs: 8 on edges and 4 inside. Geometries other than SQUARE are counted as a
// cube.
int RTTensorDofs(Geometry::Type g, int p) {
    return g == Geometry::SQUARE ? 2 * p * (p + 1) : 3 * p * p * (p + 1);
}

// A triangle with p = 2 has 8 dofs, 6 on edges and 2 inside; a tetrahedron has 15, 12 on faces and
// 3 inside.
int RTSimplexDofs(Geometry::Type g, int p) {
    return g == Geometry::TRIANGLE ? p * (p + 2) : p * (p + 1) * (p + 3) / 2;
}

// Writes dofs one after another, so the order of the Add calls is the dof numbering. Directions
// are stored dim values per dof, while pt must hold three coordinates even in 2-D.
struct DofWriter {
    IntegrationRule& nodes;
    std::vector<double>& dirs;
    int dim;
    int k = 0;
    void Add(const double* pt, const double* n) {
        IntegrationPoint& ip = nodes.IntPoint(k);
        ip.x = pt[0];
        ip.y = pt[1];
        ip.z = pt[2];
        for (int c = 0; c < dim; c++)
            dirs[c + dim * k] = n[c];
        k++;
    }
};

// Computes s (a × b). Swapping a and b flips the normal and with it the sign of the dof.
void Cross(const double* a, const double* b, double s, double* c) {
    c[0] = s * (a[1] * b[2] - a[2] * b[1]);
    c[1] = s * (a[2] * b[0] - a[0] * b[2]);
    c[2] = s * (a[0] * b[1] - a[1] * b[0]);
}

// Edge normal (a1_y, -a1_x) of a 2-D element, or nothing in 3-D.
void EdgeNormal(const double* a1, double* n) {
    // Turns the edge vector clockwise by 90 degrees and keeps its length, so the normal carries
    // the edge measure: (1, 0) becomes (0, -1).
    n[0] = a1[1];
    n[1] = -a1[0];
    n[2] = 0.0;
}

} // namespace

RT_TensorElement::RT_TensorElement(Geometry::Type g, int k, int cb_type, int ob_type)
    : VectorFiniteElement(lattice::Get(g).dim, g, RTTensorDofs(g, CheckRT(k)), k + 1, H_DIV,
                          FunctionSpace::Qk),
      TensorBasisElement(lattice::Get(g).dim, k + 1, cb_type), obasis1d(&poly1d.GetBasis(k, ob_type)) {
    FEM_VERIFY(cb_type == BasisType::GaussLobatto && ob_type == BasisType::GaussLegendre,
               "Raviart-Thomas elements use closed Gauss-Lobatto (1) and open Gauss-Legendre (0) points, got "
                   << cb_type << " and " << ob_type);
    const int p = k + 1;
    const auto& rg = lattice::Get(g);
    const double* cp = poly1d.GetPoints(p, BasisType::GaussLobatto);
    // There are p open points (order p - 1) against p + 1 closed ones. Open points avoid the ends,
    // so no edge or face dof sits on a corner shared with a neighbouring side.
    const double* op = poly1d.GetPoints(p - 1, BasisType::GaussLegendre);
    DofWriter w{Nodes, dof_dir, dim};
    double pt[3], a1[3], a2[3], n[3];
    if (dim == 2) {
        for (const auto& e : rg.edges) {
            lattice::Axis(rg, e[0], e[1], a1);
            EdgeNormal(a1, n);
            for (int i = 0; i < p; i++) {
                for (int c = 0; c < 3; c++)
                    pt[c] = rg.v[e[0]][c] + op[i] * a1[c];
                w.Add(pt, n);
            }
        }
    } else {
        for (const auto& f : rg.faces) {
            // Corners 1 and 3 are the neighbours of corner 0 on a four-corner face, so a1 and a2
            // span it and their cross product has the face area as its length.
            lattice::Axis(rg, f[0], f[1], a1);
            lattice::Axis(rg, f[0], f[3], a2);
            Cross(a1, a2, 1.0, n);
            for (int j = 0; j < p; j++)
                for (int i = 0; i < p; i++) {
                    for (int c = 0; c < 3; c++)
                        pt[c] = rg.v[f[0]][c] + op[i] * a1[c] + op[j] * a2[c];
                    w.Add(pt, n);
                }
        }
    }
    // Interior: component c at interior closed points along axis c, open points across; x fastest.
    for (int c = 0; c < dim; c++) {
        double t[3] = {0, 0, 0};
        t[c] = 1.0;
        // Axis c has p - 1 interior closed points and the other axes p open ones; in 2-D the third
        // count is 1 so the kk loop runs once. For p = 2 on a square, c = 0 gives {1, 2, 1}, two
        // dofs.
        const int cnt[3] = {c == 0 ? p - 1 : p, c == 1 ? p - 1 : p, dim == 3 ? (c == 2 ? p - 1 : p) : 1};
        for (int kk = 0; kk < cnt[2]; kk++)
            for (int j = 0; j < cnt[1]; j++)
                for (int i = 0; i < cnt[0]; i++) {
                    const int id[3] = {i, j, kk};
                    // The shift id[d] + 1 skips the closed end point, whose normal dof already
                    // belongs to an edge or face.
                    for (int d = 0; d < 3; d++)
                        pt[d] = d >= dim ? 0.0 : (d == c ? cp[id[d] + 1] : op[id[d]]);
                    w.Add(pt, t);
                }
    }
    FEM_VERIFY(w.k == dof, "internal: Raviart-Thomas dof layout gave " << w.k << " dofs, expected " << dof);
    InitDual();
    SetDofMapFrom(dual);
}

// Fills val[l + dof * c] with component c of raw function l and, when der is not null, der[l] with
// its divergence. Functions are grouped by component with x running fastest.
void RT_TensorElement::CalcRawVShape(const IntegrationPoint& ip, double* val, double* der) const {
    const int p = order;
    double cu[3][32], cd[3][32], ou[3][32], od[3][32];
    const double xs[3] = {ip.x, ip.y, ip.z};
    for (int c = 0; c < dim; c++) {
        basis1d->Eval(xs[c], cu[c], cd[c]);
        obasis1d->Eval(xs[c], ou[c], od[c]);
    }
    for (int i = 0; i < dof * dim; i++)
        val[i] = 0.0;
    int l = 0;
    for (int comp = 0; comp < dim; comp++) {
        // The closed factor has p + 1 functions along comp and the open ones p across it. For p =
        // 1 on a square each component contributes 2 functions, 4 in total.
        const int n[3] = {comp == 0 ? p + 1 : p, comp == 1 ? p + 1 : p,
                          dim == 3 ? (comp == 2 ? p + 1 : p) : 1};
        for (int k = 0; k < n[2]; k++)
            for (int j = 0; j < n[1]; j++)
                for (int i = 0; i < n[0]; i++, l++) {
                    const int id[3] = {i, j, k};
                    double u[3] = {1, 1, 1}, du = 0.0;
                    for (int d = 0; d < dim; d++)
                        u[d] = d == comp ? cu[d][id[d]] : ou[d][id[d]];
                    val[l + dof * comp] = u[0] * u[1] * u[2];
                    if (!der) continue;
                    // The field has a single nonzero component, so its divergence is one partial
                    // derivative: the closed factor's derivative times the open factors.
                    du = cd[comp][id[comp]];
                    double v = du;
                    for (int d = 0; d < dim; d++)
                        if (d != comp) v *= u[d];
                    der[l] = v;
                }
    }
}

RT_SimplexElement::RT_SimplexElement(Geometry::Type g, int k)
    : VectorFiniteElement(lattice::Get(g).dim, g, RTSimplexDofs(g, CheckRT(k)), k + 1, H_DIV,
                          FunctionSpace::Pk),
      n_low_(lattice::SimplexDim(lattice::Get(g).dim, k)) {
    const int p = k + 1;
    const auto& rg = lattice::Get(g);
    DofWriter w{Nodes, dof_dir, dim};
    double pt[3], a1[3], a2[3], n[3];
    const double* op = poly1d.GetPoints(p - 1, BasisType::GaussLegendre);
    if (dim == 2) {
        for (const auto& e : rg.edges) {
            lattice::Axis(rg, e[0], e[1], a1);
            EdgeNormal(a1, n);
            for (int i = 0; i < p; i++) {
                for (int c = 0; c < 3; c++)
                    pt[c] = rg.v[e[0]][c] + op[i] * a1[c];
                w.Add(pt, n);
            }
        }
    } else {
        for (const auto& f : rg.faces) {
            lattice::Axis(rg, f[0], f[1], a1);
            lattice::Axis(rg, f[0], f[2], a2);
            // The factor 0.5 makes the normal's length the area of the triangular face rather than
            // of the parallelogram.
            Cross(a1, a2, 0.5, n);
            for (const auto& b : lattice::SimplexTuples(2, p - 1)) {
                lattice::SimplexPointOn(rg, f.data(), 3, b, op, pt);
                w.Add(pt, n);
            }
        }
    }
    // Interior dofs start at p = 2. For p = 1 the order p - 2 would be negative and GetPoints
    // would throw.
    if (p >= 2) {
        const double* xp = poly1d.GetPoints(p - 2, BasisType::GaussLegendre);
        const int all[4] = {0, 1, 2, 3};
        const double e[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        for (const auto& b : lattice::SimplexTuples(dim, p - 2)) {
            lattice::SimplexPointOn(rg, all, dim + 1, b, xp, pt);
            for (int c = 0; c < dim; c++)
                w.Add(pt, e[c]);
        }
    }
    FEM_VERIFY(w.k == dof, "internal: Raviart-Thomas dof layout gave " << w.k << " dofs, expected " << dof);
    InitDual();
}

void RT_SimplexElement::CalcRawVShape(const IntegrationPoint& ip, double* val, double* der) const {
    // Raw basis: e_c m for m in P_{p-1}, then X m for m of degree exactly p-1.
    const int p = order, n = dof;
    // Scratch buffers are kept per thread, so this const method can run concurrently without
    // sharing them and reuses their storage between calls.
    thread_local std::vector<double> sv, sg;
    const int nlow = n_low_, ntop = lattice::SimplexDim(dim, p - 1) - lattice::SimplexDim(dim, p - 2);
    sv.resize(nlow);
    sg.resize(3 * nlow);
    const double xs[3] = {ip.x, ip.y, ip.z};
    lattice::SimplexLegendre(dim, p - 1, xs, sv.data(), sg.data(), nlow);
    // Relies on SimplexLegendre listing functions of degree p - 1 last, so the final ntop entries
    // are the ones multiplied by X. For a triangle with p = 2, nlow = 3 and ntop = 2, giving 2*3 +
    // 2 = 8 functions.
    const int top0 = nlow - ntop;
    // X is measured from the centroid. The shift leaves the span unchanged, because a constant
    // vector times m already lies in the first group.
    const double c0 = dim == 2 ? 1.0 / 3.0 : 0.25;
    const double X[3] = {ip.x - c0, ip.y - c0, dim == 3 ? ip.z - c0 : 0.0};
    for (int i = 0; i < n * dim; i++)
        val[i] = 0.0;
    int l = 0;
    for (int c = 0; c < dim; c++)
        for (int m = 0; m < nlow; m++, l++) {
            val[l + n * c] = sv[m];
            if (der) der[l] = sg[m + nlow * c];
        }
    for (int t = 0; t < ntop; t++, l++) {
        const int m = top0 + t;
        double xg = 0.0;
        for (int c = 0; c < dim; c++) {
            val[l + n * c] = X[c] * sv[m];
            xg += X[c] * sg[m + nlow * c];
        }
        // Product rule: div(X m) = dim m + X · grad m, since div X = dim.
        if (der) der[l] = dim * sv[m] + xg;
    }
}

// Passes order as the number of open functions. open_tables_ is mutable so the cache can be filled
// from this const method, and the mutex goes along with it.
const DofToQuad& RT_TensorElement::GetDofToQuadOpen(const IntegrationRule& ir, DofToQuad::Mode mode) const {
    // The open basis has order functions per direction (degree order - 1), as for ND.
    return OpenDofToQuad(this, *obasis1d, order, dim, ir, mode, dof2quad_mutex, open_tables_);
}

} // namespace fem
