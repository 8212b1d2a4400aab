#pragma once
// Parameter records of the temperature-dependent material laws. They store what the script gave and
// check nothing: the material methods that consume them interpret and validate the values.
#include <vector>

namespace ostrel::Common {

/// y(T) = y0 + alpha · (T − T_ref).
struct LinearTemperatureCoefficient {
    double reference_value = 0.0;         ///< y0, the value at the reference temperature
    double temperature_coefficient = 0.0; ///< alpha
    double reference_temperature = 0.0;   ///< T_ref
};

/// A property sampled at temperatures: values[k] belongs to temperature[k].
struct TemperatureTable {
    std::vector<double> temperature;
    std::vector<double> values;
};

} // namespace ostrel::Common
