#pragma once
// Fixtures of the force and torque tests: Gmsh meshes of magnetised spheres in an air box, made once
// and kept in a scratch folder shared by the test processes, and the exact field of uniformly
// magnetised spheres (a dipole outside each sphere).
#include "Core/Mesh/tests/MeshTestSupport.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tdmreport {

constexpr double mu0 = 1.25663706212e-6;
constexpr double pi = 3.14159265358979323846;

using Point = std::array<double, 3>;

/// A mesh of spheres of radius R at the given centres (volume attributes 1, 2, ..., sets "Sphere1",
/// "Sphere2", ...) inside the air box [−L, L]³ (attribute 10, "Air"; its faces boundary 20, "Outer"),
/// element size h at the spheres, second-order curved elements. Made by Gmsh on first use.
inline std::string spheresMesh(std::vector<Point> const& centres, double R, double L, double h) {
    std::string geo = "SetFactory(\"OpenCASCADE\");\n";
    geo += fmt::format("Box(1) = {{{0}, {0}, {0}, {1}, {1}, {1}}};\n", -L, 2 * L);
    for (std::size_t k = 0; k < centres.size(); ++k)
        geo += fmt::format("Sphere({}) = {{{}, {}, {}, {}}};\n", k + 2, centres[k][0], centres[k][1],
                           centres[k][2], R);
    geo += "BooleanFragments{ Volume{1}; Delete; }{ Volume{2:" + std::to_string(centres.size() + 1) +
           "}; Delete; }\n";
    geo += "all() = Volume{:};\nair() = all();\n";
    double const e = 1e-6 + 1e-3 * R;
    for (std::size_t k = 0; k < centres.size(); ++k) {
        auto const& c = centres[k];
        geo +=
            fmt::format("s{0}() = Volume In BoundingBox{{{1}, {2}, {3}, {4}, {5}, {6}}};\n", k + 1,
                        c[0] - R - e, c[1] - R - e, c[2] - R - e, c[0] + R + e, c[1] + R + e, c[2] + R + e);
        geo +=
            fmt::format("Physical Volume(\"Sphere{0}\", {0}) = {{s{0}()}};\nair() -= {{s{0}()}};\n", k + 1);
        geo += fmt::format("MeshSize{{ PointsOf{{ Volume{{s{}()}}; }} }} = {};\n", k + 1, h);
    }
    geo += "Physical Volume(\"Air\", 10) = {air()};\n";
    geo += fmt::format("outer() = Surface In BoundingBox{{{0}, {0}, {0}, {1}, {1}, {1}}};\n", -L - e, L + e);
    for (std::size_t k = 0; k < centres.size(); ++k) {
        auto const& c = centres[k];
        geo += fmt::format("outer() -= Surface In BoundingBox{{{}, {}, {}, {}, {}, {}}};\n", c[0] - R - e,
                           c[1] - R - e, c[2] - R - e, c[0] + R + e, c[1] + R + e, c[2] + R + e);
    }
    geo += "Physical Surface(\"Outer\", 20) = {outer()};\n";
    geo += fmt::format("Mesh.MeshSizeMax = {};\nMesh.MeshSizeExtendFromBoundary = 1;\n", 0.3 * L);

    namespace fs = std::filesystem;
    fs::path const folder = fs::temp_directory_path() / "ostrel-tdm-report-fixtures";
    fs::create_directories(folder);
    fs::path const mesh = folder / fmt::format("spheres-{:016x}.msh", std::hash<std::string>{}(geo));
    if (fs::exists(mesh)) return mesh.string();
    std::string const stem = fmt::format("{}-{}", mesh.stem().string(), ::getpid());
    fs::path const geoFile = folder / (stem + ".geo");
    fs::path const partial = folder / (stem + ".msh");
    std::ofstream(geoFile) << geo;
    std::string const command =
        fmt::format("gmsh '{}' -3 -order 2 -format msh41 -v 0 -o '{}' > /dev/null 2>&1", geoFile.string(),
                    partial.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    fs::rename(partial, mesh); // atomic: concurrent test processes see a whole file or none
    fs::remove(geoFile);
    return mesh.string();
}

/// A uniformly magnetised sphere: B = μ0/(4π) (3(m·r̂)r̂ − m)/r³ outside (also where evaluated inside
/// the mesh's approximation of the sphere), B = ⅔ μ0 M inside.
struct MagnetisedSphere {
    Point centre;
    Point moment; // A·m²
    double radius;

    void addField(Point const& x, double B[3], bool inside) const {
        double const volume = 4.0 / 3.0 * pi * radius * radius * radius;
        if (inside) {
            for (int i = 0; i < 3; ++i)
                B[i] += 2.0 / 3.0 * mu0 * moment[i] / volume;
            return;
        }
        double r[3] = {x[0] - centre[0], x[1] - centre[1], x[2] - centre[2]};
        double const d = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        double const mr = (moment[0] * r[0] + moment[1] * r[1] + moment[2] * r[2]) / d;
        for (int i = 0; i < 3; ++i)
            B[i] += mu0 / (4.0 * pi) * (3.0 * mr * r[i] / d - moment[i]) / (d * d * d);
    }
};

/// The Maxwell stress B ⊗ H − ½(B·H) I of the spheres' exact field in air (H = B/μ0) plus a uniform
/// field, evaluated only outside the bodies (the reports never evaluate inside them).
class DipoleStress : public ostrel::MatrixEngine<DipoleStress> {
public:
    DipoleStress(std::vector<MagnetisedSphere> spheres, Point uniform)
        : MatrixEngine(3), spheres(std::move(spheres)), uniform(uniform) {}
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double xs[3];
        fem::Vector x(xs, 3);
        T.Transform(ip, x);
        double B[3] = {uniform[0], uniform[1], uniform[2]};
        for (auto const& s : spheres)
            s.addField({xs[0], xs[1], xs[2]}, B, false);
        double const BH = (B[0] * B[0] + B[1] * B[1] + B[2] * B[2]) / mu0;
        K.SetSize(3);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                K(i, j) = B[i] * B[j] / mu0 - (i == j ? 0.5 * BH : 0.0);
    }

private:
    std::vector<MagnetisedSphere> spheres;
    Point uniform;
};

/// m = (4/3)πR³ Br/μ0 of a sphere of remanence Br.
inline double moment(double R, double Br) {
    return 4.0 / 3.0 * pi * R * R * R * Br / mu0;
}

} // namespace tdmreport
