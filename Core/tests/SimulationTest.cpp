/*
 * Exercises the life of the single simulation object: creation, running, saving to JSON, loading
 * back, refusing bad documents and serving over HTTP. Two small runners are registered for
 * deserialization at program start, so a saved document can name them and a load can rebuild them.
 * A typical test builds a simulation, gives it a runner, saves it, edits the saved JSON and loads
 * it again, then compares object addresses, event counts and file contents. The simulation is
 * process-wide state, so a test has to release its own before another can be created.
 */
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Events/Event.hpp"
#include "Core/Events/EventManager.hpp"
#include "Core/Machine/Banner.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/tests/MeshFiles.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/RunnerTrait.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Server/tests/HttpTestClient.hpp"
#include "Core/Simulation.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Expected word for word on stdout, both when New is refused and when building from saved
// properties is refused.
const std::string second_instance_advice =
    "It is not recommended to have multiple instances of ostrel. A simulation is still alive: go on with it "
    "(its _load reads a saved document), or release it and every object that keeps it alive (del) before "
    "creating another one.\n";

// A runner of a fixed number of iterations through the simulation's model manager.
struct CountingRunner : RunnerTrait, SerializableObject {
    // The name given to the base has to equal the one registered below, because a load finds the
    // class by the saved name.
    explicit CountingRunner(unsigned total) : SerializableObject("test.CountingRunner"), total(total) {}
    // Restores the total at construction. The load rejects values that are not integers from 0 to
    // 4294967295, which the failing-load cases rely on.
    explicit CountingRunner(const Properties& p) : SerializableObject("test.CountingRunner", p) {
        p.load(total, "TotalIterations");
    }
    // Empty because the constructor above has already read the saved value.
    void load(const Properties&) override {}
    // Writes the same key that the restoring constructor reads. The progress in current is not
    // saved, so a restored runner starts at 0.
    void save(Properties& p) const override {
        p.save("ClassName", getClassName());
        p.save("TotalIterations", total);
    }
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    void initialize() override { Simulation::getInstance()->getModelManager()->initialize(); }
    // Initializes the simulation first, which does nothing if that has already happened. The loop
    // resumes at current: with a total of 2, the first run does iterations 0 and 1, and a second
    // run without a reset does none but still fires RunCompletion.
    void run() override {
        auto& simulation = *Simulation::getInstance();
        simulation.initialize();
        for (; current < total; ++current) {
            simulation.getModelManager()->iterate(current);
            simulation.getEventManager()->fire(Event::Kind::Iteration);
        }
        simulation.getEventManager()->fire(Event::Kind::RunCompletion);
    }
    // Without this a later run would find current equal to total and iterate no more.
    void reset() override { current = 0; }
    double getCycleValue() const override { return current; }
    unsigned total = 0;
    unsigned current = 0;
};
// The initializer does the work: it registers the class before the tests run. The variable itself
// is never read, hence maybe_unused.
[[maybe_unused]] const bool
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<CountingRunner>("test.CountingRunner");

// A runner holding one number of any value, saved under "Value".
struct ValueRunner : RunnerTrait, SerializableObject {
    // Accepts NaN and infinities unchecked, so that the refusal comes from saving the value and
    // not from building the runner.
    explicit ValueRunner(double value) : SerializableObject("test.ValueRunner"), value(value) {}
    explicit ValueRunner(const Properties& p) : SerializableObject("test.ValueRunner", p) {
        p.load(value, "Value");
    }
    void load(const Properties&) override {}
    void save(Properties& p) const override {
        p.save("ClassName", getClassName());
        p.save("Value", value);
    }
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    void initialize() override {}
    void run() override {}
    void reset() override {}
    double getCycleValue() const override { return value; }
    double value = 0;
};
// Registered under the name its constructors pass to the base, like the counting runner.
[[maybe_unused]] const bool
    OSTREL_UNIQUE_NAME(registeredValue) = Serialization::registerClass<ValueRunner>("test.ValueRunner");

