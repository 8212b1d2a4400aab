/*
 * Computes the face terms that carry the jump of six components along a drive velocity, either
 * matrix-free or as a dense face matrix. On the matrix-free path SetupPA samples the drive and
 * folds it with the normal and the quadrature weight into four numbers per face point; it has to
 * run before AddMultPA, which picks a compiled kernel by size and lets it interpolate, mix the two
 * sides and test. AssembleFaceMatrix uses none of that stored data and evaluates the drive afresh
 * at its own points, so a change to the upwind formula has to be made in both routes.
 */
#include "Core/Weakforms/DGMaxwellPmlFaceIntegrator.hpp"

#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellFaceKernels.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ostrel::Core::WeakForms {

namespace {

constexpr const char* kLayerFace = "DGMaxwellPmlFaceIntegrator";

// The drive at the face points, (Q1D, Q1D, 3, nf), from side 0's element.
void evaluateDriveAtFaceQPoints(fem::VectorCoefficient& coef, fem::Mesh* mesh,
                                const fem::IntegrationRule& rule, fem::FaceType type, int nf, int Q1D,
                                fem::Vector& out) {
    const std::vector<int> faces = dgmaxwell::FacesOfType(*mesh, type);
    const int f_ind = static_cast<int>(faces.size());
    // The face counter fi indexes the list and the output alike, so the list must be as long as
    // the face data SetupPA combines it with.
    FEM_VERIFY(f_ind == nf, "evaluateDriveAtFaceQPoints: incorrect face count.");
    const int nq = Q1D * Q1D;
    out.SetSize(3 * nq * nf);
    fem::Vector V(3);
    fem::pa::ForEachFacePoint(
        *mesh, type, rule,
        [&](int fi, int q, const fem::IntegrationPoint&, fem::FaceElementTransformations& ftr) {
            coef.Eval(V, *ftr.Elem1, ftr.GetElement1IntPoint());
            for (int k = 0; k < 3; k++) {
                dgmaxwell::CheckFinite(V(k), kLayerFace, "drive velocity", "face", faces[fi]);
                // Points run fastest, then components, then faces: with nq = 9, component 2 of
                // point 4 on face 1 lands at 4 + 9·(2 + 3) = 49. SetupPA reads the normals with
                // the same formula.
                out(q + nq * (k + 3 * fi)) = V(k);
            }
        });
}

// Applies the stored side blocks to nf faces. Vectors are laid out as (D·D, 6, 2, nf), so each of
// the six components passes through separately with the same block. Results are added to y, which
// keeps what other terms have put there.
template <int D, int Q, int NB>
void PAFusedPmlFaceApply3D(int nf, const double* B, const double* Bt, const double* op, const double* x,
                           double* y) {
    static_assert(NB >= 1);
    constexpr int nd = D * D, nq = Q * Q;
    for (int f = 0; f < nf; f++) {
        const double* Df = op + static_cast<size_t>(4) * nq * f;
        for (int c = 0; c < 6; c++) {
            double U[2][nq], V[2][nq];
            for (int s = 0; s < 2; s++)
                dgmaxwell::kernels::FaceInterp<D, Q>(B, x + static_cast<size_t>(nd) * (c + 6 * s + 12 * f),
                                                     U[s], D, Q);
            for (int q = 0; q < nq; q++) {
                // Both sides are interpolated before this loop because each output needs both
                // inputs. The block is stored by columns: offsets 0 and nq hold what side 0's
                // value gives to sides 0 and 1, offsets 2·nq and 3·nq what side 1's value gives.
                V[0][q] = Df[q] * U[0][q] + Df[q + 2 * nq] * U[1][q];
                V[1][q] = Df[q + nq] * U[0][q] + Df[q + 3 * nq] * U[1][q];
            }
            for (int s = 0; s < 2; s++)
                dgmaxwell::kernels::FaceTestAdd<D, Q>(
                    Bt, V[s], y + static_cast<size_t>(nd) * (c + 6 * s + 12 * f), D, Q);
        }
    }
}

using LayerFaceKernel = void (*)(int, const double*, const double*, const double*, const double*, double*);

template <int D>
LayerFaceKernel LayerFaceKernelFor(int q1d) {
    // The choice goes by the excess of points over basis functions: D = 3 with q1d = 5 is case 2,
    // the <3, 5> instance. Another excess gives null, which the caller has to test.
    switch (q1d - D) {
    case 0:
        return &PAFusedPmlFaceApply3D<D, D, 2>;
    case 1:
        return &PAFusedPmlFaceApply3D<D, D + 1, 2>;
    case 2:
        return &PAFusedPmlFaceApply3D<D, D + 2, 2>;
    default:
        return nullptr;
    }
}

LayerFaceKernel FindLayerFaceKernel(int d1d, int q1d) {
    switch (d1d) {
    case 2:
        return LayerFaceKernelFor<2>(q1d);
    case 3:
        return LayerFaceKernelFor<3>(q1d);
    case 4:
        return LayerFaceKernelFor<4>(q1d);
    case 5:
        return LayerFaceKernelFor<5>(q1d);
    case 6:
        return LayerFaceKernelFor<6>(q1d);
    default:
        return nullptr;
    }
}

} // namespace

