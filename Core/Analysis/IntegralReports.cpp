/*
 * Evaluates, restores and saves four reports that differ only in two constants fixed by their
 * constructors: the region and the average flag. The shared base passes the marker, the function
 * name and that flag to a volume or a surface evaluator, chosen by the region. Neither constant is
 * saved; the class name stands for both, so a report gets the right pair back only through the
 * constructor of its own class. No method here changes a report once it is built.
 */
#include "Core/Analysis/IntegralReports.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Analysis/IntegralEvaluation.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Server/StepLock.hpp"

#include <fmt/format.h>

#include <mutex>

namespace {
// The bool exists so that its initializer runs registerClass during static initialization. The
// string equals the one the matching constructors pass to the base, and save writes the class
// name, so the two must be changed together.
[[maybe_unused]] bool const OSTREL_UNIQUE_NAME(registeredVolumeIntegral) =
    Serialization::registerClass<VolumeIntegralReport>("VolumeIntegralReport");
[[maybe_unused]] bool const OSTREL_UNIQUE_NAME(registeredVolumeAverage) =
    Serialization::registerClass<VolumeAverageReport>("VolumeAverageReport");
[[maybe_unused]] bool const OSTREL_UNIQUE_NAME(registeredSurfaceIntegral) =
    Serialization::registerClass<SurfaceIntegralReport>("SurfaceIntegralReport");
[[maybe_unused]] bool const OSTREL_UNIQUE_NAME(registeredSurfaceAverage) =
    Serialization::registerClass<SurfaceAverageReport>("SurfaceAverageReport");
} // namespace

RegionReport::RegionReport(std::string_view className, Region region, bool average, std::string name,
                           Marker marker, std::string cffFunctionName)
    : SerializableObject(className), region(region), average(average), name(std::move(name)),
      marker(std::move(marker)), cffFunctionName(std::move(cffFunctionName)) {}

// The Volume marker is a starting value that the load below replaces, for the surface reports too.
// The region comes from the derived class, not from the location of the marker read.
RegionReport::RegionReport(std::string_view className, Region region, bool average,
                           Properties const& properties)
    : SerializableObject(className, properties), region(region), average(average),
      marker(Where::Volume, false) {
    // Read in this order, so that properties lacking every key name "Marker".
    properties.load(marker, "Marker");
    properties.load(name, "Name");
    properties.load(cffFunctionName, "CffFunctionName");
}

Value RegionReport::evaluate() const {
    // Joins class and report name, for example VolumeAverageReport 'heat', so that the evaluator
    // is told which report is asking.
    std::string const owner = fmt::format("{} '{}'", getClassName(), name);
    return region == Region::Volume ? evaluate_volume_report(marker, cffFunctionName, average, owner)
                                    : evaluate_surface_report(marker, cffFunctionName, average, owner);
}

void RegionReport::load(Properties const& /*properties*/) {}

void RegionReport::save(Properties& properties) const {
    // Held until the function returns, so all the keys are written under one hold of the step
    // lock.
    std::lock_guard step(StepLock::instance());
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("CffFunctionName", cffFunctionName);
}

// Arguments arrive by value and are moved on, so temporaries are handed through to the members
// without copying the strings.
VolumeIntegralReport::VolumeIntegralReport(std::string name, Marker marker, std::string cffFunctionName)
    : RegionReport("VolumeIntegralReport", Region::Volume, false, std::move(name), std::move(marker),
                   std::move(cffFunctionName)) {}
VolumeIntegralReport::VolumeIntegralReport(Properties const& properties)
    : RegionReport("VolumeIntegralReport", Region::Volume, false, properties) {}

VolumeAverageReport::VolumeAverageReport(std::string name, Marker marker, std::string cffFunctionName)
    : RegionReport("VolumeAverageReport", Region::Volume, true, std::move(name), std::move(marker),
                   std::move(cffFunctionName)) {}
VolumeAverageReport::VolumeAverageReport(Properties const& properties)
    : RegionReport("VolumeAverageReport", Region::Volume, true, properties) {}

// Takes const references, so the base's by-value parameters are copies and the caller's objects
// stay unchanged.
SurfaceIntegralReport::SurfaceIntegralReport(std::string const& name, Marker const& marker,
                                             std::string const& cffFunctionName)
    : RegionReport("SurfaceIntegralReport", Region::Surface, false, name, marker, cffFunctionName) {}
SurfaceIntegralReport::SurfaceIntegralReport(Properties const& properties)
    : RegionReport("SurfaceIntegralReport", Region::Surface, false, properties) {}

SurfaceAverageReport::SurfaceAverageReport(std::string const& name, Marker const& marker,
                                           std::string const& cffFunctionName)
    : RegionReport("SurfaceAverageReport", Region::Surface, true, name, marker, cffFunctionName) {}
SurfaceAverageReport::SurfaceAverageReport(Properties const& properties)
    : RegionReport("SurfaceAverageReport", Region::Surface, true, properties) {}
