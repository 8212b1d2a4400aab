/*
 * Drives a live server over real loopback sockets and checks its answers against what the same
 * objects hold or serialise to inside the test process. The fixture starts one server per test
 * over a small tree that holds a single probe; requests name that probe by its id, and updates
 * write into it directly. The sequential tests touch the probe between requests, while the
 * threaded ones rely on the step lock to keep updates apart from simulated steps. The last two
 * tests build what they need themselves, because they exercise the lock alone and a port that is
 * already taken.
 */
#include "Core/ClientServer/ClientServerObject.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Server/Server.hpp"
#include "Core/Server/StepLock.hpp"
#include "Core/Server/tests/HttpTestClient.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace server_test;

namespace {

// Burns time without sleeping. The volatile accumulator keeps the optimiser from dropping the
// loop, whose result is discarded.
void spin() {
    volatile double work = 0.0;
    for (int i = 0; i < 20000; ++i)
        work = work + i;
}

// An object a client edits: "A" and "B" are changed together, so a reader that sees them differ
// has seen half an update.
struct Probe : ClientServerObject {
    // Both start at 0.0, so the pair already matches before the first update, and tests of refused
    // updates can take 0.0 as proof that nothing was written.
    double a = 0.0;
    double b = 0.0;

    // A key that is absent leaves its field alone, so a body with only "A" changes only a. When
    // "A" has the wrong type the load throws before b is reached.
    void load(const Properties& properties) override {
        if (properties.hasKey("A")) properties.load(a, "A");
        spin(); // a load that takes a while leaves a wide window for a torn read
        if (properties.hasKey("B")) properties.load(b, "B");
    }
    // The base class writes its own entries first, the "ID" that clients send back among them;
    // this override adds just the two values.
    void save(Properties& properties) const override {
        ClientServerObject::save(properties);
        properties.save("A", a);
        properties.save("B", b);
    }
    // The second argument of each label is the key that load and save use, so the panel and the
    // data must keep the same names.
    PropertiesPanel getPropertiesPanel() const override {
        PropertiesPanel panel("Probe");
        panel.addWidget(NumberWidgetElement().setLabel("First value", "A"));
        panel.addWidget(NumberWidgetElement().setLabel("Second value", "B"));
        return panel;
    }
};

// Stands for the simulation: the whole tree it saves holds the probe.
struct SavedTree : SerializationTrait {
    explicit SavedTree(const Probe& probe) : probe(probe) {}
    void load(const Properties&) override {}
    void save(Properties& properties) const override {
        properties.save("ClassName", "Simulation");
        properties.save("Probe", probe);
    }
    // Held by reference: the probe has to outlive the tree, and a save shows the probe's values at
    // that moment.
    const Probe& probe;
};

// Gives the compact text that the server's answers are compared with byte for byte, so key order
// and number formatting have to agree as well as the values.
std::string saved(const SerializationTrait& object) {
    Properties properties;
    object.save(properties);
    return properties.getJson().dump();
}

// Gives each test a fresh probe, a fresh server and a port of its own, so values left in the probe
// by one test cannot reach another.
class ServerTest : public ::testing::Test {
protected:
    // The output is captured around start() so that a test can check the announcement. A failed
    // start is a fatal assertion, which makes the framework skip the test body.
    void SetUp() override {
        testing::internal::CaptureStdout();
        ASSERT_TRUE(server.start());
        startLine = testing::internal::GetCapturedStdout();
        // Asked for after the start, because the server was made with port 0 and the real number
        // exists only once the socket is bound.
        port = server.getPort();
        id = std::to_string(probe.getUniqueId());
    }

