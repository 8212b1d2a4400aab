// The finite-element family's base classes: a finite element on a reference geometry with its
// shape functions, derivatives, dof points, projections and quadrature tables (DofToQuad).
//
// Every concrete element in fem is built the same way: a spanning basis of its polynomial space
// (the "raw" basis) is mapped to the dual basis of its dof functionals (point values, tangential or
// normal components at points). For tensor elements the raw basis is already the nodal one up to a
// signed permutation (the lexicographic dof map); otherwise the inverse functional matrix is kept.
#pragma once

#include "Fem/fem/fe_poly1d.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/general/array.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/vector.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace fem {

class Coefficient;
class VectorCoefficient;
class ElementTransformation;
class FiniteElement;

/// Polynomial space of an element: complete degree (simplices) or per-direction degree (tensor).
class FunctionSpace {
public:
    enum { Pk = 0, Qk = 1, rQk = 2, Pyramid = 3, Uk = 4 };
};

/// Values and derivatives of an element's basis at the points of a rule, laid out for kernels.
/// FULL, scalar:  B[q + nq*d], G[q + nq*(c + dim*d)], Bt[d + nd*q], Gt[d + nd*(q + nq*c)].
/// FULL, vector:  B[q + nq*(c + dim*d)], G = curl [q + nq*(c + cdim*d)] or div [q + nq*d].
/// TENSOR: 1-D tables, ndof = D1D, nqpt = Q1D, B[q + Q1D*d], Bt[d + D1D*q], G, Gt.
class DofToQuad {
public:
    enum Mode { FULL = 0, TENSOR = 1, LEXICOGRAPHIC_FULL = 2 };
    const FiniteElement* FE = nullptr;
    const IntegrationRule* IntRule = nullptr;
    Mode mode = FULL;
    int ndof = 0;
    int nqpt = 0;
    Array<double> B, Bt, G, Gt;
};

/// Signed-permutation or dense map from an element's raw basis to its dual (shape) basis.
class DualBasis {
public:
    /// F[k + n*l] = functional k applied to raw function l.
    void Build(int n, const std::vector<double>& F);
    void SetIdentity(int n);
    /// out[i + n*c] = sum_l C(l, i) raw[l + n*c] for c < ncomp.
    void Apply(const double* raw, int ncomp, double* out) const;
    bool IsPermutation() const { return is_perm_; }
    /// raw index l -> native dof (signed: -1-k means dof k with the sign flipped); permutations only.
    const std::vector<int>& Map() const { return map_; }
    int Size() const { return n_; }

private:
    int n_ = 0;
    bool is_perm_ = true;
    std::vector<int> map_;
    std::vector<double> C_; // C[l + n*i]
};

/// Solves the dense n×n system in place: on return b holds A^{-1} b (nrhs columns, column-major).
/// A is overwritten. Throws when A is singular to working precision.
void SolveDense(int n, std::vector<double>& A, int nrhs, double* b);

class FiniteElement {
public:
    enum RangeType { UNKNOWN_RANGE_TYPE = -1, SCALAR = 0, VECTOR = 1 };
    enum MapType { UNKNOWN_MAP_TYPE = -1, VALUE = 0, INTEGRAL = 1, H_DIV = 2, H_CURL = 3 };
    enum DerivType { NONE = 0, GRAD = 1, DIV = 2, CURL = 3 };

    FiniteElement(int D, Geometry::Type G, int Do, int O, int F = FunctionSpace::Pk);
    virtual ~FiniteElement();
    FiniteElement(const FiniteElement&) = delete;
    FiniteElement& operator=(const FiniteElement&) = delete;

    int GetDim() const { return dim; }
    Geometry::Type GetGeomType() const { return geom_type; }
    int GetDof() const { return dof; }
    int GetOrder() const { return order; }
    int GetRangeType() const { return range_type; }
    int GetMapType() const { return map_type; }
    int GetDerivType() const { return deriv_type; }
    int GetDerivRangeType() const { return deriv_range_type; }
    int GetDerivMapType() const { return deriv_map_type; }
    int GetCurlDim() const { return cdim; }
    int GetRangeDim() const { return vdim; }
    int Space() const { return func_space; }
    /// Reference point of every dof (2.5 of the design).
    const IntegrationRule& GetNodes() const { return Nodes; }

    // Reference evaluation.
    virtual void CalcShape(const IntegrationPoint& ip, Vector& shape) const;
    virtual void CalcDShape(const IntegrationPoint& ip, DenseMatrix& dshape) const;
    virtual void CalcVShape(const IntegrationPoint& ip, DenseMatrix& shape) const;
    virtual void CalcCurlShape(const IntegrationPoint& ip, DenseMatrix& curl_shape) const;
    virtual void CalcDivShape(const IntegrationPoint& ip, Vector& divshape) const;

