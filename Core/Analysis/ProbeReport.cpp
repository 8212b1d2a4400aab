/*
 * Samples a named scalar or vector function at the points of a probe. evaluateAll does the work in
 * stages: it resolves the name, locates the points if the mesh generation has changed, adds up
 * weighted element values in a flat buffer, combines the buffers of all ranks, and pairs each
 * point with its value and status. The cached locations and locatorGeneration belong together and
 * survive between calls, which is why load resets both. evaluate is a thin wrapper for probes with
 * a single point.
 */
#include "Core/Analysis/ProbeReport.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Analysis/AnalysisMesh.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/UnreadableName.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Server/StepLock.hpp"
#include "Core/Simulation.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {
[[maybe_unused]] bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<ProbeReport>("ProbeReport");
} // namespace

// The function name is merely stored here. Whether it exists is found out in evaluateAll, so a
// report may be made before its function is registered.
ProbeReport::ProbeReport(std::string const& name, Probe const& probe, std::string const& cffFunctionName)
    : SerializableObject("ProbeReport"), probe(probe), name(name), cffFunctionName(cffFunctionName) {}

ProbeReport::ProbeReport(Properties const& properties) : SerializableObject("ProbeReport", properties) {
    load(properties);
}

ProbeReport ProbeReport::SinglePoint(std::string const& name, std::string const& cffFunctionName, double x,
                                     double y, double z) {
    return ProbeReport(name, Probe::PointProbe(x, y, z), cffFunctionName);
}

ProbeReport ProbeReport::Line(std::string const& name, std::string const& cffFunctionName,
                              std::array<double, 3> const& start, std::array<double, 3> const& end,
                              std::uint32_t numberPoints) {
    return ProbeReport(
        name,
        Probe::LineProbe(Point(start[0], start[1], start[2]), Point(end[0], end[1], end[2]), numberPoints),
        cffFunctionName);
}

