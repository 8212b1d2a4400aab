/*
 * Checks how values are saved to and loaded from a Properties, how Name uses it, and how the
 * factory re-creates objects by key. Most tests either save values and compare the resulting JSON
 * text, or parse literal JSON and load from it. Errors are compared by type and often by whole
 * message, and the report for a missing key is captured from standard error. Widget and Gadget
 * register themselves before the tests run, and the factory is shared by the whole process, so a
 * key added inside one test is still there in the next.
 */
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

namespace {

// Stored by the names of its enumerators, so renaming one changes the saved text, while the
// numbers matter only in memory.
enum class Ordering : std::uint8_t { NONE = 0, HILBERT = 1, GECKO = 2 };

struct Holder {
    // Nested and unscoped on purpose of coverage: errors name this type as plain Kind, without
    // Holder in front.
    enum Kind : std::uint8_t { Initialization, RunCompletion };
};

// A small persistent value: constructible from its properties, like a point.
struct Pair : SerializationTrait {
    Pair() = default;
    Pair(int a, int b) : a(a), b(b) {}
    // Reads through load, so building a Pair from properties fails in the same cases as loading
    // one. A virtual call made in a constructor runs this struct's own version.
    explicit Pair(const Properties& p) { load(p); }
    void load(const Properties& p) override {
        // The members are read in turn, so if "B" is missing, a already has its new value when the
        // error is raised.
        p.load(a, "A");
        p.load(b, "B");
    }
    void save(Properties& p) const override {
        p.save("A", a);
        p.save("B", b);
    }
    int a = 0;
    int b = 0;
};

nlohmann::json parse(const char* text) {
    return nlohmann::json::parse(text);
}

// The exact line that a missing key leaves on standard error. Tests compare the whole captured
// text with it, so any further output makes them fail.
std::string key_report(const char* key) {
    return std::string("Assertion failed: Unknown key \"") + key + "\" encountered during deserialization.\n";
}

TEST(Properties, HasKeyOnlyForMembersOfAnObject) {
    EXPECT_FALSE(Properties().hasKey("a"));
    EXPECT_FALSE(Properties(parse("[1, 2]")).hasKey("a"));
    EXPECT_FALSE(Properties(parse("3")).hasKey("a"));
    const Properties object(parse(R"({"a": 1, "b": null})"));
    EXPECT_TRUE(object.hasKey("a"));
    // A member that holds null is still present, which is how a saved empty value differs from a
    // missing key.
    EXPECT_TRUE(object.hasKey("b"));
    EXPECT_FALSE(object.hasKey("c"));
    EXPECT_FALSE(object.hasKey("A"));
}

TEST(Properties, SaveMakesAnObjectReplacesAndWritesSortedKeys) {
    Properties p;
    p.save("z", 1);
    p.save("ClassName", "Thing");
    p.save("a", std::string("first"));
    p.save("a", 2.5);
    p.save("u", std::uint64_t{18446744073709551615ull});
    // Keys come out in byte order, so the capital C precedes the small letters. The second save to
    // "a" replaced the text with a number instead of adding an entry.
    EXPECT_EQ(p.getJson().dump(), R"({"ClassName":"Thing","a":2.5,"u":18446744073709551615,"z":1})");
    EXPECT_TRUE(p.getJson()["u"].is_number_unsigned());

    Properties array(parse("[1]"));
    try {
        array.save("k", 1);
        FAIL() << "saving into an array must fail";
    } catch (const nlohmann::json::type_error& e) {
        // 305 is the library's error for using a text key on something that is not an object.
        EXPECT_EQ(e.id, 305);
    }
}

TEST(Properties, PlainValuesRoundTrip) {
    Properties p;
    p.save("i", -7);
    p.save("d", 0.1);
    p.save("s", std::string("text with \"quotes\""));
    p.save("b", true);
    int i = 0;
    double d = 0;
    std::string s;
    bool b = false;
    p.load(i, "i");
    p.load(d, "d");
    p.load(s, "s");
    p.load(b, "b");
    EXPECT_EQ(i, -7);
    // Exact equality is right here: the number stays a double inside the tree and does not pass
    // through text.
    EXPECT_EQ(d, 0.1);
    EXPECT_EQ(s, "text with \"quotes\"");
    EXPECT_TRUE(b);
}

TEST(Properties, WrongJsonTypeRaisesTheLibraryTypeError) {
    const Properties p(parse(R"({"n": "seven", "s": 7})"));
    double n = 0;
    std::string s;
    EXPECT_THROW(p.load(n, "n"), nlohmann::json::type_error);
    EXPECT_THROW(p.load(s, "s"), nlohmann::json::type_error);
}

// Turns a load into text: the message of an ApplicationException, or "(loaded)" on success. Other
// exceptions, such as the library's type error, pass through and fail the test.
std::string loadError(const std::function<void()>& load) {
    try {
        load();
    } catch (const ApplicationException& e) {
        return e.what();
    }
    return "(loaded)";
}

TEST(Properties, IntegersAreReadExactlyOrRefused) {
    const auto error = [](const char* value, const char* range) {
        return std::string("Properties::load: the value ") + value + " for key 'n' is not an integer from " +
               range + ".";
    };
    struct Case {
        const char* json;
        std::function<std::string(const Properties&)> load; // the value read, as text
        std::string expected;                               // the value, or the error
    };
    // Takes a value only for its type and returns a function that loads key "n" into a fresh
    // target of that type. This lets one table hold cases for different integer types.
    const auto as = []<class T>(T) {
        return [](const Properties& p) {
            T target{};
            const std::string got = loadError([&] { p.load(target, "n"); });
            return got == "(loaded)" ? std::to_string(target) : got;
        };
    };
    const auto u32 = as(std::uint32_t{});
    const auto i32 = as(std::int32_t{});
    const auto u64 = as(std::uint64_t{});
    const auto i64 = as(std::int64_t{});
    const auto u8 = as(std::uint8_t{});
    // A number with a fraction or exponent is accepted if it is whole and in range: 3.0 gives 3
    // and 1e3 gives 1000. The value 1.8446744073709552e19 is exactly 2^64, one above the largest
    // uint64. Converting that maximum to double rounds it up to the same number, so a plain
    // comparison of doubles would let it through.
    const std::vector<Case> cases{
        {"-1", u32, error("-1", "0 to 4294967295")},
        {"1e10", u32, error("10000000000.0", "0 to 4294967295")},
        {"2.7", u32, error("2.7", "0 to 4294967295")},
        {"4294967296", u32, error("4294967296", "0 to 4294967295")},
        {"true", u32, error("true", "0 to 4294967295")},
        {"null", u32, error("null", "0 to 4294967295")},
        {"4294967295", u32, "4294967295"},
        {"3.0", u32, "3"},
        {"1e3", u32, "1000"},
        {"2147483648", i32, error("2147483648", "-2147483648 to 2147483647")},
        {"-2147483649", i32, error("-2147483649", "-2147483648 to 2147483647")},
        {"-2147483648", i32, "-2147483648"},
        {"-0.5", i32, error("-0.5", "-2147483648 to 2147483647")},
        {"256", u8, error("256", "0 to 255")},
        {"18446744073709551615", u64, "18446744073709551615"},
        {"1.8446744073709552e19", u64, error("1.8446744073709552e+19", "0 to 18446744073709551615")},
        {"-1", u64, error("-1", "0 to 18446744073709551615")},
        {"9223372036854775808", i64,
         error("9223372036854775808", "-9223372036854775808 to 9223372036854775807")},
        {"-9.3e18", i64, error("-9.3e+18", "-9223372036854775808 to 9223372036854775807")},
        {"-1e300", i64, error("-1e+300", "-9223372036854775808 to 9223372036854775807")},
    };
    for (const auto& c : cases) {
        // The text goes through the parser, so each case arrives in the form the library picks: -1
        // as signed, 4294967296 as unsigned, 3.0 as floating point.
        const Properties p(parse((std::string(R"({"n": )") + c.json + "}").c_str()));
        EXPECT_EQ(c.load(p), c.expected) << c.json;
    }
    // Text is the wrong JSON type: the library's type error, as for any plain value.
    std::uint32_t n = 5;
    EXPECT_THROW(Properties(parse(R"({"n": "7"})")).load(n, "n"), nlohmann::json::type_error);
    // A refused load leaves the target as it was.
    EXPECT_EQ(n, 5u);
}

TEST(Properties, NumbersInsideListsAndOptionalsAreCheckedToo) {
    const Properties p(parse(R"({"list": [1, -1], "maybe": 2.5, "flags": [true, 1], "count": 7})"));
    std::vector<std::uint32_t> list{9};
    std::optional<int> maybe;
    std::vector<bool> flags;
    std::optional<std::uint16_t> count;
    EXPECT_EQ(loadError([&] { p.load(list, "list"); }),
              "Properties::load: the value -1 for key 'list' is not an integer from 0 to 4294967295.");
    // The first element, 1, was valid, yet the target still holds only its old 9: a list is
    // replaced as a whole or not at all.
    EXPECT_EQ(list, std::vector<std::uint32_t>{9});
    EXPECT_EQ(
        loadError([&] { p.load(maybe, "maybe"); }),
        "Properties::load: the value 2.5 for key 'maybe' is not an integer from -2147483648 to 2147483647.");
    EXPECT_FALSE(maybe.has_value());
    EXPECT_THROW(p.load(flags, "flags"), nlohmann::json::type_error); // booleans are true or false only
    p.load(count, "count");
    EXPECT_EQ(count, std::optional<std::uint16_t>(7));
    bool flag = false;
    // Neither 1 nor null is taken as a boolean, also outside a list.
    EXPECT_THROW(Properties(parse(R"({"b": 1})")).load(flag, "b"), nlohmann::json::type_error);
    EXPECT_THROW(Properties(parse(R"({"b": null})")).load(flag, "b"), nlohmann::json::type_error);
}

TEST(Properties, FloatingPointValuesAreFiniteBothWays) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        nlohmann::json value;
        std::string expected; // the value read, or the error
    };
    const auto error = [](const char* value) {
        return std::string("Properties::load: the value ") + value + " for key 'x' is not a finite number.";
    };
    // Integers must be read exactly, but a double may round: the largest uint64 is read as
    // 1.8446744073709552e+19. The subnormal 1e-320 is tiny but finite, so it is accepted.
    const std::vector<Case> cases{
        {nullptr, error("null")}, {true, error("true")},
        {inf, error("inf")},      {-inf, error("-inf")},
        {nan, error("nan")},      {parse("1e-320"), "1e-320"},
        {parse("7"), "7"},        {parse("18446744073709551615"), "1.8446744073709552e+19"},
    };
    for (const auto& c : cases) {
        Properties p;
        // Written straight into the tree, because save would refuse nan and infinity before load
        // could be tested.
        p.getJson()["x"] = c.value;
        double x = 42;
        const std::string got = loadError([&] { p.load(x, "x"); });
        // The shortest text that gives back the same double is compared, so a wrong last digit
        // would show.
        EXPECT_EQ(got == "(loaded)" ? fmt::format("{}", x) : got, c.expected) << c.value.dump();
    }
    float small = 0;
    // 1e300 is finite as a double but too large for a float, where it would become infinity. The
    // message shows the number as it was saved.
    EXPECT_EQ(loadError([&] { Properties(parse(R"({"x": 1e300})")).load(small, "x"); }), error("1e+300"));
    std::optional<double> maybe;
    EXPECT_THROW(Properties(parse(R"({"x": [1]})")).load(maybe, "x"), nlohmann::json::type_error);

    // Runs one save on an empty Properties and returns its error text, or "(saved)". After an
    // error it also checks that the key was not created.
    const auto saveError = [](const std::function<void(Properties&)>& save) {
        Properties p;
        try {
            save(p);
        } catch (const ApplicationException& e) {
            EXPECT_FALSE(p.hasKey("x")) << "nothing is written";
            return std::string(e.what());
        }
        return std::string("(saved)");
    };
    const std::string refused =
        "Properties::save: the value {} for key 'x' is not finite; only finite numbers can be saved.";
    // The pattern is put together at run time, so it must be wrapped in fmt::runtime; fmt checks
    // plain format strings while compiling.
    EXPECT_EQ(saveError([&](Properties& p) { p.save("x", nan); }), fmt::format(fmt::runtime(refused), "nan"));
    EXPECT_EQ(saveError([&](Properties& p) { p.save("x", -inf); }),
              fmt::format(fmt::runtime(refused), "-inf"));
    EXPECT_EQ(saveError([&](Properties& p) { p.save("x", std::numeric_limits<float>::infinity()); }),
              fmt::format(fmt::runtime(refused), "inf"));
    EXPECT_EQ(saveError([&](Properties& p) {
                  // The valid 1 comes before the nan, so this also shows that no partly filled
                  // list is left under the key.
                  p.save("x", std::vector<double>{1, nan});
              }),
              fmt::format(fmt::runtime(refused), "nan"));
    EXPECT_EQ(saveError([&](Properties& p) { p.save("x", std::optional<double>(inf)); }),
              fmt::format(fmt::runtime(refused), "inf"));
    // The smallest positive double is subnormal but still finite, so it may be saved.
    EXPECT_EQ(saveError([&](Properties& p) { p.save("x", std::numeric_limits<double>::denorm_min()); }),
              "(saved)");
}