DGMaxwellPmlFaceIntegrator::DGMaxwellPmlFaceIntegrator(std::shared_ptr<fem::VectorCoefficient> d)
    : drive(std::move(d)) {
    if (!drive) FEM_ABORT(kLayerFace << ": the drive velocity must be given.");
    // Both assembly routes read three components from a vector of size 3, so another dimension is
    // refused at construction.
    if (drive->GetVDim() != 3)
        FEM_ABORT(kLayerFace << ": the drive velocity has " << drive->GetVDim()
                             << " components, expected 3.");
}

void DGMaxwellPmlFaceIntegrator::AssemblePAInteriorFaces(const fem::FiniteElementSpace& fes) {
    SetupPA(fes, fem::FaceType::Interior);
}

void DGMaxwellPmlFaceIntegrator::SetupPA(const fem::FiniteElementSpace& fes, fem::FaceType type) {
    const fem::IntegrationRule* ir = dgmaxwell::PAJumpSetupCommon(
        fes, type, fem::MemoryType::DEFAULT, nf, geom, maps, D1D, Q1D,
        fem::FaceGeometricFactors::DETERMINANTS | fem::FaceGeometricFactors::NORMALS, kLayerFace, IntRule);
    if (!ir) return;
    fem::Vector drive_q;
    evaluateDriveAtFaceQPoints(*drive, fes.GetMesh(), *ir, type, nf, Q1D, drive_q);
    const int nq = Q1D * Q1D;
    face_op.SetSize(4 * nq * nf);
    const double *N = geom->normal.GetData(), *detJ = geom->detJ.GetData();
    // p runs over the points of all faces and indexes detJ directly. The normals have a component
    // index between point and face, so p is split: with nq = 9, p = 13 is point 4 of face 1.
    for (int p = 0; p < nq * nf; p++) {
        const int q = p % nq, f = p / nq;
        double dn = 0.0;
        for (int k = 0; k < 3; k++)
            dn += drive_q(q + nq * (k + 3 * f)) * N[q + nq * (k + 3 * f)];
        const double adn = dn >= 0.0 ? dn : -dn;
        const double g = ir->IntPoint(q).weight * detJ[p] * (-0.5);
        double* D = face_op.GetData() + static_cast<size_t>(4) * nq * f + q;
        // With weight·detJ = 1, dn = 2 gives side 0 the entries −2 and +2 and side 1 zeros; dn =
        // −2 gives side 0 zeros and side 1 the entries +2 and −2. The two entries of a row cancel,
        // so a field that is continuous across the face contributes nothing.
        D[0] = (dn + adn) * g;
        D[2 * nq] = -(dn + adn) * g;
        D[nq] = (dn - adn) * g;
        D[3 * nq] = -(dn - adn) * g;
    }
}

void DGMaxwellPmlFaceIntegrator::AddMultPA(const fem::Vector& x, fem::Vector& y) const {
    // Comes before the kernel lookup: without faces the sizes may still be 0, for which there is
    // no kernel.
    if (nf == 0) return;
    const LayerFaceKernel k = FindLayerFaceKernel(D1D, Q1D);
    if (!k)
        FEM_ABORT(kLayerFace << ": no fused kernel for (d1d, q1d) = (" << D1D << ", " << Q1D
                             << "); add the specialization.");
    const fem::pa::Batch b =
        dgmaxwell::CheckedBatch("DGMaxwellPmlFaceIntegrator::AddMultPA", nf, 12L * D1D * D1D, x, y);
    if (b.count == 0) return;
    // x and y begin at the batch's first face while face_op covers all faces, so only face_op is
    // moved on by b.first.
    k(b.count, maps->B.GetData(), maps->Bt.GetData(),
      face_op.GetData() + static_cast<size_t>(4) * Q1D * Q1D * b.first, x.GetData(), y.GetData());
}

