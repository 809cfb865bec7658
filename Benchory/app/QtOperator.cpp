#include "QtOperator.h"

#include <QApplication>
#include <QFileDialog>

namespace benchory {

namespace {
const QString boxTitle = QStringLiteral("Benchory");
}

std::string QtFilterFromBarForm(const std::string& filter) {
    // Pairs of description and pattern separated by bars; Qt takes the
    // descriptions, which carry their patterns in parentheses.
    std::string out;
    std::size_t pos = 0;
    while (pos < filter.size()) {
        auto bar = filter.find('|', pos);
        if (bar == std::string::npos || bar == pos) break;
        std::string description = filter.substr(pos, bar - pos);
        auto next = filter.find('|', bar + 1);
        if (next == std::string::npos) next = filter.size();
        if (!out.empty()) out += ";;";
        out += description;
        pos = next + 1;
    }
    return out;
}

Qt::WindowFlags CloseOnlyFrame() {
    // Spelled out in full (the customize hint), so that no window manager is
    // left to add a minimise or maximise button: a minimised modal dialog has
    // no taskbar entry to come back from.
    return Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
           Qt::WindowCloseButtonHint;
}

std::unique_ptr<QMessageBox> QtOperator::MakeMessageBox(QMessageBox::Icon icon, const std::string& text,
                                                        QMessageBox::StandardButtons buttons) const {
    auto box = std::make_unique<QMessageBox>(icon, boxTitle, QString::fromStdString(text), buttons, owner_,
                                             CloseOnlyFrame());
    return box;
}

void QtOperator::ShowMessage(const std::string& text) {
    MakeMessageBox(QMessageBox::NoIcon, text, QMessageBox::Ok)->exec();
}

bool QtOperator::AskYesNo(const std::string& text) {
    return MakeMessageBox(QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No)->exec() ==
           QMessageBox::Yes;
}

std::optional<std::string> QtOperator::BrowseForFolder(const std::string& title,
                                                       const std::string& startFolder) {
    QFileDialog dialog(owner_, QString::fromStdString(title), QString::fromStdString(startFolder));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // The status line of the browser: the path of the folder under selection.
    QObject::connect(&dialog, &QFileDialog::currentChanged, &dialog, [&dialog](const QString& path) {
        dialog.setLabelText(QFileDialog::FileName, path);
    });
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

std::optional<std::string> QtOperator::OpenFile(const std::string& filter, const std::string& startFolder) {
    QFileDialog dialog(owner_, QString(), QString::fromStdString(startFolder),
                       QString::fromStdString(QtFilterFromBarForm(filter)));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

void QtOperator::BeginWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }

void QtOperator::EndWaitCursor() { QApplication::restoreOverrideCursor(); }

}  // namespace benchory
