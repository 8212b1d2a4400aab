// Discontinuous-Galerkin and transport integrators: interior-penalty diffusion on faces, the
// element convection term in its two forms, upwind trace terms on faces, and a wrapper that
// transposes any integrator's element and face matrices.
//
// Face conventions: n is the unit normal out of element 1 of the face, [u] = u₁ − u₂ and
// {u} = (u₁ + u₂)/2. Face matrices act on [element-1 dofs | element-2 dofs]; on a boundary face
// (Elem2No < 0) they cover element 1 only. None of these integrators keeps scratch storage, so one
// object may be shared by copies that run on distinct threads.
#pragma once

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/pa_data.hpp"

#include <memory>

namespace fem {

/// Interior-penalty diffusion on faces:
///   ∫_F −{Q∇u·n}[v] + σ{Q∇v·n}[u] + κ{Q h⁻¹}[u][v],
/// with h_s⁻¹ = (face area element)/(volume element of side s) at the point. On boundary faces
/// side 1 stands alone ({w} = w₁, [u] = u₁). σ = −1 gives the symmetric method, σ = 1 the
/// non-symmetric one. Default rule: 2·max(p₁, p₂) on interior faces, 2p₁ on boundary faces.
class DGDiffusionIntegrator : public BilinearFormIntegrator {
public:
    DGDiffusionIntegrator(double s, double k) : sigma(s), kappa(k) {}
    DGDiffusionIntegrator(Coefficient& q, double s, double k) : Q(&q), sigma(s), kappa(k) {}

    void AssembleFaceMatrix(const FiniteElement& el1, const FiniteElement& el2,
                            FaceElementTransformations& Trans, DenseMatrix& elmat) override;
    using BilinearFormIntegrator::AssembleFaceMatrix;

    // Partial assembly on L2 spaces of squares and cubes: per face point the weighted
    // normal-derivative coefficients of both sides and the penalty.
    void AssemblePAInteriorFaces(const FiniteElementSpace& fes) override;
    void AssemblePABoundaryFaces(const FiniteElementSpace& fes) override;
    bool RequiresFaceNormalDerivatives() const override { return true; }
    void AddMultPAFaceNormalDerivatives(const Vector& x, const Vector& dxdn, Vector& y,
                                        Vector& dydn) const override;
    void AddMultTransposePAFaceNormalDerivatives(const Vector& x, const Vector& dxdn, Vector& y,
                                                 Vector& dydn) const override;

protected:
    Coefficient* Q = nullptr; // not owned; null means Q = 1
    double sigma, kappa;
    std::shared_ptr<pa::FaceData> pa_;

private:
    void SetupPA(const FiniteElementSpace& fes, FaceType type);
    void ApplyPA(const Vector& x, const Vector& dxdn, Vector& y, Vector& dydn, bool transpose) const;
};

/// α∫(β·∇u)v with u the trial and v the test function. Default rule: OrderGrad + Order + p.
class ConvectionIntegrator : public BilinearFormIntegrator {
public:
    explicit ConvectionIntegrator(VectorCoefficient& q, double a = 1.0) : Q(&q), alpha(a) {}

    void AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                               DenseMatrix& elmat) override;
    void AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                ElementTransformation& Trans, DenseMatrix& elmat) override;

    /// The default rule order for the given elements and transformation.
    static int GetDefaultOrder(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                               const ElementTransformation& Trans);

    /// Registers the fixed-size partial-assembly kernels (action and transpose) for elements of
    /// dimension DIM with D1D dofs and Q1D points per direction; other sizes run the generic kernel,
    /// which gives the same result.
    template <int DIM, int D1D, int Q1D>
    static void AddSpecialization() {
        pa::AddSpecialization<pa::Kind::Convection, DIM, D1D, Q1D>();
        pa::AddSpecialization<pa::Kind::ConvectionTranspose, DIM, D1D, Q1D>();
    }

    void AssemblePA(const FiniteElementSpace& fes) override;
    void AddMultPA(const Vector& x, Vector& y) const override;
    void AddMultTransposePA(const Vector& x, Vector& y) const override;
    void AssembleDiagonalPA(Vector& diag) override;

protected:
    VectorCoefficient* Q; // not owned
    double alpha;
    std::shared_ptr<pa::ElementData> pa_;
};

/// Transposes the element and face matrices of another integrator. With own = 1 the wrapped
/// integrator is deleted with the last copy of this one. Copies share the wrapped integrator, so
/// copies on distinct threads need one that keeps no scratch storage (as every integrator of this
/// file); other integrators need one TransposeIntegrator per thread.
class TransposeIntegrator : public BilinearFormIntegrator {
public:
    explicit TransposeIntegrator(BilinearFormIntegrator* bfi, int own = 1);

