// ElementTransformation: the map from a reference element to a physical one, evaluated at one
// integration point at a time. Derived quantities (Jacobian, weight, adjugate, inverse) are cached
// until the point changes. The concrete isoparametric map lives with the mesh.
#pragma once

#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"

namespace fem {

class Mesh;
class FiniteElement;

class ElementTransformation {
public:
    /// What the transformation maps (the values of ElementType).
    enum { ELEMENT = 1, BDR_ELEMENT = 2, EDGE = 3, FACE = 4, BDR_FACE = 5 };

    /// The attribute and number of the element (boundary element, face) that is mapped.
    int Attribute = -1;
    int ElementNo = -1;
    int ElementType = ELEMENT;
    Mesh* mesh = nullptr; // not owned

    ElementTransformation() = default;
    ElementTransformation(const ElementTransformation&) = default;
    ElementTransformation& operator=(const ElementTransformation&) = default;
    virtual ~ElementTransformation() = default;

    /// Forgets the cached derived quantities.
    void Reset() { EvalState = 0; }
    /// Positions the map at ip (not copied: ip must outlive its use) and clears cached values.
    virtual void SetIntPoint(const IntegrationPoint* ip) {
        IntPoint = ip;
        EvalState = 0;
    }
    const IntegrationPoint& GetIntPoint() {
        FEM_VERIFY(IntPoint != nullptr, "ElementTransformation: no integration point is set");
        return *IntPoint;
    }

    /// The physical image of ip.
    virtual void Transform(const IntegrationPoint& ip, Vector& trans) = 0;
    /// The images of all points of ir, one per column.
    virtual void Transform(const IntegrationRule& ir, DenseMatrix& tr) = 0;
    /// The images of the reference points given in the columns of matrix.
    virtual void Transform(const DenseMatrix& matrix, DenseMatrix& result) = 0;

    /// dx/dxi at the current point (space dim x reference dim), cached.
    const DenseMatrix& Jacobian() { return (EvalState & JACOBIAN_MASK) ? dFdx : EvalJacobian(); }
    /// det J (signed) for square J, else sqrt(det J^T J); cached.
    double Weight() { return (EvalState & WEIGHT_MASK) ? Wght : EvalWeight(); }
    /// adj(J) (for non-square J, adj(J^T J) J^T); cached.
    const DenseMatrix& AdjugateJacobian() { return (EvalState & ADJUGATE_MASK) ? adjJ : EvalAdjugateJ(); }
    /// J^-1, or (J^T J)^-1 J^T for non-square J; cached.
    const DenseMatrix& InverseJacobian() { return (EvalState & INVERSE_MASK) ? invJ : EvalInverseJ(); }
    /// Recomputes the weight from the Jacobian.
    double EvalWeight();

    /// Polynomial degree of the map, of its Jacobian entries and of its weight.
    virtual int Order() const = 0;
    virtual int OrderJ() const = 0;
    virtual int OrderW() const = 0;
    /// Degree of the physical gradient of the basis functions of fe.
    virtual int OrderGrad(const FiniteElement* fe) const = 0;

    /// The reference geometry (a Geometry::Type code).
    int GetGeometryType() const { return geom; }
    /// Dimension of the reference element.
    int GetDimension() const;
    /// Dimension of the physical space.
    virtual int GetSpaceDim() const = 0;

    /// Finds the reference point whose image is x; returns 0 inside, 1 outside, 2 unknown.
    virtual int TransformBack(const Vector& x, IntegrationPoint& ip,
                              const IntegrationPoint* ip0 = nullptr) = 0;

protected:
    enum StateMasks {
        JACOBIAN_MASK = 1,
        WEIGHT_MASK = 2,
        ADJUGATE_MASK = 4,
        INVERSE_MASK = 8,
        HESSIAN_MASK = 16
    };

    /// Computes dFdx at IntPoint, sets JACOBIAN_MASK and returns dFdx.
    virtual const DenseMatrix& EvalJacobian() = 0;
    const DenseMatrix& EvalAdjugateJ();
    const DenseMatrix& EvalInverseJ();

    const IntegrationPoint* IntPoint = nullptr; // not owned
    DenseMatrix dFdx, adjJ, invJ;
    double Wght = 0.0;
    int EvalState = 0;
    int geom = -1;
};

inline int ElementTransformation::GetDimension() const {
    // Reference dimension of each geometry code: point, segment, triangle, square, tet, cube, prism, pyramid.
    static constexpr int dims[] = {0, 1, 2, 2, 3, 3, 3, 3};
    FEM_VERIFY(geom >= 0 && geom < 8, "ElementTransformation: geometry " << geom << " is not set");
    return dims[geom];
}

inline double ElementTransformation::EvalWeight() {
    const DenseMatrix& J = Jacobian();
    EvalState |= WEIGHT_MASK;
    Wght = (J.Width() == 0) ? 1.0 : J.Weight();
    return Wght;
}

inline const DenseMatrix& ElementTransformation::EvalAdjugateJ() {
    const DenseMatrix& J = Jacobian();
    adjJ.SetSize(J.Width(), J.Height());
    if (J.Width() > 0) CalcAdjugate(J, adjJ);
    EvalState |= ADJUGATE_MASK;
    return adjJ;
}

inline const DenseMatrix& ElementTransformation::EvalInverseJ() {
    const DenseMatrix& J = Jacobian();
    invJ.SetSize(J.Width(), J.Height());
    if (J.Width() > 0) CalcInverse(J, invJ);
    EvalState |= INVERSE_MASK;
    return invJ;
}

} // namespace fem
