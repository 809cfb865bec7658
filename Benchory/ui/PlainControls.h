/*
 * Declares a DialogControls implementation that keeps each control's state as a record in a map
 * keyed by identifier and answers every call from that map.
 */
#pragma once

#include "DialogControls.h"

#include <map>
#include <vector>

namespace benchory {

// The controls as plain data: identifiers 1000 to 1038 exist, start enabled
// and visible, with empty texts and lists.
class PlainControls : public DialogControls {
public:
    PlainControls();

    void Enable(int id, bool enable) override;
    bool IsEnabled(int id) const override;
    void Show(int id, bool show) override;
    bool IsVisible(int id) const override;
    void SetText(int id, const std::string& text) override;
    std::string GetText(int id) const override;
    void AddItem(int id, const std::string& text) override;
    int ItemCount(int id) const override;
    std::string ItemText(int id, int index) const override;
    void Select(int id, int index) override;
    int Selection(int id) const override;
    void SelectAllAndFocus(int id) override;

    // Stays 0 until SelectAllAndFocus names an existing control, then holds that identifier.
    int focused() const { return focused_; }

private:
    struct Control {
        bool enabled = true;
        bool visible = true;
        std::string text;
        std::vector<std::string> items;
        // -1 means nothing is selected; Select stores -1 for any index outside items.
        int selection = -1;
    };
    // Null for identifiers not in the map; the const overload serves the query members.
    Control* Find(int id);
    const Control* Find(int id) const;

    std::map<int, Control> controls_;
    int focused_ = 0;
};

}  // namespace benchory
