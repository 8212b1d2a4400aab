// ElementTransformation: the map from a reference element to a physical one, evaluated at one
// integration point at a time. Derived quantities (Jacobian, weight, adjugate, inverse) are cached
// until the point changes. The concrete isoparametric map lives with the mesh.
#pragma once

#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"

#include <vector>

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

// ---- isoparametric maps --------------------------------------------------------------------------------

/// The map x(ξ) = Σ_k P(:, k) φ_k(ξ) of a Lagrange geometry basis (order 1 for straight elements, 2 for
/// the second-order curved elements of mesh files), with P the point matrix (space dim × nodes).
class IsoparametricTransformation : public ElementTransformation {
public:
    IsoparametricTransformation() = default;
    IsoparametricTransformation(const IsoparametricTransformation&) = default;
    IsoparametricTransformation& operator=(const IsoparametricTransformation&) = default;

    /// Records the finite element that describes the map (not owned); the evaluation itself uses the
    /// Lagrange geometry basis chosen by SetGeometry.
    void SetFE(const FiniteElement* fe) { FElem = fe; }
    const FiniteElement* GetFE() const { return FElem; }
    /// Chooses the reference geometry and the order (1 or 2) of the geometry basis.
    void SetGeometry(int g, int order = 1);
    int GetGeometryOrder() const { return order_; }

    DenseMatrix& GetPointMat() {
        EvalState = 0;
        return PointMat;
    }
    const DenseMatrix& GetPointMat() const { return PointMat; }
    void SetPointMat(const DenseMatrix& pm) {
        PointMat = pm;
        EvalState = 0;
    }
    /// The identity map of the reference element g (the point matrix is its vertices).
    void SetIdentityTransformation(int g);

    void Transform(const IntegrationPoint& ip, Vector& trans) override;
    void Transform(const IntegrationRule& ir, DenseMatrix& tr) override;
    void Transform(const DenseMatrix& matrix, DenseMatrix& result) override;

    int Order() const override { return order_; }
    int OrderJ() const override;
    int OrderW() const override;
    int OrderGrad(const FiniteElement* fe) const override;
    int GetSpaceDim() const override { return PointMat.Height(); }

    int TransformBack(const Vector& x, IntegrationPoint& ip, const IntegrationPoint* ip0 = nullptr) override;

protected:
    const DenseMatrix& EvalJacobian() override;
    void EvalShape(const IntegrationPoint& ip, bool with_derivatives) const;

    const FiniteElement* FElem = nullptr; // not owned
    int order_ = 1;
    DenseMatrix PointMat;
    mutable std::vector<double> shape_, dshape_;
};

/// Maps points of one reference element into another (a face into an element).
class IntegrationPointTransformation {
public:
    IsoparametricTransformation Transf;
    void Transform(const IntegrationPoint& ip1, IntegrationPoint& ip2);
    void Transform(const IntegrationRule& ir1, IntegrationRule& ir2);
};

/// A face map together with the maps of its two elements and the face → element reference maps, so
/// that one face point positions all of them consistently. Elem2No = -1 on boundary faces.
class FaceElementTransformations : public IsoparametricTransformation {
public:
    enum ConfigMasks {
        HAVE_ELEM1 = 1,
        HAVE_ELEM2 = 2,
        HAVE_LOC1 = 4,
        HAVE_LOC2 = 8,
        HAVE_ELEMS = 3,
        HAVE_LOCS = 12,
        HAVE_FACE = 16
    };

    int Elem1No = -1, Elem2No = -1;
    ElementTransformation* Elem1 = nullptr; // points into this object
    ElementTransformation* Elem2 = nullptr;
    IntegrationPointTransformation Loc1, Loc2;

    FaceElementTransformations() = default;
    FaceElementTransformations(const FaceElementTransformations& other);
    FaceElementTransformations& operator=(const FaceElementTransformations& other);

    void SetConfigurationMask(int m) { mask_ = m; }
    int GetConfigurationMask() const { return mask_; }

    /// Positions the face at ip and both elements at the matching points.
    void SetAllIntPoints(const IntegrationPoint* face_ip);
    void SetIntPoint(const IntegrationPoint* face_ip) override { SetAllIntPoints(face_ip); }

    ElementTransformation& GetElement1Transformation();
    ElementTransformation& GetElement2Transformation();
    const IntegrationPoint& GetElement1IntPoint() const { return eip1_; }
    const IntegrationPoint& GetElement2IntPoint() const { return eip2_; }

    /// The mesh fills these.
    IsoparametricTransformation& Elem1Transformation() { return elem1_; }
    IsoparametricTransformation& Elem2Transformation() { return elem2_; }

private:
    int mask_ = 0;
    IsoparametricTransformation elem1_, elem2_;
    IntegrationPoint eip1_, eip2_;
};

// ---- inverse map -----------------------------------------------------------------------------------------

/// Finds the reference point of an element whose image is a given physical point, by Newton's method
/// (least squares when the space dimension exceeds the reference one), optionally clipping every step
/// onto the reference element.
class InverseElementTransformation {
public:
    enum InitGuessType { Center = 0, ClosestPhysNode = 1, ClosestRefNode = 2, GivenPoint = 3 };
    enum SolverType { Newton = 0, NewtonSegmentProject = 1, NewtonElementProject = 2 };
    enum TransformResult { Inside = 0, Outside = 1, Unknown = 2 };

    explicit InverseElementTransformation(ElementTransformation* Trans = nullptr) : T(Trans) {}

    void SetTransformation(ElementTransformation& Trans) { T = &Trans; }
    void SetInitialGuessType(InitGuessType type) { init_guess_type = type; }
    void SetInitialGuess(const IntegrationPoint& init_ip) { ip0 = init_ip; }
    void SetInitGuessPointsType(int q_type) { qpts_type = q_type; }
    void SetInitGuessRelOrder(int order) { rel_qpts_order = order; }
    void SetSolverType(SolverType stype) { solver_type = stype; }
    void SetMaxIter(int max_it) { max_iter = max_it; }
    void SetReferenceTol(double tol) { ref_tol = tol; }
    void SetPhysicalRelTol(double tol) { phys_rtol = tol; }
    void SetElementTol(double tol) { ip_tol = tol; }
    void SetPrintLevel(int level) { print_level = level; }

    /// Returns Inside, Outside or Unknown; ip is the last iterate.
    int Transform(const Vector& pt, IntegrationPoint& ip);

private:
    void FindClosestNode(const Vector& pt, bool physical, IntegrationPoint& ip);

    ElementTransformation* T; // not owned
    int init_guess_type = ClosestPhysNode;
    int qpts_type = 0;
    int rel_qpts_order = -1;
    int solver_type = NewtonElementProject;
    int max_iter = 16;
    double ref_tol = 1e-15;
    double phys_rtol = 4e-15;
    double ip_tol = 1e-8;
    int print_level = -1;
    IntegrationPoint ip0;
};

} // namespace fem
