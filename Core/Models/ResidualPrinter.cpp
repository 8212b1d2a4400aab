/*
 * Builds the residual table as single lines of text and leaves printing them to the caller. The
 * constructor fixes one width per title, and header and rows both pad to those widths, so the
 * columns line up when the values come in title order.
 */
#include "Core/Models/ResidualPrinter.hpp"

#include "Core/Common/Logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <sstream>

ResidualPrinter::ResidualPrinter(std::vector<std::string_view> const& titles_) : titles(&titles_) {
    widths.reserve(titles_.size());
    // Thirteen characters fit a signed value such as -1.234567e+00, so a short title still gets a
    // column wide enough.
    for (auto const title : titles_)
        widths.push_back(std::max(static_cast<int>(title.size()), minimumWidth));
}

std::string ResidualPrinter::getHeader() const {
    std::string header = fmt::format("{:>9} |", "Iteration");
    for (std::size_t i = 0; i < titles->size(); ++i)
        header += fmt::format(" {:>{}} |", (*titles)[i], widths[i]);
    return header;
}

std::string ResidualPrinter::getRow(unsigned iteration,
                                    std::vector<std::optional<double>> const& values) const {
    if (values.empty()) return "  - No residuals available -  ";
    std::string row = fmt::format("{:>9} |", iteration);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A row may hold more values than there are titles; the extra columns take the minimum
        // width.
        int const width = i < widths.size() ? widths[i] : minimumWidth;
        std::string const text = values[i] ? to_engineering_format(*values[i]) : std::string("Frozen");
        row += fmt::format(" {:>{}} |", text, width);
    }
    return row;
}

std::string ResidualPrinter::to_engineering_format(double value) {
    double shown = value;
    // Zero skips the clamp, which would otherwise show it as 1.000000e-99. A tiny value such as
    // -1e-120 is clamped by magnitude and keeps its sign.
    if (value != 0.0 && !std::isnan(value)) {
        double const magnitude = std::clamp(std::fabs(value), 1e-99, 9.9999999e99);
        shown = std::copysign(magnitude, value);
    }
    std::ostringstream stream;
    stream.setf(std::ios::scientific, std::ios::floatfield);
    stream.precision(6);
    stream << shown;
    return stream.str();
}

bool ResidualPrinter::isShown() {
    // Relies on the numeric order of Verbosity, where a lower value lets more lines through.
    return static_cast<unsigned>(Logger::getLogLevel()) <= static_cast<unsigned>(Verbosity::DEFAULT);
}
