#pragma once
// The effective tensors of a laminated core from one sheet (permeability μ, conductivity σ), the volume
// fraction F of the sheets and the stacking direction n (normalised at evaluation), with non-magnetic,
// non-conducting interlayers:
//   ν_eff = R·diag(ν_par, ν_par, ν_perp)·Rᵀ,  ν_par = 1/(F·μ + (1 − F)·μ0),  ν_perp = F/μ + (1 − F)·ν0
//   σ_eff = R·diag(F·σ, F·σ, 0)·Rᵀ
// R from IsotropicTransverse::generate_rotation_matrix. A direction shorter than 1e-12 is refused at
// evaluation, naming the material.
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <memory>
#include <string>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class CffLaminateMagneticReluctivity {
public:
    class CffEngine : public ostrel::MatrixEngine<CffEngine> {
    public:
        CffEngine(std::shared_ptr<fem::Coefficient const> mu, std::shared_ptr<fem::Coefficient const> fill,
                  std::shared_ptr<fem::VectorCoefficient const> direction, std::string material);
        void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                      fem::IntegrationPoint const& ip) const;

    private:
        std::shared_ptr<fem::Coefficient const> mu, fill;
        std::shared_ptr<fem::VectorCoefficient const> direction;
        std::string material;
    };
};

class CffLaminateElectricConductivity {
public:
    class CffEngine : public ostrel::MatrixEngine<CffEngine> {
    public:
        CffEngine(std::shared_ptr<fem::Coefficient const> sigma, std::shared_ptr<fem::Coefficient const> fill,
                  std::shared_ptr<fem::VectorCoefficient const> direction, std::string material);
        void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                      fem::IntegrationPoint const& ip) const;

    private:
        std::shared_ptr<fem::Coefficient const> sigma, fill;
        std::shared_ptr<fem::VectorCoefficient const> direction;
        std::string material;
    };
};

/// R·diag(inPlane, inPlane, across)·Rᵀ for the stacking direction n (normalised here; |n| < 1e-12 is
/// refused naming `material`).
void laminateTensor(double inPlane, double across, fem::Vector const& n, std::string const& material,
                    fem::DenseMatrix& out);

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
