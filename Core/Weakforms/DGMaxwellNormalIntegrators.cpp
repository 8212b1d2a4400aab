/*
 * Builds and applies face terms for one scalar field on the two sides of a mesh face, scaled by a
 * factor made from the unit normal. SetupPA folds the coefficient, quadrature weight, normal
 * weight, mask and side weights into a 2 × 2 block per quadrature point. The AddMult methods then
 * apply these blocks to one batch of faces at a time; before a set-up they return and leave y as
 * it was. AssembleFaceMatrix evaluates the same term directly from the face transformation and
 * needs no set-up. The derived classes supply the normal weight and say whether it flips sign on
 * side 1.
 */
#include "Core/Weakforms/DGMaxwellNormalIntegrators.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace ostrel::Core::WeakForms::detail {

namespace {

// Runs in the constructors' initializer lists, so a bad direction throws before the object exists
// and normalWeight can index its three-entry normal without a check.
int CheckedDirection(int dir, const char* name) {
    if (dir < 0 || dir > 2)
        throw std::invalid_argument(std::string("Invalid dimension specification for ") + name + ": " +
                                    std::to_string(dir) + " (expected 0, 1 or 2)");
    return dir;
}

} // namespace

DGMaxwellNormalWeightedFaceIntegrator::DGMaxwellNormalWeightedFaceIntegrator(
    fem::Coefficient& b, std::shared_ptr<const dgmaxwell::FaceCouplingOverride> ovr, bool odd,
    const char* who)
    : beta(&b), coupling_override(std::move(ovr)), odd_(odd), who_(who) {
    // AssembleFaceMatrix dereferences the set pointer without testing it, hence the abort on null.
    // An empty set is accepted and makes every face matrix zero.
    if (coupling_override && !coupling_override->faces)
        FEM_ABORT(who_ << ": the face coupling override carries no face set.");
    if (coupling_override)
        for (double w : {coupling_override->self_weight, coupling_override->neighbor_weight})
            dgmaxwell::CheckFinite(w, who_, "side weight", "the override", 0);
}

// Interior and boundary set-up write the same members, so the integrator serves the face type that
// was set up last.
void DGMaxwellNormalWeightedFaceIntegrator::SetupPA(const fem::FiniteElementSpace& fes, fem::FaceType type) {
    const int flags = fem::FaceGeometricFactors::DETERMINANTS | fem::FaceGeometricFactors::NORMALS;
    const fem::IntegrationRule* ir = dgmaxwell::PAJumpSetupCommon(
        fes, type, fem::MemoryType::DEFAULT, nf, geom, maps, D1D, Q1D, flags, who_, IntRule, {1});
    if (!ir) return;
    fem::Mesh* mesh = fes.GetMesh();
    fem::Vector beta_q, mask(nf);
    dgmaxwell::EvaluateBetaAtFaceQPoints(*beta, mesh, *ir, type, nf, Q1D, beta_q, who_);
    // Each side reads its own trace with ws and the opposite one with wn, so the defaults give the
    // jump u_s − u_s̄.
    double ws = 1.0, wn = -1.0;
    if (coupling_override) {
        ws = coupling_override->self_weight;
        wn = coupling_override->neighbor_weight;
        dgmaxwell::BuildFaceMask(*coupling_override, mesh, type, nf, mask);
    } else {
        mask = 1.0;
    }
    const int nq = Q1D * Q1D;
    pa_data.SetSize(4 * nq * nf);
    const double *N = geom->normal.GetData(), *detJ = geom->detJ.GetData();
    for (int p = 0; p < nq * nf; p++) {
        const int q = p % nq, f = p / nq;
        const double n[3] = {N[q + nq * (0 + 3 * f)], N[q + nq * (1 + 3 * f)], N[q + nq * (2 + 3 * f)]};
        // A size of 1 means one value for all points; otherwise beta_q is indexed by the running
        // point p = q + nq·f.
        const double b = beta_q.Size() == 1 ? beta_q(0) : beta_q(p);
        const double G = b * ir->IntPoint(q).weight * 0.5 * normalWeight(n) * detJ[p] * mask(f);
        // Blocks are stored with the point index fastest. With Q1D = 3, point 4 of face 2 starts
        // at 36·2 + 4 = 76; its (1, 0) entry is at 85 and its (0, 1) entry at 94.
        double* D = pa_data.GetData() + static_cast<size_t>(4) * nq * f + q;
        D[0] = ws * G;                         // (0, 0)
        D[nq * 2] = wn * G;                    // (0, 1)
        // For an odd weight side 1 sees the opposite normal, so its whole row is negated. With
        // weights 1 and −1 the rows become (1, −1) and (1, −1): both sides receive G·(u₀ − u₁). An
        // even weight gives (1, −1) and (−1, 1).
        D[nq * 1] = odd_ ? -(wn * G) : wn * G; // (1, 0)
        D[nq * 3] = odd_ ? -(ws * G) : ws * G; // (1, 1)
    }
}

