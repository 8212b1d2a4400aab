#include "Core/Common/Logger.hpp"
#include "Core/Events/EventManager.hpp"
#include "Core/FieldExport/FieldExportData.hpp"
#include "Core/FieldExport/SubmeshProjection.hpp"
#include "Core/FieldExport/tests/FieldExportTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/tests/TestModels.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Serialization/Properties.hpp"

#include "Fem/fem/datacollection.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/mesh/mesh_threads.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gmock/gmock.h>

#include <omp.h>

#include <cmath>
#include <regex>
#include <unordered_set>

namespace fieldexport_test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

std::vector<std::string> bodyNames(FieldExporter& exporter) {
    std::vector<std::string> names;
    for (const auto& body : exporter.getBodies())
        names.push_back(std::to_string(body->attribute) + ":" + body->name);
    return names;
}

/// NumberOfPoints of the data set: tells the export order (points per tetrahedron 4, 10, 20 for 1, 2, 3).
long pointsOf(const fs::path& vtu) {
    std::smatch match;
    const std::string text = read(vtu);
    if (!std::regex_search(text, match, std::regex(R"re(NumberOfPoints="(\d+)")re"))) return -1;
    return std::stol(match[1]);
}

TEST_F(FieldExportTest, BodiesAreTheAttributesInOrderNamedBySetsThatHoldThemAlone) {
    // Attributes 1, 2, 5 and 3, 4 over seven cells; sets Coil = {2}, Air = {1, 3}, A = {4}, B = {4}.
    fem::Mesh mesh = strip(7, false, [](int cell) { return std::vector<int>{5, 1, 2, 3, 4, 2, 5}[cell]; });
    mesh.attribute_sets.SetAttributeSet("Coil", fem::Array<int>{2});
    mesh.attribute_sets.SetAttributeSet("Air", fem::Array<int>{1, 3});
    mesh.attribute_sets.SetAttributeSet("B", fem::Array<int>{4});
    mesh.attribute_sets.SetAttributeSet("A", fem::Array<int>{4});
    load(mesh);
    EXPECT_THAT(bodyNames(exporter()), ElementsAre("1:Body_1", "2:Coil", "3:Body_3", "4:B", "5:Body_5"));
    EXPECT_EQ(&exporter(), &simulation->getFieldExporter());
    // Making the exporter only names the bodies: their sub-meshes are cut by the first save.
    for (const auto& body : exporter().getBodies())
        EXPECT_EQ(body->subMesh, nullptr) << body->attribute;
    registerAnalyticFields();
    exporter().addFieldOutput("Linear");
    save();
    EXPECT_EQ(exporter().getBodies()[4]->subMesh->GetNE(), 2);
    EXPECT_EQ(exporter().getBodies()[2]->subMesh->GetNE(), 1);
}

TEST_F(FieldExportTest, FieldOutputsAreASetListedInOrder) {
    load(strip(1, false, [](int) { return 1; }));
    exporter().addFieldOutputs({"B", "A"});
    exporter().addFieldOutput("B");
    EXPECT_THAT(exporter().getFieldOutputs(), ElementsAre("A", "B"));
    try {
        exporter().removeFieldOutput("C");
        FAIL() << "removing an absent name";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FieldExporter: field output 'C' is not registered.");
    }
    exporter().removeFieldOutput("A");
    EXPECT_THAT(exporter().getFieldOutputs(), ElementsAre("B"));
    exporter().clearFieldOutputs();
    exporter().clearFieldOutputs();
    EXPECT_TRUE(exporter().getFieldOutputs().empty());
}

TEST_F(FieldExportTest, OrdersBelowOneAreRefusedAndNothingIsWritten) {
    load(strip(1, false, [](int) { return 1; }));
    for (int order : {0, -3}) {
        EXPECT_THROW(exporter().setOrder(order), std::invalid_argument);
        try {
            exporter().save(order);
            FAIL() << "order " << order;
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr("order " + std::to_string(order) + " is not supported"));
        }
    }
    EXPECT_EQ(exporter().getOrder(), 1);
    EXPECT_EQ(exporter().getCycle(), 0);
    EXPECT_FALSE(fs::exists("VisualizationOutput"));
}

TEST_F(FieldExportTest, CompressionLevelsOutsideZeroToNineAreRefused) {
    load(strip(1, false, [](int) { return 1; }));
    EXPECT_EQ(exporter().getCompressionLevel(), 1);
    for (int level : {-1, 10}) {
        try {
            exporter().setCompressionLevel(level);
            FAIL() << "level " << level;
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr("level " + std::to_string(level) + " is not supported"));
        }
        EXPECT_EQ(exporter().getCompressionLevel(), 1);
    }
    for (int level : {0, 9}) {
        exporter().setCompressionLevel(level);
        EXPECT_EQ(exporter().getCompressionLevel(), level);
    }
}

