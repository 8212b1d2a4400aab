/*
 * Tests formula coefficients along the path a text takes: references in braces are replaced by
 * generated variables, vector literals and cross products are moved into a prelude, the program is
 * compiled, and the engine is evaluated. The front-end tests compare the generated texts and error
 * messages literally, so a change in naming or numbering shows up here. The evaluation tests share
 * a fixed set of registered constants from makeManager and the transformation from stretchedTet.
 * Later tests cover threads, reference cycles and an engine that outlives its manager, where the
 * order of making, evaluating and releasing matters.
 */
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

AffineTransformation stretchedTet() {
    fem::DenseMatrix A(3, 3);
    A = 0.0;
    A(0, 0) = 2.0;
    A(1, 1) = 3.0;
    A(2, 2) = 0.5;
    // The shear makes world x depend on reference y as well. The reference point (0.25, 0.5,
    // 0.125) maps to x = 2*0.25 + 0.25*0.5 + 1 = 1.625, y = 3*0.5 - 1 = 0.5 and z = 0.5*0.125 +
    // 0.5 = 0.5625.
    A(0, 1) = 0.25;
    fem::Vector b(3);
    b(0) = 1.0;
    b(1) = -1.0;
    b(2) = 0.5;
    return AffineTransformation(A, b);
}

fem::IntegrationPoint point(double x, double y, double z) {
    fem::IntegrationPoint ip;
    ip.Set3(x, y, z);
    return ip;
}

double evalScalar(fem::Coefficient const& engine, fem::IntegrationPoint const& ip) {
    // A fresh transformation per call lets several threads call this helper at once on the same
    // engine.
    auto T = stretchedTet();
    T.SetIntPoint(&ip);
    return const_cast<fem::Coefficient&>(engine).Eval(T, ip);
}

fem::Vector evalVector(fem::VectorCoefficient const& engine, fem::IntegrationPoint const& ip) {
    auto T = stretchedTet();
    T.SetIntPoint(&ip);
    // Passed in empty, so the engine has to size its output.
    fem::Vector V;
    const_cast<fem::VectorCoefficient&>(engine).Eval(V, T, ip);
    return V;
}

/// A manager with "Pressure" (scalar, 4), "Mag Flux" (vector), "A", "B", "C" (vectors) and "Field"
/// registered both as a scalar and as a vector "field".
std::shared_ptr<CoefficientFunctionManager> makeManager() {
    auto manager = std::make_shared<CoefficientFunctionManager>();
    manager->registerUserCff("Pressure", std::make_shared<CffConstantScalar>(4.0));
    manager->registerUserCff("Mag Flux", std::make_shared<CffConstantVector>(1.0, 2.0, 3.0));
    manager->registerUserCff("A", std::make_shared<CffConstantVector>(1.0, 2.0, 3.0));
    manager->registerUserCff("B", std::make_shared<CffConstantVector>(4.0, 5.0, 6.0));
    manager->registerUserCff("C", std::make_shared<CffConstantVector>(0.0, 0.0, 1.0));
    manager->registerUserCff("Field", std::make_shared<CffConstantScalar>(7.0));
    // This must not replace the scalar "Field": names are matched without regard to case or
    // blanks, but scalars and vectors are registered side by side.
    manager->registerUserCff("field", std::make_shared<CffConstantVector>(7.0, 7.0, 7.0));
    return manager;
}

template <class F>
std::string cffExpressionErrorOf(F&& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    // Returned when nothing was thrown, so comparing it with an expected message fails and shows
    // the reason.
    return "(no error)";
}

} // namespace

