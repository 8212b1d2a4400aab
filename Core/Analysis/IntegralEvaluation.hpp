#pragma once
// Integrals and measure-weighted averages of a coefficient function over a region of the mesh:
//
//     I = sum_e sum_q f(x_q) w_q |J_e(x_q)|,   |Omega| = sum_e sum_q w_q |J_e(x_q)|,   avg = I / |Omega|
//
// over the elements of a volume marker (threaded over at most 1024 fixed chunks of element numbers, handed
// to the threads as they ask and folded in chunk order, so the result is the same for any number of
// threads) or over the listed
// boundary elements of a surface marker (serial). Element e uses the rule of order W_e + p, W_e the
// order of its Jacobian weight and p the coefficient's order (5 when the engine does not say); the
// measure is summed at the very same points. An average over no measure is the invalid Value (status
// Error, zero payload); the integral of the same region is a valid zero.
#include "Base/Types/FixedVector.hpp"
#include "Base/Types/Value.hpp"
#include "Core/Analysis/ElementBlocks.hpp"
#include "Core/Analysis/MeshAccess.hpp"
#include "Core/Coefficients/ElementBatch.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Mesh/CheckMesh.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/// The integral (average false) or the volume average (average true) of the named scalar or vector
/// function over a Volume marker.
Value evaluate_volume_report(Marker const& marker, std::string const& name, bool average);
/// The same over the boundary elements selected by a surface (non-Volume) marker.
Value evaluate_surface_report(Marker const& marker, std::string const& name, bool average);
/// The same for a report: a name that is not a scalar or vector function is refused with a message
/// that begins with `owner` (the report's class and name, "VolumeIntegralReport 'flux'").
Value evaluate_volume_report(Marker const& marker, std::string const& name, bool average,
                             std::string const& owner);
Value evaluate_surface_report(Marker const& marker, std::string const& name, bool average,
                              std::string const& owner);

namespace analysis_detail {

/// The engine's polynomial order, 5 when it gives none.
int coefficient_order(fem::Coefficient const& engine);
int coefficient_order(fem::VectorCoefficient const& engine);

/// Whether the mesh's geometry nodes are of order 2 or more, where an element's effective weight order
/// (ostrel::cachedEffectiveOrderW) may fall below its transformation's. Nodes of first order give every
/// element the weight order of its transformation (what that cache would hold for it), so a mesh with
/// them neither builds nor reads the cache.
bool curved_nodes(fem::Mesh const& mesh);

/// The rule for T: its Jacobian weight's order (the cached effective order for the volume elements of
/// a mesh with curved nodes) plus the coefficient's order.
fem::IntegrationRule const& integration_rule(fem::ElementTransformation& T, int coefficientOrder);

/// The rules integration_rule gives, kept per geometry and Jacobian weight order for a loop over the
/// volume elements of one mesh: orderW is the element's cached effective order on a mesh with curved nodes,
/// and −1 on any other (the weight's order then depends on the geometry alone).
class RuleCache {
public:
    fem::IntegrationRule const* rule(ostrel::ElementPoints const& points, int orderW, int coefficientOrder) {
        int const g = points.geometry();
        int const slot = orderW + 1;
        if (g < 0 || g >= fem::Geometry::NumGeom || slot < 0 || slot >= slots)
            return &integration_rule(points.transformation(), coefficientOrder);
        fem::IntegrationRule const*& kept = rules[static_cast<std::size_t>(g * slots + slot)];
        if (kept == nullptr) kept = &integration_rule(points.transformation(), coefficientOrder);
        return kept;
    }

private:
    static constexpr int slots = 17;
    std::array<fem::IntegrationRule const*, fem::Geometry::NumGeom * slots> rules{};
};

/// Adds the element's integral of the engine into `integral` and its measure into `measure`.
inline void integrate_element(fem::Coefficient const& engine, fem::ElementTransformation& T, int order,
                              double& integral, double& measure) {
    auto& eval = const_cast<fem::Coefficient&>(engine); // engines evaluate reentrantly
    fem::IntegrationRule const& rule = integration_rule(T, order);
    double e = 0.0;
    for (int q = 0; q < rule.GetNPoints(); ++q) {
        fem::IntegrationPoint const& ip = rule.IntPoint(q);
        T.SetIntPoint(&ip);
        double const wJ = ip.weight * T.Weight();
        e = std::fma(eval.Eval(T, ip), wJ, e);
        measure += wJ;
    }
    integral += e;
}

inline void integrate_element(fem::VectorCoefficient const& engine, fem::ElementTransformation& T, int order,
                              FixedVector& integral, double& measure) {
    auto& eval = const_cast<fem::VectorCoefficient&>(engine); // engines evaluate reentrantly
    fem::IntegrationRule const& rule = integration_rule(T, order);
    FixedVector e;
    FixedVector value;
    for (int q = 0; q < rule.GetNPoints(); ++q) {
        fem::IntegrationPoint const& ip = rule.IntPoint(q);
        T.SetIntPoint(&ip);
        double const wJ = ip.weight * T.Weight();
        eval.Eval(value, T, ip);
        for (int k = 0; k < 3; ++k)
            e(k) = std::fma(value(k), wJ, e(k));
        measure += wJ;
    }
    integral += e;
}

/// Turns a local integral and the global measure into the report's Value.
template <class T>
Value finish(T integral, double measure, bool average) {
    Parallel::Sum(measure, false);
    if (average) {
        if (!(measure > 0.0)) return Value(T{}, ValueStatus::Error);
        if constexpr (std::is_same_v<T, double>)
            integral = integral / measure;
        else
            integral /= measure;
    }
    Value result(integral);
    result.collect();
    return result;
}

} // namespace analysis_detail

