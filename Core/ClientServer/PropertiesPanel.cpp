/*
 * Builds the JSON description of an editing form. Each widget turns its label, property key and
 * class id into a Properties object, and the panel appends these to an array in the order they are
 * added.
 */
#include "Core/ClientServer/PropertiesPanel.hpp"

namespace {
const std::string number_ux_id = "ux.common.NumberWidgetElement";
// ClientServerObject::update recognises text elements by this same literal when it leaves them out
// of the settable fields, so the two must change together.
const std::string text_ux_id = "ux.common.TextWidgetElement";
const std::string toggle_ux_id = "ux.common.ToggleWidgetElement";

Properties describe(const std::string& classKey, const std::string& label, const std::string& field) {
    Properties p;
    p.save("ClassName", classKey);
    p.save("Label", label);
    p.save("Field", field);
    return p;
}
} // namespace

PropertiesPanel::PropertiesPanel(std::string_view title) : title_(title) {}

void PropertiesPanel::addWidget(const UserInterfaceElementTrait& widget) {
    // Stores the description as it is now; the widget may be a temporary, and later changes to it
    // do not reach the panel.
    widgets_.push_back(widget.getWidgetDescription().getJson());
}

Properties PropertiesPanel::getProperties() const {
    return Properties(widgets_);
}

NumberWidgetElement& NumberWidgetElement::setLabel(std::string_view label, std::string_view field) {
    label_ = label;
    field_ = field;
    return *this;
}

Properties NumberWidgetElement::getWidgetDescription() const {
    return describe(number_ux_id, label_, field_);
}

ToggleWidgetElement& ToggleWidgetElement::setLabel(std::string_view label, std::string_view field) {
    label_ = label;
    field_ = field;
    return *this;
}

Properties ToggleWidgetElement::getWidgetDescription() const {
    return describe(toggle_ux_id, label_, field_);
}

// The argument order is the reverse of the number and toggle widgets: setLabel("Name", "Display
// name") edits the key "Name".
TextWidgetElement& TextWidgetElement::setLabel(std::string_view field, std::string_view label) {
    field_ = field;
    label_ = label;
    return *this;
}

Properties TextWidgetElement::getWidgetDescription() const {
    Properties p = describe(text_ux_id, label_, field_);
    p.save("IsReadOnly", readOnly_);
    return p;
}
