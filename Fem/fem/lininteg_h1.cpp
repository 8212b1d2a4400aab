// Scalar and vector H1 linear-form integrators.
#include "Fem/fem/lininteg_h1.hpp"

#include "Fem/general/error.hpp"

namespace fem {

namespace {

/// The rule of order a·p + b on the geometry of el (or the set one).
const IntegrationRule& DefaultRule(const IntegrationRule* set, const FiniteElement& el, int a, int b) {
    return set ? *set : IntRules.Get(el.GetGeomType(), a * el.GetOrder() + b);
}

/// The rule on a boundary face: order a·p1 + b with p1 the order of element 1 (or the set one).
const IntegrationRule& FaceRule(const IntegrationRule* set, const FaceElementTransformations& Tr,
                                const FiniteElement& el, int a, int b) {
    FEM_VERIFY(Tr.Elem2No < 0, "a boundary-face load needs a boundary face; face "
                                   << Tr.ElementNo << " has a second element " << Tr.Elem2No);
    return set ? *set : IntRules.Get(Tr.GetGeometryType(), a * el.GetOrder() + b);
}

} // namespace

// ---- DomainLFIntegrator --------------------------------------------------------------------------------

void DomainLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                                Vector& elvect) {
    const int nd = el.GetDof();
    const IntegrationRule* set = GetIntegrationRule(el, Tr);
    const IntegrationRule& ir = DefaultRule(set, el, oa, ob);
    shape_.SetSize(nd);
    elvect.SetSize(nd);
    elvect = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Tr.SetIntPoint(&ip);
        const double val = Tr.Weight() * ip.weight * Q.Eval(Tr, ip);
        el.CalcPhysShape(Tr, shape_);
        elvect.Add(val, shape_);
    }
}

// ---- DomainLFGradIntegrator ----------------------------------------------------------------------------

void DomainLFGradIntegrator::AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                                    Vector& elvect) {
    const int nd = el.GetDof();
    const int sdim = Tr.GetSpaceDim();
    FEM_VERIFY(Q.GetVDim() == sdim, "DomainLFGradIntegrator: the vector coefficient has "
                                        << Q.GetVDim() << " components, expected " << sdim
                                        << " (the space dimension)");
    const IntegrationRule* set = GetIntegrationRule(el, Tr);
    const IntegrationRule& ir = DefaultRule(set, el, 2, 0);
    dshape_.SetSize(nd, el.GetDim());
    grad_.SetSize(nd, sdim);
    elvect.SetSize(nd);
    elvect = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Tr.SetIntPoint(&ip);
        el.CalcDShape(ip, dshape_);
        Mult(dshape_, Tr.InverseJacobian(), grad_);
        Q.Eval(qvec_, Tr, ip);
        grad_.AddMult(qvec_, elvect, Tr.Weight() * ip.weight);
    }
}

// ---- BoundaryLFIntegrator ------------------------------------------------------------------------------

void BoundaryLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                                  Vector& elvect) {
    const int nd = el.GetDof();
    const IntegrationRule* set = GetIntegrationRule(el, Tr);
    const IntegrationRule& ir = DefaultRule(set, el, oa, ob);
    shape_.SetSize(nd);
    elvect.SetSize(nd);
    elvect = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Tr.SetIntPoint(&ip);
        const double val = Tr.Weight() * ip.weight * Q.Eval(Tr, ip);
        el.CalcPhysShape(Tr, shape_);
        elvect.Add(val, shape_);
    }
}

void BoundaryLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, FaceElementTransformations& Tr,
                                                  Vector& elvect) {
    const int nd = el.GetDof();
    const IntegrationRule& ir = FaceRule(GetIntegrationRule(el, Tr), Tr, el, oa, ob);
    shape_.SetSize(nd);
    elvect.SetSize(nd);
    elvect = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Tr.SetAllIntPoints(&ip);
        const double val = Tr.Weight() * ip.weight * Q.Eval(Tr, ip);
        el.CalcPhysShape(*Tr.Elem1, shape_);
        elvect.Add(val, shape_);
    }
}

// ---- BoundaryNormalLFIntegrator ------------------------------------------------------------------------

void BoundaryNormalLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                                        Vector& elvect) {
    const int nd = el.GetDof();
    const int sdim = Tr.GetSpaceDim();
    FEM_VERIFY(Q.GetVDim() == sdim, "BoundaryNormalLFIntegrator: the vector coefficient has "
                                        << Q.GetVDim() << " components, expected " << sdim);
    const IntegrationRule* set = GetIntegrationRule(el, Tr);
    const IntegrationRule& ir = DefaultRule(set, el, oa, ob);
    shape_.SetSize(nd);
    nor_.SetSize(sdim);
    elvect.SetSize(nd);
    elvect = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Tr.SetIntPoint(&ip);
        // |n| is the area element, so ip.weight·(Q·n) = (Q·n̂)·weight·|J|.
        CalcOrtho(Tr.Jacobian(), nor_);
        Q.Eval(qvec_, Tr, ip);
        el.CalcPhysShape(Tr, shape_);
        elvect.Add(ip.weight * (qvec_ * nor_), shape_);
    }
}

void BoundaryNormalLFIntegrator::AssembleRHSElementVect(const FiniteElement& el,
                                                        FaceElementTransformations& Tr, Vector& elvect) {
    const int nd = el.GetDof();
    const int sdim = Tr.GetSpaceDim();
    FEM_VERIFY(Q.GetVDim() == sdim, "BoundaryNormalLFIntegrator: the vector coefficient has "
                                        << Q.GetVDim() << " components, expected " << sdim);
    const IntegrationRule& ir = FaceRule(GetIntegrationRule(el, Tr), Tr, el, oa, ob);
    shape_.SetSize(nd);
    nor_.SetSize(sdim);
    elvect.SetSize(nd);
    elvect = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Tr.SetAllIntPoints(&ip);
        CalcOrtho(Tr.Jacobian(), nor_);
        Q.Eval(qvec_, Tr, ip);
        el.CalcPhysShape(*Tr.Elem1, shape_);
        elvect.Add(ip.weight * (qvec_ * nor_), shape_);
    }
}

// ---- VectorDomainLFIntegrator --------------------------------------------------------------------------

void VectorDomainLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                                      Vector& elvect) {
    const int nd = el.GetDof();
    const int vdim = Q.GetVDim();
    const IntegrationRule* set = GetIntegrationRule(el, Tr);
    const IntegrationRule& ir = DefaultRule(set, el, 2, 0);
    shape_.SetSize(nd);
    elvect.SetSize(nd * vdim);
    elvect = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Tr.SetIntPoint(&ip);
        const double w = Tr.Weight() * ip.weight;
        Q.Eval(qvec_, Tr, ip);
        el.CalcPhysShape(Tr, shape_);
        for (int c = 0; c < vdim; c++)
            for (int i = 0; i < nd; i++)
                elvect(c * nd + i) += w * qvec_(c) * shape_(i);
    }
}

// ---- VectorBoundaryLFIntegrator ------------------------------------------------------------------------

void VectorBoundaryLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                                        Vector& elvect) {
    const int nd = el.GetDof();
    const int vdim = Q.GetVDim();
    const IntegrationRule* set = GetIntegrationRule(el, Tr);
    const IntegrationRule& ir = DefaultRule(set, el, 2, 0);
    shape_.SetSize(nd);
    elvect.SetSize(nd * vdim);
    elvect = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Tr.SetIntPoint(&ip);
        const double w = Tr.Weight() * ip.weight;
        Q.Eval(qvec_, Tr, ip);
        el.CalcPhysShape(Tr, shape_);
        for (int c = 0; c < vdim; c++)
            for (int i = 0; i < nd; i++)
                elvect(c * nd + i) += w * qvec_(c) * shape_(i);
    }
}

void VectorBoundaryLFIntegrator::AssembleRHSElementVect(const FiniteElement& el,
                                                        FaceElementTransformations& Tr, Vector& elvect) {
    const int nd = el.GetDof();
    const int vdim = Q.GetVDim();
    const IntegrationRule& ir = FaceRule(GetIntegrationRule(el, Tr), Tr, el, 2, 0);
    shape_.SetSize(nd);
    elvect.SetSize(nd * vdim);
    elvect = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Tr.SetAllIntPoints(&ip);
        const double w = Tr.Weight() * ip.weight;
        Q.Eval(qvec_, Tr, ip);
        el.CalcPhysShape(*Tr.Elem1, shape_);
        for (int c = 0; c < vdim; c++)
            for (int i = 0; i < nd; i++)
                elvect(c * nd + i) += w * qvec_(c) * shape_(i);
    }
}

} // namespace fem
