// Every core enumeration bound to Python, with its strict caster.  Force-included after the
// binding kit in every binding source, so each caster is seen before any use.
#ifndef OSTREL_PYTHON_NATIVEENUMS_HPP
#define OSTREL_PYTHON_NATIVEENUMS_HPP

#include "Core/Analysis/MinMaxReport.hpp"
#include "Python/ValueConversion.hpp"

#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Common/Verbosity.hpp"
#include "Core/Events/Event.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MeshOrdering.hpp"

#include <cstdint>

#include "Models/Electromagnetics/TimeDomainMaxwell/TimeSteppingScheme.hpp"

// The explicit Runge-Kutta schemes of the time-domain full-wave model, bound in the top module.
using ostrel::Electromagnetics::TimeDomainMaxwell::TimeSteppingScheme;

OSTREL_PY_NATIVE_ENUM(Verbosity, "Verbosity")
OSTREL_PY_NATIVE_ENUM(MeshOrdering, "MeshOrdering")
OSTREL_PY_NATIVE_ENUM(Partitioning, "Partitioning")
OSTREL_PY_NATIVE_ENUM(Event::Kind, "Event.Kind")
OSTREL_PY_NATIVE_ENUM(TimeSteppingScheme, "TimeSteppingScheme")
OSTREL_PY_NATIVE_ENUM(Where, "Where")
OSTREL_PY_NATIVE_ENUM(CffEngineValueType, "CffEngineValueType")
OSTREL_PY_NATIVE_ENUM(MinMaxReport::Mode, "MinMaxReport.Mode")

#endif // OSTREL_PYTHON_NATIVEENUMS_HPP
