// Boundary data of the interior-penalty diffusion method.
#include "Fem/fem/lininteg_dg.hpp"

#include "Fem/fem/bilininteg_dg.hpp"
#include "Fem/general/error.hpp"

#include <cmath>

namespace fem {

// Computes the element vector that prescribed boundary values contribute to an interior-penalty
// diffusion scheme. The plain element overload only aborts, because the normal and the adjoining
// volume element are reached through the face transformation. The face overload walks the face
// rule and, at each point, adds a normal-derivative term scaled by sigma and a penalty term scaled
// by kappa.
void DGDirichletLFIntegrator::AssembleRHSElementVect(const FiniteElement&, ElementTransformation& Tr,
                                                     Vector&) {
    FEM_ABORT(
        "DGDirichletLFIntegrator::AssembleRHSElementVect: the integrator acts on boundary faces and "
        "needs a FaceElementTransformations (add it with AddBdrFaceIntegrator); got a transformation of type "
        << Tr.ElementType);
}

void DGDirichletLFIntegrator::AssembleRHSElementVect(const FiniteElement& el, FaceElementTransformations& Tr,
                                                     Vector& elvect) {
    FEM_VERIFY(Tr.Elem1 != nullptr,
               "DGDirichletLFIntegrator: face " << Tr.ElementNo << " lacks the transformation of element 1");
    const int nd = el.GetDof();
    elvect.SetSize(nd);
    elvect = 0.0;
    const IntegrationRule* ir = GetIntegrationRule(el, Tr);
    if (!ir) ir = &IntRules.Get(Tr.GetGeometryType(), 2 * el.GetOrder());

    Vector nor, shape(nd), dn(nd);
    DenseMatrix dshape;
    for (int q = 0; q < ir->GetNPoints(); q++) {
        const IntegrationPoint& ip = ir->IntPoint(q);
        // Has to come first in the loop: the normal, T1 and eip are all read at the point set
        // here.
        Tr.SetAllIntPoints(&ip);
        dg_detail::CalcFaceNormal(Tr, nor);
        const double area = nor.Norml2();
        ElementTransformation& T1 = *Tr.Elem1;
        const IntegrationPoint& eip = Tr.GetElement1IntPoint();
        const double u = uD->Eval(T1, eip);
        const double q1 = Q ? Q->Eval(T1, eip) : 1.0;
        el.CalcPhysShape(T1, shape);
        // nor carries the area element, so ∇φ·nor already includes it.
        if (sigma != 0.0) {
            el.CalcPhysDShape(T1, dshape);
            dshape.Mult(nor, dn);
            elvect.Add(sigma * u * q1 * ip.weight, dn);
        }
        // One area is the surface measure, the other makes 1/h: area 2 and volume weight 4 give
        // 0.5 · 2 = 1.
        if (kappa != 0.0) elvect.Add(kappa * q1 * area / std::abs(T1.Weight()) * u * ip.weight * area, shape);
    }
}

} // namespace fem