void DGMaxwellNormalWeightedFaceIntegrator::AssemblePAInteriorFaces(const fem::FiniteElementSpace& fes) {
    SetupPA(fes, fem::FaceType::Interior);
}

void DGMaxwellNormalWeightedFaceIntegrator::AssemblePABoundaryFaces(const fem::FiniteElementSpace& fes) {
    SetupPA(fes, fem::FaceType::Boundary);
}

void DGMaxwellNormalWeightedFaceIntegrator::AddMultPA(const fem::Vector& x, fem::Vector& y) const {
    if (nf == 0 || !maps) return;
    // Two sides of D1D² values per face are expected. The batch's first face offsets pa_data
    // below, but not x and y, which are passed from their start.
    const fem::pa::Batch b = dgmaxwell::CheckedBatch(who_, nf, 2L * D1D * D1D, x, y);
    if (b.count == 0) return;
    dgmaxwell::PAJumpApplyDispatch3D<false>(b.count, maps->B, maps->Bt,
                                            pa_data.GetData() + static_cast<size_t>(4) * Q1D * Q1D * b.first,
                                            x, y, D1D, Q1D);
}

void DGMaxwellNormalWeightedFaceIntegrator::AddMultTransposePA(const fem::Vector& x, fem::Vector& y) const {
    // For an even weight the side block is [ws wn; wn ws], which equals its own transpose whatever
    // the weights are.
    if (!odd_) return AddMultPA(x, y);
    if (nf == 0 || !maps) return;
    const fem::pa::Batch b = dgmaxwell::CheckedBatch(who_, nf, 2L * D1D * D1D, x, y);
    if (b.count == 0) return;
    dgmaxwell::PAJumpApplyDispatch3D<true>(b.count, maps->B, maps->Bt,
                                           pa_data.GetData() + static_cast<size_t>(4) * Q1D * Q1D * b.first,
                                           x, y, D1D, Q1D);
}

