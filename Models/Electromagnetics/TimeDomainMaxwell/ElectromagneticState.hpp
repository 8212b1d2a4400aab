#pragma once
// The state of the time-domain Maxwell model: one block vector U with blocks Ex, Ey, Ez, Hx, Hy, Hz on
// the scalar DG space, then the auxiliary blocks of the materials; grid-function views of E, H and
// their components alias U (the six field blocks have the layout of the six-component space ordered by
// nodes).
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Fem/general/array.hpp"
#include "Fem/linalg/blockvector.hpp"

#include <array>
#include <memory>
#include <vector>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class ElectromagneticState {
public:
    /// Six field blocks of the component space's true size, then one auxiliary block of each listed
    /// size; zero.
    ElectromagneticState(fem::FiniteElementSpace& componentSpace, std::vector<int> const& auxiliarySizes);
    ElectromagneticState(ElectromagneticState const&) = delete;
    ElectromagneticState& operator=(ElectromagneticState const&) = delete;

    fem::Array<int> const& getBlockOffsets() const { return offsets; }
    fem::BlockVector& getU() { return U; }
    fem::BlockVector const& getU() const { return U; }

private:
    fem::Array<int> offsets;
    fem::BlockVector U;
};

class GfElectromagneticFields : public GfVariable {
public:
    /// The views over U: the variable's own grid function on the six-component space (blocks 0–5), and
    /// one grid function per component on the scalar space.
    GfElectromagneticFields(fem::FiniteElementSpace& fieldSpace, fem::FiniteElementSpace& componentSpace,
                            fem::BlockVector& U);
    ~GfElectromagneticFields() override;

    fem::GridFunction const& electric(int k) const { return E[k]; }
    fem::GridFunction const& magnetic(int k) const { return H[k]; }

private:
    std::array<fem::GridFunction, 3> E;
    std::array<fem::GridFunction, 3> H;
};

/// (E(x), H(x)) as one six-component coefficient, for projections onto the six-component space.
class EHCoefficient : public ostrel::VectorEngine<EHCoefficient> {
public:
    EHCoefficient(std::shared_ptr<fem::VectorCoefficient const> electric,
                  std::shared_ptr<fem::VectorCoefficient const> magnetic);
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    std::shared_ptr<fem::VectorCoefficient const> electric, magnetic;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
