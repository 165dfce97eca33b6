// Reads standard input line by line until its end and prints "{good} {bad}": how many lines
// were one whole JSON object each, and how many were anything else (two writers' bytes mixed
// into one line, a line cut short). An optional argument names a file to print to instead.

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
    std::string line;
    unsigned long good = 0, bad = 0;
    while (std::getline(std::cin, line)) {
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_discarded() && value.is_object()) ++good;
        else ++bad;
    }
    FILE* out = argc > 1 ? std::fopen(argv[1], "w") : stdout;
    if (!out) return 1;
    std::fprintf(out, "%lu %lu\n", good, bad);
    return 0;
}
