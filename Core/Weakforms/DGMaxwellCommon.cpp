/*
 * Holds the checks, face set-up and side-coupling kernel that the DG Maxwell integrators build on.
 * PAJumpSetupCommon validates the space, counts the faces and picks the rule, tables and sizes;
 * the sampling and mask helpers then produce data for the same faces, and PAJumpApplyDispatch3D
 * applies a 2 × 2 side operator point by point. What ties them together is the face position, the
 * index into FacesOfType, so the helpers that receive a face count check it against that list
 * before they write per-face data.
 */
#include "Core/Weakforms/DGMaxwellCommon.hpp"

#include "Core/Weakforms/DGMaxwellFaceKernels.hpp"
#include "Fem/fem/bilininteg_dg.hpp"
#include "Fem/fem/facequad.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/restriction.hpp"
#include "Fem/general/dofquad_limits.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::Core::WeakForms::dgmaxwell {

// The checks go from mesh to space to element. GetFE(0) is reached only once the mesh is known to
// have an element; an empty mesh still has its dimension, component count and collection checked.
const fem::FiniteElement* CheckHexL2Space(const fem::FiniteElementSpace& fes, const char* who,
                                          std::initializer_list<int> vdims) {
    const fem::Mesh& mesh = *fes.GetMesh();
    if (mesh.Dimension() != 3 || mesh.SpaceDimension() != 3)
        FEM_ABORT(who << ": Maxwell DG PA integrators require a 3D mesh; the mesh has dimension "
                      << mesh.Dimension() << " in a space of dimension " << mesh.SpaceDimension() << ".");
    for (int e = 0; e < mesh.GetNE(); e++) {
        const int g = mesh.GetElementGeometry(e);
        if (g != fem::Geometry::CUBE)
            FEM_ABORT(who << ": element " << e << " is a " << fem::Geometry::Name[g]
                          << "; only meshes of hexahedra are served.");
    }
    bool vdim_ok = false;
    for (int v : vdims)
        vdim_ok = vdim_ok || v == fes.GetVDim();
    if (!vdim_ok) {
        std::ostringstream expected;
        // The separator is empty only before the first count, so vdims {3, 6} reads "3 or 6".
        const char* sep = "";
        for (int v : vdims) {
            expected << sep << v;
            sep = " or ";
        }
        FEM_ABORT(who << ": the space has " << fes.GetVDim() << " components, expected " << expected.str()
                      << ".");
    }
    if (fes.FEColl()->GetContType() != fem::FiniteElementCollection::DISCONTINUOUS)
        FEM_ABORT(who << ": the space " << fes.FEColl()->Name() << " is not a discontinuous (L2) space.");
    if (mesh.GetNE() == 0) return nullptr;
    const fem::FiniteElement* fe = fes.GetFE(0);
    if (!dynamic_cast<const fem::TensorBasisElement*>(fe) || fe->GetMapType() != fem::FiniteElement::VALUE ||
        fe->GetRangeType() != fem::FiniteElement::SCALAR)
        FEM_ABORT(who << ": the space " << fes.FEColl()->Name()
                      << " does not have scalar tensor-product elements with point values.");
    // Elements are compared by address, so each must be the very object element 0 uses; the orders
    // only serve the message. The kernels apply one set of 1D tables to all faces and depend on
    // this.
    for (int e = 1; e < mesh.GetNE(); e++)
        if (fes.GetFE(e) != fe)
            FEM_ABORT(who << ": element " << e << " has another finite element than element 0 (order "
                          << fes.GetFE(e)->GetOrder() << " against " << fe->GetOrder() << ").");
    return fe;
}

// Both vectors hold just the batch's entities, not all of them. With 12·D1D² values per face and
// D1D = 3, a batch of 10 faces needs 108·10 = 1080 values in x and in y.
fem::pa::Batch CheckedBatch(const char* who, int total, long per_entity, const fem::Vector& x,
                            const fem::Vector& y) {
    const fem::pa::Batch b = fem::pa::BatchScope::Current(total);
    const long need = per_entity * b.count;
    FEM_VERIFY(b.first >= 0 && b.count >= 0 && b.first + b.count <= total && x.Size() == need &&
                   y.Size() == need,
               who << ": vectors of sizes " << x.Size() << " and " << y.Size() << " for entities " << b.first
                   << " to " << b.first + b.count << " of " << total << ", expected " << need << " values ("
                   << per_entity << " per entity)");
    return b;
}

