#pragma once
// The integral and average reports: the integral or the measure-weighted average of a named
// coefficient function over the elements of a volume marker (VolumeIntegralReport,
// VolumeAverageReport) or over the boundary elements of a surface marker (SurfaceIntegralReport,
// SurfaceAverageReport). A report holds only its name, its marker and the function's name; every
// evaluation looks the mesh and the function up afresh, so it follows the current solution. Neither
// the marker's location nor the function is checked before the first evaluation.
#include "Base/Types/Value.hpp"
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <string>

/// The shared body of the four reports; saved as "ClassName", "Name", "Marker", "CffFunctionName".
class RegionReport : public ReportTrait, public SerializableObject {
public:
    std::string_view getName() const override { return name; }
    Value evaluate() const override;
    /// Nothing: a report's state comes from its constructor alone.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    Marker const& getMarker() const { return marker; }
    std::string const& getCffFunctionName() const { return cffFunctionName; }

protected:
    enum class Region { Volume, Surface };
    RegionReport(std::string_view className, Region region, bool average, std::string name, Marker marker,
                 std::string cffFunctionName);
    RegionReport(std::string_view className, Region region, bool average, Properties const& properties);

private:
    Region region;
    bool average;
    std::string name;
    Marker marker;
    std::string cffFunctionName;
};

class VolumeIntegralReport : public RegionReport {
public:
    VolumeIntegralReport(std::string name, Marker marker, std::string cffFunctionName);
    explicit VolumeIntegralReport(Properties const& properties);
};

class VolumeAverageReport : public RegionReport {
public:
    VolumeAverageReport(std::string name, Marker marker, std::string cffFunctionName);
    explicit VolumeAverageReport(Properties const& properties);
};

class SurfaceIntegralReport : public RegionReport {
public:
    SurfaceIntegralReport(std::string const& name, Marker const& marker, std::string const& cffFunctionName);
    explicit SurfaceIntegralReport(Properties const& properties);
};

class SurfaceAverageReport : public RegionReport {
public:
    SurfaceAverageReport(std::string const& name, Marker const& marker, std::string const& cffFunctionName);
    explicit SurfaceAverageReport(Properties const& properties);
};
