#pragma once
// The complex forms of the time-harmonic magnetic model:
//   ComplexElectricCurrentDensitySourceForm      ∫ J_re·v + i ∫ J_im·v over a region (impressed currents)
//   TangentialMagneticFieldBoundaryFormComplex   the tangential boundary load of H_re + i H_im
//   ComplexPartBilinearForm<Integrator, Part>    one integrator on one coefficient in the real or the
//                                                imaginary part only (the other part gets none, so
//                                                nothing is assembled there)
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"

#include <memory>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

class ComplexElectricCurrentDensitySourceForm
    : public ostrel::Core::WeakForms::ComplexGeneralLinearForm<fem::VectorFEDomainLFIntegrator> {
public:
    using ComplexGeneralLinearForm::ComplexGeneralLinearForm;
};

class TangentialMagneticFieldBoundaryFormComplex
    : public ostrel::Core::WeakForms::ComplexGeneralLinearForm<fem::VectorFEBoundaryTangentLFIntegrator> {
public:
    using ComplexGeneralLinearForm::ComplexGeneralLinearForm;
};

enum class ComplexPart { Real, Imag };

template <class Integrator, ComplexPart Part>
class ComplexPartBilinearForm : public BilinearFormComplex {
public:
    template <class C>
    ComplexPartBilinearForm(Marker const& marker, std::shared_ptr<C const> coefficient)
        : BilinearFormComplex(marker, false), holder(coefficient),
          integrator(std::make_unique<Integrator>(const_cast<C&>(*coefficient))) {}

    fem::BilinearFormIntegrator* getIntegratorReal() override {
        return Part == ComplexPart::Real ? integrator.release() : nullptr;
    }
    fem::BilinearFormIntegrator* getIntegratorImag() override {
        return Part == ComplexPart::Imag ? integrator.release() : nullptr;
    }
    void enableNewtonResidualContribution(bool on) override {
        if (integrator) integrator->newtonResidual = on;
    }

private:
    std::shared_ptr<void const> holder; // keeps the coefficient alive as long as the form
    std::unique_ptr<Integrator> integrator;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
