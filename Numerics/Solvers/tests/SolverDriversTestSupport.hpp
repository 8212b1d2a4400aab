#pragma once
// A model-like setup for the solver drivers: a simulation with a box mesh, a space, a weak-form
// manager on it with its forms registered and assembled, and a solution variable.
#include "Core/Mesh/Marker.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/lininteg.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace solvertest {

using Diffusion = ostrel::Core::WeakForms::GeneralBilinearForm<fem::DiffusionIntegrator, 2, false>;
using Mass = ostrel::Core::WeakForms::GeneralBilinearForm<fem::MassIntegrator, 0, false>;

inline std::shared_ptr<const fem::Coefficient> constant(double v) {
    return std::make_shared<fem::ConstantCoefficient>(v);
}

/// u = sin(pi x) sin(pi y) sin(pi z) solves -Delta u + u = (3 pi^2 + 1) u on the unit cube.
inline double poissonExact(const fem::Vector& p) {
    return std::sin(M_PI * p(0)) * std::sin(M_PI * p(1)) * std::sin(M_PI * p(2));
}

/// -Delta u + u = f on the unit cube (two volume attributes, six boundary attributes), u = 0 on the
/// boundary attributes marked fixed, with the exact solution given.
struct PoissonSetup {
    PoissonSetup(int n, bool tets, int order, std::function<double(const fem::Vector&)> exact = poissonExact,
                 std::function<double(const fem::Vector&)> source = nullptr,
                 MatrixType matrixType = MatrixType::SymmetricPositiveDefinite)
        : setup(n, tets, order), exactCoefficient(exact),
          sourceCoefficient(
              source ? std::move(source)
                     : [exact](const fem::Vector& p) { return (3.0 * M_PI * M_PI + 1.0) * exact(p); }),
          manager(setup.space, AssemblyType::Legacy, false, matrixType, false), variable(setup.space) {
        fixed.SetSize(setup.mesh().bdr_attributes.Max());
        fixed = 1;
    }

    /// Registers -Delta + 1, assembles, fixes u = exact on the fixed attributes.
    void assemble() {
        const Marker all(Where::Volume, true);
        manager.addForm<Diffusion>("k", all, constant(1.0));
        manager.addForm<Mass>("m", all, constant(1.0));
        WeakFormField& field = manager.getField(0);
        field.getBilinearForm().Assemble();
        field.getBilinearForm().Finalize();
        field.getLinearForm().AddDomainIntegrator(new fem::DomainLFIntegrator(sourceCoefficient));
        field.getLinearForm().Assemble();
        setup.space.GetEssentialTrueDofs(fixed, ess);
        variable.getGridFunction() = 0.0;
        variable.getGridFunction().ProjectBdrCoefficient(exactCoefficient, fixed);
    }

    double error() { return variable.getGridFunction().ComputeL2Error(exactCoefficient); }

    weakformtest::H1Setup setup;
    fem::FunctionCoefficient exactCoefficient, sourceCoefficient;
    WeakFormManager manager;
    GfVariable variable;
    fem::Array<int> fixed, ess;
};

} // namespace solvertest