    // Physical evaluation; T must be set at the point.
    virtual void CalcPhysShape(ElementTransformation& T, Vector& shape) const;
    virtual void CalcPhysDShape(ElementTransformation& T, DenseMatrix& dshape) const;
    virtual void CalcVShape(ElementTransformation& T, DenseMatrix& shape) const;
    void CalcPhysVShape(ElementTransformation& T, DenseMatrix& shape) const { CalcVShape(T, shape); }
    virtual void CalcPhysCurlShape(ElementTransformation& T, DenseMatrix& curl_shape) const;
    virtual void CalcPhysDivShape(ElementTransformation& T, Vector& divshape) const;

    // Projections and interpolation.
    virtual void Project(Coefficient& coeff, ElementTransformation& T, Vector& dofs) const;
    virtual void Project(VectorCoefficient& vc, ElementTransformation& T, Vector& dofs) const;
    virtual void Project(const FiniteElement& fe, ElementTransformation& T, DenseMatrix& I) const;
    /// T maps this element's reference into a parent copy of the same element; I is (dof × dof).
    virtual void GetLocalInterpolation(ElementTransformation& T, DenseMatrix& I) const;
    virtual void ProjectGrad(const FiniteElement& fe, ElementTransformation& T, DenseMatrix& grad) const;
    virtual void ProjectCurl(const FiniteElement& fe, ElementTransformation& T, DenseMatrix& curl) const;
    virtual void ProjectDiv(const FiniteElement& fe, ElementTransformation& T, DenseMatrix& div) const;
    virtual void GetTransferMatrix(const FiniteElement& fe, ElementTransformation& T, DenseMatrix& I) const;

    /// Cached per (rule, mode); safe to call concurrently.
    virtual const DofToQuad& GetDofToQuad(const IntegrationRule& ir, DofToQuad::Mode mode) const;

protected:
    int dim, vdim, cdim;
    Geometry::Type geom_type;
    int func_space, range_type, map_type, deriv_type, deriv_range_type, deriv_map_type;
    int dof, order;
    IntegrationRule Nodes;

    mutable std::mutex dof2quad_mutex;
    mutable std::vector<std::unique_ptr<DofToQuad>> dof2quad_array;

    const DofToQuad* FindDofToQuad(const IntegrationRule& ir, DofToQuad::Mode mode) const;
    const DofToQuad& StoreDofToQuad(std::unique_ptr<DofToQuad> d2q) const;
    /// An empty table for (ir, mode) owned by the caller until stored.
    std::unique_ptr<DofToQuad> NewDofToQuad(const IntegrationRule& ir, DofToQuad::Mode mode) const;
    /// The cached table, or a TENSOR table built from the 1-D basis; nullptr when a FULL table must
    /// be built by the element.
    const DofToQuad* CachedOrTensorDofToQuad(const IntegrationRule& ir, DofToQuad::Mode mode) const;
};

/// Scalar-valued elements (H1, L2): VALUE or INTEGRAL map, gradients as derivatives.
class ScalarFiniteElement : public FiniteElement {
public:
    ScalarFiniteElement(int D, Geometry::Type G, int Do, int O, int F = FunctionSpace::Pk);

    void CalcShape(const IntegrationPoint& ip, Vector& shape) const override;
    void CalcDShape(const IntegrationPoint& ip, DenseMatrix& dshape) const override;
    void CalcPhysShape(ElementTransformation& T, Vector& shape) const override;
    void CalcPhysDShape(ElementTransformation& T, DenseMatrix& dshape) const override;

    void Project(Coefficient& coeff, ElementTransformation& T, Vector& dofs) const override;
    void Project(VectorCoefficient& vc, ElementTransformation& T, Vector& dofs) const override;
    void Project(const FiniteElement& fe, ElementTransformation& T, DenseMatrix& I) const override;
    void GetLocalInterpolation(ElementTransformation& T, DenseMatrix& I) const override;
    void ProjectCurl(const FiniteElement& fe, ElementTransformation& T, DenseMatrix& curl) const override;
    void ProjectDiv(const FiniteElement& fe, ElementTransformation& T, DenseMatrix& div) const override;

    const DofToQuad& GetDofToQuad(const IntegrationRule& ir, DofToQuad::Mode mode) const override;

    /// Spanning basis of the space: val[l] and grad[l + dof*d]; grad may be null.
    virtual void CalcRawShape(const IntegrationPoint& ip, double* val, double* grad) const = 0;

protected:
    DualBasis dual;
    /// Builds the dual map from point values at the nodes.
    void InitDualFromNodes();
    /// Maps nodal values at Nodes to dofs (identity for nodal elements).
    virtual void NodalValuesToDofs(Vector& values) const;
    void NodalValuesToDofs(DenseMatrix& values) const;
};

