/*
 * Builds the engines through which the material methods read the transient magnetic model's
 * fields, so that a law composes coefficients without touching the output field classes. Most
 * factories wrap one field engine over the model passed in. The previous step's flux density is
 * the exception: in T-Ω it is put together from the old field, each material's μ at that field and
 * the remanence, while other formulations have an engine for it. Composite engines evaluate their
 * children at the same point and keep them alive by shared pointers.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ModelFieldEngines.hpp"
#include "Core/Mesh/VolumeSide.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticFluxFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticMaterialFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Base/Methods/PropertyMethods.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
// Pointwise ½·a·b of two three-component vectors. For H = (0, 0, 1000) A/m and B = (0, 0, 1.2) T
// it gives 600 J/m³.
class HalfDotProduct : public ostrel::ScalarEngine<HalfDotProduct> {
public:
    HalfDotProduct(std::shared_ptr<fem::VectorCoefficient const> a,
                   std::shared_ptr<fem::VectorCoefficient const> b)
        : a(std::move(a)), b(std::move(b)) {
        // The loop must read the members through this->: the parameters of the same names hide
        // them and have already been moved from, so they are null here.
        for (auto const* operand : {this->a.get(), this->b.get()}) {
            if (!operand) throw std::invalid_argument("CffComposite: child coefficient is null.");
            ostrel::require_reentrant(*operand, "CffComposite");
        }
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // The vectors wrap stack arrays, so an evaluation allocates nothing and concurrent calls
        // share no scratch space.
        double x[3] = {0.0, 0.0, 0.0}, y[3] = {0.0, 0.0, 0.0};
        fem::Vector vx(x, 3), vy(y, 3);
        const_cast<fem::VectorCoefficient&>(*a).Eval(vx, T, ip);
        const_cast<fem::VectorCoefficient&>(*b).Eval(vy, T, ip);
        return 0.5 * (x[0] * y[0] + x[1] * y[1] + x[2] * y[2]);
    }

private:
    std::shared_ptr<fem::VectorCoefficient const> a;
    std::shared_ptr<fem::VectorCoefficient const> b;
};

/// The value of a per-element field at the point's element.
class ElementFlag : public ostrel::ScalarEngine<ElementFlag>, public ostrel::CoefficientOrderTrait {
public:
    explicit ElementFlag(std::shared_ptr<fem::GridFunction> values) : values(std::move(values)) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const&) const {
        // The field is indexed directly by volume element number, which presumes one value per
        // element.
        int const e = ostrel::volumeElement(T);
        // An index outside the field reads as 0, which the eddy-current coefficients take as not
        // suppressed, since they test for 1.
        return e >= 0 && e < values->Size() ? (*values)(e) : 0.0;
    }
    int coefficientOrder() const override { return 0; }

private:
    std::shared_ptr<fem::GridFunction> values; // shared with the mesh field manager
};

/// μ of each material's law at the previous step's field H_old (T-Ω): a B-H curve's secant μ(|H_old|), a
/// linear law's μ.
class PermeabilityOfPreviousField : public MagneticMaterialEngine<CffEngineValueType::Matrix> {
public:
    explicit PermeabilityOfPreviousField(TimeDomainMagneticModel const& model) {
        // One H_old engine is built here and shared by the coefficients of all B-H curve
        // materials.
        auto const previous = magnetic_field_old_engine(model);
        build(
            model,
            [&](TimeDomainMagneticMaterialTrait const& material)
                -> std::shared_ptr<fem::MatrixCoefficient const> {
                // A B-H curve is handled apart because its getPermeability() gives μ at the
                // present field. Here the secant is rebuilt from the same curve over H_old.
                if (auto const* general = dynamic_cast<TimeDomainMagneticGeneralMaterial const*>(&material))
                    if (auto const* curve = dynamic_cast<MagneticPermeabilityMethodBHCurve const*>(
                            general->getPermeabilityMethod().get()))
                        return std::make_shared<CffMatrixFromScalar::CffEngine const>(
                            MagneticPermeabilityMethodBHCurve::permeability(curve->getCurve(), previous),
                            false);
                // Only laws that are not a recognised B-H curve get this far. A field-dependent
                // one is refused, because its present μ times H_old would not be the flux density
                // of the previous step.
                if (material.getReluctivityNewtonLinearization(model) || material.hasFieldDependentLaw())
                    throw std::runtime_error(fmt::format(
                        "The previous step's flux density of the transient magnetic model in the Magnetic "
                        "(T-Ω) formulation: the field-dependent law of material '{}' offers no permeability "
                        "at the previous step's field.",
                        material.getName()));
                // A law that does not depend on the field has the same μ at both steps, so the
                // present coefficient serves.
                return material.getPermeability();
            },
            Unclaimed::NaN);
    }
};

/// B_old = μ(H_old)·H_old + B_r in the T-Ω formulation (with eddy currents, which keep the previous step's
/// field).
class TOmegaFluxDensityOld : public ostrel::VectorEngine<TOmegaFluxDensityOld> {
public:
    explicit TOmegaFluxDensityOld(TimeDomainMagneticModel const& model)
        : VectorEngine(3), region(model.getMarker()),
          permeability(std::make_shared<PermeabilityOfPreviousField const>(model)),
          field(std::make_shared<CffMagneticFieldOld::CffEngine const>(model)),
          remanence(std::make_shared<CffRemanenceFluxDensity::CffEngine const>(model)) {}
    void evaluate(fem::Vector& B, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        B.SetSize(3);
        B = 0.0;
        // This return comes before the children are evaluated: outside the model's marker the
        // result stays zero, and the permeability engine, built with Unclaimed::NaN, is not asked
        // there.
        if (!region.contains(ostrel::volumeAttribute(T))) return;
        double m[9] = {}, h[3] = {}, r[3] = {};
        fem::DenseMatrix mu(m, 3, 3);
        fem::Vector H(h, 3), Br(r, 3);
        const_cast<fem::MatrixCoefficient&>(*permeability).Eval(mu, T, ip);
        const_cast<fem::VectorCoefficient&>(*field).Eval(H, T, ip);
        const_cast<fem::VectorCoefficient&>(*remanence).Eval(Br, T, ip);
        // Mult overwrites B, so the remanence has to be added afterwards. With μ = 0.002·I H/m,
        // H_old = (100, 0, 0) A/m and Br = (0.1, 0, 0) T, B becomes 0.2 + 0.1 = 0.3 T along x.
        mu.Mult(H, B);
        B += Br;
    }

private:
    Marker region;
    std::shared_ptr<fem::MatrixCoefficient const> permeability;
    std::shared_ptr<fem::VectorCoefficient const> field;
    std::shared_ptr<fem::VectorCoefficient const> remanence;
};

} // namespace

std::shared_ptr<TimeDomainMagneticModel const> find_transient_magnetic_model(char const* caller) {
    // Tested before getInstance() is used, so that a missing simulation is reported under the
    // caller's name.
    if (!Simulation::hasInstance())
        throw std::runtime_error(
            fmt::format("{}: there is no simulation, so no transient magnetic model.", caller));
    // A null manager falls through to the same error as a manager without the model.
    auto const* manager = Simulation::getInstance()->getModelManager();
    auto model = manager ? manager->has<TimeDomainMagneticModel>(false) : nullptr;
    if (!model)
        throw std::runtime_error(fmt::format(
            "{}: the simulation holds no transient magnetic model (TimeDomainMagneticModel).", caller));
    return model;
}
std::shared_ptr<fem::VectorCoefficient const> flux_density_engine(TimeDomainMagneticModel const& model) {
    return std::make_shared<CffMagneticFluxDensity::CffEngine const>(model);
}
std::shared_ptr<fem::MatrixCoefficient const> permeability_old_engine(TimeDomainMagneticModel const& model) {
    return std::make_shared<PermeabilityOfPreviousField const>(model);
}
std::shared_ptr<fem::VectorCoefficient const> flux_density_old_engine(TimeDomainMagneticModel const& model) {
    // Building the T-Ω engine looks up every material's law at H_old, so this call can throw for a
    // field-dependent law that is not a B-H curve.
    if (model.getFormulation() == Formulation::TOmega)
        return std::make_shared<TOmegaFluxDensityOld const>(model);
    return std::make_shared<CffMagneticFluxDensityOld::CffEngine const>(model);
}
std::shared_ptr<fem::VectorCoefficient const> magnetic_field_engine(TimeDomainMagneticModel const& model) {
    return std::make_shared<CffMagneticField::CffEngine const>(model);
}
std::shared_ptr<fem::VectorCoefficient const>
magnetic_field_old_engine(TimeDomainMagneticModel const& model) {
    return std::make_shared<CffMagneticFieldOld::CffEngine const>(model);
}
std::shared_ptr<fem::VectorCoefficient const>
scalar_potential_gradient_engine(TimeDomainMagneticModel const& model) {
    // The engine receives the address of the model's own grid function, not a share in it, so the
    // model's scalar potential must outlive the engine.
    return std::make_shared<ostrel::FastGradientGridFunctionCoefficient const>(
        &model.getMagneticScalarPotential().getGridFunction());
}
std::shared_ptr<fem::VectorCoefficient const>
remanent_magnetization_engine(TimeDomainMagneticModel const& model) {
    return std::make_shared<CffRemanentMagnetization::CffEngine const>(model);
}
std::shared_ptr<fem::Coefficient const>
eddy_current_suppression_engine(TimeDomainMagneticModel const& model) {
    // The suppression field is looked up by the model's mesh. Its grid function is passed on as a
    // shared pointer, so the flag engine keeps the values alive by itself.
    auto field = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(model.getMesh());
    return std::make_shared<ElementFlag const>(std::move(field.gridFunction));
}

std::shared_ptr<fem::Coefficient const> half_dot_product(std::shared_ptr<fem::VectorCoefficient const> H,
                                                         std::shared_ptr<fem::VectorCoefficient const> B) {
    // A null or non-reentrant operand is rejected here, when the coefficient is built, and not
    // later during assembly.
    return std::make_shared<HalfDotProduct const>(std::move(H), std::move(B));
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
