/*
 * Computes the upwind flux that couples the two sides of a mesh face, either matrix-free on face
 * vectors or as a dense face matrix. SetupPA stores normals, material values and weights per face
 * point; AddMultPA then interpolates both traces, forms the jump, applies the point flux and tests
 * it back into both sides. AssembleFaceMatrix needs no set-up and evaluates geometry and
 * coefficients itself. Both paths go through PointFlux, so a change to the flux formula there
 * reaches both.
 */
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"

#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellFaceKernels.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ostrel::Core::WeakForms {

namespace {

constexpr const char* kFlux = "DGMaxwellFluxIntegrator";

// The point flux: out⁺ = (K + P)·J and out⁻ = (K − P)·J for the jump J of the six components.
inline void PointFlux(const double n[3], double aY, double aZ, const double J[6], double plus[6],
                      double minus[6]) {
    // J holds the jump of E in entries 0–2 and that of H in 3–5; aY and aZ already contain the
    // factor α/2.
    const double *E = J, *H = J + 3;
    const double nE = n[0] * E[0] + n[1] * E[1] + n[2] * E[2];
    const double nH = n[0] * H[0] + n[1] * H[1] + n[2] * H[2];
    // For n = (0, 0, 1) and a unit jump in H_y, n × H is (−1, 0, 0). Both sides then get +0.5 in
    // the E_x row, while the H_y row gets −aZ on side 0 and +aZ on side 1. A jump in H_z alone
    // gives zero everywhere, because only tangential parts enter.
    for (int k = 0; k < 3; k++) {
        const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
        const double nxH = n[k1] * H[k2] - n[k2] * H[k1], nxE = n[k1] * E[k2] - n[k2] * E[k1];
        // Subtracting n·(n·E) leaves the tangential part only if n has unit length, which callers
        // must ensure.
        const double pE = -aY * (E[k] - n[k] * nE), pH = -aZ * (H[k] - n[k] * nH);
        plus[k] = -0.5 * nxH + pE;
        minus[k] = -0.5 * nxH - pE;
        plus[3 + k] = 0.5 * nxE + pH;
        minus[3 + k] = 0.5 * nxE - pH;
    }
}

template <int T_D1D, int T_Q1D, int T_NBZ>
void PAFusedFluxApply3D(int nf, double alpha, const double* B, const double* Bt, const double* pa,
                        const double* x, double* y, int d1d, int q1d) {
    static_assert(T_NBZ >= 1);
    // A template size of 0 means the run-time value is used. The scratch arrays then have the
    // fixed bound kMax1D, so the limits are checked before anything is written to them.
    const int D = T_D1D ? T_D1D : d1d, Q = T_Q1D ? T_Q1D : q1d;
    dgmaxwell::kernels::CheckLimits(D, Q);
    constexpr int MQ = T_Q1D ? T_Q1D : dgmaxwell::kernels::kMax1D;
    const int nd = D * D, nq = Q * Q;
    for (int f = 0; f < nf; f++) {
        double Jq[6][MQ * MQ], t[MQ * MQ];
        for (int c = 0; c < 6; c++) {
            // Each face holds 12 blocks of nd values, six components of side 0 and then six of
            // side 1. Component 1 of side 1 on face 2 is block 1 + 6 + 24 = 31.
            dgmaxwell::kernels::FaceInterp<T_D1D, T_Q1D>(B, x + static_cast<size_t>(nd) * (c + 12 * f), Jq[c],
                                                         D, Q);
            dgmaxwell::kernels::FaceInterp<T_D1D, T_Q1D>(B, x + static_cast<size_t>(nd) * (c + 6 + 12 * f), t,
                                                         D, Q);
            // Jq becomes side 0 minus side 1. The order fixes the sign of the flux and has to
            // match a normal pointing out of side 0.
            for (int q = 0; q < nq; q++)
                Jq[c][q] -= t[q];
        }
        const double* P = pa + static_cast<size_t>(6) * nq * f;
        // The flux at the points, one output component at a time for both sides.
        double Fp[6][MQ * MQ], Fm[6][MQ * MQ];
        for (int q = 0; q < nq; q++) {
            const double n[3] = {P[q], P[q + nq], P[q + 2 * nq]};
            const double W = P[q + 5 * nq];
            const double J[6] = {Jq[0][q], Jq[1][q], Jq[2][q], Jq[3][q], Jq[4][q], Jq[5][q]};
            double plus[6], minus[6];
            // The factor α/2 is applied here and not in the stored data, so pa_data holds plain Y
            // and Z.
            PointFlux(n, 0.5 * alpha * P[q + 3 * nq], 0.5 * alpha * P[q + 4 * nq], J, plus, minus);
            for (int i = 0; i < 6; i++) {
                // W carries the quadrature weight and the surface measure; it is applied once,
                // after the flux, so PointFlux stays per unit area.
                Fp[i][q] = W * plus[i];
                Fm[i][q] = W * minus[i];
            }
        }
        for (int i = 0; i < 6; i++) {
            dgmaxwell::kernels::FaceTestAdd<T_D1D, T_Q1D>(Bt, Fp[i],
                                                          y + static_cast<size_t>(nd) * (i + 12 * f), D, Q);
            dgmaxwell::kernels::FaceTestAdd<T_D1D, T_Q1D>(
                Bt, Fm[i], y + static_cast<size_t>(nd) * (i + 6 + 12 * f), D, Q);
        }
    }
}

void PAFusedFluxApplyDispatch3D(int nf, double alpha, const fem::Array<double>& B,
                                const fem::Array<double>& Bt, const double* pa, const fem::Vector& x,
                                fem::Vector& y, int D1D, int Q1D, bool generic) {
    const double *b = B.GetData(), *bt = Bt.GetData(), *xd = x.GetData();
    double* yd = y.GetData();
    // The sizes are packed into one key, so D1D = 3 with Q1D = 5 is 305. Compiled members exist
    // for D1D 2–5 with Q1D from D1D to D1D + 2; other sizes, such as 606, and the forced key 0
    // reach the run-time kernel.
    switch (generic ? 0 : 100 * D1D + Q1D) {
    case 202:
        return PAFusedFluxApply3D<2, 2, 2>(nf, alpha, b, bt, pa, xd, yd, D1D, Q1D);
    case 203:
        return PAFusedFluxApply3D<2, 3, 2>(nf, alpha, b, bt, pa, xd, yd, D1D, Q1D);
    case 204:
        return PAFusedFluxApply3D<2, 4, 2>(nf, alpha, b, bt, pa, xd, yd, D1D, Q1D);
    case 303:
        return PAFusedFluxApply3D<3, 3, 2>(nf, alpha, b, bt, pa, xd, yd, D1D, Q1D);
    case 304:
        return PAFusedFluxApply3D<3, 4, 2>(nf, alpha, b, bt, pa, xd, yd, D1D, Q1D);
    case 305:
        return PAFusedFluxApply3D<3, 5, 2>(nf, alpha, b, bt, pa, xd, yd, D1D, Q1D);
    case 404:
        return PAFusedFluxApply3D<4, 4, 2>(nf, alpha, b, bt, pa, xd, yd, D1D, Q1D);
    case 405:
        return PAFusedFluxApply3D<4, 5, 2>(nf, alpha, b, bt, pa, xd, yd, D1D, Q1D);
    case 406:
        return PAFusedFluxApply3D<4, 6, 2>(nf, alpha, b, bt, pa, xd, yd, D1D, Q1D);
    case 505:
        return PAFusedFluxApply3D<5, 5, 2>(nf, alpha, b, bt, pa, xd, yd, D1D, Q1D);
    case 506:
        return PAFusedFluxApply3D<5, 6, 2>(nf, alpha, b, bt, pa, xd, yd, D1D, Q1D);
    case 507:
        return PAFusedFluxApply3D<5, 7, 2>(nf, alpha, b, bt, pa, xd, yd, D1D, Q1D);
    default:
        return PAFusedFluxApply3D<0, 0, 1>(nf, alpha, b, bt, pa, xd, yd, D1D, Q1D);
    }
}

} // namespace