TEST_F(FieldExportTest, FirstSaveWritesDataSetsCollectionAndSeries) {
    fem::Mesh mesh = strip(2, true, [](int cell) { return cell + 1; });
    mesh.attribute_sets.SetAttributeSet("Coil & Core", fem::Array<int>{2});
    load(mesh);
    registerAnalyticFields();
    exporter().addFieldOutput("Linear");
    Logger::setLogLevel(Verbosity::INFO);
    const std::string printed = save();
    Logger::setLogLevel(Verbosity::WARNING);

    const fs::path out = fs::current_path() / "VisualizationOutput";
    EXPECT_EQ(printed, "[INFO] FieldExporter: saved cycle 0 (t = 0) to " +
                           (out / "Output.vtpc.series").string() + "\n");
    EXPECT_TRUE(fs::is_regular_file(out / "field_1/Cycle000000/proc000000.vtu"));
    EXPECT_TRUE(fs::is_regular_file(out / "field_2/Cycle000000/proc000000.vtu"));
    EXPECT_EQ(read(out / "Output_0.vtpc"),
              "<?xml version=\"1.0\"?>\n"
              "<VTKFile type=\"vtkPartitionedDataSetCollection\" version=\"1.0\" byte_order=\"LittleEndian\" "
              "header_type=\"UInt32\" compressor=\"vtkZLibDataCompressor\">\n"
              "  <vtkPartitionedDataSetCollection>\n"
              "    <Partitions index=\"0\" name=\"Body_1\">\n"
              "      <DataSet index=\"0\" file=\"field_1/Cycle000000/proc000000.vtu\" />\n"
              "    </Partitions>\n"
              "    <Partitions index=\"1\" name=\"Coil &amp; Core\">\n"
              "      <DataSet index=\"0\" file=\"field_2/Cycle000000/proc000000.vtu\" />\n"
              "    </Partitions>\n"
              "  </vtkPartitionedDataSetCollection>\n"
              "</VTKFile>\n");
    EXPECT_EQ(read(out / "Output.vtpc.series"), "{\n"
                                                "  \"file-series-version\": \"1.0\",\n"
                                                "  \"files\": [\n"
                                                "    {\n"
                                                "      \"name\": \"Output_0.vtpc\",\n"
                                                "      \"time\": 0.0\n"
                                                "    }\n"
                                                "  ]\n"
                                                "}");
    EXPECT_EQ(exporter().getCycle(), 1);
    EXPECT_THAT(exporter().getTimes(), ElementsAre(0.0));
}

/// Largest distance between a sub-mesh vertex and the parent vertex it was cut from.
double offsetFromParent(const fem::SubMesh& body, const fem::Mesh& parent) {
    double offset = 0.0;
    for (int v = 0; v < body.GetNV(); ++v)
        for (int c = 0; c < 3; ++c)
            offset = std::max(
                offset, std::abs(body.GetVertex(v)[c] - parent.GetVertex(body.GetParentVertexIDMap()[v])[c]));
    return offset;
}

// The first save cuts the bodies from the mesh as it is at the save, also when the mesh was moved or
// re-attributed after the exporter was made.
TEST_F(FieldExportTest, FirstSaveCutsTheMeshAsItIsAtTheSave) {
    for (const char* change : {"none", "moved", "attributes"}) {
        SCOPED_TRACE(change);
        load(strip(2, true, [](int cell) { return cell + 1; }));
        registerAnalyticFields();
        exporter().addFieldOutput("Linear");
        fem::Mesh& parent = *simulation->getMesh()->getParMesh();
        EXPECT_EQ(exporter().getBodies()[0]->subMesh, nullptr);
        if (std::string(change) == "moved") simulation->getMesh()->scale(2.0);
        if (std::string(change) == "attributes") {
            for (int e = 0; e < parent.GetNE(); ++e)
                parent.SetAttribute(e, 3 - parent.GetAttribute(e));
        }
        save();
        const fem::SubMesh& first = *exporter().getBodies()[0]->subMesh;
        EXPECT_EQ(offsetFromParent(first, parent), 0.0);
        for (int e = 0; e < first.GetNE(); ++e)
            ASSERT_EQ(parent.GetAttribute(first.GetParentElementIDMap()[e]), 1);
        TearDown();
        SetUp();
    }
}

