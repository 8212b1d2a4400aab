// Bilinear-form integrators of scalar and vector H1 spaces: mass (on elements, boundary elements
// and boundary faces), diffusion with a scalar or matrix coefficient (also on surfaces embedded in
// 3-D), the vector mass and linear elasticity of vector H1 spaces.
//
// Default orders (w = T.OrderW(), p_t / p_v the trial / test orders, d the reference dimension):
//   mass, boundary mass     p_t + p_v + w
//   diffusion               Pk elements: p_t + p_v − 2; Qk elements: p_t + p_v + d − 1
//   vector mass             2p + w
//   elasticity              2·T.OrderGrad(el)
//
// Element matrices of vector integrators are vdim·dof square with component blocks: rows and columns
// c·dof … c·dof + dof − 1 belong to component c, which is how GetElementVDofs lists the vdofs of an
// element for both orderings.
//
// Every integrator keeps its scratch storage in members, so distinct copies may run on distinct
// threads; a copy shares the coefficients and the rule pointer.
#pragma once

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/pa_data.hpp"

#include <memory>
#include <vector>

namespace fem {

/// ∫ Q u v over elements or boundary elements; AssembleElementMatrix2 gives the mixed mass between
/// two scalar elements (rows: test dofs).
class MassIntegrator : public BilinearFormIntegrator {
public:
    explicit MassIntegrator(const IntegrationRule* ir = nullptr) : BilinearFormIntegrator(ir) {}
    explicit MassIntegrator(Coefficient& q, const IntegrationRule* ir = nullptr)
        : BilinearFormIntegrator(ir), Q(&q) {}
    MassIntegrator(const MassIntegrator&) = default;

    void AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                               DenseMatrix& elmat) override;
    void AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                ElementTransformation& Trans, DenseMatrix& elmat) override;
    using BilinearFormIntegrator::AssembleFaceMatrix;
    void AssembleEA(const FiniteElementSpace& fes, Vector& ea, const bool add = true) override;

    // Partial assembly (scalar H1 and L2 spaces; other spaces use the element matrices).
    void AssemblePA(const FiniteElementSpace& fes) override;
    void AddMultPA(const Vector& x, Vector& y) const override;
    void AddMultTransposePA(const Vector& x, Vector& y) const override;
    void AssembleDiagonalPA(Vector& diag) override;

    /// The default rule: order p_t + p_v + T.OrderW() on the geometry of the test element.
    static const IntegrationRule& GetRule(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                          const ElementTransformation& Trans);

    Coefficient* GetCoefficient() const { return Q; }

protected:
    Coefficient* Q = nullptr; // not owned
    std::shared_ptr<pa::ElementData> pa_;

private:
    Vector shape_, te_shape_;
    std::vector<double> values_, weighted_; // per rule point: the shapes of all dofs, and weighted
};

/// ∫_Γ Q u v: on boundary elements (as MassIntegrator) and on boundary faces, where the element
/// matrix covers the dofs of the face's element 1.
class BoundaryMassIntegrator : public MassIntegrator {
public:
    explicit BoundaryMassIntegrator(Coefficient& q) : MassIntegrator(q) {}
    BoundaryMassIntegrator(const BoundaryMassIntegrator&) = default;

    using BilinearFormIntegrator::AssembleFaceMatrix;
    void AssembleFaceMatrix(const FiniteElement& el1, const FiniteElement& el2,
                            FaceElementTransformations& Trans, DenseMatrix& elmat) override;

private:
    Vector shape_;
};

/// Reference tables of ∫ c ∇u·∇v on a triangle or tetrahedron with a constant Jacobian J, for one element
/// type and rule: T_ab = Σ_q w_q (Ĝ_a Ĝ_bᵀ, plus Ĝ_b Ĝ_aᵀ for a ≠ b) over the pairs a ≤ b of reference
/// directions, Ĝ_a(q) the a-derivatives of the basis at point q. With D = c |J| J⁻¹J⁻ᵀ the element matrix
/// on the rule is Σ_{a≤b} D_ab T_ab when c is the same at every point (and, where the gradients are,
/// with c the coefficient's weighted mean).
struct DiffusionTables {
    int ndofs = 0, dim = 0;
    bool constant_gradients = false; ///< the reference gradients are the same at every point
    double weight_sum = 0.0;
    std::vector<double> tables; ///< pairs × ndofs × ndofs, the pairs (0,0), (0,1), ..., (dim-1,dim-1)

    void Build(const FiniteElement& el, const IntegrationRule& ir);
    /// K = Σ_{a≤b} D[s] T_s (ndofs × ndofs, symmetric) for the pairs' values D in the tables' order.
    void Apply(const double* D, double* K) const;
};

/// ∫ Q ∇u·∇v with a scalar Q or a matrix Q (sdim × sdim). On a surface element in 3-D the gradients
/// are the tangential ones, dshape·J⁺ with the pseudo-inverse of the 3 × 2 Jacobian.
class DiffusionIntegrator : public BilinearFormIntegrator {
public:
    explicit DiffusionIntegrator(const IntegrationRule* ir = nullptr) : BilinearFormIntegrator(ir) {}
    explicit DiffusionIntegrator(Coefficient& q, const IntegrationRule* ir = nullptr)
        : BilinearFormIntegrator(ir), Q(&q) {}
    explicit DiffusionIntegrator(MatrixCoefficient& q, const IntegrationRule* ir = nullptr)
        : BilinearFormIntegrator(ir), MQ(&q) {}
    DiffusionIntegrator(const DiffusionIntegrator&) = default;

