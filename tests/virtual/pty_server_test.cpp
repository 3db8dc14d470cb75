// The pseudo-terminal server as its users see it: exclusive use of the tty
// ends with the last of them, however they leave, as a real tty's ends at its
// last close, and not while one of them still has it open.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/commands.h"
#include "pty_server.h"
#include "served_module.h"
#include "support/tty_exclusive.h"

namespace usbdaq::sim {
namespace {

// A user of the tty in a process of its own, so that it can be killed;
// with an heir, a child it forked that inherits its descriptor. All a user
// does is async-signal-safe: the test's process has threads.
class User {
public:
    enum class Does { Hold, HoldExclusive, ExitExclusive };

    User(const std::string& path, Does does, bool withHeir = false) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            if (fd < 0) _exit(1);
            if (does != Does::Hold && ioctl(fd, TIOCEXCL) != 0) _exit(1);
            pid_t heir = 0;
            if (withHeir && (heir = fork()) == 0) {
                for (;;) pause();
            }
            [[maybe_unused]] auto ignored = ::write(ready[1], &heir, sizeof heir);
            if (does == Does::ExitExclusive) _exit(0);  // the exit closes it, TIOCEXCL still set
            for (;;) pause();
        }
        ::close(ready[1]);
        ready_ = ::read(ready[0], &heir_, sizeof heir_) == sizeof heir_;
        ::close(ready[0]);
    }
    ~User() {
        leave();
        leaveHeir();
    }
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    bool ready() const { return ready_; }
    // SIGKILL, or the user's own exit for one that exits by itself.
    void leave() { end(pid_); }
    // The heir is ours to reap once its parent is gone: the test is the
    // subreaper of what it starts.
    void leaveHeir() { end(heir_); }

private:
    static void end(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = 0;
    }

    pid_t pid_ = 0;
    pid_t heir_ = 0;
    bool ready_ = false;
};

// Whether the tty is exclusive, seen from a user that opens it. A user that
// is not root is refused while it is; root is let in and asks.
enum class Seen { Exclusive, Free, Unknown };

class ExclusiveUse : public ::testing::Test {
protected:
    ServedModule module_{virtual_module::Options{}};

    void SetUp() override { USBDAQ_SKIP_WITHOUT_TIOCGEXCL(module_.path()); }

    // Asks once, through a user of its own: its own leaving counts, too.
    Seen look() const {
        const int fd = ::open(module_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return errno == EBUSY ? Seen::Exclusive : Seen::Unknown;
        int exclusive = 0;
        const bool asked = ioctl(fd, TIOCGEXCL, &exclusive) == 0;
        ::close(fd);
        if (!asked) return Seen::Unknown;
        return exclusive ? Seen::Exclusive : Seen::Free;
    }

    // Free within a second of the last user's leaving.
    bool becomesFree() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < deadline) {
            if (look() == Seen::Free) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Still exclusive once the server has seen everything before: a ping is
    // answered only after the server took the opens and closes before it.
    Seen afterARoundTrip() const {
        const int fd = ::open(module_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return errno == EBUSY ? Seen::Exclusive : Seen::Unknown;
        const std::uint8_t ping[] = {wire::kSync, wire::kPing.payloadLength, wire::kPing.code};
        Seen seen = Seen::Unknown;
        pollfd p{fd, POLLIN, 0};
        int exclusive = 0;
        if (::write(fd, ping, sizeof ping) == sizeof ping && ::poll(&p, 1, 2000) == 1 &&
            ioctl(fd, TIOCGEXCL, &exclusive) == 0) {
            seen = exclusive ? Seen::Exclusive : Seen::Free;
        }
        ::close(fd);
        return seen;
    }
};

TEST_F(ExclusiveUse, EndsWithItsLastUserHoweverItLeaves) {
    struct Case {
        const char* name;
        User::Does does;
    };
    const Case cases[] = {
        {"killed while holding it (SIGKILL)", User::Does::HoldExclusive},
        {"exited with the tty exclusive, never clearing it", User::Does::ExitExclusive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        User user(module_.path(), c.does);
        ASSERT_TRUE(user.ready());
        user.leave();
        EXPECT_TRUE(becomesFree());
    }
}

TEST_F(ExclusiveUse, StaysWhileAnotherUserHasTheTtyOpen) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Case {
        const char* name;
        bool heir;  // the other user is a child the holder forked; else a program of its own
    };
    const Case cases[] = {
        {"a child the holder forked keeps its descriptor", true},
        {"another program has it open", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<User> other;
        if (!c.heir) other.emplace(module_.path(), User::Does::Hold);
        User holder(module_.path(), User::Does::HoldExclusive, c.heir);
        ASSERT_TRUE(holder.ready());
        holder.leave();
        EXPECT_EQ(afterARoundTrip(), Seen::Exclusive);
        // Then the last of them goes.
        holder.leaveHeir();
        other.reset();
        EXPECT_TRUE(becomesFree());
    }
}

// The server sleeps until shortly before the next reply is due, to the
// nanosecond, and polls without sleeping from then on: a module told to
// answer 50 us after a request does not answer a millisecond later.
TEST(ServerSleep, EndsShortlyBeforeTheNextThingIsDue) {
    constexpr auto kMarginNs = static_cast<std::int64_t>(kWakeUpMarginMs * 1e6);
    struct Case {
        const char* name;
        std::optional<double> dueMs;
        double nowMs;
        std::int64_t sleepNs;
    };
    const Case cases[] = {
        {"a reply due in 50 us: no sleep", 10.05, 10.0, 0},
        {"due at the margin", 3.0 + kWakeUpMarginMs, 3.0, 0},
        {"due in 200 us (the default latency)", 3.2, 3.0, 200'000 - kMarginNs},
        {"due in 1.5 ms", 101.5, 100.0, 1'500'000 - kMarginNs},
        {"due in 2.25 s", 2250.0, 0.0, 2'250'000'000 - kMarginNs},
        {"overdue", 4.0, 5.0, 0},
        {"nothing due", std::nullopt, 5.0, static_cast<std::int64_t>(kIdleSleepMs * 1e6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const timespec sleep = sleepBefore(c.dueMs, c.nowMs);
        EXPECT_GE(sleep.tv_nsec, 0);
        EXPECT_LT(sleep.tv_nsec, 1'000'000'000);
        // Within a nanosecond: the times are doubles in milliseconds.
        EXPECT_NEAR(static_cast<double>(sleep.tv_sec) * 1e9 + static_cast<double>(sleep.tv_nsec),
                    static_cast<double>(c.sleepNs), 1.0);
    }
}

}  // namespace
}  // namespace usbdaq::sim
