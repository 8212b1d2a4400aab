/*
 * Evaluates the volume terms that couple six field components with six auxiliary ones in a layer,
 * matrix-free or as an element matrix. AssemblePA reduces geometry, decay rate and drive to five
 * numbers per quadrature point and finds out whether the drive follows a single reference axis; it
 * has to run before either apply. addMultTwoInput picks a compiled kernel and runs it over chunks
 * of elements, and AddMultPA only repacks twelve-component vectors around that call.
 * AssembleElementMatrix evaluates the coefficients itself and reads none of the stored point data,
 * so a change to the terms has to be made in both the kernel and the matrix.
 */
#include "Core/Weakforms/DGMaxwellPmlVolumeIntegrator.hpp"

#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellVolumeKernels.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/restriction.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace ostrel::Core::WeakForms {

namespace {

using dgmaxwell::kernels::Contract;
using dgmaxwell::kernels::Gradient;
using dgmaxwell::kernels::Interpolate;
using dgmaxwell::kernels::TestAdd;

constexpr const char* kPml = "DGMaxwellPmlVolumeIntegrator";

// One pass per element over the field u and the auxiliary ψ: y_aux_c += test(PA·∇u_c − PA1·ψ̂_c) and
// y_field += test of the mass-weighted n-cross terms of ψ. NB only sizes device thread blocks. With
// axis ≥ 0 the drive term PA has only that reference component at every point (a layer across an
// axis-aligned mesh), and only that derivative is formed.
template <int D, int Q, int NB>
void PAFusedPmlVolumeApply3D(int ne, double nx, double ny, double nz, int axis, const double* B,
                             const double* G, const double* Bt, const double* pa, const double* x_field,
                             const double* x_aux, double* y_field, double* y_aux) {
    static_assert(NB >= 1);
    constexpr int D3 = D * D * D, Q3 = Q * Q * Q;
    const double n[3] = {nx, ny, nz};
    for (int e = 0; e < ne; e++) {
        // Five runs of Q³ values per element, in the order AssemblePA writes them; the two must be
        // changed together.
        const double* P = pa + static_cast<size_t>(5) * Q3 * e;
        const double *P0 = P, *P1 = P + Q3, *P2 = P + 2 * Q3, *P3 = P + 3 * Q3, *P4 = P + 4 * Q3;
        // ψ̂ at the points is interpolated once per component and serves both passes.
        double s[6][Q3], g[3][Q3], t[6][Q3];
        for (int c = 0; c < 6; c++) {
            const double* u = x_field + static_cast<size_t>(D3) * (c + 6 * e);
            Interpolate<D, Q>(B, x_aux + static_cast<size_t>(D3) * (c + 6 * e), t[c]);
            if (axis < 0) {
                // These are reference derivatives. The Jacobian is already contained in P2 to P4,
                // so they need no mapping to physical space.
                Gradient<D, Q>(B, G, u, g[0], g[1], g[2]);
                for (int q = 0; q < Q3; q++)
                    s[c][q] = P2[q] * g[0][q] + P3[q] * g[1][q] + P4[q] * g[2][q] - P1[q] * t[c][q];
            } else {
                // The derivative table G goes into the direction of the axis and the value table B
                // into the other two: axis = 1 contracts with B, G, B. The matching drive
                // component sits at block 2 + axis.
                Contract<D, Q>(axis == 0 ? G : B, axis == 1 ? G : B, axis == 2 ? G : B, u, g[0]);
                const double* PA = P + static_cast<size_t>(2 + axis) * Q3;
                for (int q = 0; q < Q3; q++)
                    s[c][q] = PA[q] * g[0][q] - P1[q] * t[c][q];
            }
            TestAdd<D, Q>(Bt, s[c], y_aux + static_cast<size_t>(D3) * (c + 6 * e));
        }
        // s now becomes the accumulator of the field rows. It may be cleared because the first
        // pass has already been tested into y_aux, and t still holds ψ̂.
        for (int c = 0; c < 6; c++)
            for (int q = 0; q < Q3; q++)
                s[c][q] = 0.0;
        for (int c = 0; c < 6; c++) {
            // With m, a, b cyclic, n × e_m = n_b·e_a − n_a·e_b, so each ψ component feeds two
            // rows. ψH (c ≥ 3) goes to the E rows with these signs, ψE to the H rows with the
            // opposite ones. For n = (0, 0, 1) and c = 3: m = 0, a = 1, b = 2, so the Ey row gets
            // +ψH,x and the Ez row gets zero.
            const int m = c % 3, a = (m + 1) % 3, b = (m + 2) % 3;
            const int ra = c >= 3 ? a : 3 + a, rb = c >= 3 ? b : 3 + b;
            const double sa = c >= 3 ? n[b] : -n[b], sb = c >= 3 ? -n[a] : n[a];
            for (int q = 0; q < Q3; q++) {
                const double tq = P0[q] * t[c][q];
                s[ra][q] += sa * tq;
                s[rb][q] += sb * tq;
            }
        }
        // Testing waits until the whole of ψ has been gathered, because each field row draws on
        // two of its components; this way six test steps do instead of twelve.
        for (int c = 0; c < 6; c++)
            TestAdd<D, Q>(Bt, s[c], y_field + static_cast<size_t>(D3) * (c + 6 * e));
    }
}

using PmlKernel = void (*)(int, double, double, double, int, const double*, const double*, const double*,
                           const double*, const double*, const double*, double*, double*);

template <int D>
PmlKernel PmlKernelFor(int q1d) {
    constexpr int NB = D <= 3 ? 2 : 1;
    switch (q1d - D) {
    case 0:
        return &PAFusedPmlVolumeApply3D<D, D, NB>;
    case 1:
        return &PAFusedPmlVolumeApply3D<D, D + 1, NB>;
    case 2:
        return &PAFusedPmlVolumeApply3D<D, D + 2, NB>;
    default:
        return nullptr;
    }
}

// Null for sizes outside the table, including the 0 they hold until AssemblePA has filled them.
// addMultTwoInput stops on null.
PmlKernel FindPmlKernel(int d1d, int q1d) {
    switch (d1d) {
    case 2:
        return PmlKernelFor<2>(q1d);
    case 3:
        return PmlKernelFor<3>(q1d);
    case 4:
        return PmlKernelFor<4>(q1d);
    case 5:
        return PmlKernelFor<5>(q1d);
    case 6:
        return PmlKernelFor<6>(q1d);
    default:
        return nullptr;
    }
}

// adj(J) v, rows of the adjugate formed from cofactors.
void AdjugateTimes(const fem::DenseMatrix& J, const fem::Vector& v, double out[3]) {
    // Since det J·(v·∇u) = (adj(J)·v)·∇̂u, the adjugate gives the weighted drive without dividing
    // by det J. For J = diag(2, 3, 4) and v = (1, 0, 0) the result is (12, 0, 0), which is det J =
    // 24 times the 1/2 from the inverse map.
    const double A[3][3] = {
        {J(1, 1) * J(2, 2) - J(2, 1) * J(1, 2), J(2, 1) * J(0, 2) - J(0, 1) * J(2, 2),
         J(0, 1) * J(1, 2) - J(1, 1) * J(0, 2)},
        {J(2, 0) * J(1, 2) - J(1, 0) * J(2, 2), J(0, 0) * J(2, 2) - J(2, 0) * J(0, 2),
         J(1, 0) * J(0, 2) - J(0, 0) * J(1, 2)},
        {J(1, 0) * J(2, 1) - J(2, 0) * J(1, 1), J(2, 0) * J(0, 1) - J(0, 0) * J(2, 1),
         J(0, 0) * J(1, 1) - J(1, 0) * J(0, 1)},
    };
    for (int r = 0; r < 3; r++)
        out[r] = A[r][0] * v(0) + A[r][1] * v(1) + A[r][2] * v(2);
}

} // namespace

