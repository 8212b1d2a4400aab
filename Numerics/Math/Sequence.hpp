#pragma once
// Evenly spaced sweeps: the frequency and angle lists of the far-field sensors.
#include <cstdint>
#include <string>
#include <vector>

class Sequence {
public:
    /// start, start + step, ... with round((stop - start) / step) + 1 values (one value when stop equals
    /// start, none when the count does not fit). Disordered arguments print an assertion line on the
    /// error stream and still give a list by that count; nothing is refused.
    static std::vector<double> arange(double start, double stop, double step);
    /// The number of values `arange` gives for these arguments (computed without allocating; the
    /// largest count when it does not fit).
    static std::uint64_t arange_count(double start, double stop, double step);

    /// `arange` after checking, in this order, that the three numbers are finite, start >= 0, stop >= 0,
    /// step >= 0, stop >= start and step <= stop - start; a failed check raises an ApplicationException
    /// whose text is the prefix followed by the check's text.
    static std::vector<double> arange_positive_with_message(double start, double stop, double step,
                                                            std::string const& prefix);
    /// The checks of `arange_positive_with_message` alone.
    static void check_positive_range(double start, double stop, double step, std::string const& prefix);
};