TEST(Properties, EnumerationsInsideListsAndOptionalsAreReadByIdentifier) {
    Properties p;
    p.save("list", std::vector<Ordering>{Ordering::GECKO, Ordering::NONE});
    p.save("maybe", std::optional<Ordering>(Ordering::HILBERT));
    EXPECT_EQ(p.getJson().dump(), R"({"list":["GECKO","NONE"],"maybe":"HILBERT"})");
    std::vector<Ordering> list;
    std::optional<Ordering> maybe;
    p.load(list, "list");
    p.load(maybe, "maybe");
    EXPECT_EQ(list, (std::vector<Ordering>{Ordering::GECKO, Ordering::NONE}));
    EXPECT_EQ(maybe, std::optional<Ordering>(Ordering::HILBERT));
    // The number 1 is refused although it is the value of HILBERT: only the identifier is
    // accepted.
    EXPECT_THROW(Properties(parse(R"({"list": [1]})")).load(list, "list"), nlohmann::json::type_error);
    try {
        // Identifiers are matched with their case, so "gecko" is not GECKO. The error names the
        // key of the list.
        Properties(parse(R"({"list": ["gecko"]})")).load(list, "list");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Properties::load: unknown Ordering value 'gecko' for key 'list'.");
    }
}

TEST(Properties, MissingKeyIsReportedAndRefused) {
    const Properties p(parse(R"({"a": 1})"));
    int target = 42;
    // A missing key shows up twice, as a line on standard error and as an exception. The stream is
    // captured so that both can be checked.
    testing::internal::CaptureStderr();
    try {
        p.load(target, "missing");
        FAIL() << "a missing key must not load";
    } catch (const ApplicationException& e) {
        EXPECT_STREQ(e.what(), "Unknown key \"missing\" encountered during deserialization.");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), key_report("missing"));
    EXPECT_EQ(target, 42);
}

