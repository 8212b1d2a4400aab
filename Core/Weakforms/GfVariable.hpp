#pragma once
// Grid-function variables: a model's solution fields. A variable owns one grid function on a space
// the model owns (not the variable) and takes part in mesh changes as an ostrel::MeshManagedField: after
// its space was updated it follows it (interpolation or transfer by the space's update) and then does
// what its policy says for the event. Models derive their variable types from GfVariable (real) or
// GfVariableComplex and add nothing.
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Weakforms/WeakFormTypes.hpp"
#include "Fem/fem/complex_gridfunc.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"

#include <memory>
#include <ostream>
#include <type_traits>

template <NumberType N>
class GfVariableBase : public ostrel::MeshManagedField {
public:
    using GridFunctionType =
        std::conditional_t<N == NumberType::Real, fem::GridFunction, fem::ComplexGridFunction>;

    /// A zero grid function on the space; the space must outlive the variable.
    explicit GfVariableBase(fem::FiniteElementSpace& space)
        : space(&space), gridFunction(std::make_unique<GridFunctionType>(&space)) {
        *gridFunction = 0.0;
    }
    GfVariableBase(const GfVariableBase&) = delete;
    GfVariableBase& operator=(const GfVariableBase&) = delete;
    ~GfVariableBase() override = default;

    fem::FiniteElementSpace* meshManagedSpace() override { return space; }
    void meshManagedUpdate() override { Update(); }
    void meshManagedZero() override { *gridFunction = 0.0; }
    fem::GridFunction* meshManagedRealGridFunction() override {
        if constexpr (N == NumberType::Real)
            return gridFunction.get();
        else
            return nullptr;
    }
    ostrel::MeshChangeFieldPolicy& meshChangePolicy() override { return policy; }
    const ostrel::MeshChangeFieldPolicy& meshChangePolicy() const { return policy; }

    /// The grid function follows its updated space.
    void Update() override { gridFunction->Update(); }

    fem::FiniteElementSpace& getSpace() const { return *space; }
    GridFunctionType& getGridFunction() { return *gridFunction; }
    const GridFunctionType& getGridFunction() const { return *gridFunction; }

protected:
    fem::FiniteElementSpace* space; // not owned
    std::unique_ptr<GridFunctionType> gridFunction;
    ostrel::MeshChangeFieldPolicy policy;
};

class GfVariable : public GfVariableBase<NumberType::Real> {
public:
    using GfVariableBase::GfVariableBase;
    ~GfVariable() override;
};

class GfVariableComplex : public GfVariableBase<NumberType::Complex> {
public:
    using GfVariableBase::GfVariableBase;
    ~GfVariableComplex() override;
};

/// "[re+imj, re-imj, ...]" over the dofs of the variable's space.
std::ostream& operator<<(std::ostream& out, const GfVariableComplex& variable);