    // The order of these members matters: the tree refers to the probe and the server to the tree.
    // Destruction runs in reverse, so the server goes before the objects its handlers read.
    Probe probe;
    SavedTree tree{probe};
    Server server{tree, 0}; // the system picks a free port
    int port = 0;
    std::string id;
    std::string startLine;
};

TEST_F(ServerTest, StartsOnAFreeLoopbackPortAndStopsCleanly) {
    ASSERT_GT(port, 0);
    EXPECT_EQ(startLine, "Server started on localhost:" + std::to_string(port) + "\n");
    EXPECT_TRUE(server.isListening());
    // Starting twice is a misuse and throws, unlike a busy port, which makes start() return false.
    EXPECT_THROW(server.start(), std::logic_error);

    // The listening socket is bound to 127.0.0.1 only (/proc lists it in network byte order).
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::ostringstream local;
    // Builds the port as the table prints it, four uppercase hex digits after a colon: 8080
    // becomes ":1F90" and 80 becomes ":0050". The width applies to the next value written, so the
    // colon has to go out before it is set.
    local << std::uppercase << std::hex << ':' << std::setw(4) << std::setfill('0') << port;
    bool found = false;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        // The table's heading line goes through the same parsing; its fourth word is not a state
        // code, so it is passed over.
        fields >> slot >> address >> remote >> state;
        // 0A is the kernel's code for a listening socket. Without this test, established
        // connections on the same port would match too.
        if (state == "0A" && address.ends_with(local.str())) {
            found = true;
            // The bytes 7F 00 00 01 are printed as one 32-bit word, which a little-endian machine
            // shows reversed as 0100007F. A socket open to all interfaces would show 00000000.
            EXPECT_EQ(address, "0100007F" + local.str());
        }
    }
    EXPECT_TRUE(found) << "no listening socket for port " << port;

    server.stop();
    EXPECT_FALSE(server.isListening());
    // Checks from outside what isListening() reports about itself.
    EXPECT_FALSE(accepts(port));
    server.stop(); // a second stop is harmless
}

TEST_F(ServerTest, ConfigAndQueryAnswerTheSavedObjects) {
    // Written without the step lock: no request has been sent yet, so no handler is reading the
    // probe.
    probe.a = 1.5;
    probe.b = -2.0;
    const auto config = get(port, "/config");
    EXPECT_EQ(config.status, 200);
    EXPECT_EQ(config.contentType, "application/json");
    EXPECT_EQ(config.body, saved(tree));

    const auto data = get(port, "/query?ID=" + id + "&data=true");
    EXPECT_EQ(data.status, 200);
    EXPECT_EQ(data.contentType, "application/json");
    EXPECT_EQ(data.body, saved(probe));
    // The comparison above would also hold if both texts lacked the id, which a client needs in
    // order to send an update.
    EXPECT_NE(data.body.find("\"ID\":" + id), std::string::npos);

    const std::string panel = probe.getPropertiesPanel().getProperties().getJson().dump();
    // Only the exact text "true" selects the values. Another spelling, another value or no flag at
    // all gives the panel description instead.
    for (const std::string flag : {"", "&data=True", "&data=1", "&data=false"}) {
        SCOPED_TRACE(flag);
        const auto answer = get(port, "/query?ID=" + id + flag);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.contentType, "application/json");
        EXPECT_EQ(answer.body, panel);
    }

    const auto create = get(port, "/create?anything=1");
    EXPECT_EQ(create.status, 200);
    EXPECT_EQ(create.body, "");
}

TEST_F(ServerTest, QueryRefusesBadOrUnknownIdentifiers) {
    // Separates malformed ids (400) from well-formed ones that name no object (404). The row
    // 18446744073709551615 is 2^64-1, the largest 64-bit value, so it parses and fails only at the
    // lookup; "%201" decodes to a space and a 1, and the space is not skipped.
    const struct {
        std::string query;
        int status;
    } cases[] = {
        {"", 400},
        {"ID=", 400},
        {"ID=abc", 400},
        {"ID=-1", 400},
        {"ID=1.5", 400},
        {"ID=%201", 400},
        {"ID=99999999999999999999", 400}, // more than 64 bits
        {"ID=18446744073709551615", 404},
        {"data=true", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto answer = get(port, "/query?" + c.query);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.contentType, "text/plain");
        // A refusal has to carry some text, so that a client is told why.
        EXPECT_FALSE(answer.body.empty());
    }
}

