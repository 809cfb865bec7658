// The dialog's widgets addressed by control identifier, as the operations
// address them. Edit boxes take and give the phone's 8-bit text (Windows-1252);
// the tab control answers as a list of its pages.
#pragma once

#include "DialogControls.h"

#include <map>

class QWidget;

namespace benchory {

class WidgetControls : public DialogControls {
public:
    void Add(int id, QWidget* widget);
    QWidget* Widget(int id) const;

    void Enable(int id, bool enable) override;
    bool IsEnabled(int id) const override;
    void Show(int id, bool show) override;
    bool IsVisible(int id) const override;
    void SetText(int id, const std::string& text) override;
    std::string GetText(int id) const override;
    std::optional<std::string> GetPhoneText(int id) const override;
    void AddItem(int id, const std::string& text) override;
    int ItemCount(int id) const override;
    std::string ItemText(int id, int index) const override;
    void Select(int id, int index) override;
    int Selection(int id) const override;
    void SelectAllAndFocus(int id) override;

private:
    std::map<int, QWidget*> widgets_;
};

}  // namespace benchory
