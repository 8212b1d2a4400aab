// Bilinear-form integrators of the vector (H(curl), H(div)) families: curl-curl, vector mass
// and the mixed gradient, curl and divergence couplings of the de Rham sequence.
//
// Coefficients: a scalar Q, a diagonal DQ (a VectorCoefficient read as a diagonal matrix) or a full
// matrix MQ; at most one is set (none means 1). In a curl-curl form on a 2-D mesh or a surface the
// curl is scalar, so DQ and MQ must then be of size 1.
//
// Default rules (when no rule is set), with p the element orders and w = T.OrderW():
//   CurlCurlIntegrator         Pk elements: p_t + p_v - 2, others: p_t + p_v
//   DivDivIntegrator           Pk elements: 2p - 2, others: 2p
//   VectorFEMassIntegrator     p_t + p_v + w
//   mixed integrators          p_t + p_v + w
// The integration measure is |det J| (the area element on surfaces).
#pragma once

#include "Fem/fem/bilininteg.hpp"

namespace fem {

/// The coefficient of a vector-family integrator (not owned) and its application at a point.
class VectorFEIntegratorCoefficient {
public:
    Coefficient* Q = nullptr;                // not owned
    DiagonalMatrixCoefficient* DQ = nullptr; // not owned
    MatrixCoefficient* MQ = nullptr;         // not owned

protected:
    VectorFEIntegratorCoefficient() = default;
    explicit VectorFEIntegratorCoefficient(Coefficient* q) : Q(q) {}
    explicit VectorFEIntegratorCoefficient(DiagonalMatrixCoefficient* dq) : DQ(dq) {}
    explicit VectorFEIntegratorCoefficient(MatrixCoefficient* mq) : MQ(mq) {}

    /// B = A with every row r replaced by (coefficient · r) at the current point of T; A is
    /// (dofs × n) with n the size of the vectors the coefficient acts on.
    void ApplyCoefficient(ElementTransformation& T, const IntegrationPoint& ip, const DenseMatrix& A,
                          DenseMatrix& B, const char* who);
    /// M += w · A · (coefficient applied to the rows of A)ᵀ. When SymmetricProduct() only the lower
    /// triangle is accumulated: the caller mirrors it (MirrorLower) once the element is summed,
    /// which halves the work and makes the matrix exactly symmetric.
    void AddSymmetric(ElementTransformation& T, const IntegrationPoint& ip, double w, const DenseMatrix& A,
                      DenseMatrix& M, const char* who);
    /// Whether A·Q·Aᵀ is symmetric for this coefficient (scalar, diagonal, or a symmetric matrix).
    bool SymmetricProduct() const { return !MQ || MQ->IsSymmetric(); }
    /// elmat = Σ_q w_q (test shapes)·Q·(trial shapes)ᵀ over ir, with shape(fe, S) filling S with
    /// the physical shapes (values or curls) of fe at the current point of T. A square element pair
    /// takes the symmetric path (AddSymmetric, then MirrorLower). Defined in bilininteg_vecfe.cpp, for
    /// the integrators there.
    template <class PhysShape>
    void AssembleProduct(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                         ElementTransformation& T, const IntegrationRule& ir, PhysShape shape,
                         DenseMatrix& trial, DenseMatrix& test, DenseMatrix& qtrial, DenseMatrix& elmat,
                         const char* who);

private:
    Vector dq_;
    DenseMatrix mq_, qa_;
};

/// ∫ Q curl u · curl v for ND elements (vector curl in 3-D, scalar curl in 2-D and on surfaces).
class CurlCurlIntegrator : public BilinearFormIntegrator, public VectorFEIntegratorCoefficient {
public:
    explicit CurlCurlIntegrator(const IntegrationRule* ir = nullptr) : BilinearFormIntegrator(ir) {}
    explicit CurlCurlIntegrator(Coefficient& q, const IntegrationRule* ir = nullptr)
        : BilinearFormIntegrator(ir), VectorFEIntegratorCoefficient(&q) {}
    explicit CurlCurlIntegrator(DiagonalMatrixCoefficient& dq, const IntegrationRule* ir = nullptr)
        : BilinearFormIntegrator(ir), VectorFEIntegratorCoefficient(&dq) {}
    explicit CurlCurlIntegrator(MatrixCoefficient& mq, const IntegrationRule* ir = nullptr)
        : BilinearFormIntegrator(ir), VectorFEIntegratorCoefficient(&mq) {}
    CurlCurlIntegrator(const CurlCurlIntegrator&) = default;

    void AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                               DenseMatrix& elmat) override;
    /// ND trial and ND test of possibly different orders on one element.
    void AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                ElementTransformation& Trans, DenseMatrix& elmat) override;
    /// Element matrices of all elements, with the reference curls tabulated once per geometry.
    void AssembleEA(const FiniteElementSpace& fes, Vector& ea, const bool add = true) override;

