/*
 * Checks how documents are parsed, copied, printed, read from disk and written back, mostly at the
 * edges: the 512-level nesting limit, the size limit, numbers that are not finite, and writes that
 * fail. Small helpers build deeply nested text or trees and turn a thrown error into text, so that
 * whole messages can be compared. Tests that touch the disk share a fixture that gives each one
 * its own directory and removes it afterwards.
 */
#include "Core/Common/ApplicationException.hpp"
#include "Core/Serialization/Document.hpp"
#include "Core/Serialization/Properties.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace document = ostrel::document;

// Writes open depth times, then inner, then close depth times, so nested(2) is "[[]]". An empty
// close gives text whose levels are never closed.
std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "") {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

// Arrays nested `depth` deep, built in code (no parse) and measured without recursion.
nlohmann::json deepTree(std::size_t depth) {
    nlohmann::json tree = nlohmann::json::array();
    nlohmann::json* innermost = &tree;
    // Starts at 1 because the root is already the first level: deepTree(3) gives [[[7]]].
    for (std::size_t i = 1; i < depth; ++i) {
        innermost->push_back(nlohmann::json::array());
        // The pointer stays valid because each array receives a single element, so no array grows
        // after the pointer has moved into it.
        innermost = &innermost->back();
    }
    innermost->push_back(7);
    return tree;
}

// Follows the last element down and counts the arrays that hold something. An empty innermost
// array is not counted: [[7]] gives 2, but [[]] gives 1.
std::size_t depthOf(const nlohmann::json& tree) {
    std::size_t depth = 0;
    const nlohmann::json* node = &tree;
    while (node->is_array() && !node->empty()) {
        ++depth;
        node = &node->back();
    }
    return depth;
}

// Gives the text of the error a call raises. A call that raises nothing yields "(no error)", so a
// missing error shows up as a mismatch instead of passing unnoticed.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Reads the raw bytes for comparison, unlike document::readFile, which parses them. A file that
// cannot be opened gives an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class DocumentFiles : public testing::Test {
protected:
    void SetUp() override {
        // The process number and the test name keep tests that run at the same time out of each
        // other's directory.
        dir = fs::temp_directory_path() / ("ostrel-document-" + std::to_string(::getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no set order, so the names are sorted before they are compared
        // with a list.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

TEST(Document, NestingIsLimitedAtParseTime) {
    const auto tooDeep = [](std::size_t byte) {
        return "The JSON document nests arrays and objects more than 512 levels deep (level 513 opens at "
               "byte " +
               std::to_string(byte) + "); a document may nest at most 512 levels.";
    };
    struct Case {
        const char* what;
        std::string text;
        std::string error; // empty: parses
    };
    // The byte in the message is the zero-based offset of the bracket that opens level 513. With
    // one-character brackets that is 512; with the five characters of {"x": it is 512 * 5 = 2560.
    // The 512 objects are 511 wrappers around one {}. In the last case the 4,000 brackets inside
    // the string must be ignored, which leaves the outer array and 510 inner ones, 511 levels.
    const std::vector<Case> cases{
        {"512 arrays", nested(512), ""},
        {"512 objects", nested(511, R"({"a":)", "}", "{}"), ""},
        {"513 arrays", nested(513), tooDeep(512)},
        {"a hundred thousand arrays", nested(100'000), tooDeep(512)},
        {"a million objects, never closed", nested(1'000'000, R"({"x":)", ""), tooDeep(512 * 5)},
        {"brackets and escaped quotes inside strings do not count",
         "[\"" + nested(2'000, "[{", "}]") + "\\\"[[[\\\\\", " + nested(510) + "]", ""},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            EXPECT_NO_THROW(document::parse(c.text)) << c.what;
        } else {
            EXPECT_EQ(messageOf([&] { document::parse(c.text); }), c.error) << c.what;
        }
    }
    EXPECT_EQ(depthOf(document::parse(nested(512))), 511u); // the innermost array is empty
    // Ordinary syntax errors, comments and empty text still raise the JSON library's own parse
    // error, not the nesting error.
    EXPECT_THROW(document::parse("[1, 2,, 3]"), nlohmann::json::parse_error);
    EXPECT_THROW(document::parse("// note\n{}"), nlohmann::json::parse_error);
    EXPECT_THROW(document::parse(""), nlohmann::json::parse_error);
}

TEST(Document, TreesOfAnyDepthAreCopiedWithoutRecursion) {
    // One function call per level would need 200,000 nested stack frames, here and in the copies
    // below.
    const nlohmann::json deep = deepTree(200'000);
    const nlohmann::json copied = document::copy(deep);
    EXPECT_EQ(depthOf(copied), 200'000u);
    // The tree passes through construction, copy construction and assignment, so the one depth
    // check at the end covers all three.
    const Properties properties(deep);
    const Properties again = properties;
    Properties assigned;
    assigned = again;
    EXPECT_EQ(depthOf(assigned.getJson()), 200'000u);
    Properties holder;
    holder.save("deep", deep);
    EXPECT_EQ(depthOf(holder.getJson()["deep"]), 200'000u);

    const auto sample = nlohmann::json::parse(
        R"({"a": [1, -2, 3.5, "x", null, true, {"b": [], "c": {}}], "d": 18446744073709551615})");
    EXPECT_EQ(document::copy(sample), sample);
    // Equality compares numbers by value even when one is stored as floating point, so the stored
    // kind is checked separately. This value is the largest 64-bit unsigned integer and fits no
    // signed one.
    EXPECT_TRUE(document::copy(sample)["d"].is_number_unsigned());
    EXPECT_EQ(document::copy(nlohmann::json("text")), "text");
}

TEST(Document, PrintRefusesWhatCouldNotBeLoadedAgain) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        nlohmann::json document;
        std::string error;
    };
    // The library's own dump writes nan and infinity as null, which would lose the number without
    // an error.
    nlohmann::json nestedNan = {{"Runner", {{"TotalTime", nan}}}};
    nlohmann::json listed = {{"Values", {1.0, 2.0, -inf}}};
    // The object adds one level to the 512 arrays, which makes 513.
    nlohmann::json tooDeep = {{"x", deepTree(512)}};
    std::string deepestPath = "/x"; // cut after 200 characters
    // Starts with the 2 characters of "/x" and adds 2 for each step, so 99 steps give exactly 200.
    while (deepestPath.size() < 200)
        deepestPath += "/0";
    deepestPath += "...";
    const std::vector<Case> cases{
        {nestedNan,
         "Unable to save the document: the number at /Runner/TotalTime is nan; only finite numbers can "
         "be saved."},
        {listed,
         "Unable to save the document: the number at /Values/2 is -inf; only finite numbers can be saved."},
        {nlohmann::json(inf), "Unable to save the document: the number at the top level is inf; only finite "
                              "numbers can be saved."},
        {tooDeep, "Unable to save the document: it nests arrays and objects more than 512 levels deep at " +
                      deepestPath + ", and could not be loaded again."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messageOf([&] { document::print(c.document); }), c.error);

    const auto fine = nlohmann::json::parse(R"({"b": [1, 2.5], "a": "\u00e9"})");
    EXPECT_EQ(document::print(fine),
              "{\n    \"a\": \"\xc3\xa9\",\n    \"b\": [\n        1,\n        2.5\n    ]\n}");
    // One object and 511 arrays make 512 levels, the deepest document that parse accepts.
    EXPECT_NO_THROW(document::print(nlohmann::json{{"x", deepTree(511)}}));
    // A lone 0xff byte is not valid UTF-8, which the library refuses to write.
    EXPECT_THROW(document::print(nlohmann::json("\xff")), nlohmann::json::type_error);
}

TEST_F(DocumentFiles, OnlyRegularFilesWithinTheSizeLimitAreRead) {
    const auto good = dir / "good.json";
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(good) << R"({"a": [1, 2]})";
    EXPECT_EQ(document::readFile(good), nlohmann::json::parse(R"({"a": [1, 2]})"));

    const auto fifo = dir / "fifo";
    // Opening a pipe for reading normally waits for a writer, and there is none here, so a reader
    // that did not guard against this would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto large = dir / "large.json";
    std::ofstream(large).close();
    fs::resize_file(large, document::maximumSize + 1); // sparse: takes no room on the disk
    const auto deep = dir / "deep.json";
    std::ofstream(deep) << nested(100'000);

    struct Case {
        fs::path path;
        std::string error;
    };
    const std::vector<Case> cases{
        {dir, "Unable to load file: " + dir.string() + " is a directory, not a regular file."},
        {"/dev/zero", "Unable to load file: /dev/zero is a character device, not a regular file."},
        {fifo, "Unable to load file: " + fifo.string() + " is a pipe, not a regular file."},
        {large, "Unable to load file: " + large.string() +
                    " holds 268435457 bytes, more than the 268435456 bytes (256 MiB) a document may hold."},
        {dir / "missing.json", "Unable to open file: " + (dir / "missing.json").string()},
        {deep,
         "The JSON document nests arrays and objects more than 512 levels deep (level 513 opens at byte "
         "512); a document may nest at most 512 levels."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messageOf([&] { document::readFile(c.path); }), c.error) << c.path;
    // messageOf catches any standard exception, so the type is checked here on its own.
    EXPECT_THROW(document::readFile(dir / "missing.json"), std::runtime_error);
}

TEST_F(DocumentFiles, WritingReplacesTheFileInOneStep) {
    const auto file = dir / "saved.json";
    document::writeFile(file, "first");
    EXPECT_EQ(readFile(file), "first");
    // Owner read and write plus group read. The next write must carry these permissions over to
    // the new content.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    document::writeFile(file, "second, longer");
    EXPECT_EQ(readFile(file), "second, longer");
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A link is followed: the file it names is replaced and the link stays a link.
    const auto link = dir / "link.json";
    fs::create_symlink(file, link);
    document::writeFile(link, "through the link");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(file), "through the link");
    // The exact list also shows that the three writes left no temporary file behind.
    EXPECT_EQ(entries(), (std::vector<std::string>{"link.json", "saved.json"}));

    // What is not a regular file is never replaced.
    const auto folder = dir / "folder";
    fs::create_directory(folder);
    EXPECT_EQ(messageOf([&] { document::writeFile(folder, "x"); }),
              "Unable to open file: " + folder.string() + " (" + folder.string() +
                  " is a directory, not a regular file)");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(messageOf([&] { document::writeFile(dir / "no such folder" / "x.json", "x"); }),
              "Unable to open file: " + (dir / "no such folder" / "x.json").string());
}

TEST_F(DocumentFiles, AFailedWriteLeavesThePreviousFileAndNoTemporaryFile) {
    const auto file = dir / "saved.json";
    const std::string previous(2000, 'p');
    document::writeFile(file, previous);

    // The file-size limit stands in for a full disk: the write fails part-way.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit oldLimit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
    rlimit limit = oldLimit;
    // Only the soft limit is lowered, so the process may raise it again afterwards. 1000 bytes is
    // less than the 3000 to be written.
    limit.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The message is kept and checked later, because the limit holds for the whole process,
    // including a test report that goes to a file.
    const std::string message = messageOf([&] { document::writeFile(file, std::string(3000, 'n')); });
    ::setrlimit(RLIMIT_FSIZE, &oldLimit);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(message, "Unable to write file: " + file.string() + " (File too large)");
    // All 2000 old bytes are still there, so the failed write did not begin by emptying the
    // target.
    EXPECT_EQ(readFile(file), previous);
    EXPECT_EQ(entries(), std::vector<std::string>{"saved.json"});
}

} // namespace