// A runner that restores but refuses to be attached to the restored simulation.
struct RefusingRunner : ValueRunner {
    // The base constructor reads "Value", so a document naming this runner must hold that key or
    // it would fail before reaching the attachment.
    explicit RefusingRunner(const Properties& p) : ValueRunner(p) {}
    // Throws once the runner itself has been built, which tests that a late failure still leaves
    // the old simulation in place.
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {
        throw std::runtime_error("test: this runner cannot be attached");
    }
};
// This name appears only in a hand-edited document, since the class can be built only from
// properties.
[[maybe_unused]] const bool OSTREL_UNIQUE_NAME(registeredRefusing) =
    Serialization::registerClass<RefusingRunner>("test.RefusingRunner");

// The members a saved simulation must hold.
const std::vector<std::string> memberKeys{"Domain",          "Runner",       "CoefficientFunctionManager",
                                          "MaterialManager", "ModelManager", "ReportManager",
                                          "MonitorManager",  "EventManager"};

// Gives balanced brackets: a depth of 3 yields [[[]]], a depth of 0 an empty string.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened yields
// an empty string, not an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces existing content. The temporary stream closes at the end of the statement, so the file
// is complete when the function returns.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Identifiers of client-visible objects are fresh in every process and after every load.
nlohmann::json withoutIds(nlohmann::json json) {
    // Works on its own copy and recurses through objects and arrays, so nested identifiers go too:
    // {"ID": 1, "Models": [{"ID": 2, "x": 3}]} becomes {"Models": [{"x": 3}]}.
    if (json.is_object()) {
        json.erase("ID");
        for (auto& [key, value] : json.items())
            value = withoutIds(value);
    } else if (json.is_array()) {
        for (auto& value : json)
            value = withoutIds(value);
    }
    return json;
}

// Gives a test its own scratch directory, a simulation created without console noise, and event
// counters.
class SimulationTest : public testing::Test {
protected:
    // The process id and the test name together keep tests that run in parallel processes from
    // sharing files.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ostrel-simulation-" + std::to_string(::getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    // Runs after the test body has ended, so a simulation held in a local variable there is
    // already released.
    void TearDown() override { fs::remove_all(dir); }

    // Creates a simulation without a server and drops what creation prints. GoogleTest allows one
    // stdout capture at a time, so call it before starting another. It throws if a simulation is
    // still alive.
    std::shared_ptr<Simulation> quietNew(const std::string& name) {
        testing::internal::CaptureStdout();
        auto simulation = Simulation::New(name, std::nullopt, false, Verbosity::WARNING);
        testing::internal::GetCapturedStdout();
        return simulation;
    }

    // Counts the firings of one event kind.
    std::shared_ptr<int> count(Simulation& simulation, Event::Kind kind) {
        // The callback shares ownership of the counter, so the count stays valid whichever of the
        // two goes first. It subscribes to the event manager held at this moment, so a count meant
        // to follow a load is set up after that load.
        auto counter = std::make_shared<int>(0);
        simulation.getEventManager()->subscribe(std::make_shared<Event>(kind), [counter] { ++*counter; });
        return counter;
    }

    fs::path dir;
};

// Also covers both ways of asking for a second instance, and checks that the refusal leaves the
// first one untouched.
TEST_F(SimulationTest, NewPrintsTheMachineInformationAndKeepsOneInstance) {
    testing::internal::CaptureStdout();
    auto first = Simulation::New("first", std::nullopt, false, Verbosity::DEFAULT);
    const auto out = testing::internal::GetCapturedStdout();
    // Only the beginning is compared because the number of threads depends on the machine.
    EXPECT_TRUE(out.starts_with(Banner::text() + "Total processes: 1\nThreads per process: ")) << out;
    EXPECT_EQ(Simulation::getInstance(), first.get());
    EXPECT_EQ(first->getName(), "first");
    ASSERT_TRUE(first->getMachine());
    EXPECT_TRUE(first->getDomain() && first->getModelManager() && first->getMaterialManager() &&
                first->getReportManager() && first->getCoefficientManager() && first->getMonitorManager() &&
                first->getEventManager() && first->getPerformanceTracker() && first->getRunner());

    testing::internal::CaptureStdout();
    try {
        // The banner is printed before the refusal, so the captured text starts with it and ends
        // with the advice.
        Simulation::New("second", std::nullopt, false, Verbosity::DEFAULT);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "Simulation already initialized. One can only use one instance during a python runtime.");
    }
    const auto refused = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(refused.starts_with(Banner::text())) << refused;
    EXPECT_TRUE(refused.ends_with(second_instance_advice)) << refused;
    EXPECT_EQ(Simulation::getInstance(), first.get());
    EXPECT_EQ(first->getName(), "first");

    // A restored document is refused the same way, with the same advice.
    Properties saved;
    // Saves the living simulation to get a valid document, so that the refusal below can only come
    // from the existing instance.
    first->save(saved);
    testing::internal::CaptureStdout();
    // The braces matter: with parentheses the statement would declare a variable named saved
    // instead of building a simulation from the properties. No banner is expected on this path,
    // only the advice.
    EXPECT_THROW(Simulation{saved}, std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), second_instance_advice);
    EXPECT_EQ(Simulation::getInstance(), first.get());
}

