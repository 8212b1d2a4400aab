/*
 * Gives the time function its dimension: time to the power one.
 */
#include "Core/Coefficients/CffRunState.hpp"

Dimension CffTime::getDimension() const {
    Dimension time;
    time.time = 1;
    return time;
}
