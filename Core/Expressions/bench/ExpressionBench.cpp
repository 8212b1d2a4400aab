// Engine against compiled C++ on the same formulas, measured in the same run. Each benchmark
// pair is named <formula>/engine and <formula>/cpp; the summary at the end prints the ratio.

#include "Core/Expressions/Parser.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

namespace {

using ostrel::expr::Expression;
using ostrel::expr::Parser;
using ostrel::expr::SymbolTable;

// Used by the compiled side and registered as the table's "pi", so both sides of a pair work from
// the same constant.
constexpr double kPi = 3.141592653589793;

// The cells a formula reads, as the framework registers them.
struct Cells {
    double f = 50.0, t = 0.001, x = 0.3, y = 0.7;
    double v0[3] = {0.1, 0.2, 0.3};
    double v1[3] = {0.4, 0.5, 0.6};
    double result[3] = {0.0, 0.0, 0.0};
    SymbolTable table;
    // The names registered here are the ones the formula texts use. The table refers to the
    // members, so a Cells object has to stay where it is for as long as an expression compiled
    // against it is evaluated.
    Cells() {
        table.add_variable("f", f);
        table.add_variable("t", t);
        table.add_variable("x", x);
        table.add_variable("y", y);
        table.add_vector("cev_v0", v0);
        table.add_vector("cev_v1", v1);
        table.add_vector("cev_result", result);
        table.add_constant("pi", kPi);
    }
    // A new point per evaluation, so nothing can be hoisted out of the loop.
    void step() {
        // The increments are tiny, so the operands stay in the same range over millions of
        // iterations and the cost of sin or a product does not drift.
        t += 1e-6;
        v0[0] += 1e-9;
        x += 1e-9;
    }
};

// Compiles one formula against the cells' table. A formula that fails to compile ends the
// benchmark with an exception carrying its text and the first diagnostic, so no timing is printed
// for a broken formula.
Expression compiled(Cells& cells, const char* text) {
    Expression e;
    e.register_symbol_table(cells.table);
    Parser p;
    if (!p.compile(text, e)) throw std::runtime_error(std::string(text) + ": " + p.get_error(0).diagnostic);
    return e;
}

const char* const kSin = "sin(2*pi*f*t)*x^2";
const char* const kSquares = "cev_v0[0]^2 + cev_v0[1]^2";
// The trailing "0;" gives the program a scalar value. The assignment itself is a vector, and a
// vector as the final value is refused by the compiler with ERR015.
const char* const kVecSin = "cev_result := (sin(2*pi*cev_v0)); 0;";
// Builds the product in a local vector and copies it to cev_result at the end; cpp_cross follows
// the same two steps with r and c.result, so both sides do equal work.
const char* const kCross = "var cev_cross0[3] := {0,0,0}; cev_cross0[0] := cev_v0[1]*cev_v1[2] - "
                           "cev_v0[2]*cev_v1[1]; cev_cross0[1] := cev_v0[2]*cev_v1[0] - cev_v0[0]*cev_v1[2]; "
                           "cev_cross0[2] := cev_v0[0]*cev_v1[1] - cev_v0[1]*cev_v1[0];\n"
                           "cev_result := (cev_cross0); 0;";
// Ten statements, nine definitions and a final value, each using earlier ones, so the engine has
// to keep many intermediate values alive.
const char* const kProgram = "var a := x + 1; var b := a * y; var c := b - x / 2; var d := c^2 + a; "
                             "var e := d * 0.5 + b; var g := e - c * a; var h := g + d / (1 + a^2); "
                             "var k := h * h - e; var m := k + g * 0.25; m - 3 * x";

// Shared timing loop of both sides. cells.step() is timed along with the formula, so its cost is
// part of both numbers in a ratio. DoNotOptimize keeps the result alive, and ClobberMemory makes
// the compiler assume that the cells were read, so stores into result cannot be dropped.
template <class Step>
void loop(benchmark::State& state, Cells& cells, Step&& step) {
    for (auto _ : state) {
        cells.step();
        benchmark::DoNotOptimize(step());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// Compilation happens before the loop and is not timed. cells is declared first and therefore
// outlives e, which reads its members.
void engine(benchmark::State& state, const char* text) {
    Cells cells;
    Expression e = compiled(cells, text);
    loop(state, cells, [&] { return e.value(); });
}

void cpp_sin(benchmark::State& state) {
    Cells c;
    loop(state, c, [&] { return std::sin(2 * kPi * c.f * c.t) * (c.x * c.x); });
}

void cpp_squares(benchmark::State& state) {
    Cells c;
    loop(state, c, [&] { return c.v0[0] * c.v0[0] + c.v0[1] * c.v0[1]; });
}

void cpp_vec_sin(benchmark::State& state) {
    Cells c;
    loop(state, c, [&] {
        for (int i = 0; i < 3; ++i)
            c.result[i] = std::sin(2 * kPi * c.v0[i]);
        return 0.0;
    });
}

void cpp_cross(benchmark::State& state) {
    Cells c;
    loop(state, c, [&] {
        double r[3];
        r[0] = c.v0[1] * c.v1[2] - c.v0[2] * c.v1[1];
        r[1] = c.v0[2] * c.v1[0] - c.v0[0] * c.v1[2];
        r[2] = c.v0[0] * c.v1[1] - c.v0[1] * c.v1[0];
        for (int i = 0; i < 3; ++i)
            c.result[i] = r[i];
        return 0.0;
    });
}

void cpp_program(benchmark::State& state) {
    // The cells are called cc here because c is one of the formula's own variables.
    Cells cc;
    loop(state, cc, [&] {
        const double x = cc.x, y = cc.y;
        const double a = x + 1, b = a * y, c = b - x / 2, d = c * c + a, e = d * 0.5 + b, g = e - c * a;
        const double h = g + d / (1 + a * a), k = h * h - e, m = k + g * 0.25;
        return m - 3 * x;
    });
}

void compile_200(benchmark::State& state) {
    Cells cells;
    const std::string text =
        "sin(2*pi*f*t)*x^2 + cos(pi*y)/(1 + x^2) - hypot(cev_v0[0], cev_v0[1])*exp(-t/2) + "
        "if(x > y, sqrt(abs(x - y)), log(1 + y^2)) + clamp(0, cev_v1[2]*3, 1) - "
        "max(x, y, f/100)*0.5";
    // Expression and Parser are created anew in each iteration, so their construction and
    // destruction count towards the compile time. The formula is compiled but not evaluated.
    for (auto _ : state) {
        Expression e;
        e.register_symbol_table(cells.table);
        Parser p;
        benchmark::DoNotOptimize(p.compile(text, e));
    }
    state.SetLabel(std::to_string(text.size()) + " characters");
}

// Prints, after the usual table, engine time over C++ time for each formula.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const std::string name = r.benchmark_name();
            // Splits at the last slash: "squares/cpp" is filed under "squares" with the key "cpp".
            // A name without a slash, such as compile_200chars, stays out of the summary. If a
            // name is reported again, the later time replaces the earlier one.
            const auto slash = name.rfind('/');
            if (slash == std::string::npos) continue;
            times_[name.substr(0, slash)][name.substr(slash + 1)] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-12s %14s %14s %10s\n", "formula", "engine [ns]", "C++ [ns]", "ratio");
        for (const auto& [formula, t] : times_) {
            // A command-line filter can select one half of a pair; without the other half there is
            // no ratio to print.
            if (!t.count("engine") || !t.count("cpp")) continue;
            std::printf("%-12s %14.2f %14.2f %10.2f\n", formula.c_str(), t.at("engine"), t.at("cpp"),
                        t.at("engine") / t.at("cpp"));
        }
    }

private:
    // Formula, then side, then time. The map is ordered, so the summary lists the formulas
    // alphabetically and not in the order they were run.
    std::map<std::string, std::map<std::string, double>> times_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("sin_formula/engine", engine, kSin);
    benchmark::RegisterBenchmark("sin_formula/cpp", cpp_sin);
    benchmark::RegisterBenchmark("squares/engine", engine, kSquares);
    benchmark::RegisterBenchmark("squares/cpp", cpp_squares);
    benchmark::RegisterBenchmark("vector_sin/engine", engine, kVecSin);
    benchmark::RegisterBenchmark("vector_sin/cpp", cpp_vec_sin);
    benchmark::RegisterBenchmark("cross/engine", engine, kCross);
    benchmark::RegisterBenchmark("cross/cpp", cpp_cross);
    benchmark::RegisterBenchmark("program10/engine", engine, kProgram);
    benchmark::RegisterBenchmark("program10/cpp", cpp_program);
    benchmark::RegisterBenchmark("compile_200chars", compile_200)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    // The reporter gathers times while the benchmarks run and prints the ratios when the library
    // calls Finalize, so the benchmarks have to be registered before this run starts.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
