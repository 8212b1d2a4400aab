// Registration steps of the ostrel module, in the order Module.cpp runs them.  Each takes the
// module (or submodule) it registers into, returns nothing and raises on failure.
#pragma once

#include <pybind11/pybind11.h>

namespace nb = pybind11;

// Core (register_Core calls these, in this order).
void register_Core(pybind11::module_& module);
void register_Core_Utilities(pybind11::module_& module);
void register_Machine(pybind11::module_& module);
void register_MatchingInterfaceCondition(pybind11::module_& module);
void register_MergedInterfaceCondition(pybind11::module_& module);
void register_Mesh(pybind11::module_& module);
void register_Core_Analysis(pybind11::module_& module);
void register_Core_Coefficients(pybind11::module_& module);
void register_Core_Models(pybind11::module_& module);
void register_Simulation(pybind11::module_& module);
void register_Event(pybind11::module_& module);
void register_Domain(pybind11::module_& module);
void register_Marker(pybind11::module_& module);
void register_Where(pybind11::module_& module);
void register_Core_Support(pybind11::module_& module);
void register_Constants(pybind11::module_& module);

// After the core.
void register_Types(pybind11::module_& module);
void register_FieldExporter(pybind11::module_& module);
void register_Analysis(pybind11::module_& module);
void register_Base_Coefficients(pybind11::module_& module);
void register_Base_Initialization(pybind11::module_& module);
void register_Base_Methods(pybind11::module_& module);
void register_Base_Solver(pybind11::module_& module);

// Models (register_Models calls these, in this order).
void register_Models(pybind11::module_& module);
void register_Partition(pybind11::module_& module);
void register_Refinement(pybind11::module_& module);
void register_RigidBodyMotion(pybind11::module_& module);
void register_SolidThermal(pybind11::module_& module);
void register_Electromagnetics(pybind11::module_& module);
void register_Structural(pybind11::module_& module);
void register_WallDistance(pybind11::module_& module);
void register_PassiveScalar(pybind11::module_& models);