// Both coefficients are shared with the caller and must not be null. With alpha = 0 the P part
// vanishes, and both sides receive the same central flux K·J.
DGMaxwellFluxIntegrator::DGMaxwellFluxIntegrator(std::shared_ptr<fem::Coefficient> Y,
                                                 std::shared_ptr<fem::Coefficient> Z, double a)
    : admittance(std::move(Y)), impedance(std::move(Z)), alpha(a) {
    if (!admittance || !impedance) FEM_ABORT(kFlux << ": the admittance and the impedance must be given.");
    dgmaxwell::CheckFinite(alpha, kFlux, "upwind weight", "the integrator", 0);
}

void DGMaxwellFluxIntegrator::SetupPA(const fem::FiniteElementSpace& fes, fem::FaceType type) {
    // The common set-up is handed nf, geom, maps and the two sizes. If it returns no rule, no
    // point data is written here, and AddMultPA goes by nf and maps to see whether there is work.
    const fem::IntegrationRule* ir = dgmaxwell::PAJumpSetupCommon(
        fes, type, fem::MemoryType::DEFAULT, nf, geom, maps, D1D_, Q1D_,
        fem::FaceGeometricFactors::DETERMINANTS | fem::FaceGeometricFactors::NORMALS, kFlux, IntRule);
    if (!ir) return;
    fem::Mesh* mesh = fes.GetMesh();
    fem::Vector Yq, Zq;
    dgmaxwell::EvaluateBetaAtFaceQPoints(*admittance, mesh, *ir, type, nf, Q1D_, Yq, kFlux);
    dgmaxwell::EvaluateBetaAtFaceQPoints(*impedance, mesh, *ir, type, nf, Q1D_, Zq, kFlux);
    const int nq = Q1D_ * Q1D_;
    pa_data.SetSize(6 * nq * nf);
    const double *N = geom->normal.GetData(), *detJ = geom->detJ.GetData();
    for (int p = 0; p < nq * nf; p++) {
        const int q = p % nq, f = p / nq;
        // Six consecutive fields of nq values per face: the normal in 0–2, then Y, Z and W. With
        // Q1D = 3, face 2 starts at 6·9·2 = 108 and W of its point 4 is at 108 + 4 + 45 = 157.
        double* P = pa_data.GetData() + static_cast<size_t>(6) * nq * f;
        for (int c = 0; c < 3; c++)
            P[q + c * nq] = N[q + nq * (c + 3 * f)];
        // A vector of size 1 is read as one value for all points; otherwise p runs over the points
        // of a face first and then over the faces. With a single point in total both readings
        // agree.
        P[q + 3 * nq] = Yq.Size() == 1 ? Yq(0) : Yq(p);
        P[q + 4 * nq] = Zq.Size() == 1 ? Zq(0) : Zq(p);
        P[q + 5 * nq] = ir->IntPoint(q).weight * detJ[q + nq * f];
    }
}