TEST_F(ServerTest, UpdateLoadsTheBodyIntoTheObject) {
    const std::string body = "{\"ID\":" + id + ",\"A\":2.5,\"B\":-4}";
    const auto answer = post(port, "/update", body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "text/plain");
    EXPECT_EQ(answer.body, "OK");

    // A second probe loads the same text in process, tying the server's result to load() itself.
    // The literal values checked afterwards catch an error that both paths would share.
    Probe reference;
    reference.load(Properties(nlohmann::json::parse(body)));
    EXPECT_EQ(probe.a, reference.a);
    EXPECT_EQ(probe.b, reference.b);
    EXPECT_EQ(probe.a, 2.5);
    EXPECT_EQ(probe.b, -4.0);

    // A failed update answers the cause and leaves the object as it was.
    const struct {
        std::string body;
        // A fragment the answer must contain, which shows that the row failed for the intended
        // reason. The numeric ids follow the JSON parser: 1e3 is read as floating point and
        // refused although it is whole, and 18446744073709551616 is 2^64, too large for an
        // integer, so it becomes the double 1.8446744073709552e+19.
        std::string mentions;
    } failures[] = {
        {"{}", "'ID'"},
        {"not json", "parse"},
        {"{\"ID\":" + id + ",\"A\":1, // comment\n}", "parse"},
        {"{\"ID\":\"" + id + "\",\"A\":1}", "number"},
        {"{\"ID\":18446744073709551615,\"A\":1}", "unordered_map::at"},
        {"{\"ID\":" + id + ",\"A\":\"text\"}", "number"},
        {"[1,2]", "array"},
        // An id is a whole number from 0 to 2^64-1, never rounded or wrapped into one.
        {"{\"ID\":" + id + ".5,\"A\":1}",
         "\"ID\" must be an object id, a whole number from 0 to 2^64-1, got " + id + ".5"},
        {"{\"ID\":" + id + ".0,\"A\":1}", "got " + id + ".0"},
        {"{\"ID\":-1,\"A\":1}", "got -1"},
        {"{\"ID\":1e3,\"A\":1}", "got 1000.0"},
        {"{\"ID\":18446744073709551616,\"A\":1}", "got 1.8446744073709552e+19"},
        {"{\"ID\":true,\"A\":1}", "got true"},
        {"{\"ID\":null,\"A\":1}", "got null"},
        {"{\"ID\":" + id + ",\"A\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         "more than 512 levels deep"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.body);
        const auto refused = post(port, "/update", f.body);
        // Bad ids also answer 500 here, where a query answers 400 or 404.
        EXPECT_EQ(refused.status, 500);
        EXPECT_EQ(refused.contentType, "text/plain");
        EXPECT_TRUE(refused.body.starts_with("Exception caught: ")) << refused.body;
        EXPECT_NE(refused.body.find(f.mentions), std::string::npos) << refused.body;
    }
    // Checked once after the loop: no row sends 2.5, so a value let through by one of them would
    // still show here.
    EXPECT_EQ(probe.a, 2.5);
}

TEST_F(ServerTest, RefusesForeignHostsAndOrigins) {
    const std::string p = std::to_string(port);
    const std::string update = "{\"ID\":" + id + ",\"A\":7,\"B\":7}";
    const struct {
        std::string host;
        // A single space stands for a header that is present but has an empty value, which the
        // empty string cannot express.
        std::string origin; // no Origin header when empty
        int status;
    } cases[] = {
        {"localhost:" + p, "", 200},
        {"LocalHost:" + p, "", 200},
        {"127.0.0.1:" + p, "", 200},
        {"[::1]:" + p, "", 200},
        {"localhost", "", 200},
        {"", "", 200}, // no Host at all: not a browser
        {"localhost:" + p, "http://localhost:3000", 200},
        {"localhost:" + p, "http://127.0.0.1", 200},
        {"localhost:" + p, "https://[::1]:8443", 200},
        {"attacker.example:" + p, "", 403}, // a rebound domain name
        {"localhost.attacker.example:" + p, "", 403},
        {"127.0.0.2:" + p, "", 403},
        {"localhost:1" + p, "", 403}, // another port
        {"localhost:" + p + "x", "", 403},
        {"[::1", "", 403},
        {"localhost%00.attacker.example:" + p, "", 403}, // the library decodes %00 into the value
        {"localhost:" + p, "http://attacker.example", 403},
        {"localhost:" + p, "http://localhost.attacker.example", 403},
        {"localhost:" + p, "null", 403},
        {"localhost:" + p, "file://", 403},
        {"localhost:" + p, "http://localhost:3000/path", 403},
        {"localhost:" + p, " ", 403}, // an empty Origin is not an absent one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " / " + c.origin);
        // No space is added after the colon, so the row's text is the whole raw value: " " yields
        // "Origin: ", a header with nothing in it.
        const std::string origin = c.origin.empty() ? "" : "Origin:" + c.origin + "\r\n";
        // The same verdict is expected on each of these routes, so the check cannot depend on what
        // the route does.
        for (const std::string& target :
             {std::string("/config"), "/query?ID=" + id + "&data=true", std::string("/create")}) {
            const auto answer = request(port, "GET", target, c.host, origin);
            EXPECT_EQ(answer.status, c.status) << target;
            if (c.status == 403) {
                EXPECT_EQ(answer.contentType, "text/plain");
                EXPECT_TRUE(answer.body.starts_with("Forbidden: ")) << answer.body;
            }
        }
        // An accepted row leaves 7 behind. Without this reset, the next refused row could not show
        // that its update was kept out.
        probe.a = 0.0;
        const auto changed =
            request(port, "POST", "/update", c.host, origin + "Content-Type: application/json\r\n", update);
        EXPECT_EQ(changed.status, c.status);
        EXPECT_EQ(probe.a, c.status == 200 ? 7.0 : 0.0);
    }

    // Empty values are refused, not taken for absent headers; so are doubled headers even when one
    // of them is loopback, and the refusal names the headers the client sent.
    const struct {
        // Raw header lines, each with its own line ending. They are sent with an empty host
        // argument, so the row alone decides which Host headers exist.
        std::string headers;
        std::string names;
    } refused[] = {
        {"Host:\r\n", "the Host header \"\""},
        {"Host: \t \r\n", "the Host header \"\""},
        {"Host\r\n", "the Host header \"\""},
        {"hOsT:\r\n", "the Host header \"\""},
        {"Host: localhost:" + p + "\r\nOrigin:\r\n", "the web origin \"\""},
        {"Host: localhost:" + p + "\r\nHost: attacker.example\r\n",
         "2 Host headers (\"localhost:" + p + "\", \"attacker.example\")"},
        {"Host: localhost:" + p + "\r\nOrigin: http://localhost\r\nOrigin: http://attacker.example\r\n",
         "2 Origin headers (\"http://localhost\", \"http://attacker.example\")"},
        {"Host: localhost:" + p + "\r\nOrigin: http://localhost\r\nOrigin:\r\n",
         "2 Origin headers (\"http://localhost\", \"\")"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.headers);
        const auto answer = request(port, "GET", "/config", "", r.headers);
        EXPECT_EQ(answer.status, 403);
        EXPECT_NE(answer.body.find(r.names), std::string::npos) << answer.body;
    }
}

TEST_F(ServerTest, ClientBytesAreEscapedInAnswers) {
    const std::string p = std::to_string(port);
    const struct {
        std::string target;
        std::string host;
        // The escaped form expected in the answer. Control bytes and bytes that are not valid
        // UTF-8 turn into \x and two hex digits, and a backslash is doubled so that it cannot be
        // mistaken for the start of an escape.
        std::string shown;
    } cases[] = {
        {"/query?ID=%00", "localhost:" + p, "got \"\\x00\"."},
        {"/query?ID=1%0D%0AX-Injected:%201", "localhost:" + p, "got \"1\\x0D\\x0AX-Injected: 1\"."},
        {"/query?ID=%FF%C3%A9\\", "localhost:" + p, "got \"\\xFF\xC3\xA9\\\\\"."}, // é is kept
        {"/config", "local%00host:" + p, "the Host header \"local\\x00host:" + p + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " / " + c.host);
        const auto answer = request(port, "GET", c.target, c.host);
        // The first three rows fail on the id (400), the last on the Host header (403).
        EXPECT_TRUE(answer.status == 400 || answer.status == 403) << answer.status;
        EXPECT_NE(answer.body.find(c.shown), std::string::npos) << answer.body;
        // Fatal, because back() on an empty string is undefined.
        ASSERT_FALSE(answer.body.empty());
        EXPECT_EQ(answer.body.back(), '\n');
        // Stops before the last byte, the closing newline, which would itself fail the test for
        // control bytes.
        for (std::size_t k = 0; k + 1 < answer.body.size(); ++k) {
            // Plain char may be signed, in which case 0xC3 would compare as negative and a
            // legitimate é would fail.
            const auto byte = static_cast<unsigned char>(answer.body[k]);
            EXPECT_TRUE(byte >= 0x20 && byte != 0x7F && byte != 0xFF) << "byte " << int(byte) << " at " << k;
        }
    }
}

TEST_F(ServerTest, RefusesOversizeBodies) {
    std::string body = "{\"ID\":" + id + ",\"A\":3,\"B\":3,\"Padding\":\"";
    // The padding alone fills the limit, so the JSON around it takes the body over. The text stays
    // valid JSON, which leaves size as the only ground for refusal.
    body.append(Server::maximumBodySize, 'x');
    body += "\"}";
    const auto answer = post(port, "/update", body);
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(probe.a, 0.0);

    // The server still answers afterwards.
    EXPECT_EQ(post(port, "/update", "{\"ID\":" + id + ",\"A\":3}").body, "OK");
    EXPECT_EQ(probe.a, 3.0);
}

// Reads the process's peak memory, a mark that only rises, so a later reading minus an earlier one
// also shows memory that was freed in between. The number follows the six characters of "VmHWM:"
// and is in kB: "VmHWM: 5120 kB" gives 5120 * 1024 = 5242880.
std::size_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    // Reached when the system reports no such line; two readings of 0 then differ by 0 and the
    // memory checks pass without measuring.
    return 0;
}

