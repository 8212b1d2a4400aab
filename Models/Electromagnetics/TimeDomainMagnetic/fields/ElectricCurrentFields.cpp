/*
 * Evaluates the electric conductivity, the eddy current density, the total current density and its
 * component normal to a boundary for the transient magnetic model. The engines build on each
 * other: conductivity feeds the eddy current in the vector potential formulation, the total adds
 * the registered source currents to the eddy part, and the normal component evaluates the total
 * inside the volume element next to the boundary. Formulation, source list and region markers are
 * fixed when an engine is constructed, so evaluation only reads them. Each getEngine looks the
 * model up by the field's name and returns a newly built engine.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ElectricCurrentFields.hpp"
#include "Core/Mesh/VolumeSide.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ModelAccess.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ModelFieldEngines.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"

#include <fmt/format.h>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace access = model_access;

namespace {

/// The simulation's first transient magnetic model, held while an engine is built over it.
std::shared_ptr<TimeDomainMagneticModel const> firstModel() {
    // Both the simulation and its model manager can be null, so they are tested in this order
    // before the lookup dereferences them.
    Simulation* const simulation = Simulation::currentOrNull();
    if (!simulation || !simulation->getModelManager())
        throw std::runtime_error("CffElectricConductivity::CffEngine: there is no simulation to take the "
                                 "transient magnetic model from.");
    return simulation->getModelManager()->has<TimeDomainMagneticModel>(true);
}

/// J_e = −σ ∂A/∂t on the materials with eddy currents, 0 elsewhere.
class AFormulationEddyCurrent : public ostrel::VectorEngine<AFormulationEddyCurrent>,
                                public ostrel::CoefficientOrderTrait {
public:
    explicit AFormulationEddyCurrent(TimeDomainMagneticModel const& model)
        : VectorEngine(3), conductivity(model),
          rate(std::make_unique<CffMagneticVectorPotentialTimeDerivative::CffEngine>(model)),
          eddyRegion(model.getMarkerWithEddyCurrents()), suppressed(eddy_current_suppression_engine(model)) {}

    void evaluate(fem::Vector& J, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // J may arrive with any size, and both the zero assignment and the indexed writes below
        // rely on it having three entries.
        J.SetSize(3);
        // Where the solve suppresses eddy currents (a stranded winding, a source-driven solid coil's layer at
        // its terminal) they carry no current and no heat.
        if (!eddyRegion.contains(ostrel::volumeAttribute(T)) ||
            static_cast<int>(const_cast<fem::Coefficient&>(*suppressed).Eval(T, ip)) == 1) {
            J = 0.0;
            return;
        }
        // σ is applied as a full 3×3 tensor, so anisotropic materials work. With σ = diag(2, 2, 5)
        // and ∂A/∂t = (1, 0, 2) the result is J = (−2, 0, −10).
        FixedMatrix sigma;
        conductivity.evaluate(sigma, T, ip);
        FixedVector dAdt;
        rate->evaluate(dAdt, T, ip);
        for (int i = 0; i < 3; ++i)
            J(i) = -(sigma(i, 0) * dAdt(0) + sigma(i, 1) * dAdt(1) + sigma(i, 2) * dAdt(2));
    }

    // J is a product of two fields, so its order combines the orders of both factors.
    int coefficientOrder() const override {
        return productOrder(conductivity.coefficientOrder(), rate->coefficientOrder());
    }

private:
    CffElectricConductivity::CffEngine conductivity;
    std::unique_ptr<CffMagneticVectorPotentialTimeDerivative::CffEngine> rate;
    // Obtained from the model once, at construction; evaluate tests volume attributes against it
    // before any field is computed.
    Marker eddyRegion;
    std::shared_ptr<fem::Coefficient const> suppressed;
};

} // namespace

// ---- σ ---------------------------------------------------------------------------------------------------

CffElectricConductivity::CffEngine::CffEngine(TimeDomainMagneticModel const& model) {
    build(
        model,
        [&model](TimeDomainMagneticMaterialTrait const& material) { return material.getConductivity(model); },
        Unclaimed::Zero);
}

CffElectricConductivity::CffEngine::CffEngine() {
    // The local shared pointer keeps the model alive until build has returned, since the lambda
    // reaches it by reference.
    std::shared_ptr<TimeDomainMagneticModel const> const model = firstModel();
    build(
        *model,
        [&model](TimeDomainMagneticMaterialTrait const& material) {
            return material.getConductivity(*model);
        },
        Unclaimed::Zero);
}

std::shared_ptr<fem::MatrixCoefficient const> CffElectricConductivity::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// ---- J_e -------------------------------------------------------------------------------------------------

CffEddyElectricCurrentDensity::CffEngine::CffEngine(TimeDomainMagneticModel const& model) : VectorEngine(3) {
    // The formulation decides how the current is obtained: from −σ ∂A/∂t with a vector potential,
    // otherwise from the curl engine. Both end up behind the same inner pointer, so evaluate needs
    // no further branch.
    if (access::isVectorPotentialFormulation(model)) {
        auto a = std::make_unique<AFormulationEddyCurrent>(model);
        // The order has to be read before the move, which leaves the local pointer null.
        order = a->coefficientOrder();
        inner = std::move(a);
    } else {
        auto curl = std::make_unique<CffCurlCurrentVectorPotential::CffEngine>(model);
        order = curl->coefficientOrder();
        inner = std::move(curl);
    }
}

CffEddyElectricCurrentDensity::CffEngine::~CffEngine() = default;

void CffEddyElectricCurrentDensity::CffEngine::evaluate(fem::Vector& J, fem::ElementTransformation& T,
                                                        fem::IntegrationPoint const& ip) const {
    inner->Eval(J, T, ip);
}

std::shared_ptr<fem::VectorCoefficient const> CffEddyElectricCurrentDensity::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// ---- J ---------------------------------------------------------------------------------------------------

CffElectricCurrentDensity::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), eddy(model) {
    // Without a simulation or a model manager the source list stays empty and the total equals the
    // eddy current alone. The list is collected here, not at evaluation.
    if (Simulation* const simulation = Simulation::currentOrNull())
        if (ModelManager* const manager = simulation->getModelManager())
            sources = manager->getCouplingRegistry().getAll<ostrel::Coupling::SourceCurrentDensity>();
    for (auto const& source : sources)
        ostrel::require_reentrant(*source, "CffElectricCurrentDensity");
}

void CffElectricCurrentDensity::CffEngine::evaluate(fem::Vector& J, fem::ElementTransformation& T,
                                                    fem::IntegrationPoint const& ip) const {
    J.SetSize(3);
    // The eddy part overwrites J, so it must come first; the sources are then added on top. An
    // eddy part of (−2, 0, −10) with sources (0, 0, 100) and (0, 0, 5) gives (−2, 0, 95). Where
    // eddy currents are suppressed, as in a stranded winding, the eddy part is zero and just the
    // sources remain.
    eddy.evaluate(J, T, ip);
    FixedVector source;
    for (auto const& s : sources) {
        const_cast<fem::VectorCoefficient&>(*s).Eval(source, T, ip);
        J += source;
    }
}

int CffElectricCurrentDensity::CffEngine::coefficientOrder() const {
    // Folds the orders as a sum of fields, starting from the eddy part; with no sources the eddy
    // order is returned unchanged.
    int order = eddy.coefficientOrder();
    for (auto const& s : sources)
        order = sumOrder(order, ostrel::coefficientOrderOf(*s));
    return order;
}

std::shared_ptr<fem::VectorCoefficient const> CffElectricCurrentDensity::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// ---- J·n -------------------------------------------------------------------------------------------------

double CffElectricCurrentDensityNormal::CffEngine::evaluate(fem::ElementTransformation& T,
                                                            fem::IntegrationPoint const& ip) const {
    // The adjacent element lookup below takes a boundary element number and needs the mesh, so any
    // other kind of element, or a transformation without a mesh, is rejected first.
    if (T.ElementType != fem::ElementTransformation::BDR_ELEMENT || !T.mesh)
        throw std::invalid_argument(fmt::format("CffElectricCurrentDensityNormal: evaluated on an element of "
                                                "kind {}; expected a boundary element "
                                                "({}).",
                                                T.ElementType,
                                                static_cast<int>(fem::ElementTransformation::BDR_ELEMENT)));
    FixedVector n;
    T.SetIntPoint(&ip);
    normal.evaluate(n, T, ip);

    // The boundary element's reference point, mapped into the reference cell of its adjacent element.
    fem::Mesh const& mesh = *T.mesh;
    // The lookup returns a single element, so on a surface inside the domain J is taken from that
    // one side. The info value describes how the boundary element sits on that element and selects
    // the matching local face map.
    int element = -1;
    int info = 0;
    mesh.GetBdrElementAdjacentElement(T.ElementNo, element, info);
    fem::IsoparametricTransformation face;
    mesh.GetLocalFaceTransformation(mesh.GetBdrElementGeometry(T.ElementNo), mesh.GetElementGeometry(element),
                                    face, info);
    double xi[3] = {0.0, 0.0, 0.0};
    // This vector is a view onto xi, so Transform writes its result straight into the array. On a
    // two-dimensional mesh it covers two entries and xi[2] stays 0.
    fem::Vector reference(xi, mesh.Dimension());
    face.Transform(ip, reference);
    fem::IntegrationPoint eip;
    eip.Set3(xi[0], xi[1], xi[2]);
    // A local transformation is filled here, leaving T on the boundary element. Its integration
    // point must be set before the current is evaluated, because the engines receive the
    // transformation and the point together and the two have to agree.
    fem::IsoparametricTransformation volume;
    mesh.GetElementTransformation(element, &volume);
    volume.SetIntPoint(&eip);

    FixedVector J;
    current.evaluate(J, volume, eip);
    // Positive when the current flows along n: J = (−2, 0, 95) with n = (0, 0, 1) gives 95, and
    // the reversed normal gives −95.
    return J(0) * n(0) + J(1) * n(1) + J(2) * n(2);
}

std::shared_ptr<fem::Coefficient const> CffElectricCurrentDensityNormal::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
