#pragma once
// ProbeReport: the value of a named coefficient function at every point of a probe. The points are
// located with the mesh's point locator once per mesh generation; a point on a face, edge or vertex
// shared by several elements takes the mean of their values, and a point outside the mesh gives a
// zero with the error status (warned about once, when it first falls outside). A name ending in
// "-Real" or "-Imag" of a complex vector function samples that half. A name that is not a scalar or
// vector function when the report is evaluated raises, naming the closest registered names.
#include "Base/Types/Value.hpp"
#include "Core/Analysis/Probe.hpp"
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Mesh/PointLocator.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class ProbeReport : public ReportTrait, public SerializableObject {
public:
    using Result = std::vector<std::pair<Point, Value>>;

    ProbeReport(std::string const& name, Probe const& probe, std::string const& cffFunctionName);
    explicit ProbeReport(Properties const& properties);

    static ProbeReport SinglePoint(std::string const& name, std::string const& cffFunctionName, double x,
                                   double y, double z);
    static ProbeReport Line(std::string const& name, std::string const& cffFunctionName,
                            std::array<double, 3> const& start, std::array<double, 3> const& end,
                            std::uint32_t numberPoints);

    std::string_view getName() const override { return name; }
    /// The value at the probe's single point; refused for a probe of several points.
    Value evaluate() const override;
    /// (point, value) for every point, in probe order.
    Result evaluateAll() const;
    Probe const& getProbe() const { return probe; }
    std::string const& getCffFunctionName() const { return cffFunctionName; }

    /// Reads "Probe", "Name" and "CffFunctionName"; the next evaluation locates again.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    Probe probe;
    std::string name;
    std::string cffFunctionName;
    mutable std::uint64_t locatorGeneration = 0;
    mutable std::vector<ostrel::PointLocator::Location> locations;
};
