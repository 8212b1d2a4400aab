// Linear-form integrators: element, boundary-element and face contributions of a load l(v). Element
// vectors are in the element's local dof order, unsigned and untransformed; the linear form applies
// signs and dof transformations when it scatters.
#pragma once

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/vector.hpp"

namespace fem {

class FaceElementTransformations;

class LinearFormIntegrator {
public:
    virtual ~LinearFormIntegrator() = default;

    void SetIntRule(const IntegrationRule* ir) { IntRule = ir; }
    const IntegrationRule* GetIntRule() const { return IntRule; }

    /// Element (or boundary-element) vector.
    virtual void AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                        Vector& elvect) = 0;
    /// Boundary-face vector of element 1 of the face.
    virtual void AssembleRHSElementVect(const FiniteElement& el, FaceElementTransformations& Tr,
                                        Vector& elvect);
    /// Interior-face vector over [el1 | el2].
    virtual void AssembleRHSElementVect(const FiniteElement& el1, const FiniteElement& el2,
                                        FaceElementTransformations& Tr, Vector& elvect);

    /// The rule an assembly loop should use when none is set; nullptr means "the integrator's own".
    virtual const IntegrationRule* GetDefaultIntegrationRule(const FiniteElement& trial_fe,
                                                             const FiniteElement& test_fe,
                                                             const ElementTransformation& trans) const;

protected:
    LinearFormIntegrator() = default;
    explicit LinearFormIntegrator(const IntegrationRule* ir) : IntRule(ir) {}
    LinearFormIntegrator(const LinearFormIntegrator&) = default;
    LinearFormIntegrator& operator=(const LinearFormIntegrator&) = default;

    /// The set rule, else the hook with (el, el, T) (which may return nullptr).
    const IntegrationRule* GetIntegrationRule(const FiniteElement& el,
                                              const ElementTransformation& trans) const;

    const IntegrationRule* IntRule = nullptr; // not owned
};

} // namespace fem

// Families of integrators.
#if __has_include("Fem/fem/lininteg_h1.hpp")
#include "Fem/fem/lininteg_h1.hpp"
#endif
#if __has_include("Fem/fem/lininteg_vecfe.hpp")
#include "Fem/fem/lininteg_vecfe.hpp"
#endif
#if __has_include("Fem/fem/lininteg_dg.hpp")
#include "Fem/fem/lininteg_dg.hpp"
#endif
