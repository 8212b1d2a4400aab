/*
 * Supplies the default replies to an auxiliary-source request: switching off does nothing,
 * switching on throws for real forms and goes through an assertion for complex ones.
 */
#include "Core/Weakforms/WeakForm.hpp"

#include "Core/Common/Assert.hpp"

#include <stdexcept>

void BilinearFormTrait::enableAuxSourceContribution(bool on) {
    if (on)
        throw std::runtime_error("BilinearFormTrait: aux-source contribution is not supported by this form.");
}

void BilinearFormComplex::enableAuxSourceContribution(bool on) {
    assert_with_message(!on, "RhsForm: Auxiliary-source contribution not implemented for complex forms.");
}
