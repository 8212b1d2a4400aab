/*
 * Applies the two coupled curl terms of the Maxwell volume operator without a matrix, or assembles
 * them as a dense element matrix. AssemblePA has to run first: it stores the point data, the basis
 * tables and the two sizes by which AddMultPA picks a compiled kernel. That kernel works element
 * by element, from reference gradients through the stored data to the curl and its test with the
 * basis. AssembleElementMatrix uses none of this state; it integrates three derivative blocks and
 * places them by a sign table.
 */
#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"

#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellVolumeKernels.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <vector>

namespace ostrel::Core::WeakForms {

namespace {

constexpr const char* kCurl = "DGMaxwellCurlIntegrator";

// Both curls of ne elements: pass 1 takes E (components 0–2) into the H rows with s = +1, pass 2 H
// into the E rows with s = −1, o = s·(g₁₂ − g₂₁, g₂₀ − g₀₂, g₀₁ − g₁₀) with g_ci = Σ_j P_ij ∂û_c/∂ξ_j.
template <int D, int Q>
void PAFusedCurlApply3D(int ne, const double* B, const double* G, const double* Bt, const double* pa,
                        const double* x, double* y) {
    constexpr int D3 = D * D * D, Q3 = Q * Q * Q;
    for (int e = 0; e < ne; e++) {
        // The size_t factor comes first so that the whole offset is computed in size_t; in int it
        // could overflow on a large mesh.
        const double* P = pa + static_cast<size_t>(9) * Q3 * e;
        // x and y must not share storage: pass 1 adds to the H rows of y before pass 2 reads H
        // from x.
        for (int pass = 0; pass < 2; pass++) {
            const int src = pass == 0 ? 0 : 3, tgt = pass == 0 ? 3 : 0;
            const double s = pass == 0 ? 1.0 : -1.0;
            // Reference gradients of the three source components at the points: a[c][j][q].
            double a[3][3][Q3];
            for (int c = 0; c < 3; c++)
                dgmaxwell::kernels::Gradient<D, Q>(B, G, x + static_cast<size_t>(D3) * (src + c + 6 * e),
                                                   a[c][0], a[c][1], a[c][2]);
            // The curl at the points, o[k][q].
            double o[3][Q3];
            for (int q = 0; q < Q3; q++) {
                // g[c][i] is w·det J·∂u_c/∂x_i. The weight and the determinant are already in P,
                // so the test step below needs no further scaling.
                double g[3][3];
                for (int c = 0; c < 3; c++)
                    for (int i = 0; i < 3; i++) {
                        double v = 0.0;
                        for (int j = 0; j < 3; j++)
                            v += P[q + Q3 * (i + 3 * j)] * a[c][j][q];
                        g[c][i] = v;
                    }
                // The differences are the negated curl: with s = 1 this one is ∂E_y/∂z − ∂E_z/∂y,
                // the x component of −∇×E. That is why pass 2 needs s = −1 to give +∇×H.
                o[0][q] = s * (g[1][2] - g[2][1]);
                o[1][q] = s * (g[2][0] - g[0][2]);
                o[2][q] = s * (g[0][1] - g[1][0]);
            }
            // Test with the basis: x, then y, then z.
            for (int k = 0; k < 3; k++)
                dgmaxwell::kernels::TestAdd<D, Q>(Bt, o[k], y + static_cast<size_t>(D3) * (tgt + k + 6 * e));
        }
    }
}

using CurlKernel = void (*)(int, const double*, const double*, const double*, const double*, const double*,
                            double*);

// Selects by the surplus of points over D. With D = 3, q1d = 5 gives 2 and the <3, 5> kernel,
// while q1d = 6 gives 3 and a null pointer.
template <int D>
CurlKernel CurlKernelFor(int q1d) {
    switch (q1d - D) {
    case 0:
        return &PAFusedCurlApply3D<D, D>;
    case 1:
        return &PAFusedCurlApply3D<D, D + 1>;
    case 2:
        return &PAFusedCurlApply3D<D, D + 2>;
    default:
        return nullptr;
    }
}

// Turns run-time sizes into a compiled kernel, on d1d here and on q1d in CurlKernelFor. Null means
// there is no kernel for the pair, so the result must be tested before it is called.
CurlKernel FindCurlKernel(int d1d, int q1d) {
    switch (d1d) {
    case 2:
        return CurlKernelFor<2>(q1d);
    case 3:
        return CurlKernelFor<3>(q1d);
    case 4:
        return CurlKernelFor<4>(q1d);
    case 5:
        return CurlKernelFor<5>(q1d);
    case 6:
        return CurlKernelFor<6>(q1d);
    default:
        return nullptr;
    }
}

// Rows (a), columns (b), derivative direction (d) and sign (s) of the element matrix: E rows +∇×H,
// H rows −∇×E.
struct CurlEntry {
    // a and b count components, 0–2 for E and 3–5 for H; d is the physical direction, 0–2 for x,
    // y, z.
    int a, b, d;
    double s;
};
// The first entry puts +∂/∂z of E_y into the H_x row, the first half of −(∇×E)_x = ∂E_y/∂z −
// ∂E_z/∂y. Each component pair occurs once, and none couples E to E or H to H.
constexpr CurlEntry kCurlEntries[12] = {
    {3, 1, 2, 1.0},  {3, 2, 1, -1.0}, {4, 2, 0, 1.0},  {4, 0, 2, -1.0}, {5, 0, 1, 1.0},  {5, 1, 0, -1.0},
    {0, 4, 2, -1.0}, {0, 5, 1, 1.0},  {1, 5, 0, -1.0}, {1, 3, 2, 1.0},  {2, 3, 1, -1.0}, {2, 4, 0, 1.0},
};

} // namespace

const fem::IntegrationRule& DGMaxwellCurlIntegrator::DefaultRule(const fem::FiniteElement& fe,
                                                                 const fem::ElementTransformation& T) {
    return fem::IntRules.Get(fe.GetGeomType(), T.OrderGrad(&fe) + T.Order() + fe.GetOrder());
}

void DGMaxwellCurlIntegrator::AssemblePA(const fem::FiniteElementSpace& fes) {
    const fem::FiniteElement* fe = dgmaxwell::CheckHexL2Space(fes, kCurl, {6});
    fem::Mesh& mesh = *fes.GetMesh();
    // The old state is cleared before the early return, so a set-up that gets no element leaves no
    // data of an earlier space behind.
    rule = nullptr;
    maps = nullptr;
    ne = d1d = q1d = 0;
    pa_data.SetSize(0);
    if (!fe) return;
    const fem::IntegrationRule& ir =
        IntRule ? *IntRule : DefaultRule(*fe, *mesh.GetTypicalElementTransformation());
    const fem::GeometricFactors* geom = mesh.GetGeometricFactors(ir, fem::GeometricFactors::JACOBIANS);
    const fem::DofToQuad& m = fe->GetDofToQuad(ir, fem::DofToQuad::TENSOR);
    const int n = mesh.GetNE(), nq = ir.GetNPoints();
    fem::Vector data(9 * nq * n);
    const double* J = geom->J.GetData();
    // One flat loop over points and elements: with nq = 8, t = 19 is point 3 of element 2.
    for (int t = 0; t < nq * n; t++) {
        const int q = t % nq, e = t / nq;
        auto j = [&](int r, int c) { return J[q + nq * (r + 3 * (c + 3 * e))]; };
        const double w = ir.IntPoint(q).weight;
        // Cofactors of J, equal to det J·J⁻ᵀ without a division. For J = diag(2, 3, 4) they are
        // diag(12, 8, 6): the x derivative scales by 1/2 and the determinant 24 makes that 12.
        const double C[3][3] = {
            {j(1, 1) * j(2, 2) - j(1, 2) * j(2, 1), j(1, 2) * j(2, 0) - j(1, 0) * j(2, 2),
             j(1, 0) * j(2, 1) - j(1, 1) * j(2, 0)},
            {j(0, 2) * j(2, 1) - j(0, 1) * j(2, 2), j(0, 0) * j(2, 2) - j(0, 2) * j(2, 0),
             j(0, 1) * j(2, 0) - j(0, 0) * j(2, 1)},
            {j(0, 1) * j(1, 2) - j(0, 2) * j(1, 1), j(0, 2) * j(1, 0) - j(0, 0) * j(1, 2),
             j(0, 0) * j(1, 1) - j(0, 1) * j(1, 0)},
        };
        for (int i = 0; i < 3; i++)
            for (int jj = 0; jj < 3; jj++)
                data(q + nq * (i + 3 * (jj + 3 * e))) = w * C[i][jj];
    }
    // rule and maps only point to objects held elsewhere, which must outlive the use of this
    // integrator.
    rule = &ir;
    maps = &m;
    ne = n;
    d1d = m.ndof;
    q1d = m.nqpt;
    pa_data.Swap(data);
}

void DGMaxwellCurlIntegrator::AddMultPA(const fem::Vector& x, fem::Vector& y) const {
    const CurlKernel k = FindCurlKernel(d1d, q1d);
    // There is no kernel with run-time sizes to fall back on, so a pair outside the table, such as
    // (4, 7), stops here.
    if (!k)
        FEM_ABORT(kCurl << ": no fused kernel for (d1d, q1d) = (" << d1d << ", " << q1d
                        << "); add the specialization.");
    const int D3 = d1d * d1d * d1d, Q3 = q1d * q1d * q1d;
    const fem::pa::Batch b = dgmaxwell::CheckedBatch("DGMaxwellCurlIntegrator::AddMultPA", ne, 6L * D3, x, y);
    if (b.count == 0) return;
    // Only the point data is advanced to the first element of the batch: pa_data covers the whole
    // mesh, while x and y start with the batch itself.
    k(b.count, maps->B.GetData(), maps->G.GetData(), maps->Bt.GetData(),
      pa_data.GetData() + static_cast<size_t>(9) * Q3 * b.first, x.GetData(), y.GetData());
}

void DGMaxwellCurlIntegrator::AddMultTransposePA(const fem::Vector&, fem::Vector&) const {
    FEM_ABORT(kCurl << "::AddMultTransposePA is not implemented (the operator only uses Mult).");
}

void DGMaxwellCurlIntegrator::AssembleElementMatrix(const fem::FiniteElement& el,
                                                    fem::ElementTransformation& T, fem::DenseMatrix& elmat) {
    const int nd = el.GetDof(), dim = el.GetDim();
    FEM_VERIFY(dim == 3, kCurl << ": elements of dimension " << dim << "; a 3D element is required");
    elmat.SetSize(6 * nd, 6 * nd);
    elmat = 0.0;
    // shape and dshape are members reused as scratch, so one integrator object cannot assemble two
    // elements concurrently.
    shape.SetSize(nd);
    dshape.SetSize(nd, dim);
    const fem::IntegrationRule& ir = IntRule ? *IntRule : DefaultRule(el, T);
    // The three blocks ∫ φ_k ∂φ_l/∂x_d over the points, then placed with their signs.
    std::vector<double> Dd(static_cast<size_t>(3) * nd * nd, 0.0);
    for (int p = 0; p < ir.GetNPoints(); p++) {
        const fem::IntegrationPoint& ip = ir.IntPoint(p);
        // The point must be set first, since the physical shapes, their derivatives and T.Weight()
        // are evaluated at the current point of T.
        T.SetIntPoint(&ip);
        el.CalcPhysShape(T, shape);
        el.CalcPhysDShape(T, dshape);
        const double wd = ip.weight * T.Weight();
        const double* phi = shape.GetData();
        for (int d = 0; d < 3; d++)
            for (int l = 0; l < nd; l++) {
                const double v = wd * dshape(l, d);
                // Dd runs over the test function k fastest, then the trial function l, then the
                // direction d, so the inner loop fills contiguous memory.
                double* col = Dd.data() + static_cast<size_t>(nd) * (l + nd * d);
                for (int k = 0; k < nd; k++)
                    col[k] += v * phi[k];
            }
    }
    for (const CurlEntry& c : kCurlEntries)
        for (int l = 0; l < nd; l++) {
            // With nd = 8, the entry {3, 1, 2, 1.0} adds the z-derivative block to rows 24–31 and
            // columns 8–15. Blocks not named in the table stay zero.
            const double* src = Dd.data() + static_cast<size_t>(nd) * (l + nd * c.d);
            for (int k = 0; k < nd; k++)
                elmat(c.a * nd + k, c.b * nd + l) += c.s * src[k];
        }
}

} // namespace ostrel::Core::WeakForms
