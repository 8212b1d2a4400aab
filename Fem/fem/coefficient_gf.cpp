/*
 * Computes coefficient values by handing each evaluation to a grid function: its value, vector
 * value, gradient, curl or divergence at the given point. The vector kinds take vdim from the
 * field's space and mesh, at construction and again when the field is swapped, so GetVDim()
 * follows the current field. A null field gives them vdim 0 and is refused only by Eval. Value
 * calls pass the point along, while derivative calls take just the transformation, so Eval must
 * position it first.
 */
#include "Fem/fem/coefficient_gf.hpp"

#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

namespace fem {

namespace {

int FieldSize(const GridFunction* gf) {
    if (!gf) return 0;
    const FiniteElementSpace* fes = gf->FESpace();
    // Vector-valued elements carry the components in their shape functions, so the space's own
    // vdim does not give the length. A 2-D mesh embedded in 3-D space gives 3 here.
    if (fes->FEColl()->GetRangeType(fes->GetMesh()->Dimension()) == FiniteElement::VECTOR)
        return fes->GetMesh()->SpaceDimension();
    return fes->GetVDim();
}

int CurlSize(const GridFunction* gf) {
    if (!gf) return 0;
    // Tests the mesh's own dimension, not that of the space around it, so a surface mesh in 3-D
    // also gets a single component.
    return gf->FESpace()->GetMesh()->Dimension() == 3 ? 3 : 1;
}

} // namespace

double GridFunctionCoefficient::Eval(ElementTransformation& T, const IntegrationPoint& ip) {
    FEM_VERIFY(GridF, "GridFunctionCoefficient has no grid function");
    return GridF->GetValue(T, ip, Component);
}

VectorGridFunctionCoefficient::VectorGridFunctionCoefficient(const GridFunction* gf)
    : VectorCoefficient(FieldSize(gf)), GridFunc(gf) {}

void VectorGridFunctionCoefficient::SetGridFunction(const GridFunction* gf) {
    GridFunc = gf;
    vdim = FieldSize(gf);
}

void VectorGridFunctionCoefficient::Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) {
    FEM_VERIFY(GridFunc, "VectorGridFunctionCoefficient has no grid function");
    GridFunc->GetVectorValue(T, ip, V);
}

GradientGridFunctionCoefficient::GradientGridFunctionCoefficient(const GridFunction* gf)
    : VectorCoefficient(gf ? gf->FESpace()->GetMesh()->SpaceDimension() : 0), GridFunc(gf) {}

void GradientGridFunctionCoefficient::SetGridFunction(const GridFunction* gf) {
    GridFunc = gf;
    vdim = gf ? gf->FESpace()->GetMesh()->SpaceDimension() : 0;
}

void GradientGridFunctionCoefficient::Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) {
    FEM_VERIFY(GridFunc, "GradientGridFunctionCoefficient has no grid function");
    T.SetIntPoint(&ip);
    GridFunc->GetGradient(T, V);
}

CurlGridFunctionCoefficient::CurlGridFunctionCoefficient(const GridFunction* gf)
    : VectorCoefficient(CurlSize(gf)), GridFunc(gf) {}

void CurlGridFunctionCoefficient::SetGridFunction(const GridFunction* gf) {
    GridFunc = gf;
    vdim = CurlSize(gf);
}

void CurlGridFunctionCoefficient::Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) {
    FEM_VERIFY(GridFunc, "CurlGridFunctionCoefficient has no grid function");
    T.SetIntPoint(&ip);
    GridFunc->GetCurl(T, V);
}

double DivergenceGridFunctionCoefficient::Eval(ElementTransformation& T, const IntegrationPoint& ip) {
    FEM_VERIFY(GridFunc, "DivergenceGridFunctionCoefficient has no grid function");
    T.SetIntPoint(&ip);
    return GridFunc->GetDivergence(T);
}

} // namespace fem
