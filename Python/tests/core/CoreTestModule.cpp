// _ostrel_core_test: a framework model for the Python tests, built with the tests only.  Its
// ProbeModel counts what the model manager asks of it and can fail in a chosen solve, so a test
// can drive runs and see a core exception arrive in Python.
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Python/CoefficientConversion.hpp"
#include "Python/Models/AngularGrid.hpp"

#include <pybind11/stl.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

namespace py = pybind11;
namespace kp = ostrel::py;

class ProbeModel : public ModelTrait {
public:
    ProbeModel(std::string name, std::string display, int fail_at_solve, bool internal, bool show)
        : name_(std::move(name)), display_(std::move(display)), failAt_(fail_at_solve), internal_(internal),
          show_(show) {}

    std::string_view getName() const override { return name_; }
    std::string_view getModelName() const override { return display_.empty() ? name_ : display_; }
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    bool initialize(Domain const&) override {
        ++initializations;
        return true;
    }
    // Every third solve reports no residual, the others 1/n.
    std::optional<double> solve() override {
        ++solves;
        if (solves == failAt_)
            throw ApplicationException("ProbeModel: failing in solve " + std::to_string(solves));
        if (solves % 3 == 0) return std::nullopt;
        return 1.0 / solves;
    }
    void finalizeTimeStep(double) override { ++timeSteps; }
    void reset() override { ++resets; }
    bool isInternal() const override { return internal_; }
    bool showResidual() const override { return show_; }

    int initializations = 0;
    int solves = 0;
    int timeSteps = 0;
    int resets = 0;

private:
    std::string name_;
    std::string display_;
    int failAt_;
    bool internal_;
    bool show_;
};

void register_fixtures(py::module_& m) {
    py::module_::import("ostrel"); // ModelTrait must be bound before a model names it as its base
    kp::class_<ProbeModel, ModelTrait, std::shared_ptr<ProbeModel>>(m, "ProbeModel", py::dynamic_attr())
        .def(py::init<std::string, std::string, int, bool, bool>(), py::arg("name"), py::arg("display") = "",
             py::arg("fail_at_solve") = -1, kp::arg_bool("internal") = false,
             kp::arg_bool("show_residual") = true)
        .def_readonly("initializations", &ProbeModel::initializations)
        .def_readonly("solves", &ProbeModel::solves)
        .def_readonly("time_steps", &ProbeModel::timeSteps)
        .def_readonly("resets", &ProbeModel::resets);

    // The module's coefficient conversions, as binding factories call them.
    m.def(
        "to_cff_scalar",
        [](py::handle value, bool allow_none) { return ostrel::to_cff_scalar(value, allow_none); },
        py::arg("value").none(true), py::arg("allow_none"));
    m.def(
        "to_cff_vector",
        [](py::handle value, bool allow_none) { return ostrel::to_cff_vector(value, allow_none); },
        py::arg("value").none(true), py::arg("allow_none"));

    // What a coefficient object saves, as JSON text: lets a test see what a conversion made.
    m.def("saved_json", [](py::handle object) {
        Properties properties;
        if (py::isinstance<CffScalarVariableInputTrait>(object))
            object.cast<std::shared_ptr<CffScalarVariableInputTrait>>()->save(properties);
        else
            object.cast<std::shared_ptr<CffVectorVariableInputTrait>>()->save(properties);
        return properties.getJson().dump();
    });

    // A far-field pattern as the sensor bindings hand one out (scripts cannot make one).
    m.def("make_angular_grid",
          [](std::vector<double> polar, std::vector<double> azimuthal, py::object values) {
              return ostrel::Electromagnetics::Common::PyAngularGrid{std::move(polar), std::move(azimuthal),
                                                                     std::move(values)};
          });

    // A grid made in C++ handed out through to_array: cell (p, a) holds 10 p + a, the far-field
    // components (10 p + a) (1, i, −1).
    m.def("angular_grid_to_array", [](std::vector<double> polar, std::vector<double> azimuthal, bool field) {
        namespace common = ostrel::Electromagnetics::Common;
        if (!field) {
            common::AngularGrid<double> grid(std::move(polar), std::move(azimuthal));
            for (std::size_t p = 0; p < grid.getX().size(); ++p)
                for (std::size_t a = 0; a < grid.getY().size(); ++a)
                    grid(p, a) = 10.0 * static_cast<double>(p) + static_cast<double>(a);
            return common::to_array(grid);
        }
        common::AngularGrid<ComplexFixedVector> grid(std::move(polar), std::move(azimuthal));
        for (std::size_t p = 0; p < grid.getX().size(); ++p)
            for (std::size_t a = 0; a < grid.getY().size(); ++a) {
                double const v = 10.0 * static_cast<double>(p) + static_cast<double>(a);
                grid(p, a) = ComplexFixedVector({v, 0.0}, {0.0, v}, {-v, 0.0});
            }
        return common::to_array(grid);
    });

    // The C++ side of the report benchmark: n evaluations of one report, in seconds.
    m.def(
        "evaluate_repeatedly",
        [](std::shared_ptr<ReportTrait> const& report, int n) {
            auto const start = std::chrono::steady_clock::now();
            for (int i = 0; i < n; ++i)
                (void)report->evaluate();
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        },
        kp::arg_obj("report"), py::arg("n"));
}

int exec_fixtures(PyObject* m) {
    return ostrel::py::exec_module(m, &register_fixtures);
}
PyModuleDef_Slot slots[] = {{Py_mod_exec, (void*)&exec_fixtures}, {0, nullptr}};
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_ostrel_core_test", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

} // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__ostrel_core_test() {
    return PyModuleDef_Init(&definition);
}