DGMaxwellPmlVolumeIntegrator::DGMaxwellPmlVolumeIntegrator(
    std::array<double, 3> normal, std::shared_ptr<fem::Coefficient> decay_rate,
    std::shared_ptr<fem::VectorCoefficient> drive_velocity)
    : n_(normal), sigma_(std::move(decay_rate)), velocity_(std::move(drive_velocity)) {
    // The normal enters the cross products of both routes as given, so its length scales the field
    // rows directly.
    for (int k = 0; k < 3; k++)
        dgmaxwell::CheckFinite(n_[k], kPml, "normal component", "component", k);
    if (!sigma_ || !velocity_) FEM_ABORT(kPml << ": the decay rate and the drive velocity must be given.");
    if (velocity_->GetVDim() != 3)
        FEM_ABORT(kPml << ": the drive velocity has " << velocity_->GetVDim() << " components, expected 3.");
}

void DGMaxwellPmlVolumeIntegrator::AssemblePA(const fem::FiniteElementSpace& fes) {
    // Scalar and twelve-component spaces give the same point data, because nothing stored depends
    // on the number of components.
    const fem::FiniteElement* fe = dgmaxwell::CheckHexL2Space(fes, kPml, {1, 12});
    fem::Mesh& mesh = *fes.GetMesh();
    // The old state is cleared first, so leaving early on a null element keeps no sizes or point
    // data from an earlier mesh.
    rule = nullptr;
    maps = nullptr;
    ne = d1d = q1d = 0;
    pa_data.SetSize(0);
    driveAxis = -1;
    if (!fe) return;
    // One rule, taken from a typical element, serves the whole mesh: the kernel uses a single pair
    // of B and G tables for all elements.
    const fem::IntegrationRule& ir =
        IntRule ? *IntRule
                : DGMaxwellCurlIntegrator::DefaultRule(*fe, *mesh.GetTypicalElementTransformation());
    const fem::DofToQuad& m = fe->GetDofToQuad(ir, fem::DofToQuad::TENSOR);
    const int n = mesh.GetNE(), nq = ir.GetNPoints();
    fem::Vector data(5 * nq * n);
    fem::IsoparametricTransformation T;
    fem::Vector v(3);
    for (int e = 0; e < n; e++) {
        mesh.GetElementTransformation(e, &T);
        for (int j = 0; j < nq; j++) {
            const fem::IntegrationPoint& ip = ir.IntPoint(j);
            // The point has to be set before Weight and Jacobian are read, as both refer to the
            // transformation's current point.
            T.SetIntPoint(&ip);
            const double detJ = T.Weight();
            velocity_->Eval(v, T, ip);
            const double sigma = sigma_->Eval(T, ip);
            for (int k = 0; k < 3; k++)
                dgmaxwell::CheckFinite(v(k), kPml, "drive velocity", "element", e);
            dgmaxwell::CheckFinite(sigma, kPml, "decay rate", "element", e);
            double av[3];
            AdjugateTimes(T.Jacobian(), v, av);
            const double w = ip.weight;
            // Value k of point j sits at (5e + k)·nq + j: with nq = 27, e = 1, k = 3 and j = 4 the
            // index is 8·27 + 4 = 220.
            data((5 * e + 0) * nq + j) = w * detJ;
            data((5 * e + 1) * nq + j) = w * detJ * sigma;
            for (int k = 0; k < 3; k++)
                data((5 * e + 2 + k) * nq + j) = w * av[k];
        }
    }
    // The single reference axis of the drive term, when the other two components are zero at every point
    // up to the rounding of the map (an axis-aligned hexahedron's Jacobian has off-diagonal entries of
    // order 1e-17 from the sums over its nodes); dropping them changes the product only by that rounding.
    double largest = 0.0;
    for (int e = 0; e < n; e++)
        for (int k = 0; k < 3; k++)
            for (int j = 0; j < nq; j++)
                largest = std::max(largest, std::abs(data((5 * e + 2 + k) * nq + j)));
    // The threshold is relative to the largest drive entry of the whole mesh, not of each element,
    // since one axis is passed to the kernel for all elements. If the drive is zero everywhere the
    // threshold is 0 too and axis 0 is accepted, which only drops zero terms.
    const double negligible = 1e-13 * largest;
    driveAxis = -1;
    // An axis qualifies when the other two components are negligible at every point. For entries
    // such as (1e-17, 0, 0.25), axes 0 and 1 fail on component 2 and axis 2 is taken. Without
    // elements the value stays −1.
    for (int a = 0; a < 3 && n > 0; a++) {
        bool only = true;
        for (int e = 0; e < n && only; e++)
            for (int k = 0; k < 3 && only; k++)
                if (k != a)
                    for (int j = 0; j < nq && only; j++)
                        only = std::abs(data((5 * e + 2 + k) * nq + j)) <= negligible;
        if (only) {
            driveAxis = a;
            break;
        }
    }
    // The members are filled only here, after every point has passed the finite checks, so sizes,
    // tables and data always belong together. rule and maps are borrowed pointers, while the data
    // is swapped in without a copy.
    rule = &ir;
    maps = &m;
    ne = n;
    d1d = m.ndof;
    q1d = m.nqpt;
    pa_data.Swap(data);
}