TEST(Properties, KeyIntoANonObjectIsReportedThenTypeError305) {
    // Null, a list and a number all lack named members. The key is reported first, and then the
    // library's own type error follows instead of an ApplicationException.
    for (const char* text : {"null", "[1, 2]", "5"}) {
        const Properties p(parse(text));
        int target = 0;
        testing::internal::CaptureStderr();
        try {
            p.load(target, "k");
            ADD_FAILURE() << "no error for " << text;
        } catch (const nlohmann::json::type_error& e) {
            EXPECT_EQ(e.id, 305) << text;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), key_report("k")) << text;
    }
}

TEST(Properties, EnumerationsAreStoredByIdentifier) {
    Properties p;
    p.save("Ordering", Ordering::HILBERT);
    p.save("Kind", Holder::RunCompletion);
    p.save("Bad", static_cast<Ordering>(9));
    // An unscoped enumerator is stored by its bare identifier too, as "RunCompletion" shows.
    EXPECT_EQ(p.getJson().dump(), R"({"Bad":"","Kind":"RunCompletion","Ordering":"HILBERT"})");

    Ordering o = Ordering::NONE;
    Holder::Kind k = Holder::Initialization;
    p.load(o, "Ordering");
    p.load(k, "Kind");
    EXPECT_EQ(o, Ordering::HILBERT);
    EXPECT_EQ(k, Holder::RunCompletion);
}

