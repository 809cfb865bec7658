/*
 * Turns the store list file into StoreEntry records. ReadStoreList loads the file as raw bytes and
 * hands them to ParseStoreList, which checks the text is UTF-8, walks it line by line, splits each
 * line on TABs, validates three fields and resolves relative image paths. The first bad line ends
 * parsing.
 */
#include "StoreList.h"

#include "CodePage.h"

#include <fstream>
#include <sstream>

namespace ce {

std::optional<std::vector<StoreEntry>> ParseStoreList(std::string_view text, const std::filesystem::path& listFile,
                                                      std::string* error) {
    std::vector<StoreEntry> stores;
    int lineNumber = 0;
    // Every failure goes through here so the message carries the current line number; skipped
    // lines are counted too, so it matches the file.
    auto fail = [&](const std::string& reason) {
        if (error) *error = listFile.string() + ":" + std::to_string(lineNumber) + ": " + reason;
        return std::nullopt;
    };
    if (!Utf8ToUtf16(text)) {
        lineNumber = 1;
        return fail("the store list is not UTF-8 text");
    }
    std::size_t start = 0;
    while (start < text.size()) {
        ++lineNumber;
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Strips the '\r' of CRLF line ends, which binary reading keeps.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only a '#' in the first column marks a comment; a line of spaces and tabs is blank.
        if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;

        std::vector<std::string_view> fields;
        std::size_t fieldStart = 0;
        // Each TAB starts a new field, so empty fields are kept and counted: "a\t\tb" gives three
        // fields, the middle one empty, caught below.
        for (;;) {
            const std::size_t tab = line.find('\t', fieldStart);
            fields.push_back(line.substr(fieldStart, tab == std::string_view::npos ? line.size() - fieldStart
                                                                                    : tab - fieldStart));
            if (tab == std::string_view::npos) break;
            fieldStart = tab + 1;
        }
        if (fields.size() != 3) {
            return fail("expected device name, profile name and image path separated by TABs, found " +
                        std::to_string(fields.size()) + " field(s)");
        }
        static const char* const names[] = {"device name", "profile name", "image path"};
        for (std::size_t i = 0; i < 3; ++i) {
            if (fields[i].empty()) return fail(std::string("empty ") + names[i]);
            if (fields[i].find('\0') != std::string_view::npos) return fail(std::string("NUL in ") + names[i]);
        }
        StoreEntry entry{std::string(fields[0]), std::string(fields[1]), std::filesystem::path(std::string(fields[2]))};
        for (const StoreEntry& earlier : stores) {
            if (earlier.deviceName == entry.deviceName) return fail("device name " + entry.deviceName + " listed twice");
        }
        // A relative image is joined to the list's folder: "flash.img" beside "/x/stores.txt"
        // becomes "/x/flash.img".
        if (entry.image.is_relative()) entry.image = listFile.parent_path() / entry.image;
        stores.push_back(std::move(entry));
    }
    return stores;
}

std::optional<std::vector<StoreEntry>> ReadStoreList(const std::filesystem::path& listFile, std::string* error) {
    std::error_code ec;
    std::ifstream in;
    // A directory is never opened, so it fails with the same message as an unreadable file.
    if (!std::filesystem::is_directory(listFile, ec)) in.open(listFile, std::ios::binary);
    if (!in.is_open()) {
        if (error) *error = "cannot read store list " + listFile.string();
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file passes here and parses to an empty vector, not an error.
    if (in.bad()) {
        if (error) *error = "cannot read store list " + listFile.string();
        return std::nullopt;
    }
    return ParseStoreList(text.str(), listFile, error);
}

}  // namespace ce
