#pragma once
// MinMaxReport: the largest or the smallest value of a named coefficient function over the elements a
// marker selects. Every selected element is sampled at its reference vertices and at the points of a
// rule of the coefficient's order (5 when the engine gives none); vertices are sampled, so the bounds
// of a field linear on each element are exact. A vector function is compared by its Euclidean norm
// and the whole vector is returned. Volume markers are sampled in parallel over at most 1024 chunks
// handed to the threads as they ask, boundary markers sequentially; both give the sequential result, ties to
// the first sample in element order. A selection without elements or an infinite extremum gives an invalid
// Value.
#include "Base/Types/FixedVector.hpp"
#include "Base/Types/Value.hpp"
#include "Core/Analysis/ElementBlocks.hpp"
#include "Core/Analysis/MeshAccess.hpp"
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Coefficients/ElementBatch.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/intrules.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Extrema_details {

/// A best sample: (key, value), the key being the value itself or the norm of a vector value.
template <class V>
using Best = std::pair<double, V>;

inline double key_of(double value) {
    return value;
}
inline double key_of(FixedVector const& value) {
    return std::sqrt(value(0) * value(0) + value(1) * value(1) + value(2) * value(2));
}

inline double sample_at(fem::Coefficient const& c, fem::ElementTransformation& T,
                        fem::IntegrationPoint const& ip, double&) {
    return const_cast<fem::Coefficient&>(c).Eval(T, ip); // engines evaluate reentrantly
}
inline FixedVector const& sample_at(fem::VectorCoefficient const& c, fem::ElementTransformation& T,
                                    fem::IntegrationPoint const& ip, FixedVector& buffer) {
    const_cast<fem::VectorCoefficient&>(c).Eval(buffer, T, ip);
    return buffer;
}

/// The engine's polynomial order, 5 when it gives none.
int sampling_order(fem::Coefficient const& c);
int sampling_order(fem::VectorCoefficient const& c);

/// Samples one element at its reference vertices, then at the rule of the order, into `best`; only a
/// key strictly better than the best one replaces it (ties keep the earlier sample, NaN never wins).
template <class C, class Compare, class V>
void sample_element(C const& coefficient, fem::ElementTransformation& T, int order, Compare const& better,
                    Best<V>& best) {
    int const geometry = T.GetGeometryType();
    V buffer{};
    auto visit = [&](fem::IntegrationRule const& points) {
        for (int q = 0; q < points.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = points.IntPoint(q);
            T.SetIntPoint(&ip);
            auto const& value = sample_at(coefficient, T, ip, buffer);
            double const key = key_of(value);
            if (better(key, best.first)) best = Best<V>(key, value);
        }
    };
    visit(*fem::Geometries.GetVertices(geometry));
    visit(fem::IntRules.Get(geometry, order));
}

/// Sequential extremum over the elements of a Volume or Boundary marker.
template <class V, class C, class Compare>
Best<V> extremum_value(Marker const& marker, C const& coefficient, Compare const& better, double startKey) {
    auto const access = MeshAccess::getAccess(marker);
    int const order = sampling_order(coefficient);
    Best<V> best(startKey, V{});
    for (int i = 0; i < access->getNE(); ++i) {
        if (!marker.contains(access->getAttribute(i))) continue;
        sample_element(coefficient, *access->getTransformation(i), order, better, best);
    }
    return best;
}

/// The reference vertices of a geometry followed by the points of its rule of the order: the samples of
/// one element, in the order sample_element visits them.
inline fem::IntegrationRule sampling_points(int geometry, int order) {
    fem::IntegrationRule const& vertices = *fem::Geometries.GetVertices(geometry);
    fem::IntegrationRule const& rule = fem::IntRules.Get(geometry, order);
    fem::IntegrationRule points(vertices.GetNPoints() + rule.GetNPoints());
    for (int q = 0; q < vertices.GetNPoints(); ++q)
        points.IntPoint(q) = vertices.IntPoint(q);
    for (int q = 0; q < rule.GetNPoints(); ++q)
        points.IntPoint(vertices.GetNPoints() + q) = rule.IntPoint(q);
    return points;
}

/// Parallel extremum over the volume elements of a marker; makeEngine() gives each thread its engine.
/// Each element is sampled at all its points at once (its map and the engine's whole-element path, see
/// ElementPoints), the samples compared in sample_element's order.
template <class V, class F, class Compare>
Best<V> extremum_value_threaded(fem::Mesh const& mesh, Marker const& marker, F&& makeEngine, int order,
                                Compare const& better, double startKey) {
    using Engine = std::decay_t<decltype(makeEngine())>;
    constexpr bool scalar = std::is_same_v<V, double>;
    using Points = std::conditional_t<scalar, ostrel::ScalarPoints, ostrel::VectorPoints>;
    struct State {
        explicit State(Engine made) : engine(std::move(made)), evaluator(*engine) {}
        Engine engine;
        Points evaluator;
        ostrel::ElementPoints points;
        std::map<int, fem::IntegrationRule> samples; // by geometry; the addresses stay while the state lives
        std::vector<double> values;
    };
    AttributeSelection const selection(mesh, marker);
    bool const atVertices = ostrel::ElementPoints::geometryAtVertices(mesh);
    return analysis::reduce_blocks_on_demand(
        static_cast<std::int64_t>(mesh.GetNE()),
        [&] {
            State state(makeEngine());
            if (atVertices) state.points.readVerticesOf(mesh);
            state.points.keepBasisTables(); // its rules are the state's own, kept while it lives
            return state;
        },
        [&](State& state, std::int64_t i, Best<V>& partial) {
            int const element = static_cast<int>(i);
            if (!selection.selected(mesh.GetAttribute(element))) return;
            state.points.set(mesh, element);
            int const geometry = state.points.geometry();
            auto found = state.samples.find(geometry);
            if (found == state.samples.end())
                found = state.samples.emplace(geometry, sampling_points(geometry, order)).first;
            fem::IntegrationRule const& rule = found->second;
            state.points.map(rule);
            int const n = rule.GetNPoints();
            state.values.resize(static_cast<std::size_t>(scalar ? n : 3 * n));
            state.evaluator.evaluate(state.points, state.values.data());
            for (int q = 0; q < n; ++q) {
                V value{};
                if constexpr (scalar) {
                    value = state.values[static_cast<std::size_t>(q)];
                } else {
                    for (int k = 0; k < 3; ++k)
                        value(k) = state.values[static_cast<std::size_t>(3 * q + k)];
                }
                double const key = key_of(value);
                if (better(key, partial.first)) partial = Best<V>(key, value);
            }
        },
        [&](Best<V> running, Best<V> const& chunk) {
            if (better(chunk.first, running.first)) running = chunk;
            return running;
        },
        Best<V>(startKey, V{}));
}

/// The report's Value of a best sample: valid when its key is finite, else the zero with status Error.
Value reduce_extremum(Best<FixedVector> const& best);
Value reduce_extremum(Best<double> const& best);

} // namespace Extrema_details