TEST(Properties, UnknownEnumeratorNamesTheBareTypeTheTextAndTheKey) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"({"MeshOrdering": "hilbert"})",
         "Properties::load: unknown Ordering value 'hilbert' for key 'MeshOrdering'."},
        {R"({"MeshOrdering": ""})", "Properties::load: unknown Ordering value '' for key 'MeshOrdering'."},
    };
    for (const auto& c : cases) {
        // Starts from an enumerator other than the zero value, so a failed load that reset the
        // target would be noticed.
        Ordering o = Ordering::GECKO;
        try {
            Properties(parse(c.json)).load(o, "MeshOrdering");
            ADD_FAILURE() << c.json;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(o, Ordering::GECKO);
    }
    Holder::Kind k{};
    try {
        Properties(parse(R"({"k": "iteration"})")).load(k, "k");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // The type appears as Kind and not Holder::Kind, so types of the same name in different
        // classes give the same message.
        EXPECT_STREQ(e.what(), "Properties::load: unknown Kind value 'iteration' for key 'k'.");
    }
}

TEST(Properties, NestedOptionalAndSharedMembers) {
    Properties p;
    p.save("pair", Pair(1, 2));
    p.save("some", std::optional<Pair>(Pair(3, 4)));
    p.save("none", std::optional<Pair>());
    p.save("shared", std::make_shared<Pair>(5, 6));
    p.save("empty", std::shared_ptr<Pair>());
    // An empty optional and an empty shared pointer both become null. Filled ones are written as
    // the object itself, with nothing around it to show how it was held.
    EXPECT_EQ(
        p.getJson().dump(),
        R"({"empty":null,"none":null,"pair":{"A":1,"B":2},"shared":{"A":5,"B":6},"some":{"A":3,"B":4}})");

    Pair pair;
    // The second optional starts with a value, so loading null has to clear it and not merely
    // leave it alone.
    std::optional<Pair> some, none(Pair(9, 9));
    p.load(pair, "pair");
    p.load(some, "some");
    p.load(none, "none");
    EXPECT_EQ(pair.b, 2);
    ASSERT_TRUE(some.has_value());
    EXPECT_EQ(some->a, 3);
    EXPECT_FALSE(none.has_value());
}

