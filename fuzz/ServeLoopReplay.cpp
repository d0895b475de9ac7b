// Serves every file of the directories or files named on the command line once
// through the fuzz target's harness: the seeds and the regression inputs of the
// corpus, in the ordinary and the sanitizer builds. A crash fails the run, and so
// does a seed (a file named seed-*, the valid requests that fuzzing starts from)
// whose requests are not each answered "HTTP/1.1 200".
// With -v first, prints each input's name and the status lines of its replies.
#include "ServeLoopHarness.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

/// The status lines of the replies, each cut to its protocol and code.
std::vector<std::string> statusLines(const std::string& replies) {
    std::vector<std::string> lines;
    for (size_t at = replies.find("HTTP/1."); at != std::string::npos; at = replies.find("HTTP/1.", at + 1)) {
        lines.push_back(replies.substr(at, 12));
    }
    return lines;
}

/// Whether a seed's every request got a reply, and every reply was a success.
bool answeredInFull(const std::string& request, const std::string& replies) {
    const std::vector<std::string> lines = statusLines(replies);
    if (lines.size() != count(request, "POST / HTTP/1.1\r\n")) {
        return false;
    }
    for (const std::string& line : lines) {
        if (line != "HTTP/1.1 200") {
            return false;
        }
    }
    return !lines.empty();
}

} // namespace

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
    servefuzz::waitLikeARealClient();
    int failed = 0;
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
        const bool seed = path.filename().string().rfind("seed-", 0) == 0;
        const bool unanswered = seed && !answeredInFull(bytes, replies);
        if (verbose || unanswered) {
            std::printf("%s:", path.filename().c_str());
            for (const std::string& line : statusLines(replies)) {
                std::printf(" %s", line.c_str() + 9);
            }
            std::printf("%s\n", unanswered ? "  <- a seed must have each request answered HTTP/1.1 200" : "");
        }
        failed += unanswered ? 1 : 0;
    }
    std::printf("served %zu inputs; %d seeds not answered in full\n", inputs.size(), failed);
    return failed == 0 ? 0 : 1;
}
