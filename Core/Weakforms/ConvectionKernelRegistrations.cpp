// Fixed-size partial-assembly kernels of the convection integrator on hexahedra, for the sizes the
// transport models use: D1D dofs per direction (orders 1 to 6) with D1D + 2 and D1D + 3 points. The
// finite-element foundation registers the D1D + 2 sizes itself; registering them again is harmless.
#include "Fem/fem/bilininteg_dg.hpp"
#include "Core/Common/UniqueName.hpp"

namespace {

bool registerConvectionKernels() {
    using fem::ConvectionIntegrator;
    ConvectionIntegrator::AddSpecialization<3, 2, 4>();
    ConvectionIntegrator::AddSpecialization<3, 3, 5>();
    ConvectionIntegrator::AddSpecialization<3, 4, 6>();
    ConvectionIntegrator::AddSpecialization<3, 5, 7>();
    ConvectionIntegrator::AddSpecialization<3, 6, 8>();
    ConvectionIntegrator::AddSpecialization<3, 7, 9>();
    ConvectionIntegrator::AddSpecialization<3, 2, 5>();
    ConvectionIntegrator::AddSpecialization<3, 3, 6>();
    ConvectionIntegrator::AddSpecialization<3, 4, 7>();
    ConvectionIntegrator::AddSpecialization<3, 5, 8>();
    ConvectionIntegrator::AddSpecialization<3, 6, 9>();
    ConvectionIntegrator::AddSpecialization<3, 7, 10>();
    return true;
}

bool const OSTREL_UNIQUE_NAME(registered) = registerConvectionKernels();

} // namespace
