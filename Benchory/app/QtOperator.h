// The operator through Qt's message boxes, file dialogs and override cursor.
#pragma once

#include "Operator.h"

#include <QMessageBox>
#include <Qt>

#include <memory>

class QWidget;

namespace benchory {

class QtOperator : public Operator {
public:
    explicit QtOperator(QWidget* owner) : owner_(owner) {}

    void ShowMessage(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    std::optional<std::string> BrowseForFolder(const std::string& title,
                                               const std::string& startFolder) override;
    std::optional<std::string> OpenFile(const std::string& filter,
                                        const std::string& startFolder) override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;

    // The box that ShowMessage (or, with the question icon, AskYesNo) shows.
    std::unique_ptr<QMessageBox> MakeMessageBox(QMessageBox::Icon icon, const std::string& text,
                                                QMessageBox::StandardButtons buttons) const;

private:
    QWidget* owner_;
};

// The frame of the program's windows: a caption with a close button only.
Qt::WindowFlags CloseOnlyFrame();

// "IMEI Files (*.ime)|*.ime||" -> "IMEI Files (*.ime)", the form Qt's dialogs take.
std::string QtFilterFromBarForm(const std::string& filter);

}  // namespace benchory