// A body's sub-mesh, curved to the save's order, and its projection spaces are kept from one save to the
// next while the mesh's elements stay as they were; a moved vertex or node, a scaled mesh, changed
// attributes, a refinement, a sub-mesh changed by someone else or another order cut anew. Either way the
// file is byte for byte the one a fresh cut gives, at orders 1 and 2, on tetrahedra and hexahedra.
TEST_F(FieldExportTest, KeptSubMeshesGiveTheFilesOfFreshCutsAndFollowTheMesh) {
    const std::vector<std::string> changes = {"none",       "scaled",  "vertex",   "node",
                                              "attributes", "refined", "sub-mesh", "order"};
    for (const bool tets : {true, false})
        for (const int order : {1, 2})
            for (const std::string& change : changes) {
                SCOPED_TRACE(std::string(tets ? "tetrahedra" : "hexahedra") + ", order " +
                             std::to_string(order) + ", change " + change);
                load(strip(3, tets, [](int cell) { return 1 + cell % 2; }));
                registerAnalyticFields();
                exporter().addFieldOutputs({"Linear", "Cell", "Field", "E"});
                fem::Mesh& parent = *simulation->getMesh()->getParMesh();
                save(order);
                const auto& bodies = exporter().getBodies();
                std::vector<const fem::SubMesh*> before;
                for (const auto& body : bodies)
                    before.push_back(body->subMesh.get());
                int saveOrder = order;
                if (change == "scaled") simulation->getMesh()->scale(1.5);
                if (change == "vertex" || change == "node") {
                    if (change == "node") parent.EnsureNodes();
                    if (parent.GetNodes() != nullptr) {
                        (*parent.GetNodes())(1) += 0.125;
                        parent.NodesUpdated();
                    } else {
                        parent.GetVertex(1)[1] += 0.125;
                    }
                }
                if (change == "attributes") {
                    parent.SetAttribute(0, 3 - parent.GetAttribute(0));
                    parent.SetAttributes();
                }
                if (change == "refined") parent.UniformRefinement();
                if (change == "sub-mesh") bodies[0]->subMesh->SetCurvature(3, false, -1, 1, 1);
                if (change == "order") saveOrder = 3 - order;
                save(saveOrder);
                // Only the first body's sub-mesh is changed by hand.
                for (std::size_t b = 0; b < bodies.size(); ++b)
                    EXPECT_EQ(bodies[b]->subMesh.get() == before[b],
                              change == "none" || (change == "sub-mesh" && b > 0))
                        << "body " << b + 1;
                // The same save through fresh cuts and a fresh encoding of the mesh arrays.
                for (const auto& body : bodies) {
                    body->updateSubMesh(*simulation->getMesh());
                    body->meshArrays->Clear();
                }
                save(saveOrder);
                for (int attribute : {1, 2}) {
                    const std::string kept =
                        read("VisualizationOutput/" + ostrel::FieldExport::dataSetPath(attribute, 1, 0));
                    EXPECT_GT(kept.size(), 1000u);
                    EXPECT_TRUE(kept == read("VisualizationOutput/" +
                                             ostrel::FieldExport::dataSetPath(attribute, 2, 0)))
                        << "body " << attribute;
                }
                TearDown();
                SetUp();
            }
}

// A first-order save of a body that is the whole mesh writes the mesh itself instead of a sub-mesh of all
// its elements: the file must be the one the sub-mesh gives, byte for byte, for fields of every kind and
// for a field whose elements disagree at shared nodes. Higher orders still cut (and curve) a sub-mesh.
TEST_F(FieldExportTest, AWholeMeshBodyWritesTheFileItsSubMeshWouldWrite) {
    for (const bool tets : {true, false}) {
        SCOPED_TRACE(tets ? "tetrahedra" : "hexahedra");
        load(strip(3, tets, [](int) { return 4; }));
        registerAnalyticFields();
        functions().registerUserCff(
            "Jump", std::make_shared<TestScalar>("Jump", FieldSupport::Continuous, [](auto& T, auto& ip) {
                return quadratic(physical(T, ip)) + 0.25 * T.ElementNo;
            }));
        const std::vector<std::string> names = {"Linear", "Jump", "Cell", "Field", "Tensor", "E"};
        exporter().addFieldOutputs(names);
        ASSERT_EQ(exporter().getBodies().size(), 1u);
        EXPECT_EQ(exporter().getBodies()[0]->subMesh, nullptr); // not cut for a first-order save
        save(1);
        EXPECT_EQ(exporter().getBodies()[0]->subMesh, nullptr);

        // The same save through a sub-mesh of every element.
        FieldExportData body(4, "whole");
        body.updateSubMesh(*simulation->getMesh());
        body.subMesh->EnsureNodes();
        fem::ParaViewDataCollection collection("through-submesh", body.subMesh.get());
        collection.SetDataFormat(fem::VTKFormat::BINARY);
        collection.SetCompressionLevel(1);
        collection.SetCycle(0);
        ostrel::FieldExport::ProjectionSpaces spaces(*body.subMesh, 1);
        std::vector<std::unique_ptr<fem::GridFunction>> fields;
        // The fields in the exporter's order: that of a set filled with the same names the same way.
        std::unordered_set<std::string> order;
        for (const auto& name : names)
            order.insert(name);
        for (const auto& name : order)
            ostrel::FieldExport::projectField(functions(), *body.subMesh, spaces, name, collection, fields);
        collection.Save();
        const std::string written = read("VisualizationOutput/" + ostrel::FieldExport::dataSetPath(4, 0, 0));
        EXPECT_GT(written.size(), 1000u);
        EXPECT_TRUE(written == read("through-submesh/Cycle000000/proc000000.vtu"));

        save(2); // a sub-mesh again
        ASSERT_NE(exporter().getBodies()[0]->subMesh, nullptr);
        EXPECT_EQ(pointsOf("VisualizationOutput/" + ostrel::FieldExport::dataSetPath(4, 1, 0)),
                  (tets ? 10L : 27L) * exporter().getBodies()[0]->subMesh->GetNE());
        TearDown();
        SetUp();
    }
}

