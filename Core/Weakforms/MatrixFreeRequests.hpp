#pragma once
// Matrix-free requests that conditions record on a field (DG faces, boundary mass and loads, DG
// Dirichlet data) beside its library forms. The real field assembles them on the matrix-free route;
// the complex field records them only, so that the same conditions register on both.
#include "Fem/fem/coefficient.hpp"
#include "Fem/general/array.hpp"

#include <memory>
#include <vector>

class MatrixFreeRequests {
public:
    /// Each record owns its coefficients and a copy of the attribute array.
    struct CeedDGDiffusionSpec {
        std::shared_ptr<const fem::Coefficient> coefficient;
        double sigma = 0.0;
        double kappa = 0.0;
        bool interiorFaces = false;
        fem::Array<int> attributes;
    };
    struct CeedBoundaryMassSpec {
        std::shared_ptr<const fem::Coefficient> coefficient;
        fem::Array<int> attributes;
    };
    struct CeedBoundaryLoadSpec {
        std::shared_ptr<const fem::Coefficient> coefficient;
        std::shared_ptr<const fem::VectorCoefficient> vectorCoefficient;
        fem::Array<int> attributes;
    };
    struct CeedDGDirichletSpec {
        std::shared_ptr<const fem::Coefficient> value;
        std::shared_ptr<const fem::Coefficient> coefficient;
        double sigma = 0.0;
        double kappa = 0.0;
        fem::Array<int> attributes;
    };

    void addCeedDGDiffusion(std::shared_ptr<const fem::Coefficient> coefficient, double sigma, double kappa,
                            bool interiorFaces, fem::Array<int> attributes);
    void addCeedBoundaryMass(std::shared_ptr<const fem::Coefficient> coefficient, fem::Array<int> attributes);
    void addCeedBoundaryLoad(std::shared_ptr<const fem::Coefficient> coefficient,
                             std::shared_ptr<const fem::VectorCoefficient> vectorCoefficient,
                             fem::Array<int> attributes);
    void addCeedDGDirichlet(std::shared_ptr<const fem::Coefficient> value,
                            std::shared_ptr<const fem::Coefficient> coefficient, double sigma, double kappa,
                            fem::Array<int> attributes);

    const std::vector<CeedDGDiffusionSpec>& getCeedDGDiffusionSpecs() const { return ceedDGDiffusionSpecs; }
    const std::vector<CeedBoundaryMassSpec>& getCeedBoundaryMassSpecs() const { return ceedBoundaryMassSpecs; }
    const std::vector<CeedBoundaryLoadSpec>& getCeedBoundaryLoadSpecs() const { return ceedBoundaryLoadSpecs; }
    const std::vector<CeedDGDirichletSpec>& getCeedDGDirichletSpecs() const { return ceedDGDirichletSpecs; }

protected:
    std::vector<CeedDGDiffusionSpec> ceedDGDiffusionSpecs;
    std::vector<CeedBoundaryMassSpec> ceedBoundaryMassSpecs;
    std::vector<CeedBoundaryLoadSpec> ceedBoundaryLoadSpecs;
    std::vector<CeedDGDirichletSpec> ceedDGDirichletSpecs;
};