TEST_F(SimulationTest, NoWarningAfterAnEarlierInstanceWasReleased) {
    // The returned pointer is the only owner, so resetting it destroys the simulation at once.
    quietNew("one").reset();
    EXPECT_FALSE(Simulation::hasInstance());
    testing::internal::CaptureStderr();
    // Asking for an absent instance gives a null pointer and a message on stderr, not an
    // exception.
    EXPECT_EQ(Simulation::getInstance(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Assertion failed: Simulation instance not initialized. Call initInstance() first.\n");
    // Built before the capture starts, so anything it prints stays out of the text compared below.
    Machine machine(false, Verbosity::DEFAULT);
    testing::internal::CaptureStdout();
    {
        // The inner block destroys the simulation before the capture is read. The farewell must be
        // the whole output, which shows that no second-instance advice was printed.
        Simulation again("two");
        EXPECT_TRUE(Simulation::hasInstance());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Finishing. Thank you for using the software.\n");
}

// A new simulation holds a default runner that stands for "none chosen" until setRunner replaces
// it.
TEST_F(SimulationTest, PlaceholderRunnerRefusesToRun) {
    auto simulation = quietNew("s");
    // The quiet creation uses the WARNING level. DEBUG is needed for the initialization line
    // expected below.
    Logger::setLogLevel(Verbosity::DEBUG);
    const auto initializations = count(*simulation, Event::Kind::Initialization);
    testing::internal::CaptureStdout();
    try {
        simulation->run();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No runner specified.");
    }
    // Initialization has begun when the runner refuses, so its log line appears, but the
    // Initialization event has not been fired and the count stays 0.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Starting.\n[DEBUG] Initializing.\n");
    EXPECT_EQ(*initializations, 0);
    EXPECT_THROW(simulation->reset(), std::runtime_error);
    // A null runner is refused at once, so the simulation never has to run without one.
    EXPECT_THROW(simulation->setRunner(nullptr), std::invalid_argument);
}

TEST_F(SimulationTest, InitializeOnceUntilReset) {
    auto simulation = quietNew("s");
    simulation->setRunner(std::make_shared<CountingRunner>(2));
    const auto initializations = count(*simulation, Event::Kind::Initialization);
    const auto iterations = count(*simulation, Event::Kind::Iteration);
    Logger::setLogLevel(Verbosity::DEBUG);
    testing::internal::CaptureStdout();
    // Initialization is asked for three times: twice here and once more inside the runner's run.
    // One event is expected.
    simulation->initialize();
    simulation->initialize();
    simulation->run();
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(*initializations, 1);
    EXPECT_EQ(*iterations, 2);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n') > 0, true);
    // The first and last positions being equal means that the message was not printed twice.
    EXPECT_EQ(out.find("[DEBUG] Initializing.\n"), out.rfind("[DEBUG] Initializing.\n"));
    // The dot does not match a newline in this regex syntax, hence (.|\n)* to span the lines
    // between. The seconds are left open as two digits because the runtime varies.
    EXPECT_TRUE(std::regex_search(out, std::regex("Starting.\n(.|\n)*Simulation done. Total runtime: "
                                                  "0d:00h:00m:[0-9]{2}s\n$")))
        << out;
    testing::internal::CaptureStdout();
    // The reset allows one more initialization and sends the runner back to 0. The counters keep
    // their values, so they go from 1 to 2 and from 2 to 4.
    simulation->reset();
    simulation->run();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Resetting simulation.\n"), std::string::npos);
    EXPECT_EQ(*initializations, 2);
    EXPECT_EQ(*iterations, 4);
}

// Pins the layout of the file: four-space indentation, sorted keys and no newline at the end.
TEST_F(SimulationTest, SavedDocumentFormat) {
    auto simulation = quietNew("A");
    const auto file = dir / "fresh.json";
    simulation->saveProperties(file);
    const std::string text = readFile(file);
    // Must stop the test here, since front and back are undefined on an empty string.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    const auto json = nlohmann::json::parse(text);
    // Parsing and dumping again with an indent of 4 has to give the same bytes.
    EXPECT_EQ(text, json.dump(4));
    // The JSON library keeps object keys sorted, so the expected list is alphabetical, not in the
    // order of saving.
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"CoefficientFunctionManager", "Domain", "EventManager",
                                              "MaterialManager", "ModelManager", "MonitorManager", "Name",
                                              "ReportManager", "Runner"}));
    // The name is stored as an object of its own with one key, not as a plain string.
    EXPECT_EQ(json["Name"], nlohmann::json::parse(R"({"Name": "A"})"));
    EXPECT_EQ(json["Runner"], nlohmann::json::parse(R"({"ClassName": "DefaultRunner"})"));
    EXPECT_EQ(json["Domain"],
              nlohmann::json::parse(R"({"ClassName": "Domain", "MeshPath": "", "MeshOrdering": "HILBERT"})"));
    EXPECT_TRUE(text.starts_with("{\n    \"CoefficientFunctionManager\": {\n        \"ClassName\": "));
    for (const char* key : {"CoefficientFunctionManager", "EventManager", "MaterialManager", "ModelManager",
                            "MonitorManager", "ReportManager"})
        EXPECT_EQ(json[key]["ClassName"], key);

    // The inner handler checks the message and rethrows, so that the outer macro still sees the
    // exception and checks its type. A missing directory is an error; it is not created.
    EXPECT_THROW(
        {
            try {
                simulation->saveProperties(dir / "no-such-dir" / "x.json");
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Unable to open file: " + (dir / "no-such-dir" / "x.json").string());
                throw;
            }
        },
        std::runtime_error);
}

