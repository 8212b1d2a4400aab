/*
 * Adds to the Newton matrix the term that a temperature-dependent conductivity brings, and
 * registers the conductivity methods for serialization. Both registerWeakForms overrides hand
 * their dκ/dT coefficient to add_kappa_newton_form, which multiplies it by the temperature
 * gradient to form q and adds one bilinear form to field 0. The model's linearization type decides
 * which integrator variant that form uses. The integrator evaluates q at each quadrature point
 * during assembly. The range check defined here also serves the density and heat capacity methods.
 */
#include "Base/Methods/CompositeEngines.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/ThermalCoefficientFunctions.hpp"
#include "Models/Thermal/materials/KappaNewtonIntegrator.hpp"
#include "Models/Thermal/materials/ThermalPropertyMethods.hpp"

#include <fmt/format.h>

namespace ostrel::Models::Thermal {

namespace {
// The initializer runs the registrations as a side effect. The && chain stops at the first one
// that returns false, so the later classes are registered only if the earlier ones succeeded.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<ThermalConductivityMethodConstant>(
        ThermalConductivityMethodConstant::factoryKey) &&
    Serialization::registerClass<ThermalConductivityMethodLinearTemperatureCoefficient>(
        ThermalConductivityMethodLinearTemperatureCoefficient::factoryKey) &&
    Serialization::registerClass<ThermalConductivityMethodTemperatureTable>(
        ThermalConductivityMethodTemperatureTable::factoryKey);
} // namespace

void require_thermal_property(std::string_view method, std::string_view property, std::string_view what,
                              double value, bool zeroAllowed) {
    ostrel::Common::require_in_range(value,
                                     zeroAllowed ? ostrel::Common::PropertyRange::NotNegative
                                                 : ostrel::Common::PropertyRange::Positive,
                                     method, fmt::format("{} ({})", property, what));
}

// Rows belong to the test function v and columns to the increment δT, so entry (k, l) is ∫
// (∇φ_k·q) φ_l.
template <bool Symmetric>
void KappaNewtonIntegratorT<Symmetric>::AssembleElementMatrix(fem::FiniteElement const& el,
                                                              fem::ElementTransformation& trans,
                                                              fem::DenseMatrix& elmat) {
    int const nd = el.GetDof();
    int const dim = trans.GetSpaceDim();
    elmat.SetSize(nd, nd);
    elmat = 0.0;
    fem::Vector shape(nd), g(nd), qValue(q->GetVDim());
    fem::DenseMatrix gradients(nd, dim);
    // A rule set on the integrator wins over the default one. The last resort grows with the
    // element order: P2 asks for OrderW() + 4.
    fem::IntegrationRule const* rule = IntRule ? IntRule : GetDefaultIntegrationRule(el, el, trans);
    if (!rule) rule = &fem::IntRules.Get(el.GetGeomType(), trans.OrderW() + 2 * el.GetOrder());
    for (int i = 0; i < rule->GetNPoints(); ++i) {
        fem::IntegrationPoint const& ip = rule->IntPoint(i);
        // The point must be set before Weight(), Eval() and CalcPhysDShape(), which work at the
        // transformation's current point.
        trans.SetIntPoint(&ip);
        double const W = ip.weight * trans.Weight();
        q->Eval(qValue, trans, ip);
        el.CalcShape(ip, shape);
        el.CalcPhysDShape(trans, gradients);
        gradients.Mult(qValue, g);
        for (int k = 0; k < nd; ++k)
            for (int l = 0; l < nd; ++l) {
                // The symmetric variant averages the matrix with its transpose. With W = 1, g =
                // (2, 4) and both shapes 0.5, the off-diagonal entries 1 and 2 both become 1.5.
                if constexpr (Symmetric)
                    elmat(k, l) += 0.5 * W * (g(k) * shape(l) + g(l) * shape(k));
                else
                    elmat(k, l) += W * g(k) * shape(l);
            }
    }
}

// The member template is defined in this source file, so other translation units can link only the
// variants instantiated here.
template class KappaNewtonIntegratorT<false>;
template class KappaNewtonIntegratorT<true>;

void add_kappa_newton_form(WeakFormManager& manager, Marker const& marker, SolidTemperatureModel const& model,
                           std::shared_ptr<fem::Coefficient const> dkappa_dT) {
    auto gradient = std::make_shared<CffTemperatureGradient::CffEngine const>(model);
    auto q = std::make_shared<ostrel::Common::ScaledVector const>(std::move(dkappa_dT), std::move(gradient));
    // The type is read once, at registration; changing it later does not replace a form already
    // added.
    LinearizationType const type = model.getSolver().getLinearizationType();
    auto& field = manager.getField(0);
    if (type == LinearizationType::Unsymmetric) {
        auto form = std::make_shared<KappaNewtonForm>(
            WeakFormManager_detail::fullFormName(marker, "ThermalConductivity::KappaNewton"), marker,
            std::shared_ptr<fem::VectorCoefficient const>(q));
        field.addBilinearForm(marker, form, WeakFormManager::FormType::Bilinear);
    } else {
        auto form = std::make_shared<KappaNewtonSymmetricForm>(
            WeakFormManager_detail::fullFormName(marker, "ThermalConductivity::KappaNewtonSymmetric"), marker,
            std::shared_ptr<fem::VectorCoefficient const>(q));
        field.addBilinearForm(marker, form, WeakFormManager::FormType::Bilinear);
    }
}

// The slope of a linear law is the same at every temperature: k = 1 + 0.01 (T − 300) gives dκ/dT =
// 0.01.
void ThermalConductivityMethodLinearTemperatureCoefficient::registerWeakForms(
    WeakFormManager& manager, Marker const& marker, SolidTemperatureModel const& model) const {
    add_kappa_newton_form(manager, marker, model,
                          std::make_shared<CffConstantScalar::CffEngine const>(getTemperatureCoefficient()));
}

void ThermalConductivityMethodTemperatureTable::registerWeakForms(WeakFormManager& manager,
                                                                  Marker const& marker,
                                                                  SolidTemperatureModel const& model) const {
    add_kappa_newton_form(manager, marker, model, getLinearization());
}

} // namespace ostrel::Models::Thermal
