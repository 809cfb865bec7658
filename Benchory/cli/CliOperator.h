// The operator of the command line: it keeps every message the operations
// show (the command's outcome is read from them), answers the download-mode
// question from --yes or from the terminal, hands the folder or file given on
// the command line to the pickers, and turns the wait cursor into progress.
#pragma once

#include "Operator.h"
#include "Progress.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace benchory::cli {

struct OperatorSettings {
    bool assumeYes = false;        // --yes
    bool printMessages = true;     // each message as a line on output, as it comes
    std::FILE* output = stdout;
    std::FILE* questionIn = stdin;   // asked only when this is a terminal
    std::FILE* questionOut = stderr;
};

class CliOperator : public Operator {
public:
    CliOperator(const OperatorSettings& settings, Progress& progress) : settings_(settings), progress_(progress) {}

    void ShowMessage(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    std::optional<std::string> BrowseForFolder(const std::string& title, const std::string& startFolder) override;
    std::optional<std::string> OpenFile(const std::string& filter, const std::string& startFolder) override;
    void BeginWaitCursor() override { progress_.Begin(); }
    void EndWaitCursor() override { progress_.End(); }

    // The answers the pickers give next (the command line's DIR or FILE).
    void SetFolder(std::string folder) { folder_ = std::move(folder); }
    void SetFile(std::string file) { file_ = std::move(file); }

    const std::vector<std::string>& messages() const { return messages_; }
    std::size_t messageCount() const { return messages_.size(); }
    // The messages shown since the given count.
    std::vector<std::string> MessagesSince(std::size_t count) const;
    void ClearMessages() { messages_.clear(); }

    // Why the last question was answered No without asking, if it was.
    const std::string& unaskedReason() const { return unaskedReason_; }

private:
    OperatorSettings settings_;
    Progress& progress_;
    std::vector<std::string> messages_;
    std::optional<std::string> folder_;
    std::optional<std::string> file_;
    std::string unaskedReason_;
};

// A message without its closing tab, for a line of text.
std::string MessageLine(const std::string& text);

}  // namespace benchory::cli
