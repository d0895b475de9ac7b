// The remembered holders of sockets against real processes: a note is only
// ever a hint, so whatever happened to the socket or its holder since it was
// read, the answer is a process that holds the socket now, or none.
#include "SocketHolders.h"

#include "support/HeldChild.h"
#include "support/Loopback.h"
#include "support/OtherUser.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

DWORD inodeOf(int fd) {
    struct stat st {};
    loopback::check(::fstat(fd, &st) == 0, "fstat");
    return static_cast<DWORD>(st.st_ino);
}

const DWORD kOurUser = static_cast<DWORD>(::geteuid());

/// What became of a socket that was noted as held here, and who holds it now
/// (0: nobody).
struct LetGo {
    const char* name;
    bool needsRoot;
    /// Does it to `socket`, which this process holds; returns the holder now and
    /// keeps what must stay alive in `kept`.
    std::function<pid_t(UniqueFd& socket, std::vector<std::shared_ptr<void> >& kept)> happen;
};

TEST(SocketHolders, ANotedHolderThatLetGoIsNeverTheAnswer) {
    const LetGo cases[] = {
        {"closed, and its descriptor given to another socket", false,
         [](UniqueFd& socket, std::vector<std::shared_ptr<void> >& kept) {
             auto other = std::make_shared<loopback::Connection>();
             kept.push_back(other);
             loopback::check(::dup2(other->client.get(), socket.get()) == socket.get(), "dup2");
             return pid_t{0};
         }},
        {"inherited by a child and closed here", false,
         [](UniqueFd& socket, std::vector<std::shared_ptr<void> >& kept) {
             auto child = std::make_shared<support::HeldChild>([] { return true; });
             kept.push_back(child);
             socket.reset();
             return child->worked() ? child->pid() : -1;
         }},
        {"passed to another user's process and closed here", true,
         [](UniqueFd& socket, std::vector<std::shared_ptr<void> >& kept) {
             int channel[2];
             loopback::check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) == 0, "socketpair");
             loopback::check(loopback::sendDescriptor(channel[0], socket.get()), "sendmsg");
             const int inherited = socket.get();
             support::Account nobody;
             loopback::check(support::nobodyAccount(nobody), "getpwnam(nobody)");
             // The child drops the copy that fork gave it: it holds only the one
             // that came over the channel, under another descriptor number.
             auto child = std::make_shared<support::HeldChild>([&] {
                 ::close(inherited);
                 return support::switchTo(nobody) && loopback::receiveDescriptor(channel[1]) >= 0;
             });
             kept.push_back(child);
             ::close(channel[0]);
             ::close(channel[1]);
             socket.reset();
             return child->worked() ? child->pid() : -1;
         }},
    };
    for (const LetGo& letGo : cases) {
        SCOPED_TRACE(letGo.name);
        if (letGo.needsRoot && ::geteuid() != 0) {
            continue;
        }
        SocketHolders holders;
        loopback::Connection connection;
        const DWORD inode = inodeOf(connection.client.get());
        DWORD pid = 0;
        ASSERT_EQ(holders.find(inode, kOurUser, pid), ERROR_SUCCESS);
        ASSERT_EQ(pid, static_cast<DWORD>(::getpid()));

        std::vector<std::shared_ptr<void> > kept;
        const pid_t holder = letGo.happen(connection.client, kept);
        ASSERT_GE(holder, 0);
        pid = 0;
        if (holder == 0) {
            EXPECT_EQ(holders.find(inode, kOurUser, pid), ERROR_NOT_FOUND);
        } else {
            EXPECT_EQ(holders.find(inode, kOurUser, pid), ERROR_SUCCESS);
            EXPECT_EQ(pid, static_cast<DWORD>(holder));
        }
        if (connection.client.valid()) { // the socket now under the noted descriptor
            EXPECT_EQ(holders.find(inodeOf(connection.client.get()), kOurUser, pid), ERROR_SUCCESS);
            EXPECT_EQ(pid, static_cast<DWORD>(::getpid()));
        }
    }
}

// Threads asking at once about the sockets of a few processes with many: each
// gets the socket's holder, also when the capacity holds only part of a table,
// and once the holders have ended, none gets them any more.
TEST(SocketHolders, ManyAskingAtOnceAllFindTheHolder) {
    constexpr int kSockets = 300;
    constexpr int kChildren = 3;
    constexpr int kThreads = 8;
    for (std::size_t capacity : {SocketHolders::kDefaultCapacity, std::size_t{64}}) {
        SCOPED_TRACE(capacity);
        std::vector<UniqueFd> sockets;
        std::vector<DWORD> inodes;
        for (int i = 0; i < kSockets; ++i) {
            sockets.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_TRUE(sockets.back().valid());
            inodes.push_back(inodeOf(sockets.back().get()));
        }
        // Child c keeps the sockets i with i % kChildren == c.
        std::vector<std::unique_ptr<support::HeldChild> > children;
        // The last first, also when an assertion leaves early: a later child
        // holds copies of the earlier ones' pipes, so they wait for it.
        struct LastFirst {
            std::vector<std::unique_ptr<support::HeldChild> >& children;
            ~LastFirst() {
                while (!children.empty()) {
                    children.pop_back();
                }
            }
        } releaseLastFirst{children};
        for (int c = 0; c < kChildren; ++c) {
            children.emplace_back(new support::HeldChild([&sockets, c] {
                for (size_t i = 0; i < sockets.size(); ++i) {
                    if (static_cast<int>(i % kChildren) != c) {
                        sockets[i].reset();
                    }
                }
                return true;
            }));
            ASSERT_TRUE(children.back()->worked());
        }
        sockets.clear(); // the children's copies are the only ones left

        SocketHolders holders(capacity);
        std::atomic<int> found{0}, wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = t; i < kSockets; i += kThreads) {
                    DWORD pid = 0;
                    const bool hit = holders.find(inodes[static_cast<size_t>(i)], kOurUser, pid) == ERROR_SUCCESS;
                    const pid_t holder = children[static_cast<size_t>(i % kChildren)]->pid();
                    ++(hit && pid == static_cast<DWORD>(holder) ? found : wrong);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(found, kSockets);
        EXPECT_EQ(wrong, 0);
        EXPECT_LE(holders.noted(), capacity);

        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            ASSERT_TRUE((*child)->release());
        }
        for (DWORD inode : {inodes.front(), inodes.back()}) {
            DWORD pid = 0;
            EXPECT_EQ(holders.find(inode, kOurUser, pid), ERROR_NOT_FOUND);
        }
        EXPECT_LE(holders.noted(), capacity);
    }
}

} // namespace