// Rejects NaN as well as both infinities. Checking at sampling time lets the message name the
// entity, which would be lost once the value has been mixed into a product.
void CheckFinite(double v, const char* who, const char* what, const char* entity, int index) {
    if (!std::isfinite(v))
        FEM_ABORT(who << ": the " << what << " is " << v << " at a quadrature point of " << entity << " "
                      << index << "; expected a finite value.");
}

} // namespace ostrel::Core::WeakForms::dgmaxwell

// ---- face helpers ----------------------------------------------------------------------------------

namespace ostrel::Core::WeakForms::dgmaxwell {

// Indexing this list turns a face position into its mesh face number.
std::vector<int> FacesOfType(const fem::Mesh& mesh, fem::FaceType type) {
    return fem::pa_detail::FacesOfType(mesh, type);
}

// nf is written even when the result is null, so a caller can tell "no faces" from either. The
// other outputs are set only after the face counts have been found to agree.
const fem::IntegrationRule* PAJumpSetupCommon(const fem::FiniteElementSpace& fes, fem::FaceType type,
                                              fem::MemoryType mt, int& nf,
                                              const fem::FaceGeometricFactors*& geom,
                                              const fem::DofToQuad*& maps, int& D1D, int& Q1D, int geom_flags,
                                              const char* who, const fem::IntegrationRule* rule,
                                              std::initializer_list<int> vdims) {
    fem::Mesh* mesh = fes.GetMesh();
    FEM_VERIFY(mesh->Dimension() == 3, "Maxwell DG PA integrators require a 3D mesh.");
    CheckHexL2Space(fes, who, vdims);
    const std::vector<int> faces = FacesOfType(*mesh, type);
    nf = static_cast<int>(faces.size());
    if (nf == 0) return nullptr;
    // The typical trace element and the first face stand for all faces, which holds because
    // CheckHexL2Space has admitted only hexahedra with a single element.
    const fem::FiniteElement* trace = fes.GetTypicalTraceElement();
    const fem::Geometry::Type fg = mesh->GetFaceGeometry(faces[0]);
    const fem::IntegrationRule& ir =
        rule ? *rule
             : fem::DGTraceIntegrator::GetRule(fg, trace->GetOrder(),
                                               *mesh->GetFaceElementTransformations(faces[0]));
    // The face count of the rule's quadrature space is the count of the face order.
    const fem::FaceQuadratureSpace fqs(*mesh, ir, type);
    FEM_VERIFY(fqs.GetNumFaces() == nf, who << ": " << fqs.GetNumFaces() << " faces in the quadrature space, "
                                            << nf << " in the face order");
    geom = mesh->GetFaceGeometricFactors(ir, geom_flags, type, mt);
    // TENSOR tables are one-dimensional, so ndof and nqpt count per direction: a trace element of
    // order 2 gives D1D = 3.
    maps = &trace->GetDofToQuad(ir, fem::DofToQuad::TENSOR);
    D1D = maps->ndof;
    Q1D = maps->nqpt;
    return &ir;
}

void EvaluateBetaAtFaceQPoints(fem::Coefficient& beta, fem::Mesh* mesh, const fem::IntegrationRule& ir,
                               fem::FaceType type, int nf, int Q1D, fem::Vector& beta_q, const char* who) {
    // A constant is stored as a single value, without visiting faces, so readers of beta_q must
    // handle both sizes. The index −1 only fills the message, as no particular face is meant.
    if (auto* c = dynamic_cast<fem::ConstantCoefficient*>(&beta)) {
        CheckFinite(c->constant, who, "coefficient", "every face", -1);
        beta_q.SetSize(1);
        beta_q(0) = c->constant;
        return;
    }
    const std::vector<int> faces = FacesOfType(*mesh, type);
    const int f_ind = static_cast<int>(faces.size());
    FEM_VERIFY(f_ind == nf, "EvaluateBetaAtFaceQPoints: incorrect face count.");
    const int nq = Q1D * Q1D;
    // The stride nq used for storage must equal the rule's point count, or the values of
    // neighbouring faces would overlap or leave gaps.
    FEM_VERIFY(ir.GetNPoints() == nq, who << ": the face rule has " << ir.GetNPoints() << " points, expected "
                                          << Q1D << " × " << Q1D);
    beta_q.SetSize(nq * nf);
    fem::pa::ForEachFacePoint(
        *mesh, type, ir,
        [&](int fi, int q, const fem::IntegrationPoint&, fem::FaceElementTransformations& ftr) {
            const double b0 = beta.Eval(*ftr.Elem1, ftr.GetElement1IntPoint());
            // A boundary face has no second element (Elem2No is negative). Reusing b0 makes the
            // mean below equal to side 0's value: sides 2 and 4 give 3, a boundary value 2 gives
            // 2.
            const double b1 = ftr.Elem2No >= 0 ? beta.Eval(*ftr.Elem2, ftr.GetElement2IntPoint()) : b0;
            CheckFinite(b0, who, "coefficient", "face", faces[fi]);
            CheckFinite(b1, who, "coefficient", "face", faces[fi]);
            beta_q(q + nq * fi) = 0.5 * (b0 + b1);
        });
}

// The whole set is checked before the mask is resized, so a refused override leaves face_mask
// untouched.
void BuildFaceMask(const FaceCouplingOverride& ovr, const fem::Mesh* mesh, fem::FaceType type, int nf,
                   fem::Vector& face_mask) {
    FEM_VERIFY(ovr.faces != nullptr, "BuildFaceMask: the override carries no face set.");
    const int nfaces = mesh->GetNumFaces();
    int bad = nfaces;
    bool any_bad = false;
    for (int f : *ovr.faces)
        if (f < 0 || f >= nfaces) {
            // The set has no order, so the minimum is tracked to keep the message the same for
            // every iteration order: {40, −3} on a mesh of 30 faces names −3.
            if (!any_bad || f < bad) bad = f;
            any_bad = true;
        }
    if (any_bad)
        FEM_ABORT("BuildFaceMask: face "
                  << bad << " of the override's face set is not a face of the mesh (it has " << nfaces
                  << " faces).");
    const std::vector<int> faces = FacesOfType(*mesh, type);
    const int f_ind = static_cast<int>(faces.size());
    FEM_VERIFY(f_ind == nf, "BuildFaceMask: incorrect face count.");
    face_mask.SetSize(nf);
    // The set holds mesh face numbers while the mask is indexed by position, hence the step
    // through faces[k].
    for (int k = 0; k < nf; k++)
        face_mask(k) = ovr.faces->count(faces[k]) ? 1.0 : 0.0;
}

// Two binary searches, so the list must be ascending. For {0, 3, 4, 8} with first = 3 and count =
// 4 the bounds 3 and 7 give {1, 3}, the entries 3 and 4. Starting the second search at lo keeps
// the end from falling before the beginning; equal positions mean no entry in the batch.
std::pair<size_t, size_t> PositionsInBatch(const std::vector<int>& sorted, int first, int count) {
    const auto lo = std::lower_bound(sorted.begin(), sorted.end(), first);
    const auto hi = std::lower_bound(lo, sorted.end(), first + count);
    return {static_cast<size_t>(lo - sorted.begin()), static_cast<size_t>(hi - sorted.begin())};
}

namespace kernels {
// Arrays in the generic kernels have a size fixed at compile time, so large sizes have to be
// refused before any loop runs.
void CheckLimits(int D1D, int Q1D) {
    FEM_VERIFY(D1D <= fem::DeviceDofQuadLimits::Get().MAX_D1D, "");
    FEM_VERIFY(Q1D <= fem::DeviceDofQuadLimits::Get().MAX_Q1D, "");
}
} // namespace kernels

namespace {

// For each face both traces are interpolated to the points, combined with the side operator there
// and tested back onto each side. A template size of 0 means that the size comes from d1d or q1d
// at run time.
template <int T_D1D, int T_Q1D, int T_NBZ, bool T_TRANSPOSE>
void PAJumpApply3D(int nf, const double* B, const double* Bt, const double* face_op, const double* x,
                   double* y, int d1d, int q1d) {
    static_assert(T_NBZ >= 1);
    const int D = T_D1D ? T_D1D : d1d, Q = T_Q1D ? T_Q1D : q1d;
    kernels::CheckLimits(D, Q);
    constexpr int MQ = T_Q1D ? T_Q1D : kernels::kMax1D;
    const int nd = D * D, nq = Q * Q;
    for (int f = 0; f < nf; f++) {
        // Both interpolated traces are kept because each receiving side needs both; this takes two
        // interpolations per face instead of four.
        double Xq[2][MQ * MQ], Yq[MQ * MQ];
        for (int t = 0; t < 2; t++)
            kernels::FaceInterp<T_D1D, T_Q1D>(B, x + static_cast<size_t>(nd) * (t + 2 * f), Xq[t], D, Q);
        const double* Df = face_op + static_cast<size_t>(4) * nq * f;
        for (int s = 0; s < 2; s++) {
            // D_st at Df[q + nq·(s + 2t)]; the transpose reads D_ts.
            const double* D0 = Df + nq * (T_TRANSPOSE ? 2 * s : s);
            // The four blocks lie in the order D_00, D_10, D_01, D_11. For s = 1 the plain product
            // reads blocks 1 and 3, the transposed one blocks 2 and 3.
            const double* D1 = Df + nq * (T_TRANSPOSE ? 1 + 2 * s : s + 2);
            for (int q = 0; q < nq; q++)
                Yq[q] = D0[q] * Xq[0][q] + D1[q] * Xq[1][q];
            // Adds to y, so the caller must zero it first if it wants the bare product.
            kernels::FaceTestAdd<T_D1D, T_Q1D>(Bt, Yq, y + static_cast<size_t>(nd) * (s + 2 * f), D, Q);
        }
    }
}

} // namespace

template <bool T_TRANSPOSE>
void PAJumpApplyDispatch3D(int nf, const fem::Array<double>& B, const fem::Array<double>& Bt,
                           const double* face_op, const fem::Vector& x, fem::Vector& y, int D1D, int Q1D,
                           bool generic) {
    const double *b = B.GetData(), *bt = Bt.GetData(), *xd = x.GetData();
    double* yd = y.GetData();
    // D1D goes into the high byte and Q1D into the low one, so (3, 4) becomes 0x304. Forcing the
    // generic member sets the key to 0, which matches no case and ends in the default.
    const int key = generic ? 0 : (D1D << 8) | Q1D;
    switch (key) {
    case 0x202:
        return PAJumpApply3D<2, 2, 8, T_TRANSPOSE>(nf, b, bt, face_op, xd, yd, D1D, Q1D);
    case 0x203:
        return PAJumpApply3D<2, 3, 8, T_TRANSPOSE>(nf, b, bt, face_op, xd, yd, D1D, Q1D);
    case 0x303:
        return PAJumpApply3D<3, 3, 8, T_TRANSPOSE>(nf, b, bt, face_op, xd, yd, D1D, Q1D);
    case 0x304:
        return PAJumpApply3D<3, 4, 8, T_TRANSPOSE>(nf, b, bt, face_op, xd, yd, D1D, Q1D);
    case 0x404:
        return PAJumpApply3D<4, 4, 8, T_TRANSPOSE>(nf, b, bt, face_op, xd, yd, D1D, Q1D);
    case 0x405:
        return PAJumpApply3D<4, 5, 8, T_TRANSPOSE>(nf, b, bt, face_op, xd, yd, D1D, Q1D);
    case 0x505:
        return PAJumpApply3D<5, 5, 8, T_TRANSPOSE>(nf, b, bt, face_op, xd, yd, D1D, Q1D);
    case 0x506:
        return PAJumpApply3D<5, 6, 8, T_TRANSPOSE>(nf, b, bt, face_op, xd, yd, D1D, Q1D);
    default:
        return PAJumpApply3D<0, 0, 1, T_TRANSPOSE>(nf, b, bt, face_op, xd, yd, D1D, Q1D);
    }
}

// The template body is visible only in this source file, so both variants are instantiated here
// for other sources to link against.
template void PAJumpApplyDispatch3D<false>(int, const fem::Array<double>&, const fem::Array<double>&,
                                           const double*, const fem::Vector&, fem::Vector&, int, int, bool);
template void PAJumpApplyDispatch3D<true>(int, const fem::Array<double>&, const fem::Array<double>&,
                                          const double*, const fem::Vector&, fem::Vector&, int, int, bool);

} // namespace ostrel::Core::WeakForms::dgmaxwell

namespace ostrel::Core::WeakForms::dgmaxwell {

// Face sets hold mesh face numbers, so a boundary element's number has to be translated before any
// lookup; otherwise ElementNo already is the face number.
int FaceNumber(const fem::FaceElementTransformations& Trans) {
    if (Trans.ElementType == fem::ElementTransformation::BDR_FACE && Trans.mesh)
        return Trans.mesh->GetBdrElementFaceIndex(Trans.ElementNo);
    return Trans.ElementNo;
}

// The caller must have set the integration point on Trans, since the Jacobian is taken there.
// CalcOrtho returns a normal whose length is the local area factor, so (0, 0, 4) becomes (0, 0,
// 1); the face must have non-zero area at the point.
void UnitNormal(fem::FaceElementTransformations& Trans, double n[3]) {
    fem::Vector nor(3);
    fem::CalcOrtho(Trans.Jacobian(), nor);
    const double len = nor.Norml2();
    for (int k = 0; k < 3; k++)
        n[k] = nor(k) / len;
}

} // namespace ostrel::Core::WeakForms::dgmaxwell
