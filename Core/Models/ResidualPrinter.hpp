#pragma once
// The residual table the model manager prints while it iterates: a header with one column per model
// that shows residuals, and one row per iteration with each model's residual in scientific notation.
// The table is ordinary output: it is shown only where the log shows DEFAULT lines.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ResidualPrinter {
public:
    /// The titles are not copied: the vector must outlive the printer.
    explicit ResidualPrinter(std::vector<std::string_view> const& titles);

    /// "Iteration |" followed by one right-aligned column per title; no line feed.
    std::string getHeader() const;
    /// The iteration number and one column per value ("Frozen" for an empty one); no line feed.
    std::string getRow(unsigned iteration, std::vector<std::optional<double>> const& values) const;

    /// Scientific notation with six decimals, the magnitude clamped to [1e-99, 9.9999999e99] so that the
    /// exponent never needs three digits below the upper end.
    static std::string to_engineering_format(double value);

    /// Whether the table is shown: the log's threshold lets DEFAULT lines through (DEBUG, INFO and
    /// DEFAULT do; WARNING and ERROR keep the output to what went wrong).
    static bool isShown();

private:
    static constexpr int minimumWidth = 13;

    std::vector<std::string_view> const* titles; // not owned
    std::vector<int> widths;
};
