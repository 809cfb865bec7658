#include "WidgetControls.h"

#include "CodePage.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>

namespace benchory {

namespace {

// The edit boxes hold the phone's values, which are 8-bit text in the phone's
// code page, not in the PC's.
const std::string phoneCodePage = "WINDOWS-1252";
const char* const bytesProperty = "benchoryBytes";

QString PhoneBytesToText(const std::string& bytes) {
    const auto text = ce::AnsiToUtf16(bytes, phoneCodePage);
    if (!text) return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
    return QString::fromUtf16(text->data(), qsizetype(text->size()));
}

// Nothing when a character has no byte in the phone's code page.
std::optional<std::string> TextToPhoneBytes(const QString& text) {
    bool lossy = false;
    auto bytes = ce::Utf16ToAnsi(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                                     std::size_t(text.size())),
                                 phoneCodePage, &lossy);
    if (!bytes || lossy) return std::nullopt;
    return bytes;
}

// Erased flash: every byte 0xFF.
bool IsErased(const std::string& bytes) {
    return !bytes.empty() && bytes.find_first_not_of('\xFF') == std::string::npos;
}

// What the box shows for the bytes it was given.
QString ShownText(const std::string& bytes) { return IsErased(bytes) ? QString() : PhoneBytesToText(bytes); }

}  // namespace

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
        // Keep the bytes as they came: an unedited box must give them back
        // unchanged, whatever the conversion makes of them. Erased flash is
        // no text at all: the box stays empty and says so in grey.
        e->setText(ShownText(text));
        e->setPlaceholderText(IsErased(text) ? QStringLiteral("erased") : QString());
        e->setProperty(bytesProperty, QByteArray::fromStdString(text));
    }
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(t);
    else if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(t);
}

std::string WidgetControls::GetText(int id) const {
    auto* w = Widget(id);
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        // A character the code page lacks reads as "?", as an 8-bit dialog
        // gives it; GetPhoneText tells such a text apart.
        if (auto bytes = GetPhoneText(id)) return *bytes;
        bool lossy = false;
        const QString text = e->text();
        auto bytes = ce::Utf16ToAnsi(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                                         std::size_t(text.size())),
                                     phoneCodePage, &lossy);
        return bytes ? *bytes : std::string();
    }
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title().toStdString();
    return {};
}

std::optional<std::string> WidgetControls::GetPhoneText(int id) const {
    auto* e = qobject_cast<QLineEdit*>(Widget(id));
    if (!e) return GetText(id);
    const std::string original = e->property(bytesProperty).toByteArray().toStdString();
    if (e->text() == ShownText(original)) return original;
    return TextToPhoneBytes(e->text());
}

void WidgetControls::AddItem(int id, const std::string& text) {
    auto* c = qobject_cast<QComboBox*>(Widget(id));
    if (!c) return;
    // A combo box selects its first item by itself; a drop-down list keeps
    // no selection until one is made.
    const bool noSelection = c->currentIndex() < 0;
    c->addItem(QString::fromStdString(text));
    if (noSelection) c->setCurrentIndex(-1);
}

int WidgetControls::ItemCount(int id) const {
    if (auto* c = qobject_cast<QComboBox*>(Widget(id))) return c->count();
    if (auto* t = qobject_cast<QTabBar*>(Widget(id))) return t->count();
    return 0;
}

std::string WidgetControls::ItemText(int id, int index) const {
    if (auto* c = qobject_cast<QComboBox*>(Widget(id))) return c->itemText(index).toStdString();
    if (auto* t = qobject_cast<QTabBar*>(Widget(id))) return t->tabText(index).toStdString();
    return {};
}

void WidgetControls::Select(int id, int index) {
    if (auto* c = qobject_cast<QComboBox*>(Widget(id))) {
        c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
    } else if (auto* t = qobject_cast<QTabBar*>(Widget(id))) {
        // A tab control always has a page selected.
        if (index >= 0 && index < t->count()) t->setCurrentIndex(index);
    }
}

int WidgetControls::Selection(int id) const {
    if (auto* c = qobject_cast<QComboBox*>(Widget(id))) return c->currentIndex();
    if (auto* t = qobject_cast<QTabBar*>(Widget(id))) return t->currentIndex();
    return -1;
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
