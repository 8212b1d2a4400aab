// A model's state list: capture copies, restore gives the values back or refuses a state that does not
// fit without writing anything; the state file round-trips bit for bit and refuses every damaged form.
#include "Core/Common/ApplicationException.hpp"
#include "Core/Models/ModelState.hpp"
#include "Core/Models/StateFile.hpp"
#include "Fem/linalg/vector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace model_state_test {

using ostrel::ModelState;
using ostrel::StateSnapshot;

struct Held {
    fem::Vector field{1.0, -2.5, 3.25};
    std::vector<double> loops{0.5, 0.25};
    double damping = 0.125;
    bool taken = true;
    std::int64_t count = 7;

    // Lists the members in a fixed order that the tests rely on by index: 0 field, 1 loops, 2
    // damping, 3 taken, 4 count. The returned list reaches back into this object, since restore
    // writes through it, so it must not outlive the Held it came from.
    ModelState describe() {
        ModelState state;
        state.field("field", field);
        state.values("loops", loops);
        state.number("damping", damping);
        state.flag("taken", taken);
        state.integer("count", count);
        return state;
    }
};

TEST(ModelStateTest, CaptureCopiesAndRestoreGivesEveryValueBack) {
    Held held;
    StateSnapshot const snapshot = held.describe().capture("test.Model", true);
    EXPECT_EQ(snapshot.model, "test.Model");
    EXPECT_TRUE(snapshot.solved);
    // Three field values, two loops and one value each for damping, taken and count make 8; the
    // flag and the integer count as values too.
    EXPECT_EQ(snapshot.valueCount(), 3u + 2u + 3u);
    held.field = 0.0;
    // Three values where the snapshot has two: a plain list takes the snapshot's length on
    // restore, while a field of another size is refused.
    held.loops = {9.0, 9.0, 9.0};
    held.damping = 1.0;
    held.taken = false;
    held.count = 0;
    // A fresh description is enough here, because entries are found by their names and not by the
    // ModelState that made the capture.
    held.describe().restore(snapshot, "test");
    EXPECT_EQ(held.field[0], 1.0);
    EXPECT_EQ(held.field[1], -2.5);
    EXPECT_EQ(held.field[2], 3.25);
    EXPECT_EQ(held.loops, (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(held.damping, 0.125);
    EXPECT_TRUE(held.taken);
    EXPECT_EQ(held.count, 7);
}

TEST(ModelStateTest, AStateThatDoesNotFitIsRefusedAndNothingIsWritten) {
    Held held;
    StateSnapshot const good = held.describe().capture("test.Model", true);
    struct Case {
        const char* what;
        // Damages a copy of the good snapshot in place. The lambdas capture nothing, so they
        // convert to plain function pointers.
        void (*spoil)(StateSnapshot&);
        const char* message;
    };
    Case const cases[] = {
        {"a field of another size", [](StateSnapshot& s) { s.entries[0].values.push_back(1.0); },
         "holds 4 values of \"field\" where the model has 3"},
        {"a missing entry", [](StateSnapshot& s) { s.entries.erase(s.entries.begin() + 2); },
         "holds no \"damping\""},
        {"a value that is not finite",
         [](StateSnapshot& s) { s.entries[4].values[0] = std::numeric_limits<double>::quiet_NaN(); },
         "holds the value nan in \"count\""},
    };
    for (auto const& c : cases) {
        StateSnapshot spoiled = good;
        c.spoil(spoiled);
        // Set to a value unlike the snapshot's 1.0, so that a write to the field can be seen
        // afterwards.
        held.field = 0.0;
        try {
            held.describe().restore(spoiled, "source.bin");
            ADD_FAILURE() << c.what << " was taken";
        } catch (std::runtime_error const& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.what << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find("source.bin"), std::string::npos) << error.what();
        }
        // The field is the first entry and is intact in the last two cases, so a restore that
        // wrote each entry as it checked it would already have put 1.0 here before reaching the
        // bad one.
        EXPECT_EQ(held.field[0], 0.0) << c.what; // checked before anything is written
    }
}

// An entry that an earlier state may lack: a snapshot without it restores everything else and leaves it;
// one with it gives it back, and its values still have to be finite.
TEST(ModelStateTest, AnOptionalListAbsentFromTheStateIsLeftAsItIs) {
    Held held;
    std::vector<double> extra{4.0, 5.0};
    auto const describe = [&] {
        ModelState state = held.describe();
        // An optional list goes through a getter and a setter instead of a reference to the
        // member. It is added last, which is why entries.back() below is this entry.
        state.optionalList(
            "extra", [&] { return extra; }, [&](std::vector<double> const& in) { extra = in; });
        return state;
    };
    // Captured from the description without the extra entry, this stands for the earlier state.
    StateSnapshot const without = held.describe().capture("test.Model", true);
    StateSnapshot const with = describe().capture("test.Model", true);
    held.damping = 1.0;
    // Differs from the captured {4, 5} in both length and values, so being left alone and being
    // given back cannot be confused.
    extra = {6.0};
    describe().restore(without, "old.bin");
    EXPECT_EQ(held.damping, 0.125);
    EXPECT_EQ(extra, (std::vector<double>{6.0}));
    describe().restore(with, "new.bin");
    EXPECT_EQ(extra, (std::vector<double>{4.0, 5.0}));
    StateSnapshot spoiled = with;
    // Changes 5.0 to infinity: an entry may be absent, but once present it is checked like the
    // others.
    spoiled.entries.back().values[1] = std::numeric_limits<double>::infinity();
    EXPECT_THROW(describe().restore(spoiled, "bad.bin"), std::runtime_error);
    EXPECT_EQ(extra, (std::vector<double>{4.0, 5.0}));
}

TEST(ModelStateTest, AnEntryListedTwiceIsAProgrammingError) {
    fem::Vector v(2);
    ModelState state;
    state.field("x", v);
    // Restore looks entries up by name, so a second "x" would be ambiguous. It is refused when
    // added, as a logic_error and not the runtime_error used for a bad state.
    EXPECT_THROW(state.field("x", v), std::logic_error);
}

TEST(StateFileTest, TheFileRoundTripsBitForBitAndRefusesEveryDamagedForm) {
    Held held;
    // The next double above 1.0 differs from it only in the last bit, so any rounding on the way
    // through the file makes the comparison below fail.
    held.field[1] = std::nextafter(1.0, 2.0);
    std::vector<StateSnapshot> const snapshots{held.describe().capture("a", true),
                                               held.describe().capture("b", false)};
    // Part 0 of 1 means the whole state in a single file.
    std::string const bytes = ostrel::state::encode(snapshots, 0, 1);
    // Size and checksum are taken from the undamaged bytes and kept for the damaged cases below,
    // so decode compares each of those with what was really written.
    ostrel::state::PartFile const expected{"part.bin", bytes.size(), ostrel::state::checksum(bytes)};
    auto const decoded = ostrel::state::decode(bytes, "part.bin", expected, 0, 1);
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[1].model, "b");
    EXPECT_FALSE(decoded[1].solved);
    for (std::size_t m = 0; m < 2; ++m)
        for (std::size_t e = 0; e < snapshots[m].entries.size(); ++e) {
            EXPECT_EQ(decoded[m].entries[e].name, snapshots[m].entries[e].name);
            EXPECT_EQ(decoded[m].entries[e].values, snapshots[m].entries[e].values);
        }

    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    std::string flipped = bytes;
    // One changed bit keeps the length and the start of the file intact, so only the checksum can
    // reveal it.
    flipped[bytes.size() - 3] ^= 0x10;
    std::string version = bytes;
    // This also breaks the checksum, yet the message must name the version. Decode therefore has
    // to look at the format version before the checksum, and the same goes for the foreign file.
    version[13] = 2;
    std::vector<Case> const cases{
        {"truncated", bytes.substr(0, bytes.size() - 8), "is truncated or was replaced"},
        {"flipped", flipped, "does not match its checksum"},
        {"foreign", std::string(bytes.size(), 'x'), "is not a state file"},
        {"another version", version, "has format version 2"},
    };
    for (auto const& c : cases) {
        try {
            ostrel::state::decode(c.bytes, "part.bin", expected, 0, 1);
            ADD_FAILURE() << c.what << " was read";
        } catch (ApplicationException const& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.what << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find("part.bin"), std::string::npos) << error.what();
        }
    }
    // A part of another layout (one of two parts) is not taken for the whole.
    EXPECT_THROW(ostrel::state::decode(bytes, "part.bin", expected, 1, 2), ApplicationException);
}

