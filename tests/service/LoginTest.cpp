// Login with a user name and a password file against a broker that requires it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>

#include "tests/service/MqttFixture.h"

namespace {

struct LoginRun {
    TempDir dir;
    Broker broker{dir, true};
    PtyBoard board{dir.Path() + "/cfg/tervolt/ports", 4, {1}};

    std::unique_ptr<BridgeRun> Start(const std::string& password) {
        const std::string file = dir.Write("mqtt.password", password + "\n");
        chmod(file.c_str(), 0600);
        auto bridge = std::make_unique<BridgeRun>(
            dir,
            "[serial]\nport = COM4\naddresses = 1\nbus = login\n[mqtt]\nhost = 127.0.0.1\nport = " +
                std::to_string(broker.Port()) + "\nusername = " + Broker::kUser +
                "\npassword_file = " + file + "\n");
        if (!bridge->Start()) return nullptr;
        return bridge;
    }
};

TEST(BridgeLogin, UserAndPasswordFileAreAccepted) {
    LoginRun run;
    ASSERT_TRUE(run.broker.Start());
    ASSERT_TRUE(run.board.Plug());
    auto bridge = run.Start(Broker::kPassword);
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->WaitForLog("connected to the broker")) << bridge->Log();
    // The password never shows in the process's command line.
    std::ifstream cmdline("/proc/" + std::to_string(bridge->Pid()) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    EXPECT_EQ(args.find(Broker::kPassword), std::string::npos);
    EXPECT_EQ(bridge->Terminate(), 0);
}

TEST(BridgeLogin, ARefusedLoginIsReportedClearlyAndRetried) {
    LoginRun run;
    ASSERT_TRUE(run.broker.Start());
    ASSERT_TRUE(run.board.Plug());
    auto bridge = run.Start("wrong");
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->WaitForLog("refused the connection")) << bridge->Log();
    EXPECT_TRUE(bridge->WaitForLog("check username and password_file")) << bridge->Log();
    EXPECT_EQ(bridge->Log().find("connected to the broker"), std::string::npos);
    // It keeps serving the bus and tries again with backoff, so it ends cleanly on SIGTERM.
    EXPECT_TRUE(bridge->WaitForLog("trying again in 2 s")) << bridge->Log();
    EXPECT_EQ(bridge->Terminate(), 0);
    // One line for each refusal: nothing that contradicts it ("cannot reach").
    const std::string log = bridge->Log();
    EXPECT_EQ(log.find("cannot reach"), std::string::npos) << log;
    EXPECT_NE(log.find("refused the connection: Not authorized (check username and "
                       "password_file); trying again in 1 s"),
              std::string::npos)
        << log;
}

}  // namespace
