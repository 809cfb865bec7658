#include "ConsoleOperator.h"

#include <unistd.h>

namespace benchory {

std::string PrintableText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

bool ConsoleOperator::Interactive() const { return in_ && isatty(fileno(in_)); }

std::optional<std::string> ConsoleOperator::ReadLine() {
    std::string line;
    int c;
    while ((c = std::fgetc(in_)) != EOF && c != '\n') line += char(c);
    if (c == EOF && line.empty()) return std::nullopt;
    return line;
}

void ConsoleOperator::ShowMessage(const std::string& text) {
    std::fprintf(out_, "[message] %s\n", PrintableText(text).c_str());
    std::fflush(out_);
}

bool ConsoleOperator::AskYesNo(const std::string& text) {
    std::fprintf(out_, "[question] %s\n", PrintableText(text).c_str());
    if (!Interactive()) {
        std::fputs("[answer] No (no terminal to ask)\n", out_);
        std::fflush(out_);
        return false;
    }
    std::fputs("Yes or No? [y/N] ", out_);
    std::fflush(out_);
    auto line = ReadLine();
    return line && !line->empty() && (line->front() == 'y' || line->front() == 'Y');
}

std::optional<std::string> ConsoleOperator::BrowseForFolder(const std::string& title,
                                                            const std::string& startFolder) {
    std::fprintf(out_, "[folder] %s (now %s)\n", title.c_str(), startFolder.c_str());
    if (!Interactive()) {
        std::fputs("[answer] cancelled (no terminal to ask)\n", out_);
        std::fflush(out_);
        return std::nullopt;
    }
    std::fputs("Folder (empty to cancel): ", out_);
    std::fflush(out_);
    auto line = ReadLine();
    if (!line || line->empty()) return std::nullopt;
    return line;
}

std::optional<std::string> ConsoleOperator::OpenFile(const std::string& filter, const std::string& startFolder) {
    std::fprintf(out_, "[open file] %s (in %s)\n", filter.c_str(), startFolder.c_str());
    if (!Interactive()) {
        std::fputs("[answer] cancelled (no terminal to ask)\n", out_);
        std::fflush(out_);
        return std::nullopt;
    }
    std::fputs("File (empty to cancel): ", out_);
    std::fflush(out_);
    auto line = ReadLine();
    if (!line || line->empty()) return std::nullopt;
    // Like the file dialog, only an existing file is accepted.
    if (access(line->c_str(), R_OK) != 0) {
        std::fprintf(out_, "[answer] no such file: %s\n", line->c_str());
        return std::nullopt;
    }
    return line;
}

}  // namespace benchory