TEST_F(ServerTest, RefusesOversizeBodiesOfEveryFraming) {
    const std::string start = "{\"ID\":" + id + ",\"A\":5,\"B\":5,\"Padding\":\"";
    // 64 KiB, the unit that is streamed again and again to make up the large bodies.
    const std::string piece(std::size_t{1} << 16, 'x');
    // A chunked body of ten times the limit is refused while it streams in; the server never holds it.
    const std::size_t before = peakResidentBytes();
    const auto chunked =
        postChunked(port, "/update", start, 10 * (Server::maximumBodySize / piece.size()), piece);
    EXPECT_EQ(chunked.status, 413);
    EXPECT_EQ(chunked.contentType, "text/plain");
    // Client and server share this process, so the figure covers both. Five times the limit leaves
    // room for that, yet stays well under the ten times that holding the whole body would take.
    EXPECT_LT(peakResidentBytes() - before, 5 * Server::maximumBodySize);
    EXPECT_EQ(probe.a, 0.0);
    // Other targets and methods take no body: they are answered without reading one.
    for (const std::string& target : {std::string("/config"), "/query?ID=" + id, std::string("/nothing")}) {
        SCOPED_TRACE(target);
        const auto other =
            postChunked(port, target, start, 10 * (Server::maximumBodySize / piece.size()), piece);
        // POST to a path that exists for GET gets the same 404 as POST to an unknown path.
        EXPECT_EQ(other.status, 404);
        EXPECT_NE(other.body.find("only POST \"/update\" takes a request body"), std::string::npos)
            << other.body;
    }
    for (const std::string method : {"PUT", "PATCH", "DELETE"}) {
        SCOPED_TRACE(method);
        const auto other = sendRaw(
            port, method + " /update HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\n{\"ID\":1}");
        EXPECT_EQ(other.status, 404);
    }
    // Measured from the same starting mark, so it also covers the three streams sent to the other
    // targets.
    EXPECT_LT(peakResidentBytes() - before, 5 * Server::maximumBodySize);

    // One byte over the limit is too much; exactly the limit is read (and then found not to be JSON).
    const std::size_t fill = Server::maximumBodySize - start.size();
    EXPECT_EQ(postChunked(port, "/update", start, 1, std::string(fill + 1, 'x')).status, 413);
    const auto atLimit = postChunked(port, "/update", start, 1, std::string(fill, 'x'));
    // The padding string is never closed, so the JSON parser fails. That failure shows the body
    // was accepted and read, where an oversize one would have given 413.
    EXPECT_EQ(atLimit.status, 500);
    EXPECT_NE(atLimit.body.find("parse"), std::string::npos) << atLimit.body;

    // A POST with neither a length nor chunks has no body, whatever follows its head.
    const auto unframed =
        sendRaw(port, "POST /update HTTP/1.1\r\nHost: localhost\r\n\r\n{\"ID\":" + id + ",\"A\":6}");
    // With no body there is no JSON to parse, so the update fails and the trailing "A":6 is not
    // applied.
    EXPECT_EQ(unframed.status, 500);
    EXPECT_EQ(probe.a, 0.0);

    // Small chunked bodies are read as any other.
    EXPECT_EQ(postChunked(port, "/update", "{\"ID\":" + id + ",", 1, "\"A\":4}").body, "OK");
    // The JSON object was cut between two pieces, so this value shows that they were joined before
    // parsing.
    EXPECT_EQ(probe.a, 4.0);
}