ProbeReport::Result ProbeReport::evaluateAll() const {
    auto const& functions = *Simulation::current("ProbeReport").getCoefficientManager();
    functions.requireSolution(cffFunctionName);
    std::shared_ptr<fem::Coefficient const> scalar;
    std::shared_ptr<fem::VectorCoefficient const> vector;
    // The order decides which meaning of a name wins: a scalar function first, then one half of a
    // complex vector function, then a plain vector function. At most one of the two pointers is
    // set.
    if (functions.hasCffScalar(cffFunctionName))
        scalar = functions.getCffScalar(cffFunctionName)->getEngine();
    else if (auto half = functions.resolveComplexVectorHalf(cffFunctionName))
        vector = std::move(half);
    else if (functions.hasCffVector(cffFunctionName))
        vector = functions.getCffVector(cffFunctionName)->getEngine();

    auto const& points = probe.getPoints();
    Result result;
    result.reserve(points.size());
    if (!scalar && !vector)
        throw std::runtime_error(
            fmt::format("ProbeReport '{}': {}.", name, describe_unreadable(functions, cffFunctionName)));
    // Comes after the name check, so an unreadable name raises even for an empty probe.
    if (points.empty()) return result;

    Mesh& meshWrapper = analysis::simulation_mesh_wrapper("ProbeReport");
    fem::Mesh& mesh = *meshWrapper.getParMesh();
    ostrel::PointLocator& locator = *meshWrapper.getPointLocator();
    std::uint64_t const generation = locator.update(mesh, meshWrapper.getTimeStamp());
    int const n = static_cast<int>(points.size());
    // Locating is skipped while the generation is the one the cached locations were made for.
    if (generation != locatorGeneration) {
        // The locator takes one column per point, with x, y and z in the rows.
        fem::DenseMatrix columns(3, n);
        for (int j = 0; j < n; ++j) {
            columns(0, j) = points[static_cast<std::size_t>(j)].x;
            columns(1, j) = points[static_cast<std::size_t>(j)].y;
            columns(2, j) = points[static_cast<std::size_t>(j)].z;
        }
        auto fresh = locator.locate(columns);
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            // A point without an earlier location counts as inside, so the first locate can warn.
            // A point that is outside in generations 1 to 3, inside in 4 and outside again in 5 is
            // warned about in 1 and 5.
            bool const wasInside = i >= locations.size() || locations[i].count > 0;
            if (fresh[i].count < 1 && wasInside)
                print("Warning: ProbeReport '", name, "': point (", points[i].x, ", ", points[i].y, ", ",
                      points[i].z, ") is outside the mesh.");
        }
        // Stored together with the generation once locate has succeeded; if it throws, the old
        // pair remains and the next call tries again.
        locations = std::move(fresh);
        locatorGeneration = generation;
    }

    int const components = vector ? 3 : 1;
    // Values lie point after point: for a vector function, point 2 uses entries 6, 7 and 8.
    // Starting from zero matters because samples are added up, and a point without samples keeps
    // its zero.
    std::vector<double> buffer(static_cast<std::size_t>(n) * static_cast<std::size_t>(components), 0.0);
    fem::IsoparametricTransformation T;
    fem::Vector value(3);
    for (std::size_t i = 0; i < points.size(); ++i) {
        auto const& location = locations[i];
        for (auto const& sample : location.samples) {
            // The weight comes from location.count, not from the number of samples in this loop.
            // With a count of 4 and element values 1, 2, 3 and 6, each adds a quarter of itself
            // and the sum is the mean, 3.
            double const w = 1.0 / static_cast<double>(location.count);
            mesh.GetElementTransformation(sample.element, &T);
            // The transformation must be set to the integration point before Eval uses it.
            T.SetIntPoint(&sample.ip);
            if (scalar) {
                double const f = const_cast<fem::Coefficient&>(*scalar).Eval(T, sample.ip);
                buffer[i] = std::fma(w, f, buffer[i]);
            } else {
                const_cast<fem::VectorCoefficient&>(*vector).Eval(value, T, sample.ip);
                for (std::size_t k = 0; k < 3; ++k)
                    buffer[3 * i + k] = std::fma(w, value(static_cast<int>(k)), buffer[3 * i + k]);
            }
        }
    }
    // A collective step: every rank has to get here with a buffer of the same length, so no rank
    // may skip it because it holds none of the points.
    Parallel::AllReduce(buffer.data(), static_cast<int>(buffer.size()));

    for (std::size_t i = 0; i < points.size(); ++i) {
        // The status tells a true zero from the zero of a point that was not found.
        ValueStatus const status = locations[i].count > 0 ? ValueStatus::OK : ValueStatus::Error;
        if (vector)
            result.emplace_back(
                points[i], Value(FixedVector(buffer[3 * i], buffer[3 * i + 1], buffer[3 * i + 2]), status));
        else
            result.emplace_back(points[i], Value(buffer[i], status));
    }
    return result;
}

Value ProbeReport::evaluate() const {
    if (probe.getPoints().size() > 1)
        throw std::runtime_error(
            "ProbeReport::evaluate(): probe carries multiple points; use evaluateAll() instead.");
    Result const all = evaluateAll();
    // An empty probe passes the size check above and yields zero with the error status instead of
    // raising.
    if (all.empty()) return Value(0.0, ValueStatus::Error);
    return all.front().second;
}

void ProbeReport::load(Properties const& properties) {
    properties.load(probe, "Probe");
    properties.load(name, "Name");
    properties.load(cffFunctionName, "CffFunctionName");
    // The cached locations belong to the old probe. Without this reset, an unchanged mesh
    // generation would let evaluateAll use them for the new points.
    locatorGeneration = 0;
    locations.clear();
}

void ProbeReport::save(Properties& properties) const {
    std::lock_guard step(StepLock::instance());
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("CffFunctionName", cffFunctionName);
    properties.save("Probe", probe);
}
