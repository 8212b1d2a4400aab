#pragma once
// The size of each cell of the mesh, element by element, from the Jacobian of its map at its centre.
// Models whose methods scale with the local mesh size (penalties, stabilisation, time-step limits)
// read it through the engine; it is internal and not registered by name.
#include "Core/Coefficients/CffTraits.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

/// How a cell's size is measured from its Jacobian.
enum class CellSizeMetric : std::uint8_t { SmallestSingularValue = 0, HarmonicSingularValues = 1 };

/// The local element size: element-wise, internal only (its owner uses it; it is not registered by name).
class CffLocalElementSize : public CffScalarVariableTrait {
public:
    /// Per element the size of the Jacobian at the element's centre, mapped to the perfect reference
    /// element (equilateral simplices): with metric 0 its smallest singular value, otherwise 1 over
    /// the sum of the reciprocals of all its singular values. Leaves the transformation at the given
    /// point.
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        CffEngine(CellSizeMetric metric, double time) : metric(metric), time(time) {}
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        double getTime() const { return time; }

    private:
        CellSizeMetric metric;
        double time;
    };
    explicit CffLocalElementSize(CellSizeMetric metric = CellSizeMetric::SmallestSingularValue)
        : metric(metric) {}
    std::string_view getName() const override { return "Local Element Size"; }
    bool isInternalOnly() const override { return true; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Cell; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    CellSizeMetric metric;
};
