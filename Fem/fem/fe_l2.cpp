/*
 * Builds discontinuous elements on tensor and simplex reference shapes. Each constructor validates
 * its arguments while computing the dof count for the base class, then places the nodes and sets
 * up the dual matrix. CalcRawShape evaluates raw functions in a fixed order: products of the 1-D
 * basis on tensor shapes, products of Legendre polynomials on simplices. Only the simplex needs a
 * dual computed from its nodes, so there the nodes must be filled first.
 */
#include "Fem/fem/fe_l2.hpp"

#include "Fem/fem/fe_lattice.hpp"
#include "Fem/general/error.hpp"

namespace fem {

namespace {

// Called inside the base-class initializer, so bad arguments are caught before p sizes anything.
// The limit of 31 keeps p + 1 values within the 32-entry buffers of CalcRawShape.
int CheckL2(int p, int btype, int map) {
    FEM_VERIFY(p >= 0 && p < 32, "L2 element order " << p << " must be in 0..31");
    FEM_VERIFY(btype == BasisType::GaussLegendre || btype == BasisType::GaussLobatto,
               "L2 elements are nodal at Gauss-Legendre (0) or Gauss-Lobatto (1) points, got basis type "
                   << btype);
    FEM_VERIFY(map == FiniteElement::VALUE || map == FiniteElement::INTEGRAL,
               "L2 map type " << map << " must be VALUE (0) or INTEGRAL (1)");
    return p;
}

int Pow(int n, int d) {
    int r = 1;
    for (int c = 0; c < d; c++)
        r *= n;
    return r;
}

} // namespace

L2_TensorElement::L2_TensorElement(Geometry::Type g, int p, int btype, int map)
    : NodalFiniteElement(lattice::Get(g).dim, g, Pow(CheckL2(p, btype, map) + 1, lattice::Get(g).dim), p,
                         btype, FunctionSpace::Qk),
      TensorBasisElement(lattice::Get(g).dim, p, btype) {
    map_type = map;
    const double* x = poly1d.GetPoints(p, btype);
    const int n = p + 1;
    // x runs fastest: on a cube with p = 2, k = 14 gives indices 2, 1, 1.
    for (int k = 0; k < dof; k++) {
        IntegrationPoint& ip = Nodes.IntPoint(k);
        ip.x = x[k % n];
        ip.y = dim >= 2 ? x[(k / n) % n] : 0.0;
        ip.z = dim == 3 ? x[k / (n * n)] : 0.0;
    }
    // CalcRawShape numbers its products in this same node order, so raw function k already belongs
    // to node k.
    dual.SetIdentity(dof);
}

void L2_TensorElement::CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const {
    double u[3][32], du[3][32];
    const double xs[3] = {ip.x, ip.y, ip.z};
    for (int c = 0; c < dim; c++)
        basis1d->Eval(xs[c], u[c], du[c]);
    // Unused axes contribute a factor of one, which lets the same triple product serve every
    // dimension.
    for (int c = dim; c < 3; c++)
        u[c][0] = 1.0, du[c][0] = 0.0;
    const int n = order + 1;
    const int ny = dim >= 2 ? n : 1, nz = dim == 3 ? n : 1;
    int l = 0;
    for (int k = 0; k < nz; k++)
        for (int j = 0; j < ny; j++)
            for (int i = 0; i < n; i++, l++) {
                val[l] = u[0][i] * u[1][j] * u[2][k];
                if (!grad) continue;
                grad[l] = du[0][i] * u[1][j] * u[2][k];
                if (dim >= 2) grad[l + dof] = u[0][i] * du[1][j] * u[2][k];
                if (dim == 3) grad[l + 2 * dof] = u[0][i] * u[1][j] * du[2][k];
            }
}

L2_SimplexElement::L2_SimplexElement(Geometry::Type g, int p, int btype, int map)
    : NodalFiniteElement(lattice::Get(g).dim, g,
                         lattice::SimplexDim(lattice::Get(g).dim, CheckL2(p, btype, map)), p, btype,
                         FunctionSpace::Pk) {
    map_type = map;
    const double* x = poly1d.GetPoints(p, btype);
    const auto& rg = lattice::Get(g);
    const auto tuples = lattice::SimplexTuples(dim, p);
    for (int k = 0; k < dof; k++) {
        double pt[3];
        lattice::SimplexPoint(rg, tuples[k], x, pt);
        IntegrationPoint& ip = Nodes.IntPoint(k);
        ip.x = pt[0];
        ip.y = pt[1];
        ip.z = pt[2];
    }
    InitDualFromNodes();
}

void L2_SimplexElement::CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const {
    const double xs[3] = {ip.x, ip.y, ip.z};
    lattice::SimplexLegendre(dim, order, xs, val, grad, dof);
}

} // namespace fem
