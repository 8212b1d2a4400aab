/*
 * Merges the compact sheet operators and sources that the ports built beforehand into one group,
 * then adds the group's action to y. Both ways of applying it share that group and differ only in
 * the amplitudes passed: current waveform values or zeros.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/LumpedPortGroup.hpp"

#include "Models/Electromagnetics/TimeDomainMaxwell/ports/LumpedPortCondition.hpp"

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

LumpedPortGroup::LumpedPortGroup(std::vector<LumpedPortCondition const*> const& ports) {
    for (LumpedPortCondition const* port : ports) {
        if (CompactSparseMatrix const* sheet = port->getSheetOperator()) group.addMatrix(*sheet);
        if (CompactVector const* source = port->getSourceVector()) {
            group.addSource(*source);
            // Pushed together with addSource, so amplitude i scales source i; a passive port takes
            // no slot.
            driven.push_back(port);
        }
    }
    group.finalize();
    amplitudes.assign(driven.size(), 0.0);
    zeros.assign(driven.size(), 0.0);
}

void LumpedPortGroup::apply(fem::Vector& y, fem::Vector const& x) const {
    for (std::size_t i = 0; i < driven.size(); ++i)
        amplitudes[i] = driven[i]->injectionAmplitude();
    group.apply(x, y, amplitudes);
}

void LumpedPortGroup::applyOperator(fem::Vector& y, fem::Vector const& x) const {
    group.apply(x, y, zeros);
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
