/*
 * Sums over this process only; a global norm needs the processes' sums added before the root.
 */
#include "Numerics/Solvers/Residual.hpp"

#include "Fem/fem/gridfunc.hpp"

namespace System::Residual {

double localSumSq(fem::GridFunction const& field) {
    fem::Vector trueDofs;
    field.GetTrueDofs(trueDofs);
    return trueDofs * trueDofs;
}

} // namespace System::Residual
