/*
 * Finds the extremum of a named function by resolving the name to a scalar, a vector or one half
 * of a complex vector, sampling that engine over the marker, and turning the best sample into a
 * Value. Maximum and minimum share all of this code and differ only in the comparison and the
 * infinite start key. That start key also marks failure: if no sample beats it, the key is still
 * infinite at the end and the Value gets status Error.
 */
#include "Core/Analysis/MinMaxReport.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Analysis/AnalysisMesh.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/UnreadableName.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Server/StepLock.hpp"
#include "Core/Simulation.hpp"

#include <fmt/format.h>
#include <mutex>

namespace {
[[maybe_unused]] bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<MinMaxReport>("MinMaxReport");

// False for both infinities and also for NaN, since a comparison with NaN is false.
bool finite_key(double key) {
    return std::abs(key) <= std::numeric_limits<double>::max();
}

/// The extremum of one kind of engine over the marker: in parallel over a Volume marker, else
/// sequentially (where a location other than Boundary is refused by the accessor).
template <class V, class Trait, class Compare>
Extrema_details::Best<V> extremum(Marker const& marker, Trait const& trait, Compare const& better,
                                  double start) {
    // Only the order is taken from this first engine; the threaded search calls the lambda to make
    // an engine for each of its states.
    if (marker.getWhere() == Where::Volume) {
        int const order = Extrema_details::sampling_order(*trait.getEngine());
        return Extrema_details::extremum_value_threaded<V>(
            analysis::simulation_mesh("MinMaxReport"), marker, [&trait] { return trait.getEngine(); }, order,
            better, start);
    }
    // Kept in a local because the search receives only a reference to the engine.
    auto const engine = trait.getEngine();
    return Extrema_details::extremum_value<V>(marker, *engine, better, start);
}

// Tries the kinds in a fixed order, so a name known as a scalar is never looked up as a vector.
// The found flag separates a name that resolves to nothing from a function without a finite
// extremum, as both give status Error.
template <class Compare>
Value evaluate_with(Marker const& marker, CoefficientFunctionManager const& functions,
                    std::string const& name, Compare const& better, double start, bool& found) {
    found = true;
    functions.requireSolution(name);
    if (functions.hasCffScalar(name)) {
        auto const best = extremum<double>(marker, *functions.getCffScalar(name), better, start);
        return Extrema_details::reduce_extremum(best);
    }
    if (functions.hasCffVector(name))
        return Extrema_details::reduce_extremum(
            extremum<FixedVector>(marker, *functions.getCffVector(name), better, start));
    // Calls the sequential search directly, so a complex half is sampled on one thread even over a
    // Volume marker.
    if (auto const half = functions.resolveComplexVectorHalf(name))
        return Extrema_details::reduce_extremum(
            Extrema_details::extremum_value<FixedVector>(marker, *half, better, start));
    found = false;
    return Value(0.0, ValueStatus::Error);
}
} // namespace

namespace Extrema_details {

// Order 0 is a real answer and is kept; only a negative one is replaced by 5.
int sampling_order(fem::Coefficient const& c) {
    int const order = ostrel::coefficientOrderOf(c);
    return order >= 0 ? order : 5;
}

int sampling_order(fem::VectorCoefficient const& c) {
    int const order = ostrel::coefficientOrderOf(c);
    return order >= 0 ? order : 5;
}

// The key decides validity and the vector is what is returned: a best sample (3, 4, 0) has key 5
// and comes back whole.
Value reduce_extremum(Best<FixedVector> const& best) {
    if (finite_key(best.first)) return Value(best.second, ValueStatus::OK);
    return Value(FixedVector(), ValueStatus::Error);
}

Value reduce_extremum(Best<double> const& best) {
    if (finite_key(best.first)) return Value(best.second, ValueStatus::OK);
    return Value(0.0, ValueStatus::Error);
}

} // namespace Extrema_details

MinMaxReport::MinMaxReport(std::string name, Marker marker, std::string cffFunctionName, Mode mode)
    : SerializableObject("MinMaxReport"), name(std::move(name)), marker(std::move(marker)),
      cffFunctionName(std::move(cffFunctionName)), mode(mode) {}

MinMaxReport::MinMaxReport(Properties const& properties)
    : SerializableObject("MinMaxReport", properties), marker(Where::Volume, false) {
    load(properties);
}

Value MinMaxReport::evaluate() const {
    CoefficientFunctionManager const& functions =
        *Simulation::current("MinMaxReport").getCoefficientManager();
    bool found = false;
    // Starting a maximum at minus infinity lets any finite sample win. The comparisons are strict,
    // so of the samples 2, 5, 5 the first 5 is kept.
    Value result = mode == Mode::Maximum
                       ? evaluate_with(marker, functions, cffFunctionName, std::greater<double>{},
                                       -std::numeric_limits<double>::infinity(), found)
                       : evaluate_with(marker, functions, cffFunctionName, std::less<double>{},
                                       std::numeric_limits<double>::infinity(), found);
    // Only an unresolved name throws; a resolved function without a finite extremum returns its
    // Error value.
    if (!found)
        throw std::runtime_error(
            fmt::format("MinMaxReport '{}': {}.", name, describe_unreadable(functions, cffFunctionName)));
    return result;
}

void MinMaxReport::load(Properties const& properties) {
    properties.load(marker, "Marker");
    properties.load(name, "Name");
    properties.load(cffFunctionName, "CffFunctionName");
    // Mode is optional: without the key the report keeps the mode it has, which is Maximum when
    // the constructor calls this.
    if (properties.hasKey("Mode")) properties.load(mode, "Mode");
}

void MinMaxReport::save(Properties& properties) const {
    std::lock_guard step(StepLock::instance());
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("CffFunctionName", cffFunctionName);
    properties.save("Mode", mode);
}
