/*
 * Tests object numbering, registry lookup, identifier parsing and panel descriptions. Numbers are
 * compared relative to one another, because the counter is shared by the whole process and other
 * tests may already have drawn from it. Two small subclasses serve as subjects, one with the
 * default empty panel and one that offers a widget of each kind.
 */
#include "Core/ClientServer/ClientServerObject.hpp"
#include "Core/Serialization/Properties.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace {

struct Item : ClientServerObject {
    Item() = default;
    // The base constructor has already drawn a number when load runs, and load leaves it alone.
    explicit Item(const Properties& p) { load(p); }
};

// The toggle and text widgets use different labels and keys, so swapped arguments would show up in
// the expected JSON.
struct Edited : ClientServerObject {
    PropertiesPanel getPropertiesPanel() const override {
        PropertiesPanel panel("Edited");
        panel.addWidget(TextWidgetElement().setLabel("Name", "Display name"));
        panel.addWidget(ToggleWidgetElement().setLabel("Active", "IsActive"));
        panel.addWidget(NumberWidgetElement().setLabel("Order", "Order"));
        return panel;
    }
};

TEST(ClientServerObject, IdentifiersAreFreshAndNeverReadBack) {
    Item first;
    Item second;
    // In a process of its own (as ctest runs it) the first object is number 1.
    EXPECT_EQ(second.getUniqueId(), first.getUniqueId() + 1);

    Properties saved;
    first.save(saved);
    EXPECT_EQ(saved.getJson().dump(), "{\"ID\":" + std::to_string(first.getUniqueId()) + "}");
    EXPECT_TRUE(saved.getJson()["ID"].is_number_unsigned());

    // `saved` holds the number of `first`, yet the restored object must get the next fresh one. No
    // other object may be constructed between these steps, or the +1 comparisons fail.
    Item restored(saved);
    EXPECT_EQ(restored.getUniqueId(), second.getUniqueId() + 1);
    Item copy = restored;
    EXPECT_EQ(copy.getUniqueId(), restored.getUniqueId() + 1);
    // Comparing addresses shows that the copy has an entry of its own and did not replace the
    // original's.
    EXPECT_EQ(&ClientServerObjectRegistry::getObject(UniqueObjectIdentifier(copy.getUniqueId())), &copy);
    EXPECT_EQ(&ClientServerObjectRegistry::getObject(UniqueObjectIdentifier(restored.getUniqueId())),
              &restored);
}

TEST(ClientServerObject, RegistryLookups) {
    auto item = std::make_unique<Item>();
    // Kept apart from the object, since the number is still needed for the lookup after
    // item.reset().
    const auto id = item->getUniqueId();
    EXPECT_EQ(&ClientServerObjectRegistry::getObject(UniqueObjectIdentifier(std::to_string(id))), item.get());
    // Assumes that the process has created far fewer than a billion objects, so this number is not
    // registered.
    EXPECT_THROW(ClientServerObjectRegistry::getObject(UniqueObjectIdentifier(std::uint64_t{1'000'000'000})),
                 std::out_of_range);
    // A destroyed object can no longer be reached.
    item.reset();
    EXPECT_THROW(ClientServerObjectRegistry::getObject(UniqueObjectIdentifier(id)), std::out_of_range);
}

TEST(UniqueObjectIdentifier, FromTextAndProperties) {
    EXPECT_EQ(UniqueObjectIdentifier(std::string("42")).getUniqueId(), 42u);
    // The largest 64-bit value, 2^64 - 1, must still parse; the text two checks below is one
    // higher and must overflow.
    EXPECT_EQ(UniqueObjectIdentifier(std::string("18446744073709551615")).getUniqueId(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_THROW(UniqueObjectIdentifier(std::string("abc")), std::invalid_argument);
    EXPECT_THROW(UniqueObjectIdentifier(std::string("18446744073709551616")), std::out_of_range);
    EXPECT_EQ(UniqueObjectIdentifier(Properties(nlohmann::json::parse(R"({"ID": 7})"))).getUniqueId(), 7u);
}

TEST(PropertiesPanel, WidgetDescriptionsInOrder) {
    const Edited edited;
    EXPECT_EQ(edited.getPropertiesPanel().getTitle(), "Edited");
    // JSON values are compared, not text: the order of keys within a widget does not matter, but
    // the order of widgets in the array does.
    EXPECT_EQ(edited.getPropertiesPanel().getProperties().getJson(), nlohmann::json::parse(R"([
        {"ClassName": "ux.common.TextWidgetElement", "Field": "Name", "Label": "Display name", "IsReadOnly": false},
        {"ClassName": "ux.common.ToggleWidgetElement", "Field": "IsActive", "Label": "Active"},
        {"ClassName": "ux.common.NumberWidgetElement", "Field": "Order", "Label": "Order"}])"));

    const Item plain;
    EXPECT_EQ(plain.getPropertiesPanel().getTitle(), "");
    EXPECT_EQ(plain.getPropertiesPanel().getProperties().getJson(), nlohmann::json::array());
    EXPECT_FALSE(plain.isPropertiesPanelVisible());
}

} // namespace
