// Grid functions: the dof values of a finite-element space, with projections of coefficients,
// point evaluation (values, gradients, curls, divergences) and transfer after mesh refinement.
//
// Every gather goes through the element's signed dofs and InvTransformPrimal, every element-wise
// write through TransformPrimal, so values are element values whatever the face orientations.
// Point evaluation is const and keeps no mutable state: it is safe from several threads.
#pragma once

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/vector.hpp"

namespace fem {

class GridFunction : public Vector {
public:
    GridFunction() = default;
    explicit GridFunction(FiniteElementSpace* f);
    /// A view on `data` (not owned), of size f->GetVSize().
    GridFunction(FiniteElementSpace* f, double* data);
    GridFunction(const GridFunction& orig) = default;
    GridFunction& operator=(const GridFunction& rhs);
    GridFunction& operator=(double value);
    GridFunction& operator=(const Vector& v);

    FiniteElementSpace* FESpace() { return fes; }
    const FiniteElementSpace* FESpace() const { return fes; }
    /// Associates a space; values are kept when the size agrees, else resized.
    void SetSpace(FiniteElementSpace* f);
    void MakeRef(FiniteElementSpace* f, double* v);
    void MakeRef(FiniteElementSpace* f, Vector& v, int v_offset);
    /// Applies the space's update operator when the field is one update behind its space, else
    /// resizes (values unspecified).
    void Update();
    void GetTrueDofs(Vector& tv) const;
    void SetFromTrueDofs(const Vector& tv);
    /// Element values (signs and transformation applied).
    void GetElementDofValues(int e, Vector& dof_vals) const;

    // Projection.
    void ProjectCoefficient(Coefficient& coeff, int project_type = 0);
    void ProjectCoefficient(VectorCoefficient& vcoeff, int project_type = 0);
    void ProjectCoefficient(Coefficient& coeff, Array<int>& dofs, int vd = 0);
    void ProjectCoefficient(VectorCoefficient& vcoeff, Array<int>& dofs);
    void ProjectBdrCoefficient(Coefficient& coeff, const Array<int>& attr);
    void ProjectBdrCoefficient(Coefficient* coeff[], const Array<int>& attr);
    void ProjectBdrCoefficient(VectorCoefficient& vcoeff, const Array<int>& attr);
    void ProjectBdrCoefficientTangent(VectorCoefficient& vcoeff, const Array<int>& bdr_attr);
    void ProjectBdrCoefficientNormal(VectorCoefficient& vcoeff, const Array<int>& bdr_attr);
    void ProjectGridFunction(const GridFunction& src);

    // Point evaluation (T set at ip; ELEMENT, BDR_ELEMENT or face transformations).
    double GetValue(ElementTransformation& T, const IntegrationPoint& ip, int comp = 1,
                    Vector* tr = nullptr) const;
    double GetValue(int e, const IntegrationPoint& ip, int vdim = 1) const;
    void GetVectorValue(ElementTransformation& T, const IntegrationPoint& ip, Vector& val,
                        Vector* tr = nullptr) const;
    void GetVectorValue(int e, const IntegrationPoint& ip, Vector& val) const;
    void GetVectorValues(ElementTransformation& T, const IntegrationRule& ir, DenseMatrix& vals,
                         DenseMatrix* tr = nullptr) const;
    void GetGradient(ElementTransformation& T, Vector& grad) const;
    void GetVectorGradient(ElementTransformation& T, DenseMatrix& grad) const;
    void GetCurl(ElementTransformation& T, Vector& curl) const;
    double GetDivergence(ElementTransformation& T) const;

    // Errors against exact fields, integrated with rules of order 2p + OrderW (or the given ones).
    double ComputeL2Error(Coefficient& exsol, const IntegrationRule* irs[] = nullptr,
                          const Array<int>* elems = nullptr) const;
    double ComputeL2Error(VectorCoefficient& exsol, const IntegrationRule* irs[] = nullptr,
                          const Array<int>* elems = nullptr) const;
    double ComputeGradError(VectorCoefficient* exgrad, const IntegrationRule* irs[] = nullptr) const;
    double ComputeCurlError(VectorCoefficient* excurl, const IntegrationRule* irs[] = nullptr) const;
    double ComputeDivError(Coefficient* exdiv, const IntegrationRule* irs[] = nullptr) const;
    double ComputeMaxError(Coefficient& exsol, const IntegrationRule* irs[] = nullptr) const;
    double ComputeMaxError(VectorCoefficient& exsol, const IntegrationRule* irs[] = nullptr) const;

    virtual ~GridFunction() = default;

protected:
    FiniteElementSpace* fes = nullptr; // not owned
    long fes_sequence = 0;

private:
    // Resolves T to an element transformation of element 1 at the matching point (caller-owned).
    int ResolveElement(ElementTransformation& T, const IntegrationPoint& ip,
                       class IsoparametricTransformation& Tel, IntegrationPoint& eip) const;
    void ElementValues(int e, Vector& vals) const;
};

/// (∫_e ‖a − b‖^p)^(1/p) over element e (the Euclidean norm for vector fields; the largest
/// pointwise distance for p = ∞), with the rule of order 2·max(orders) + OrderW.
double ComputeElementLpDistance(double p, int e, GridFunction& a, GridFunction& b);

} // namespace fem
