// Members of a later release are declared now, so that callers compile, and each throws its
// "not available before R3" text.
#include "Fem/fem/coefficient.hpp"
#include "Fem/general/error.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fem::test {
namespace {

TEST(LaterRelease, DeclaredMembersThrowTheirText) {
    auto mesh = MakeBox(Geometry::TRIANGLE, {2, 0, 0.0});
    struct Case {
        const char* member;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"Mesh::EnsureNCMesh", [&] { mesh->EnsureNCMesh(); }},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.member << " did not throw";
        } catch (const ErrorException& e) {
            const std::string want = std::string("MFEM abort: ") + c.member + " is not available before R3\n";
            EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want) << e.what();
        }
    }
}

} // namespace
} // namespace fem::test
