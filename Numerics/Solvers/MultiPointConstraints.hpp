#pragma once
// A set of linear constraints B u = g on the true dofs of one space: one row of B per constraint,
// one column per true dof. Each row has one secondary dof, which the solver eliminates; the columns
// of the secondary dofs form a square invertible block of B. Rows are numbered in the order they are
// set; B stays unfinalised until the solver uses it.
#include "Fem/general/array.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/linalg/vector.hpp"

struct MultiPointConstraints : public fem::SparseMatrix {
    /// An empty rows x columns matrix, empty dof lists and g = 0 of the row count.
    MultiPointConstraints(int rows, int columns) : fem::SparseMatrix(rows, columns), rhs(rows) { rhs = 0.0; }

    /// The dofs that stay unknowns.
    fem::Array<int> primary;
    /// The dofs eliminated, one per row.
    fem::Array<int> secondary;
    /// g, one value per row.
    fem::Vector rhs;
};
