// Mesh bindings, after the interface conditions they take: matching and merged interface
// conditions, the non-conforming option, the reordering and partitioning choices, and Mesh.
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Python/Registration.hpp"
#include "Python/RigidTransformBuilder.hpp"

#include <pybind11/stl.h>

#include <string>
#include <vector>

namespace py = pybind11;
namespace kp = ostrel::py;

// Registers the mesh types in the order in which they build on each other: the two interface
// conditions, the two enums and the option record, and finally Mesh, whose constructor takes them
// all. register_Mesh is the entry point and calls the two condition functions itself. The order
// matters because pybind11 converts default arguments to Python objects while a function is being
// bound, so an enum used as a default has to exist by then. The classes use shared_ptr holders,
// which lets Python and C++ own the same object together.
void register_MatchingInterfaceCondition(py::module_& module) {
    // Kept in a variable because def_factory is a free function that takes the class as an
    // argument, so the calls cannot be chained.
    auto cls = kp::class_<MatchingInterfaceCondition, std::shared_ptr<MatchingInterfaceCondition>>(
        module, "MatchingInterfaceCondition", R"(
    Mesh-level declaration of a pair of geometrically matching boundary markers.

    Pass it to ``Domain.load_mesh(matching=[...])`` so that the partitioner keeps
    the volume cells touching ``marker0`` and ``marker1`` on the same process. It
    merges no degrees of freedom: the model conditions handle the coupling
    (continuity, jump, anti-periodic and the like).

    ``marker0`` and ``marker1`` are boundary attribute-set names, not ``Marker``
    objects, because the condition must be constructible before ``load_mesh``
    runs. ``translation`` and ``rotation`` define T(x) = R x + t mapping side-1
    positions onto side 0; leave both at their defaults for touching interfaces.
    A two-pole rotational sector passes
    ``rotation=[[-1,0,0],[0,-1,0],[0,0,1]]`` (180 degrees about z).

    Parameters
    ----------
    name : str
        Name of the condition.
    marker0 : str or list of str
        Boundary attribute-set name(s) of side 0.
    marker1 : str or list of str
        Boundary attribute-set name(s) of side 1.
    translation : tuple of float or None, optional
        3-tuple (tx, ty, tz), or None for no translation.
    rotation : list of list of float or None, optional
        3 by 3 row-major nested sequence, or None for the identity.
  )");
    // Overload for one name per side. Both markers have the same form: two strings are taken here,
    // two lists by the overload below.
    kp::def_factory(
        cls,
        [](std::string const& name, std::string const& marker0, std::string const& marker1, py::object const& translation,
           py::object const& rotation) {
            // Both arguments arrive as plain Python objects because either may be None. As an
            // example of the mapping, the 180 degree rotation without translation takes the side-1
            // point (1, 2, 3) to (-1, -2, 3) on side 0. The transform is built first, so if it
            // throws, no condition is created.
            auto transform = ostrel::Types::build_rigid_transform(translation, rotation);
            return std::make_shared<MatchingInterfaceCondition>(name, marker0, marker1, std::move(transform));
        },
        py::arg("name"), py::arg("marker0"), py::arg("marker1"), py::arg("translation") = py::none(),
        py::arg("rotation") = py::none());
    // Overload for several names per side. A list does not convert to std::string, so such a call
    // falls through to this one; a str in turn is not accepted as a vector, so a name is not split
    // into letters.
    kp::def_factory(
        cls,
        [](std::string const& name, std::vector<std::string> const& marker0, std::vector<std::string> const& marker1,
           py::object const& translation, py::object const& rotation) {
            auto transform = ostrel::Types::build_rigid_transform(translation, rotation);
            // An empty list converts without error and reaches the constructor as an empty vector.
            return std::make_shared<MatchingInterfaceCondition>(name, marker0, marker1, std::move(transform));
        },
        py::arg("name"), py::arg("marker0"), py::arg("marker1"), py::arg("translation") = py::none(),
        py::arg("rotation") = py::none());
    // Wraps the name in a std::string, so the value given to Python is a copy that does not depend
    // on the lifetime of the condition.
    cls.def("get_name", [](MatchingInterfaceCondition const& c) { return std::string(c.getName()); },
            "Return the name of the MatchingInterfaceCondition.");
}

