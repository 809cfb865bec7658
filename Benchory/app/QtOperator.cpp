#include "QtOperator.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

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

void QtOperator::ShowMessage(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, boxTitle, QString::fromStdString(text), QMessageBox::Ok, owner_);
    box.exec();
}

bool QtOperator::AskYesNo(const std::string& text) {
    QMessageBox box(QMessageBox::Question, boxTitle, QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No, owner_);
    return box.exec() == QMessageBox::Yes;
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
