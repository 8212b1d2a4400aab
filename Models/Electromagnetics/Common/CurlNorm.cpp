#include "Models/Electromagnetics/Common/CurlNorm.hpp"

#include "Core/Machine/PerformanceTracker.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics {

CurlNorm::CurlNorm() = default;
CurlNorm::~CurlNorm() = default;

double CurlNorm::squared(fem::FiniteElementSpace& fes, fem::Vector const& u) {
    if (!matrix || space != &fes || sequence != fes.GetSequence() || size != fes.GetVSize()) {
        PerformanceTracker const scope("CurlNorm::assemble");
        fem::BilinearForm form(&fes);
        form.AddDomainIntegrator(new fem::CurlCurlIntegrator());
        form.Assemble();
        form.Finalize();
        matrix = std::make_unique<fem::SparseMatrix>(form.SpMat());
        space = &fes;
        sequence = fes.GetSequence();
        size = fes.GetVSize();
    }
    if (u.Size() != size)
        throw std::invalid_argument(fmt::format(
            "CurlNorm: the field has {} values, its space {} degrees of freedom.", u.Size(), size));
    return matrix->InnerProduct(u, u);
}

} // namespace ostrel::Electromagnetics
