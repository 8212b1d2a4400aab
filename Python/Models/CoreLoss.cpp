// Core-loss bindings: the submodule `electromagnetics.core_loss` with the material interface, the
// Steinmetz material and the core-loss model, in that order (the model's methods name the interface).
#include "Models/Electromagnetics/Modules/CoreLoss/CoreLossModel.hpp"
#include "Models/Electromagnetics/Modules/CoreLoss/SteinmetzModelMaterial.hpp"
#include "Python/BindingKit.hpp"
#include "Python/Models/SequenceItems.hpp"
#include "Python/NativeEnums.hpp"

#include <pybind11/stl.h>

namespace pyb = pybind11;
namespace kp = ostrel::py;

namespace ostrel::Electromagnetics::CoreLoss {

// Exposes the core-loss model and its materials to Python. Classes are registered base before
// derived, because pybind11 looks a base up when the derived class is created and fails if it does
// not know it; for the model this means ModelTrait must be registered before this function runs.
// Materials made in Python travel as shared pointers to the common interface through add_materials
// into the model, and get_materials reads them back.
void register_CoreLoss_Classes(pyb::module_& sub) {
    kp::class_<CoreLossMaterialTrait, std::shared_ptr<CoreLossMaterialTrait>>(sub, "CoreLossMaterialTrait");
    // The name is copied into a fresh string, while the marker is handed out by reference:
    // reference_internal keeps the material alive as long as Python holds its marker.
    kp::class_<SteinmetzModelMaterial, CoreLossMaterialTrait, std::shared_ptr<SteinmetzModelMaterial>>(
        sub, "SteinmetzModelMaterial", R"doc(
Steinmetz core-loss material model.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the material volume
k : float
    Steinmetz coefficient
alpha : float
    Steinmetz exponent
beta : float
    Steinmetz exponent
rho : float
    Density
)doc")
        .def(pyb::init<std::string const&, Marker const&, double, double, double, double>(), pyb::arg("name"),
             kp::arg_obj("marker"), pyb::arg("k"), pyb::arg("alpha"), pyb::arg("beta"), pyb::arg("rho"))
        .def(
            "get_name", [](SteinmetzModelMaterial const& m) { return std::string(m.getName()); },
            "Return the name of the material.")
        .def(
            "get_marker", [](SteinmetzModelMaterial const& m) -> Marker const& { return m.getMarker(); },
            pyb::return_value_policy::reference_internal, "Return the marker of the material.");
    // The trait gets no constructor here, so scripts can fill a model only with objects of a
    // registered derived class such as SteinmetzModelMaterial.
    kp::class_<CoreLossModel, ModelTrait, std::shared_ptr<CoreLossModel>>(sub, "CoreLossModel", R"doc(
Class representing a core-loss model. Constructed with default properties.
)doc")
        .def(pyb::init<>())
        .def(
            "get_marker", [](CoreLossModel const& m) -> Marker const& { return m.getMarker(); },
            pyb::return_value_policy::reference_internal, "Return the marker of the CoreLossModel.")
        .def(
            "add_materials",
            [](CoreLossModel& m, pyb::object const& materials) {
                // The whole Python object is converted before addMaterials is entered, so a
                // conversion that throws leaves the model's list as it was.
                m.addMaterials(
                    ostrel::bindings::itemsOf<CoreLossMaterialTrait>(materials, "CoreLossMaterialTrait"));
            },
            kp::arg_obj("materials"), "Add multiple core loss materials")
        .def(
            "clear_materials", [](CoreLossModel& m) { m.clearMaterials(); }, "Clear all materials")
        .def(
            "get_materials", [](CoreLossModel const& m) { return m.getMaterials(); },
            "Return the core loss materials");
}

} // namespace ostrel::Electromagnetics::CoreLoss