TEST(Properties, VectorsOfValuesObjectsAndSharedObjects) {
    Properties p;
    p.save("ints", std::vector<int>{3, 1, 2});
    p.save("pairs", std::vector<Pair>{{1, 2}, {3, 4}});
    p.save("shared", std::vector<std::shared_ptr<Pair>>{std::make_shared<Pair>(7, 8)});
    EXPECT_EQ(p.getJson().dump(),
              R"({"ints":[3,1,2],"pairs":[{"A":1,"B":2},{"A":3,"B":4}],"shared":[{"A":7,"B":8}]})");

    std::vector<int> ints{9};
    std::vector<Pair> pairs;
    std::vector<std::shared_ptr<Pair>> shared;
    // The vector held a 9 before. Loading replaces the content and does not append to it.
    p.load(ints, "ints");
    p.load(pairs, "pairs");
    p.load(shared, "shared");
    EXPECT_EQ(ints, (std::vector<int>{3, 1, 2}));
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].a, 3);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0]->b, 8);

    // A single empty shared pointer is saved as null, but an empty one inside a list is refused.
    EXPECT_THROW(p.save("holes", std::vector<std::shared_ptr<Pair>>{nullptr}), ApplicationException);

    // Elements are saved through their SerializationTrait; an element without one cannot be.
    struct Base {
        virtual ~Base() = default;
    };
    // Base knows nothing of SerializationTrait, which comes in through Pair. Saving through a
    // pointer to Base therefore depends on the real type of the object, found at run time; for an
    // object without the trait the cast throws std::bad_cast.
    struct Persistent : Base, Pair {};
    p.save("mixed", std::vector<std::shared_ptr<Base>>{std::make_shared<Persistent>()});
    EXPECT_EQ(p.getJson()["mixed"].dump(), R"([{"A":0,"B":0}])");
    EXPECT_THROW(p.save("plain", std::vector<std::shared_ptr<Base>>{std::make_shared<Base>()}),
                 std::bad_cast);
}

