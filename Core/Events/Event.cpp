/*
 * Counts occurrences so that a stride event answers true on every stride-th one.
 */
#include "Core/Events/Event.hpp"

#include <stdexcept>

StrideEvent::StrideEvent(Kind kind, std::int32_t stride_) : Event(kind), stride(stride_) {
    if (stride < 1) throw std::invalid_argument("StrideEvent stride must be >= 1");
}

bool StrideEvent::shouldFire() {
    ++counter;
    return counter % stride == 0;
}
