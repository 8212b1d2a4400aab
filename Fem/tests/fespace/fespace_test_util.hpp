// Fixtures for the space tests: the shared box meshes, with the space and grid-function headers
// the tests use alongside them.
#pragma once

#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <functional>
#include <map>
