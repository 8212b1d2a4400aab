// Model interface and model-manager bindings.  ModelTrait comes first: every model class names
// it as its Python base.
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Python/Registration.hpp"
#include "Python/SimulationMembers.hpp"

namespace py = pybind11;
namespace kp = ostrel::py;

namespace {

// Binds the model interface and its manager, and turns residual histories into plain Python
// containers. Control enters at register_Core_Models, which binds ModelTrait and then calls
// register_ModelManager. Both residual queries pass through residual_list, where an empty optional
// becomes None: a history of 0.1, nothing, 0.01 arrives as [0.1, None, 0.01], so list positions
// still match the history.
py::list residual_list(std::vector<std::optional<double>> const& history) {
    py::list values;
    // Both branches are wrapped in py::object because the conditional operator needs a common
    // type, and py::float_ and py::none do not convert to each other.
    for (auto const& entry : history)
        values.append(entry ? py::object(py::float_(*entry)) : py::object(py::none()));
    return values;
}

// Builds a new dict of new lists on each call, so a script holds a snapshot that later iterations
// do not extend. Without any histories the dict is empty.
py::dict get_residuals(ModelManager const& manager) {
    py::dict residuals;
    for (auto const& [name, history] : manager.getResiduals())
        residuals[py::str(name)] = residual_list(history);
    return residuals;
}

// Has internal linkage through the unnamed namespace, so it can be called only from this file, by
// register_Core_Models.
void register_ModelManager(py::module_& module) {
    kp::class_<ModelManager, std::shared_ptr<ModelManager>>(module, "ModelManager", R"(
    ModelManager

    Manages all models used in the simulation lifecycle, including initialization,
    iteration, finalization, and residual tracking.
    )")
        .def("add_model", &ModelManager::addModel, kp::arg_obj("model"), R"(
        Add a model to the ModelManager.

        Parameters
        ----------
        model : ModelTrait
            The model to add.
        )")
        .def(
            "get_model_residuals",
            [](ModelManager& manager, std::string_view model_name) {
                // The string_view points into the Python string, which stays alive for the
                // duration of the call. The history is copied into a list before the lambda
                // returns.
                return residual_list(manager.getModelResiduals(model_name));
            },
            py::arg("model_name"), R"(
        Get the residuals associated with a model.

        Parameters
        ----------
        model_name : str
            Name of the model, as ``get_model`` takes it.

        Returns
        -------
        List[Optional[float]]
            The residuals of the model, if available.
        )")
        .def("get_residuals", &get_residuals, R"(
        Get the residuals associated with all simulation models.

        Returns
        -------
        Dict[str, List[float]]
            A dictionary mapping model names to their residual sequences.
        )")
        .def("list_models", &ModelManager::listModels, R"(
        List all registered model names.

        Returns
        -------
        List[str]
            Names of the registered models in the simulation.
        )")
        .def("get_model", &ModelManager::getModel, py::arg("model_name"), R"(
        Get a model by name.

        Parameters
        ----------
        model_name : str
            Name of the model: its internal name (``get_name()``) or the name
            ``list_models()`` shows (``get_model_name()``).

        Returns
        -------
        ModelTrait
            The model instance (actual derived type is preserved).
        )");
    // Needs the class to be on the module already, as it is looked up by name.
    refuse_once_released<ModelManager>(module.attr("ModelManager"), "get_model_manager");
}

} // namespace

void register_Core_Models(py::module_& module) {
    // Must be registered before any class that names it as a base, since pybind11 raises an error
    // for an unknown base. No constructor is bound, so Python code cannot create a bare
    // ModelTrait. Both name getters copy into a std::string, so the result outlives the model.
    kp::class_<ModelTrait, std::shared_ptr<ModelTrait>>(module, "ModelTrait", R"(
    A base class representing a generic simulation model.

    Models represent physical or algorithmic components of a simulation. They
    typically solve an equation, register coefficient functions and take part
    in time stepping. This class provides the interface expected from all
    models: initialization, solution and access to metadata.

    Notes
    -----
    This class is abstract and should be subclassed for specific models.
    )")
        .def(
            "get_name", [](ModelTrait const& model) { return std::string(model.getName()); }, R"(
        Get the internal name of the model.

        Returns
        -------
        str
            The name of the model.
        )")
        .def(
            "get_model_name", [](ModelTrait const& model) { return std::string(model.getModelName()); }, R"(
        Get the user-facing name of the model.

        Returns
        -------
        str
            The model name used in the UI/log.
        )")
        .def("is_initialized", &ModelTrait::isInitialized, R"(
        Check whether the model is initialized.

        Returns
        -------
        bool
            True if the model is initialized.
        )");
    // Comes after ModelTrait so that the manager's signatures can show that class by its Python
    // name.
    register_ModelManager(module);
}