// A save cuts each body with only what a save of its order needs (no boundary, no faces at orders 1 and 2
// of tetrahedra, no edges at order 1): the files must be byte for byte those that sub-meshes cut whole
// give, on tetrahedra and hexahedra, at orders 1 and 2, for three bodies of attributes with a gap (2 has
// no elements), fields of every kind and a field whose elements disagree at shared nodes.
TEST_F(FieldExportTest, SavesWriteTheFilesOfSubMeshesCutWhole) {
    const int attributeOf[] = {1, 3, 4};
    for (const bool tets : {true, false})
        for (const int order : {1, 2}) {
            SCOPED_TRACE(std::string(tets ? "tetrahedra" : "hexahedra") + ", order " + std::to_string(order));
            load(strip(4, tets, [&](int cell) { return attributeOf[cell % 3]; }));
            registerAnalyticFields();
            functions().registerUserCff(
                "Jump", std::make_shared<TestScalar>("Jump", FieldSupport::Continuous, [](auto& T, auto& ip) {
                    return quadratic(physical(T, ip)) + 0.25 * T.ElementNo;
                }));
            const std::vector<std::string> names = {"Linear", "Jump", "Cell", "Field", "Tensor", "E"};
            exporter().addFieldOutputs(names);
            ASSERT_EQ(exporter().getBodies().size(), 3u);
            save(order);
            std::unordered_set<std::string> fieldOrder; // the exporter's: a set filled the same way
            for (const auto& name : names)
                fieldOrder.insert(name);
            for (const int attribute : attributeOf) {
                SCOPED_TRACE("body " + std::to_string(attribute));
                FieldExportData body(attribute, "whole cut");
                body.updateSubMesh(*simulation->getMesh());
                ASSERT_GT(body.subMesh->GetNBE(), 0); // cut whole
                if (order >= 2)
                    body.subMesh->SetCurvature(order, false, -1, 1, 1);
                else
                    body.subMesh->EnsureNodes();
                const std::string folder = "whole-cut-" + std::to_string(attribute);
                fem::ParaViewDataCollection collection(folder, body.subMesh.get());
                collection.SetDataFormat(fem::VTKFormat::BINARY);
                collection.SetCompressionLevel(1);
                if (order >= 2) {
                    collection.SetHighOrderOutput(true);
                    collection.SetLevelsOfDetail(order);
                }
                collection.SetCycle(0);
                ostrel::FieldExport::ProjectionSpaces spaces(*body.subMesh, order);
                std::vector<std::unique_ptr<fem::GridFunction>> fields;
                for (const auto& name : fieldOrder)
                    ostrel::FieldExport::projectField(functions(), *body.subMesh, spaces, name, collection,
                                                      fields);
                collection.Save();
                const std::string written =
                    read("VisualizationOutput/" + ostrel::FieldExport::dataSetPath(attribute, 0, 0));
                EXPECT_GT(written.size(), 1000u);
                EXPECT_TRUE(written == read(folder + "/Cycle000000/proc000000.vtu"));
            }
            // The bodies' own cuts, curved to the order, hold no boundary, no faces on tetrahedra and at
            // order 1 no topology at all.
            for (const auto& body : exporter().getBodies()) {
                if (tets || order == 1) {
                    EXPECT_EQ(body->subMesh->GetNBE(), 0);
                }
                if (order == 1) {
                    EXPECT_EQ(body->subMesh->GetNEdges(), 0);
                }
                if (tets || order == 1) {
                    EXPECT_EQ(body->subMesh->GetNumFaces(), 0);
                }
            }
            TearDown();
            SetUp();
        }
}

// A body that was the whole mesh at its last save is written as such again, its elements checked in the
// save's own pass over them (no body check of its own); when one of them has meanwhile got another
// attribute (the mesh's list of attributes not refreshed), the body is checked and cut as before. Either
// way the file is the one the body check gives.
TEST_F(FieldExportTest, AWholeMeshBodyIsCheckedInTheSavesOwnPass) {
    for (const bool tets : {true, false})
        for (const bool changed : {false, true}) {
            SCOPED_TRACE(std::string(tets ? "tetrahedra" : "hexahedra") + (changed ? ", changed" : ""));
            load(strip(3, tets, [](int) { return 4; }));
            registerAnalyticFields();
            exporter().addFieldOutputs({"Linear", "Cell", "E"});
            const auto& body = exporter().getBodies().at(0);
            // Whether a save checked the body in a pass of its own.
            const auto checked = [&] {
                fem::StageTimes stages;
                save(1);
                for (const auto& stage : stages.Stages())
                    if (stage.name == "export: body check") return true;
                return false;
            };
            EXPECT_TRUE(checked());
            ASSERT_TRUE(body->wholeGeometries.has_value());
            fem::Mesh& parent = *simulation->getMesh()->getParMesh();
            if (changed) parent.SetAttribute(parent.GetNE() - 1, 5);
            EXPECT_EQ(checked(), changed);
            EXPECT_EQ(body->wholeGeometries.has_value(), !changed);
            EXPECT_EQ(body->subMesh != nullptr, changed);
            body->wholeGeometries.reset();
            EXPECT_TRUE(checked());
            const std::string assumed =
                read("VisualizationOutput/" + ostrel::FieldExport::dataSetPath(4, 1, 0));
            EXPECT_GT(assumed.size(), 1000u);
            EXPECT_TRUE(assumed == read("VisualizationOutput/" + ostrel::FieldExport::dataSetPath(4, 2, 0)));
            EXPECT_EQ(pointsOf("VisualizationOutput/" + ostrel::FieldExport::dataSetPath(4, 1, 0)),
                      (tets ? 4L : 8L) * (parent.GetNE() - (changed ? 1 : 0)));
            TearDown();
            SetUp();
        }
}

