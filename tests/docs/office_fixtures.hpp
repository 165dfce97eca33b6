#pragma once
// Helpers for the Office writers' tests: the parts of a package, expected XML written over
// several lines for reading, and xmllint over every part a test made.

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

#include "fixtures/temp_dir.hpp"
#include "fixtures/zip_entries.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brind::testing {

// Expected XML as written in a test: every line feed and the indentation after it removed.
inline std::string xml(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            out.push_back(text[i]);
            continue;
        }
        while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
    }
    return out;
}

inline constexpr std::string_view k_decl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

struct Package {
    std::vector<std::string> names;  // in archive order
    std::map<std::string, std::string> parts;
    const std::string& part(const std::string& name) const {
        static const std::string none = "<no such part>";
        auto it = parts.find(name);
        return it == parts.end() ? none : it->second;
    }
};

// Every package a test makes goes through here: it must read as a ZIP, and each of its parts
// must pass xmllint.
inline Package open_package(const Result<std::string>& bytes) {
    Package p;
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().message());
    if (!bytes) return p;
    const auto read = read_zip(*bytes);
    EXPECT_EQ(read.error, "");
    TempDir tmp("brind-office");
    std::vector<std::string> argv = {"xmllint", "--noout"};
    for (std::size_t i = 0; i < read.entries.size(); ++i) {
        const auto& e = read.entries[i];
        p.names.push_back(e.name);
        p.parts[e.name] = e.data;
        const auto file = tmp.path() / (std::to_string(i) + ".xml");
        EXPECT_TRUE(files::write_file_plain(file, e.data));
        argv.push_back(file.string());
    }
    process::SpawnOptions options;
    options.argv = argv;
    const auto run = process::run(options, std::chrono::seconds(120), nullptr);
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message());
    return p;
}

// The XML of the element that starts with `start` (such as `<c r="B5"`) up to and including
// the first `end` after it; empty when there is none.
inline std::string element(const std::string& text, std::string_view start, std::string_view end) {
    const auto at = text.find(start);
    if (at == std::string::npos) return {};
    const auto stop = text.find(end, at);
    if (stop == std::string::npos) return {};
    return text.substr(at, stop + end.size() - at);
}

inline std::size_t count_of(const std::string& text, std::string_view piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

}  // namespace brind::testing
