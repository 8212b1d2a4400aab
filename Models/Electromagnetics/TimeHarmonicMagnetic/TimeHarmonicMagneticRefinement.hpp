#pragma once
// The time-harmonic magnetic model's adaptive-refinement settings, bound to its model: how cells are
// marked (by the error estimate or by permeability contrast), the marking fraction f (default 0.3: a
// cell is refined when its indicator exceeds f times the largest) and an optional region to which the
// error-driven marking is restricted. The error estimators are not part of it yet: the model marks
// nothing by the error estimate.
#include "Core/Mesh/Marker.hpp"

#include <cstdint>
#include <optional>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticModel;

enum class RefinementCriterion : std::int32_t { ErrorEstimate = 0, MaterialContrast = 1 };

class TimeHarmonicMagneticRefinement {
public:
    static constexpr double defaultMarkingFraction = 0.3;

    /// The model must outlive the object (the model owns it).
    explicit TimeHarmonicMagneticRefinement(TimeHarmonicMagneticModel const& model) : model(&model) {}

    double getMarkingFraction() const { return markingFraction; }
    /// Outside (0, 1] (or not a number): std::runtime_error, the fraction unchanged.
    void setMarkingFraction(double fraction);
    RefinementCriterion getRefinementCriterion() const { return criterion; }
    void setRefinementCriterion(RefinementCriterion value) { criterion = value; }
    std::optional<Marker> const& getRefinementMarker() const { return refinementMarker; }
    void setRefinementMarker(Marker const& marker) { refinementMarker = marker; }
    void clearRefinementMarker() { refinementMarker.reset(); }

    TimeHarmonicMagneticModel const& getModel() const { return *model; }

private:
    TimeHarmonicMagneticModel const* model; // not owned: the model owns this object
    double markingFraction = defaultMarkingFraction;
    RefinementCriterion criterion = RefinementCriterion::ErrorEstimate;
    std::optional<Marker> refinementMarker;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
