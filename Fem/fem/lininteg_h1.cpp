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
    // A non-negative Elem2No marks an interior face, which would otherwise be loaded through
    // element 1 alone.
    FEM_VERIFY(Tr.Elem2No < 0, "a boundary-face load needs a boundary face; face "
                                   << Tr.ElementNo << " has a second element " << Tr.Elem2No);
    // The geometry comes from Tr because el is the volume element here; order 2 with a = b = 1
    // asks for a rule of order 3 on the face.
    return set ? *set : IntRules.Get(Tr.GetGeometryType(), a * el.GetOrder() + b);
}

/// Positions Tr at ip and returns the transformation that maps the shape functions: Tr itself on an
/// element, element 1 on a boundary face (whose point is set with the face's).
ElementTransformation& AtPoint(ElementTransformation& Tr, const IntegrationPoint& ip) {
    Tr.SetIntPoint(&ip);
    return Tr;
}

// Overload resolution picks this version when the load templates are instantiated with a face
// transformation, so their loops need no branch between elements and faces.
ElementTransformation& AtPoint(FaceElementTransformations& Tr, const IntegrationPoint& ip) {
    Tr.SetAllIntPoints(&ip);
    return *Tr.Elem1;
}

/// elvect_i = sum_q w_q |J| Q phi_i: the scalar load on an element or a boundary face.
template <class Trans>
void ScalarLoad(const FiniteElement& el, Trans& Tr, const IntegrationRule& ir, Coefficient& Q, Vector& shape,
                Vector& elvect) {
    // On a boundary face nd counts the dofs of the whole of element 1, including those whose shape
    // functions vanish on the face.
    const int nd = el.GetDof();
    shape.SetSize(nd);
    elvect.SetSize(nd);
    elvect = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        // AtPoint must run before Weight, Eval and CalcPhysShape, which depend on the current
        // point.
        ElementTransformation& T1 = AtPoint(Tr, ip);
        // The measure and coefficient use Tr while the shapes use T1, since a face integral needs
        // the surface measure even though its test functions live in the volume element. With
        // Weight 2, ip.weight 0.5 and Q = 3, val is 3, and a shape value of 0.25 adds 0.75.
        const double val = Tr.Weight() * ip.weight * Q.Eval(Tr, ip);
        el.CalcPhysShape(T1, shape);
        elvect.Add(val, shape);
    }
}

/// elvect_i = sum_q w_q (Q . n) phi_i with n the unnormalised normal: |n| is the area element, so
/// w_q (Q . n) = (Q . n^) w_q |J|.
template <class Trans>
void NormalLoad(const FiniteElement& el, Trans& Tr, const IntegrationRule& ir, VectorCoefficient& Q,
                Vector& shape, Vector& nor, Vector& qvec, Vector& elvect) {
    const int nd = el.GetDof();
    shape.SetSize(nd);
    nor.SetSize(Tr.GetSpaceDim());
    elvect.SetSize(nd);
    elvect = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        ElementTransformation& T1 = AtPoint(Tr, ip);
        // The length of nor already holds the surface measure, so Tr.Weight() must not be
        // multiplied in again below.
        CalcOrtho(Tr.Jacobian(), nor);
        Q.Eval(qvec, Tr, ip);
        el.CalcPhysShape(T1, shape);
        // qvec * nor is a dot product, so a field pointing against the normal gives a negative
        // load.
        elvect.Add(ip.weight * (qvec * nor), shape);
    }
}

/// elvect_(c nd + i) = sum_q w_q |J| Q_c phi_i: a vector load, component blocks one after another.
template <class Trans>
void VectorLoad(const FiniteElement& el, Trans& Tr, const IntegrationRule& ir, VectorCoefficient& Q,
                Vector& shape, Vector& qvec, Vector& elvect) {
    const int nd = el.GetDof();
    // The number of components comes from the coefficient alone, so it has to agree with the vdim
    // of the space the vector is scattered into.
    const int vdim = Q.GetVDim();
    shape.SetSize(nd);
    elvect.SetSize(nd * vdim);
    elvect = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        ElementTransformation& T1 = AtPoint(Tr, ip);
        const double w = Tr.Weight() * ip.weight;
        Q.Eval(qvec, Tr, ip);
        el.CalcPhysShape(T1, shape);
        // With nd = 3 and vdim = 2, component 1 of dof 0 lands in entry 3, after the whole block
        // of component 0.
        for (int c = 0; c < vdim; c++)
            for (int i = 0; i < nd; i++)
                elvect(c * nd + i) += w * qvec(c) * shape(i);
    }
}

} // namespace

// ---- DomainLFIntegrator --------------------------------------------------------------------------------

void DomainLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                                Vector& elvect) {
    // This is null when neither a set rule nor the hook supplies one; only then do oa and ob
    // count, for example 2·3 + 0 = 6 for order 3 with the default arguments.
    const IntegrationRule* set = GetIntegrationRule(el, Tr);
    const IntegrationRule& ir = DefaultRule(set, el, oa, ob);
    // shape_ is scratch storage kept in the integrator to reuse its memory between elements, so
    // one object must not assemble on two threads at once.
    ScalarLoad(el, Tr, ir, Q, shape_, elvect);
}

// ---- DomainLFGradIntegrator ----------------------------------------------------------------------------