void DGMaxwellPmlVolumeIntegrator::addMultTwoInput(const fem::Vector& x_field, const fem::Vector& x_aux,
                                                   fem::Vector& y_field, fem::Vector& y_aux) const {
    // The lookup comes before the batch check, so sizes without a kernel are refused even when the
    // batch is empty.
    const PmlKernel k = FindPmlKernel(d1d, q1d);
    if (!k)
        FEM_ABORT(kPml << ": no fused kernel for (d1d, q1d) = (" << d1d << ", " << q1d
                       << "); order > 5 unsupported on GPU (LDS limit) - use the block PML path.");
    const int D3 = d1d * d1d * d1d, Q3 = q1d * q1d * q1d;
    const char* who = "DGMaxwellPmlVolumeIntegrator::addMultTwoInput";
    const fem::pa::Batch b = dgmaxwell::CheckedBatch(who, ne, 6L * D3, x_field, y_field);
    // The auxiliary pair has to pass the same size check as the field pair. Both describe the same
    // elements, so the batch from the first call is used for both.
    dgmaxwell::CheckedBatch(who, ne, 6L * D3, x_aux, y_aux);
    if (b.count == 0) return;
    // Every element writes only its own blocks: chunks of elements run on the threads, each element
    // computed exactly as in one pass.
    constexpr int kChunk = 8;
    // Rounded up so that a last, shorter chunk is not lost: 20 elements give 27 / 8 = 3 chunks of
    // 8, 8 and 4.
    const int chunks = (b.count + kChunk - 1) / kChunk;
    const size_t block = static_cast<size_t>(6) * D3;
    // The point data covers the whole mesh and is moved to the batch's first element; the four
    // vectors already start there.
    const double* pa = pa_data.GetData() + static_cast<size_t>(5) * Q3 * b.first;
    // The second argument is the number of entries in the four vectors together, two read and two
    // updated, each with 6·D3 per element.
    fem::pa_detail::ForEach(chunks, 4L * block * b.count, [&](int c) {
        const int first = c * kChunk, count = std::min(kChunk, b.count - first);
        const size_t at = block * first;
        k(count, n_[0], n_[1], n_[2], driveAxis, maps->B.GetData(), maps->G.GetData(), maps->Bt.GetData(),
          pa + static_cast<size_t>(5) * Q3 * first, x_field.GetData() + at, x_aux.GetData() + at,
          y_field.GetData() + at, y_aux.GetData() + at);
    });
}