private:
    DenseMatrix curl_ref_, curl_trial_, curl_test_, qcurl_;
};

/// ∫ Q div u div v for RT elements.
class DivDivIntegrator : public BilinearFormIntegrator {
public:
    Coefficient* Q = nullptr; // not owned

    explicit DivDivIntegrator(const IntegrationRule* ir = nullptr) : BilinearFormIntegrator(ir) {}
    explicit DivDivIntegrator(Coefficient& q, const IntegrationRule* ir = nullptr)
        : BilinearFormIntegrator(ir), Q(&q) {}
    DivDivIntegrator(const DivDivIntegrator&) = default;

    void AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                               DenseMatrix& elmat) override;

private:
    Vector divshape_;
};

/// ∫ Q u · v for ND and RT elements; on ND boundary elements the mass of the tangential traces.
/// AssembleElementMatrix2 couples two vector elements of one element (e.g. ND trial, RT test).
class VectorFEMassIntegrator : public BilinearFormIntegrator, public VectorFEIntegratorCoefficient {
public:
    explicit VectorFEMassIntegrator(const IntegrationRule* ir = nullptr) : BilinearFormIntegrator(ir) {}
    explicit VectorFEMassIntegrator(Coefficient& q, const IntegrationRule* ir = nullptr)
        : BilinearFormIntegrator(ir), VectorFEIntegratorCoefficient(&q) {}
    explicit VectorFEMassIntegrator(DiagonalMatrixCoefficient& dq, const IntegrationRule* ir = nullptr)
        : BilinearFormIntegrator(ir), VectorFEIntegratorCoefficient(&dq) {}
    explicit VectorFEMassIntegrator(MatrixCoefficient& mq, const IntegrationRule* ir = nullptr)
        : BilinearFormIntegrator(ir), VectorFEIntegratorCoefficient(&mq) {}
    VectorFEMassIntegrator(const VectorFEMassIntegrator&) = default;

    void AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                               DenseMatrix& elmat) override;
    void AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                ElementTransformation& Trans, DenseMatrix& elmat) override;
    /// Element matrices of all elements, with the reference shapes tabulated once per geometry.
    void AssembleEA(const FiniteElementSpace& fes, Vector& ea, const bool add = true) override;

private:
    DenseMatrix trial_shape_, test_shape_, qshape_;
};

/// ∫ Q ∇u · v with u in H1 (trial) and v in ND (test).
class MixedVectorGradientIntegrator : public BilinearFormIntegrator, public VectorFEIntegratorCoefficient {
public:
    MixedVectorGradientIntegrator() = default;
    explicit MixedVectorGradientIntegrator(Coefficient& q) : VectorFEIntegratorCoefficient(&q) {}
    explicit MixedVectorGradientIntegrator(DiagonalMatrixCoefficient& dq)
        : VectorFEIntegratorCoefficient(&dq) {}
    explicit MixedVectorGradientIntegrator(MatrixCoefficient& mq) : VectorFEIntegratorCoefficient(&mq) {}
    MixedVectorGradientIntegrator(const MixedVectorGradientIntegrator&) = default;

    void AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                ElementTransformation& Trans, DenseMatrix& elmat) override;

private:
    DenseMatrix grad_, test_shape_, qgrad_;
};

/// ∫ Q curl u · v with u in ND (trial, 3-D) and v in ND or RT (test).
class MixedVectorCurlIntegrator : public BilinearFormIntegrator, public VectorFEIntegratorCoefficient {
public:
    MixedVectorCurlIntegrator() = default;
    explicit MixedVectorCurlIntegrator(Coefficient& q) : VectorFEIntegratorCoefficient(&q) {}
    explicit MixedVectorCurlIntegrator(DiagonalMatrixCoefficient& dq) : VectorFEIntegratorCoefficient(&dq) {}
    explicit MixedVectorCurlIntegrator(MatrixCoefficient& mq) : VectorFEIntegratorCoefficient(&mq) {}
    MixedVectorCurlIntegrator(const MixedVectorCurlIntegrator&) = default;

    void AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                ElementTransformation& Trans, DenseMatrix& elmat) override;

private:
    DenseMatrix curl_, test_shape_, qcurl_;
};

/// ∫ Q div u q with u in RT (trial) and q in L2 or H1 (test).
class VectorFEDivergenceIntegrator : public BilinearFormIntegrator {
public:
    Coefficient* Q = nullptr; // not owned

    VectorFEDivergenceIntegrator() = default;
    explicit VectorFEDivergenceIntegrator(Coefficient& q) : Q(&q) {}
    VectorFEDivergenceIntegrator(const VectorFEDivergenceIntegrator&) = default;

    void AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                ElementTransformation& Trans, DenseMatrix& elmat) override;

private:
    Vector divshape_, shape_;
};

} // namespace fem
