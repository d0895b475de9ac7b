// The board on which plugins publish figures for the metrics page: what a read
// returns, and that remove() leaves no call of the source behind it. Each test
// has a board of its own.
#include "FigureBoard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bounds every wait that should succeed, so a lost wake-up ends as a failed check and not as a
// hung run.
const std::chrono::seconds Deadline(60);

// Appends one figure per call, so the names in a result show which sources were read, how often
// and in what order.
class FixedSource : public IFigureSource {
public:
    explicit FixedSource(const std::string& n) : name(n) {}
    void readFigures(std::vector<Figure>& out) const override {
        Figure figure;
        figure.name = name;
        out.push_back(figure);
    }
    const std::string name;
};

// Adds a figure, then throws: as a plugin's fault would.
class ThrowingSource : public IFigureSource {
public:
    void readFigures(std::vector<Figure>& out) const override {
        // The figure added before the throw must not reach the result; it would show there as an
        // extra entry.
        out.push_back(Figure());
        throw std::runtime_error("broken");
    }
};

// Blocks in readFigures until released, after saying it has been entered.
class GatedSource : public IFigureSource {
public:
    void readFigures(std::vector<Figure>&) const override {
        // The lock is free during the wait below, which lets waitEntered() and release() in. State
        // is kept in flags, so a signal sent before the other side waits is not lost.
        std::unique_lock<std::mutex> guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait_for(guard, Deadline, [&] { return released; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, Deadline, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }

private:
    // Mutable because readFigures is const yet must lock, signal and set entered.
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    mutable bool entered = false;
    bool released = false;
};

std::vector<std::string> names(const std::vector<Figure>& figures) {
    std::vector<std::string> out;
    for (const Figure& figure : figures) {
        out.push_back(figure.name);
    }
    return out;
}

} // namespace

TEST(FigureBoardTest, ReadsEverySourceOnceInTheOrderAddedAndSkipsOneThatThrows) {
    FigureBoard board;
    FixedSource a("a"), b("b");
    ThrowingSource broken;
    board.add(&a);
    board.add(&broken);
    board.add(&b);
    board.add(&a);
    board.add(nullptr);
    // The second add of a and the null add leave no trace, and b is still read after the source
    // that throws.
    EXPECT_EQ(names(board.read()), (std::vector<std::string>{"a", "b"}));
    board.remove(&a);
    // Removing a source that is no longer there does nothing.
    board.remove(&a);
    EXPECT_EQ(names(board.read()), (std::vector<std::string>{"b"}));
}

TEST(FigureBoardTest, RemoveWaitsForAReadUnderWay) {
    FigureBoard board;
    GatedSource gated;
    board.add(&gated);
    // launch::async forces a thread of its own; a deferred task would not start until asked for.
    // The futures are declared after the board and the source, so they are destroyed first, and
    // their destructors wait for the tasks that use both.
    std::future<std::vector<Figure>> reading = std::async(std::launch::async, [&] { return board.read(); });
    // Removal may start only once the read is inside the source, or there would be nothing to wait
    // for.
    ASSERT_TRUE(gated.waitEntered());
    std::future<void> removing = std::async(std::launch::async, [&] { board.remove(&gated); });
    // Here the timeout is the success: remove() must still be blocked after 200 ms.
    EXPECT_EQ(removing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "remove returned while the source was still being read";
    gated.release();
    ASSERT_EQ(removing.wait_for(Deadline), std::future_status::ready);
    ASSERT_EQ(reading.wait_for(Deadline), std::future_status::ready);
    EXPECT_TRUE(board.read().empty());
}