void DGMaxwellNormalWeightedFaceIntegrator::AssembleFaceMatrix(const fem::FiniteElement& el1,
                                                               const fem::FiniteElement& el2,
                                                               fem::FaceElementTransformations& Trans,
                                                               fem::DenseMatrix& elmat) {
    const bool two = Trans.Elem2No >= 0;
    const int nd0 = el1.GetDof(), nd1 = two ? el2.GetDof() : 0;
    shape1.SetSize(nd0);
    shape2.SetSize(nd1);
    elmat.SetSize(nd0 + nd1, nd0 + nd1);
    // Zeroed before the override test, so a face outside the set returns a correctly sized zero
    // matrix.
    elmat = 0.0;
    const int face = dgmaxwell::FaceNumber(Trans);
    double ws = 1.0, wn = -1.0;
    if (coupling_override) {
        if (!coupling_override->faces->count(face)) return;
        ws = coupling_override->self_weight;
        wn = coupling_override->neighbor_weight;
    }
    FEM_VERIFY(Trans.Elem1 != nullptr && (!two || Trans.Elem2 != nullptr),
               who_ << ": face " << face << " comes without its element transformations");
    // For OrderW values 2 and 3 and element orders 1 and 2 this gives 2 + 2·2 = 6. An IntRule set
    // on the integrator takes precedence over this order.
    int order = two ? std::min(Trans.Elem1->OrderW(), Trans.Elem2->OrderW()) +
                          2 * std::max(el1.GetOrder(), el2.GetOrder())
                    : Trans.Elem1->OrderW() + 2 * el1.GetOrder();
    if (el1.Space() == fem::FunctionSpace::Pk) order++;
    const fem::IntegrationRule& ir = IntRule ? *IntRule : fem::IntRules.Get(Trans.GetGeometryType(), order);
    // Side blocks (receiving side, read side) as on the matrix-free path.
    const double blk[2][2] = {{ws, wn}, {odd_ ? -wn : wn, odd_ ? -ws : ws}};
    const fem::Vector* sh[2] = {&shape1, &shape2};
    const int off[2] = {0, nd0}, nd[2] = {nd0, nd1};
    for (int p = 0; p < ir.GetNPoints(); p++) {
        const fem::IntegrationPoint& ip = ir.IntPoint(p);
        Trans.SetAllIntPoints(&ip);
        double n[3];
        dgmaxwell::UnitNormal(Trans, n);
        const double b0 = beta->Eval(*Trans.Elem1, Trans.GetElement1IntPoint());
        const double b1 = two ? beta->Eval(*Trans.Elem2, Trans.GetElement2IntPoint()) : b0;
        dgmaxwell::CheckFinite(b0, who_, "coefficient", "face", face);
        dgmaxwell::CheckFinite(b1, who_, "coefficient", "face", face);
        // The first 0.5 averages the coefficient over the two sides, the second is the ½ of the
        // weak form. On a boundary face b1 = b0, so the average is b0 itself.
        const double t = (b0 + b1) * 0.5 * normalWeight(n) * ip.weight * 0.5 * Trans.Weight();
        // Skips the shape evaluation where the normal weight vanishes, as on faces aligned with an
        // axis. The finiteness checks come earlier, so a bad coefficient is still reported there.
        if (t == 0.0) continue;
        el1.CalcShape(Trans.GetElement1IntPoint(), shape1);
        if (two) el2.CalcShape(Trans.GetElement2IntPoint(), shape2);
        for (int l = 0; l < (two ? 2 : 1); l++)
            for (int m = 0; m < (two ? 2 : 1); m++) {
                // On a boundary face side 0's trace couples with itself alone.
                const double c = t * blk[l][m];
                // Rows belong to the receiving side l and columns to the read side m; side 1
                // starts at nd0 in both.
                for (int j = 0; j < nd[m]; j++)
                    for (int i = 0; i < nd[l]; i++)
                        elmat(off[l] + i, off[m] + j) += c * (*sh[l])(i) * (*sh[m])(j);
            }
    }
}

DGMaxwellZeroNormalIntegrator::DGMaxwellZeroNormalIntegrator(
    fem::Coefficient& b, std::shared_ptr<const dgmaxwell::FaceCouplingOverride> ovr)
    : DGMaxwellNormalWeightedFaceIntegrator(b, std::move(ovr), false, "DGMaxwellZeroNormalIntegrator") {}

// The base is constructed before unit_coefficient, so its constructor may only keep the address;
// the coefficient is first evaluated during set-up or face assembly.
DGMaxwellOneNormalIntegrator::DGMaxwellOneNormalIntegrator(int dir)
    : DGMaxwellNormalWeightedFaceIntegrator(unit_coefficient, nullptr, true, "DGMaxwellOneNormalIntegrator"),
      dir_(CheckedDirection(dir, "dir_")) {}

DGMaxwellOneNormalIntegrator::DGMaxwellOneNormalIntegrator(
    fem::Coefficient& b, int dir, std::shared_ptr<const dgmaxwell::FaceCouplingOverride> ovr)
    : DGMaxwellNormalWeightedFaceIntegrator(b, std::move(ovr), true, "DGMaxwellOneNormalIntegrator"),
      dir_(CheckedDirection(dir, "dir_")) {}

DGMaxwellTwoNormalIntegrator::DGMaxwellTwoNormalIntegrator(
    fem::Coefficient& b, int dir0, int dir1, std::shared_ptr<const dgmaxwell::FaceCouplingOverride> ovr)
    : DGMaxwellNormalWeightedFaceIntegrator(b, std::move(ovr), false, "DGMaxwellTwoNormalIntegrator"),
      dir0_(CheckedDirection(dir0, "dir0_")), dir1_(CheckedDirection(dir1, "dir1_")) {}

} // namespace ostrel::Core::WeakForms::detail
