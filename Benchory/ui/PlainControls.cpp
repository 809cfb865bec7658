/*
 * Implements the control interface as a map from identifier to a record of enabled, visible, text,
 * list items and selection. Every call goes through Find, so an identifier the constructor did not
 * create makes setters do nothing and getters answer false, an empty string, 0 or -1. Focus is
 * only an identifier kept in focused_.
 */
#include "PlainControls.h"

namespace benchory {

PlainControls::PlainControls() {
    // Creates all 39 identifiers from 1000 to 1038 inclusive; no call adds or removes one later,
    // so this range is the whole dialog.
    for (int id = 1000; id <= 1038; ++id) controls_[id] = Control{};
}

PlainControls::Control* PlainControls::Find(int id) {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : &it->second;
}

const PlainControls::Control* PlainControls::Find(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : &it->second;
}

void PlainControls::Enable(int id, bool enable) {
    if (auto* c = Find(id)) c->enabled = enable;
}

bool PlainControls::IsEnabled(int id) const {
    auto* c = Find(id);
    return c && c->enabled;
}

void PlainControls::Show(int id, bool show) {
    if (auto* c = Find(id)) c->visible = show;
}

bool PlainControls::IsVisible(int id) const {
    auto* c = Find(id);
    return c && c->visible;
}

void PlainControls::SetText(int id, const std::string& text) {
    if (auto* c = Find(id)) c->text = text;
}

std::string PlainControls::GetText(int id) const {
    auto* c = Find(id);
    return c ? c->text : std::string();
}

void PlainControls::AddItem(int id, const std::string& text) {
    if (auto* c = Find(id)) c->items.push_back(text);
}

int PlainControls::ItemCount(int id) const {
    auto* c = Find(id);
    return c ? int(c->items.size()) : 0;
}

std::string PlainControls::ItemText(int id, int index) const {
    auto* c = Find(id);
    // An index outside the list answers an empty string, the same as an unknown control.
    if (!c || index < 0 || index >= int(c->items.size())) return {};
    return c->items[std::size_t(index)];
}

void PlainControls::Select(int id, int index) {
    auto* c = Find(id);
    if (!c) return;
    // Like a drop-down list: an index outside the items clears the selection.
    c->selection = (index >= 0 && index < int(c->items.size())) ? index : -1;
}

int PlainControls::Selection(int id) const {
    auto* c = Find(id);
    return c ? c->selection : -1;
}

void PlainControls::SelectAllAndFocus(int id) {
    // Only the identifier is stored, and no text is touched; an unknown identifier keeps the
    // previous focus.
    if (Find(id)) focused_ = id;
}

}  // namespace benchory
