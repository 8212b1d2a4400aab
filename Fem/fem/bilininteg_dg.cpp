// Face and transport integrators. The face routines build, at every face point, two vectors over
// [element-1 dofs | element-2 dofs]: the jump of each basis function and its share of the average
// (of the value or of the normal flux); the face matrix is then a sum of their outer products.
#include "Fem/fem/bilininteg_dg.hpp"

#include "Fem/general/error.hpp"

#include <algorithm>
#include <cmath>

namespace fem {

namespace dg_detail {

// The result is deliberately not a unit vector. On edges and faces CalcOrtho returns a normal
// whose length is the face area element, so callers get direction and surface measure in one
// vector and must not multiply by the area again where nor enters linearly.
void CalcFaceNormal(FaceElementTransformations& Trans, Vector& nor) {
    if (Trans.GetDimension() == 0) {
        // A point face: the reference normal of the segment end, turned by the direction of
        // element 1's map so that it points out of element 1 in physical space.
        FEM_VERIFY(Trans.Elem1 != nullptr, "face " << Trans.ElementNo << ": element 1 was not requested");
        const double x = Trans.GetElement1IntPoint().x;
        const double dir = Trans.Elem1->Jacobian()(0, 0) >= 0.0 ? 1.0 : -1.0;
        nor.SetSize(1);
        // Maps the end x = 0 to -1 and x = 1 to +1, then flips with the map's direction. For a
        // segment running towards smaller coordinates, the end x = 1 gives (2 - 1) * -1 = -1,
        // which still points out of element 1.
        nor(0) = (2.0 * x - 1.0) * dir;
        return;
    }
    nor.SetSize(Trans.GetSpaceDim());
    CalcOrtho(Trans.Jacobian(), nor);
}

} // namespace dg_detail

namespace {

// Whether a face is interior is decided by the callers from Elem2No, so a face can have a
// neighbour and still lack Elem2 if the transformation was requested without it. This stops such a
// face before Elem2 is dereferenced.
void CheckFaceTransformation(const FaceElementTransformations& Trans, bool interior, const char* who) {
    FEM_VERIFY(Trans.Elem1 != nullptr && (!interior || Trans.Elem2 != nullptr),
               who << ": face " << Trans.ElementNo << " lacks its element transformations (mask "
                   << Trans.GetConfigurationMask() << ", Elem2No " << Trans.Elem2No << ")");
}

} // namespace

// ---- DGDiffusionIntegrator ----------------------------------------------------------------------------

void DGDiffusionIntegrator::AssembleFaceMatrix(const FiniteElement& el1, const FiniteElement& el2,
                                               FaceElementTransformations& Trans, DenseMatrix& elmat) {
    const bool interior = Trans.Elem2No >= 0;
    CheckFaceTransformation(Trans, interior, "DGDiffusionIntegrator");
    const int nd1 = el1.GetDof();
    const int nd2 = interior ? el2.GetDof() : 0;
    const int nd = nd1 + nd2;
    elmat.SetSize(nd, nd);
    elmat = 0.0;

    const IntegrationRule* ir = IntRule;
    if (!ir) {
        // The order covers products of two shape functions of the richer side: orders 2 and 3 give
        // 6, and a boundary face of an order 2 element gives 4. el2 must not be read on a boundary
        // face.
        const int order = interior ? 2 * std::max(el1.GetOrder(), el2.GetOrder()) : 2 * el1.GetOrder();
        ir = &IntRules.Get(Trans.GetGeometryType(), order);
    }

    // Share of each side in an average: boundary faces take side 1 alone.
    const double a = interior ? 0.5 : 1.0;
    Vector nor, shape1(nd1), shape2(nd2), dn1(nd1), dn2(nd2);
    Vector jump(nd), flux(nd); // jump of each basis function; its share of {Q∇φ·nor}
    DenseMatrix dshape1, dshape2;
    for (int q = 0; q < ir->GetNPoints(); q++) {
        const IntegrationPoint& ip = ir->IntPoint(q);
        // Sets the face point and the matching points in both elements. It has to come before the
        // normal, the shape functions and the coefficient, which are all evaluated at these stored
        // points.
        Trans.SetAllIntPoints(&ip);
        dg_detail::CalcFaceNormal(Trans, nor);
        const double area = nor.Norml2(); // face area element

        ElementTransformation& T1 = *Trans.Elem1;
        el1.CalcPhysShape(T1, shape1);
        el1.CalcPhysDShape(T1, dshape1);
        dshape1.Mult(nor, dn1);
        const double q1 = Q ? Q->Eval(T1, Trans.GetElement1IntPoint()) : 1.0;
        // area / |Weight| acts as an inverse length normal to the face. In 1D the area is 1 and
        // the weight is the cell length, so cells of length 0.1 and 0.2 with Q = 1 give 0.5 * 10 +
        // 0.5 * 5 = 7.5. The absolute value keeps the term positive on inverted elements.
        double penalty = a * q1 * area / std::abs(T1.Weight()); // {Q h⁻¹}
        for (int i = 0; i < nd1; i++) {
            jump(i) = shape1(i);
            // Q stays inside the average and is taken per side, so a coefficient that is
            // discontinuous across the face contributes its own value from each element.
            flux(i) = a * q1 * dn1(i);
        }
        if (interior) {
            ElementTransformation& T2 = *Trans.Elem2;
            el2.CalcPhysShape(T2, shape2);
            el2.CalcPhysDShape(T2, dshape2);
            dshape2.Mult(nor, dn2);
            const double q2 = Q ? Q->Eval(T2, Trans.GetElement2IntPoint()) : 1.0;
            penalty += a * q2 * area / std::abs(T2.Weight());
            for (int i = 0; i < nd2; i++) {
                // Only the jump changes sign on side 2. The flux share keeps its sign because both
                // gradients are projected on the same normal, the one pointing out of element 1.
                jump(nd1 + i) = -shape2(i);
                flux(nd1 + i) = a * q2 * dn2(i);
            }
        }
        // flux carries the area element already (nor is not normalised), so the face weight of
        // the flux terms is ip.weight alone.
        AddMult_a_VWt(-ip.weight, jump, flux, elmat);
        // This is the transpose of the consistency term above, scaled by sigma, so sigma = -1
        // makes the whole face matrix symmetric.
        if (sigma != 0.0) AddMult_a_VWt(sigma * ip.weight, flux, jump, elmat);
        // The area appears twice on purpose: the one inside penalty belongs to the inverse length,
        // this one is the surface measure, which jump, unlike flux, does not carry.
        if (kappa != 0.0) AddMult_a_VVt(kappa * penalty * ip.weight * area, jump, elmat);
    }
}

// ---- ConvectionIntegrator -----------------------------------------------------------------------------

int ConvectionIntegrator::GetDefaultOrder(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                          const ElementTransformation& Trans) {
    // Adds up the degrees of the trial gradient, the element map and the test function. The
    // velocity's degree is not counted, so a strongly varying velocity may call for a rule set
    // with SetIntRule.
    return Trans.OrderGrad(&trial_fe) + Trans.Order() + test_fe.GetOrder();
}

void ConvectionIntegrator::AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                                                 DenseMatrix& elmat) {
    AssembleElementMatrix2(el, el, Trans, elmat);
}

