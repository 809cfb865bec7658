#include "CliOperator.h"

#include "ConsoleOperator.h"

#include <unistd.h>
#include <utility>

namespace benchory::cli {

std::string MessageLine(const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\t' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return PrintableText(line);
}

void CliOperator::ShowMessage(const std::string& text) {
    messages_.push_back(text);
    if (!settings_.printMessages) return;
    progress_.Clear();
    std::fprintf(settings_.output, "%s\n", MessageLine(text).c_str());
    std::fflush(settings_.output);
}

bool CliOperator::AskYesNo(const std::string& text) {
    unaskedReason_.clear();
    if (settings_.assumeYes) return true;
    if (!settings_.questionIn || !::isatty(::fileno(settings_.questionIn))) {
        unaskedReason_ = "no terminal to ask and no --yes";
        return false;
    }
    progress_.Clear();
    std::string question = text;
    while (!question.empty() && question.back() == '\t') question.pop_back();
    std::fprintf(settings_.questionOut, "%s [y/N] ", question.c_str());
    std::fflush(settings_.questionOut);
    std::string answer;
    int c;
    while ((c = std::fgetc(settings_.questionIn)) != EOF && c != '\n') answer += char(c);
    if (c == EOF) std::fputc('\n', settings_.questionOut);
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

std::optional<std::string> CliOperator::BrowseForFolder(const std::string&, const std::string&) {
    return std::exchange(folder_, std::nullopt);
}

std::optional<std::string> CliOperator::OpenFile(const std::string&, const std::string&) {
    return std::exchange(file_, std::nullopt);
}

std::vector<std::string> CliOperator::MessagesSince(std::size_t count) const {
    if (count >= messages_.size()) return {};
    return {messages_.begin() + std::ptrdiff_t(count), messages_.end()};
}

}  // namespace benchory::cli
