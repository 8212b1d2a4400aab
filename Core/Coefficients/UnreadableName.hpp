#pragma once
// Why a name cannot be read as a scalar or vector coefficient function, for the errors of reports and
// probes: a complex or matrix function says so, an unknown name comes with the closest listed names.
#include <string>

class CoefficientFunctionManager;

/// "coefficient function "<name>" not found; the closest names are "…", "…", "…"" (or why a registered
/// complex or matrix function is not read), without a leading capital or a closing period.
std::string describe_unreadable(CoefficientFunctionManager const& functions, std::string const& name);