void ConvectionIntegrator::AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                                  ElementTransformation& Trans, DenseMatrix& elmat) {
    const int nt = trial_fe.GetDof();
    const int nv = test_fe.GetDof();
    const int sdim = Trans.GetSpaceDim();
    // The velocity is multiplied into the physical gradients below, which have one column per
    // space dimension, so the sizes must agree even for a surface element embedded in a higher
    // dimension.
    FEM_VERIFY(Q->GetVDim() == sdim, "ConvectionIntegrator: the velocity has "
                                         << Q->GetVDim() << " components, expected the space dimension "
                                         << sdim);
    elmat.SetSize(nv, nt);
    elmat = 0.0;
    const IntegrationRule* ir = IntRule;
    if (!ir) ir = &IntRules.Get(Trans.GetGeometryType(), GetDefaultOrder(trial_fe, test_fe, Trans));

    DenseMatrix dshape;
    Vector shape(nv), beta, bgrad(nt);
    for (int q = 0; q < ir->GetNPoints(); q++) {
        const IntegrationPoint& ip = ir->IntPoint(q);
        Trans.SetIntPoint(&ip);
        trial_fe.CalcPhysDShape(Trans, dshape);
        test_fe.CalcPhysShape(Trans, shape);
        Q->Eval(beta, Trans, ip);
        dshape.Mult(beta, bgrad); // β·∇φ_j
        // The test shape comes first and so fills the rows, giving the nv × nt layout of a mixed
        // form.
        AddMult_a_VWt(alpha * ip.weight * Trans.Weight(), shape, bgrad, elmat);
    }
}