    void AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                               DenseMatrix& elmat) override;
    void AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                ElementTransformation& Trans, DenseMatrix& elmat) override;
    void AssembleElementVector(const FiniteElement& el, ElementTransformation& Tr, const Vector& elfun,
                               Vector& elvect) override;
    void AssembleEA(const FiniteElementSpace& fes, Vector& ea, const bool add = true) override;

    // Partial assembly (scalar H1 and L2 spaces; other spaces use the element matrices).
    void AssemblePA(const FiniteElementSpace& fes) override;
    void AddMultPA(const Vector& x, Vector& y) const override;
    void AddMultTransposePA(const Vector& x, Vector& y) const override;
    void AssembleDiagonalPA(Vector& diag) override;

    /// The flux Q∇u of the element values u. A scalar flux element (a vector H1 or L2 space of vdim
    /// = sdim) receives the values at its nodes, or at the points of ir when one is given, in
    /// component blocks: flux(c·n + i) is component c at point i. A vector flux element (ND, RT)
    /// receives its dof functionals applied to the flux. Without with_coef the flux is the plain ∇u.
    void ComputeElementFlux(const FiniteElement& el, ElementTransformation& Trans, Vector& u,
                            const FiniteElement& fluxelem, Vector& flux, bool with_coef = true,
                            const IntegrationRule* ir = nullptr) override;
    /// ∫ σ·σ over the element for a flux σ laid out as ComputeElementFlux writes it; d_energy (when
    /// given) receives per reference direction k the integral of ((Jᵀσ)_k)².
    double ComputeFluxEnergy(const FiniteElement& fluxelem, ElementTransformation& Trans, Vector& flux,
                             Vector* d_energy = nullptr) override;

    /// The default rule (see the file comment) on the geometry of the test element.
    static const IntegrationRule& GetRule(const FiniteElement& trial_fe, const FiniteElement& test_fe);

    Coefficient* GetCoefficient() const { return Q; }
    MatrixCoefficient* GetMatrixCoefficient() const { return MQ; }

private:
    /// Physical gradients of el at the point T is set to, one row per dof (sdim columns).
    void PhysGradients(const FiniteElement& el, ElementTransformation& Trans, DenseMatrix& dshape,
                       DenseMatrix& grad);
    /// The matrix coefficient at the current point, checked to be sdim × sdim.
    void EvalCoefficient(ElementTransformation& Trans, const IntegrationPoint& ip, int sdim);
    /// Stores the gradients at rule point q (and w times them) as rows q·sdim + c of values_ / weighted_.
    void StoreGradients(const DenseMatrix& grad, double w, int q);
    /// The element matrix of el on a straight simplex (constant Jacobian) from the reference tables of
    /// (el, ir); false (elmat untouched) elsewhere and where the coefficient changes over the rule while
    /// the gradients do too. `evaluated` tells whether point_coef_ then holds the coefficient at the
    /// rule's points.
    bool AssembleAffineSimplex(const FiniteElement& el, ElementTransformation& Trans,
                               const IntegrationRule& ir, DenseMatrix& elmat, bool& evaluated);

    // The tables of one element type and rule, with what they were made for.
    struct AffineTables {
        const FiniteElement* fe = nullptr;   // not owned
        const IntegrationRule* ir = nullptr; // not owned
        int npoints = 0, order = -1;
        IntegrationPoint first; // the rule's first point, as the tables were made
        DiffusionTables tables;
    };
    const DiffusionTables& TablesFor(const FiniteElement& el, const IntegrationRule& ir);

protected:
    Coefficient* Q = nullptr;        // not owned
    MatrixCoefficient* MQ = nullptr; // not owned
    std::shared_ptr<pa::ElementData> pa_;

private:
    DenseMatrix dshape_, te_dshape_, grad_, te_grad_, kgrad_, K_;
    Vector vec_, pointflux_, shape_;
    std::vector<double> values_, weighted_; // per point and component: all dofs' gradients, and weighted
    AffineTables affine_;                   // of the last element type and rule
    std::vector<double> point_coef_;
};

/// ∫ Q u·v for a vector H1 space of vdim components, with a scalar, diagonal (vector) or full
/// matrix coefficient. Without a given vdim the space dimension is used.
class VectorMassIntegrator : public BilinearFormIntegrator {
public:
    VectorMassIntegrator() = default;
    explicit VectorMassIntegrator(Coefficient& q, int vdim = -1) : Q(&q), vdim_(vdim) {}
    explicit VectorMassIntegrator(VectorCoefficient& q) : VQ(&q), vdim_(q.GetVDim()) {}
    explicit VectorMassIntegrator(MatrixCoefficient& q) : MQ(&q), vdim_(q.GetHeight()) {}
    VectorMassIntegrator(const VectorMassIntegrator&) = default;

    int GetVDim() const { return vdim_; }
    void SetVDim(int vdim) { vdim_ = vdim; }

    void AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                               DenseMatrix& elmat) override;
    void AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                ElementTransformation& Trans, DenseMatrix& elmat) override;

protected:
    Coefficient* Q = nullptr;        // not owned
    VectorCoefficient* VQ = nullptr; // not owned
    MatrixCoefficient* MQ = nullptr; // not owned
    int vdim_ = -1;

private:
    Vector shape_, te_shape_, vec_;
    DenseMatrix partelmat_, mcoeff_;
};

/// ∫ λ div u div v + 2μ ε(u):ε(v) for a vector H1 space of vdim = sdim components.
class ElasticityIntegrator : public BilinearFormIntegrator {
public:
    ElasticityIntegrator(Coefficient& l, Coefficient& m) : lambda(&l), mu(&m) {}
    ElasticityIntegrator(const ElasticityIntegrator&) = default;

    void AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                               DenseMatrix& elmat) override;

protected:
    Coefficient* lambda; // not owned
    Coefficient* mu;     // not owned

private:
    DenseMatrix dshape_, gshape_, pelmat_;
    Vector divshape_;
};

} // namespace fem
