// The port claim on Windows: a port whose claim another program holds is
// refused, and the refusal says so rather than blaming the port.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "link/os/serial_os.h"
#include "port_check.h"

namespace tq {
namespace {

// COM241: a number no device stands behind in the test prefix.
constexpr int kIndex = 240;

class HeldClaim {
  public:
    explicit HeldClaim(bool locked) {
        const std::string event =
            "tqcardreader-claim-test-" + std::to_string(GetCurrentProcessId());
        ready_ = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE readEnd = nullptr;
        CreatePipe(&readEnd, &input_, &inherit, 0);
        SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        char self[MAX_PATH];
        GetModuleFileNameA(nullptr, self, sizeof self);
        std::string holder(self);
        holder = holder.substr(0, holder.find_last_of("\\/") + 1) + "claim_holder.exe";
        std::string command = "\"" + holder + "\" Local\\tqcardreader-COM" +
                              std::to_string(kIndex + 1) + " " + event + (locked ? " locked" : "");
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = readEnd;
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        started_ = CreateProcessA(holder.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                  nullptr, nullptr, &startup, &process_) != 0;
        CloseHandle(readEnd);
        if (started_) {
            CloseHandle(process_.hThread);
            ready = WaitForSingleObject(ready_, 30000) == WAIT_OBJECT_0;
        }
    }
    ~HeldClaim() { Release(); }
    HeldClaim(const HeldClaim&) = delete;
    HeldClaim& operator=(const HeldClaim&) = delete;

    // Ends the holder (its input closes) and waits for it to be gone.
    bool Release() {
        if (input_ != nullptr) {
            CloseHandle(input_);
            input_ = nullptr;
        }
        bool gone = true;
        if (started_) {
            gone = WaitForSingleObject(process_.hProcess, 30000) == WAIT_OBJECT_0;
            CloseHandle(process_.hProcess);
            started_ = false;
        }
        if (ready_ != nullptr) {
            CloseHandle(ready_);
            ready_ = nullptr;
        }
        return gone;
    }

    bool ready = false;

  private:
    HANDLE ready_ = nullptr;
    HANDLE input_ = nullptr;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

// A claim made with an open access list exists already; one whose access
// list lets no one open it is denied: both mean another program holds it.
class PortClaim : public ::testing::TestWithParam<bool> {};

TEST_P(PortClaim, AClaimAnotherProgramHoldsRefusesThePortAndSaysSo) {
    HeldClaim held(GetParam());
    ASSERT_TRUE(held.ready) << "claim_holder.exe did not signal that it holds the claim in 30 s";
    EXPECT_EQ(os::OpenSerial(kIndex, 115200), kNoPort);
    EXPECT_EQ(std::string(os::LastOpenFault()),
              "another program holds the port's claim (Local\\tqcardreader-COM241)");

    // The tool's diagnosis names the claim too, not the port.
    EXPECT_NE(tool::DiagnoseOpenFailure(kIndex + 1, 115200, 1)
                  .find("another program holds the port's claim (Local\\tqcardreader-COM241)"),
              std::string::npos)
        << tool::DiagnoseOpenFailure(kIndex + 1, 115200, 1);

    ASSERT_TRUE(held.Release()) << "claim_holder.exe did not end within 30 s of its input";
    // The claim is free again: now the missing device is what refuses.
    EXPECT_EQ(os::OpenSerial(kIndex, 115200), kNoPort);
    EXPECT_NE(std::string(os::LastOpenFault()).find("device cannot be opened"), std::string::npos)
        << os::LastOpenFault();
    EXPECT_EQ(tool::DiagnoseOpenFailure(kIndex + 1, 115200, 1).find("claim"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(OpenOrLocked, PortClaim, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Locked" : "Open"; });

}  // namespace
}  // namespace tq