// Checks which objects a successful load exchanges and which it keeps.
TEST_F(SimulationTest, LoadReplacesTheTreeAndKeepsTheRest) {
    auto simulation = quietNew("original");
    simulation->setRunner(std::make_shared<CountingRunner>(4));
    const std::string cube = testing_meshes::writeSquare(dir / "mesh" / "cube.msh");
    simulation->getDomain()->loadMesh(cube, MeshOrdering::GECKO);
    const auto file = dir / "saved.json";
    simulation->saveProperties(file);
    // Read before the changes below, as the reference for the save made after loading.
    const std::string saved = readFile(file);

    // Runner and mesh are changed after saving, so values of 4 iterations and the first mesh can
    // only come from the file.
    simulation->setRunner(std::make_shared<CountingRunner>(9));
    simulation->getDomain()->loadMesh(testing_meshes::writeSquare(dir / "other.msh"), MeshOrdering::NONE);
    // These addresses are only compared after the load, never followed, because the objects behind
    // them may be gone. The machine is not part of the document and has to stay the same object.
    const auto* machine = simulation->getMachine();
    const auto* runner = simulation->getRunner();
    const auto* domain = simulation->getDomain();
    const auto* models = simulation->getModelManager();
    simulation->loadFromFile(file);

    EXPECT_EQ(simulation->getName(), "original");
    EXPECT_EQ(simulation->getMachine(), machine);
    EXPECT_NE(simulation->getRunner(), runner);
    EXPECT_NE(simulation->getDomain(), domain);
    EXPECT_NE(simulation->getModelManager(), models);
    // The cast succeeds only if the load rebuilt the registered class and not a general runner.
    const auto* counting = dynamic_cast<const CountingRunner*>(simulation->getRunner());
    ASSERT_TRUE(counting);
    EXPECT_EQ(counting->total, 4u);
    EXPECT_EQ(simulation->getDomain()->getMeshPath(), cube);
    ASSERT_NE(simulation->getMesh(), nullptr);
    EXPECT_EQ(simulation->getMesh()->GetNumberCells(), 2) << "the restored domain loads its mesh again";
    EXPECT_EQ(simulation->getDomain()->getMeshOrdering(), MeshOrdering::GECKO);

    const auto again = dir / "again.json";
    simulation->saveProperties(again);
    // Identifiers differ after a load, so they are stripped from both sides before comparing.
    EXPECT_EQ(withoutIds(nlohmann::json::parse(readFile(again))), withoutIds(nlohmann::json::parse(saved)));

    // The restored runner drives the restored model manager.
    const auto iterations = count(*simulation, Event::Kind::Iteration);
    testing::internal::CaptureStdout();
    simulation->run();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(*iterations, 4);
}

