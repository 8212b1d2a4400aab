#pragma once
// PropertiesPanel: a titled list of widget descriptions (number fields, text fields, toggles),
// each naming the label to show and the property key it edits. The server returns it to a
// client that edits an object.
#include "Core/Serialization/Properties.hpp"

#include <string>
#include <string_view>

class UserInterfaceElementTrait {
public:
    virtual ~UserInterfaceElementTrait() = default;
    virtual Properties getWidgetDescription() const = 0;
};

class PropertiesPanel {
public:
    explicit PropertiesPanel(std::string_view title);

    /// Appends the widget's description.
    void addWidget(const UserInterfaceElementTrait& widget);
    /// The widget descriptions as a JSON array (the title is not part of it).
    Properties getProperties() const;
    const std::string& getTitle() const { return title_; }

private:
    std::string title_;
    nlohmann::json widgets_ = nlohmann::json::array();
};

class NumberWidgetElement : public UserInterfaceElementTrait {
public:
    NumberWidgetElement& setLabel(std::string_view label, std::string_view field);
    Properties getWidgetDescription() const override;

private:
    std::string label_;
    std::string field_;
};

class ToggleWidgetElement : public UserInterfaceElementTrait {
public:
    ToggleWidgetElement& setLabel(std::string_view label, std::string_view field);
    Properties getWidgetDescription() const override;

private:
    std::string label_;
    std::string field_;
};

class TextWidgetElement : public UserInterfaceElementTrait {
public:
    /// The property key comes first here.
    TextWidgetElement& setLabel(std::string_view field, std::string_view label);
    Properties getWidgetDescription() const override;

private:
    bool readOnly_ = false;
    std::string field_;
    std::string label_;
};
