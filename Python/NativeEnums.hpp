// Every core enumeration bound to Python, with its strict caster.  Force-included after the
// binding kit in every binding source, so each caster is seen before any use.
#ifndef OSTREL_PYTHON_NATIVEENUMS_HPP
#define OSTREL_PYTHON_NATIVEENUMS_HPP

#endif // OSTREL_PYTHON_NATIVEENUMS_HPP