void register_MergedInterfaceCondition(py::module_& module) {
    // Takes Marker objects, so register_Marker must have run before a script calls this
    // constructor: pybind11 can convert an argument to Marker const& only once that class is
    // registered.
    kp::class_<MergedInterfaceCondition, std::shared_ptr<MergedInterfaceCondition>>(module, "MergedInterfaceCondition",
                                                                                    R"(
    Mesh-level declaration of two boundaries whose degrees of freedom are merged.

    Pass it to ``Domain.load_mesh(merging=[...])`` so that the vertices on
    ``marker0`` and ``marker1`` are stitched into one set of degrees of freedom by
    the periodic-mesh construction: the matched faces become interior and the
    field is continuous across them. For couplings that keep the sides distinct
    use ``MatchingInterfaceCondition``.

    The markers must be integer-attribute markers (for example ``1 @ Bnd``),
    because name-based markers need the mesh.

    Parameters
    ----------
    name : str
        Name of the condition.
    marker0 : Marker
        First side.
    marker1 : Marker
        Second side.
  )")
        .def(py::init<std::string, Marker const&, Marker const&>(), py::arg("name"), kp::arg_obj("marker0"),
             kp::arg_obj("marker1"))
        .def("get_name", [](MergedInterfaceCondition const& c) { return std::string(c.getName()); },
             "Return the name of the MergedInterfaceCondition.");
}