/// A grid function as an export field, through the fast engine of grid functions.
class GridField : public CffScalarVariableTrait {
public:
    GridField(std::string name, const fem::GridFunction& gf) : name(std::move(name)), gf(gf) {}
    std::string_view getName() const override { return name; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Continuous; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<ostrel::FastGridFunctionCoefficient>(&gf);
    }

private:
    std::string name;
    const fem::GridFunction& gf;
};

// A grid function of the export's own continuous space on the mesh is written as it is while every
// element's geometry has an interpolating basis and its values are finite: the geometries are read by the
// spaces, or given by whoever read them (the whole-mesh check of a body reads them in its own pass); a
// geometry without such a basis, or a value that is not finite, sends the field through the projection.
TEST_F(FieldExportTest, AFieldIsWrittenAsItIsByTheGeometriesOfItsElements) {
    for (const bool tets : {true, false}) {
        SCOPED_TRACE(tets ? "tetrahedra" : "hexahedra");
        load(strip(3, tets, [](int) { return 4; }));
        fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
        unsigned geometries = 0;
        ASSERT_TRUE(exporter().getBodies()[0]->isWholeMesh(*simulation->getMesh(), &geometries));
        const unsigned own = 1u << (tets ? fem::Geometry::TETRAHEDRON : fem::Geometry::CUBE);
        EXPECT_EQ(geometries, own);
        FeSpaceHOne space(&mesh, 1, 3, 1, 1, 0);
        fem::GridFunction gf(&space);
        for (int d = 0; d < gf.Size(); ++d)
            gf(d) = 0.5 * d;
        using ostrel::FieldExport::ProjectionSpaces;
        EXPECT_TRUE(ProjectionSpaces(mesh, 1).holdsAsItIs(gf));
        EXPECT_TRUE(ProjectionSpaces(mesh, 1, own).holdsAsItIs(gf));
        EXPECT_FALSE(ProjectionSpaces(mesh, 1, own | 1u << fem::Geometry::PYRAMID).holdsAsItIs(gf));
        EXPECT_FALSE(ProjectionSpaces(mesh, 2, own).holdsAsItIs(gf)); // another order: another space
        gf(gf.Size() - 1) = std::nan("");
        EXPECT_FALSE(ProjectionSpaces(mesh, 1, own).holdsAsItIs(gf));
        TearDown();
        SetUp();
    }
}

// A grid function of the mesh in the export's own continuous space is copied onto each body's sub-mesh,
// dof by dof through the parent elements, instead of being interpolated element by element: the files must
// be byte for byte those of the same function through an engine that is not a grid function's (so
// interpolated), on tetrahedra and hexahedra at orders 1 and 2, for three bodies (one attribute without
// elements) on one and several threads; a value that is not finite sends the field through the
// interpolation.
TEST_F(FieldExportTest, AGridFunctionOfTheParentIsCopiedOntoEveryBodyAsItsInterpolation) {
    const int threadsBefore = omp_get_max_threads();
    const int attributeOf[] = {1, 3, 4};
    for (const bool tets : {true, false})
        for (const int order : {1, 2})
            for (const bool finite : {true, false})
                for (const int threads : {1, 3}) {
                    const std::string label = std::string(tets ? "tetrahedra" : "hexahedra") + ", order " +
                                              std::to_string(order) + (finite ? "" : ", a NaN") + ", " +
                                              std::to_string(threads) + " threads";
                    omp_set_num_threads(threads);
                    std::vector<std::string> files[2];
                    for (const bool copied : {true, false}) {
                        load(strip(5, tets, [&](int cell) { return attributeOf[cell % 3]; }));
                        fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
                        FeSpaceHOne space(&mesh, order, 3, 1, 1, 0);
                        fem::GridFunction gf(&space);
                        for (int d = 0; d < gf.Size(); ++d)
                            gf(d) = std::cos(0.7 * d) - (d % 5 == 0 ? 0.0 : 1e-3 * d);
                        if (!finite) gf(gf.Size() / 2) = std::nan("");
                        if (copied)
                            functions().registerUserCff("Phi", std::make_shared<GridField>("Phi", gf));
                        else
                            functions().registerUserCff(
                                "Phi", std::make_shared<TestScalar>("Phi", FieldSupport::Continuous,
                                                                    [&gf](fem::ElementTransformation& T,
                                                                          const fem::IntegrationPoint& ip) {
                                                                        return gf.GetValue(T.ElementNo, ip);
                                                                    }));
                        exporter().addFieldOutput("Phi");
                        save(order);
                        for (const int attribute : attributeOf)
                            files[copied ? 0 : 1].push_back(read(
                                "VisualizationOutput/" + ostrel::FieldExport::dataSetPath(attribute, 0, 0)));
                        TearDown();
                        SetUp();
                    }
                    for (std::size_t body = 0; body < 3; ++body) {
                        EXPECT_GT(files[0][body].size(), 500u) << label << ", body " << body;
                        EXPECT_TRUE(files[0][body] == files[1][body]) << label << ", body " << body;
                    }
                    omp_set_num_threads(threadsBefore);
                }
}

