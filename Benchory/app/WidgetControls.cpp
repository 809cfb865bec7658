#include "WidgetControls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>

namespace benchory {

void WidgetControls::Add(int id, QWidget* widget) {
    // The first widget registered under an identifier is the one found.
    widgets_.emplace(id, widget);
}

QWidget* WidgetControls::Widget(int id) const {
    auto it = widgets_.find(id);
    return it == widgets_.end() ? nullptr : it->second;
}

void WidgetControls::Enable(int id, bool enable) {
    if (auto* w = Widget(id)) w->setEnabled(enable);
}

bool WidgetControls::IsEnabled(int id) const {
    auto* w = Widget(id);
    return w && w->isEnabled();
}

void WidgetControls::Show(int id, bool show) {
    if (auto* w = Widget(id)) w->setVisible(show);
}

bool WidgetControls::IsVisible(int id) const {
    // The control's own visibility, whatever its page or window shows.
    auto* w = Widget(id);
    return w && !w->isHidden();
}

void WidgetControls::SetText(int id, const std::string& text) {
    auto* w = Widget(id);
    QString t = QString::fromStdString(text);
    if (auto* l = qobject_cast<QLabel*>(w)) l->setText(t);
    else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        // Keep the bytes as they came: a serial number from the phone need
        // not be valid text, and an unedited box must give it back unchanged.
        e->setText(t);
        e->setProperty("benchoryBytes", QByteArray::fromStdString(text));
    }
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(t);
    else if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(t);
}

std::string WidgetControls::GetText(int id) const {
    auto* w = Widget(id);
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        const QByteArray original = e->property("benchoryBytes").toByteArray();
        if (e->text() == QString::fromUtf8(original)) return original.toStdString();
        return e->text().toStdString();
    }
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title().toStdString();
    return {};
}

void WidgetControls::AddItem(int id, const std::string& text) {
    if (auto* c = qobject_cast<QComboBox*>(Widget(id))) c->addItem(QString::fromStdString(text));
}

int WidgetControls::ItemCount(int id) const {
    auto* c = qobject_cast<QComboBox*>(Widget(id));
    return c ? c->count() : 0;
}

std::string WidgetControls::ItemText(int id, int index) const {
    auto* c = qobject_cast<QComboBox*>(Widget(id));
    return c ? c->itemText(index).toStdString() : std::string();
}

void WidgetControls::Select(int id, int index) {
    auto* c = qobject_cast<QComboBox*>(Widget(id));
    if (!c) return;
    c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
}

int WidgetControls::Selection(int id) const {
    auto* c = qobject_cast<QComboBox*>(Widget(id));
    return c ? c->currentIndex() : -1;
}

void WidgetControls::SelectAllAndFocus(int id) {
    auto* w = Widget(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        e->selectAll();
        e->setFocus();
    } else if (w) {
        w->setFocus();
    }
}

}  // namespace benchory
