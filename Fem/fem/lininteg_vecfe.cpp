// Vector-family linear integrators: each element vector is a sum over the rule's points of
// w·|det J| · (physical shapes or curls) · (the load at the point).
#include "Fem/fem/lininteg_vecfe.hpp"

#include "Fem/general/error.hpp"

#include <cmath>

namespace fem {

namespace {

// Computes element load vectors for vector-valued finite elements: loads tested against the
// shapes, against their curls, and tangential loads on boundary elements. The first two methods
// check the element kind and pass a lambda to a shared quadrature loop, which asks it for the
// shape matrix at each point. The boundary method runs its own loop, because it must first turn
// the load into its cross product with the unit normal. All three take the integrator's rule if
// there is one and otherwise derive an order from the element.
const IntegrationRule& RuleOrDefault(const IntegrationRule* set, int geom, int order) {
    return set ? *set : IntRules.Get(geom, order);
}

/// elvect = Σ_q w_q |det J| S·F with S the physical shapes that shape(S) fills at the point (values
/// or curls) and F the load there, which must have one component per column of S.
template <class PhysShape>
void ShapeLoad(const FiniteElement& el, ElementTransformation& Tr, VectorCoefficient& QF, PhysShape shape,
               DenseMatrix& S, Vector& F, Vector& elvect, const IntegrationRule* set, const char* who) {
    elvect.SetSize(el.GetDof());
    elvect = 0.0;
    const IntegrationRule& ir = RuleOrDefault(set, el.GetGeomType(), 2 * el.GetOrder());
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        // The shape callback captures the same Tr and reads its current point, so the point must
        // be set before shape(S) runs.
        Tr.SetIntPoint(&ip);
        shape(S);
        QF.Eval(F, Tr, ip);
        // Checked inside the loop because the sizes of F and S are known only once both have been
        // filled.
        FEM_VERIFY(F.Size() == S.Width(),
                   who << ": the load has " << F.Size() << " components, expected " << S.Width());
        // F can be scaled in place since Eval refills it at the next point; fabs keeps the measure
        // positive when the mapping reverses orientation.
        F *= ip.weight * std::fabs(Tr.Weight());
        S.AddMult(F, elvect);
    }
}

} // namespace

void VectorFEDomainLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                                        Vector& elvect) {
    FEM_VERIFY(el.GetRangeType() == FiniteElement::VECTOR,
               "VectorFEDomainLFIntegrator needs a vector (ND or RT) element; got map type "
                   << el.GetMapType());
    ShapeLoad(
        el, Tr, *QF, [&](DenseMatrix& S) { el.CalcVShape(Tr, S); }, vshape_, F_, elvect,
        GetIntegrationRule(el, Tr), "VectorFEDomainLFIntegrator");
}

void VectorFEDomainLFCurlIntegrator::AssembleRHSElementVect(const FiniteElement& el,
                                                            ElementTransformation& Tr, Vector& elvect) {
    // The derivative type is tested rather than the range type, since the callback below needs a
    // curl to be defined.
    FEM_VERIFY(el.GetDerivType() == FiniteElement::CURL,
               "VectorFEDomainLFCurlIntegrator needs an H(curl) element; got map type " << el.GetMapType());
    ShapeLoad(
        el, Tr, *QF, [&](DenseMatrix& S) { el.CalcPhysCurlShape(Tr, S); }, curlshape_, F_, elvect,
        GetIntegrationRule(el, Tr), "VectorFEDomainLFCurlIntegrator");
}

void VectorFEBoundaryTangentLFIntegrator::AssembleRHSElementVect(const FiniteElement& el,
                                                                 ElementTransformation& Tr, Vector& elvect) {
    FEM_VERIFY(el.GetMapType() == FiniteElement::H_CURL,
               "VectorFEBoundaryTangentLFIntegrator needs an ND boundary element; got map type "
                   << el.GetMapType());
    const int sdim = Tr.GetSpaceDim();
    // CalcOrtho needs a Jacobian with one column fewer than rows, which a boundary element
    // supplies: dimension 2 in 3-D space, 1 in 2-D.
    FEM_VERIFY(el.GetDim() == sdim - 1, "VectorFEBoundaryTangentLFIntegrator needs a boundary element; got "
                                            << "an element of dimension " << el.GetDim() << " in " << sdim
                                            << "-D space");
    const int nd = el.GetDof();
    elvect.SetSize(nd);
    elvect = 0.0;
    const IntegrationRule& ir =
        RuleOrDefault(GetIntegrationRule(el, Tr), el.GetGeomType(), oa * el.GetOrder() + ob);
    Vector t(sdim);
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Tr.SetIntPoint(&ip);
        el.CalcVShape(Tr, vshape_);
        QF->Eval(F_, Tr, ip);
        CalcOrtho(Tr.Jacobian(), n_);
        // The length is kept before normalising because it is the surface measure used in the
        // final scaling.
        const double area = n_.Norml2();
        n_ *= 1.0 / area;
        // t = n̂ × F (its in-plane part on 2-D meshes).
        if (sdim == 3) {
            FEM_VERIFY(F_.Size() == 3, "VectorFEBoundaryTangentLFIntegrator: the load has "
                                           << F_.Size() << " components, expected 3");
            t(0) = n_(1) * F_(2) - n_(2) * F_(1);
            t(1) = n_(2) * F_(0) - n_(0) * F_(2);
            t(2) = n_(0) * F_(1) - n_(1) * F_(0);
        } else {
            FEM_VERIFY(F_.Size() == 1 || F_.Size() == 3,
                       "VectorFEBoundaryTangentLFIntegrator on a 2-D mesh: the load has "
                           << F_.Size() << " components, expected 1 (out of plane) or 3");
            // Only the out-of-plane component gives an in-plane cross product, so the first two of
            // a three-component load are ignored. With n = (0, -1) and fz = 3, t is (-3, 0).
            const double fz = F_.Size() == 1 ? F_(0) : F_(2);
            t(0) = n_(1) * fz;
            t(1) = -n_(0) * fz;
        }
        // area stands in for Tr.Weight() here; n_ has unit length by now, so the measure enters
        // once.
        t *= ip.weight * area;
        vshape_.AddMult(t, elvect);
    }
}

} // namespace fem
