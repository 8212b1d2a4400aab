/*
 * Builds and evaluates H1 shape functions on tensor-product cells and simplices, plus the one
 * constant function of a point. Each constructor checks the order, takes a multi-index per dof
 * from lattice::H1Layout and turns it into a node; the point element needs none of this. The
 * Lagrange classes then set up a dual from those nodes, and their CalcRawShape returns a raw basis
 * rather than the nodal one. The positive classes keep the multi-indices in idx_ and evaluate
 * Bernstein products from them directly in native dof order. Where gradients are written,
 * component c of function k is at grad[k + c * dof], and a null grad asks for values only.
 */
#include "Fem/fem/fe_h1.hpp"

#include "Fem/fem/fe_lattice.hpp"
#include "Fem/general/error.hpp"

namespace fem {

namespace {

// Computes (p + 1)^d, so d = 3 and p = 2 give 27, and d = 0 gives 1.
int TensorDofs(int d, int p) {
    int n = 1;
    for (int c = 0; c < d; c++)
        n *= p + 1;
    return n;
}

// Returns p so that the check can sit inside a constructor's initializer list, where it runs
// before the dof count is computed from p.
int CheckOrder(int p, int lowest) {
    FEM_VERIFY(p >= lowest, "element order " << p << " must be at least " << lowest);
    return p;
}

// Tensor-product values and gradients of 1-D tables u[c][i], du[c][i] (n per direction),
// listed lexicographically (x fastest).
void TensorProduct(int d, int n, const double (*u)[32], const double (*du)[32], double* val, double* grad,
                   int ld) {
    int l = 0;
    const int nz = d == 3 ? n : 1, ny = d >= 2 ? n : 1;
    for (int k = 0; k < nz; k++)
        for (int j = 0; j < ny; j++)
            for (int i = 0; i < n; i++, l++) {
                const double uy = d >= 2 ? u[1][j] : 1.0, uz = d == 3 ? u[2][k] : 1.0;
                val[l] = u[0][i] * uy * uz;
                // With a null grad the callers leave du unfilled, so it must not be read past this
                // point.
                if (!grad) continue;
                grad[l] = du[0][i] * uy * uz;
                if (d >= 2) grad[l + ld] = u[0][i] * du[1][j] * uz;
                if (d == 3) grad[l + 2 * ld] = u[0][i] * uy * du[2][k];
            }
}

} // namespace

H1_TensorElement::H1_TensorElement(Geometry::Type g, int p, int btype)
    : NodalFiniteElement(lattice::Get(g).dim, g, TensorDofs(lattice::Get(g).dim, CheckOrder(p, 1)), p,
                         BasisType::CheckNodal(btype), FunctionSpace::Qk),
      TensorBasisElement(lattice::Get(g).dim, p, btype) {
    FEM_VERIFY(btype == BasisType::GaussLobatto,
               "H1 elements need closed points (basis type 1), got " << btype);
    // The evaluation tables hold 32 entries per direction and order p needs p + 1 of them, so 31
    // is the highest order that fits.
    FEM_VERIFY(p < 32, "element order " << p << " is too high (at most 31)");
    const double* x = poly1d.GetPoints(p, btype);
    const auto layout = lattice::H1Layout(g, p);
    for (int k = 0; k < dof; k++) {
        IntegrationPoint& ip = Nodes.IntPoint(k);
        ip.x = x[layout[k][0]];
        ip.y = dim >= 2 ? x[layout[k][1]] : 0.0;
        ip.z = dim == 3 ? x[layout[k][2]] : 0.0;
    }
    // The nodes must be complete before this call, and the dof map below is taken from dual, so
    // the order of these steps matters.
    InitDualFromNodes();
    SetDofMapFrom(dual);
}

// Fills one 1-D table per direction and multiplies them. The result is in lexicographic order, not
// in the native order of Nodes.
void H1_TensorElement::CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const {
    double u[3][32], du[3][32];
    const double xs[3] = {ip.x, ip.y, ip.z};
    for (int c = 0; c < dim; c++)
        basis1d->Eval(xs[c], u[c], grad ? du[c] : nullptr);
    TensorProduct(dim, order + 1, u, du, val, grad, dof);
}

H1_SimplexElement::H1_SimplexElement(Geometry::Type g, int p, int btype)
    : NodalFiniteElement(lattice::Get(g).dim, g, lattice::SimplexDim(lattice::Get(g).dim, CheckOrder(p, 1)),
                         p, BasisType::CheckNodal(btype), FunctionSpace::Pk) {
    FEM_VERIFY(btype == BasisType::GaussLobatto,
               "H1 elements need closed points (basis type 1), got " << btype);
    const double* x = poly1d.GetPoints(p, btype);
    const auto& rg = lattice::Get(g);
    const auto layout = lattice::H1Layout(g, p);
    for (int k = 0; k < dof; k++) {
        double pt[3];
        // Dividing by the coordinate sum matters from p = 3 on: index (1, 1, 1) picks three equal
        // points of about 0.276, which sum to 0.829, and normalizing puts the node at the
        // centroid.
        lattice::SimplexPoint(rg, layout[k], x, pt);
        IntegrationPoint& ip = Nodes.IntPoint(k);
        ip.x = pt[0];
        ip.y = pt[1];
        ip.z = pt[2];
    }
    InitDualFromNodes();
}

void H1_SimplexElement::CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const {
    const double xs[3] = {ip.x, ip.y, ip.z};
    lattice::SimplexLegendre(dim, order, xs, val, grad, dof);
}

H1Pos_TensorElement::H1Pos_TensorElement(Geometry::Type g, int p)
    : PositiveFiniteElement(lattice::Get(g).dim, g, TensorDofs(lattice::Get(g).dim, CheckOrder(p, 1)), p,
                            FunctionSpace::Qk),
      TensorBasisElement(lattice::Get(g).dim, p, BasisType::Positive) {
    FEM_VERIFY(p < 32, "element order " << p << " is too high (at most 31)");
    // These points only place the nodes; CalcRawShape uses Bernstein polynomials and never reads
    // them.
    const double* x = poly1d.GetPoints(p, BasisType::GaussLobatto);
    idx_ = lattice::H1Layout(g, p);
    for (int k = 0; k < dof; k++) {
        IntegrationPoint& ip = Nodes.IntPoint(k);
        ip.x = x[idx_[k][0]];
        ip.y = dim >= 2 ? x[idx_[k][1]] : 0.0;
        ip.z = dim == 3 ? x[idx_[k][2]] : 0.0;
    }
    InitPositive();
    // Lexicographic position of each native dof.
    const int n = p + 1;
    dof_map.SetSize(dof);
    for (int k = 0; k < dof; k++) {
        // The array is indexed by lexicographic position and stores the native dof found there. On
        // a square with p = 2, index (1, 2) gives lex = 1 + 3 * 2 = 7.
        const int lex = idx_[k][0] + n * ((dim >= 2 ? idx_[k][1] : 0) + n * (dim == 3 ? idx_[k][2] : 0));
        dof_map[lex] = k;
    }
}

void H1Pos_TensorElement::CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const {
    double u[3][32], du[3][32];
    const double xs[3] = {ip.x, ip.y, ip.z};
    for (int c = 0; c < dim; c++)
        Poly_1D::CalcBernstein(order, xs[c], u[c], grad ? du[c] : nullptr);
    // Looping over native dofs through idx_ gives the values in native order without going through
    // dof_map.
    for (int k = 0; k < dof; k++) {
        const auto& t = idx_[k];
        const double ux = u[0][t[0]], uy = dim >= 2 ? u[1][t[1]] : 1.0, uz = dim == 3 ? u[2][t[2]] : 1.0;
        val[k] = ux * uy * uz;
        if (!grad) continue;
        grad[k] = du[0][t[0]] * uy * uz;
        if (dim >= 2) grad[k + dof] = ux * du[1][t[1]] * uz;
        if (dim == 3) grad[k + 2 * dof] = ux * uy * du[2][t[2]];
    }
}

H1Pos_SimplexElement::H1Pos_SimplexElement(Geometry::Type g, int p)
    : PositiveFiniteElement(lattice::Get(g).dim, g,
                            lattice::SimplexDim(lattice::Get(g).dim, CheckOrder(p, 1)), p,
                            FunctionSpace::Pk) {
    const double* x = poly1d.GetPoints(p, BasisType::GaussLobatto);
    const auto& rg = lattice::Get(g);
    idx_ = lattice::H1Layout(g, p);
    coef_.resize(dof);
    for (int k = 0; k < dof; k++) {
        double pt[3];
        lattice::SimplexPoint(rg, idx_[k], x, pt);
        IntegrationPoint& ip = Nodes.IntPoint(k);
        ip.x = pt[0];
        ip.y = pt[1];
        ip.z = pt[2];
        // Multinomial coefficient p! / prod b_v!
        double c = 1.0;
        // Builds the coefficient as a product of binomials over what is left of p. For p = 3 and
        // exponents (1, 1, 1) this is 3 * 2 * 1 = 6.
        int rest = p;
        for (int v = 0; v <= dim; v++) {
            c *= Poly_1D::Binom(rest, idx_[k][v]);
            rest -= idx_[k][v];
        }
        coef_[k] = c;
    }
    InitPositive();
}

void H1Pos_SimplexElement::CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const {
    const double xs[3] = {ip.x, ip.y, ip.z};
    double lam[4];
    // Barycentric coordinates: the point (0.2, 0.3) of a triangle gives lam = (0.5, 0.2, 0.3).
    lam[0] = 1.0;
    for (int c = 0; c < dim; c++)
        lam[0] -= xs[c], lam[c + 1] = xs[c];
    // pw[v][e] = lam_v^e
    double pw[4][33];
    for (int v = 0; v <= dim; v++) {
        pw[v][0] = 1.0;
        for (int e = 1; e <= order; e++)
            pw[v][e] = pw[v][e - 1] * lam[v];
    }
    for (int k = 0; k < dof; k++) {
        const auto& b = idx_[k];
        double v = coef_[k];
        for (int u = 0; u <= dim; u++)
            v *= pw[u][b[u]];
        val[k] = v;
        if (!grad) continue;
        // d/dlam_u of the monomial, then the chain rule with dlam_0/dx_c = -1, dlam_{c+1}/dx_c = 1.
        double dl[4];
        for (int u = 0; u <= dim; u++) {
            // A zero exponent has a zero derivative, and going on would index pw[u] at -1.
            if (b[u] == 0) {
                dl[u] = 0.0;
                continue;
            }
            // Differentiates the lam_u factor and multiplies by the others, which avoids dividing
            // by a lam_u that vanishes on a face. Exponents (2, 1, 0) with coefficient 3 give 6 *
            // lam_0 * lam_1 for u = 0.
            double s = coef_[k] * b[u] * pw[u][b[u] - 1];
            for (int w = 0; w <= dim; w++)
                if (w != u) s *= pw[w][b[w]];
            dl[u] = s;
        }
        for (int c = 0; c < dim; c++)
            grad[k + dof * c] = dl[c + 1] - dl[0];
    }
}

} // namespace fem

namespace fem {

PointFiniteElement::PointFiniteElement()
    : NodalFiniteElement(0, Geometry::POINT, 1, 0, BasisType::GaussLobatto, FunctionSpace::Pk) {
    // The only raw function is already the constant 1, so the identity serves as the dual.
    dual.SetIdentity(1);
}

// In dimension 0 there are no gradient components, so grad is left untouched.
void PointFiniteElement::CalcRawShape(const IntegrationPoint&, double* val, double*) const {
    val[0] = 1.0;
}

} // namespace fem
