// Random token streams never crash or hang the compiler; compiled programs evaluate without
// allocating; independent compiled copies evaluate concurrently on many threads.

#include "Core/Expressions/tests/Fixture.hpp"

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>
#include <vector>

// Counts every allocation of the process, so that a test can check a region allocates nothing.
namespace {
// Stresses the compiler with generated and oversized texts, and compiled programs with long
// evaluation loops. The generated texts may compile or fail, but a failure has to pass
// check_error, which ties the report to the text. The evaluation tests finish compiling first,
// then either compare this counter before and after a loop or compare the output of threads with
// that of a serial run. The counter is fed by the replaced operator new below, which serves the
// whole program, and it is atomic because threads allocate at the same time.
std::atomic<long> g_allocations{0};
}
// Memory comes from malloc, since using new here would call this function again.
void* operator new(std::size_t n) {
    // Relaxed order is enough, because the total matters and no other data is published through
    // it.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Forwarding to the scalar form counts an array allocation once.
void* operator new[](std::size_t n) {
    return operator new(n);
}
// The delete operators have to be replaced along with new, because memory from malloc must go back
// through free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
// The compiler may pick the sized forms when it knows the size; free does not need it.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace ostrel::expr::testing {
namespace {

// Whole tokens are mixed with openings such as "a[" and "var v[3] := {", which lead into indexing
// and initialisers sooner than single symbols would. "q" names no registered cell, so it yields
// undefined symbols unless the text defines it.
const char* const kVocabulary[] = {
    "x",         "y",     "a",      "b",    "pi",   "q",    "1",
    "2.5",       ".5",    "1e3",    "0",    "3",    "+",    "-",
    "*",         "/",     "%",      "^",    ":=",   "+=",   "-=",
    "*=",        "/=",    "%=",     "=",    "==",   "!=",   "<>",
    "<",         "<=",    ">",      ">=",   "&",    "|",    "?",
    ":",         ";",     ",",      "(",    ")",    "[",    "]",
    "{",         "}",     "and",    "or",   "not",  "nand", "nor",
    "xor",       "xnor",  "if",     "else", "var",  "true", "false",
    "sin",       "atan2", "sum",    "max",  "mand", "mor",  "clamp",
    "pow",       "while", "return", "in",   "@",    "'",    "$",
    "~",         "/*",    "*/",     "//",   "#",    "\n",   "..",
    ".",         "!",     "[*]",    "<=>",  "a[",   "b[",   "var v[3] := {",
    "var c := ",
};

// Checks the one error of a failed compile against the text it came from.
void check_error(const Parser& p, const std::string& text) {
    ASSERT_EQ(p.error_count(), 1u) << text;
    const ParserError& err = p.get_error(0);
    // Equality is allowed for errors at the end of the input. This check must come before the next
    // one, because std::string::compare throws when the position is past the end.
    ASSERT_LE(err.token.position, text.size()) << text;
    // The token must be found in the text at its reported offset; an empty token matches anywhere.
    ASSERT_EQ(text.compare(err.token.position, err.token.value.size(), err.token.value), 0)
        << text << " : token '" << err.token.value << "' at " << err.token.position;
    ASSERT_EQ(err.diagnostic.substr(0, 3), "ERR") << text;
}

TEST(ExpressionFuzz, RandomTokenStreamsCompileOrFailCleanly) {
    // A fixed seed and plain remainders give the same sequence of texts on each run; the deadline
    // decides only how many of them are tried.
    std::mt19937_64 rng(20261213);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Counted because a compiler that refused everything would otherwise pass.
    int compiled = 0;
    for (int round = 0; round < 40000 && std::chrono::steady_clock::now() < deadline; ++round) {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) {
            text += kVocabulary[rng() % std::size(kVocabulary)];
            // About two joints in three get no space, so neighbours can fuse into other tokens:
            // "<" followed by "=" reads as "<=".
            if (rng() % 3 == 0) text += ' ';
        }
        // Programs may assign to the cells, so a shared set would carry changes from round to
        // round.
        Cells cells;
        Expression e;
        e.register_symbol_table(cells.table);
        Parser p(Parser::Settings{40, 200});
        // An accepted program runs twice, the second time on cells that the first run may have
        // changed. Its value is not compared, as a random text has no known result.
        if (p.compile(text, e)) {
            ++compiled;
            EXPECT_EQ(p.error_count(), 0u);
            (void)e.value();
            (void)e.value();
        } else {
            check_error(p, text);
            // A fatal failure inside check_error leaves only that function, so the loop has to ask
            // for it.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    EXPECT_GT(compiled, 0); // the vocabulary does produce valid programs
}

TEST(ExpressionFuzz, RandomBytesCompileOrFailCleanly) {
    std::mt19937_64 rng(7);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int round = 0; round < 20000 && std::chrono::steady_clock::now() < deadline; ++round) {
        // Lengths run from 0 to 15, so the empty text is covered, and the bytes include zero,
        // which must not end the text early.
        std::string text(static_cast<std::size_t>(rng() % 16), ' ');
        for (char& c : text)
            c = static_cast<char>(rng() % 256);
        Cells cells;
        Expression e;
        e.register_symbol_table(cells.table);
        Parser p;
        if (p.compile(text, e)) {
            (void)e.value();
        } else {
            check_error(p, text);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// Every recursive construct is bounded by the nesting limit, so no input exhausts the stack.
TEST(ExpressionFuzz, DeepRecursionIsRefused) {
    auto repeat = [](const std::string& s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i)
            r += s;
        return r;
    };
    auto join = [](std::string head, const std::string& tail) { return head.append(tail); };
    // Chains such as " := x", "1 ? 1 : " and "else if" look flat but nest to the right, each link
    // holding the rest. The bracket rows are never closed, so the limit has to stop them during
    // reading, before the missing closer is noticed.
    const std::string inputs[] = {
        repeat("(", 100000),
        join(repeat("-", 100000), "1"),
        join("2", repeat("^2", 100000)),
        join(repeat("1 ? 1 : ", 100000), "1"),
        join("x", repeat(" := x", 100000)),
        join("if (1) 1; ", repeat("else if (1) 1; ", 100000)),
        repeat("sin(", 100000),
        repeat("a[", 100000),
        repeat("{", 100000),
        join(repeat("not ", 100000), "1"),
    };
    for (const std::string& text : inputs) {
        Cells cells;
        Expression e;
        e.register_symbol_table(cells.table);
        Parser p;
        ASSERT_FALSE(p.compile(text, e)) << text.substr(0, 20);
        check_error(p, text);
        // The mode shows that depth was the reason and not, say, an unclosed bracket.
        EXPECT_EQ(p.get_error(0).mode, ErrorMode::Limit)
            << text.substr(0, 20) << ": " << p.get_error(0).diagnostic;
    }
}

// Long flat inputs compile in time proportional to their length.
TEST(ExpressionFuzz, ManyDefinitionsAndStatements) {
    // The 50000 statements far exceed the default tree depth of 10000, so a statement list must
    // not count as depth the way a chain of additions does.
    std::string text;
    for (int i = 0; i < 50000; ++i)
        text += "var v" + std::to_string(i) + " := " + std::to_string(i) + ";";
    // Reads the last and the first local, giving 49999 + 0.
    text += "v49999 + v0";
    Cells cells;
    Expression e;
    ASSERT_TRUE(compile(cells, text, e));
    EXPECT_EQ(e.value(), 49999);
}

TEST(ExpressionEvaluation, AllocatesNothing) {
    Cells cells;
    double result[3] = {0, 0, 0};
    cells.table.add_vector("cev_result", result);
    Expression scalar, vector;
    // Covers a local, compound assignment, calls, a computed index and a branch in one program.
    ASSERT_TRUE(compile(cells, "var c := x; c += sin(2*pi*x)*y^2 + a[x - 1]; if (c > 1) c; else -c", scalar));
    ASSERT_TRUE(compile(cells,
                        "var cev_cross0[3] := {0,0,0}; cev_cross0[0] := a[1]*b[2] - a[2]*b[1]; "
                        "cev_cross0[1] := a[2]*b[0] - a[0]*b[2]; cev_cross0[2] := a[0]*b[1] - a[1]*b[0];\n"
                        "cev_result := (cev_cross0 + abs(a)); 0;",
                        vector));
    double sum = 0.0;
    // Read after both compiles, with no test macro before the second reading, since compiling and
    // reporting may allocate.
    const long before = g_allocations.load();
    for (int i = 0; i < 500000; ++i) {
        // x stays between 1 and 1.5, so the index x - 1 truncates to 0 and remains in range.
        cells.x = 1.0 + 1e-6 * i;
        sum += scalar.value() + vector.value();
    }
    const long after = g_allocations.load();
    EXPECT_EQ(after - before, 0);
    // A single NaN or infinity would stay in the sum, so this shows that the loop computed real
    // values.
    EXPECT_TRUE(std::isfinite(sum));
}

// Each thread evaluates its own compiled copies over its own cells; results equal a serial run.
TEST(ExpressionEvaluation, ManyThreadsWithOwnCopies) {
    const char* scalar_text = "var r := hypot(x, y); sin(2*pi*x)*y^2 + if(r > 1, log(r), r) - max(a)*x";
    const char* vector_text =
        "var cev_cv0[3] := a*x + b;\n"
        "var cev_cross1[3] := {0,0,0}; cev_cross1[0] := cev_cv0[1]*b[2] - cev_cv0[2]*b[1]; "
        "cev_cross1[1] := cev_cv0[2]*b[0] - cev_cv0[0]*b[2]; "
        "cev_cross1[2] := cev_cv0[0]*b[1] - cev_cv0[1]*b[0];\n"
        "cev_result := (cev_cross1 / (1 + y^2)); 0;";
    constexpr int kPoints = 100000;
    constexpr int kThreads = 8;
    // The cells depend on i alone, so the serial run and the threads see identical inputs.
    auto point = [](int i, Cells& c) {
        c.x = 0.001 * i - 3.0;
        c.y = std::cos(0.01 * i);
        c.a[0] = 0.5 * c.x;
        c.b[2] = c.y - 1;
    };
    // Cells, result and expressions are local to the call; only the output vector belongs to the
    // caller. Each point takes four slots: the scalar at 4i and the vector at 4i + 1 to 4i + 3.
    auto run = [&](std::vector<double>& out) {
        Cells cells;
        double result[3];
        cells.table.add_vector("cev_result", result);
        Expression s, v;
        // Failure is returned as a flag, because the fatal assertions need a function that returns
        // void.
        if (!compile(cells, scalar_text, s) || !compile(cells, vector_text, v)) return false;
        out.resize(4 * kPoints);
        for (int i = 0; i < kPoints; ++i) {
            point(i, cells);
            out[4 * i] = s.value();
            // The program ends in 0, so its value is ignored and its effect is read from result.
            v.value();
            for (int k = 0; k < 3; ++k)
                out[4 * i + 1 + k] = result[k];
        }
        return true;
    };
    std::vector<double> reference;
    ASSERT_TRUE(run(reference));
    // Sized before the threads start, so that no element moves while a thread holds a reference to
    // it.
    std::vector<std::vector<double>> results(kThreads);
    // Characters rather than bool, because vector<bool> packs flags together and neighbouring
    // threads would write to the same byte.
    std::vector<char> ok(kThreads, 0);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it; the locals captured by reference must
    // outlive the join.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { ok[t] = run(results[t]); });
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(ok[t]);
        ASSERT_EQ(results[t].size(), reference.size());
        // Comparing bits accepts equal NaNs and tells 0 from -0, neither of which == does.
        for (std::size_t i = 0; i < reference.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(results[t][i]), std::bit_cast<std::uint64_t>(reference[i]))
                << "thread " << t << " value " << i;
    }
}

} // namespace
} // namespace ostrel::expr::testing