    void AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                               DenseMatrix& elmat) override;
    void AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                ElementTransformation& Trans, DenseMatrix& elmat) override;
    void AssembleFaceMatrix(const FiniteElement& el1, const FiniteElement& el2,
                            FaceElementTransformations& Trans, DenseMatrix& elmat) override;
    using BilinearFormIntegrator::AssembleFaceMatrix;

    // Partial assembly through the wrapped integrator, with the roles of action and transpose
    // exchanged.
    void AssemblePA(const FiniteElementSpace& fes) override;
    void AssemblePAInteriorFaces(const FiniteElementSpace& fes) override;
    void AssemblePABoundaryFaces(const FiniteElementSpace& fes) override;
    void AddMultPA(const Vector& x, Vector& y) const override;
    void AddMultTransposePA(const Vector& x, Vector& y) const override;
    void AssembleDiagonalPA(Vector& diag) override;

    /// Sets the rule of this integrator and of the wrapped one.
    void SetIntRule(const IntegrationRule* ir) {
        IntRule = ir;
        bfi_->SetIntRule(ir);
    }
    BilinearFormIntegrator* GetIntegrator() const { return bfi_.get(); }

private:
    void SyncRule();

    std::shared_ptr<BilinearFormIntegrator> bfi_;
};

/// −α∫u(β·∇v): the transpose of ConvectionIntegrator(β, −α).
class ConservativeConvectionIntegrator : public TransposeIntegrator {
public:
    explicit ConservativeConvectionIntegrator(VectorCoefficient& q, double a = 1.0)
        : TransposeIntegrator(new ConvectionIntegrator(q, -a)) {}
};

/// Upwind trace of the transport flux:
///   ∫_F α ρ(β·n){u}[v] + β_c ρ|β·n|[u][v],
/// with u₂ = 0 on boundary faces. α = 1, β_c = 1/2 gives the upwind flux (β·n)u_upwind. ρ and β are
/// evaluated through element 1. Default rule order: min(w₁, w₂) + 2·max(p₁, p₂) on interior faces,
/// w₁ + 2p₁ on boundary faces (w = OrderW of the element maps), plus 1 when element 1 is Pk.
class DGTraceIntegrator : public BilinearFormIntegrator {
public:
    DGTraceIntegrator(VectorCoefficient& u, double a) : u_(&u), alpha(a), beta(0.5 * a) {}
    DGTraceIntegrator(VectorCoefficient& u, double a, double b) : u_(&u), alpha(a), beta(b) {}
    DGTraceIntegrator(Coefficient& rho, VectorCoefficient& u, double a, double b)
        : rho_(&rho), u_(&u), alpha(a), beta(b) {}

    void AssembleFaceMatrix(const FiniteElement& el1, const FiniteElement& el2,
                            FaceElementTransformations& Trans, DenseMatrix& elmat) override;
    using BilinearFormIntegrator::AssembleFaceMatrix;

    /// The rule of order w₁ + 2·order on the face geometry geom.
    static const IntegrationRule& GetRule(Geometry::Type geom, int order, FaceElementTransformations& T);
    /// The default face rule order F for the given elements and face.
    static int GetDefaultOrder(const FiniteElement& el1, const FiniteElement& el2,
                               FaceElementTransformations& T);

    // Partial assembly on L2 spaces of squares and cubes: a 2 × 2 side coupling per face point.
    void AssemblePAInteriorFaces(const FiniteElementSpace& fes) override;
    void AssemblePABoundaryFaces(const FiniteElementSpace& fes) override;
    void AddMultPA(const Vector& x, Vector& y) const override;
    void AddMultTransposePA(const Vector& x, Vector& y) const override;

protected:
    Coefficient* rho_ = nullptr; // not owned; null means ρ = 1
    VectorCoefficient* u_;       // not owned
    double alpha, beta;
    std::shared_ptr<pa::FaceData> pa_;

private:
    void SetupPA(const FiniteElementSpace& fes, FaceType type);
};

/// The transpose of DGTraceIntegrator(β, −α, β_c), β_c = α/2 by default: the face term of the
/// non-conservative (convective) form of transport.
class NonconservativeDGTraceIntegrator : public TransposeIntegrator {
public:
    NonconservativeDGTraceIntegrator(VectorCoefficient& u, double a)
        : TransposeIntegrator(new DGTraceIntegrator(u, -a, 0.5 * a)) {}
    NonconservativeDGTraceIntegrator(VectorCoefficient& u, double a, double b)
        : TransposeIntegrator(new DGTraceIntegrator(u, -a, b)) {}
    NonconservativeDGTraceIntegrator(Coefficient& rho, VectorCoefficient& u, double a, double b)
        : TransposeIntegrator(new DGTraceIntegrator(rho, u, -a, b)) {}
};

namespace dg_detail {
/// The scaled normal of the face at Trans's current point: |nor| is the face area element and nor
/// points out of element 1. On points (faces of 1-D meshes) nor = ±1, out of element 1.
void CalcFaceNormal(FaceElementTransformations& Trans, Vector& nor);
} // namespace dg_detail

} // namespace fem
