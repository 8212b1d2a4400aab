#include "Models/Electromagnetics/Common/FarFieldSweep.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Numerics/Math/Sequence.hpp"

#include <fmt/format.h>

#include <limits>

namespace ostrel::Electromagnetics::Common {

std::vector<double> far_field_sweep(std::string_view sensor, std::string_view what, double start, double stop,
                                    double step, std::string const& prefix, std::uint64_t limit,
                                    SweepUnit const& unit) {
    // The sweep as the user gave it (degrees for the angles), for the messages.
    auto const given = [&] {
        return fmt::format("{} sweep from {:.6g} to {:.6g}{} in steps of {:.6g}", what, start * unit.perValue,
                           stop * unit.perValue, unit.name, step * unit.perValue);
    };
    try {
        Sequence::check_positive_range(start, stop, step, prefix);
    } catch (ApplicationException const& e) {
        throw ApplicationException("{} ({}: the {})", e.what(), sensor, given());
    }
    // A step of 0 across a range gives no value at all: the sensor would evaluate nothing.
    if (step == 0.0 && stop > start)
        throw ApplicationException(
            "{}: the {} has a step of 0, which gives no {}; give a positive step, or a "
            "stop equal to the start for a single {}.",
            sensor, given(), what, what);
    std::uint64_t const count = Sequence::arange_count(start, stop, step);
    // The largest count stands for a sweep whose count does not fit: arange gives no value then.
    if (count != std::numeric_limits<std::uint64_t>::max() && count > limit)
        throw ApplicationException(
            "{}: the {} sweep from {} to {} in steps of {} has {} values, more than the "
            "{} a sensor evaluates; give a larger step.",
            sensor, what, start, stop, step, count, limit);
    return Sequence::arange(start, stop, step);
}

void require_far_field_size(std::string_view sensor, std::uint64_t frequencies, std::uint64_t polar,
                            std::uint64_t azimuthal) {
    std::uint64_t const directions = polar * azimuthal; // each is at most maxFarFieldDirections
    if (directions > maxFarFieldDirections)
        throw ApplicationException(
            "{}: {} polar × {} azimuthal angles make {} directions, more than the {} a "
            "sensor evaluates; give larger angle steps.",
            sensor, polar, azimuthal, directions, maxFarFieldDirections);
    if (frequencies > 0 && directions > maxFarFieldSamples / frequencies)
        throw ApplicationException(
            "{}: {} frequencies × {} directions make {} far-field values, more than the "
            "{} a sensor keeps; give larger frequency or angle steps.",
            sensor, frequencies, directions, frequencies * directions, maxFarFieldSamples);
}

} // namespace ostrel::Electromagnetics::Common