/// Lagrange elements: dof i is the value at node i.
class NodalFiniteElement : public ScalarFiniteElement {
public:
    NodalFiniteElement(int D, Geometry::Type G, int Do, int O, int btype, int F = FunctionSpace::Pk);
    int GetBasisType() const { return basis_type; }

protected:
    int basis_type;
};

/// Bernstein elements: non-negative shape functions; dof i is tied to node i of the nodal element
/// of the same order, and projections give the Bernstein coefficients of the nodal interpolant.
class PositiveFiniteElement : public ScalarFiniteElement {
public:
    PositiveFiniteElement(int D, Geometry::Type G, int Do, int O, int F = FunctionSpace::Pk);
    int GetBasisType() const { return BasisType::Positive; }

protected:
    std::vector<double> nodal_to_coef; // inverse of the Bernstein values at the nodes, [i + dof*k]
    void InitPositive();
    void NodalValuesToDofs(Vector& values) const override;
};

/// Vector-valued elements (ND, RT): each dof is a component along dof_dir at its node.
class VectorFiniteElement : public FiniteElement {
public:
    VectorFiniteElement(int D, Geometry::Type G, int Do, int O, int M, int F = FunctionSpace::Pk);

    void CalcVShape(const IntegrationPoint& ip, DenseMatrix& shape) const override;
    void CalcVShape(ElementTransformation& T, DenseMatrix& shape) const override;
    void CalcCurlShape(const IntegrationPoint& ip, DenseMatrix& curl_shape) const override;
    void CalcDivShape(const IntegrationPoint& ip, Vector& divshape) const override;
    void CalcPhysCurlShape(ElementTransformation& T, DenseMatrix& curl_shape) const override;
    void CalcPhysDivShape(ElementTransformation& T, Vector& divshape) const override;

    void Project(VectorCoefficient& vc, ElementTransformation& T, Vector& dofs) const override;
    void Project(const FiniteElement& fe, ElementTransformation& T, DenseMatrix& I) const override;
    void GetLocalInterpolation(ElementTransformation& T, DenseMatrix& I) const override;
    void ProjectGrad(const FiniteElement& fe, ElementTransformation& T, DenseMatrix& grad) const override;
    void ProjectCurl(const FiniteElement& fe, ElementTransformation& T, DenseMatrix& curl) const override;

    const DofToQuad& GetDofToQuad(const IntegrationRule& ir, DofToQuad::Mode mode) const override;

    /// Reference direction of dof k (tangent for H_CURL, scaled normal for H_DIV): dof_dir[d + dim*k].
    const std::vector<double>& GetDofDirections() const { return dof_dir; }

    /// Spanning basis: val[l + dof*c] (c < dim), der[l + dof*c] (curl components, or the divergence).
    virtual void CalcRawVShape(const IntegrationPoint& ip, double* val, double* der) const = 0;

protected:
    DualBasis dual;
    std::vector<double> dof_dir;
    int DerivSize() const { return deriv_type == CURL ? cdim : (deriv_type == DIV ? 1 : 0); }
    /// Builds the dual map from the dof functionals (dof_dir at Nodes).
    void InitDual();
    /// The physical functional of dof k for T set at the node: J t (H_CURL) or adj(J)^T n (H_DIV).
    void PhysicalDirection(ElementTransformation& T, int k, double* dir) const;
};

/// Tensor-product elements: 1-D bases and the lexicographic dof map.
class TensorBasisElement {
public:
    TensorBasisElement(int dims, int p, int btype);
    virtual ~TensorBasisElement() = default;
    int GetBasisType() const { return basis_type; }
    const Poly_1D::Basis& GetBasis1D() const { return *basis1d; }
    /// dof_map[lexicographic] = native dof (signed for ND and RT); empty when they coincide.
    const Array<int>& GetDofMap() const { return dof_map; }

protected:
    int basis_type;
    const Poly_1D::Basis* basis1d;
    Array<int> dof_map;
    void SetDofMapFrom(const DualBasis& dual);
};

/// The TENSOR-mode 1-D tables of an open (Gauss-Legendre) basis of D functions on the points of a
/// tensor rule, kept in `cache` (guarded by the element's dof-to-quad lock); shared by the ND and RT
/// tensor elements.
const DofToQuad& OpenDofToQuad(const FiniteElement* fe, const Poly_1D::Basis& basis, int D, int dim,
                               const IntegrationRule& ir, DofToQuad::Mode mode, std::mutex& lock,
                               std::vector<std::unique_ptr<DofToQuad>>& cache);

} // namespace fem
