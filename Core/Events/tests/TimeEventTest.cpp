/*
 * Checks a TimeEvent's sorted targets with duplicates kept, its starting index and kind, and the
 * early false answer of an empty list.
 */
#include "Core/Events/TimeEvent.hpp"

#include <gtest/gtest.h>

TEST(TimeEvent, SortsItsTargetsAndStartsAtTheFirst) {
    TimeEvent const event({0.3, 0.1, 0.2, 0.1});
    EXPECT_EQ(event.times, (std::vector<double>{0.1, 0.1, 0.2, 0.3}));
    EXPECT_EQ(event.nextIndex, 0u);
    EXPECT_EQ(event.kind(), Event::Kind::TimeStep);
    TimeEvent empty({});
    EXPECT_FALSE(empty.shouldFire()) << "no targets: never fires, without asking for a simulation";
}
