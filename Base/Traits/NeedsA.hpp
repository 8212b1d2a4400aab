#pragma once
// NeedsA<T>(object): the object as the more derived T it must be here, e.g. the simulation's runner
// as the UnsteadyRunner a transient term requires. Another kind raises ApplicationException.
#include "Core/Common/ApplicationException.hpp"

#include <type_traits>

template <class T, class Base>
requires std::is_base_of_v<Base, T> T const& NeedsA(Base const& object) {
    auto const* wanted = dynamic_cast<T const*>(&object);
    if (!wanted) throw ApplicationException("NeedsA failed.");
    return *wanted;
}

template <class T, class Base>
requires std::is_base_of_v<Base, T> T& NeedsA(Base& object) {
    auto* wanted = dynamic_cast<T*>(&object);
    if (!wanted) throw ApplicationException("NeedsA failed.");
    return *wanted;
}
