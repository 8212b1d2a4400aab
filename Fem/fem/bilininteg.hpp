// Bilinear-form integrators: the element, boundary-element and face contributions of a weak form
// a(u, v). An integrator computes a local matrix (test × trial, in the elements' local dof order,
// unsigned and untransformed); the forms apply signs and dof transformations when they scatter.
//
// Rules: a rule set with SetIntRule is used as it is; otherwise every integrator applies its own
// default order inside its routines (GetDefaultIntegrationRule stays nullptr, so a caller that gets
// nullptr from GetIntegrationRule and applies the same orders computes the same quantity).
//
// Threading: one integrator object must not be used on two threads at once; distinct copies (made
// with the copy constructor) may. A copy shares the coefficients and the rule pointer and copies the
// switches.
#pragma once

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/vector.hpp"

namespace fem {

class FiniteElementSpace;
class FaceElementTransformations;

class BilinearFormIntegrator {
public:
    /// While set, BilinearForm::SetNewtonResidual collects AssembleElementVector of this integrator.
    bool newtonResidual = false;
    /// While set, BilinearForm::SetAuxSource collects AssembleElementVector at the old state.
    bool auxSource = false;

    virtual ~BilinearFormIntegrator() = default;

    void SetIntRule(const IntegrationRule* ir) { IntRule = ir; }
    const IntegrationRule* GetIntRule() const { return IntRule; }

    /// The rule an assembly loop should use when none is set; nullptr means "the integrator's own".
    virtual const IntegrationRule* GetDefaultIntegrationRule(const FiniteElement& trial_fe,
                                                             const FiniteElement& test_fe,
                                                             const ElementTransformation& trans) const;

    /// Element matrix of a square form (trial = test = el).
    virtual void AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                                       DenseMatrix& elmat);
    /// Element matrix of a mixed form: test dofs are rows, trial dofs columns.
    virtual void AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                        ElementTransformation& Trans, DenseMatrix& elmat);
    /// Face matrix over [el1 | el2]; on a boundary face (Trans.Elem2No < 0) el2 is not read and the
    /// matrix covers el1 only.
    virtual void AssembleFaceMatrix(const FiniteElement& el1, const FiniteElement& el2,
                                    FaceElementTransformations& Trans, DenseMatrix& elmat);
    /// Mixed face matrix (trace trial space on the face, test elements on both sides).
    virtual void AssembleFaceMatrix(const FiniteElement& trial_face_fe, const FiniteElement& test_fe1,
                                    const FiniteElement& test_fe2, FaceElementTransformations& Trans,
                                    DenseMatrix& elmat);
    /// The action on element values: elvect = A_e · elfun by default.
    virtual void AssembleElementVector(const FiniteElement& el, ElementTransformation& Tr,
                                       const Vector& elfun, Vector& elvect);
    /// Element matrices of every element of fes: n² entries per element, row-major, at n²·e.
    /// With add, the values are added to ea.
    virtual void AssembleEA(const FiniteElementSpace& fes, Vector& ea, const bool add = true);

    /// Q∇u (or the integrator's flux) of the element values u at the nodes of fluxelem.
    virtual void ComputeElementFlux(const FiniteElement& el, ElementTransformation& Trans, Vector& u,
                                    const FiniteElement& fluxelem, Vector& flux, bool with_coef = true,
                                    const IntegrationRule* ir = nullptr);
    /// ∫ flux · flux over the element (optionally per direction into d_energy).
    virtual double ComputeFluxEnergy(const FiniteElement& fluxelem, ElementTransformation& Trans,
                                     Vector& flux, Vector* d_energy = nullptr);

    // ---- partial assembly ------------------------------------------------------------------------
    // AssemblePA* store quadrature-point data for every element (face) of the space; AddMultPA adds
    // the action on E-vectors: lexicographic element restrictions for domain integrators, L2 face
    // restrictions (two-sided) for face integrators. The base versions keep nothing and mark the
    // integrator as without kernels for the space (UsesPAFallback): forms then apply its element
    // or face matrices instead, which is the same operator.
    virtual void AssemblePA(const FiniteElementSpace& fes);
    virtual void AssemblePA(const FiniteElementSpace& trial_fes, const FiniteElementSpace& test_fes);
    virtual void AssemblePAInteriorFaces(const FiniteElementSpace& fes);
    virtual void AssemblePABoundaryFaces(const FiniteElementSpace& fes);
    virtual void AddMultPA(const Vector& x, Vector& y) const;
    virtual void AddMultTransposePA(const Vector& x, Vector& y) const;
    /// Adds the diagonal of every element operator into an E-vector.
    virtual void AssembleDiagonalPA(Vector& diag);
    /// Face integrators that read normal derivatives: the form hands them, besides the two-sided
    /// face values x, the derivatives dxdn of each side along its outward reference normal, and
    /// applies the transposed normal-derivative restriction to dydn.
    virtual bool RequiresFaceNormalDerivatives() const { return false; }
    virtual void AddMultPAFaceNormalDerivatives(const Vector& x, const Vector& dxdn, Vector& y,
                                                Vector& dydn) const;
    virtual void AddMultTransposePAFaceNormalDerivatives(const Vector& x, const Vector& dxdn, Vector& y,
                                                         Vector& dydn) const;
    /// True after an AssemblePA* call that found no kernel for the space.
    bool UsesPAFallback() const { return pa_fallback_; }

protected:
    BilinearFormIntegrator() = default;
    explicit BilinearFormIntegrator(const IntegrationRule* ir) : IntRule(ir) {}
    BilinearFormIntegrator(const BilinearFormIntegrator&) = default;
    BilinearFormIntegrator& operator=(const BilinearFormIntegrator&) = default;

    /// The set rule, else the hook (which may return nullptr).
    const IntegrationRule* GetIntegrationRule(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                              const ElementTransformation& trans) const;
    const IntegrationRule* GetIntegrationRule(const FiniteElement& el,
                                              const ElementTransformation& trans) const {
        return GetIntegrationRule(el, el, trans);
    }

    const IntegrationRule* IntRule = nullptr; // not owned
    bool pa_fallback_ = false;
};

/// Integrators of discrete operators (interpolators): their local matrices are *set* into the
/// global matrix, not summed.
class DiscreteInterpolator : public BilinearFormIntegrator {
protected:
    DiscreteInterpolator() = default;
    DiscreteInterpolator(const DiscreteInterpolator&) = default;
};

} // namespace fem

// Families of integrators.
#if __has_include("Fem/fem/bilininteg_h1.hpp")
#include "Fem/fem/bilininteg_h1.hpp"
#endif
#if __has_include("Fem/fem/bilininteg_vecfe.hpp")
#include "Fem/fem/bilininteg_vecfe.hpp"
#endif
#if __has_include("Fem/fem/bilininteg_dg.hpp")
#include "Fem/fem/bilininteg_dg.hpp"
#endif
#if __has_include("Fem/fem/interpolators.hpp")
#include "Fem/fem/interpolators.hpp"
#endif
