/*
 * Computes the objective F, the mean over a marked region of the squared deviation of d·B from a
 * target value. The settings come either from constructor arguments or from stored properties, and
 * both routes end in the same check for finite numbers. evaluate then fetches the model, loops
 * over the marked volume or boundary elements, and divides the accumulated integral by the
 * accumulated measure. It keeps nothing from one call to the next, so F follows the model's
 * current field and mesh.
 */
#include "Models/Electromagnetics/Modules/Optimization/UniformFieldObjective.hpp"

#include "Base/Traits/Validators.hpp"
#include "Base/Types/Value.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Modules/Optimization/TargetFluxDensity.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::Optimization {

namespace {
// The initialiser runs for its side effect, registering the class under className during static
// initialisation; the bool itself is not read.
[[maybe_unused]] bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<UniformFieldObjective>(UniformFieldObjective::className);

/// A NaN or infinite target or direction would make every F (and every gradient) NaN: refused where given.
void checkObjectiveNumbers(std::string const& name, double target, std::array<double, 3> const& d) {
    if (!std::isfinite(target))
        throw std::invalid_argument(
            fmt::format("UniformFieldObjective '{}': the target value must be finite, got {}", name, target));
    if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(d[2]))
        throw std::invalid_argument(fmt::format(
            "UniformFieldObjective '{}': the sampling direction must be three finite numbers, got "
            "({}, {}, {})",
            name, d[0], d[1], d[2]));
}
} // namespace

UniformFieldObjective::UniformFieldObjective(std::string name, Marker const& target_marker,
                                             double target_value, std::array<double, 3> sampling_direction)
    : SerializableObject(className), name(std::move(name)), targetMarker(target_marker),
      targetValue(target_value), samplingDirection(sampling_direction) {
    checkObjectiveNumbers(this->name, targetValue, samplingDirection);
}

UniformFieldObjective::UniformFieldObjective(Properties const& properties)
    : SerializableObject(className, properties), targetMarker(Where::Volume, false) {
    // The name is loaded before the other settings because the error messages below quote it.
    properties.load(name, "Name");
    properties.load(targetMarker, "Marker");
    properties.load(targetValue, "TargetValue");
    if (properties.hasKey("SamplingDirection")) {
        nlohmann::json const& d = properties.getJson().at("SamplingDirection");
        bool valid = d.is_array() && d.size() == 3;
        // The loop condition tests valid first, so d[k] is touched only when d is an array of
        // three, and the scan stops at the first bad entry. For [0, "1", 0] it stops after k = 1
        // and the text entry is refused.
        for (size_t k = 0; valid && k < 3; ++k)
            valid = d[k].is_number() && std::isfinite(d[k].get<double>());
        if (!valid)
            throw std::invalid_argument(fmt::format(
                "UniformFieldObjective '{}': \"SamplingDirection\" must be three finite numbers, got {}",
                name, d.dump()));
        for (size_t k = 0; k < 3; ++k)
            samplingDirection[k] = d[k].get<double>();
    }
    // Still needed after the check above, since the target value has not been tested yet and the
    // direction may not have come from the properties.
    checkObjectiveNumbers(name, targetValue, samplingDirection);
}

UniformFieldObjective::~UniformFieldObjective() = default;

// Does nothing: the properties constructor has already read the settings.
void UniformFieldObjective::load(Properties const& /*properties*/) {}

void UniformFieldObjective::save(Properties& properties) const {
    // The four setting keys must match those the properties constructor reads, or a saved
    // objective would not come back the same.
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", targetMarker);
    properties.save("TargetValue", targetValue);
    properties.save("SamplingDirection", nlohmann::json::array({samplingDirection[0], samplingDirection[1],
                                                                samplingDirection[2]}));
}

// F = ∫ (d·B − B_t)² / ∫ 1 over the marked elements. Two elements of measure 1 and 3 with constant
// deviations 0.2 and 0 give 0.04 / 4 = 0.01.
Value UniformFieldObjective::evaluate() const {
    auto const model = findObjectiveModel("UniformFieldObjective::evaluate");
    fem::FiniteElementSpace& space = model->getFeSpace();
    fem::Mesh& mesh = *space.GetMesh();
    // Built afresh on each call, so it takes the mesh pointer the model holds now.
    TargetFluxDensity const sample(*model, samplingDirection, targetValue);
    bool const boundary = targetMarker.getWhere() == Where::Boundary;
    int const count = boundary ? mesh.GetNBE() : mesh.GetNE();
    double integral = 0.0, measure = 0.0;
    fem::Vector B(3);
    for (int i = 0; i < count; ++i) {
        if (!targetMarker.contains(boundary ? mesh.GetBdrAttribute(i) : mesh.GetAttribute(i))) continue;
        fem::FiniteElement const* fe = boundary ? space.GetBE(i) : space.GetFE(i);
        fem::ElementTransformation* T =
            boundary ? mesh.GetBdrElementTransformation(i) : mesh.GetElementTransformation(i);
        // The rule's order follows the element's: order 1 asks for a rule of order 2.
        fem::IntegrationRule const& rule = fem::IntRules.Get(fe->GetGeomType(), fe->GetOrder() + 1);
        double sum = 0.0;
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            double f = 0.0;
            // When B cannot be read the point adds zero to the integral, but its weight still
            // enters the measure below.
            if (sample.fluxDensity(B, *T, ip)) {
                double const s = sample.deviation(B);
                f = s * s;
            }
            double const w = ip.weight * T->Weight();
            measure += w;
            sum = std::fma(f, w, sum);
        }
        integral += sum;
    }
    // The measure is summed before the division, so the emptiness test and the quotient both use
    // the total, while integral is divided as accumulated here and the quotient goes through
    // collect. The negated comparison also refuses a NaN measure, which a plain measure <= 0 would
    // let through.
    Parallel::Sum(measure);
    // An average over nothing has no value: say which objective and which marker.
    if (!(measure > 0.0))
        throw std::runtime_error(fmt::format("UniformFieldObjective '{}': the target marker ({}) selects no "
                                             "{} element of the mesh (measure {}); F is not defined",
                                             name, Validators::describeMarker(targetMarker),
                                             boundary ? "boundary" : "volume", measure));
    Value result(integral / measure);
    result.collect();
    return result;
}

} // namespace ostrel::Electromagnetics::Optimization