/// Integral or average over the elements whose attribute the marker contains (complement false) or
/// does not contain (complement true). T is double or FixedVector; makeEngine() returns a shared
/// pointer to a const fem::Coefficient (respectively fem::VectorCoefficient) and is called once for each
/// thread of the loop, one after the other on the calling thread before the loop starts (so that no thread
/// waits for another's engine). Each element is evaluated at all points of its rule at once
/// (ElementPoints: its map computed once per element where it is affine, straight from the nodes for a
/// tetrahedron of geometry order 1; an engine with a whole-element path gathers its values once), the sums
/// taken point by point in the rule's order as below. The marker is asked once per attribute, and the rule
/// once per geometry and weight order on each thread (RuleCache).
template <class T, class F>
Value volume_integral(fem::Mesh const& mesh, Marker const& marker, F&& makeEngine, int coefficientOrder,
                      bool complement, bool average) {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, FixedVector>);
    bool const curved = analysis_detail::curved_nodes(mesh);
    if (mesh.GetNE() >= 1 && curved)
        ostrel::cachedEffectiveOrderW(mesh, 0); // built here, so that the workers only read it
    bool const atVertices = ostrel::ElementPoints::geometryAtVertices(mesh);
    AttributeSelection const selection(mesh, marker, complement);
    using Partial = std::pair<T, double>;
    using Engine = std::decay_t<decltype(makeEngine())>;
    using Points = std::conditional_t<std::is_same_v<T, double>, ostrel::ScalarPoints, ostrel::VectorPoints>;
    constexpr int width = std::is_same_v<T, double> ? 1 : 3;
    struct State {
        explicit State(Engine made) : engine(std::move(made)), evaluator(*engine) {}
        Engine engine;
        Points evaluator;
        ostrel::ElementPoints points;
        std::vector<double> values;
        analysis_detail::RuleCache rules;
    };
    Partial const total = analysis::reduce_blocks_on_demand(
        static_cast<std::int64_t>(mesh.GetNE()),
        [&] {
            State state(makeEngine());
            if (atVertices) state.points.readVerticesOf(mesh);
            state.points.keepBasisTables();
            return state;
        },
        [&](State& state, std::int64_t i, Partial& partial) {
            int const element = static_cast<int>(i);
            if (!selection.selected(mesh.GetAttribute(element))) return;
            state.points.set(mesh, element);
            fem::IntegrationRule const* rule = state.rules.rule(
                state.points, curved ? ostrel::cachedEffectiveOrderW(mesh, element) : -1, coefficientOrder);
            state.points.map(*rule);
            int const n = rule->GetNPoints();
            state.values.resize(static_cast<std::size_t>(width * n));
            state.evaluator.evaluate(state.points, state.values.data());
            T e{};
            for (int q = 0; q < n; ++q) {
                double const wJ = rule->IntPoint(q).weight * state.points.weight(q);
                if constexpr (std::is_same_v<T, double>) {
                    e = std::fma(state.values[static_cast<std::size_t>(q)], wJ, e);
                } else {
                    for (int k = 0; k < 3; ++k)
                        e(k) = std::fma(state.values[static_cast<std::size_t>(3 * q + k)], wJ, e(k));
                }
                partial.second += wJ;
            }
            partial.first += e;
        },
        ostrel::Threads::Sum{}, Partial{T{}, 0.0});
    return analysis_detail::finish(total.first, total.second, average);
}

/// Integral (average false) or average (average true) over the marked boundary elements, serially on
/// the calling thread. T is double with C = fem::Coefficient, or FixedVector with fem::VectorCoefficient.
template <class T, class C>
Value surface_average(fem::Mesh const& mesh, Marker const& marker, C const& engine, int coefficientOrder,
                      bool average) {
    T integral{};
    double measure = 0.0;
    fem::IsoparametricTransformation transformation;
    for (int k = 0; k < mesh.GetNBE(); ++k) {
        if (!marker.contains(mesh.GetBdrAttribute(k))) continue;
        mesh.GetBdrElementTransformation(k, &transformation);
        analysis_detail::integrate_element(engine, transformation, coefficientOrder, integral, measure);
    }
    return analysis_detail::finish(std::move(integral), measure, average);
}
