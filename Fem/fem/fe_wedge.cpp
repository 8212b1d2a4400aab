/*
 * Builds H1, L2, Nedelec and Raviart-Thomas elements on the triangular prism as products of a
 * triangle part in (x, y) and a 1-D part in z. The constructors place nodes, and for vector
 * elements directions, in dof order and then call the matching Init function of the base class.
 * The raw evaluators compute triangle and z factors separately and multiply them, with the
 * triangle index running fastest in the Legendre-based ones. The vector elements take their (x, y)
 * part from a triangle element member, tri_, and add a scalar z part. In them, the loops in the
 * constructor and in CalcRawVShape must both yield the count given by the dof formula.
 */
#include "Fem/fem/fe_wedge.hpp"

#include "Fem/general/error.hpp"

#include <vector>

namespace fem {

namespace {

// Returns p unchanged so that it can wrap the argument of a dof formula in a base-class
// initialiser, rejecting a bad order before anything is sized. The lowest value is 1 for H1 and
// Nedelec and 0 for L2 and the Raviart-Thomas index k.
int CheckOrder(int p, int lowest, const char* what) {
    FEM_VERIFY(p >= lowest && p < 32, what << " prism order " << p << " must be in " << lowest << "..31");
    return p;
}

int TriDim(int p) {
    return lattice::SimplexDim(2, p);
}

// Raw basis of P_pt(x, y) ⊗ P_pz(z): products of the triangle's Legendre products and shifted Legendre
// polynomials in z, index t + nt·k (triangle fastest). val[l], grad[l + ld·c] when grad is not null.
// Returns the count.
int ProductShape(int pt, int pz, const IntegrationPoint& ip, double* val, double* grad, int ld) {
    // With pt = pz = 1 there are 3 triangle functions and 2 in z, so 6 products, and l = 4 means t
    // = 1, k = 1.
    const int nt = TriDim(pt);
    thread_local std::vector<double> tv, tg;
    tv.resize(nt);
    // Holds the x derivatives in the first nt entries and the y derivatives in the next nt.
    tg.resize(2 * std::size_t(nt));
    const double xy[2] = {ip.x, ip.y};
    lattice::SimplexLegendre(2, pt, xy, tv.data(), tg.data(), nt);
    // The arrays hold 32 values, so pz must not exceed 31.
    double u[32], du[32];
    Poly_1D::CalcLegendre(pz, ip.z, u, du);
    for (int k = 0; k <= pz; k++)
        for (int t = 0; t < nt; t++) {
            const int l = t + nt * k;
            val[l] = tv[t] * u[k];
            if (!grad) continue;
            // The three gradient columns lie ld apart, so ld must be at least the returned count.
            // The z factor is constant in x and y, and the triangle factor is constant in z.
            grad[l] = tg[t] * u[k];
            grad[l + ld] = tg[t + nt] * u[k];
            grad[l + 2 * ld] = tv[t] * du[k];
        }
    return nt * (pz + 1);
}

// The reference point of a prism lattice tuple (b0, b1, b2, k): the triangle point of the barycentric
// weights x[b_v] and z = x[k] (x a 1-D point set of the same order).
void WedgePoint(const lattice::Tuple& b, const double* x, double* pt) {
    // The fourth entry of the prism tuple is the z index, not a barycentric one, so it is cleared
    // before the triangle lookup.
    const lattice::Tuple tb = {b[0], b[1], b[2], 0};
    lattice::SimplexPoint(lattice::Get(Geometry::TRIANGLE), tb, x, pt);
    // Set after the triangle point so that the prism height is what remains. With x = {0, 1}, the
    // tuple (0, 1, 0, 1) gives triangle vertex 1 at z = 1.
    pt[2] = x[b[3]];
}

// Appends dof k at pt with direction dir to the node and direction lists.
struct DofWriter {
    IntegrationRule& nodes;
    std::vector<double>& dirs;
    int k = 0;
    // Each call advances k, so the order of calls in a constructor is the dof numbering, and the
    // final k is what the constructors compare with dof.
    void Add(const double* pt, const double* dir) {
        IntegrationPoint& ip = nodes.IntPoint(k);
        ip.x = pt[0];
        ip.y = pt[1];
        ip.z = pt[2];
        for (int c = 0; c < 3; c++)
            dirs[c + 3 * k] = dir[c];
        k++;
    }
};

// Computes s (a × b). The argument order fixes the sign of the normal, and s = 0.5 gives a
// triangle's area instead of a parallelogram's.
void Cross(const double* a, const double* b, double s, double* c) {
    c[0] = s * (a[1] * b[2] - a[2] * b[1]);
    c[1] = s * (a[2] * b[0] - a[0] * b[2]);
    c[2] = s * (a[0] * b[1] - a[1] * b[0]);
}

// Reference axes, used as directions for dofs inside the prism.
const double kEx[3] = {1, 0, 0}, kEy[3] = {0, 1, 0}, kEz[3] = {0, 0, 1};

} // namespace

// ---------------------------------------------------------------------------------------------
// H1
// ---------------------------------------------------------------------------------------------

H1_WedgeElement::H1_WedgeElement(int p, int btype)
    : NodalFiniteElement(3, Geometry::PRISM, TriDim(CheckOrder(p, 1, "H1")) * (p + 1), p,
                         BasisType::CheckNodal(btype), FunctionSpace::Qk) {
    // CheckNodal in the initialiser lets Gauss-Legendre through, but only closed points put nodes
    // on vertices, edges and faces, which neighbouring elements need to share for continuity.
    FEM_VERIFY(btype == BasisType::GaussLobatto,
               "H1 elements need closed points (basis type 1), got " << btype);
    const double* x = poly1d.GetPoints(p, btype);
    const auto layout = lattice::H1Layout(Geometry::PRISM, p);
    // The layout drives the node loop, so its size must equal TriDim(p) * (p + 1): 6 for p = 1,
    // the vertices, and 18 for p = 2.
    FEM_VERIFY(int(layout.size()) == dof, "internal: prism layout has " << layout.size() << " points");
    for (int k = 0; k < dof; k++) {
        double pt[3];
        WedgePoint(layout[k], x, pt);
        Nodes.IntPoint(k).Set3(pt[0], pt[1], pt[2]);
    }
    InitDualFromNodes();
}

// Fills the raw product basis, which is not nodal. The stride is dof because the number of
// products equals dof.
void H1_WedgeElement::CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const {
    ProductShape(order, order, ip, val, grad, dof);
}

H1Pos_WedgeElement::H1Pos_WedgeElement(int p)
    : PositiveFiniteElement(3, Geometry::PRISM, TriDim(CheckOrder(p, 1, "H1")) * (p + 1), p,
                            FunctionSpace::Qk) {
    const double* x = poly1d.GetPoints(p, BasisType::GaussLobatto);
    // Kept as a member because CalcRawShape reads the exponents of function k from entry k, which
    // ties each function to the node with the same index.
    idx_ = lattice::H1Layout(Geometry::PRISM, p);
    coef_.resize(dof);
    for (int k = 0; k < dof; k++) {
        double pt[3];
        WedgePoint(idx_[k], x, pt);
        Nodes.IntPoint(k).Set3(pt[0], pt[1], pt[2]);
        // The product is the multinomial coefficient p! / (b0! b1! b2!). For p = 2 and exponents
        // (0, 1, 1) it is C(2, 1) * C(1, 1) = 2.
        coef_[k] = Poly_1D::Binom(p, idx_[k][1]) * Poly_1D::Binom(p - idx_[k][1], idx_[k][2]);
    }
    InitPositive();
}

// Function k is a triangle Bernstein polynomial in the barycentric coordinates times a 1-D
// Bernstein polynomial in z, with exponents from idx_[k].
void H1Pos_WedgeElement::CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const {
    const int p = order;
    const double lam[3] = {1.0 - ip.x - ip.y, ip.x, ip.y};
    // pw[v][e] = lam_v^e; dpw the derivative of lam_v^e with respect to lam_v.
    double pw[3][33], dpw[3][33];
    // Tabulates the powers once per point. Exponent 0 is set by hand, which keeps its derivative
    // at zero and avoids a negative index.
    for (int v = 0; v < 3; v++) {
        pw[v][0] = 1.0;
        dpw[v][0] = 0.0;
        for (int e = 1; e <= p; e++) {
            pw[v][e] = pw[v][e - 1] * lam[v];
            dpw[v][e] = e * pw[v][e - 1];
        }
    }
    double u[33], du[33];
    // The z derivatives are skipped when no gradient is wanted; du is then left unset, and the
    // loop below does not reach it.
    Poly_1D::CalcBernstein(p, ip.z, u, grad ? du : nullptr);
    for (int k = 0; k < dof; k++) {
        const auto& b = idx_[k];
        const double t = coef_[k] * pw[0][b[0]] * pw[1][b[1]] * pw[2][b[2]];
        val[k] = t * u[b[3]];
        if (!grad) continue;
        // d/dlam_v, then dlam_0/dx = dlam_0/dy = -1, dlam_1/dx = 1, dlam_2/dy = 1.
        const double d0 = coef_[k] * dpw[0][b[0]] * pw[1][b[1]] * pw[2][b[2]];
        // Each of d0, d1 and d2 differentiates one barycentric factor as if the three were
        // independent; the chain rule combines them below.
        const double d1 = coef_[k] * pw[0][b[0]] * dpw[1][b[1]] * pw[2][b[2]];
        const double d2 = coef_[k] * pw[0][b[0]] * pw[1][b[1]] * dpw[2][b[2]];
        grad[k] = (d1 - d0) * u[b[3]];
        grad[k + dof] = (d2 - d0) * u[b[3]];
        grad[k + 2 * dof] = t * du[b[3]];
    }
}

// ---------------------------------------------------------------------------------------------
// L2
// ---------------------------------------------------------------------------------------------

L2_WedgeElement::L2_WedgeElement(int p, int btype, int map)
    : NodalFiniteElement(3, Geometry::PRISM, TriDim(CheckOrder(p, 0, "L2")) * (p + 1), p, btype,
                         FunctionSpace::Qk) {
    // Unlike H1, open points are allowed here, since L2 functions need no continuity between
    // elements and so no nodes on the boundary.
    FEM_VERIFY(btype == BasisType::GaussLegendre || btype == BasisType::GaussLobatto,
               "L2 elements are nodal at Gauss-Legendre (0) or Gauss-Lobatto (1) points, got basis type "
                   << btype);
    FEM_VERIFY(map == FiniteElement::VALUE || map == FiniteElement::INTEGRAL,
               "L2 map type " << map << " must be VALUE (0) or INTEGRAL (1)");
    // The base constructor is not given the map type, so it is set here, ahead of the dual setup.
    map_type = map;
    const double* x = poly1d.GetPoints(p, btype);
    const auto tri = lattice::SimplexTuples(2, p);
    int n = 0;
    for (int k = 0; k <= p; k++)
        for (lattice::Tuple b : tri) {
            // b is a copy, so writing the z index leaves the triangle list intact for the next
            // layer. Nodes run through one whole triangle layer before z advances.
            b[3] = k;
            double pt[3];
            WedgePoint(b, x, pt);
            Nodes.IntPoint(n++).Set3(pt[0], pt[1], pt[2]);
        }
    InitDualFromNodes();
}

// Same raw space as the H1 prism of this order; the two elements differ in their nodes, and order
// 0 is allowed here.
void L2_WedgeElement::CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const {
    ProductShape(order, order, ip, val, grad, dof);
}

// ---------------------------------------------------------------------------------------------
// ND
// ---------------------------------------------------------------------------------------------

namespace {

// Sum of p(p + 2)(p + 1) functions for the (x, y) part and p(p + 1)(p + 2)/2 for the z part. For p
// = 1 this is 9, one per edge of the prism.
int NDWedgeDofs(int p) {
    return 3 * p * (p + 1) * (p + 2) / 2;
}

// The first term counts the (x, y) part and the second the z part. For p = 1 this is 3 + 2 = 5,
// one per face, and for p = 2 it is 16 + 9 = 25.
int RTWedgeDofs(int p) {
    return p * p * (p + 2) + p * (p + 1) * (p + 1) / 2;
}

} // namespace

ND_WedgeElement::ND_WedgeElement(int p)
    : VectorFiniteElement(3, Geometry::PRISM, NDWedgeDofs(CheckOrder(p, 1, "Nedelec")), p, H_CURL,
                          FunctionSpace::Qk),
      tri_(Geometry::TRIANGLE, p) {
    const auto& rg = lattice::Get(Geometry::PRISM);
    // cp holds p + 1 points including both ends, op holds p points strictly inside.
    const double* cp = poly1d.GetPoints(p, BasisType::GaussLobatto);
    const double* op = poly1d.GetPoints(p - 1, BasisType::GaussLegendre);
    DofWriter w{Nodes, dof_dir};
    double pt[3], a1[3], a2[3];
    // Edges: the p open points along the local direction, tangent a1.
    for (const auto& e : rg.edges) {
        lattice::Axis(rg, e[0], e[1], a1);
        for (int i = 0; i < p; i++) {
            for (int c = 0; c < 3; c++)
                pt[c] = rg.v[e[0]][c] + op[i] * a1[c];
            w.Add(pt, a1);
        }
    }
    // Faces: triangles S_{p-1} with tangents a1, a2; quadrilaterals as the hexahedron's faces.
    for (const auto& f : rg.faces) {
        lattice::Axis(rg, f[0], f[1], a1);
        if (f.size() == 3) {
            // At p = 1 a triangular face has no dofs of its own, and the order p - 2 passed to
            // GetPoints would be rejected.
            if (p < 2) continue;
            lattice::Axis(rg, f[0], f[2], a2);
            const double* xp = poly1d.GetPoints(p - 2, BasisType::GaussLegendre);
            for (const auto& b : lattice::SimplexTuples(2, p - 2)) {
                lattice::SimplexPointOn(rg, f.data(), 3, b, xp, pt);
                w.Add(pt, a1);
                w.Add(pt, a2);
            }
            continue;
        }
        lattice::Axis(rg, f[0], f[3], a2);
        // For tangent a1, the rows j = 0 and j = p are left out because they lie on edges that
        // already carry this tangential dof. That leaves p(p - 1) dofs for a1, and the next loop
        // adds as many for a2.
        for (int j = 1; j < p; j++)
            for (int i = 0; i < p; i++) {
                for (int c = 0; c < 3; c++)
                    pt[c] = rg.v[f[0]][c] + op[i] * a1[c] + cp[j] * a2[c];
                w.Add(pt, a1);
            }
        // Here the closed index i runs along a1 and skips its ends, since those edges point along
        // a2.
        for (int j = 0; j < p; j++)
            for (int i = 1; i < p; i++) {
                for (int c = 0; c < 3; c++)
                    pt[c] = rg.v[f[0]][c] + cp[i] * a1[c] + op[j] * a2[c];
                w.Add(pt, a2);
            }
    }
    // Interior (x, y) components: the triangle interior S_{p-1} (x̂ then ŷ) at the interior closed
    // points in z; then z components at the triangle's interior Lagrange nodes and the open points in z.
    if (p >= 2) {
        const double* xp = poly1d.GetPoints(p - 2, BasisType::GaussLegendre);
        const int tri[3] = {0, 1, 2};
        // Layers k = 0 and k = p are the triangular faces, whose tangential dofs are already
        // written, so the loop stays strictly between them.
        for (int k = 1; k < p; k++)
            for (const auto& b : lattice::SimplexTuples(2, p - 2)) {
                lattice::SimplexPointOn(rg, tri, 3, b, xp, pt);
                pt[2] = cp[k];
                w.Add(pt, kEx);
                w.Add(pt, kEy);
            }
        // The lower bound 1 on the indices keeps points off the triangle's edges, where the side
        // faces hold the z dofs. The list is empty for p = 2; p = 3 gives the single tuple (1, 1,
        // 1).
        const auto inner = lattice::SimplexTuples(2, p, 1);
        for (int k = 0; k < p; k++)
            for (const auto& b : inner) {
                lattice::SimplexPoint(lattice::Get(Geometry::TRIANGLE), b, cp, pt);
                pt[2] = op[k];
                w.Add(pt, kEz);
            }
    }
    // For p = 2 the parts are 18 on edges, 4 on triangular faces, 12 on quadrilaterals and 2
    // inside, 36 in total.
    FEM_VERIFY(w.k == dof, "internal: Nedelec prism layout gave " << w.k << " dofs, expected " << dof);
    InitDual();
}

// Components are stored dof apart in val, and the three curl components likewise in der, which may
// be null.
void ND_WedgeElement::CalcRawVShape(const IntegrationPoint& ip, double* val, double* der) const {
    // (x, y) part: triangle functions (a, b) times P_k(z), curl = (-b φ', a φ', curl2(a, b) φ);
    // z part: m(x, y) ψ(z) e_z, curl = (m_y ψ, -m_x ψ, 0).
    const int p = order, n = dof, nt = tri_.GetDof(), ns = TriDim(p);
    thread_local std::vector<double> tv, tc, sv, sg;
    tv.resize(2 * std::size_t(nt));
    tc.resize(nt);
    sv.resize(ns);
    sg.resize(2 * std::size_t(ns));
    IntegrationPoint xy;
    xy.Set2(ip.x, ip.y);
    // Yields the raw functions of tri_, first components in tv[0..nt-1] and second ones after
    // them, with the scalar 2-D curl in tc.
    tri_.CalcRawVShape(xy, tv.data(), der ? tc.data() : nullptr);
    const double x2[2] = {ip.x, ip.y};
    lattice::SimplexLegendre(2, p, x2, sv.data(), sg.data(), ns);
    double u[32], du[32];
    Poly_1D::CalcLegendre(p, ip.z, u, du);
    // Cleared first because the loops below write only the components that can be nonzero: the (x,
    // y) functions skip the z value, and the z functions skip the z curl.
    for (int i = 0; i < 3 * n; i++)
        val[i] = 0.0;
    if (der)
        for (int i = 0; i < 3 * n; i++)
            der[i] = 0.0;
    int l = 0;
    // The (x, y) part has degree p in z and the z part degree p - 1. With p = 1 that gives 3 * 2 +
    // 3 * 1 = 9 functions, matching dof.
    for (int k = 0; k <= p; k++)
        for (int t = 0; t < nt; t++, l++) {
            const double a = tv[t], b = tv[t + nt];
            val[l] = a * u[k];
            val[l + n] = b * u[k];
            if (!der) continue;
            der[l] = -b * du[k];
            der[l + n] = a * du[k];
            der[l + 2 * n] = tc[t] * u[k];
        }
    for (int k = 0; k < p; k++)
        for (int m = 0; m < ns; m++, l++) {
            val[l + 2 * n] = sv[m] * u[k];
            if (!der) continue;
            der[l] = sg[m + ns] * u[k];
            der[l + n] = -sg[m] * u[k];
        }
}

// ---------------------------------------------------------------------------------------------
// RT
// ---------------------------------------------------------------------------------------------

RT_WedgeElement::RT_WedgeElement(int k)
    : VectorFiniteElement(3, Geometry::PRISM, RTWedgeDofs(CheckOrder(k, 0, "Raviart-Thomas") + 1), k + 1,
                          H_DIV, FunctionSpace::Qk),
      tri_(Geometry::TRIANGLE, k) {
    // tri_ takes the same collection index k, so its order is also p.
    const int p = k + 1;
    const auto& rg = lattice::Get(Geometry::PRISM);
    const double* cp = poly1d.GetPoints(p, BasisType::GaussLobatto);
    const double* op = poly1d.GetPoints(p - 1, BasisType::GaussLegendre);
    DofWriter w{Nodes, dof_dir};
    double pt[3], a1[3], a2[3], nrm[3];
    // Faces: triangles S_p with n = a1 × a2 / 2; quadrilaterals p × p open points with n = a1 × a2.
    for (const auto& f : rg.faces) {
        lattice::Axis(rg, f[0], f[1], a1);
        // The number of corners tells triangular faces from quadrilaterals. No guard on p is
        // needed here, since p - 1 is at least 0.
        if (f.size() == 3) {
            lattice::Axis(rg, f[0], f[2], a2);
            Cross(a1, a2, 0.5, nrm);
            for (const auto& b : lattice::SimplexTuples(2, p - 1)) {
                lattice::SimplexPointOn(rg, f.data(), 3, b, op, pt);
                w.Add(pt, nrm);
            }
            continue;
        }
        lattice::Axis(rg, f[0], f[3], a2);
        Cross(a1, a2, 1.0, nrm);
        // Both directions use open points, so the p × p normal dofs lie strictly inside the face
        // and none is shared with another face.
        for (int j = 0; j < p; j++)
            for (int i = 0; i < p; i++) {
                for (int c = 0; c < 3; c++)
                    pt[c] = rg.v[f[0]][c] + op[i] * a1[c] + op[j] * a2[c];
                w.Add(pt, nrm);
            }
    }
    // Interior (x, y) components: the triangle interior S_{p-1} (x̂ then ŷ) at the open points in z;
    // then z components at S_p and the interior closed points in z.
    const int tri[3] = {0, 1, 2};
    if (p >= 2) {
        const double* xp = poly1d.GetPoints(p - 2, BasisType::GaussLegendre);
        // All p layers are used: open points never reach the triangular faces, so nothing is
        // counted twice.
        for (int kz = 0; kz < p; kz++)
            for (const auto& b : lattice::SimplexTuples(2, p - 2)) {
                lattice::SimplexPointOn(rg, tri, 3, b, xp, pt);
                pt[2] = op[kz];
                w.Add(pt, kEx);
                w.Add(pt, kEy);
            }
    }
    // Layers 0 and p are skipped because the z component there is the normal dof of a triangular
    // face. For p = 1 the loop is empty, leaving just the five face dofs.
    for (int kz = 1; kz < p; kz++)
        for (const auto& b : lattice::SimplexTuples(2, p - 1)) {
            lattice::SimplexPointOn(rg, tri, 3, b, op, pt);
            pt[2] = cp[kz];
            w.Add(pt, kEz);
        }
    // For p = 2 the parts are 6 on triangles, 12 on quadrilaterals, 4 interior (x, y) and 3
    // interior z, 25 in total.
    FEM_VERIFY(w.k == dof, "internal: Raviart-Thomas prism layout gave " << w.k << " dofs, expected " << dof);
    InitDual();
}

void RT_WedgeElement::CalcRawVShape(const IntegrationPoint& ip, double* val, double* der) const {
    // (x, y) part: triangle functions (a, b) times P_k(z), k < p, div = div2(a, b) φ;
    // z part: m(x, y) ψ(z) e_z with m ∈ P_{p-1}, ψ ∈ P_p, div = m ψ'.
    const int p = order, n = dof, nt = tri_.GetDof(), ns = TriDim(p - 1);
    thread_local std::vector<double> tv, td, sv;
    tv.resize(2 * std::size_t(nt));
    td.resize(nt);
    sv.resize(ns);
    IntegrationPoint xy;
    xy.Set2(ip.x, ip.y);
    tri_.CalcRawVShape(xy, tv.data(), der ? td.data() : nullptr);
    const double x2[2] = {ip.x, ip.y};
    // No gradient is requested, because the divergence of the z part needs only the derivative in
    // z.
    lattice::SimplexLegendre(2, p - 1, x2, sv.data(), nullptr, ns);
    double u[32], du[32];
    Poly_1D::CalcLegendre(p, ip.z, u, du);
    // Only val is cleared: each function writes one or two of its three components, whereas der
    // has one entry per function and is assigned for every l.
    for (int i = 0; i < 3 * n; i++)
        val[i] = 0.0;
    int l = 0;
    for (int k = 0; k < p; k++)
        for (int t = 0; t < nt; t++, l++) {
            val[l] = tv[t] * u[k];
            val[l + n] = tv[t + nt] * u[k];
            if (der) der[l] = td[t] * u[k];
        }
    // The z part runs to degree p, one above the (x, y) part, so its derivative spans degree p - 1
    // in z like the other divergences.
    for (int k = 0; k <= p; k++)
        for (int m = 0; m < ns; m++, l++) {
            val[l + 2 * n] = sv[m] * u[k];
            if (der) der[l] = sv[m] * du[k];
        }
}

} // namespace fem
