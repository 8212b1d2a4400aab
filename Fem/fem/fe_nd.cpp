/*
 * Builds Nedelec elements, whose dofs are field components along given directions at given points.
 * Constructors walk edges, then faces, then the interior, and DofWriter numbers the dofs in the
 * order they are added. CalcRawVShape evaluates an independent raw basis with its own numbering
 * and, for the 2-D and 3-D elements, its curl. InitDual therefore runs only after every node and
 * direction is in place; the segment element skips it because its raw functions already match its
 * nodes.
 */
#include "Fem/fem/fe_nd.hpp"

#include "Fem/fem/fe_lattice.hpp"
#include "Fem/general/error.hpp"

namespace fem {

namespace {

// Order p uses an open basis of order p - 1, so p must be at least 1; the upper limit keeps the p
// + 1 closed values within 32-entry buffers.
int CheckND(int p) {
    FEM_VERIFY(p >= 1 && p < 32, "Nedelec element order " << p << " must be in 1..31");
    return p;
}

// Each component has p functions along its own axis and p + 1 across it: for p = 2 that is 12 on a
// square and 54 on a cube.
int NDTensorDofs(Geometry::Type g, int p) {
    return g == Geometry::SQUARE ? 2 * p * (p + 1) : 3 * p * (p + 1) * (p + 1);
}

// For p = 2 this gives 8 on a triangle and 20 on a tetrahedron.
int NDSimplexDofs(Geometry::Type g, int p) {
    return g == Geometry::TRIANGLE ? p * (p + 2) : p * (p + 2) * (p + 3) / 2;
}

// x-degree of function t of the degree-q block of SimplexLegendre in 3-D.
int TopXDegree(int q, int t) {
    // Must repeat the loop order of SimplexLegendre, k outside and j inside. For q = 1, t = 0, 1,
    // 2 give x-degrees 1, 0, 0.
    for (int k = 0; k <= q; k++)
        for (int j = 0; j <= q - k; j++)
            if (t-- == 0) return q - j - k;
    return -1;
}

// Appends dof k at pt with direction t to the node and direction lists.
struct DofWriter {
    IntegrationRule& nodes;
    std::vector<double>& dirs;
    int dim;
    // Serves as both the next dof number and, at the end, the total checked against dof.
    int k = 0;
    void Add(const double* pt, const double* t) {
        IntegrationPoint& ip = nodes.IntPoint(k);
        ip.x = pt[0];
        ip.y = pt[1];
        ip.z = pt[2];
        for (int c = 0; c < dim; c++)
            dirs[c + dim * k] = t[c];
        k++;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Tensor elements
// ---------------------------------------------------------------------------------------------

ND_TensorElement::ND_TensorElement(Geometry::Type g, int p, int cb_type, int ob_type)
    : VectorFiniteElement(lattice::Get(g).dim, g, NDTensorDofs(g, CheckND(p)), p, H_CURL, FunctionSpace::Qk),
      TensorBasisElement(lattice::Get(g).dim, p, cb_type), obasis1d(&poly1d.GetBasis(p - 1, ob_type)) {
    FEM_VERIFY(cb_type == BasisType::GaussLobatto && ob_type == BasisType::GaussLegendre,
               "Nedelec elements use closed Gauss-Lobatto (1) and open Gauss-Legendre (0) points, got "
                   << cb_type << " and " << ob_type);
    const auto& rg = lattice::Get(g);
    const double* cp = poly1d.GetPoints(p, BasisType::GaussLobatto);
    const double* op = poly1d.GetPoints(p - 1, BasisType::GaussLegendre);
    DofWriter w{Nodes, dof_dir, dim};
    double pt[3], a1[3], a2[3];
    // Open points stay off the edge ends, so every edge owns its p dofs. The tangent a1 is the
    // full, unnormalised edge vector.
    for (const auto& e : rg.edges) {
        lattice::Axis(rg, e[0], e[1], a1);
        for (int i = 0; i < p; i++) {
            for (int c = 0; c < 3; c++)
                pt[c] = rg.v[e[0]][c] + op[i] * a1[c];
            w.Add(pt, a1);
        }
    }
    // Each face carries two families, one per tangent. A dof along a1 sits at open points in that
    // direction and at closed points across it; j = 0 and j = p are left out because those lines
    // are edges of the face. For p = 2 a cube has 24 edge, 6 · 4 = 24 face and 6 interior dofs, 54
    // in total.
    for (const auto& f : rg.faces) {
        lattice::Axis(rg, f[0], f[1], a1);
        lattice::Axis(rg, f[0], f[3], a2);
        for (int j = 1; j < p; j++)
            for (int i = 0; i < p; i++) {
                for (int c = 0; c < 3; c++)
                    pt[c] = rg.v[f[0]][c] + op[i] * a1[c] + cp[j] * a2[c];
                w.Add(pt, a1);
            }
        for (int j = 0; j < p; j++)
            for (int i = 1; i < p; i++) {
                for (int c = 0; c < 3; c++)
                    pt[c] = rg.v[f[0]][c] + cp[i] * a1[c] + op[j] * a2[c];
                w.Add(pt, a2);
            }
    }
    // Interior: component c open along axis c, interior closed points across it; x fastest.
    for (int c = 0; c < dim; c++) {
        double t[3] = {0, 0, 0};
        t[c] = 1.0;
        const int nz = dim == 3 ? p : 1;
        // Closed directions offer just p - 1 interior points, so for p = 1 some count is zero and
        // no interior dof is added.
        const int n[3] = {c == 0 ? p : p - 1, c == 1 ? p : p - 1, dim == 3 ? (c == 2 ? p : p - 1) : 1};
        (void)nz;
        for (int k = 0; k < n[2]; k++)
            for (int j = 0; j < n[1]; j++)
                for (int i = 0; i < n[0]; i++) {
                    const int id[3] = {i, j, k};
                    for (int d = 0; d < 3; d++)
                        pt[d] = d >= dim ? 0.0 : (d == c ? op[id[d]] : cp[id[d] + 1]);
                    w.Add(pt, t);
                }
    }
    FEM_VERIFY(w.k == dof, "internal: Nedelec dof layout gave " << w.k << " dofs, expected " << dof);
    // Dofs are numbered by edge, face and interior, while CalcRawVShape goes component by
    // component with x fastest. The dof map is taken from dual, so InitDual has to come first.
    InitDual();
    SetDofMapFrom(dual);
}

// Each raw function has one nonzero component, stored in column comp of val; the others rely on
// the zero fill. Numbering continues across components: on a square with p = 2, functions 0 to 5
// point along x and 6 to 11 along y. When der is given it receives the curl, one column in 2-D and
// three in 3-D.
void ND_TensorElement::CalcRawVShape(const IntegrationPoint& ip, double* val, double* der) const {
    const int p = order;
    double cu[3][32], cd[3][32], ou[3][32], od[3][32];
    const double xs[3] = {ip.x, ip.y, ip.z};
    for (int c = 0; c < dim; c++) {
        basis1d->Eval(xs[c], cu[c], cd[c]);
        obasis1d->Eval(xs[c], ou[c], od[c]);
    }
    const int cdims = dim == 3 ? 3 : 1;
    for (int i = 0; i < dof * dim; i++)
        val[i] = 0.0;
    if (der)
        for (int i = 0; i < dof * cdims; i++)
            der[i] = 0.0;
    int l = 0;
    for (int comp = 0; comp < dim; comp++) {
        const int n[3] = {comp == 0 ? p : p + 1, comp == 1 ? p : p + 1,
                          dim == 3 ? (comp == 2 ? p : p + 1) : 1};
        for (int k = 0; k < n[2]; k++)
            for (int j = 0; j < n[1]; j++)
                for (int i = 0; i < n[0]; i++, l++) {
                    const int id[3] = {i, j, k};
                    // The defaults remove the z factor from the products in 2-D.
                    double u[3] = {1, 1, 1}, du[3] = {0, 0, 0};
                    for (int d = 0; d < dim; d++) {
                        u[d] = d == comp ? ou[d][id[d]] : cu[d][id[d]];
                        du[d] = d == comp ? od[d][id[d]] : cd[d][id[d]];
                    }
                    val[l + dof * comp] = u[0] * u[1] * u[2];
                    if (!der) continue;
                    // Partial derivatives of the scalar factor f; curl(f e_c) = grad f × e_c.
                    const double g[3] = {du[0] * u[1] * u[2], u[0] * du[1] * u[2], u[0] * u[1] * du[2]};
                    if (dim == 2) {
                        // The scalar curl is d(u_y)/dx - d(u_x)/dy, so an x-directed function
                        // contributes -df/dy and a y-directed one df/dx.
                        der[l] = comp == 0 ? -g[1] : g[0];
                    } else {
                        double e[3] = {0, 0, 0};
                        e[comp] = 1.0;
                        der[l] = g[1] * e[2] - g[2] * e[1];
                        der[l + dof] = g[2] * e[0] - g[0] * e[2];
                        der[l + 2 * dof] = g[0] * e[1] - g[1] * e[0];
                    }
                }
    }
}

// The method is const, yet it can pass open_tables_ on for modification because that member is
// mutable; the mutex goes with it.
const DofToQuad& ND_TensorElement::GetDofToQuadOpen(const IntegrationRule& ir, DofToQuad::Mode mode) const {
    return OpenDofToQuad(this, *obasis1d, order, dim, ir, mode, dof2quad_mutex, open_tables_);
}

// ---------------------------------------------------------------------------------------------
// Simplex elements
// ---------------------------------------------------------------------------------------------

ND_SimplexElement::ND_SimplexElement(Geometry::Type g, int p)
    : VectorFiniteElement(lattice::Get(g).dim, g, NDSimplexDofs(g, CheckND(p)), p, H_CURL, FunctionSpace::Pk),
      n_low_(lattice::SimplexDim(lattice::Get(g).dim, p - 1)) {
    const auto& rg = lattice::Get(g);
    DofWriter w{Nodes, dof_dir, dim};
    double pt[3], a1[3], a2[3];
    const double* op = poly1d.GetPoints(p - 1, BasisType::GaussLegendre);
    for (const auto& e : rg.edges) {
        lattice::Axis(rg, e[0], e[1], a1);
        for (int i = 0; i < p; i++) {
            for (int c = 0; c < 3; c++)
                pt[c] = rg.v[e[0]][c] + op[i] * a1[c];
            w.Add(pt, a1);
        }
    }
    // The point set has order p - 2, so it exists only from p = 2 on. Each point carries two dofs,
    // one per tangent, giving p(p - 1) per triangle; for p = 2 that is one point at the centroid.
    if (p >= 2) {
        // Triangles (faces, or the interior of a 2-D element): S_{p-1}, tangents a1 then a2.
        const double* xp = poly1d.GetPoints(p - 2, BasisType::GaussLegendre);
        std::vector<std::vector<int>> tris = rg.faces;
        // A triangle's table lists no faces, so its own interior is treated as the single face.
        if (dim == 2) tris = {{0, 1, 2}};
        for (const auto& f : tris) {
            lattice::Axis(rg, f[0], f[1], a1);
            lattice::Axis(rg, f[0], f[2], a2);
            for (const auto& b : lattice::SimplexTuples(2, p - 2)) {
                lattice::SimplexPointOn(rg, f.data(), 3, b, xp, pt);
                w.Add(pt, a1);
                w.Add(pt, a2);
            }
        }
    }
    // Interior points of a tetrahedron start at p = 3, with one point and three axis directions:
    // 18 edge, 24 face and 3 interior dofs make 45.
    if (dim == 3 && p >= 3) {
        const double* xp = poly1d.GetPoints(p - 3, BasisType::GaussLegendre);
        const int all[4] = {0, 1, 2, 3};
        for (const auto& b : lattice::SimplexTuples(3, p - 3)) {
            lattice::SimplexPointOn(rg, all, 4, b, xp, pt);
            const double ex[3] = {1, 0, 0}, ey[3] = {0, 1, 0}, ez[3] = {0, 0, 1};
            w.Add(pt, ex);
            w.Add(pt, ey);
            w.Add(pt, ez);
        }
    }
    FEM_VERIFY(w.k == dof, "internal: Nedelec dof layout gave " << w.k << " dofs, expected " << dof);
    InitDual();
}

void ND_SimplexElement::CalcRawVShape(const IntegrationPoint& ip, double* val, double* der) const {
    // Raw basis: e_c m for m in P_{p-1}, then X × (e_c m) (3-D) or (-Y, X) m (2-D) for m of degree
    // exactly p-1, restricted to a complement of the kernel {X s}: for c = 0 only m free of x.
    const int p = order, n = dof;
    // Scratch space is kept per thread, so concurrent calls do not share it and repeated calls
    // avoid reallocating. Elements of different orders use the same vectors, which is why they are
    // resized on every call.
    thread_local std::vector<double> sv, sg;
    const int nlow = n_low_, ntop = lattice::SimplexDim(dim, p - 1) - lattice::SimplexDim(dim, p - 2);
    sv.resize(nlow + ntop);
    sg.resize(3 * (nlow + ntop));
    const double xs[3] = {ip.x, ip.y, ip.z};
    // Gradient columns in sg are ld apart; the reads below must use this stride and not nlow.
    const int ld = nlow + ntop;
    lattice::SimplexLegendre(dim, p - 1, xs, sv.data(), sg.data(), ld);
    // The degree p-1 functions come last in SimplexLegendre's order.
    const int top0 = nlow - ntop;
    // X is measured from the centroid. Moving the origin only adds a constant vector times m,
    // which the first block already spans, so the space is unchanged.
    const double c0 = dim == 2 ? 1.0 / 3.0 : 0.25;
    const double X[3] = {ip.x - c0, ip.y - c0, dim == 3 ? ip.z - c0 : 0.0};
    const int cd = dim == 3 ? 3 : 1;
    for (int i = 0; i < n * dim; i++)
        val[i] = 0.0;
    if (der)
        for (int i = 0; i < n * cd; i++)
            der[i] = 0.0;
    int l = 0;
    for (int c = 0; c < dim; c++)
        for (int m = 0; m < nlow; m++, l++) {
            val[l + n * c] = sv[m];
            if (!der) continue;
            const double g[3] = {sg[m], sg[m + ld], dim == 3 ? sg[m + 2 * ld] : 0.0};
            if (dim == 2) {
                der[l] = c == 0 ? -g[1] : g[0];
            } else {
                double e[3] = {0, 0, 0};
                e[c] = 1.0;
                der[l] = g[1] * e[2] - g[2] * e[1];
                der[l + n] = g[2] * e[0] - g[0] * e[2];
                der[l + 2 * n] = g[0] * e[1] - g[1] * e[0];
            }
        }
    if (dim == 2) {
        for (int t = 0; t < ntop; t++, l++) {
            const int m = top0 + t;
            const double f = sv[m], fx = sg[m], fy = sg[m + ld];
            val[l] = -X[1] * f;
            val[l + n] = X[0] * f;
            // This is d(X f)/dx + d(Y f)/dy, the scalar curl of (-Y f, X f); the 2 f comes from
            // differentiating X and Y themselves.
            if (der) der[l] = 2.0 * f + X[0] * fx + X[1] * fy;
        }
    } else {
        for (int c = 0; c < 3; c++)
            for (int t = 0; t < ntop; t++) {
                const int m = top0 + t;
                // Since X × X = 0, the products X × (e_c m) are linearly dependent when all three
                // c are used in full. Dropping those with c = 0 whose m contains x leaves an
                // independent set: for p = 2, 2 + 3 + 3 = 8 functions join the first 12 to reach
                // 20. Skipped functions must not advance l, so it is incremented at the end of the
                // loop body.
                if (c == 0 && TopXDegree(p - 1, t) != 0) continue;
                double e[3] = {0, 0, 0};
                e[c] = 1.0;
                const double w[3] = {X[1] * e[2] - X[2] * e[1], X[2] * e[0] - X[0] * e[2],
                                     X[0] * e[1] - X[1] * e[0]};
                const double f = sv[m];
                for (int d = 0; d < 3; d++)
                    val[l + n * d] = w[d] * f;
                if (der) {
                    const double g[3] = {sg[m], sg[m + ld], sg[m + 2 * ld]};
                    // curl(f w) = grad f × w + f curl w, curl(X × e_c) = -2 e_c.
                    der[l] = g[1] * w[2] - g[2] * w[1] - 2.0 * f * e[0];
                    der[l + n] = g[2] * w[0] - g[0] * w[2] - 2.0 * f * e[1];
                    der[l + 2 * n] = g[0] * w[1] - g[1] * w[0] - 2.0 * f * e[2];
                }
                l++;
            }
    }
}

// ---------------------------------------------------------------------------------------------
// Segment trace
// ---------------------------------------------------------------------------------------------

ND_SegmentElement::ND_SegmentElement(int p)
    : VectorFiniteElement(1, Geometry::SEGMENT, CheckND(p), p, H_CURL, FunctionSpace::Pk),
      obasis1d(&poly1d.GetBasis(p - 1, BasisType::GaussLegendre)) {
    const double* op = poly1d.GetPoints(p - 1, BasisType::GaussLegendre);
    for (int i = 0; i < p; i++) {
        Nodes.IntPoint(i).x = op[i];
        dof_dir[i] = 1.0;
    }
    // The open basis is nodal at exactly these points and every direction is 1, so raw function i
    // already matches dof i.
    dual.SetIdentity(dof);
}

// The third argument is ignored: der stays untouched even when a caller passes a buffer.
void ND_SegmentElement::CalcRawVShape(const IntegrationPoint& ip, double* val, double*) const {
    obasis1d->Eval(ip.x, val, nullptr);
}

} // namespace fem
