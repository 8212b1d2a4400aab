/*
 * Applies the absorbing boundary flux in two ways that share AbsorbingPoint: matrix-free, and as a
 * dense face matrix. For the matrix-free path AssemblePABoundaryFaces must run first; it samples
 * normals, coefficients and weights into pa_data_ and lists the covered faces, and AddMultPA then
 * works on the listed faces of the current batch. AssembleFaceMatrix needs no set-up and evaluates
 * the coefficients itself. Both pick the region by mesh face number through findRegion.
 */
#include "Core/Weakforms/DGMaxwellAbsorbingBoundaryIntegrator.hpp"

#include "Core/Weakforms/DGMaxwellFaceKernels.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <utility>

namespace ostrel::Core::WeakForms {

namespace {

constexpr const char* kAbc = "DGMaxwellAbsorbingBoundaryIntegrator";

// R = ½·w·(E rows −n × H − sY·Eₜ, H rows n × E − sZ·Hₜ) at one point; W holds ½·w.
inline void AbsorbingPoint(const double n[3], double sY, double sZ, double W, const double u[6],
                           double r[6]) {
    const double *E = u, *H = u + 3;
    const double nE = n[0] * E[0] + n[1] * E[1] + n[2] * E[2];
    const double nH = n[0] * H[0] + n[1] * H[1] + n[2] * H[2];
    for (int k = 0; k < 3; k++) {
        // Cyclic indices give the cross product: k = 0 has k1 = 1 and k2 = 2, hence n[1]·H[2] −
        // n[2]·H[1].
        const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
        // Subtracting n·(n·E) leaves the tangential part: n = (0, 0, 1) and E = (1, 2, 3) give nE
        // = 3 and Eₜ = (1, 2, 0).
        r[k] = W * (-(n[k1] * H[k2] - n[k2] * H[k1]) - sY * (E[k] - n[k] * nE));
        r[3 + k] = W * ((n[k1] * E[k2] - n[k2] * E[k1]) - sZ * (H[k] - n[k] * nH));
    }
}

} // namespace

DGMaxwellAbsorbingBoundaryIntegrator::DGMaxwellAbsorbingBoundaryIntegrator(std::vector<Region> regions,
                                                                           double scale)
    : regions_(std::move(regions)), scale_(scale) {
    // The scale belongs to no face, so the index 0 only fills the message.
    dgmaxwell::CheckFinite(scale_, kAbc, "scale", "the integrator", 0);
    for (size_t k = 0; k < regions_.size(); k++)
        if (!regions_[k].admittance || !regions_[k].impedance)
            FEM_ABORT(kAbc << ": region " << k << " has no admittance or no impedance.");
}

const DGMaxwellAbsorbingBoundaryIntegrator::Region*
DGMaxwellAbsorbingBoundaryIntegrator::findRegion(int face) const {
    // List order decides between overlapping regions; a region without a face set hides all
    // regions after it.
    for (const Region& r : regions_)
        if (!r.faces || r.faces->count(face)) return &r;
    return nullptr;
}

void DGMaxwellAbsorbingBoundaryIntegrator::AssemblePABoundaryFaces(const fem::FiniteElementSpace& fes) {
    const fem::FaceGeometricFactors* geom = nullptr;
    const fem::IntegrationRule* ir = dgmaxwell::PAJumpSetupCommon(
        fes, fem::FaceType::Boundary, fem::MemoryType::DEFAULT, nf_, geom, maps_, D1D_, Q1D_,
        fem::FaceGeometricFactors::DETERMINANTS | fem::FaceGeometricFactors::NORMALS, kAbc, IntRule);
    // Cleared before the early return, so that assembling again on a space without boundary faces
    // leaves AddMultPA nothing to do.
    active_faces_.clear();
    if (!ir) return;
    dgmaxwell::kernels::CheckLimits(D1D_, Q1D_);
    fem::Mesh& mesh = *fes.GetMesh();
    const std::vector<int> faces = dgmaxwell::FacesOfType(mesh, fem::FaceType::Boundary);
    const int f_ind = static_cast<int>(faces.size());
    FEM_VERIFY(f_ind == nf_, "DGMaxwellAbsorbingBoundaryIntegrator: incorrect boundary face count.");
    const int nq = Q1D_ * Q1D_;
    pa_data_.SetSize(6 * nq * nf_);
    pa_data_ = 0.0;
    fem::pa::ForEachFacePoint(
        mesh, fem::FaceType::Boundary, *ir,
        [&](int fi, int q, const fem::IntegrationPoint& ip, fem::FaceElementTransformations& ftr) {
            const Region* r = findRegion(faces[fi]);
            if (!r) return;
            // Comparing with the last entry lists a face once although it has nq points. This
            // relies on the points of a face arriving together and on ascending faces, the order
            // PositionsInBatch needs.
            if (active_faces_.empty() || active_faces_.back() != fi) active_faces_.push_back(fi);
            double n[3];
            dgmaxwell::UnitNormal(ftr, n);
            const double Y = r->admittance->Eval(*ftr.Elem1, ftr.GetElement1IntPoint());
            const double Z = r->impedance->Eval(*ftr.Elem1, ftr.GetElement1IntPoint());
            dgmaxwell::CheckFinite(Y, kAbc, "admittance", "face", faces[fi]);
            dgmaxwell::CheckFinite(Z, kAbc, "impedance", "face", faces[fi]);
            // Each face owns six blocks of nq values. With Q1D = 3, nq is 9 and face 2 starts at
            // 6·9·2 = 108, so its sY at point 4 is entry 108 + 4 + 27 = 139.
            double* P = pa_data_.GetData() + static_cast<size_t>(6) * nq * fi;
            for (int c = 0; c < 3; c++)
                P[q + c * nq] = n[c];
            // The scale is folded in here, so a product never needs scale_ or the coefficients
            // again.
            P[q + 3 * nq] = scale_ * Y;
            P[q + 4 * nq] = scale_ * Z;
            P[q + 5 * nq] = 0.5 * ip.weight * ftr.Weight();
        });
}

void DGMaxwellAbsorbingBoundaryIntegrator::AddMultPA(const fem::Vector& x, fem::Vector& y) const {
    if (active_faces_.empty() || !maps_) return;
    // The 12 stands for six components on two sides: the vectors carry both sides although only
    // side 0 is used.
    const fem::pa::Batch b = dgmaxwell::CheckedBatch("DGMaxwellAbsorbingBoundaryIntegrator::AddMultPA", nf_,
                                                     12L * D1D_ * D1D_, x, y);
    // Positions count over all boundary faces, while x and y start at the batch's first face. With
    // active faces {2, 5, 9} and a batch of 4 faces from 4, lo = 1 and hi = 2, and local becomes
    // {5 − 4} = {1}.
    const auto [lo, hi] = dgmaxwell::PositionsInBatch(active_faces_, b.first, b.count);
    if (lo == hi) return;
    std::vector<int> local(active_faces_.begin() + lo, active_faces_.begin() + hi);
    for (int& f : local)
        f -= b.first;
    const int nq = Q1D_ * Q1D_;
    // Moved to the batch's first face, so that the batch-relative f indexes it as it does x and y.
    const double* pa = pa_data_.GetData() + static_cast<size_t>(6) * nq * b.first;
    dgmaxwell::kernels::Side0Apply(local.data(), local.size(), maps_->B.GetData(), maps_->Bt.GetData(), D1D_,
                                   Q1D_, 6, x.GetData(), y.GetData(),
                                   [&](int f, int q, const double* u, double* r) {
                                       const double* P = pa + static_cast<size_t>(6) * nq * f;
                                       const double n[3] = {P[q], P[q + nq], P[q + 2 * nq]};
                                       AbsorbingPoint(n, P[q + 3 * nq], P[q + 4 * nq], P[q + 5 * nq], u, r);
                                   });
}

void DGMaxwellAbsorbingBoundaryIntegrator::AddMultTransposePA(const fem::Vector&, fem::Vector&) const {
    FEM_ABORT(kAbc << "::AddMultTransposePA is not implemented (only Mult is used).");
}

// The matrix covers element 1 alone. It is sized and zeroed before the region lookup, so a face
// outside the regions yields a valid zero matrix.
void DGMaxwellAbsorbingBoundaryIntegrator::AssembleFaceMatrix(const fem::FiniteElement& el1,
                                                              const fem::FiniteElement&,
                                                              fem::FaceElementTransformations& Trans,
                                                              fem::DenseMatrix& elmat) {
    const int nd = el1.GetDof();
    elmat.SetSize(6 * nd, 6 * nd);
    elmat = 0.0;
    const int face = dgmaxwell::FaceNumber(Trans);
    const Region* r = findRegion(face);
    if (!r) return;
    FEM_VERIFY(Trans.Elem1 != nullptr,
               kAbc << ": face " << face << " comes without its element transformation");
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
        const double Y = r->admittance->Eval(*Trans.Elem1, Trans.GetElement1IntPoint());
        const double Z = r->impedance->Eval(*Trans.Elem1, Trans.GetElement1IntPoint());
        dgmaxwell::CheckFinite(Y, kAbc, "admittance", "face", face);
        dgmaxwell::CheckFinite(Z, kAbc, "impedance", "face", face);
        // Columns: the point operator on a unit value of component k.
        double A[6][6];
        // The point operator is linear, so its results on the six unit vectors are the columns of
        // its matrix A.
        for (int k = 0; k < 6; k++) {
            double u[6] = {0, 0, 0, 0, 0, 0}, res[6];
            u[k] = 1.0;
            // The quadrature weight and the ½ go into A here, so the accumulation below must not
            // apply them again.
            AbsorbingPoint(n, scale_ * Y, scale_ * Z, 0.5 * ip.weight * Trans.Weight(), u, res);
            for (int j = 0; j < 6; j++)
                A[j][k] = res[j];
        }
        for (int j = 0; j < 6; j++)
            for (int k = 0; k < 6; k++) {
                // Many entries vanish: for n = (0, 0, 1) the Ex row couples at most to Ex and Hy,
                // columns 0 and 4.
                if (A[j][k] == 0.0) continue;
                // Dofs are grouped by component: dof a of component j sits in row nd·j + a.
                for (int b = 0; b < nd; b++)
                    for (int a = 0; a < nd; a++)
                        elmat(nd * j + a, nd * k + b) += A[j][k] * shape(a) * shape(b);
            }
    }
}

} // namespace ostrel::Core::WeakForms