void DGMaxwellPmlVolumeIntegrator::AddMultPA(const fem::Vector& x, fem::Vector& y) const {
    const int D3 = d1d * d1d * d1d;
    // Without a kernel the size check is passed over and the call goes on to addMultTwoInput,
    // which stops with the message about the sizes.
    const fem::pa::Batch b =
        FindPmlKernel(d1d, q1d)
            ? dgmaxwell::CheckedBatch("DGMaxwellPmlVolumeIntegrator::AddMultPA", ne, 12L * D3, x, y)
            : fem::pa::Batch{};
    const int nb = b.count;
    // The work vectors cover just the batch, as addMultTwoInput expects. The offset b.first is
    // applied there to the point data and must not be applied here as well.
    fem::Vector fin(6 * D3 * nb), ain(6 * D3 * nb), fout(6 * D3 * nb), aout(6 * D3 * nb);
    for (int e = 0; e < nb; e++)
        for (int c = 0; c < 6; c++)
            for (int i = 0; i < D3; i++) {
                // Each element's twelve runs are split into two sets of six. With D3 = 8, e = 1
                // and c = 2, the field run moves from 112 to 64 and the auxiliary run from 160 to
                // 64.
                fin((6 * e + c) * D3 + i) = x((12 * e + c) * D3 + i);
                ain((6 * e + c) * D3 + i) = x((12 * e + 6 + c) * D3 + i);
            }
    // addMultTwoInput adds to its outputs, so they have to start at zero.
    fout = 0.0;
    aout = 0.0;
    addMultTwoInput(fin, ain, fout, aout);
    for (int e = 0; e < nb; e++)
        for (int c = 0; c < 6; c++)
            for (int i = 0; i < D3; i++) {
                // Added rather than assigned, so that y keeps the contributions of other
                // integrators.
                y((12 * e + c) * D3 + i) += fout((6 * e + c) * D3 + i);
                y((12 * e + 6 + c) * D3 + i) += aout((6 * e + c) * D3 + i);
            }
}

void DGMaxwellPmlVolumeIntegrator::AddMultTransposePA(const fem::Vector&, fem::Vector&) const {
    FEM_ABORT(kPml << "::AddMultTransposePA is not implemented (the operator only uses Mult).");
}

