#pragma once

#include "Operator.h"

#include <cstdio>

namespace benchory {

// The operator on a terminal: each message box is printed as a line; a
// question or a picker is asked on the terminal when standard input is one,
// and otherwise answered No or cancelled, and said so.
class ConsoleOperator : public Operator {
public:
    explicit ConsoleOperator(std::FILE* out = stdout, std::FILE* in = stdin) : out_(out), in_(in) {}

    void ShowMessage(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    std::optional<std::string> BrowseForFolder(const std::string& title,
                                               const std::string& startFolder) override;
    std::optional<std::string> OpenFile(const std::string& filter,
                                        const std::string& startFolder) override;
    void BeginWaitCursor() override { ++waitDepth_; }
    void EndWaitCursor() override {
        if (waitDepth_ > 0) --waitDepth_;
    }

private:
    bool Interactive() const;
    std::optional<std::string> ReadLine();

    std::FILE* out_;
    std::FILE* in_;
    int waitDepth_ = 0;
};

// A message text as one printable line: tabs and line breaks made visible.
std::string PrintableText(const std::string& text);

}  // namespace benchory