// Interior and boundary set-ups fill the same members, so one integrator object serves one face
// type at a time.
void DGMaxwellFluxIntegrator::AssemblePAInteriorFaces(const fem::FiniteElementSpace& fes) {
    SetupPA(fes, fem::FaceType::Interior);
}

void DGMaxwellFluxIntegrator::AssemblePABoundaryFaces(const fem::FiniteElementSpace& fes) {
    SetupPA(fes, fem::FaceType::Boundary);
}

void DGMaxwellFluxIntegrator::AddMultPA(const fem::Vector& x, fem::Vector& y) const {
    if (nf == 0 || !maps) return;
    // The size per face is 12·D1D²: two sides of six components with D1D² trace values each.
    const fem::pa::Batch b =
        dgmaxwell::CheckedBatch("DGMaxwellFluxIntegrator::AddMultPA", nf, 12L * D1D_ * D1D_, x, y);
    if (b.count == 0) return;
    // pa_data covers all faces and is advanced to the first face of the batch, whereas x and y
    // begin with the batch.
    PAFusedFluxApplyDispatch3D(b.count, alpha, maps->B, maps->Bt,
                               pa_data.GetData() + static_cast<size_t>(6) * Q1D_ * Q1D_ * b.first, x, y, D1D_,
                               Q1D_, generic_);
}

void DGMaxwellFluxIntegrator::AddMultTransposePA(const fem::Vector&, fem::Vector&) const {
    FEM_ABORT(kFlux << "::AddMultTransposePA is not implemented (the operator only uses Mult).");
}