// Call this once per module, and do not call the two condition functions separately as well:
// pybind11 raises an error when a C++ type is registered a second time.
void register_Mesh(py::module_& module) {
    // The conditions come before Mesh because pybind11 writes the signature text while binding; a
    // class registered later would appear in help() under its C++ name.
    register_MatchingInterfaceCondition(module);
    register_MergedInterfaceCondition(module);

    // finalize() creates the Python enum. Until it has run, HILBERT cannot be converted and the
    // constructor of Mesh below could not use it as a default.
    kp::native_enum<MeshOrdering>(module, "MeshOrdering", R"(
    Element reordering strategy applied to the serial mesh at load time.

    The reordering runs before partitioning, so each rank inherits the reordered
    layout. It is skipped for non-conforming meshes and NURBS meshes.

    Values
    ------
    NONE
        Keep whatever the mesh file has.
    HILBERT
        Hilbert space-filling curve. Cheap, purely geometric. Default and
        the right choice for most meshes.
    GECKO
        Gecko graph reordering. More expensive setup, better DOF locality
        on irregular or anisotropic meshes.
  )")
        .value("NONE", MeshOrdering::NONE)
        .value("HILBERT", MeshOrdering::HILBERT)
        .value("GECKO", MeshOrdering::GECKO)
        .finalize();
    // Fetches the enum from the module by name, so it has to stay after finalize().
    ostrel::set_enum_repr<MeshOrdering>(module.attr("MeshOrdering"));
    // Neither this enum nor MeshOrdering calls export_values(), so scripts write
    // Partitioning.Balanced or MeshOrdering.NONE, and the bare member names stay off the module.
    kp::native_enum<Partitioning>(module, "Partitioning", R"(
    Strategy for assigning mesh cells to MPI ranks.

    A matching-interface partition always takes precedence when present; this
    selects the fallback.

    Values
    ------
    Balanced
        Multilevel graph partitioning into well-balanced, compact subdomains
        with a small inter-rank interface (minimal edge-cut): lowest
        communication and ghost layer, higher setup cost. The default.
    Contiguous
        Equal contiguous ranges of the mesh's space-filling (Hilbert) curve
        ordering, one per rank: nearly free but ghost-heavy. The finite-element
        library's own default for non-conforming meshes; a conforming mesh
        falls back to Balanced internally.
  )")
        .value("Balanced", Partitioning::Balanced)
        .value("Contiguous", Partitioning::Contiguous)
        .finalize();
    ostrel::set_enum_repr<Partitioning>(module.attr("Partitioning"));

    using Option = Mesh::NonConformingOption;
    // The two flags are constructor arguments but not bound as attributes. From Python they show
    // up only in the repr, and changing one means building a new option.
    kp::class_<Option, std::shared_ptr<Option>>(module, "NonConformingOption", R"(
    Configuration for handling non-conforming meshes.

    Parameters
    ----------
    is_nonconforming : bool, optional
        Whether the mesh is non-conforming. Defaults to False.
    simplicies_nonconforming : bool, optional
        Whether the simplicial elements are non-conforming. Defaults to False.
  )")
        .def(py::init([](bool is_nonconforming, bool simplicies_nonconforming) {
                 // Starts from a default Option and overwrites the two flags, so a further field
                 // added to the struct would keep its C++ default until it gets an argument here.
                 Option option;
                 option.is_nonconforming = is_nonconforming;
                 option.simplicies_nonconforming = simplicies_nonconforming;
                 return option;
             }),
             kp::arg_bool("is_nonconforming") = false, kp::arg_bool("simplicies_nonconforming") = false)
        .def_static("defaultOption", &Option::defaultOption, R"(
        Return the default non-conforming option (fully conforming mesh).

        Returns
        -------
        NonConformingOption
            Both flags False.
        )")
        .def("__repr__", [](Option const& option) {
            // Spells the flags as Python literals, so the text has the form of a constructor call:
            // NonConformingOption(is_nonconforming=True, simplicies_nonconforming=False) can be
            // pasted back to get an equal option. The leading std::string is needed because two
            // character pointers cannot be joined with +.
            return std::string("NonConformingOption(is_nonconforming=") + (option.is_nonconforming ? "True" : "False") +
                   ", simplicies_nonconforming=" + (option.simplicies_nonconforming ? "True" : "False") + ")";
        });

    // The constructor's six arguments and their defaults are the same as those of
    // Domain.load_mesh. A default changed here must be changed there too, or Mesh(path) and
    // load_mesh(path) will load the same file with different settings.
    kp::class_<Mesh, std::shared_ptr<Mesh>>(module, "Mesh", R"(
    Represents a distributed finite element mesh using MFEM.

    Parameters
    ----------
    mesh_path : str
        Path to the mesh file.
    matching : list of MatchingInterfaceCondition, optional
        Conditions applied during partitioning: the partitioner keeps the volume
        cells touching paired markers on the same MPI rank. Empty by default.
    merging : list of MergedInterfaceCondition, optional
        Conditions applied during finalization: the vertices on each declared
        marker pair are stitched into a single dof set. Empty by default.
    nonconforming : NonConformingOption, optional
        Non-conforming mesh settings (default is fully conforming).
    ordering : MeshOrdering, optional
        Element reordering applied at load time. HILBERT by default.
    partitioning : Partitioning, optional
        MPI rank-partitioning strategy. Balanced by default.
  )")
        .def(py::init<std::string const&, MatchingConditions const&, MergedConditions const&, Option, MeshOrdering,
                      Partitioning>(),
             py::arg("mesh_path"), py::arg("matching") = MatchingConditions{}, py::arg("merging") = MergedConditions{},
             kp::arg_obj("nonconforming") = Option{}, py::arg("ordering") = MeshOrdering::HILBERT,
             py::arg("partitioning") = Partitioning::Balanced)
        .def("get_total_number_cells", &Mesh::GetTotalNumberCells, R"(
        Get the total number of mesh cells across all MPI processes.

        Returns
        -------
        int
            The number of cells summed over all processes.
        )")
        .def("scale", &Mesh::scale, py::arg("scale_factor"), R"(
        Scale the mesh geometry by the given factor.

        Parameters
        ----------
        scale_factor : float
            Scaling factor to apply to the mesh geometry.
        )");
}
