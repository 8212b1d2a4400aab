// Script handles of a simulation's members (domain, managers, runner, field exporter). The handles
// share ownership, so they never dangle; once the simulation has let go of the member (a load replaced
// it, or the simulation was destroyed) every use raises instead of acting on a state no simulation
// uses any more.
#pragma once

#include "Core/Simulation.hpp"

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

/// `T` is the member's declared type in the simulation (Domain, RunnerTrait, ...); `getter` the
/// Simulation method that hands out the current one. With `onlyWhileASimulationExists`, a member
/// whose own calls already refuse when there is no simulation at all (the runners) stays readable
/// until another simulation exists.
template <class T>
void refuse_once_released(pybind11::handle cls, char const* getter, bool onlyWhileASimulationExists = false) {
    ostrel::py::guard_public_attributes(cls, [getter = std::string(getter),
                                              onlyWhileASimulationExists](pybind11::handle self) {
        if (onlyWhileASimulationExists && !Simulation::hasInstance()) return;
        T const& member = self.cast<T const&>();
        if (auto const why = Simulation::whyReleased(&member))
            throw std::runtime_error(fmt::format(
                "{}: this object no longer belongs to a simulation ({}); ask the current simulation for "
                "its own with {}()",
                pybind11::cast<std::string>(pybind11::type::handle_of(self).attr("__name__")), *why, getter));
    });
}
