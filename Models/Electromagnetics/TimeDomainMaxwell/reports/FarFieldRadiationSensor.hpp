#pragma once
// The radiated far field of a transient run at a whole list of frequencies. A monitor of the time-domain
// Maxwell model: at every firing it samples n × E and n × H at the points of a Huygens surface that
// encloses the radiating structure and folds them into running Fourier transforms (time convention
// e^{+iωt}); a result getter evaluates the Stratton-Chu integral of those phasors over an angular grid
// (adding the mirrored surface when a perfect-conductor plane closes it) and hands out the far electric
// field, the factor e^{−ikr}/r left out, or its magnitude.
//
// A sample earlier than the previous one (the run was reset or started again) starts a new accumulation.
// Saved as "ClassName", "Name", "Marker", "ImagePlaneMarker" (null when none), "Frequencies" [Hz],
// "Thetas" and "Phis" [rad]; the accumulated transforms are not saved, so a saved sensor cannot be
// restored.
#include "Core/Analysis/MonitorTrait.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Common/AngularGrid.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/reports/HuygensSurface.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class FarFieldRadiationSensor : public MonitorTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "TimeDomainMaxwellFarFieldRadiationSensor";

    /// Frequencies in Hz, angles in degrees, each sweep by Sequence::arange_positive_with_message (the
    /// frequencies checked first, then the polar and the azimuthal angles); an empty frequency sweep and a
    /// first frequency that is not positive are refused. Nothing of the mesh is read here: the surface is
    /// walked at the first sample.
    FarFieldRadiationSensor(std::string name, Marker marker, double frequencyStart, double frequencyStop,
                            double frequencyStep, double polarStart, double polarStop, double polarStep,
                            double azimuthalStart, double azimuthalStop, double azimuthalStep,
                            std::optional<Marker> imagePlane = std::nullopt);
    /// Always refused, naming the sensor: the transforms of the earlier run are not saved.
    explicit FarFieldRadiationSensor(Properties const& properties);

    std::string_view getName() const override { return name; }
    /// Samples the traces at time t into both transforms (collective).
    void evaluate(double t) const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    Marker const& getMarker() const { return marker; }
    std::optional<Marker> const& getImagePlaneMarker() const { return imagePlaneMarker; }
    std::vector<double> getFrequencies() const { return frequencies; }
    std::vector<double> getPolarAngles() const { return grids.front().getX(); }
    std::vector<double> getAzimuthalAngles() const { return grids.front().getY(); }

    /// The far electric field of frequency `index` (collective when a transform is due).
    Common::AngularGrid<ComplexFixedVector> const& getEfar(std::size_t index) const;
    /// Its magnitude per direction, a new grid.
    Common::AngularGrid<double> getRadiationPattern(std::size_t index) const;

    void checkFrequencyIndex(std::size_t index) const;
    /// Refuses the transforms while the model they sampled is still the simulation's and the simulation
    /// holds an edit not yet run: they then describe settings the model no longer has.
    void requireCurrentSamples() const;
    void transformIfPending() const;
    /// Recomputes every grid from the current phasors.
    void transform() const;
    HuygensSurface& buildSurface() const;
    /// Warns once when the largest sampling interval cannot resolve the highest frequency.
    void warnIfUndersampled() const;

private:
    std::string name;
    Marker marker;
    std::optional<Marker> imagePlaneMarker;
    std::vector<double> frequencies;
    mutable std::vector<Common::AngularGrid<ComplexFixedVector>> grids;
    mutable bool pending = false;
    mutable bool warned = false;
    mutable std::optional<HuygensSurface> surface;
    /// The model the samples were taken from.
    mutable std::weak_ptr<TimeDomainMaxwellModel const> sampledModel;
    /// Per surface point, the scalar basis of its element at its reference point and the element's degrees
    /// of freedom (point k's entries start at basisOffsets[k]): a sample is then one dot product per field
    /// component. Built with the surface's first sample.
    mutable std::vector<double> basisValues;
    mutable std::vector<int> basisDofs;
    mutable std::vector<std::size_t> basisOffsets;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