// A first-order save whose fields are all grid functions of the mesh taken as they are writes every body
// straight from the mesh's elements (the files those of its cut, as the test above compares): no body cuts a
// sub-mesh. A field beside them that must be projected, or a second-order save, cuts the bodies.
TEST_F(FieldExportTest, AFirstOrderSaveOfGridFunctionsAsTheyAreCutsNoSubMesh) {
    for (const bool projectedToo : {false, true}) {
        SCOPED_TRACE(projectedToo ? "with a projected field" : "grid functions only");
        load(strip(5, true, [](int cell) { return 1 + cell % 3; }));
        fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
        FeSpaceHOne space(&mesh, 1, 3, 1, 1, 0);
        fem::GridFunction gf(&space);
        for (int d = 0; d < gf.Size(); ++d)
            gf(d) = std::sin(0.3 * d);
        functions().registerUserCff("Phi", std::make_shared<GridField>("Phi", gf));
        exporter().addFieldOutput("Phi");
        if (projectedToo) {
            registerAnalyticFields();
            exporter().addFieldOutput("Linear");
        }
        save(1);
        ASSERT_EQ(exporter().getBodies().size(), 3u);
        for (const auto& body : exporter().getBodies()) {
            EXPECT_EQ(body->subMesh != nullptr, projectedToo) << "body " << body->attribute;
            long elements = 0;
            for (int e = 0; e < mesh.GetNE(); ++e)
                elements += mesh.GetAttribute(e) == body->attribute;
            EXPECT_EQ(
                pointsOf("VisualizationOutput/" + ostrel::FieldExport::dataSetPath(body->attribute, 0, 0)),
                4 * elements);
        }
        save(2);
        for (const auto& body : exporter().getBodies())
            EXPECT_NE(body->subMesh, nullptr) << "body " << body->attribute;
        TearDown();
        SetUp();
    }
}

// Every save gives the same bytes on one thread and on several, the first save of the mesh and the later
// ones (whose mesh arrays are kept), for one body written from the mesh itself and for two bodies cut from
// it, at orders 1 and 2 and at compression levels 0, 1 and 9, with point data of every shape (a grid
// function written as it is among them) and cell data.
TEST_F(FieldExportTest, SavesGiveTheSameBytesOnEveryThreadCountSaveAfterSave) {
    const int threadsBefore = omp_get_max_threads();
    for (const int bodies : {1, 2})
        for (const int order : {1, 2})
            for (const int level : {0, 1, 9}) {
                const std::string label = std::to_string(bodies) + " bodies, order " + std::to_string(order) +
                                          ", level " + std::to_string(level);
                load(strip(4, true, [bodies](int cell) { return 1 + cell % bodies; }));
                registerAnalyticFields();
                fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
                FeSpaceHOne space(&mesh, 1, 3, 1, 1, 0);
                fem::GridFunction gf(&space);
                for (int d = 0; d < gf.Size(); ++d)
                    gf(d) = std::cos(0.3 * d) - (d % 4 == 0 ? 1e-3 : 0.0);
                functions().registerUserCff("Grid", std::make_shared<GridField>("Grid", gf));
                exporter().addFieldOutputs({"Linear", "Cell", "Field", "Tensor", "E", "Grid"});
                exporter().setCompressionLevel(level);
                std::vector<std::string> first;
                int cycle = 0;
                for (const int threads : {1, 3, 1, 4}) {
                    omp_set_num_threads(threads);
                    save(order);
                    for (int body = 0; body < bodies; ++body) {
                        const std::string file = read("VisualizationOutput/" +
                                                      ostrel::FieldExport::dataSetPath(body + 1, cycle, 0));
                        if (cycle == 0) {
                            EXPECT_GT(file.size(), 1000u) << label;
                            first.push_back(file);
                        } else {
                            EXPECT_TRUE(file == first[static_cast<std::size_t>(body)])
                                << label << ": body " << body + 1 << " of cycle " << cycle << " on "
                                << threads << " threads differs from cycle 0";
                        }
                    }
                    ++cycle;
                }
                omp_set_num_threads(threadsBefore);
                TearDown();
                SetUp();
            }
}

