#pragma once
// The summary text the real and the complex weak-form managers print.
#include "Core/Weakforms/WeakFormTypes.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/// "WeakFormManager Info:", the matrix type, the numbers of bilinear, mass and linear forms, the
/// skip-zeros flag, then one line per bilinear and per linear form.
std::string weakFormInfoText(MatrixType type, std::size_t massForms, bool skipZeros,
                             std::vector<std::string_view> const& bilinearNames,
                             std::vector<std::string_view> const& linearNames);
