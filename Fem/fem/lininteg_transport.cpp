// Inflow data of the upwind transport flux.
#include "Fem/fem/lininteg_transport.hpp"

#include "Fem/fem/bilininteg_dg.hpp"
#include "Fem/general/error.hpp"

#include <cmath>

namespace fem {

// Builds the load that prescribed boundary values put on the inflow part of a boundary in an
// upwind transport scheme. The plain element overload only aborts, because inflow is judged
// against a normal that needs the face. The face overload evaluates velocity and normal at each
// rule point and adds element 1's shapes where the flow enters.
void DGInflowLFIntegrator::AssembleRHSElementVect(const FiniteElement&, ElementTransformation& Tr, Vector&) {
    FEM_ABORT("DGInflowLFIntegrator::AssembleRHSElementVect: the integrator acts on boundary faces and "
              "needs a FaceElementTransformations (add it with AddBdrFaceIntegrator); got a transformation "
              "of type "
              << Tr.ElementType);
}

void DGInflowLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, FaceElementTransformations& Tr,
                                                  Vector& elvect) {
    FEM_VERIFY(Tr.Elem1 != nullptr,
               "DGInflowLFIntegrator: face " << Tr.ElementNo << " lacks the transformation of element 1");
    const int nd = el.GetDof();
    elvect.SetSize(nd);
    elvect = 0.0;
    const IntegrationRule* ir = GetIntegrationRule(el, Tr);
    if (!ir) ir = &IntRules.Get(Tr.GetGeometryType(), 2 * el.GetOrder() + 1 + Tr.Elem1->OrderW());

    Vector nor, q(Q->GetVDim()), shape(nd);
    for (int k = 0; k < ir->GetNPoints(); k++) {
        const IntegrationPoint& ip = ir->IntPoint(k);
        Tr.SetAllIntPoints(&ip);
        dg_detail::CalcFaceNormal(Tr, nor);
        ElementTransformation& T1 = *Tr.Elem1;
        const IntegrationPoint& eip = Tr.GetElement1IntPoint();
        Q->Eval(q, T1, eip);
        // nor carries the area element, so q·nor is the flux density times it.
        double qn = 0.0;
        for (int d = 0; d < nor.Size() && d < q.Size(); d++)
            qn += q(d) * nor(d);
        // The test is made per point, so one face can be part inflow and part outflow; uD is not
        // evaluated at outflow points.
        if (qn >= 0.0) continue;
        const double u = uD->Eval(T1, eip);
        el.CalcPhysShape(T1, shape);
        // qn is negative here, so the factor -qn is positive: qn = -1, u = 3 and weight 0.5 add
        // 1.5 · shape.
        elvect.Add(-qn * u * ip.weight, shape);
    }
}
} // namespace fem