void DomainLFGradIntegrator::AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                                    Vector& elvect) {
    const int nd = el.GetDof();
    const int sdim = Tr.GetSpaceDim();
    // grad_ has sdim columns, so the product with qvec_ below is defined only for a load of that
    // many components.
    FEM_VERIFY(Q.GetVDim() == sdim, "DomainLFGradIntegrator: the vector coefficient has "
                                        << Q.GetVDim() << " components, expected " << sdim
                                        << " (the space dimension)");
    const IntegrationRule* set = GetIntegrationRule(el, Tr);
    const IntegrationRule& ir = DefaultRule(set, el, 2, 0);
    // Reference gradients have one column per reference dimension, physical ones one per space
    // dimension; the two differ for a surface embedded in 3-D space.
    dshape_.SetSize(nd, el.GetDim());
    grad_.SetSize(nd, sdim);
    elvect.SetSize(nd);
    elvect = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        // InverseJacobian and Weight are read at this point, so it must be set before either is
        // used.
        Tr.SetIntPoint(&ip);
        el.CalcDShape(ip, dshape_);
        // Chain rule with gradients as rows: (nd × dim) times the inverse Jacobian (dim × sdim)
        // gives the physical gradients (nd × sdim).
        Mult(dshape_, Tr.InverseJacobian(), grad_);
        Q.Eval(qvec_, Tr, ip);
        // Accumulates weight · grad_ · qvec_, so each dof receives the dot product of its gradient
        // with the load.
        grad_.AddMult(qvec_, elvect, Tr.Weight() * ip.weight);
    }
}

// ---- BoundaryLFIntegrator ------------------------------------------------------------------------------

void BoundaryLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                                  Vector& elvect) {
    // Here el and Tr describe the boundary element itself, so elvect holds only that element's
    // dofs, unlike the face overload, which fills a vector for element 1.
    const IntegrationRule* set = GetIntegrationRule(el, Tr);
    const IntegrationRule& ir = DefaultRule(set, el, oa, ob);
    ScalarLoad(el, Tr, ir, Q, shape_, elvect);
}

void BoundaryLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, FaceElementTransformations& Tr,
                                                  Vector& elvect) {
    // FaceRule checks that the face is a boundary face even when a rule is set, so setting a rule
    // does not open this overload to interior faces.
    const IntegrationRule& ir = FaceRule(GetIntegrationRule(el, Tr), Tr, el, oa, ob);
    ScalarLoad(el, Tr, ir, Q, shape_, elvect);
}

// ---- BoundaryNormalLFIntegrator ------------------------------------------------------------------------

void BoundaryNormalLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                                        Vector& elvect) {
    const int sdim = Tr.GetSpaceDim();
    // Checked before any integration, because the flux is the dot product of the load with a
    // normal of sdim components.
    FEM_VERIFY(Q.GetVDim() == sdim, "BoundaryNormalLFIntegrator: the vector coefficient has "
                                        << Q.GetVDim() << " components, expected " << sdim);
    const IntegrationRule* set = GetIntegrationRule(el, Tr);
    const IntegrationRule& ir = DefaultRule(set, el, oa, ob);
    NormalLoad(el, Tr, ir, Q, shape_, nor_, qvec_, elvect);
}

void BoundaryNormalLFIntegrator::AssembleRHSElementVect(const FiniteElement& el,
                                                        FaceElementTransformations& Tr, Vector& elvect) {
    const int sdim = Tr.GetSpaceDim();
    FEM_VERIFY(Q.GetVDim() == sdim, "BoundaryNormalLFIntegrator: the vector coefficient has "
                                        << Q.GetVDim() << " components, expected " << sdim);
    // oa and ob are applied to the order of element 1 here, whereas the boundary-element overload
    // applies them to the order of the boundary element.
    const IntegrationRule& ir = FaceRule(GetIntegrationRule(el, Tr), Tr, el, oa, ob);
    NormalLoad(el, Tr, ir, Q, shape_, nor_, qvec_, elvect);
}

// ---- VectorDomainLFIntegrator --------------------------------------------------------------------------

void VectorDomainLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                                      Vector& elvect) {
    const IntegrationRule* set = GetIntegrationRule(el, Tr);
    const IntegrationRule& ir = DefaultRule(set, el, 2, 0);
    // elvect comes back with dof · vdim entries, so el is expected to be the scalar element that
    // is repeated for each component.
    VectorLoad(el, Tr, ir, Q, shape_, qvec_, elvect);
}

// ---- VectorBoundaryLFIntegrator ------------------------------------------------------------------------

void VectorBoundaryLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                                        Vector& elvect) {
    const IntegrationRule* set = GetIntegrationRule(el, Tr);
    const IntegrationRule& ir = DefaultRule(set, el, 2, 0);
    VectorLoad(el, Tr, ir, Q, shape_, qvec_, elvect);
}

void VectorBoundaryLFIntegrator::AssembleRHSElementVect(const FiniteElement& el,
                                                        FaceElementTransformations& Tr, Vector& elvect) {
    // The 2 and 0 repeat the 2p default of the boundary-element overload; keep the two in step so
    // both routes use the same order formula.
    const IntegrationRule& ir = FaceRule(GetIntegrationRule(el, Tr), Tr, el, 2, 0);
    VectorLoad(el, Tr, ir, Q, shape_, qvec_, elvect);
}

} // namespace fem
