/*
 * Applies a conducting-wall condition to the six field components of the element behind each
 * boundary face. AssemblePABoundaryFaces stores the normal, admittance and surface weight at each
 * quadrature point and lists the faces that act; AddMultPA needs that data and works only on the
 * listed faces within the current batch. AssembleFaceMatrix builds the dense matrix of one face
 * without the stored data. Both paths send their point values through WallPoint, so a change to
 * the wall condition belongs there.
 */
#include "Core/Weakforms/DGMaxwellPecBoundaryIntegrator.hpp"

#include "Core/Weakforms/DGMaxwellFaceKernels.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <utility>

namespace ostrel::Core::WeakForms {

namespace {

constexpr const char* kPec = "DGMaxwellPecBoundaryIntegrator";

// R = w·(E rows −Y·Eₜ, H rows n × E) at one point.
inline void WallPoint(const double n[3], double Y, double W, const double E[3], double r[6]) {
    // n·(n·E) − E is −Eₜ, so a purely normal field yields nothing. With n = (0, 0, 1) and E = (1,
    // 0, 0), nE is 0, r[0] = −W·Y, and the cross product puts W in r[4].
    const double nE = n[0] * E[0] + n[1] * E[1] + n[2] * E[2];
    for (int k = 0; k < 3; k++) {
        const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
        r[k] = W * Y * (n[k] * nE - E[k]);
        r[3 + k] = W * (n[k1] * E[k2] - n[k2] * E[k1]);
    }
}

} // namespace

DGMaxwellPecBoundaryIntegrator::DGMaxwellPecBoundaryIntegrator(std::shared_ptr<fem::Coefficient> Y,
                                                               std::shared_ptr<const dgmaxwell::FaceSet> set)
    : admittance(std::move(Y)), faces(std::move(set)) {
    // Both paths evaluate the admittance without testing the pointer, so null is refused here. A
    // null face set is valid.
    if (!admittance) FEM_ABORT(kPec << ": the admittance must be given.");
}

void DGMaxwellPecBoundaryIntegrator::AssemblePABoundaryFaces(const fem::FiniteElementSpace& fes) {
    const fem::FaceGeometricFactors* geom = nullptr;
    const fem::IntegrationRule* ir = dgmaxwell::PAJumpSetupCommon(
        fes, fem::FaceType::Boundary, fem::MemoryType::DEFAULT, nf_, geom, maps_, D1D_, Q1D_,
        fem::FaceGeometricFactors::DETERMINANTS | fem::FaceGeometricFactors::NORMALS, kPec, IntRule);
    // Cleared before the early return; otherwise the face list of a previous set-up would stay
    // active.
    active_faces_.clear();
    if (!ir) return;
    dgmaxwell::kernels::CheckLimits(D1D_, Q1D_);
    fem::Mesh& mesh = *fes.GetMesh();
    const std::vector<int> list = dgmaxwell::FacesOfType(mesh, fem::FaceType::Boundary);
    const int f_ind = static_cast<int>(list.size());
    // The loop below uses fi both as an index into list and as the face slot in pa_data_, so the
    // two counts have to agree.
    FEM_VERIFY(f_ind == nf_, "DGMaxwellPecBoundaryIntegrator: incorrect boundary face count.");
    const int nq = Q1D_ * Q1D_;
    pa_data_.SetSize(5 * nq * nf_);
    // Faces outside the set are skipped in the loop below, so their slots keep these zeros.
    pa_data_ = 0.0;
    fem::pa::ForEachFacePoint(
        mesh, fem::FaceType::Boundary, *ir,
        [&](int fi, int q, const fem::IntegrationPoint& ip, fem::FaceElementTransformations& ftr) {
            if (!covers(list[fi])) return;
            // Adds a face at its first point only, which relies on a face's points arriving one
            // after another. The list holds positions fi among the boundary faces, while covers
            // takes the mesh face number list[fi].
            if (active_faces_.empty() || active_faces_.back() != fi) active_faces_.push_back(fi);
            double n[3];
            dgmaxwell::UnitNormal(ftr, n);
            const double Y = admittance->Eval(*ftr.Elem1, ftr.GetElement1IntPoint());
            dgmaxwell::CheckFinite(Y, kPec, "admittance", "face", list[fi]);
            double* P = pa_data_.GetData() + static_cast<size_t>(5) * nq * fi;
            for (int c = 0; c < 3; c++)
                P[q + c * nq] = n[c];
            P[q + 3 * nq] = Y;
            P[q + 4 * nq] = ip.weight * ftr.Weight();
        });
}

void DGMaxwellPecBoundaryIntegrator::AddMultPA(const fem::Vector& x, fem::Vector& y) const {
    if (active_faces_.empty() || !maps_) return;
    // Twelve values per face node: six components on each of two sides, although only side 0 takes
    // part.
    const fem::pa::Batch b =
        dgmaxwell::CheckedBatch("DGMaxwellPecBoundaryIntegrator::AddMultPA", nf_, 12L * D1D_ * D1D_, x, y);
    const auto [lo, hi] = dgmaxwell::PositionsInBatch(active_faces_, b.first, b.count);
    if (lo == hi) return;
    std::vector<int> local(active_faces_.begin() + lo, active_faces_.begin() + hi);
    // Positions become relative to the batch, matching the shifted pa and the unshifted x and y.
    // With active faces {2, 5, 9} and a batch of faces 4 to 7, only face 5 remains, as local index
    // 1.
    for (int& f : local)
        f -= b.first;
    const int nq = Q1D_ * Q1D_;
    const double* pa = pa_data_.GetData() + static_cast<size_t>(5) * nq * b.first;
    dgmaxwell::kernels::Side0Apply(local.data(), local.size(), maps_->B.GetData(), maps_->Bt.GetData(), D1D_,
                                   Q1D_, 3, x.GetData(), y.GetData(),
                                   [&](int f, int q, const double* u, double* r) {
                                       const double* P = pa + static_cast<size_t>(5) * nq * f;
                                       const double n[3] = {P[q], P[q + nq], P[q + 2 * nq]};
                                       WallPoint(n, P[q + 3 * nq], P[q + 4 * nq], u, r);
                                   });
}

void DGMaxwellPecBoundaryIntegrator::AddMultTransposePA(const fem::Vector&, fem::Vector&) const {
    FEM_ABORT(kPec << "::AddMultTransposePA is not implemented (the operator only uses Mult).");
}

void DGMaxwellPecBoundaryIntegrator::AssembleFaceMatrix(const fem::FiniteElement& el1,
                                                        const fem::FiniteElement&,
                                                        fem::FaceElementTransformations& Trans,
                                                        fem::DenseMatrix& elmat) {
    const int nd = el1.GetDof();
    elmat.SetSize(6 * nd, 6 * nd);
    elmat = 0.0;
    const int face = dgmaxwell::FaceNumber(Trans);
    // The matrix is already sized and zeroed, so a face outside the set contributes nothing.
    if (!covers(face)) return;
    FEM_VERIFY(Trans.Elem1 != nullptr,
               kPec << ": face " << face << " comes without its element transformation");
    const fem::IntegrationRule& ir =
        IntRule ? *IntRule
                : fem::IntRules.Get(Trans.GetGeometryType(), Trans.Elem1->OrderW() + 2 * el1.GetOrder());
    fem::Vector shape(nd);
    for (int p = 0; p < ir.GetNPoints(); p++) {
        const fem::IntegrationPoint& ip = ir.IntPoint(p);
        Trans.SetAllIntPoints(&ip);
        double n[3];
        dgmaxwell::UnitNormal(Trans, n);
        el1.CalcShape(Trans.GetElement1IntPoint(), shape);
        const double Y = admittance->Eval(*Trans.Elem1, Trans.GetElement1IntPoint());
        dgmaxwell::CheckFinite(Y, kPec, "admittance", "face", face);
        const double W = ip.weight * Trans.Weight();
        // Feeding WallPoint one unit E vector at a time gives the columns of the 6 × 3 point
        // matrix. The columns of the three H components are never written and stay zero.
        for (int k = 0; k < 3; k++) {
            double E[3] = {0, 0, 0}, r[6];
            E[k] = 1.0;
            WallPoint(n, Y, W, E, r);
            for (int j = 0; j < 6; j++) {
                if (r[j] == 0.0) continue;
                // Dofs are grouped by component: row block j receives, column block k is the trial
                // E component.
                for (int b = 0; b < nd; b++)
                    for (int a = 0; a < nd; a++)
                        elmat(nd * j + a, nd * k + b) += r[j] * shape(a) * shape(b);
            }
        }
    }
}

} // namespace ostrel::Core::WeakForms