// The first save cuts its bodies with every loop of the cut on the threads (however small the mesh) and
// the bodies together: the files of a fresh exporter are the same bytes on one thread and on eight, for a
// mesh of one element attribute and of three, at orders 1 and 2, on tetrahedra and hexahedra.
TEST_F(FieldExportTest, FirstSavesGiveTheSameBytesOnOneThreadAndOnEight) {
    struct Restore {
        int threads = omp_get_max_threads();
        long work = fem::mesh_threads::SetMinWorkPerThread(1);
        ~Restore() {
            omp_set_num_threads(threads);
            fem::mesh_threads::SetMinWorkPerThread(work);
        }
    } restore;
    for (const bool tets : {true, false})
        for (const int bodies : {1, 3})
            for (const int order : {1, 2}) {
                const std::string label = std::string(tets ? "tetrahedra, " : "hexahedra, ") +
                                          std::to_string(bodies) + " bodies, order " + std::to_string(order);
                std::vector<std::string> first;
                for (const int threads : {1, 8}) {
                    omp_set_num_threads(threads);
                    load(strip(6, tets, [bodies](int cell) { return 1 + cell % bodies; }));
                    registerAnalyticFields();
                    exporter().addFieldOutputs({"Linear", "Cell", "Field", "Tensor", "E"});
                    save(order);
                    for (int body = 0; body < bodies; ++body) {
                        const std::string file =
                            read("VisualizationOutput/" + ostrel::FieldExport::dataSetPath(body + 1, 0, 0));
                        if (threads == 1) {
                            EXPECT_GT(file.size(), 1000u) << label;
                            first.push_back(file);
                        } else {
                            EXPECT_TRUE(file == first[static_cast<std::size_t>(body)])
                                << label << ": body " << body + 1 << " on " << threads
                                << " threads differs from one thread";
                        }
                    }
                    TearDown();
                    SetUp();
                }
            }
}

// A body that forgets what it keeps is cut and written again by the next save: the same bytes as the
// first save, from a sub-mesh of its own.
TEST_F(FieldExportTest, AForgottenBodyIsCutAndWrittenAsAtTheFirstSave) {
    load(strip(4, true, [](int cell) { return 1 + cell % 2; }));
    registerAnalyticFields();
    exporter().addFieldOutputs({"Linear", "Field"});
    save(2);
    ASSERT_NE(exporter().getBodies()[0]->subMesh, nullptr);
    for (const auto& body : exporter().getBodies()) {
        body->forget();
        EXPECT_EQ(body->subMesh, nullptr);
        EXPECT_EQ(body->meshArrays->KeptBytes(), 0u);
    }
    save(2);
    ASSERT_NE(exporter().getBodies()[0]->subMesh, nullptr);
    for (int body = 1; body <= 2; ++body)
        EXPECT_TRUE(read("VisualizationOutput/" + ostrel::FieldExport::dataSetPath(body, 0, 0)) ==
                    read("VisualizationOutput/" + ostrel::FieldExport::dataSetPath(body, 1, 0)))
            << "body " << body;
}

TEST_F(FieldExportTest, SeriesListsEveryCompletedSaveWithItsTime) {
    load(strip(1, true, [](int) { return 3; }));
    exporter().setOutputDirectory("a/b/c");
    for (double t : {0.1, 0.2, 0.3}) {
        runner->cycleValue = t;
        save();
    }
    const nlohmann::json series = nlohmann::json::parse(read("a/b/c/Output.vtpc.series"));
    ASSERT_EQ(series["files"].size(), 3u);
    const double times[] = {0.1, 0.2, 0.3};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(series["files"][k]["name"], "Output_" + std::to_string(k) + ".vtpc");
        EXPECT_EQ(series["files"][k]["time"].get<double>(), times[k]);
    }
    EXPECT_TRUE(fs::exists("a/b/c/field_3/Cycle000002/proc000000.vtu"));
    EXPECT_THAT(read("a/b/c/Output_2.vtpc"), HasSubstr("file=\"field_3/Cycle000002/proc000000.vtu\""));
}

// A steady run has no time: its saves are stamped with their cycle, not with the iteration count.
TEST_F(FieldExportTest, SteadySavesAreStampedWithTheirCycle) {
    load(strip(1, true, [](int) { return 1; }));
    Properties steady;
    steady.save("ClassName", "SteadyRunner");
    steady.save("TotalIterations", 5u);
    steady.save("CurrentIteration", 2u);
    runner = nullptr;
    simulation->setRunner(std::make_shared<SteadyRunner>(steady));
    ASSERT_EQ(simulation->getRunner()->getCycleValue(), 2.0);
    save();
    save();
    EXPECT_THAT(exporter().getTimes(), ElementsAre(0.0, 1.0));
    const nlohmann::json series = nlohmann::json::parse(read("VisualizationOutput/Output.vtpc.series"));
    ASSERT_EQ(series["files"].size(), 2u);
    EXPECT_EQ(series["files"][0]["time"], 0.0);
    EXPECT_EQ(series["files"][1]["time"], 1.0);
}

TEST_F(FieldExportTest, FailedSaveRecordsNoTimeSoLaterEntriesNameTheirOwnCycles) {
    load(strip(1, true, [](int) { return 1; }));
    registerAnalyticFields();
    runner->cycleValue = 0.5;
    save();
    exporter().addFieldOutput("Missing");
    runner->cycleValue = 1.5;
    try {
        save();
        FAIL() << "an unknown field";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cff: \"Missing\" not found in CffManager.");
    }
    EXPECT_EQ(exporter().getCycle(), 1);
    EXPECT_THAT(exporter().getTimes(), ElementsAre(0.5));
    EXPECT_FALSE(fs::exists("VisualizationOutput/Output_1.vtpc"));

    exporter().removeFieldOutput("Missing");
    runner->cycleValue = 2.5;
    save();
    const nlohmann::json series = nlohmann::json::parse(read("VisualizationOutput/Output.vtpc.series"));
    ASSERT_EQ(series["files"].size(), 2u);
    EXPECT_EQ(series["files"][1]["name"], "Output_1.vtpc");
    EXPECT_EQ(series["files"][1]["time"], 2.5);
    EXPECT_THAT(read("VisualizationOutput/Output_1.vtpc"), HasSubstr("Cycle000001/proc000000.vtu"));
}

