/*
 * Builds evenly spaced lists by fixing the length first, in arange_count, and then computing each
 * value from its index, with an optional pass of checks that throws before any of this runs.
 */
#include "Numerics/Math/Sequence.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Assert.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

std::vector<double> Sequence::arange(double start, double stop, double step) {
    assert_with_message(stop >= start, "Stop must be >= start.");
    assert_with_message(step <= stop - start, "Step must be <= stop - start.");
    std::uint64_t const count = arange_count(start, stop, step);
    if (count == std::numeric_limits<std::uint64_t>::max()) return {};
    std::vector<double> values;
    values.reserve(count); // a count beyond what a vector can hold raises the standard length error
    // Each value comes from k alone with one rounding, so errors do not build up along the list.
    for (std::uint64_t k = 0; k < count; ++k)
        values.push_back(std::fma(static_cast<double>(k), step, start));
    return values;
}

std::uint64_t Sequence::arange_count(double start, double stop, double step) {
    if (stop == start) return 1;
    // Rounded, not truncated, so the last value can pass stop: 0 to 5 by 2 gives round(2.5) = 3,
    // hence four values ending at 6.
    double const q = std::round((stop - start) / step);
    std::uint64_t const largest = std::numeric_limits<std::uint64_t>::max();
    if (!(q > 0.0)) return 1; // negative, zero or NaN: no step
    // The literal rounds to 2^64, the first double too large for the cast below. A zero step with
    // stop > start gives an infinite q and ends here too, so arange returns an empty list.
    if (q >= 18446744073709551615.0) return largest;
    return static_cast<std::uint64_t>(q) + 1;
}

std::vector<double> Sequence::arange_positive_with_message(double start, double stop, double step,
                                                           std::string const& prefix) {
    check_positive_range(start, stop, step, prefix);
    return arange(start, stop, step);
}

void Sequence::check_positive_range(double start, double stop, double step, std::string const& prefix) {
    char const* const names[] = {"start", "stop", "step"};
    double const numbers[] = {start, stop, step};
    // Comes first because a NaN would make the comparisons below false and so pass them.
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(numbers[i]))
            throw ApplicationException("{} '{}' must be a finite number, got {}.", prefix, names[i],
                                       numbers[i]);
    if (start < 0) throw ApplicationException(prefix + " 'start' must be >= 0.");
    if (stop < 0) throw ApplicationException(prefix + " 'stop' must be >= 0.");
    if (step < 0) throw ApplicationException(prefix + " 'step' must be >= 0.");
    if (stop < start) throw ApplicationException(prefix + " 'stop' must be >= 'start'.");
    if (step > stop - start) throw ApplicationException(prefix + " 'step' must be <= 'stop' - 'start'.");
}
