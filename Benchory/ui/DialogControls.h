// The main dialog's controls, addressed by their numeric identifiers as the
// operations address them. The dialog implements it with widgets; the command
// line and the tests with plain data.
#pragma once

#include <optional>
#include <string>

namespace benchory {

class DialogControls {
public:
    virtual ~DialogControls() = default;

    // Any control. Unknown identifiers are ignored (reads give empty or false).
    virtual void Enable(int id, bool enable) = 0;
    virtual bool IsEnabled(int id) const = 0;
    virtual void Show(int id, bool show) = 0;
    virtual bool IsVisible(int id) const = 0;

    // Captions of labels and buttons, texts of edit boxes.
    virtual void SetText(int id, const std::string& text) = 0;
    virtual std::string GetText(int id) const = 0;

    // An edit box's text as the phone's 8-bit bytes; nothing when the operator
    // typed a character that the phone's code page has no byte for. Plain
    // controls hold the bytes themselves.
    virtual std::optional<std::string> GetPhoneText(int id) const { return GetText(id); }

    // Drop-down lists: items in insertion order, selection -1 for none. The
    // tab control answers the same way for its pages.
    virtual void AddItem(int id, const std::string& text) = 0;
    virtual int ItemCount(int id) const = 0;
    virtual std::string ItemText(int id, int index) const = 0;
    virtual void Select(int id, int index) = 0;
    virtual int Selection(int id) const = 0;

    // Selects an edit box's whole text, scrolls the caret into view and gives
    // the box the focus, so the operator can retype a refused value.
    virtual void SelectAllAndFocus(int id) = 0;
};

}  // namespace benchory