// ---- TransposeIntegrator ------------------------------------------------------------------------------

TransposeIntegrator::TransposeIntegrator(BilinearFormIntegrator* bfi, int own) {
    // With own set, the wrapped integrator is deleted together with the last copy that shares it.
    // Otherwise the empty deleter leaves it alone, and the caller must keep it alive as long as
    // any copy is in use.
    FEM_VERIFY(bfi != nullptr, "TransposeIntegrator: no integrator to transpose");
    if (own)
        bfi_.reset(bfi);
    else
        bfi_ = std::shared_ptr<BilinearFormIntegrator>(bfi, [](BilinearFormIntegrator*) {});
}

// Every assembly routine calls this before delegating. With no rule set here, the wrapped
// integrator keeps its own rule or default order.
void TransposeIntegrator::SyncRule() {
    // A rule set through a base-class pointer reaches the wrapped integrator here; once in step
    // nothing is written, so copies sharing the wrapped integrator may run on distinct threads.
    if (IntRule && bfi_->GetIntRule() != IntRule) bfi_->SetIntRule(IntRule);
}

void TransposeIntegrator::AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                                                DenseMatrix& elmat) {
    DenseMatrix m;
    SyncRule();
    bfi_->AssembleElementMatrix(el, Trans, m);
    elmat.Transpose(m);
}

void TransposeIntegrator::AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                                 ElementTransformation& Trans, DenseMatrix& elmat) {
    // The wrapped form has the roles of the spaces exchanged.
    DenseMatrix m;
    SyncRule();
    // With 3 trial and 4 test dofs the wrapped integrator returns a 3 × 4 matrix, and transposing
    // it gives the 4 × 3 matrix expected here.
    bfi_->AssembleElementMatrix2(test_fe, trial_fe, Trans, m);
    elmat.Transpose(m);
}

void TransposeIntegrator::AssembleFaceMatrix(const FiniteElement& el1, const FiniteElement& el2,
                                             FaceElementTransformations& Trans, DenseMatrix& elmat) {
    DenseMatrix m;
    SyncRule();
    // The elements are not exchanged here, since both sides carry trial and test dofs. Transposing
    // keeps the order [el1 | el2] in rows and columns.
    bfi_->AssembleFaceMatrix(el1, el2, Trans, m);
    elmat.Transpose(m);
}

// ---- DGTraceIntegrator --------------------------------------------------------------------------------

const IntegrationRule& DGTraceIntegrator::GetRule(Geometry::Type geom, int order,
                                                  FaceElementTransformations& T) {
    FEM_VERIFY(T.Elem1 != nullptr, "DGTraceIntegrator::GetRule: face " << T.ElementNo << " has no element 1");
    // Takes the geometry order from element 1 alone and a single polynomial order from the caller,
    // so the rule can differ from the one chosen through GetDefaultOrder.
    return IntRules.Get(geom, T.Elem1->OrderW() + 2 * order);
}

