#pragma once
// What materials and other models add to a magnetic model's outputs on top of its own fields: a magnetic
// field term (a laminated core's homogenised eddy-current field) and a Joule heat density (a laminated
// core's eddy losses, the excitation coils' heat). A provider answers for one model and may answer with
// an empty pointer when it adds nothing.
#include "Fem/fem/coefficient.hpp"

#include <memory>

namespace ostrel::Electromagnetics {

template <class Model>
class MagneticFieldContributionProvider {
public:
    virtual ~MagneticFieldContributionProvider() = default;
    /// A vector added to H on the provider's attributes (A/m), or empty.
    virtual std::shared_ptr<fem::VectorCoefficient const>
    getMagneticFieldContribution(Model const& model) const = 0;
};

template <class Model>
class OhmicHeatingContributionProvider {
public:
    virtual ~OhmicHeatingContributionProvider() = default;
    /// A heat density (W/m³), or empty.
    virtual std::shared_ptr<fem::Coefficient const> getOhmicHeatingContribution(Model const& model) const = 0;
};

} // namespace ostrel::Electromagnetics