void DGMaxwellFluxIntegrator::AssembleFaceMatrix(const fem::FiniteElement& el1, const fem::FiniteElement& el2,
                                                 fem::FaceElementTransformations& Trans,
                                                 fem::DenseMatrix& elmat) {
    // Without a second element nd1 is 0 and the matrix shrinks to the side 0 block.
    const bool two = Trans.Elem2No >= 0;
    const int nd0 = el1.GetDof(), nd1 = two ? el2.GetDof() : 0;
    elmat.SetSize(6 * (nd0 + nd1), 6 * (nd0 + nd1));
    elmat = 0.0;
    FEM_VERIFY(Trans.Elem1 != nullptr && (!two || Trans.Elem2 != nullptr),
               kFlux << ": face " << Trans.ElementNo << " comes without its element transformations");
    shape1.SetSize(nd0);
    shape2.SetSize(nd1);
    // The order covers the product of two shape functions of the higher-order side plus the
    // geometric weight; Pk elements get one order more.
    int order = Trans.Elem1->OrderW() + 2 * std::max(el1.GetOrder(), two ? el2.GetOrder() : 0);
    if (el1.Space() == fem::FunctionSpace::Pk) order++;
    const fem::IntegrationRule& ir = IntRule ? *IntRule : fem::IntRules.Get(Trans.GetGeometryType(), order);
    const int off[2] = {0, 6 * nd0}, nd[2] = {nd0, nd1};
    fem::Vector nor(3);
    for (int p = 0; p < ir.GetNPoints(); p++) {
        const fem::IntegrationPoint& ip = ir.IntPoint(p);
        // This sets the point on the face and in the adjacent elements, so it must precede the
        // Jacobian, the weight and the element points read below.
        Trans.SetAllIntPoints(&ip);
        fem::CalcOrtho(Trans.Jacobian(), nor);
        const double len = nor.Norml2();
        // The normal from CalcOrtho is not of unit length. It is normalised for PointFlux, and the
        // surface measure enters through W alone.
        const double n[3] = {nor(0) / len, nor(1) / len, nor(2) / len};
        const double W = ip.weight * Trans.Weight();
        el1.CalcShape(Trans.GetElement1IntPoint(), shape1);
        if (two) el2.CalcShape(Trans.GetElement2IntPoint(), shape2);
        double Y = admittance->Eval(*Trans.Elem1, Trans.GetElement1IntPoint());
        double Z = impedance->Eval(*Trans.Elem1, Trans.GetElement1IntPoint());
        dgmaxwell::CheckFinite(Y, kFlux, "admittance", "face", Trans.ElementNo);
        dgmaxwell::CheckFinite(Z, kFlux, "impedance", "face", Trans.ElementNo);
        // Values of 1 and 3 on the two sides give 2 on the face. Each side is checked before
        // averaging; a face with one element keeps that element's value.
        if (two) {
            const double Y2 = admittance->Eval(*Trans.Elem2, Trans.GetElement2IntPoint());
            const double Z2 = impedance->Eval(*Trans.Elem2, Trans.GetElement2IntPoint());
            dgmaxwell::CheckFinite(Y2, kFlux, "admittance", "face", Trans.ElementNo);
            dgmaxwell::CheckFinite(Z2, kFlux, "impedance", "face", Trans.ElementNo);
            Y = 0.5 * (Y + Y2);
            Z = 0.5 * (Z + Z2);
        }
        // Columns of K and P: the point flux of a unit jump in component k.
        double K[6][6], P[6][6];
        // PointFlux is linear in the jump, so six unit jumps recover its matrices column by
        // column: half the sum of plus and minus is K, half the difference is P.
        for (int k = 0; k < 6; k++) {
            double J[6] = {0, 0, 0, 0, 0, 0}, plus[6], minus[6];
            J[k] = 1.0;
            PointFlux(n, 0.5 * alpha * Y, 0.5 * alpha * Z, J, plus, minus);
            for (int j = 0; j < 6; j++) {
                K[j][k] = 0.5 * (plus[j] + minus[j]);
                P[j][k] = 0.5 * (plus[j] - minus[j]);
            }
        }
        const fem::Vector* sh[2] = {&shape1, &shape2};
        for (int l = 0; l < (two ? 2 : 1); l++)
            for (int m = 0; m < (two ? 2 : 1); m++) {
                // l is the side of the row and m that of the column. The pairs (0,0), (0,1),
                // (1,0), (1,1) give P + K, −P − K, −P + K, P − K, which is (K + P) for side 0 and
                // (K − P) for side 1, applied to U₀ − U₁.
                const double sigma = l == m ? 1.0 : -1.0, tau = m == 0 ? 1.0 : -1.0;
                for (int j = 0; j < 6; j++)
                    for (int k = 0; k < 6; k++) {
                        const double c = W * (sigma * P[j][k] + tau * K[j][k]);
                        // Many entries are exactly zero, since K has no E–E or H–H part and P no
                        // E–H part; skipping them saves the two dof loops.
                        if (c == 0.0) continue;
                        // Indices run by side, then component, then dof: with eight dofs per side,
                        // dof 3 of component 4 on side 1 is 48 + 32 + 3 = 83.
                        for (int b = 0; b < nd[m]; b++) {
                            const double cb = c * (*sh[m])(b);
                            for (int a = 0; a < nd[l]; a++)
                                elmat(off[l] + nd[l] * j + a, off[m] + nd[m] * k + b) += cb * (*sh[l])(a);
                        }
                    }
            }
    }
}

} // namespace ostrel::Core::WeakForms