TEST(Properties, NonArrayVectorMembersAreReportedAndReadLeniently) {
    // Loading a vector from something other than a list succeeds but is reported on standard
    // error. A single 5 becomes a list of one, null becomes an empty list, and an object gives its
    // values in key order, so {"b": 2, "a": 1} is read as 1, 2.
    const Properties p(parse(R"({"one": 5, "none": null, "obj": {"b": 2, "a": 1}})"));
    std::vector<int> v{1, 2, 3};
    testing::internal::CaptureStderr();
    p.load(v, "one");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), key_report("one"));
    EXPECT_EQ(v, std::vector<int>{5});
    testing::internal::CaptureStderr();
    p.load(v, "none");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), key_report("none"));
    EXPECT_TRUE(v.empty());
    testing::internal::CaptureStderr();
    p.load(v, "obj");
    // Ends the capture without comparing the text; only the values matter for this case.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(v, (std::vector<int>{1, 2}));
}

TEST(Properties, KeyValueContainersSaveTheirObjectsOnly) {
    std::map<std::string, std::shared_ptr<Pair>> byName{{"b", std::make_shared<Pair>(2, 0)},
                                                        {"a", std::make_shared<Pair>(1, 0)}};
    Properties p;
    p.save("list", byName);
    // The map's keys are dropped and its objects are written in key order, so the entry for "a"
    // comes first although "b" was inserted first.
    EXPECT_EQ(p.getJson().dump(), R"({"list":[{"A":1,"B":0},{"A":2,"B":0}]})");
}

TEST(Properties, PrintsOneLinePerMember) {
    std::ostringstream out;
    out << Properties(parse(R"({"b": 1, "a": [1, 2]})"));
    // Members of an object are labelled with their key and entries of a list with their index. A
    // single value has no label, so its line starts with the separator.
    EXPECT_EQ(out.str(), "Properties:\na : [1,2]\nb : 1\n");
    std::ostringstream array;
    array << Properties(parse(R"(["x", {"k": true}])"));
    EXPECT_EQ(array.str(), "Properties:\n0 : \"x\"\n1 : {\"k\":true}\n");
    std::ostringstream scalar;
    scalar << Properties(parse("2.5"));
    EXPECT_EQ(scalar.str(), "Properties:\n : 2.5\n");
}

TEST(Name, RoundTripsAndReportsAMissingName) {
    Properties p;
    Name("coil 1 \xce\xb1").save(p);
    EXPECT_EQ(p.getJson().dump(), "{\"Name\":\"coil 1 \xce\xb1\"}");
    EXPECT_EQ(Name(p).getName(), "coil 1 \xce\xb1");
    testing::internal::CaptureStderr();
    // The key is "Name" with a capital, so the lower-case "name" does not count.
    EXPECT_THROW(Name(Properties(parse(R"({"name": "x"})"))), ApplicationException);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), key_report("Name"));
}

// ----- the factory -----------------------------------------------------------------------------

struct Widget : SerializableObject, SerializationTrait {
    // The base only stores the class key, so the constructor must call load itself to read the
    // size.
    explicit Widget(const Properties& p) : SerializableObject("test.Widget", p) { load(p); }
    void load(const Properties& p) override { p.load(size, "Size"); }
    void save(Properties& p) const override {
        // The key has to be written here because the base does not do it, and restore needs it to
        // choose the creator. The load above does not read it, so a Widget can be created from its
        // size alone.
        p.save("ClassName", getClassName());
        p.save("Size", size);
    }
    int size = 0;
};

// Can be built by the factory but lacks SerializationTrait, so restoring it into a member of that
// type fails. The restore test relies on this.
struct Gadget : SerializableObject {
    explicit Gadget(const Properties& p) : SerializableObject("test.Gadget", p) {}
};

// A function call cannot stand alone outside a function, so it runs as the initializer of a
// variable that is not read again.
[[maybe_unused]] bool
    OSTREL_UNIQUE_NAME(registeredWidget) = Serialization::registerClass<Widget>("test.Widget");
[[maybe_unused]] bool
    OSTREL_UNIQUE_NAME(registeredGadget) = Serialization::registerClass<Gadget>("test.Gadget");

TEST(Serialization, CreatesRegisteredClassesByKey) {
    const auto object = Serialization::create("test.Widget", Properties(parse(R"({"Size": 3})")));
    // The factory returns the common base, so the concrete type has to be recovered with a cast.
    const auto widget = std::dynamic_pointer_cast<Widget>(object);
    ASSERT_TRUE(widget);
    EXPECT_EQ(widget->size, 3);
    EXPECT_EQ(widget->getClassName(), "test.Widget");
}