int DGTraceIntegrator::GetDefaultOrder(const FiniteElement& el1, const FiniteElement& el2,
                                       FaceElementTransformations& T) {
    const bool interior = T.Elem2No >= 0;
    CheckFaceTransformation(T, interior, "DGTraceIntegrator");
    // For geometry orders 1 and 2 and element orders 2 and 3 this gives 1 + 2 * 3 = 7, raised to 8
    // below if el1 is a Pk element.
    int order = interior ? std::min(T.Elem1->OrderW(), T.Elem2->OrderW()) +
                               2 * std::max(el1.GetOrder(), el2.GetOrder())
                         : T.Elem1->OrderW() + 2 * el1.GetOrder();
    if (el1.Space() == FunctionSpace::Pk) order++;
    return order;
}

void DGTraceIntegrator::AssembleFaceMatrix(const FiniteElement& el1, const FiniteElement& el2,
                                           FaceElementTransformations& Trans, DenseMatrix& elmat) {
    const bool interior = Trans.Elem2No >= 0;
    CheckFaceTransformation(Trans, interior, "DGTraceIntegrator");
    const int nd1 = el1.GetDof();
    const int nd2 = interior ? el2.GetDof() : 0;
    const int nd = nd1 + nd2;
    elmat.SetSize(nd, nd);
    elmat = 0.0;
    const IntegrationRule* ir = IntRule;
    if (!ir) ir = &IntRules.Get(Trans.GetGeometryType(), GetDefaultOrder(el1, el2, Trans));

    Vector nor, vu, shape1(nd1), shape2(nd2);
    Vector jump(nd), avg(nd); // [φ] and {φ}, with φ₂ = 0 on boundary faces
    for (int q = 0; q < ir->GetNPoints(); q++) {
        const IntegrationPoint& ip = ir->IntPoint(q);
        Trans.SetAllIntPoints(&ip);
        dg_detail::CalcFaceNormal(Trans, nor);
        ElementTransformation& T1 = *Trans.Elem1;
        const IntegrationPoint& eip1 = Trans.GetElement1IntPoint();
        // Velocity and density are both read from element 1 only, so the two sides share one
        // normal speed and the face terms stay consistent even if the coefficients jump across the
        // face.
        u_->Eval(vu, T1, eip1);
        FEM_VERIFY(vu.Size() == nor.Size(), "DGTraceIntegrator: the velocity has "
                                                << vu.Size() << " components, expected " << nor.Size());
        const double bn = vu * nor; // β·n times the face area element
        const double r = rho_ ? rho_->Eval(T1, eip1) : 1.0;

        el1.CalcPhysShape(T1, shape1);
        for (int i = 0; i < nd1; i++) {
            jump(i) = shape1(i);
            // The half also holds on boundary faces, where the missing side counts as zero. The
            // diffusion integrator instead gives side 1 the full share there.
            avg(i) = 0.5 * shape1(i);
        }
        if (interior) {
            el2.CalcPhysShape(*Trans.Elem2, shape2);
            for (int i = 0; i < nd2; i++) {
                jump(nd1 + i) = -shape2(i);
                avg(nd1 + i) = 0.5 * shape2(i);
            }
        }
        // No area factor is needed: bn already contains it, and both terms below are linear in bn
        // or its absolute value.
        const double w = ip.weight * r;
        if (alpha != 0.0) AddMult_a_VWt(alpha * bn * w, jump, avg, elmat);
        // Together with the average this selects the upwind side. On a boundary face with alpha =
        // 1, beta = 0.5 and unit r, bn = 2 gives the factor 2 * 0.5 + 0.5 * 2 = 2, while bn = -2
        // gives -1 + 1 = 0, so only outflow contributes.
        if (beta != 0.0) AddMult_a_VVt(beta * std::abs(bn) * w, jump, elmat);
    }
}

} // namespace fem
