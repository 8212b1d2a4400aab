/*
 * Prints a complex field as a bracketed list and defines both variable classes' destructors out of
 * line.
 */
#include "Core/Weakforms/GfVariable.hpp"

#include <cmath>

GfVariable::~GfVariable() = default;
GfVariableComplex::~GfVariableComplex() = default;

std::ostream& operator<<(std::ostream& out, const GfVariableComplex& variable) {
    const auto& values = variable.getGridFunction();
    out << "[";
    const int size = values.real().Size();
    for (int i = 0; i < size; ++i) {
        if (i > 0) out << ", ";
        const double im = values.imag()(i);
        // The sign bit also catches -0.0, which prints its own minus; im < 0 would give "1+-0j".
        out << values.real()(i) << (std::signbit(im) ? "" : "+") << im << "j";
    }
    out << "]";
    return out;
}
