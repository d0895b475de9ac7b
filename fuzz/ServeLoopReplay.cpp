// Serves every file of the directories or files named on the command line once
// through the fuzz target's harness: the seeds and the regression inputs of the
// corpus, in the ordinary and the sanitizer builds. A crash fails the run.
// With -v first, prints each input's name and the status lines of its replies.
#include "ServeLoopHarness.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> inputs;
    const bool verbose = argc > 1 && std::string(argv[1]) == "-v";
    for (int i = verbose ? 2 : 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                inputs.push_back(entry.path());
            }
        } else {
            inputs.push_back(path);
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s CORPUS-DIR|INPUT...\n", argv[0]);
        return 2;
    }
    for (const auto& path : inputs) {
        std::string bytes;
        if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
            char chunk[65536];
            for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
                bytes.append(chunk, n);
            }
            std::fclose(in);
        }
        const std::string replies =
            servefuzz::serveOneConnection(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (verbose) {
            std::printf("%s:", path.filename().c_str());
            for (std::size_t at = replies.find("HTTP/1."); at != std::string::npos;
                 at = replies.find("HTTP/1.", at + 1)) {
                std::printf(" %.3s", replies.c_str() + at + 9);
            }
            std::printf("\n");
        }
    }
    std::printf("served %zu inputs\n", inputs.size());
    return 0;
}
