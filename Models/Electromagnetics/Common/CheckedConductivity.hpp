#pragma once
// A conductivity law of the temperature, checked where it is evaluated: a law whose value turns negative
// (or not finite) in the temperatures a model reaches stops the assembly with the method, the value, the
// temperature and the point named, instead of assembling a conductor that gives energy back.
#include "Fem/fem/coefficient.hpp"

#include <memory>
#include <string>

namespace ostrel::Electromagnetics {

/// The law's value at every point; throws naming `method` where it is negative or not finite. The
/// temperature named is the coupled temperature of the simulation.
std::shared_ptr<fem::Coefficient const> checked_conductivity_law(std::shared_ptr<fem::Coefficient const> law,
                                                                 std::string method);

} // namespace ostrel::Electromagnetics