// The runner side of the StepLock: each step reads the probe twice around some work; updates
// sent while the run is in progress must land between steps, never inside one.
TEST_F(ServerTest, UpdatesDuringARunLandBetweenSteps) {
    std::atomic<bool> running = true;
    std::atomic<int> stepsDone = 0;
    // Needs no atomic: only the runner thread writes it, and it is read after that thread is
    // joined.
    int tornSteps = 0;
    std::thread runner([&] {
        // Goes on while clients are sending, and for at least 50 steps in case they finish
        // quickly.
        while (running || stepsDone < 50) {
            // Taken anew for each step and released at its end; that gap is where a waiting update
            // can get in.
            std::lock_guard step(StepLock::instance());
            const double a = probe.a;
            const double b = probe.b;
            volatile double work = 0.0;
            for (int i = 0; i < 2000; ++i)
                work = work + a * i;
            // A mismatch between a and b means the read fell between the two writes of load.
            // Reading the probe again catches a complete update that landed during the work.
            if (a != b || probe.a != a || probe.b != b) ++tornSteps;
            ++stepsDone;
        }
    });

    constexpr int clients = 4;
    constexpr int updatesPerClient = 40;
    std::atomic<int> accepted = 0;
    std::vector<std::thread> senders;
    for (int c = 0; c < clients; ++c) {
        senders.emplace_back([&, c] {
            for (int k = 1; k <= updatesPerClient; ++k) {
                // Values are unique across clients because k stays below 1000: client 2 sends 2007
                // as its seventh. A and B get the same value, so a mixed pair can only come from
                // two different updates.
                const std::string value = std::to_string(c * 1000 + k);
                const auto answer =
                    post(port, "/update", "{\"ID\":" + id + ",\"A\":" + value + ",\"B\":" + value + "}");
                if (answer.body == "OK") ++accepted;
                // Adds five reads per client, so that saving the probe also competes with steps
                // and updates.
                if (k % 8 == 0) get(port, "/query?ID=" + id + "&data=true");
            }
        });
    }
    for (auto& sender : senders)
        sender.join();
    // Cleared only after the senders are joined, so steps keep running for as long as updates
    // arrive.
    running = false;
    runner.join();

    EXPECT_EQ(accepted, clients * updatesPerClient);
    EXPECT_EQ(tornSteps, 0);
    // Which client came last is not fixed, but whichever it was, the pair must be its own.
    EXPECT_EQ(probe.a, probe.b);
}

