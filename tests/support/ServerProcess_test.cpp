// Test servers end with their test: when it stops them, and when the test
// process dies without stopping them.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "ServerProcess.h"

using morvane::test::ServerProcess;

namespace {

// Whether pid ends within ms; a process still running afterwards is killed.
// This process is the orphans' subreaper, so it reaps them itself.
bool EndsWithin(pid_t pid, int ms) {
    for (int waited = 0; waited <= ms; waited += 20) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno == ECHILD && ::kill(pid, 0) != 0) return true;
        ::usleep(20 * 1000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

class ServerProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

}  // namespace

TEST_F(ServerProcessTest, GivesTheFirstLineAndStopsEverythingItStarted) {
    pid_t helper = -1;
    {
        ServerProcess server({"sh", "-c", "sleep 600 & echo $!; echo more; wait"});
        ASSERT_GT(server.Pid(), 0);
        EXPECT_EQ(server.FirstLine().find('\n'), server.FirstLine().size() - 1) << server.FirstLine();
        helper = std::atoi(server.FirstLine().c_str());
        ASSERT_GT(helper, 0) << server.FirstLine();
    }
    EXPECT_TRUE(EndsWithin(helper, 10000)) << "a process the server started outlived it";
}

TEST_F(ServerProcessTest, AProgramThatDoesNotStartGivesNoLine) {
    ServerProcess server({"/nonexistent/server"}, 2000);
    EXPECT_EQ(server.FirstLine(), "");
}

TEST_F(ServerProcessTest, ATestProcessThatDiesTakesItsServerWithIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t testProcess = ::fork();
    ASSERT_GE(testProcess, 0);
    if (testProcess == 0) {
        ::close(fds[0]);
        ServerProcess server({"sh", "-c", "echo up; exec sleep 600"});
        const pid_t pid = server.FirstLine() == "up\n" ? server.Pid() : -1;
        if (::write(fds[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) std::_Exit(2);
        ::raise(SIGKILL);  // as a crashed or timed-out test: no destructor runs
        std::_Exit(3);
    }
    ::close(fds[1]);
    pid_t server = -1;
    const ssize_t got = ::read(fds[0], &server, sizeof server);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(testProcess, &status, 0), testProcess);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof server));
    ASSERT_GT(server, 0) << "the server did not start";
    EXPECT_TRUE(EndsWithin(server, 10000)) << "the server outlived its test process";
}
