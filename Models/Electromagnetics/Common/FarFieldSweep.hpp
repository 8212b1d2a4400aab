#pragma once
// The sweeps of the far-field sensors (frequencies, polar and azimuthal angles) with a bound on their
// sizes: a step far below the range would ask for more values than memory holds. A sweep, or the grid of
// directions (per frequency) and the frequency-direction table, larger than the bounds is refused naming
// the sensor, before anything is allocated.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::Electromagnetics::Common {

/// The most values of one sweep, and the most directions (polar × azimuthal) of one grid.
inline constexpr std::uint64_t maxFarFieldDirections = 1000000;
/// The most frequencies of a time-domain sensor, and the most frequency-direction pairs.
inline constexpr std::uint64_t maxFarFieldFrequencies = 10000;
inline constexpr std::uint64_t maxFarFieldSamples = 10000000;

/// How a sweep's values were given: given value = value · perValue, in `name` (" degrees" for angles
/// held in radians); used only to show the user's numbers in messages.
struct SweepUnit {
    double perValue = 1.0;
    std::string_view name = "";
};
inline constexpr SweepUnit sweepInDegrees{180.0 / 3.141592653589793, " degrees"};

/// Sequence::arange_positive_with_message(start, stop, step, prefix), whose refusals are followed by the
/// sensor and the sweep as given; refused as well (naming `sensor` and `what`) when the step is 0 across a
/// range (no value at all) or when it would hold more than maxFarFieldDirections values (or `limit`).
std::vector<double> far_field_sweep(std::string_view sensor, std::string_view what, double start, double stop,
                                    double step, std::string const& prefix,
                                    std::uint64_t limit = maxFarFieldDirections, SweepUnit const& unit = {});

/// Refuses a grid of more than maxFarFieldDirections directions, or more than maxFarFieldSamples
/// frequency-direction pairs, naming the sensor and the sizes.
void require_far_field_size(std::string_view sensor, std::uint64_t frequencies, std::uint64_t polar,
                            std::uint64_t azimuthal);

} // namespace ostrel::Electromagnetics::Common