/// The largest (smallest) vector of the coefficient over the marker, by norm, sampled sequentially.
template <class V, class C>
Value maximum_value(Marker const& marker, C const& coefficient) {
    return Extrema_details::reduce_extremum(Extrema_details::extremum_value<V>(
        marker, coefficient, std::greater<double>{}, -std::numeric_limits<double>::infinity()));
}
template <class V, class C>
Value minimum_value(Marker const& marker, C const& coefficient) {
    return Extrema_details::reduce_extremum(Extrema_details::extremum_value<V>(
        marker, coefficient, std::less<double>{}, std::numeric_limits<double>::infinity()));
}

class MinMaxReport : public ReportTrait, public SerializableObject {
public:
    enum class Mode : std::uint8_t { Maximum = 0, Minimum = 1 };

    MinMaxReport(std::string name, Marker marker, std::string cffFunctionName, Mode mode);
    explicit MinMaxReport(Properties const& properties);

    std::string_view getName() const override { return name; }
    /// Samples afresh at every call; an unknown function warns once and gives an invalid Value.
    Value evaluate() const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    Marker const& getMarker() const { return marker; }
    std::string const& getCffFunctionName() const { return cffFunctionName; }
    Mode getMode() const { return mode; }

private:
    std::string name;
    Marker marker;
    std::string cffFunctionName;
    Mode mode = Mode::Maximum;
};