void DGMaxwellPmlFaceIntegrator::AddMultTransposePA(const fem::Vector&, fem::Vector&) const {
    FEM_ABORT(kLayerFace << "::AddMultTransposePA is not implemented (the operator only uses Mult).");
}

void DGMaxwellPmlFaceIntegrator::AssembleFaceMatrix(const fem::FiniteElement& el1,
                                                    const fem::FiniteElement& el2,
                                                    fem::FaceElementTransformations& Trans,
                                                    fem::DenseMatrix& elmat) {
    // A face without a second element gets a 6·N1 square matrix with side 0's own term −max(dn,
    // 0)·u₀ alone, as if the outer state were zero.
    const bool two = Trans.Elem2No >= 0;
    const int N1 = el1.GetDof(), N2 = two ? el2.GetDof() : 0;
    elmat.SetSize(6 * (N1 + N2), 6 * (N1 + N2));
    elmat = 0.0;
    FEM_VERIFY(Trans.Elem1 != nullptr && (!two || Trans.Elem2 != nullptr),
               kLayerFace << ": face " << Trans.ElementNo << " comes without its element transformations");
    int order = Trans.Elem1->OrderW() + 2 * (two ? std::max(el1.GetOrder(), el2.GetOrder()) : el1.GetOrder());
    if (el1.Space() == fem::FunctionSpace::Pk) order++;
    const fem::IntegrationRule& ir = IntRule ? *IntRule : fem::IntRules.Get(Trans.GetGeometryType(), order);
    shape1.SetSize(N1);
    shape2.SetSize(std::max(N2, 1));
    const fem::Vector* sh[2] = {&shape1, &shape2};
    const int off[2] = {0, 6 * N1}, N[2] = {N1, N2};
    fem::Vector V(3);
    for (int p = 0; p < ir.GetNPoints(); p++) {
        const fem::IntegrationPoint& ip = ir.IntPoint(p);
        Trans.SetAllIntPoints(&ip);
        double n[3];
        dgmaxwell::UnitNormal(Trans, n);
        const double wJ = ip.weight * Trans.Weight();
        el1.CalcShape(Trans.GetElement1IntPoint(), shape1);
        if (two) el2.CalcShape(Trans.GetElement2IntPoint(), shape2);
        drive->Eval(V, *Trans.Elem1, Trans.GetElement1IntPoint());
        for (int k = 0; k < 3; k++)
            dgmaxwell::CheckFinite(V(k), kLayerFace, "drive velocity", "face", Trans.ElementNo);
        const double dn = V(0) * n[0] + V(1) * n[1] + V(2) * n[2], adn = std::abs(dn);
        for (int i = 0; i < (two ? 2 : 1); i++)
            for (int j = 0; j < (two ? 2 : 1); j++) {
                // i is the tested side and j the side whose field enters; the four values match
                // the entries of face_op. With wJ = 1 and dn = 2, (0, 0) is −2, (0, 1) is +2 and
                // both blocks of i = 1 are zero and skipped.
                const double c = (j == 0 ? -0.5 * wJ : 0.5 * wJ) * (i == 0 ? dn + adn : dn - adn);
                if (c == 0.0) continue;
                // Side 1's unknowns follow all 6·N1 of side 0, and within a side each component is
                // one run of N entries. The same k in row and column keeps the components
                // uncoupled.
                for (int k = 0; k < 6; k++)
                    for (int b = 0; b < N[j]; b++) {
                        const double cb = c * (*sh[j])(b);
                        for (int a = 0; a < N[i]; a++)
                            elmat(off[i] + k * N[i] + a, off[j] + k * N[j] + b) += cb * (*sh[i])(a);
                    }
            }
    }
}

} // namespace ostrel::Core::WeakForms
