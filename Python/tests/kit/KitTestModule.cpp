// _ostrel_kit_test: small fixtures that exercise the binding kit on its own, without the
// framework.  Built with the tests only.
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <thread>

namespace kit {

// No member has the value 2, so a cast from int can make a Color that no registered name covers.
enum class Color { Red = 0, Green = 1, Blue = 3 };
enum class Level { Low = 0, High = 1 };
enum class Shade { Light = 0, Dark = 1 };

// The virtual destructor and the field give this part a size of its own, which pushes Base away
// from the start of Derived.
struct Other {
    virtual ~Other() = default;
    int other_field = 7;
};

// Being polymorphic lets pybind11 look up the dynamic type of a returned Base pointer, as
// make_derived needs.
struct Base {
    virtual ~Base() = default;
    virtual std::string name() const { return "base"; }
    int value = 11;
    enum class Mode { Fast = 0, Exact = 1 };
};

// The Base part does not sit at offset zero: pointer adjustment is needed.
struct Derived : Other, Base {
    std::string name() const override { return "derived"; }
    int derived_field = 23;
};

// Sends a C++ call of name() to a Python subclass's override, as when Store's name_of calls it;
// without an override, Base::name runs. The empty last macro argument stands for the missing
// parameters.
struct PyBase : Base {
    std::string name() const override { PYBIND11_OVERRIDE(std::string, Base, name, ); }
};

// A core-side holder of shared objects.
struct Store {
    // Each entry holds one reference until clear, release_on_thread or the end of the Store drops
    // it.
    std::vector<std::shared_ptr<Base>> items;
};

// A class built by a factory; counts the factory calls.
struct Made {
    int n = 0;
    // Shared by the whole process and not reset here, so a test has to compare readings from
    // before and after.
    static inline int calls = 0;
};

} // namespace kit

// These stand at global scope, ahead of the bindings that pass the enums. The nested one carries
// its dotted name, matching its registration as Mode inside Base.
OSTREL_PY_NATIVE_ENUM(kit::Color, "Color")
OSTREL_PY_NATIVE_ENUM(kit::Level, "Level")
OSTREL_PY_NATIVE_ENUM(kit::Shade, "Shade")
OSTREL_PY_NATIVE_ENUM(kit::Base::Mode, "Base.Mode")

