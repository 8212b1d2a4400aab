#pragma once
// All lumped ports of a time-domain Maxwell model applied together: their sheet operators merged into
// one compact operator group, and one source per driven port scaled by that port's waveform at the
// operator's current time. The ports belong to the model and outlive the group.
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/CompactOperatorGroup.hpp"

#include <vector>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class LumpedPortCondition;

class LumpedPortGroup {
public:
    /// The ports in the model's order, each after its attachFlux.
    explicit LumpedPortGroup(std::vector<LumpedPortCondition const*> const& ports);

    /// y += (Σ sheet operators)·x + Σ_i w_i(t)·source_i.
    void apply(fem::Vector& y, fem::Vector const& x) const;
    /// y += (Σ sheet operators)·x: the linear part, without the sources.
    void applyOperator(fem::Vector& y, fem::Vector const& x) const;

    CompactOperatorGroup const& getOperatorGroup() const { return group; }
    std::vector<LumpedPortCondition const*> const& getDrivenPorts() const { return driven; }

private:
    CompactOperatorGroup group;
    std::vector<LumpedPortCondition const*> driven;
    mutable std::vector<double> amplitudes;
    std::vector<double> zeros;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
