/*
 * Samples B at points of volume or boundary elements and turns it into a signed deviation from the
 * target. A caller gets the model from findObjectiveModel, builds a TargetFluxDensity on it, then
 * calls fluxDensity and hands the filled vector to deviation. No result is kept between calls.
 */
#include "Models/Electromagnetics/Modules/Optimization/TargetFluxDensity.hpp"

#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace ostrel::Electromagnetics::Optimization {

TargetFluxDensity::TargetFluxDensity(TimeDomainMagnetic::TimeDomainMagneticModel const& model,
                                     std::array<double, 3> direction, double target)
    : flux(model), mesh(model.getMesh()), direction(direction), target(target) {}

bool TargetFluxDensity::fluxDensity(fem::Vector& B, fem::ElementTransformation& T,
                                    fem::IntegrationPoint const& ip) const {
    B.SetSize(3);
    if (T.ElementType != fem::ElementTransformation::BDR_ELEMENT) {
        flux.evaluate(B, T, ip);
        return true;
    }
    fem::FaceElementTransformations* face =
        mesh->GetFaceElementTransformations(mesh->GetBdrElementFace(T.ElementNo));
    if (!face || face->Elem1No < 0) {
        B = 0.0;
        return false;
    }
    // The face point has to be set first: the next line reads its image in the first element's own
    // reference coordinates.
    face->SetAllIntPoints(&ip);
    flux.evaluate(B, face->GetElement1Transformation(), face->GetElement1IntPoint());
    return true;
}

// The result keeps its sign, and squaring is left to the caller. The direction is not normalised,
// so its length scales the sampled value. With direction (0, 0, 1), target 1.5 and B = (0.1, 0,
// 1.7) it gives 0.2.
double TargetFluxDensity::deviation(fem::Vector const& B) const {
    double s = direction[1] * B(1);
    s = std::fma(direction[0], B(0), s);
    s = std::fma(direction[2], B(2), s);
    return s - target;
}

std::shared_ptr<TimeDomainMagnetic::TimeDomainMagneticModel> findObjectiveModel(char const* who) {
    Simulation* simulation = Simulation::currentOrNull();
    auto model = simulation
                     ? simulation->getModelManager()->has<TimeDomainMagnetic::TimeDomainMagneticModel>(false)
                     : nullptr;
    if (!model)
        throw std::runtime_error("UniformFieldObjective::evaluate: a TimeDomainMagneticModel must be "
                                 "registered before evaluating");
    // The space pointer is tested as well because evaluate dereferences the space right after this
    // call.
    if (model->getFormulation() != Common::Formulation::A || !model->getFeSpacePointer())
        throw std::runtime_error(std::string(who) +
                                 ": the transient magnetic model must use the A formulation (its T-Ω "
                                 "formulation has no vector potential), and be initialised");
    return model;
}

} // namespace ostrel::Electromagnetics::Optimization