namespace {

namespace py = pybind11;
namespace kp = ostrel::py;

// Derives straight from std::exception, so no handler for a more specific standard type catches
// it. It owns its text, which keeps the what() pointer valid as long as the object lives.
struct custom_error : std::exception {
    explicit custom_error(std::string text) : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

// With `undecodable`, each message ends in bytes that are not UTF-8, as a file name or a file's
// content in another encoding would.
void throw_kind(std::string const& kind, bool undecodable) {
    // The bytes 0xff and 0xfe never occur in UTF-8. The bar after them shows up in Python only if
    // decoding carries on past the bad bytes.
    std::string const tail = undecodable ? " \xff\xfe|" : "";
    auto text = [&tail](char const* message) { return message + tail; };
    // The first matching kind throws, and an unmatched one reaches the throw at the end, so no
    // call returns normally.
    if (kind == "runtime") throw std::runtime_error(text("runtime failure"));
    if (kind == "exception") throw custom_error(text("custom failure"));
    if (kind == "invalid_argument") throw std::invalid_argument(text("invalid argument"));
    if (kind == "domain") throw std::domain_error(text("domain failure"));
    if (kind == "length") throw std::length_error(text("length failure"));
    if (kind == "range") throw std::range_error(text("range failure"));
    if (kind == "out_of_range") throw std::out_of_range(text("out of range"));
    if (kind == "overflow") throw std::overflow_error(text("overflow"));
    // Takes no text, so `undecodable` changes nothing here, nor for cast_error below.
    if (kind == "bad_alloc") throw std::bad_alloc();
    // The undecodable tail lands after "diagonal entry", ahead of the two location lines, not at
    // the very end.
    if (kind == "located") // the text of a failed verification of the finite-element layer
        throw std::runtime_error(
            text("Verification failed: (i < n) is false:\n --> row 0 has no diagonal entry") +
            "\n ... in function: void f(int)\n ... in file: /build/tree/Fem/x.cpp:12\n");
    // These five are pybind11's own exception classes, each of which stands for the Python
    // exception of the same name.
    if (kind == "value_error") throw py::value_error(text("value error"));
    if (kind == "type_error") throw py::type_error(text("type error"));
    if (kind == "index_error") throw py::index_error(text("index error"));
    if (kind == "key_error") throw py::key_error(text("key error"));
    if (kind == "attribute_error") throw py::attribute_error(text("attribute error"));
    // The string is no number, so the cast itself throws py::cast_error; its result is never used.
    if (kind == "cast_error") (void)py::cast<int>(py::str("not a number"));
    if (kind == "nested") {
        try {
            throw std::invalid_argument(text("inner failure"));
        } catch (...) {
            // Has to run inside the handler: it stores the exception being handled within the new
            // one. Python can then be given both the outer and the inner failure.
            std::throw_with_nested(std::runtime_error(text("outer failure")));
        }
    }
    // Same C++ type as the "invalid_argument" kind; only the text tells a misspelt kind from a
    // wanted one.
    throw std::invalid_argument("unknown thrower kind: " + kind);
}

// Order matters in here: Base is registered before Derived names it as its base, and Color before
// default_color converts its default value.
void register_fixtures(py::module_& m) {
    m.doc() = "binding kit test fixtures";

    // Conversions.
    m.def(
        "take_bool", [](bool flag) { return flag; }, kp::arg_bool("flag"));
    m.def(
        "take_string", [](std::string const& text) { return text; }, py::arg("text"));
    // Copies the text, because the view only borrows the caller's buffer for the length of the
    // call.
    m.def(
        "take_view", [](std::string_view text) { return std::string(text); }, py::arg("text"));
    m.def(
        "take_int", [](int n) { return n; }, py::arg("n"));
    m.def(
        "take_unsigned", [](unsigned int n) { return n; }, py::arg("n"));
    m.def(
        "take_float", [](double x) { return x; }, py::arg("x"));
    m.def(
        "take_doubles", [](std::vector<double> const& v) { return v; }, py::arg("values"));
    // Returns text instead of a path object, so the test sees what the argument was converted to.
    m.def(
        "take_path", [](std::filesystem::path const& p) { return p.string(); }, py::arg("path"));
    m.def(
        "take_complex", [](std::complex<double> z) { return z; }, py::arg("z"));

    // Classes, identity and lifetime.
    kp::class_<kit::Base, kit::PyBase, std::shared_ptr<kit::Base>> base(m, "Base", R"(
    A small polymorphic base.

    Parameters
    ----------
    none
  )");
    // For Base itself pybind11 builds a plain Base; for a Python subclass it builds a PyBase, so
    // that overrides are reached.
    base.def(py::init<>())
        .def("name", &kit::Base::name, "The name of the object.")
        .def_readwrite("value", &kit::Base::value);
    // Registered in the scope of Base, so it is reached as Base.Mode; export_values also puts Fast
    // and Exact on Base.
    kp::native_enum<kit::Base::Mode>(base, "Mode")
        .value("Fast", kit::Base::Mode::Fast)
        .value("Exact", kit::Base::Mode::Exact)
        .export_values()
        .finalize();
    // Fetches the finished enum by name from its scope, so it has to follow finalize().
    kp::set_enum_repr<kit::Base::Mode>(base.attr("Mode"));

    kp::class_<kit::Derived, kit::Base, std::shared_ptr<kit::Derived>>(m, "Derived")
        .def(py::init<>())
        .def_readonly("derived_field", &kit::Derived::derived_field);

    // Given a Derived, 11 comes back only if the pointer was moved to the Base part; on the usual
    // layouts an unmoved one would read the 7 of Other.
    m.def(
        "read_value", [](std::shared_ptr<kit::Base> const& b) { return b->value; }, kp::arg_obj("obj"));
    // The static type is Base, so Python gets a Derived only through the lookup of the dynamic
    // type.
    m.def("make_derived", [] { return std::shared_ptr<kit::Base>(std::make_shared<kit::Derived>()); });
    m.def(
        "optional_name",
        [](std::shared_ptr<kit::Base> const& b) { return b ? b->name() : std::string("nothing"); },
        kp::arg_none("obj"));

    // The index methods use at(), which throws std::out_of_range past the end. use_count reads the
    // stored pointer without copying it, so an item held by the Store alone gives 1.
    kp::class_<kit::Store, std::shared_ptr<kit::Store>>(m, "Store")
        .def(py::init<>())
        .def(
            "add", [](kit::Store& s, std::shared_ptr<kit::Base> b) { s.items.push_back(std::move(b)); },
            kp::arg_obj("item"))
        .def(
            "get", [](kit::Store const& s, std::size_t i) { return s.items.at(i); }, py::arg("index"))
        .def(
            "name_of", [](kit::Store const& s, std::size_t i) { return s.items.at(i)->name(); },
            py::arg("index"))
        .def(
            "use_count", [](kit::Store const& s, std::size_t i) { return s.items.at(i).use_count(); },
            py::arg("index"))
        .def("clear", [](kit::Store& s) { s.items.clear(); })
        .def("release_on_thread",
             [](kit::Store& s) {
                 // The last core reference is dropped by a thread that does not hold the lock,
                 // while this (main) thread holds it and waits.
                 auto items = std::move(s.items);
                 // A moved-from vector has no promised content; clearing it makes the length
                 // certainly 0.
                 s.items.clear();
                 // The worker owns the vector, and `mutable` lets it clear it. A deleter that
                 // waited for the lock here would never get it, since join() keeps the main thread
                 // waiting with the lock held.
                 std::thread worker([moved = std::move(items)]() mutable { moved.clear(); });
                 worker.join();
             })
        .def("__len__", [](kit::Store const& s) { return s.items.size(); });

    // Factory construction.
    auto made = kp::class_<kit::Made, std::shared_ptr<kit::Made>>(m, "Made", "Built by a factory.");
    kp::def_factory(
        made,
        [](int n) {
            // Counted before the object exists, so the difference in made_calls shows how often
            // one construction ran the factory.
            ++kit::Made::calls;
            auto object = std::make_shared<kit::Made>();
            object->n = n;
            return object;
        },
        py::arg("n"));
    made.def_readonly("n", &kit::Made::n);
    m.def("made_calls", [] { return kit::Made::calls; });

    // Enumerations: plain with a gap, IntEnum, exported, nested (above).
    kp::native_enum<kit::Color>(m, "Color", "Colours with a gap.")
        .value("Red", kit::Color::Red)
        .value("Green", kit::Color::Green)
        .value("Blue", kit::Color::Blue)
        .finalize();
    kp::set_enum_repr<kit::Color>(m.attr("Color"));
    // The last argument asks for an IntEnum, whose members also behave as integers; nullptr means
    // no docstring.
    kp::native_enum<kit::Level>(m, "Level", nullptr, true)
        .value("Low", kit::Level::Low)
        .value("High", kit::Level::High)
        .finalize();
    kp::set_enum_repr<kit::Level>(m.attr("Level"));
    // With export_values, Light and Dark are attributes of the module as well as of Shade; the
    // members of Color and Level are not exported.
    kp::native_enum<kit::Shade>(m, "Shade")
        .value("Light", kit::Shade::Light)
        .value("Dark", kit::Shade::Dark)
        .export_values()
        .finalize();
    kp::set_enum_repr<kit::Shade>(m.attr("Shade"));
    m.def(
        "echo_color", [](kit::Color c) { return c; }, py::arg("color"));
    m.def(
        "echo_level", [](kit::Level l) { return l; }, py::arg("level"));
    m.def(
        "echo_mode", [](kit::Base::Mode mode) { return mode; }, py::arg("mode"));
    m.def(
        "color_value", [](kit::Color c) { return static_cast<int>(c); }, py::arg("color"));
    // The cast checks nothing: 3 gives Blue, while 2 gives a value without a member, which then
    // has to be converted on the way back to Python.
    m.def(
        "color_of", [](int v) { return static_cast<kit::Color>(v); }, py::arg("value"));
    // The default becomes a Python object when this line runs, not at the call, so Color must be
    // finalised by now.
    m.def(
        "default_color", [](kit::Color c) { return c; }, py::arg("color") = kit::Color::Blue);

    // Exceptions.
    m.def("throw_kind", &throw_kind, py::arg("kind"), kp::arg_bool("undecodable") = false);

    // Callbacks.
    m.def(
        "call_with",
        [](py::object f, int x) {
            auto wrapped = kp::wrap_callable<double(int)>(std::move(f));
            return wrapped(x);
        },
        py::arg("callable"), py::arg("x"));
    // Keeps a wrapped callable for a later call (the shutdown probe calls it from atexit).
    static std::function<double(int)> kept;
    // Replaces the callable kept before. `kept` is static, so the lambdas use it without capturing
    // it and it outlives this function.
    m.def(
        "keep_callable", [](py::object f) { kept = kp::wrap_callable<double(int)>(std::move(f)); },
        py::arg("callable"));
    // Before the first keep_callable, `kept` is empty and the call throws std::bad_function_call.
    m.def(
        "call_kept", [](int x) { return kept(x); }, py::arg("x"));
    // After the interpreter has finalised, calls the kept callable and prints what it raised.
    m.def("probe_kept_at_shutdown", [] {
        // Takes a plain function pointer, so the lambda may capture nothing. It runs when Python
        // can no longer be used, hence printf and not Python's print.
        Py_AtExit([] {
            try {
                kept(1);
                std::printf("called\n");
            } catch (std::exception const& e) {
                std::printf("%s\n", e.what());
            }
            // Pushes the line out at once, as a piped stdout is buffered.
            std::fflush(stdout);
        });
    });

    // numpy export.
    m.def(
        "numpy_real",
        [](unsigned long rows, unsigned long cols) {
            std::vector<double> data(rows * cols);
            // Each cell holds its position in the buffer, so the result shows how the buffer was
            // laid out: 2 by 3 uses the values 0 to 5.
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = double(i);
            return ostrel::to_numpy(std::move(data), {rows, cols});
        },
        py::arg("rows"), py::arg("cols"));
    // One axis with the two values 1+2i and 3-4i; the differing signs show up a lost or swapped
    // imaginary part.
    m.def("numpy_complex", [] {
        return ostrel::to_numpy(std::vector<std::complex<double>>{{1, 2}, {3, -4}}, {2});
    });
    // Five values against a shape that needs 2 * 3 = 6.
    m.def("numpy_mismatch", [] { return ostrel::to_numpy(std::vector<double>(5), {2, 3}); });

    // Audit: the root module is strict; the submodule `lax` holds one lax bool and one lax
    // object parameter.
    m.def(
        "audit", [](py::module_ root) { return kp::audit(root); }, py::arg("module"));
    auto lax = m.def_submodule("lax");
    // The plain py::arg, where the strict bindings use kp::arg_bool, is what makes this parameter
    // lax.
    lax.def(
        "lax_bool", [](bool flag) { return flag; }, py::arg("flag"));
    lax.def(
        "lax_object", [](std::shared_ptr<kit::Base> const& b) { return bool(b); }, py::arg("obj"));
    // Both parameters use the kit's own argument helpers, so this one stands beside the lax pair
    // as the strict case.
    lax.def(
        "fine", [](std::shared_ptr<kit::Base> const& b, bool f) { return bool(b) && f; }, kp::arg_none("obj"),
        kp::arg_bool("flag"));
}

// The Python error must be set first, because error_already_set picks up the pending one when it
// is constructed.
void fail_with_python_error(py::module_&) {
    PyErr_SetString(PyExc_KeyError, "missing piece");
    throw py::error_already_set();
}

// Leaves no Python error pending, so exec_module has only the C++ exception to work from.
void fail_with_runtime_error(py::module_&) {
    throw std::runtime_error("registration step failed");
}

// Has the signature of an exec slot, for which Python expects 0 on success and a nonzero value
// with an exception set on failure.
int exec_fixtures(PyObject* m) {
    return ostrel::py::exec_module(m, &register_fixtures);
}
int exec_fail_py(PyObject* m) {
    return ostrel::py::exec_module(m, &fail_with_python_error);
}
int exec_fail_cpp(PyObject* m) {
    return ostrel::py::exec_module(m, &fail_with_runtime_error);
}

// The zero entry ends the list. The array needs static storage, since the module definition keeps
// a pointer to it.
PyModuleDef_Slot fixture_slots[] = {{Py_mod_exec, (void*)&exec_fixtures}, {0, nullptr}};
PyModuleDef_Slot fail_py_slots[] = {{Py_mod_exec, (void*)&exec_fail_py}, {0, nullptr}};
PyModuleDef_Slot fail_cpp_slots[] = {{Py_mod_exec, (void*)&exec_fail_cpp}, {0, nullptr}};

// The size 0 means no per-module state; initialisation through slots does not allow a negative
// size. Python writes into the definition, so it cannot be const.
PyModuleDef fixture_def = {
    PyModuleDef_HEAD_INIT, "_ostrel_kit_test", nullptr, 0, nullptr, fixture_slots, nullptr, nullptr, nullptr};
PyModuleDef fail_py_def = {PyModuleDef_HEAD_INIT,
                           "_ostrel_kit_fail_py",
                           nullptr,
                           0,
                           nullptr,
                           fail_py_slots,
                           nullptr,
                           nullptr,
                           nullptr};
PyModuleDef fail_cpp_def = {PyModuleDef_HEAD_INIT,
                            "_ostrel_kit_fail_cpp",
                            nullptr,
                            0,
                            nullptr,
                            fail_cpp_slots,
                            nullptr,
                            nullptr,
                            nullptr};

} // namespace

// The two failing modules live in the same file; a test loads them by name from its path.
extern "C" PYBIND11_EXPORT PyObject* PyInit__ostrel_kit_test() {
    // Returns the definition, not a module: the import system creates the module and then runs the
    // exec slot.
    return PyModuleDef_Init(&fixture_def);
}
extern "C" PYBIND11_EXPORT PyObject* PyInit__ostrel_kit_fail_py() {
    // This call itself succeeds; the failure comes later, from the exec slot.
    return PyModuleDef_Init(&fail_py_def);
}
extern "C" PYBIND11_EXPORT PyObject* PyInit__ostrel_kit_fail_cpp() {
    return PyModuleDef_Init(&fail_cpp_def);
}
