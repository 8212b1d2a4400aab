/*
 * Couples the two sides of interior faces through a conducting sheet, using the sum Σ of the E
 * traces and the difference Δ of the H traces. AssemblePAInteriorFaces stores six numbers per
 * quadrature point and lists the faces that act. AddMultPA picks the listed faces in its batch and
 * hands them to a kernel, with sizes fixed at compile time for common orders. AssembleFaceMatrix
 * builds one face's dense matrix without that data. Both paths take their point terms from
 * SheetPoint but handle the side signs separately, so a change of sign convention must be made in
 * both.
 */
#include "Core/Weakforms/DGMaxwellPecInteriorIntegrator.hpp"

#include "Core/Weakforms/DGMaxwellFaceKernels.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <utility>

namespace ostrel::Core::WeakForms {

namespace {

constexpr const char* kSheet = "DGMaxwellPecInteriorIntegrator";

// The sheet terms at a point per ½W: E rows (both sides) −Y·Σₜ − n × Δ, H rows (side 0) n × Σ − Z·Δₜ.
inline void SheetPoint(const double n[3], double Y, double Z, const double S[3], const double D[3],
                       double rE[3], double rH[3]) {
    // As on a wall, n·(n·S) − S is minus the tangential part. With n = (0, 0, 1), S = (1, 0, 0)
    // and D = 0, rE is (−Y, 0, 0) and rH is n × S = (0, 1, 0).
    const double nS = n[0] * S[0] + n[1] * S[1] + n[2] * S[2];
    const double nD = n[0] * D[0] + n[1] * D[1] + n[2] * D[2];
    for (int i = 0; i < 3; i++) {
        const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
        rE[i] = Y * (n[i] * nS - S[i]) - (n[i1] * D[i2] - n[i2] * D[i1]);
        rH[i] = Z * (n[i] * nD - D[i]) + (n[i1] * S[i2] - n[i2] * S[i1]);
    }
}

template <int T_D1D, int T_Q1D, int T_NBZ>
void PAPecInteriorApply3D(const int* faces, size_t count, const double* B, const double* Bt, const double* pa,
                          const double* x, double* y, int d1d, int q1d) {
    static_assert(T_NBZ >= 1);
    // A zero template size means the size is known only at run time; the loops then use d1d and
    // q1d.
    const int D = T_D1D ? T_D1D : d1d, Q = T_Q1D ? T_Q1D : q1d;
    // The stack arrays below have a fixed extent, kMax1D per direction in the run-time case, so
    // the sizes are checked before any of them is filled.
    dgmaxwell::kernels::CheckLimits(D, Q);
    constexpr int MQ = T_Q1D ? T_Q1D : dgmaxwell::kernels::kMax1D;
    const int nd = D * D, nq = Q * Q;
    for (size_t i = 0; i < count; i++) {
        const int f = faces[i];
        double V[2][MQ * MQ], S[3][MQ * MQ], Dl[3][MQ * MQ];
        for (int c = 0; c < 6; c++) {
            // Face values are ordered node, component, side, face. With D = 3, component 4 of side
            // 1 on face 2 starts at 9·(4 + 6 + 24) = 306.
            for (int s = 0; s < 2; s++)
                dgmaxwell::kernels::FaceInterp<T_D1D, T_Q1D>(
                    B, x + static_cast<size_t>(nd) * (c + 6 * s + 12 * f), V[s], D, Q);
            for (int q = 0; q < nq; q++) {
                // E components are summed over the sides, while H components are taken as side 1
                // minus side 0. This order fixes the sign of every Δ term, and AssembleFaceMatrix
                // repeats it through gamma.
                if (c < 3) {
                    S[c][q] = V[0][q] + V[1][q];
                } else {
                    Dl[c - 3][q] = V[1][q] - V[0][q];
                }
            }
        }
        const double* P = pa + static_cast<size_t>(6) * nq * f;
        double R[6][MQ * MQ];
        for (int q = 0; q < nq; q++) {
            const double n[3] = {P[q], P[q + nq], P[q + 2 * nq]};
            // The sixth stored value is the quadrature weight times the surface factor and the
            // mask; the ½ of the sheet terms is applied here, not at set-up.
            const double half = 0.5 * P[q + 5 * nq];
            const double s[3] = {S[0][q], S[1][q], S[2][q]}, d[3] = {Dl[0][q], Dl[1][q], Dl[2][q]};
            double rE[3], rH[3];
            SheetPoint(n, P[q + 3 * nq], P[q + 4 * nq], s, d, rE, rH);
            for (int k = 0; k < 3; k++) {
                R[k][q] = half * rE[k];
                R[3 + k][q] = half * rH[k];
            }
        }
        for (int c = 0; c < 6; c++) {
            // Side 0 has to be written first, because the H rows of R are then negated in place
            // for side 1. The E rows go to both sides unchanged.
            dgmaxwell::kernels::FaceTestAdd<T_D1D, T_Q1D>(Bt, R[c],
                                                          y + static_cast<size_t>(nd) * (c + 12 * f), D, Q);
            if (c >= 3)
                for (int q = 0; q < nq; q++)
                    R[c][q] = -R[c][q];
            dgmaxwell::kernels::FaceTestAdd<T_D1D, T_Q1D>(
                Bt, R[c], y + static_cast<size_t>(nd) * (c + 6 + 12 * f), D, Q);
        }
    }
}

void PAPecInteriorApplyDispatch3D(const int* faces, size_t count, const fem::Array<double>& B,
                                  const fem::Array<double>& Bt, const double* pa, const fem::Vector& x,
                                  fem::Vector& y, int D1D, int Q1D, bool generic) {
    const double *b = B.GetData(), *bt = Bt.GetData(), *xd = x.GetData();
    double* yd = y.GetData();
    // The key is 100·D1D + Q1D, so D1D = 3 with Q1D = 4 selects case 304. Setting generic forces
    // key 0 and with it the run-time-sized kernel, which also takes every pair not listed. A new
    // case needs template sizes that match its key.
    switch (generic ? 0 : 100 * D1D + Q1D) {
    case 202:
        return PAPecInteriorApply3D<2, 2, 2>(faces, count, b, bt, pa, xd, yd, D1D, Q1D);
    case 203:
        return PAPecInteriorApply3D<2, 3, 2>(faces, count, b, bt, pa, xd, yd, D1D, Q1D);
    case 204:
        return PAPecInteriorApply3D<2, 4, 2>(faces, count, b, bt, pa, xd, yd, D1D, Q1D);
    case 303:
        return PAPecInteriorApply3D<3, 3, 2>(faces, count, b, bt, pa, xd, yd, D1D, Q1D);
    case 304:
        return PAPecInteriorApply3D<3, 4, 2>(faces, count, b, bt, pa, xd, yd, D1D, Q1D);
    case 305:
        return PAPecInteriorApply3D<3, 5, 2>(faces, count, b, bt, pa, xd, yd, D1D, Q1D);
    case 404:
        return PAPecInteriorApply3D<4, 4, 2>(faces, count, b, bt, pa, xd, yd, D1D, Q1D);
    case 405:
        return PAPecInteriorApply3D<4, 5, 2>(faces, count, b, bt, pa, xd, yd, D1D, Q1D);
    case 406:
        return PAPecInteriorApply3D<4, 6, 2>(faces, count, b, bt, pa, xd, yd, D1D, Q1D);
    case 505:
        return PAPecInteriorApply3D<5, 5, 2>(faces, count, b, bt, pa, xd, yd, D1D, Q1D);
    case 506:
        return PAPecInteriorApply3D<5, 6, 2>(faces, count, b, bt, pa, xd, yd, D1D, Q1D);
    case 507:
        return PAPecInteriorApply3D<5, 7, 2>(faces, count, b, bt, pa, xd, yd, D1D, Q1D);
    default:
        return PAPecInteriorApply3D<0, 0, 1>(faces, count, b, bt, pa, xd, yd, D1D, Q1D);
    }
}

} // namespace

DGMaxwellPecInteriorIntegrator::DGMaxwellPecInteriorIntegrator(std::shared_ptr<fem::Coefficient> Y,
                                                               std::shared_ptr<fem::Coefficient> Z,
                                                               std::shared_ptr<const dgmaxwell::FaceSet> set)
    : admittance(std::move(Y)), impedance(std::move(Z)), pec_faces(std::move(set)) {
    // Both coefficients are dereferenced without a test during set-up and face assembly. A null
    // face set is allowed and makes all interior faces act.
    if (!admittance || !impedance) FEM_ABORT(kSheet << ": the admittance and the impedance must be given.");
}

void DGMaxwellPecInteriorIntegrator::AssemblePAInteriorFaces(const fem::FiniteElementSpace& fes) {
    const fem::IntegrationRule* ir = dgmaxwell::PAJumpSetupCommon(
        fes, fem::FaceType::Interior, fem::MemoryType::DEFAULT, nf, geom, maps, D1D, Q1D,
        fem::FaceGeometricFactors::DETERMINANTS | fem::FaceGeometricFactors::NORMALS, kSheet, IntRule);
    // Emptied even when no rule comes back, so AddMultPA returns early instead of using faces from
    // an older set-up.
    active_faces.clear();
    if (!ir) return;
    fem::Mesh* mesh = fes.GetMesh();
    fem::Vector Yq, Zq, mask(nf);
    dgmaxwell::EvaluateBetaAtFaceQPoints(*admittance, mesh, *ir, fem::FaceType::Interior, nf, Q1D, Yq,
                                         kSheet);
    dgmaxwell::EvaluateBetaAtFaceQPoints(*impedance, mesh, *ir, fem::FaceType::Interior, nf, Q1D, Zq, kSheet);
    if (pec_faces) {
        // Only a vehicle for passing the face set to BuildFaceMask; its two side weights enter
        // none of the data stored here.
        const dgmaxwell::FaceCouplingOverride ovr{1.0, 0.0, pec_faces};
        dgmaxwell::BuildFaceMask(ovr, mesh, fem::FaceType::Interior, nf, mask);
    } else {
        mask = 1.0;
    }
    const int nq = Q1D * Q1D;
    pa_data.SetSize(6 * nq * nf);
    const double *N = geom->normal.GetData(), *detJ = geom->detJ.GetData();
    for (int p = 0; p < nq * nf; p++) {
        const int q = p % nq, f = p / nq;
        double* P = pa_data.GetData() + static_cast<size_t>(6) * nq * f;
        for (int c = 0; c < 3; c++)
            P[q + c * nq] = N[q + nq * (c + 3 * f)];
        // A single entry stands for a constant coefficient; otherwise the values follow the
        // running point index p.
        P[q + 3 * nq] = Yq.Size() == 1 ? Yq(0) : Yq(p);
        P[q + 4 * nq] = Zq.Size() == 1 ? Zq(0) : Zq(p);
        // The mask enters through the weight alone: a face outside the set keeps its normal, Y and
        // Z but has weight zero.
        P[q + 5 * nq] = ir->IntPoint(q).weight * detJ[q + nq * f] * mask(f);
    }
    // Visiting the faces in increasing order keeps the list sorted and free of duplicates. Faces
    // with a zero mask are left out, so the kernel spends no time on them.
    for (int f = 0; f < nf; f++)
        if (mask(f) != 0.0) active_faces.push_back(f);
}

void DGMaxwellPecInteriorIntegrator::AddMultPA(const fem::Vector& x, fem::Vector& y) const {
    if (active_faces.empty() || !maps) return;
    const fem::pa::Batch b =
        dgmaxwell::CheckedBatch("DGMaxwellPecInteriorIntegrator::AddMultPA", nf, 12L * D1D * D1D, x, y);
    // lo and hi are positions in active_faces, not face numbers. An equal pair means that no sheet
    // face lies in this batch.
    const auto [lo, hi] = dgmaxwell::PositionsInBatch(active_faces, b.first, b.count);
    if (lo == hi) return;
    std::vector<int> local(active_faces.begin() + lo, active_faces.begin() + hi);
    // The kernel uses one index for the point data, x and y, so it must count from the start of
    // the batch. With b.first = 10, active face 13 becomes 3.
    for (int& f : local)
        f -= b.first;
    PAPecInteriorApplyDispatch3D(local.data(), local.size(), maps->B, maps->Bt,
                                 pa_data.GetData() + static_cast<size_t>(6) * Q1D * Q1D * b.first, x, y, D1D,
                                 Q1D, generic_);
}

void DGMaxwellPecInteriorIntegrator::AddMultTransposePA(const fem::Vector&, fem::Vector&) const {
    FEM_ABORT(kSheet << "::AddMultTransposePA is not implemented (the operator only uses Mult).");
}

void DGMaxwellPecInteriorIntegrator::AssembleFaceMatrix(const fem::FiniteElement& el1,
                                                        const fem::FiniteElement& el2,
                                                        fem::FaceElementTransformations& Trans,
                                                        fem::DenseMatrix& elmat) {
    const bool two = Trans.Elem2No >= 0;
    const int nd0 = el1.GetDof(), nd1 = two ? el2.GetDof() : 0;
    // Six components per side. Side 1 begins at 6·nd0, and within a side the dofs are grouped by
    // component: with 8 dofs per side, component 3, dof 2 of side 1 is at 48 + 24 + 2 = 74.
    elmat.SetSize(6 * (nd0 + nd1), 6 * (nd0 + nd1));
    elmat = 0.0;
    const int face = dgmaxwell::FaceNumber(Trans);
    if (!covers(face)) return;
    FEM_VERIFY(Trans.Elem1 != nullptr && (!two || Trans.Elem2 != nullptr),
               kSheet << ": face " << face << " comes without its element transformations");
    const fem::IntegrationRule& ir =
        IntRule ? *IntRule
                : fem::IntRules.Get(Trans.GetGeometryType(),
                                    Trans.Elem1->OrderW() +
                                        2 * std::max(el1.GetOrder(), two ? el2.GetOrder() : 0));
    // On a face with one element nd1 is 0, so the second shape vector is empty and the side loops
    // below stop after side 0.
    fem::Vector shape[2] = {fem::Vector(nd0), fem::Vector(nd1)};
    const int off[2] = {0, 6 * nd0}, nd[2] = {nd0, nd1};
    for (int p = 0; p < ir.GetNPoints(); p++) {
        const fem::IntegrationPoint& ip = ir.IntPoint(p);
        Trans.SetAllIntPoints(&ip);
        double n[3];
        dgmaxwell::UnitNormal(Trans, n);
        const double half = 0.5 * ip.weight * Trans.Weight();
        el1.CalcShape(Trans.GetElement1IntPoint(), shape[0]);
        double Y = admittance->Eval(*Trans.Elem1, Trans.GetElement1IntPoint());
        double Z = impedance->Eval(*Trans.Elem1, Trans.GetElement1IntPoint());
        if (two) {
            el2.CalcShape(Trans.GetElement2IntPoint(), shape[1]);
            // The two one-sided values are averaged, so a coefficient that jumps across the face
            // acts with its mean: 2 and 4 give 3 on both sides.
            Y = 0.5 * (Y + admittance->Eval(*Trans.Elem2, Trans.GetElement2IntPoint()));
            Z = 0.5 * (Z + impedance->Eval(*Trans.Elem2, Trans.GetElement2IntPoint()));
        }
        dgmaxwell::CheckFinite(Y, kSheet, "admittance", "face", face);
        dgmaxwell::CheckFinite(Z, kSheet, "impedance", "face", face);
        // P: the point matrix of (Σ, Δ) = (E, H) inputs; sides enter through the signs ρ and γ.
        double P[6][6];
        // Each pass sets one input to 1, first the three entries of Σ and then those of Δ, and so
        // reads off one column of P.
        for (int k = 0; k < 6; k++) {
            double s[3] = {0, 0, 0}, d[3] = {0, 0, 0}, rE[3], rH[3];
            (k < 3 ? s[k] : d[k - 3]) = 1.0;
            SheetPoint(n, Y, Z, s, d, rE, rH);
            for (int j = 0; j < 3; j++) {
                P[j][k] = half * rE[j];
                P[3 + j][k] = half * rH[j];
            }
        }
        for (int l = 0; l < (two ? 2 : 1); l++)
            for (int m = 0; m < (two ? 2 : 1); m++)
                for (int j = 0; j < 6; j++)
                    for (int k = 0; k < 6; k++) {
                        // Δ = H₁ − H₀: the trial H of side 0 enters negated; side 1's H rows receive −R_H.
                        const double rho = (l == 1 && j >= 3) ? -1.0 : 1.0,
                                     gamma = (m == 0 && k >= 3) ? -1.0 : 1.0;
                        // For an H row and an H column, the side pair (0, 0) takes −P, (0, 1)
                        // takes +P, (1, 0) takes +P because both signs flip, and (1, 1) takes −P.
                        // Rows and columns that both belong to E keep P for all four pairs.
                        const double c = rho * gamma * P[j][k];
                        // Many entries of P vanish when the normal lies along an axis, and
                        // skipping them avoids the whole nd[l] × nd[m] update.
                        if (c == 0.0) continue;
                        for (int b = 0; b < nd[m]; b++) {
                            const double cb = c * shape[m](b);
                            for (int a = 0; a < nd[l]; a++)
                                elmat(off[l] + nd[l] * j + a, off[m] + nd[m] * k + b) += cb * shape[l](a);
                        }
                    }
    }
}

} // namespace ostrel::Core::WeakForms