TEST_F(FieldExportTest, UnwritableCollectionOrSeriesFailsTheSaveNamingTheFile) {
    load(strip(1, true, [](int) { return 1; }));
    save();
    const std::string firstSeries = read("VisualizationOutput/Output.vtpc.series");

    // Something that is not a file stands where the next collection goes.
    fs::create_directories("VisualizationOutput/Output_1.vtpc");
    runner->cycleValue = 1.0;
    try {
        save();
        FAIL() << "the collection could not be written";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("VisualizationOutput/Output_1.vtpc could not be written"));
    }
    EXPECT_EQ(read("VisualizationOutput/Output.vtpc.series"), firstSeries);
    EXPECT_EQ(exporter().getCycle(), 1);
    EXPECT_EQ(exporter().getTimes().size(), 1u);

    // The series cannot be replaced: the save fails, names it, and counts nothing.
    fs::remove("VisualizationOutput/Output_1.vtpc");
    exporter().setOutputDirectory("other");
    fs::create_directories("other/Output.vtpc.series");
    try {
        save();
        FAIL() << "the series could not be written";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("other/Output.vtpc.series could not be written"));
    }
    EXPECT_EQ(exporter().getCycle(), 1);
    // Nothing is left of the files that could not be written.
    for (const char* folder : {"other", "VisualizationOutput"})
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find(".Output"), std::string::npos) << entry.path();
            EXPECT_FALSE(name.ends_with(".tmp")) << entry.path();
        }
}

TEST_F(FieldExportTest, SaveBeforeTheModelsAreInitialisedFailsAndRecordsNothing) {
    load(strip(1, true, [](int) { return 1; }));
    simulation->getModelManager()->addModel(
        std::make_shared<testing_models::TestModel>("thermal.SolidTemperatureModel", "Thermal"));
    try {
        save();
        FAIL() << "saved before initialisation";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FieldExporter: Initialize Simulation before saving fields.");
    }
    EXPECT_EQ(exporter().getCycle(), 0);
    EXPECT_TRUE(exporter().getTimes().empty());
    EXPECT_FALSE(fs::exists("VisualizationOutput"));
}

TEST_F(FieldExportTest, EventsSaveWhileActiveWithTheOrderOfTheMoment) {
    load(strip(1, true, [](int) { return 1; }));
    auto iteration = std::make_shared<Event>(Event::Kind::Iteration);
    exporter().setEvents({iteration});
    const auto fire = [&] {
        testing::internal::CaptureStdout();
        simulation->getEventManager()->fire(Event::Kind::Iteration);
        return testing::internal::GetCapturedStdout();
    };
    const auto cyclePoints = [](int cycle) {
        return pointsOf(fmt::format("VisualizationOutput/field_1/Cycle{:06}/proc000000.vtu", cycle));
    };

    exporter().setActive(false);
    EXPECT_EQ(fire(), "");
    EXPECT_EQ(exporter().getCycle(), 0);
    // Explicit saves ignore the flag; the saved-cycle line is INFO, not shown at WARNING.
    EXPECT_EQ(save(2), "");
    EXPECT_EQ(cyclePoints(0), 6 * 10);

    exporter().setActive(true);
    exporter().setOrder(3);
    Logger::setLogLevel(Verbosity::INFO);
    EXPECT_THAT(fire(), HasSubstr("saved cycle 1"));
    Logger::setLogLevel(Verbosity::WARNING);
    EXPECT_EQ(cyclePoints(1), 6 * 20);
    save(1);
    EXPECT_EQ(cyclePoints(2), 6 * 4);
    save();
    EXPECT_EQ(cyclePoints(3), 6 * 20);

    // The same event subscribed again: each firing saves twice.
    exporter().setEvents({iteration});
    fire();
    EXPECT_EQ(exporter().getCycle(), 6);
}

TEST_F(FieldExportTest, NamesOfTheFilesKeepEveryDigit) {
    EXPECT_EQ(ostrel::FieldExport::dataSetPath(12, 1234567, 0), "field_12/Cycle1234567/proc000000.vtu");
    EXPECT_EQ(ostrel::FieldExport::dataSetPath(1, 7, 3), "field_1/Cycle000007/proc000003.vtu");
    EXPECT_EQ(ostrel::FieldExport::collectionFileName(1234567), "Output_1234567.vtpc");
}

TEST(FieldExporterOfSimulation, NeedsAMesh) {
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New("no mesh", std::nullopt, false, Verbosity::WARNING, MeshOrdering::NONE);
    try {
        simulation->getFieldExporter();
        ADD_FAILURE() << "an exporter without a mesh";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("load a mesh before asking for the field exporter"));
    }
    simulation.reset();
    testing::internal::GetCapturedStdout();
}

} // namespace
} // namespace fieldexport_test