// A state written in two parts: each entry's values split between them (a field by its ranges, a number
// in part 0 alone) come back whole, joined in part order; parts of different saves are refused naming
// the part's file.
TEST(StateFileTest, TwoPartsJoinIntoTheWholeStateAndPartsOfDifferentSavesAreRefused) {
    Held held;
    // Index 2 falls into the second part below, so the value that needs every bit has to survive
    // the join as well.
    held.field[2] = std::nextafter(3.25, 4.0);
    std::vector<StateSnapshot> const whole{held.describe().capture("a", true),
                                           held.describe().capture("b", false)};
    // Part 0 takes the first half of every entry (rounded up: a single number stays in part 0).
    std::vector<StateSnapshot> first = whole, second = whole;
    for (std::size_t m = 0; m < whole.size(); ++m)
        for (std::size_t e = 0; e < whole[m].entries.size(); ++e) {
            auto const& values = whole[m].entries[e].values;
            // Three field values split 2 and 1, two loops 1 and 1, and a single number 1 and 0.
            // The iterators point into whole, so assigning to first and second does not invalidate
            // them.
            auto const split = values.begin() + static_cast<std::ptrdiff_t>((values.size() + 1) / 2);
            first[m].entries[e].values.assign(values.begin(), split);
            second[m].entries[e].values.assign(split, values.end());
        }
    std::vector<std::vector<StateSnapshot>> decoded;
    std::vector<std::filesystem::path> const paths{"run.part-0-of-2.bin", "run.part-1-of-2.bin"};
    for (std::uint32_t p = 0; p < 2; ++p) {
        std::string const bytes = ostrel::state::encode(p == 0 ? first : second, p, 2);
        ostrel::state::PartFile const expected{paths[p].string(), bytes.size(),
                                               ostrel::state::checksum(bytes)};
        // Pushed in part order, so that decoded[p] belongs to paths[p]; join takes the two lists
        // side by side.
        decoded.push_back(ostrel::state::decode(bytes, paths[p], expected, p, 2));
        // A part read as another part, or as the whole, is refused.
        EXPECT_THROW(ostrel::state::decode(bytes, paths[p], expected, 1 - p, 2), ApplicationException);
        EXPECT_THROW(ostrel::state::decode(bytes, paths[p], expected, 0, 1), ApplicationException);
    }
    // The entry is still listed, only without values. Both parts must name the same entries in the
    // same order, or join refuses them.
    EXPECT_EQ(decoded[1][0].entries[2].values.size(), 0u); // the damping lives in part 0
    auto const joined = ostrel::state::join(decoded, paths);
    ASSERT_EQ(joined.size(), 2u);
    for (std::size_t m = 0; m < 2; ++m) {
        EXPECT_EQ(joined[m].model, whole[m].model);
        EXPECT_EQ(joined[m].solved, whole[m].solved);
        ASSERT_EQ(joined[m].entries.size(), whole[m].entries.size());
        for (std::size_t e = 0; e < whole[m].entries.size(); ++e) {
            EXPECT_EQ(joined[m].entries[e].name, whole[m].entries[e].name);
            EXPECT_EQ(joined[m].entries[e].resizable, whole[m].entries[e].resizable);
            EXPECT_EQ(joined[m].entries[e].values, whole[m].entries[e].values);
        }
    }
    // The joined state restores the model as the whole one does.
    Held restored;
    restored.field = 0.0;
    // Starting from an empty list shows that the joined entry can still grow it to two values; the
    // field keeps its three elements because its size is fixed.
    restored.loops = {};
    restored.damping = 0.0;
    restored.describe().restore(joined[0], "two parts");
    EXPECT_EQ(restored.field[2], held.field[2]);
    EXPECT_EQ(restored.loops, held.loops);
    EXPECT_EQ(restored.damping, held.damping);

    struct Case {
        const char* what;
        std::function<void(std::vector<StateSnapshot>&)> spoil;
        const char* message;
    };
    // Each change is made to part 1 while part 0 stays as written. The counts in the messages
    // follow from that: two models less one leaves 1, and five entries less one leaves 4.
    std::vector<Case> const cases{
        {"a model fewer", [](auto& p) { p.pop_back(); }, "holds the state of 1 model(s)"},
        {"another model", [](auto& p) { p[1].model = "c"; }, "lists the model c in place 1"},
        {"another flag", [](auto& p) { p[0].solved = false; }, "says the model a was not solved"},
        {"an entry fewer", [](auto& p) { p[0].entries.pop_back(); }, "holds 4 entries of the model a"},
        {"another entry", [](auto& p) { p[0].entries[1].name = "loop"; }, "holds the entry loop (a list)"},
    };
    for (auto const& c : cases) {
        // A fresh copy for each case, so that one change does not carry over into the next.
        auto spoiled = decoded;
        c.spoil(spoiled[1]);
        try {
            ostrel::state::join(spoiled, paths);
            ADD_FAILURE() << c.what << " was joined";
        } catch (ApplicationException const& error) {
            std::string const text = error.what();
            EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
            // Part 0 is the reference, so the error has to name the file and number of the part
            // that disagrees with it.
            EXPECT_NE(text.find("run.part-1-of-2.bin (part 1 of 2)"), std::string::npos) << text;
        }
    }
}

} // namespace model_state_test
