/*
 * Each add call appends one request record to the list of its kind, in call order and without
 * merging or checking, and assembles nothing itself.
 */
#include "Core/Weakforms/MatrixFreeRequests.hpp"

#include <utility>

void MatrixFreeRequests::addCeedDGDiffusion(std::shared_ptr<const fem::Coefficient> coefficient, double sigma,
                                            double kappa, bool interiorFaces, fem::Array<int> attributes) {
    // The braces fill the record in the order its struct declares the members, and sigma and kappa
    // are both double, so swapping them would still compile.
    ceedDGDiffusionSpecs.push_back({std::move(coefficient), sigma, kappa, interiorFaces, std::move(attributes)});
}

void MatrixFreeRequests::addCeedBoundaryMass(std::shared_ptr<const fem::Coefficient> coefficient,
                                             fem::Array<int> attributes) {
    ceedBoundaryMassSpecs.push_back({std::move(coefficient), std::move(attributes)});
}

void MatrixFreeRequests::addCeedBoundaryLoad(std::shared_ptr<const fem::Coefficient> coefficient,
                                             std::shared_ptr<const fem::VectorCoefficient> vectorCoefficient,
                                             fem::Array<int> attributes) {
    ceedBoundaryLoadSpecs.push_back({std::move(coefficient), std::move(vectorCoefficient), std::move(attributes)});
}

void MatrixFreeRequests::addCeedDGDirichlet(std::shared_ptr<const fem::Coefficient> value,
                                            std::shared_ptr<const fem::Coefficient> coefficient, double sigma,
                                            double kappa, fem::Array<int> attributes) {
    // The two leading pointers have the same type, so only their position tells value from
    // coefficient.
    ceedDGDirichletSpecs.push_back({std::move(value), std::move(coefficient), sigma, kappa, std::move(attributes)});
}