TEST(Serialization, UnknownAndDuplicateKeysAreApplicationErrors) {
    try {
        Serialization::create("test.Nothing", Properties());
        FAIL();
    } catch (const ApplicationException& e) {
        EXPECT_STREQ(e.what(), "Unknown class name encountered during deserialization: \"test.Nothing\".");
    }
    try {
        // The key alone decides: registering the same class again under its own key is refused
        // too.
        Serialization::registerClass<Widget>("test.Widget");
        FAIL();
    } catch (const ApplicationException& e) {
        EXPECT_STREQ(e.what(),
                     "Class \"test.Widget\" has already been registered with the serialization factory.");
    }
}

TEST(Serialization, KeepsTheKeyOfAClassRegisteredUnderATemporaryName) {
    {
        std::string name = "test.Temporary";
        // Room for 64 characters pushes the 14-character name out of the string's built-in buffer
        // and onto the heap, so its memory really is released at the end of the block.
        name.reserve(64);
        Serialization::registerClass<Gadget>(name);
        name.assign(name.size(), 'x'); // the caller's buffer is reused before it goes away
    }
    // Asking for the same size makes it likely that the freed block is reused, so a view kept into
    // the caller's string would no longer read as the key.
    std::string other(64, 'y'); // and its memory is handed out again
    EXPECT_TRUE(Serialization::isRegistered("test.Temporary"));
    // These are the 14 letters that overwrote the name. Had the factory kept a view of the
    // caller's buffer, the stored key would have turned into this text.
    EXPECT_FALSE(Serialization::isRegistered("xxxxxxxxxxxxxx"));
    // The key remains in the shared factory after this test, so other tests must not register it
    // again.
    EXPECT_TRUE(std::dynamic_pointer_cast<Gadget>(Serialization::create("test.Temporary", Properties())));
}

TEST(Serialization, RestoresPolymorphicMembers) {
    Properties parent;
    Widget original(Properties(parse(R"({"Size": 11})")));
    // Saves through Widget's own save, so the nested object carries the "ClassName" that restore
    // looks for.
    parent.save("child", original);
    parent.save("nothing", nullptr);
    parent.save("other", parse(R"({"ClassName": "test.Gadget"})"));
    parent.save("unknown", parse(R"({"ClassName": "test.Unknown"})"));
    parent.save("nameless", parse(R"({"Size": 1})"));
    parent.save("numbered", parse(R"({"ClassName": 7})"));

    // SerializationTrait and SerializableObject are unrelated types. The cast inside restore
    // crosses from one to the other, which works because Widget derives from both.
    std::shared_ptr<SerializationTrait> member;
    Serialization::restore(parent, member, "child");
    ASSERT_TRUE(std::dynamic_pointer_cast<Widget>(member));
    EXPECT_EQ(std::dynamic_pointer_cast<Widget>(member)->size, 11);

    Serialization::restore(parent, member, "nothing");
    EXPECT_FALSE(member);

    // Filled again because the null just emptied it; otherwise the check after the failed restore
    // would prove nothing.
    member = std::make_shared<Widget>(Properties(parse(R"({"Size": 1})")));
    try {
        Serialization::restore(parent, member, "other");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not restore object of type \"test.Gadget\".");
    }
    // restore stores the result of the cast before testing it, so an object of the wrong type
    // leaves the member empty. restoreRequired avoids this by restoring into a local pointer
    // first.
    EXPECT_FALSE(member);

    EXPECT_THROW(Serialization::restore(parent, member, "unknown"), ApplicationException);
    testing::internal::CaptureStderr();
    // The nested object exists but has no "ClassName", so the report names that key and not
    // "nameless".
    EXPECT_THROW(Serialization::restore(parent, member, "nameless"), ApplicationException);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), key_report("ClassName"));
    // The class name is loaded as text, so a number fails with the library's type error before the
    // factory is asked.
    EXPECT_THROW(Serialization::restore(parent, member, "numbered"), nlohmann::json::type_error);
    testing::internal::CaptureStderr();
    // Here the member itself is missing from the parent, so the report names the key that was
    // passed to restore.
    EXPECT_THROW(Serialization::restore(parent, member, "absent"), ApplicationException);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), key_report("absent"));
}

} // namespace