TEST(CffExpressionFrontEnd, ReferencesAndAccessorsAreRewritten) {
    auto const manager = makeManager();
    struct Case {
        char const* text;
        char const* rewritten;
        std::size_t scalars, vectors;
    };
    // Variables are numbered by first appearance with one counter for scalars and vectors, and a
    // repeated reference reuses its variable. Braces whose content does not look like a name stay
    // as they are, while an inner reference is still replaced, as in {a{Pressure}}. An accessor
    // becomes an index when it directly follows an operand and is a lone x, y or z in either case;
    // so "a .x", ".xx", ".x_1" and the number 1.e5 are left alone.
    Case const cases[] = {
        {"2*{Pressure} + {Pressure}", "2*cev_v0 + cev_v0", 1, 0},
        {"{Pressure} + {A}.x", "cev_v0 + cev_v1[0]", 1, 1},
        {"{ pressure } - {PRESSURE}", "cev_v0 - cev_v0", 1, 0},
        {"{magflux}.y + {Mag Flux}.Z", "cev_v0[1] + cev_v0[2]", 0, 1},
        {"{field}", "cev_v0", 1, 0}, // a scalar wins over a vector of the same canonical name
        {"{1abc} + {a-b} + {} + {   }", "{1abc} + {a-b} + {} + {   }", 0, 0},
        {"{a{Pressure}}", "{acev_v0}", 1, 0},
        {"1 + { no closing brace", "1 + { no closing brace", 0, 0},
        {".x + a .x + a.X + (a+b).Z", ".x + a .x + a[0] + (a+b)[2]", 0, 0},
        {"{A}.xx + a.x_1 + 1.e5 + v[1].y", "cev_v0.xx + a.x_1 + 1.e5 + v[1][1]", 0, 1},
    };
    for (auto const& c : cases) {
        auto const bindings = CffExpression::resolveBraces(c.text, manager.get());
        EXPECT_EQ(bindings.expression, c.rewritten) << c.text;
        EXPECT_EQ(bindings.scalars.size(), c.scalars) << c.text;
        EXPECT_EQ(bindings.vectors.size(), c.vectors) << c.text;
    }
    auto const mixed = CffExpression::resolveBraces("{Pressure} + {A}.x", manager.get());
    EXPECT_EQ(mixed.scalars[0].variable, "cev_v0");
    EXPECT_EQ(mixed.vectors[0].variable, "cev_v1");
    EXPECT_EQ(mixed.scalars[0].function, manager->getCffScalar("Pressure"));
    // A text without references needs no manager.
    EXPECT_EQ(CffExpression::resolveBraces("sqrt(2)", nullptr).expression, "sqrt(2)");
}

