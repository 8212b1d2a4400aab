#pragma once
// The form interfaces of the weak-form layer. A form knows the marker it acts on, its name and how to
// make the finite-element library's integrator that computes it; the weak-form manager takes that
// integrator once and installs it in its library form. Linear forms may also offer per-thread copies
// of their integrator (threaded load assembly), and both kinds may describe themselves for the
// matrix-free assembly.
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MarkerTrait.hpp"
#include "Core/Serialization/NameTrait.hpp"
#include "Core/Weakforms/FastIntegrators/FormDescriptions.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/lininteg.hpp"

#include <memory>
#include <optional>
#include <string_view>

class WeakForm : public MarkerTrait, public NameTrait {
public:
    WeakForm(const Marker& marker, bool face) : marker(marker), face(face) {}
    ~WeakForm() override = default;

    const Marker& getMarker() const override { return marker; }
    std::string_view getName() const override { return "No name yet"; }
    /// True when the integrator works on element faces (interior faces on a volume marker, boundary
    /// faces on a boundary marker).
    bool isFaceForm() const { return face; }

protected:
    Marker marker;
    bool face = false;
};

class LinearFormTrait : public WeakForm {
public:
    /// A private integrator copy for one thread; the handle keeps the form's coefficient alive.
    struct ThreadLocalIntegrator {
        std::shared_ptr<const void> coefficient;
        std::unique_ptr<fem::LinearFormIntegrator> integrator;
    };

    using WeakForm::WeakForm;
    ~LinearFormTrait() override = default;

    /// The library integrator; the caller owns it.
    virtual fem::LinearFormIntegrator* getIntegrator() = 0;
    virtual std::optional<ostrel::Core::WeakForms::CeedLinearFormSpec> getCeedLinearFormSpec() const {
        return std::nullopt;
    }
    virtual bool supportsThreadedAssembly() const { return false; }
    virtual std::optional<ThreadLocalIntegrator> makeThreadLocalIntegrator() const { return std::nullopt; }
};

class BilinearFormTrait : public WeakForm {
public:
    using WeakForm::WeakForm;
    ~BilinearFormTrait() override = default;

    virtual void enableNewtonResidualContribution(bool on) = 0;
    /// Forms without an auxiliary-source contribution refuse to switch it on.
    virtual void enableAuxSourceContribution(bool on);
    /// The library integrator; the caller owns it.
    virtual fem::BilinearFormIntegrator* getIntegrator() = 0;
    virtual std::optional<ostrel::Core::WeakForms::CeedFormSpec> getCeedFormSpec() const {
        return std::nullopt;
    }
};

class LinearFormComplex : public WeakForm {
public:
    using WeakForm::WeakForm;
    ~LinearFormComplex() override = default;

    virtual fem::LinearFormIntegrator* getIntegratorReal() = 0;
    virtual fem::LinearFormIntegrator* getIntegratorImag() = 0;
};

class BilinearFormComplex : public WeakForm {
public:
    using WeakForm::WeakForm;
    ~BilinearFormComplex() override = default;

    virtual fem::BilinearFormIntegrator* getIntegratorReal() = 0;
    virtual fem::BilinearFormIntegrator* getIntegratorImag() = 0;
    virtual void enableNewtonResidualContribution(bool on) = 0;
    /// Not available for complex forms: reports a request to switch it on and changes nothing.
    virtual void enableAuxSourceContribution(bool on);
};