// Each case breaks one thing in a valid document and expects a given error and an unchanged
// simulation.
TEST_F(SimulationTest, FailedLoadsLeaveTheSimulationAsItWas) {
    auto simulation = quietNew("keep");
    simulation->setRunner(std::make_shared<CountingRunner>(3));
    simulation->getDomain()->loadMesh(testing_meshes::writeSquare(dir / "kept.msh"), MeshOrdering::NONE);
    const auto good = dir / "good.json";
    simulation->saveProperties(good);
    // Serves twice: as the source of the broken documents and as the exact text that a save must
    // still give after every refusal.
    const std::string text = readFile(good);
    const auto json = nlohmann::json::parse(text);

    // Edits a fresh copy each time, so faults do not add up from case to case.
    const auto edited = [&](const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json copy = json;
        edit(copy);
        return copy.dump(4);
    };
    using Check = std::function<void(const std::exception&)>;
    // Builds a check for the exact message. The text is captured by value because the check runs
    // long after this call has returned.
    const auto message = [](std::string expected) -> Check {
        return [expected](const std::exception& e) { EXPECT_EQ(std::string(e.what()), expected); };
    };
    // Syntax and type errors come from the JSON library, so only the exception's type is checked,
    // not its wording.
    const auto isParseError = [](const std::exception& e) {
        EXPECT_NE(dynamic_cast<const nlohmann::json::parse_error*>(&e), nullptr) << e.what();
    };
    const auto isTypeError = [](const std::exception& e) {
        EXPECT_NE(dynamic_cast<const nlohmann::json::type_error*>(&e), nullptr) << e.what();
    };
    // The label names the case in failure messages, since all of them share the same loop.
    struct Case {
        const char* what;
        std::string document;
        Check check;
    };
    // In the deeply nested case the object is level 1 and the first bracket, at offset 9 after the
    // text {"Deep": and its space, is level 2. Level 513 is therefore the 512th bracket, at offset
    // 9 + 511 = 520, as the message says. The value 1e10 is stored as a floating-point number,
    // which is why its message shows 10000000000.0.
    std::vector<Case> cases{
        {"malformed", "{\"Domain\": [1, 2,, 3]}", isParseError},
        {"truncated", text.substr(0, text.size() / 2), isParseError},
        {"empty", "", isParseError},
        {"comment", "// saved\n" + text, isParseError},
        {"unknown class", edited([](auto& j) { j["Runner"]["ClassName"] = "NoSuchRunner"; }),
         message("Unknown class name encountered during deserialization: \"NoSuchRunner\".")},
        {"unknown class in the last member", edited([](auto& j) { j["EventManager"]["ClassName"] = "Nope"; }),
         message("Unknown class name encountered during deserialization: \"Nope\".")},
        {"missing class name", edited([](auto& j) { j["ReportManager"].erase("ClassName"); }),
         message("Unknown key \"ClassName\" encountered during deserialization.")},
        {"missing nested key", edited([](auto& j) { j["Domain"].erase("MeshPath"); }),
         message("Unknown key \"MeshPath\" encountered during deserialization.")},
        {"wrong type", edited([](auto& j) { j["Domain"]["MeshPath"] = 5; }), isTypeError},
        {"wrong class", edited([](auto& j) { j["Runner"] = j["Domain"]; }),
         message("Could not restore object of type \"Domain\".")},
        {"bad enumerator", edited([](auto& j) { j["Domain"]["MeshOrdering"] = "Hilbert"; }),
         message("Properties::load: unknown MeshOrdering value 'Hilbert' for key 'MeshOrdering'.")},
        {"not an object", "[1, 2]", isTypeError},
        {"mesh file gone", edited([&](auto& j) { j["Domain"]["MeshPath"] = (dir / "gone.msh").string(); }),
         message("Domain: the mesh file '" + (dir / "gone.msh").string() + "' does not exist")},
        {"nested a hundred thousand deep", "{\"Deep\": " + nested(100'000) + ", " + text.substr(1),
         message(
             "The JSON document nests arrays and objects more than 512 levels deep (level 513 opens at byte "
             "520); a document may nest at most 512 levels.")},
        {"negative count", edited([](auto& j) { j["Runner"]["TotalIterations"] = -1; }),
         message("Properties::load: the value -1 for key 'TotalIterations' is not an integer from 0 to "
                 "4294967295.")},
        {"count past the range", edited([](auto& j) { j["Runner"]["TotalIterations"] = 1e10; }),
         message("Properties::load: the value 10000000000.0 for key 'TotalIterations' is not an integer from "
                 "0 to "
                 "4294967295.")},
        {"fractional count", edited([](auto& j) { j["Runner"]["TotalIterations"] = 2.7; }),
         message("Properties::load: the value 2.7 for key 'TotalIterations' is not an integer from 0 to "
                 "4294967295.")},
        {"no list of models", edited([](auto& j) { j["ModelManager"]["Models"] = nullptr; }),
         message(
             "The saved document holds null under \"Models\", where a list of saved objects is expected.")},
        {"a null model", edited([](auto& j) { j["ModelManager"]["Models"] = {nullptr}; }),
         message("The saved list \"Models\" holds null, where only saved objects with a \"ClassName\" are "
                 "expected.")},
        {"reports as an object",
         edited([](auto& j) { j["ReportManager"]["Reports"] = nlohmann::json::object(); }),
         message("The saved document holds an object under \"Reports\", where a list of saved objects is "
                 "expected.")},
        {"a runner that cannot be attached", edited([](auto& j) {
             // A list of pairs that start with strings becomes a JSON object, not an array.
             // "Value" is there so that the runner can be built and only its attachment fails.
             j["Runner"] = {{"ClassName", "test.RefusingRunner"}, {"Value", 1}};
         }),
         message("test: this runner cannot be attached")},
    };
    // Adds three cases for each of the eight members, 24 in all. A null, a plain number and an
    // absent key each have their own message.
    for (const auto& key : memberKeys) {
        cases.push_back({"null member", edited([&](auto& j) { j[key] = nullptr; }),
                         message("The saved document holds null under \"" + key +
                                 "\", where a saved object with a \"ClassName\" is expected.")});
        cases.push_back({"number member", edited([&](auto& j) { j[key] = 1; }),
                         message("The saved document holds a single value under \"" + key +
                                 "\", where a saved object with a \"ClassName\" is expected.")});
        cases.push_back({"missing member", edited([&](auto& j) { j.erase(key); }),
                         message("Unknown key \"" + key + "\" encountered during deserialization.")});
    }

    // Taken before the loop, since a load that fails halfway must not have swapped even one of
    // these objects.
    const auto* runner = simulation->getRunner();
    const auto* domain = simulation->getDomain();
    const auto* events = simulation->getEventManager();
    for (const auto& c : cases) {
        const auto file = dir / "bad.json";
        writeFile(file, c.document);
        // Keeps whatever a refused load reports on stderr out of the test log.
        testing::internal::CaptureStderr();
        try {
            simulation->loadFromFile(file);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const std::exception& e) {
            c.check(e);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(simulation->getRunner(), runner) << c.what;
        EXPECT_EQ(simulation->getDomain(), domain) << c.what;
        EXPECT_EQ(simulation->getEventManager(), events) << c.what;
        const auto after = dir / "after.json";
        simulation->saveProperties(after);
        // Identifiers are compared too, unlike after a successful load: no object was replaced, so
        // the bytes must match exactly.
        EXPECT_EQ(readFile(after), text) << c.what;
    }
    try {
        // A file that cannot be opened fails before there is a document to parse, so it is tested
        // outside the table.
        simulation->loadFromFile(dir / "missing.json");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to open file: " + (dir / "missing.json").string());
    }
    EXPECT_EQ(simulation->getRunner(), runner);
}

// Goes beyond comparing addresses: after each refused load the simulation must still run, reset
// and save.
TEST_F(SimulationTest, NullOrMissingMembersAreRefusedAndTheSimulationGoesOn) {
    auto simulation = quietNew("s");
    simulation->setRunner(std::make_shared<CountingRunner>(2));
    const auto file = dir / "s.json";
    simulation->saveProperties(file);
    const auto saved = nlohmann::json::parse(readFile(file));
    // Subscribed once, so the count keeps rising only while the same event manager stays in use.
    const auto iterations = count(*simulation, Event::Kind::Iteration);
    Logger::setLogLevel(Verbosity::ERROR);
    int expected = 0;
    for (const auto& key : memberKeys) {
        // Each member is tried as null and then as absent, which makes 16 rounds and 32 iterations
        // by the end.
        for (const bool remove : {false, true}) {
            auto json = saved;
            if (remove) {
                json.erase(key);
            } else {
                json[key] = nullptr;
            }
            writeFile(file, json.dump(4));
            testing::internal::CaptureStderr();
            EXPECT_THROW(simulation->loadFromFile(file), ApplicationException) << key;
            testing::internal::GetCapturedStderr();
            // Every member is still there: a run, a reset and a save reach them all.
            simulation->run();
            // Each round adds the runner's 2 iterations. The reset below is needed for that, as a
            // finished runner would add none.
            expected += 2;
            EXPECT_EQ(*iterations, expected) << key;
            simulation->reset();
            simulation->saveProperties(dir / "after.json");
            EXPECT_EQ(withoutIds(nlohmann::json::parse(readFile(dir / "after.json"))), withoutIds(saved))
                << key;
        }
    }
}

TEST_F(SimulationTest, ARunnersValuesRoundTripAndNonFiniteValuesAreRefused) {
    auto simulation = quietNew("s");
    // Neither fraction is exact in binary, so the exact comparisons below fail if the file holds
    // too few digits. The count is the largest 32-bit unsigned value.
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0 / 3.0, 1.0 / 30.0, 4294967295u));
    const auto file = dir / "unsteady.json";
    simulation->saveProperties(file);
    // Puts another runner in place, so the one checked below must come from the file.
    simulation->setRunner(std::make_shared<CountingRunner>(1));
    testing::internal::CaptureStdout();
    simulation->loadFromFile(file);
    testing::internal::GetCapturedStdout();
    const auto* restored = dynamic_cast<const UnsteadyRunner*>(simulation->getRunner());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getTotalTime(), 1.0 / 3.0);
    EXPECT_EQ(restored->getTimeStepSize(), 1.0 / 30.0);
    EXPECT_EQ(restored->getTotalInnerIterations(), 4294967295u);

    const auto saved = nlohmann::json::parse(readFile(file));
    // The value is kept as raw text so that the file holds exactly this spelling.
    struct Case {
        const char* key;
        std::string value; // as written in the file
        std::string error;
    };
    const std::vector<Case> cases{
        {"TotalTime", "null", "Properties::load: the value null for key 'TotalTime' is not a finite number."},
        {"TimeStepSize", "false",
         "Properties::load: the value false for key 'TimeStepSize' is not a finite number."},
        {"CurrentTime", "true",
         "Properties::load: the value true for key 'CurrentTime' is not a finite number."},
        {"TotalInnerIterations", "-1",
         "Properties::load: the value -1 for key 'TotalInnerIterations' is not an integer from 0 to "
         "4294967295."},
        {"CurrentTimeStep", "0.5",
         "Properties::load: the value 0.5 for key 'CurrentTimeStep' is not an integer from 0 to 4294967295."},
    };
    for (const auto& c : cases) {
        auto json = saved;
        // A marker string is written first and then replaced in the dumped text. The 13 characters
        // cut out are the 11 letters of the word and its two quotes, so "TimeStepSize":
        // "placeholder" becomes "TimeStepSize": false.
        json["Runner"][c.key] = "placeholder";
        std::string text = json.dump(4);
        text.replace(text.find("\"placeholder\""), 13, c.value);
        writeFile(dir / "edited.json", text);
        try {
            simulation->loadFromFile(dir / "edited.json");
            ADD_FAILURE() << c.key;
        } catch (const ApplicationException& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // A refused load keeps the runner restored earlier, as the same object.
        EXPECT_EQ(simulation->getRunner(), restored);
    }

    // A value JSON cannot hold is refused when saving, and the previous save stays.
    const std::string before = readFile(file);
    for (const double value :
         {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
        // The runner takes the value without complaint; the save is what has to throw.
        simulation->setRunner(std::make_shared<ValueRunner>(value));
        try {
            simulation->saveProperties(file);
            ADD_FAILURE() << value;
        } catch (const ApplicationException& e) {
            EXPECT_EQ(std::string(e.what()),
                      fmt::format("Properties::save: the value {} for key 'Value' is not "
                                  "finite; only finite numbers can be saved.",
                                  value));
        }
        // The refusal must come without touching the file, so the earlier save is still there byte
        // for byte.
        EXPECT_EQ(readFile(file), before);
    }
}

TEST_F(SimulationTest, AFailedSaveLeavesThePreviousSave) {
    auto simulation = quietNew("s");
    simulation->setRunner(std::make_shared<CountingRunner>(3));
    const auto file = dir / "saved.json";
    simulation->saveProperties(file);
    const std::string previous = readFile(file);
    // Makes sure that the document is large enough for half its size to be a real limit.
    ASSERT_GT(previous.size(), 200u);

    // A file-size limit below the document's size stands in for a disk that fills during the write.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the process.
    // The limit holds for the whole process, so the old one is kept to be put back.
    rlimit oldLimit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
    rlimit limit = oldLimit;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    limit.rlim_cur = previous.size() / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    simulation->setRunner(std::make_shared<CountingRunner>(4));
    // Stays empty if the save does not throw. The comparison then fails further down, after the
    // limit and the signal handler have been restored.
    std::string error;
    try {
        simulation->saveProperties(file);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &oldLimit);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(error, "Unable to write file: " + file.string() + " (File too large)");
    EXPECT_EQ(readFile(file), previous);
    // The scratch directory must hold the saved file alone, so a partly written file left beside
    // it would show up here.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        files.push_back(entry.path());
    EXPECT_EQ(files, std::vector<fs::path>{file}) << "no temporary file is left behind";
    // With the limit lifted the same save succeeds, and the text differs because the total is now
    // 4 instead of 3.
    simulation->saveProperties(file);
    EXPECT_NE(readFile(file), previous);
}

TEST_F(SimulationTest, ServerModeServesTheSimulationUntilItIsDestroyed) {
    // The messages compared below spell out the same number, so change them together.
    constexpr int port = 18080;
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New("served", std::nullopt, true, Verbosity::WARNING);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(simulation);
    // Another program may hold the port: the simulation then goes on without a server.
    if (out.find("Server started on localhost:18080\n") == std::string::npos) {
        // The skip is accepted only if the output says that the port could not be used; a silent
        // lack of a server fails the test.
        EXPECT_NE(out.find("Server could not listen on localhost:18080"), std::string::npos) << out;
        GTEST_SKIP() << "port 18080 is in use";
    }
    Properties saved;
    simulation->save(saved);
    const auto config = server_test::get(port, "/config");
    EXPECT_EQ(config.status, 200);
    // The server answers with the compact form, without the indentation used in saved files.
    EXPECT_EQ(config.body, saved.getJson().dump());

    testing::internal::CaptureStdout();
    // Releases the last owner, so the destructor runs here and must have closed the port before
    // the next check. The capture hides its farewell message.
    simulation.reset();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(server_test::accepts(port));
}

// Fractions of a second are cut off, not rounded, and days are not padded.
TEST(Duration, DaysHoursMinutesSeconds) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(ostrel::Core::to_string(nanoseconds(0)), "0d:00h:00m:00s");
    // 3725.9 s is 1 h (3600 s) and 2 min (120 s) with 5.9 s left, shown as 05.
    EXPECT_EQ(ostrel::Core::to_string(nanoseconds(3'725'900'000'000LL)), "0d:01h:02m:05s");
    // 90061 s is 86400 + 3600 + 60 + 1, one of each unit.
    EXPECT_EQ(ostrel::Core::to_string(nanoseconds(90'061'000'000'000LL)), "1d:01h:01m:01s");
    // One nanosecond short of a day still shows 59 seconds and does not carry into the days.
    EXPECT_EQ(ostrel::Core::to_string(nanoseconds(86'399'999'999'999LL)), "0d:23h:59m:59s");
}

} // namespace
