/*
 * Turns a coefficient's name and a marker into an integral or average. The four public functions
 * differ only in region and owner, and all end in evaluate_report, which checks the marker,
 * fetches the mesh, then tries the name as a scalar, a vector and a complex vector half. The first
 * match fixes the value type and the order of the quadrature, and goes to the serial surface loop
 * or the threaded volume loop; a name that matches none ends in an exception.
 */
#include "Core/Analysis/IntegralEvaluation.hpp"

#include "Core/Analysis/AnalysisMesh.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/UnreadableName.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Simulation.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace analysis_detail {

int coefficient_order(fem::Coefficient const& engine) {
    int const order = ostrel::coefficientOrderOf(engine);
    // Only a negative order counts as not given: 0 is kept as 0, while -1 becomes 5.
    return order >= 0 ? order : 5;
}

int coefficient_order(fem::VectorCoefficient const& engine) {
    int const order = ostrel::coefficientOrderOf(engine);
    return order >= 0 ? order : 5;
}

bool curved_nodes(fem::Mesh const& mesh) {
    return mesh.GetCurvedOrder() > 1 && mesh.GetNodes() != nullptr;
}

fem::IntegrationRule const& integration_rule(fem::ElementTransformation& T, int coefficientOrder) {
    int orderW = 0;
    // The cache is indexed by volume element number, so a boundary transformation must take the
    // other branch: its ElementNo counts boundary elements.
    if (T.ElementType == fem::ElementTransformation::ELEMENT && T.mesh != nullptr && curved_nodes(*T.mesh))
        orderW = ostrel::cachedEffectiveOrderW(*T.mesh, T.ElementNo);
    else
        orderW = T.OrderW();
    // With a weight order of 3 and a coefficient order of 2, the rule asked for has order 5.
    return fem::IntRules.Get(T.GetGeometryType(), orderW + coefficientOrder);
}

} // namespace analysis_detail

namespace {

enum class Region { Volume, Surface };

Value evaluate_report(Marker const& marker, std::string const& name, bool average, Region region,
                      std::string const& owner) {
    // Both marker checks come before the mesh lookup, so a wrong marker is reported even when no
    // mesh is loaded.
    if (region == Region::Volume && marker.getWhere() != Where::Volume)
        throw std::runtime_error(
            fmt::format("Volume report on coefficient \"{}\" requires a volume marker.", name));
    if (region == Region::Surface && marker.getWhere() == Where::Volume)
        throw std::runtime_error(
            fmt::format("Surface report on coefficient \"{}\" requires a surface marker.", name));

    fem::Mesh const& mesh =
        analysis::simulation_mesh(region == Region::Volume ? "Volume report" : "Surface report");
    CoefficientFunctionManager const& functions = *Simulation::current("a report").getCoefficientManager();
    functions.requireSolution(name);

    if (functions.hasCffScalar(name)) {
        auto const trait = functions.getCffScalar(name);
        auto engine = trait->getEngine();
        int const order = analysis_detail::coefficient_order(*engine);
        // The surface loop is serial, so the engine fetched for its order also does the
        // evaluation.
        if (region == Region::Surface) return surface_average<double>(mesh, marker, *engine, order, average);
        engine.reset(); // every worker takes its own
        return volume_integral<double>(
            mesh, marker, [&trait] { return trait->getEngine(); }, order, false, average);
    }
    if (functions.hasCffVector(name)) {
        auto const trait = functions.getCffVector(name);
        auto engine = trait->getEngine();
        int const order = analysis_detail::coefficient_order(*engine);
        if (region == Region::Surface)
            return surface_average<FixedVector>(mesh, marker, *engine, order, average);
        engine.reset();
        return volume_integral<FixedVector>(
            mesh, marker, [&trait] { return trait->getEngine(); }, order, false, average);
    }
    // Tried last, so a scalar or vector of the same name wins; a null result falls through to the
    // error below.
    if (auto half = functions.resolveComplexVectorHalf(name)) {
        int const order = analysis_detail::coefficient_order(*half);
        if (region == Region::Surface)
            return surface_average<FixedVector>(mesh, marker, *half, order, average);
        half.reset(); // every worker resolves its own engine
        return volume_integral<FixedVector>(
            mesh, marker,
            [&functions, &name]() -> std::shared_ptr<fem::VectorCoefficient const> {
                // Capturing by reference is enough, since volume_integral makes its engines before
                // it returns.
                return functions.resolveComplexVectorHalf(name);
            },
            order, false, average);
    }
    std::string message = describe_unreadable(functions, name);
    if (!owner.empty()) throw std::runtime_error(fmt::format("{}: {}.", owner, message));
    // With no owner in front, the message opens the sentence, so its first character is
    // overwritten with a capital; this relies on non-empty text starting with that letter.
    message[0] = 'C';
    throw std::runtime_error(message + ".");
}

} // namespace

Value evaluate_volume_report(Marker const& marker, std::string const& name, bool average) {
    // The empty owner selects the error message without a prefix.
    return evaluate_report(marker, name, average, Region::Volume, {});
}

Value evaluate_surface_report(Marker const& marker, std::string const& name, bool average) {
    return evaluate_report(marker, name, average, Region::Surface, {});
}

Value evaluate_volume_report(Marker const& marker, std::string const& name, bool average,
                             std::string const& owner) {
    return evaluate_report(marker, name, average, Region::Volume, owner);
}

Value evaluate_surface_report(Marker const& marker, std::string const& name, bool average,
                              std::string const& owner) {
    return evaluate_report(marker, name, average, Region::Surface, owner);
}
