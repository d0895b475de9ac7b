// Captures the lines that the host's logger writes while it lives, and puts
// back the sink that was installed before it. The lines live as long as the
// last call into the sink: the logger may still be inside a sink it has just
// replaced. Construct and destroy on one thread; read from any.
#pragma once

#include "Logger.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace support {

class LogCapture {
public:
    LogCapture() : captured_(std::make_shared<Lines>()) {
        std::shared_ptr<Lines> captured = captured_;
        previous_ = Logger::getDefaultInstance()->setSink([captured](const std::string& line) {
            std::lock_guard<std::mutex> guard(captured->lock);
            captured->lines.push_back(line);
        });
    }
    ~LogCapture() { Logger::getDefaultInstance()->setSink(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> guard(captured_->lock);
        return captured_->lines;
    }

    /// The lines that begin with `prefix`, in order.
    std::vector<std::string> linesStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& line : lines()) {
            if (line.rfind(prefix, 0) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }

    /// Every line, each followed by a newline.
    std::string text() const {
        std::string all;
        for (const std::string& line : lines()) {
            all += line + "\n";
        }
        return all;
    }

    void clear() {
        std::lock_guard<std::mutex> guard(captured_->lock);
        captured_->lines.clear();
    }

private:
    struct Lines {
        std::mutex lock;
        std::vector<std::string> lines;
    };

    std::shared_ptr<Lines> captured_;
    Logger::Sink previous_;
};

} // namespace support