void DGMaxwellPmlVolumeIntegrator::AssembleElementMatrix(const fem::FiniteElement& el,
                                                         fem::ElementTransformation& T,
                                                         fem::DenseMatrix& elmat) {
    const int nd = el.GetDof(), dim = el.GetDim();
    FEM_VERIFY(dim == 3, kPml << ": elements of dimension " << dim << "; a 3D element is required");
    elmat.SetSize(12 * nd, 12 * nd);
    elmat = 0.0;
    shape.SetSize(nd);
    dshape.SetSize(nd, dim);
    // The rule is chosen as in AssemblePA, but from this element's own map instead of the typical
    // one.
    const fem::IntegrationRule& ir = IntRule ? *IntRule : DGMaxwellCurlIntegrator::DefaultRule(el, T);
    // Three blocks over the points: advection ∫ φ_i v·∇φ_j, mass ∫ φ_i φ_j and decay ∫ σ φ_i φ_j;
    // then placed into the blocks of the operator with their factors.
    const size_t nd2 = static_cast<size_t>(nd) * nd;
    std::vector<double> A(nd2, 0.0), M(nd2, 0.0), S(nd2, 0.0);
    fem::Vector v(3);
    for (int p = 0; p < ir.GetNPoints(); p++) {
        const fem::IntegrationPoint& ip = ir.IntPoint(p);
        T.SetIntPoint(&ip);
        el.CalcPhysShape(T, shape);
        el.CalcPhysDShape(T, dshape);
        const double wd = ip.weight * T.Weight();
        const double sigma = sigma_->Eval(T, ip);
        velocity_->Eval(v, T, ip);
        dgmaxwell::CheckFinite(sigma, kPml, "decay rate", "element", T.ElementNo);
        for (int k = 0; k < 3; k++)
            dgmaxwell::CheckFinite(v(k), kPml, "drive velocity", "element", T.ElementNo);
        const double* phi = shape.GetData();
        for (int j = 0; j < nd; j++) {
            // dshape holds physical derivatives, so v enters unchanged and det J comes in through
            // wd. This is the same integrand as w·adj(J)·v against reference derivatives in the
            // kernel.
            const double vg = wd * (v(0) * dshape(j, 0) + v(1) * dshape(j, 1) + v(2) * dshape(j, 2));
            const double m = wd * phi[j], s = sigma * m;
            double *a = A.data() + static_cast<size_t>(nd) * j, *mm = M.data() + static_cast<size_t>(nd) * j,
                   *ss = S.data() + static_cast<size_t>(nd) * j;
            for (int i = 0; i < nd; i++) {
                // Row i is the test function and runs fastest; column j is the trial function. The
                // derivative falls on j, so A is not symmetric and exchanging the indices would
                // change the advection term.
                a[i] += vg * phi[i];
                mm[i] += m * phi[i];
                ss[i] += s * phi[i];
            }
        }
    }
    // Adds f times a scalar nd × nd block at a component position of the matrix. A zero factor is
    // skipped, which leaves out many cross-product blocks when the normal lies along an axis.
    auto add = [&](int row_block, int col_block, double f, const std::vector<double>& blk) {
        if (f == 0.0) return;
        for (int j = 0; j < nd; j++)
            for (int i = 0; i < nd; i++)
                elmat(row_block * nd + i, col_block * nd + j) += f * blk[i + static_cast<size_t>(nd) * j];
    };
    // Block rows and columns are numbered E 0–2, H 3–5, ψE 6–8 and ψH 9–11, the component order
    // AddMultPA uses.
    for (int k = 0; k < 3; k++) {
        const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
        // ψE,k and ψH,k rows: v·∇ of Ek and Hk, decay of their own component.
        add(6 + k, k, 1.0, A);
        add(9 + k, 3 + k, 1.0, A);
        add(6 + k, 6 + k, -1.0, S);
        add(9 + k, 9 + k, -1.0, S);
        // Field rows: E += n × ψH, H −= n × ψE.
        add(k, 9 + k2, n_[k1], M);
        // Together with the line above this is (n × ψH)_k = n_k1·ψH_k2 − n_k2·ψH_k1. For n = (0,
        // 0, 1) and k = 0 only this line acts, and Ex receives −ψH,y.
        add(k, 9 + k1, -n_[k2], M);
        // The H rows carry the same cross product with both signs turned: for n = (0, 0, 1) and k
        // = 0, Hx receives +ψE,y.
        add(3 + k, 6 + k1, n_[k2], M);
        add(3 + k, 6 + k2, -n_[k1], M);
    }
}

} // namespace ostrel::Core::WeakForms
