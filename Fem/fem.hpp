// Umbrella header of fem, ostrel's finite-element foundation. Headers of modules that are not part
// of this build yet are skipped, so the umbrella always compiles.
#pragma once

#include "Fem/general/array.hpp"
#include "Fem/general/device.hpp"
#include "Fem/general/dofquad_limits.hpp"
#include "Fem/general/error.hpp"
#include "Fem/general/globals.hpp"
#include "Fem/general/kdtree.hpp"
#include "Fem/general/mem_manager.hpp"
#include "Fem/general/table.hpp"

#include "Fem/linalg/blockoperator.hpp"
#include "Fem/linalg/blockvector.hpp"
#include "Fem/linalg/complex_operator.hpp"
#include "Fem/linalg/complex_vector.hpp"
#include "Fem/linalg/constraints.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/handle.hpp"
#include "Fem/linalg/ode.hpp"
#include "Fem/linalg/operator.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"
#include "Fem/linalg/vector.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/intrules_cut.hpp"

// Modules of the mesh and discretisation layers, when present in this tree.
#if __has_include("Fem/fem/geom.hpp")
#include "Fem/fem/geom.hpp"
#endif
#if __has_include("Fem/mesh/mesh.hpp")
#include "Fem/mesh/mesh.hpp"
#endif

// The spaces layer: elements, collections, spaces and grid functions.
#include "Fem/fem/coefficient_gf.hpp"
#include "Fem/fem/complex_gridfunc.hpp"
#include "Fem/fem/doftrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fe_h1.hpp"
#include "Fem/fem/fe_l2.hpp"
#include "Fem/fem/fe_nd.hpp"
#include "Fem/fem/fe_rt.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/submesh.hpp"

// Field output.
#include "Fem/fem/datacollection.hpp"

// Weak forms: integrators and forms.
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/assembly_threads.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/complex_forms.hpp"
#include "Fem/fem/staticcond.hpp"
#include "Fem/fem/facequad.hpp"
#include "Fem/fem/restriction.hpp"
#include "Fem/fem/dgmassinv.hpp"

// Error estimators and the mesh operators that read them.
#include "Fem/fem/estimators.hpp"
#include "Fem/mesh/mesh_operators.hpp"
