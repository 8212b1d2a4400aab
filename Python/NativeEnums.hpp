// Every core enumeration bound to Python, with its strict caster.  Force-included after the
// binding kit in every binding source, so each caster is seen before any use.
#ifndef OSTREL_PYTHON_NATIVEENUMS_HPP
#define OSTREL_PYTHON_NATIVEENUMS_HPP

#include "Core/Common/Verbosity.hpp"
#include "Core/Events/Event.hpp"
#include "Core/Mesh/MeshOrdering.hpp"

OSTREL_PY_NATIVE_ENUM(Verbosity, "Verbosity")
OSTREL_PY_NATIVE_ENUM(MeshOrdering, "MeshOrdering")
OSTREL_PY_NATIVE_ENUM(Partitioning, "Partitioning")
OSTREL_PY_NATIVE_ENUM(Event::Kind, "Event.Kind")

#endif // OSTREL_PYTHON_NATIVEENUMS_HPP