TEST(CffExpressionFrontEnd, UnknownNamesAreRefused) {
    auto const manager = makeManager();
    struct Case {
        char const* text;
        CoefficientFunctionManager const* manager;
        char const* message;
    };
    // The message shows the name with its outer blanks trimmed but the inner ones kept. Without a
    // manager a name is reported just like an unregistered one.
    Case const cases[] = {
        {"{X}", manager.get(), "Unknown name 'X' in expression (no registered coefficient with that name)"},
        {"1 + { Magnetic  Field }", manager.get(),
         "Unknown name 'Magnetic  Field' in expression (no registered coefficient with that name)"},
        {"{Pressure}", nullptr,
         "Unknown name 'Pressure' in expression (no registered coefficient with that name)"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(cffExpressionErrorOf([&] { CffExpression::resolveBraces(c.text, c.manager); }), c.message)
            << c.text;
}

TEST(CffExpressionFrontEnd, OversizedTextsAreRefusedBeforeRewriting) {
    auto const manager = makeManager();
    // Exactly one level over the limit of 400, but only 803 characters long, so the length limit
    // cannot be what stops it.
    std::string const deep = std::string(401, '[') + "1" + std::string(401, ']');
    // One character over the limit. Apart from its length this is the valid formula "1" followed
    // by blanks, so nothing else can cause the refusal.
    std::string longText(16385, ' ');
    longText.front() = '1';
    struct Case {
        std::string text;
        std::string message;
    };
    Case const cases[] = {
        {deep, "Expression nests brackets 401 levels deep (at most 400)."},
        {longText, "Expression is too long: 16385 characters (at most 16384)."},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(cffExpressionErrorOf([&] { CffExpressionScalar(c.text).makeEngine(manager.get()); }),
                  c.message);
        EXPECT_EQ(cffExpressionErrorOf([&] { CffExpressionVector(c.text).makeEngine(manager.get()); }),
                  c.message);
    }
    // Within the bounds, unmatched braces and nested literals are rewritten without trouble.
    std::string const braces(16000, '{');
    // Without a closing brace there is no reference to replace, and the text comes back unchanged.
    EXPECT_EQ(CffExpression::resolveBraces(braces, manager.get()).expression, braces);
    std::string nested = "[1, 2, 3]";
    for (int level = 0; level < 390; ++level)
        nested.insert(0, 1, '[').append(", 0, 0]");
    auto const rewritten = CffExpression::preprocess(nested);
    // The start literal plus 390 wrappers make 391 literals. Inner ones are moved out first, so
    // they are numbered from 0 and the outermost, cev_lit390, is all that remains of the text.
    EXPECT_EQ(rewritten.prelude.size(), 391u);
    EXPECT_EQ(rewritten.text, "cev_lit390");
}

TEST(CffExpressionFrontEnd, ErrorTextShowsLineColumnAndCaret) {
    ostrel::expr::Parser parser;
    ostrel::expr::Expression expression;
    // The character '@' has no meaning in the formula language, so compiling it fails with a
    // single error at position 0.
    ASSERT_FALSE(parser.compile("@", expression));
    std::string const first =
        CffExpression::formatExprtkError(parser, "@", "Failed to compile scalar expression");
    // Lines and columns count from 1, positions from 0. The diagnostic is taken from the parser,
    // so the test fixes the layout around it rather than its wording.
    EXPECT_EQ(first, "Failed to compile scalar expression.\n"
                     "ostrel::expr errors: 1\n"
                     "  [0] line 1, col 1, pos 0: " +
                         parser.get_error(0).diagnostic +
                         "\n"
                         "      token: '@'\n"
                         "      context:\n"
                         "@\n"
                         "^\n"
                         "---- expression ----\n"
                         "@\n");

    // Offset 100 of a 200-character text on two lines: excerpt 40..159, caret after 60 blanks.
    std::string text = std::string(30, ' ') + "\n" + std::string(69, ' ') + "@" + std::string(99, ' ');
    ASSERT_EQ(text.size(), 200u);
    ASSERT_FALSE(parser.compile(text, expression));
    ASSERT_EQ(parser.get_error(0).token.position, 100u);
    std::string const report = CffExpression::formatExprtkError(parser, text, "ctx");
    EXPECT_NE(report.find("  [0] line 2, col 70, pos 100: "), std::string::npos) << report;
    EXPECT_NE(report.find("      context:\n" + text.substr(40, 120) + "\n" + std::string(60, ' ') + "^\n"),
              std::string::npos)
        << report;
    // The 22 characters beyond the text are the 20 of the heading, its newline and the final
    // newline; the report has to end with the full text, not the excerpt.
    EXPECT_EQ(report.substr(report.size() - text.size() - 22), "---- expression ----\n" + text + "\n");
}

TEST(CffExpressionScalar, EvaluatesFormulasAndReferences) {
    auto const manager = makeManager();
    auto const ip = point(0.25, 0.5, 0.125);
    auto T = stretchedTet();
    fem::Vector x;
    // The expected values use the same transformation that evalScalar builds, so {Position} is
    // checked against world coordinates, not reference ones.
    T.Transform(ip, x);
    struct Case {
        char const* text;
        double value;
    };
    // The last case is A.z * B[1] - MagFlux.x = 3*5 - 1 = 14, which mixes an accessor, an explicit
    // index and a name with a blank. The {Position} case gives 1.625^2 + 0.5 = 3.140625.
    Case const cases[] = {
        {"3*pi", 3 * M_PI},
        {"sqrt(2)", std::sqrt(2.0)},
        {"2*{Pressure}", 8.0},
        {"{Position}.x^2 + {position}.Y", x(0) * x(0) + x(1)},
        {"{A}.z * {B}[1] - {Mag Flux}.x", 14.0},
    };
    for (auto const& c : cases) {
        CffExpressionScalar const f(c.text);
        EXPECT_DOUBLE_EQ(evalScalar(*f.makeEngine(manager.get()), ip), c.value) << c.text;
    }
    // Without a simulation getEngine works for texts without references.
    EXPECT_DOUBLE_EQ(evalScalar(*CffExpressionScalar("sqrt(2)").getEngine(), ip), std::sqrt(2.0));
}

TEST(CffExpressionScalar, BadTextsFailWhenTheEngineIsMade) {
    auto const manager = makeManager();
    std::string const syntax =
        cffExpressionErrorOf([&] { CffExpressionScalar("2*{Pressure} +").makeEngine(manager.get()); });
    // The position refers to the rewritten text "2*cev_v0 +", which has 10 characters: the parser
    // fails at its end, offset 10, column 11. In the text as typed that offset would lie inside
    // the reference.
    EXPECT_EQ(
        syntax.rfind(
            "Failed to compile scalar expression.\nostrel::expr errors: 1\n  [0] line 1, col 11, pos 10: ",
            0),
        0u)
        << syntax;
    EXPECT_NE(syntax.find("---- expression ----\n2*cev_v0 +\n"), std::string::npos) << syntax;
    // Coordinates are reached through {Position}; a bare x is an undefined symbol.
    std::string const bare =
        cffExpressionErrorOf([&] { CffExpressionScalar("x + 1").makeEngine(manager.get()); });
    EXPECT_NE(bare.find("token: 'x'"), std::string::npos) << bare;
    EXPECT_EQ(cffExpressionErrorOf([&] { CffExpressionScalar("{Nope}").makeEngine(manager.get()); }),
              "Unknown name 'Nope' in expression (no registered coefficient with that name)");
}

TEST(CffExpressionScalar, SavesItsTextAndRestoresAnEqualFunction) {
    auto const manager = makeManager();
    CffExpressionScalar const f("2*{Pressure} + {A}.x");
    Properties saved;
    f.save(saved);
    // The text is stored as typed, references included. They are resolved when an engine is made,
    // so neither saving nor restoring needs a manager.
    EXPECT_EQ(saved.getJson().dump(),
              R"({"ClassName":"CffExpressionScalar","Expression":"2*{Pressure} + {A}.x"})");
    auto restored =
        std::dynamic_pointer_cast<CffExpressionScalar>(Serialization::create("CffExpressionScalar", saved));
    ASSERT_TRUE(restored);
    Properties again;
    restored->save(again);
    EXPECT_EQ(again.getJson().dump(), saved.getJson().dump());
    auto const ip = point(0.1, 0.2, 0.3);
    // Exact comparison is right here: both engines compile the same text and evaluate it at the
    // same point.
    EXPECT_EQ(evalScalar(*restored->makeEngine(manager.get()), ip),
              evalScalar(*f.makeEngine(manager.get()), ip));
}

TEST(CffExpressionScalar, ThreadsGiveTheSerialResultBitForBit) {
    auto const manager = makeManager();
    CffExpressionScalar const f("{Position}.x^2*sin(2*pi*{Pressure}*{Position}.y) + {A}.z/{Position}.z");
    CffExpressionVector const g("cross({Position}, {B}) + [{Pressure}, 1, 2*pi]");
    int const n = 4000;
    // The point depends on i alone, so it does not matter which thread handles it. Reference z
    // runs from 0.2 to just under 0.6, which puts world z between 0.6 and 0.8 and keeps the
    // division by {Position}.z away from zero.
    auto pointOf = [](int i) {
        return point(0.1 + 0.8 * i / 4000.0, 0.5 - 0.3 * i / 4000.0, 0.2 + 1e-4 * i);
    };

    auto run = [&](int threads, std::vector<double>& out) {
        // Has to come before the engines are made, because that is when their slots are counted.
        omp_set_num_threads(threads);
        auto const scalar = f.makeEngine(manager.get());
        auto const vector = g.makeEngine(manager.get());
        // Four entries per point: the scalar at 4*i, the vector at 4*i + 1 to 4*i + 3. Different
        // points write different entries, so no lock is needed.
        out.assign(4 * n, 0.0);
        ostrel::Threads::for_each_chunk(n, [&](int i) {
            auto const ip = pointOf(i);
            out[4 * i] = evalScalar(*scalar, ip);
            fem::Vector const v = evalVector(*vector, ip);
            for (int c = 0; c < 3; ++c)
                out[4 * i + 1 + c] = v(c);
        });
    };
    std::vector<double> serial, threaded;
    run(1, serial);
    run(8, threaded);
    // Compares the doubles for equality without a tolerance, since threading must not change the
    // arithmetic for a point.
    EXPECT_EQ(serial, threaded);

    // Slots are counted when the engine is made: with one slot every other thread shares the overflow.
    omp_set_num_threads(1);
    auto const scalar = f.makeEngine(manager.get());
    std::vector<double> shared(n, 0.0);
    // Plain threads, not an OpenMP team. Worker t takes t, t + 6, t + 12 and so on, so the workers
    // cover the points without overlap while contending for the engine.
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t)
        workers.emplace_back([&, t] {
            for (int i = t; i < n; i += 6)
                shared[i] = evalScalar(*scalar, pointOf(i));
        });
    for (auto& w : workers)
        w.join();
    // ASSERT stops at the first difference instead of reporting up to 4000 of them.
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(shared[i], serial[4 * i]) << i;
}

TEST(CffExpressionScalar, ReferenceCyclesAreReportedNotRecursed) {
    auto const manager = makeManager();
    manager->registerUserCff("First", std::make_shared<CffExpressionScalar>("1"));
    manager->registerUserCff("Second", std::make_shared<CffExpressionScalar>("{First} + 1"));
    // Registering "First" again replaces the placeholder "1" and closes the cycle. "Second" keeps
    // its text, and its reference finds the new function because names are looked up when an
    // engine is made.
    manager->registerUserCff("First", std::make_shared<CffExpressionScalar>("2*{Second}"));
    // The path starts with the first name the requested function refers to, not with the function
    // itself: First refers to Second, Second to First, and First to Second again.
    EXPECT_EQ(cffExpressionErrorOf([&] {
                  std::dynamic_pointer_cast<CffExpressionScalar>(manager->getCffScalar("First"))
                      ->makeEngine(manager.get());
              }),
              "Expression references form a cycle: Second -> First -> Second (a formula must not depend on "
              "itself).");
    // The message below spells the name as it stands in the formula, "self", not as it was
    // registered.
    manager->registerUserCff("Self", std::make_shared<CffExpressionVector>("{self} + [1, 0, 0]"));
    EXPECT_EQ(cffExpressionErrorOf([&] {
                  std::dynamic_pointer_cast<CffExpressionVector>(manager->getCffVector("Self"))
                      ->makeEngine(manager.get());
              }),
              "Expression references form a cycle: self -> self (a formula must not depend on itself).");

    // A cycle through a function the names do not show is stopped by the nesting limit.
    class Alias : public CffScalarVariableTrait {
    public:
        // A weak pointer, because the manager owns this function: a shared one would make the two
        // keep each other alive.
        explicit Alias(std::weak_ptr<CoefficientFunctionManager> manager) : manager(std::move(manager)) {}
        std::string_view getName() const override { return "Alias"; }
        std::shared_ptr<fem::Coefficient const> getEngine() const override {
            // The name is looked up when an engine is requested, so "Looped" may be registered
            // after this object.
            auto const m = manager.lock();
            return std::dynamic_pointer_cast<CffExpressionScalar>(m->getCffScalar("Looped"))
                ->makeEngine(m.get());
        }

    private:
        std::weak_ptr<CoefficientFunctionManager> manager;
    };
    manager->registerUserCff("Alias", std::make_shared<Alias>(manager));
    manager->registerUserCff("Looped", std::make_shared<CffExpressionScalar>("{Alias} + 1"));
    // Making this engine succeeds, since the text names only Alias and Alias is not a formula
    // whose references could be followed. The loop appears during evaluation, as each engine asks
    // Alias for another one.
    auto const looped = std::dynamic_pointer_cast<CffExpressionScalar>(manager->getCffScalar("Looped"))
                            ->makeEngine(manager.get());
    std::string const nested = cffExpressionErrorOf([&] { evalScalar(*looped, point(0.1, 0.1, 0.1)); });
    EXPECT_NE(nested.find("nested deeper than 200 levels"), std::string::npos) << nested;
}

TEST(CffExpressionScalar, AnEngineOutlivingItsManagerReportsIt) {
    auto manager = makeManager();
    // Gives the engine several slots, so preparing the calling thread's instance leaves others
    // unprepared.
    omp_set_num_threads(4);
    auto const engine = CffExpressionScalar("2*{Pressure}").makeEngine(manager.get());
    EXPECT_EQ(evalScalar(*engine, point(0.1, 0.1, 0.1)), 8.0); // slot 0 compiled and prepared
    manager.reset();
    EXPECT_EQ(evalScalar(*engine, point(0.2, 0.1, 0.1)), 8.0); // its bindings keep their functions
    std::string error;
    // The new thread has no prepared instance, so it must compile one and needs the manager, which
    // is gone by now. The exception is caught inside the thread, since one escaping it would end
    // the process. `error` is read after join, which orders the write before the read.
    std::thread([&] {
        error = cffExpressionErrorOf([&] { evalScalar(*engine, point(0.1, 0.1, 0.1)); });
    }).join();
    EXPECT_NE(error.find("no longer exists"), std::string::npos) << error;

    // An object on the stack has no shared owner from which an engine could later tell that it is
    // gone. It is refused when the engine is made, even for a formula without references.
    CoefficientFunctionManager onStack;
    EXPECT_NE(
        cffExpressionErrorOf([&] { CffExpressionScalar("1").makeEngine(&onStack); }).find("shared pointer"),
        std::string::npos);
}

TEST(CffExpressionVector, PreprocessorProducesTheProgram) {
    auto const manager = makeManager();
    // Chains the steps that turn a typed text into the vector program: references first, so that
    // literals and cross() already contain the generated variable names.
    auto program = [&](std::string const& text) {
        return CffExpression::vectorProgram(
            CffExpression::preprocess(CffExpression::resolveBraces(text, manager.get()).expression));
    };
    struct Case {
        char const* text;
        char const* program;
    };
    // The cross product is written out by component, a1*b2 - a2*b1 and its two rotations, into an
    // array declared beforehand.
    std::string const crossAB =
        "var cev_cross0[3] := {0,0,0}; cev_cross0[0] := cev_v0[1]*cev_v1[2] - "
        "cev_v0[2]*cev_v1[1]; cev_cross0[1] := cev_v0[2]*cev_v1[0] - cev_v0[0]*cev_v1[2]; "
        "cev_cross0[2] := cev_v0[0]*cev_v1[1] - cev_v0[1]*cev_v1[0];\n";
    // A literal becomes a prelude variable, and the remaining expression is assigned to
    // cev_result. A bracket after an operand is an index and stays, even with a blank between them
    // as in "v [1, 2, 3]". Neither "mycross(" nor "cross (" with a blank counts as the cross
    // product call.
    Case const cases[] = {
        {"{Position} + [1, 1, 1]", "var cev_lit0[3] := {1,  1,  1};\ncev_result := (cev_v0 + cev_lit0); 0;"},
        {"[{Pressure}, 0, 2*pi]", "var cev_lit0[3] := {cev_v0,  0,  2*pi};\ncev_result := (cev_lit0); 0;"},
        {"v [1, 2, 3] + a[1] + (u+v)[2] + {A}.x",
         "cev_result := (v [1, 2, 3] + a[1] + (u+v)[2] + cev_v0[0]); 0;"},
        {"mycross(a, b) + cross (a, b)", "cev_result := (mycross(a, b) + cross (a, b)); 0;"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(program(c.text), c.program) << c.text;
    EXPECT_EQ(program("cross({A}, {B})"), crossAB + "cev_result := (cev_cross0); 0;");

    auto const literals = CffExpression::preprocess("cross([1,0,0], [0,1,0])");
    // Both arguments are moved out before the product that uses them. Literals and products share
    // one counter, which is why the product is number 2.
    ASSERT_EQ(literals.prelude.size(), 3u);
    EXPECT_EQ(literals.prelude[0], "var cev_lit0[3] := {1, 0, 0};");
    EXPECT_EQ(literals.prelude[1], "var cev_lit1[3] := {0, 1, 0};");
    // rfind with start position 0 yields 0 exactly when the string begins with the given text.
    EXPECT_EQ(literals.prelude[2].rfind(
                  "var cev_cross2[3] := {0,0,0}; cev_cross2[0] := cev_lit0[1]*cev_lit1[2]", 0),
              0u);
    EXPECT_EQ(literals.text, "cev_cross2");

    auto const sum = CffExpression::preprocess("cross(cev_v0 + cev_v1, cev_v2)");
    ASSERT_EQ(sum.prelude.size(), 2u);
    // A compound argument is first stored in a variable, because the written-out product indexes
    // its operands. The plain name cev_v2 is indexed directly.
    EXPECT_EQ(sum.prelude[0], "var cev_cv0[3] := cev_v0 + cev_v1;");
    EXPECT_EQ(sum.prelude[1].rfind("var cev_cross1[3] := {0,0,0}; cev_cross1[0] := cev_cv0[1]*cev_v2[2]", 0),
              0u);

    auto const nested = CffExpression::preprocess("cross(cross(cev_v0, cev_v1), cev_v2)");
    // The inner product already leaves a plain name, cev_cross0, so two prelude entries suffice
    // and no copy is made.
    ASSERT_EQ(nested.prelude.size(), 2u);
    EXPECT_EQ(nested.prelude[0].rfind("var cev_cross0[3]", 0), 0u);
    EXPECT_EQ(
        nested.prelude[1].rfind("var cev_cross1[3] := {0,0,0}; cev_cross1[0] := cev_cross0[1]*cev_v2[2]", 0),
        0u);
    EXPECT_EQ(nested.text, "cev_cross1");
}

TEST(CffExpressionVector, PreprocessorErrors) {
    struct Case {
        char const* text;
        char const* message;
    };
    // In the second case the outer literal does have three components; the inner [2, 3] is the
    // short one, and the message quotes that part alone. Unclosed brackets are reported with the
    // whole text, an unclosed cross() without it.
    Case const cases[] = {
        {"[1, 2]", "Vector literal must have exactly 3 components: [1, 2]"},
        {"[1, [2, 3], 4]", "Vector literal must have exactly 3 components: [2, 3]"},
        {"[]", "Vector literal must have exactly 3 components: []"},
        {"cross()", "cross() requires exactly 2 arguments, got: "},
        {"[1, 2, 3", "Unmatched '[' in vector expression: [1, 2, 3"},
        {"x + [", "Unmatched '[' in vector expression: x + ["},
        {"cross(a, b", "Unmatched '(' in cross() call"},
        {"cross(a, b, c)", "cross() requires exactly 2 arguments, got: a, b, c"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(cffExpressionErrorOf([&] { CffExpression::preprocess(c.text); }), c.message) << c.text;
}

TEST(CffExpressionVector, EvaluatesLiteralsCrossProductsAndReferences) {
    auto const manager = makeManager();
    auto const ip = point(0.25, 0.5, 0.125);
    auto T = stretchedTet();
    fem::Vector x;
    T.Transform(ip, x);
    struct Case {
        char const* text;
        std::array<double, 3> value;
    };
    // A x B = (2*6 - 3*5, 3*4 - 1*6, 1*5 - 2*4) = (-3, 6, -3). Then (A + B) x C = (5, 7, 9) x (0,
    // 0, 1) = (7, -5, 0), and (A x B) x C = (6, 3, 0). The last case doubles (4, 2, 2*pi) by
    // component.
    Case const cases[] = {
        {"cross([1,0,0], [0,1,0])", {0, 0, 1}},
        {"cross({A}, {B})", {-3, 6, -3}},
        {"cross({A} + {B}, {C})", {7, -5, 0}},
        {"cross(cross({A}, {B}), {C})", {6, 3, 0}},
        {"{Position} + [1, 1, 1]", {x(0) + 1, x(1) + 1, x(2) + 1}},
        {"[{Pressure}, {A}.y, 2*pi] * 2", {8, 4, 4 * M_PI}},
    };
    for (auto const& c : cases) {
        fem::Vector const v = evalVector(*CffExpressionVector(c.text).makeEngine(manager.get()), ip);
        // Must stop the test on a wrong size, as the loop below indexes three components.
        ASSERT_EQ(v.Size(), 3) << c.text;
        for (int i = 0; i < 3; ++i)
            EXPECT_DOUBLE_EQ(v(i), c.value[static_cast<std::size_t>(i)]) << c.text << " component " << i;
    }
}

TEST(CffExpressionVector, FormulasThatAreNotVectorsFailToCompile) {
    auto const manager = makeManager();
    // A scalar result is refused rather than spread over three components. The second text does
    // use a vector, but its accessor reduces it to a scalar.
    for (char const* text : {"{Pressure}", "{A}.x + 1", "2*pi"}) {
        std::string const error =
            cffExpressionErrorOf([&] { CffExpressionVector(text).makeEngine(manager.get()); });
        EXPECT_EQ(error.rfind("Failed to compile vector expression.\n", 0), 0u) << text << ": " << error;
        EXPECT_NE(error.find("yields a scalar"), std::string::npos) << text << ": " << error;
    }
    std::string const syntax =
        cffExpressionErrorOf([&] { CffExpressionVector("[1, 2, 3] +").makeEngine(manager.get()); });
    EXPECT_NE(syntax.find(
                  "---- expression ----\nvar cev_lit0[3] := {1,  2,  3};\ncev_result := (cev_lit0 +); 0;\n"),
              std::string::npos)
        << syntax;
    EXPECT_NE(syntax.find("  [0] line 2, col "), std::string::npos) << syntax;
}

TEST(CffExpressionVector, ShortReferencedVectorsAreZeroFilled) {
    class Planar : public CffVectorVariableTrait {
    public:
        // A two-component engine, shorter than the three components a vector formula works with.
        class CffEngine : public ostrel::VectorEngine<CffEngine> {
        public:
            CffEngine() : VectorEngine(2) {}
            void evaluate(fem::Vector& V, fem::ElementTransformation&, fem::IntegrationPoint const&) const {
                V.SetSize(2);
                V(0) = 5.0;
                V(1) = 6.0;
            }
        };
        std::string_view getName() const override { return "Planar"; }
        std::shared_ptr<fem::VectorCoefficient const> getEngine() const override {
            return std::make_shared<CffEngine>();
        }
    };
    auto const manager = makeManager();
    manager->registerUserCff("Planar", std::make_shared<Planar>());
    // (5, 6) is extended to (5, 6, 0), and the scalar 1 is added to each component, giving (6, 7,
    // 1). A third component left over from earlier data would show in v(2).
    fem::Vector const v =
        evalVector(*CffExpressionVector("{Planar} + 1").makeEngine(manager.get()), point(0, 0, 0));
    EXPECT_EQ(v(0), 6.0);
    EXPECT_EQ(v(1), 7.0);
    EXPECT_EQ(v(2), 1.0);

    Properties saved;
    CffExpressionVector("{Planar}").save(saved);
    EXPECT_EQ(saved.getJson().dump(), R"({"ClassName":"CffExpressionVector","Expression":"{Planar}"})");
}