// Outside a run the script thread makes and drops objects while clients look theirs up.
TEST_F(ServerTest, LookupsWhileTheScriptMakesObjects) {
    std::atomic<bool> clientsDone = false;
    std::thread script([&] {
        while (!clientsDone) {
            std::vector<Probe> made(64); // enough new entries to grow the registry's table
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> answered = 0;
    for (int c = 0; c < 3; ++c) {
        // The probe itself is not changed in this test, so each answer must equal its saved text.
        // A failed or garbled lookup simply goes uncounted.
        clients.emplace_back([&] {
            for (int k = 0; k < 30; ++k)
                if (get(port, "/query?ID=" + id + "&data=true").body == saved(probe)) ++answered;
        });
    }
    for (auto& client : clients)
        client.join();
    // Set after the clients are joined, so that objects are made and dropped throughout their
    // lookups.
    clientsDone = true;
    script.join();
    // 3 clients times 30 requests.
    EXPECT_EQ(answered, 90);
}

TEST(StepLock, NestsOnTheHoldingThread) {
    auto& lock = StepLock::instance();
    std::atomic<bool> entered = false;
    // Declared outside the locked block so that it can be joined after the outer guard is gone.
    // Joining inside would deadlock, as the thread waits for that same lock.
    std::thread other;
    {
        std::lock_guard outer(lock);
        {
            // Released first, and that must not free the lock while the outer guard still holds
            // it.
            std::lock_guard inner(lock); // an inner solve that is a step of its own
        }
        other = std::thread([&] {
            std::lock_guard taken(lock);
            entered = true;
        });
        // Gives the other thread time to reach the lock. If it is slow to start the check below
        // still passes, so the delay cannot cause a false failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(entered); // still held by the outer level
    }
    other.join(); // released by the outer level: the waiting thread gets its turn
    EXPECT_TRUE(entered);
}

TEST(Server, BusyPortLeavesTheScriptRunning) {
    // Hold a loopback port open, then ask a server for it.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    // Zero-initialised, so the port is 0 and bind picks a free one; getsockname reads the chosen
    // number back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int busy = ntohs(address.sin_port);

    // Declared ahead of the servers below, which all refer to the tree, so it outlives them.
    Probe probe;
    SavedTree tree(probe);
    {
        Server server(tree, busy);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // A busy port is reported by the return value, not by an exception, so a caller can carry
        // on without a server.
        EXPECT_FALSE(server.start());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("Server started"), std::string::npos);
        // The two streams are searched together, so the test does not depend on which of them the
        // message goes to.
        EXPECT_NE((out + err).find("Server could not listen on localhost:" + std::to_string(busy)),
                  std::string::npos)
            << out << err;
        EXPECT_FALSE(server.isListening());
    }
    ::close(holder);

    // A port another server listens on is busy too: the second server does not share it.
    {
        Server first(tree, 0);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(first.start());
        testing::internal::GetCapturedStdout();
        const int taken = first.getPort();
        Server second(tree, taken);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(second.start());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE((out + err).find("Server could not listen on localhost:" + std::to_string(taken)),
                  std::string::npos)
            << out << err;
        EXPECT_FALSE(second.isListening());
        // The first server must still answer after the second failed to take its port.
        EXPECT_EQ(get(taken, "/create").status, 200);
    }

    // Once the port is free the same server can be started on it.
    Server server(tree, busy);
    testing::internal::CaptureStdout();
    // The socket that held the port is closed and the earlier servers are gone, so the bind that
    // was refused above now succeeds.
    EXPECT_TRUE(server.start());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(get(busy, "/create").status, 200);
}

} // namespace
