// tqcard in the field: the port listing over a made-up sysfs tree, the
// reason a failed open gives for each cause (as an ordinary user, the way a
// user meets them), the scan, ports named by path, waiting for a card and the
// backup, each against the simulator on a pty.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card/issuing.h"
#include "card/layout.h"
#include "commands.h"
#include "host_runner.h"
#include "port_name.h"
#include "program_run.h"
#include "tqsim/simulator.h"

namespace tq::tool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The waiting test expects this serial as the card number 0305419896, which is the same value
// padded with a zero to ten digits, so the two must change together.
constexpr std::uint32_t kSerial = 305419896;
// Serves as both user id and group id: the ownership changes and the drops of privilege below pass
// the same number for each.
constexpr uid_t kNobody = 65534;

// Asks for the effective user, which is what the kernel checks on chown and setuid. When it is
// false the test process is already the ordinary user, so the helpers below skip the ownership
// changes and drops of privilege.
bool IsRoot() {
    return geteuid() == 0;
}

// A file that is missing or cannot be read gives an empty string, not an error, so a lost output
// shows up as a failed comparison in the caller.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// bytes are written out before the next line can start a tool that reads them.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

sim::CardBytes IssuedCard() {
    sim::CardBytes card{};
    issuing::BlankCard(kSerial, card.data());
    // The two limits lie ten below and ten above the card's own serial, so the serial falls
    // between them. A refusal is recorded as a test failure, but the image is still returned to
    // the caller.
    EXPECT_TRUE(issuing::IssueCardImage(card.data(), kSerial - 10, kSerial + 10));
    card[16 * trailer::TypeAndPassword + kTrailerGeneralByte] = 'i';  // type 0
    return card;
}

// The outcome of one finished run. An exit code of -1 means that the tool did not exit by itself,
// for instance because a signal ended it, so it can match no exit code that a test expects.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    double seconds = 0;

    // Parses the first line of standard output and ignores the rest. With exceptions turned off,
    // text that is not JSON gives a discarded value instead of throwing out of the test.
    nlohmann::json Json() const {
        std::istringstream lines(out);
        std::string line;
        std::getline(lines, line);
        return nlohmann::json::parse(line, nullptr, false);
    }
};

std::string Explain(const ToolRun& run) {
    return "exit " + std::to_string(run.exitCode) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

// A pseudo-terminal whose slave side stands in for a serial device.
struct Pty {
    int master = -1;
    std::string slave;

    // The slave cannot be opened until the master has been granted and unlocked, so these calls
    // keep this order. The name from ptsname lives in a static buffer that a later call may
    // overwrite, which is why it is copied into a string at once; several tests make three of
    // these in a row.
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        slave = ptsname(master);
    }
    // Closing the master hangs up the slave, so the object must outlive each tool or holder that
    // uses its path.
    ~Pty() { close(master); }
    // A copy would close the same descriptor a second time, and by then its number could belong to
    // another file.
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
};

// A process of the ordinary user that holds a device open and locked, as the
// library does; ends with the object.
struct Holder {
    pid_t pid = -1;

    // The pipe is a handshake: the child writes one byte only once it has the lock, and the parent
    // reads that byte before it returns. After construction the device is therefore known to be
    // locked, and a tool started next cannot get in first.
    explicit Holder(const std::string& device) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        // Taken before the fork so that the child can compare it with getppid. A parent that died
        // before the death signal was set would send none, and the comparison catches that case.
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            // The group goes first, because once the user id is given up the process may no longer
            // change its group.
            if (IsRoot() && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
                _exit(1);
            }
            // A test that aborts runs no destructor: the holder must not
            // outlive it, holding ctest's pipe (set after the change of user,
            // which clears it).
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
                _exit(1);
            }
            // O_NOCTTY keeps the device from becoming the child's controlling terminal, and
            // O_NONBLOCK keeps the open from waiting for a carrier.
            const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            // LOCK_NB makes a device that is already locked fail at once. The child then exits
            // without writing its byte, and the parent reports that instead of hanging.
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
                _exit(1);
            }
            const char byte = 1;
            if (write(ready[1], &byte, 1) != 1) {
                _exit(1);
            }
            // The descriptor, and the lock with it, lasts as long as the process, so the child
            // only has to sleep here until the destructor kills it.
            pause();
            _exit(0);
        }
        // The parent must drop its own copy of the write end. Otherwise a child that exits early
        // would leave the pipe with a writer, and the read below would block for ever instead of
        // returning 0.
        close(ready[1]);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the holder could not lock " << device;
        close(ready[0]);
    }
    ~Holder() {
        // The wait after the kill does more than reap the child: when it returns the process is
        // gone with its descriptors, so the device is unlocked again.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
};

// Gives each test its own directory with a copy of the tool, and the means to run that tool as
// another user. Standard output and standard error go to files in the directory, so a test can
// read them after the process has ended.
class FieldTest : public ::testing::Test {
  protected:
    std::string dir;     // mode 0755: the ordinary user reaches the tool and the files
    std::string binDir;  // the tool and the library, copied where that user may run them

    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char pattern[] = "/tmp/tqcard-field-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // mkdtemp makes the directory with mode 0700, which would shut out the ordinary user when
        // the tests run as root.
        chmod(dir.c_str(), 0755);
        binDir = dir + "/bin";
        fs::create_directory(binDir);
        fs::copy_file(TQCARD_EXE, binDir + "/tqcard");
        // The copy takes the library's soname, since that is the name the dynamic loader searches
        // for in the directory given by LD_LIBRARY_PATH.
        fs::copy_file(TQCARD_LIBRARY, binDir + "/" + TQCARD_LIBRARY_SONAME);
        // The modes are set outright, so the umask of whoever runs the tests cannot take away the
        // other user's right to enter the directory or run the tool.
        for (const fs::path& p : {fs::path(binDir), fs::path(binDir) / "tqcard"}) {
            chmod(p.c_str(), 0755);
        }
    }
    void TearDown() override { fs::remove_all(dir); }

    // The tool started and not yet waited for.
    struct StartedTool {
        // The process id is good until FinishTqcard has reaped the process and set it back to -1.
        // Each started tool has to be passed there once, or it stays behind as a child.
        pid_t pid = -1;
        std::string program, out, err;
        Clock::time_point start;
    };

    // Runs the tool with `env` added to this process's environment; as the
    // ordinary user when `unprivileged` and this process is root.
    ToolRun Tqcard(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   bool unprivileged = false) {
        StartedTool started = StartTqcard(args, env, unprivileged);
        return FinishTqcard(started);
    }

    // Starts the tool as Tqcard does; FinishTqcard waits for it (with a deadline).
    StartedTool StartTqcard(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}, bool unprivileged = false) {
        // The counter gives each run its own output files, because runs can overlap: a tool left
        // waiting for a card keeps writing to its pair while later runs fill theirs.
        static int runs = 0;
        const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++runs);
        const std::string out = dir + "/stdout-" + tag, err = dir + "/stderr-" + tag;
        std::vector<std::string> argv = {binDir + "/tqcard"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envs;
        for (char** e = environ; *e != nullptr; ++e) {
            envs.emplace_back(*e);
        }
        envs.push_back("LD_LIBRARY_PATH=" + binDir);
        envs.insert(envs.end(), env.begin(), env.end());
        // These arrays point into the strings of argv and envs, so both vectors must be complete
        // by now; a later push_back could move the strings and leave the pointers dangling.
        // Building them before the fork also leaves the child little to do besides system calls.
        std::vector<char*> rawArgs, rawEnv;
        for (std::string& a : argv) {
            rawArgs.push_back(a.data());
        }
        // execve finds the end of each array by its null pointer, so both need one.
        rawArgs.push_back(nullptr);
        for (std::string& e : envs) {
            rawEnv.push_back(e.data());
        }
        rawEnv.push_back(nullptr);
        // When this process is not root there is nothing to drop: it already is the ordinary user,
        // and the flag has no effect.
        const bool drop = unprivileged && IsRoot();
        // Read before the fork, so the measured time includes starting the program. The tests that
        // set a lower limit on the time rely on the clock not starting late.
        const Clock::time_point start = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            // Opened before the change of user: the directory belongs to the test's user with mode
            // 0755, so the ordinary user could not create files in it. Descriptors that are
            // already open stay usable after the change. Reading from /dev/null gives the tool an
            // immediate end of input.
            const int fds[3] = {open("/dev/null", O_RDONLY),
                                open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                                open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
            for (int i = 0; i < 3; ++i) {
                dup2(fds[i], i);
            }
            // Supplementary groups go first, then the group, then the user, as each step needs the
            // privilege that the last one gives up. Without setgroups the child would keep root's
            // extra groups, and one of those could open a device the test means to deny.
            if (drop &&
                (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
                // The child leaves through _exit so that it does not flush output buffers copied
                // from the test program or run its exit handlers. The code 126 tells a failed
                // change of user from 127, a program that could not be started.
                _exit(126);
            }
            execve(rawArgs[0], rawArgs.data(), rawEnv.data());
            _exit(127);
        }
        return StartedTool{pid, argv[0], out, err, start};
    }

    // Waits for the tool up to a fixed number of seconds. One that overruns is killed, reaped and
    // recorded as a failure, and the run is still returned with what it had written, so the caller
    // can print it.
    ToolRun FinishTqcard(StartedTool& started) {
        ToolRun run;
        int status = 0;
        if (!tq::testing::WaitForExit(started.pid, tq::testing::kProgramSeconds, &status)) {
            kill(started.pid, SIGKILL);
            waitpid(started.pid, &status, 0);
            ADD_FAILURE() << started.program << " did not end within "
                          << tq::testing::kProgramSeconds << " s";
        }
        started.pid = -1;
        run.seconds = std::chrono::duration<double>(Clock::now() - started.start).count();
        // A tool that was killed has no exit status, so it gets -1, which differs from the codes 0
        // to 3 that the tests look for.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadFile(started.out);
        run.err = ReadFile(started.err);
        return run;
    }

    // Makes a device node the ordinary user may open.
    static void GiveToUser(const std::string& path) {
        // Only root may give a file away. Otherwise the pseudo-terminal already belongs to the
        // user running the tests, and setting the mode is enough.
        if (IsRoot()) {
            ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    }
    // Makes a device node the ordinary user may not open: on root's machine
    // it belongs to root and the dialout group, as serial ports do.
    static std::string TakeFromUser(const std::string& path) {
        // Mode 0 refuses the open even to the owner. No group would help here, so the empty string
        // tells callers to leave the advice about joining a group out of what they expect.
        if (!IsRoot()) {
            EXPECT_EQ(chmod(path.c_str(), 0), 0);
            return "";
        }
        const group* dialout = getgrnam("dialout");
        // A machine without a dialout group gets the number 20 instead. The id is copied out here
        // because the getgrgid call below may reuse the buffer that dialout points to.
        const gid_t gid = dialout != nullptr ? dialout->gr_gid : 20;
        EXPECT_EQ(chown(path.c_str(), 0, gid), 0);
        EXPECT_EQ(chmod(path.c_str(), 0660), 0);
        // The name is looked up again from the number, since on a machine without dialout the
        // group 20 may have another name or none. With none the result is the text "20".
        const group* g = getgrgid(gid);
        return g != nullptr ? g->gr_name : std::to_string(gid);
    }
};

// --- Naming the port --------------------------------------------------------------

TEST(PortName, NumbersComNamesAndPathsThroughTheirOwnMapping) {
    // A mapping inherited from the machine would be found or skipped by ResolvePort and shift the
    // numbers expected below, so all 256 variables are cleared first.
    for (unsigned n = 1; n <= 256; ++n) {
        unsetenv(("TQCARD_COM" + std::to_string(n)).c_str());
    }
    setenv("TQCARD_COM256", "/dev/ttyUSB3", 1);
    struct Case {
        const char* text;
        int number;  // 0: refused
        const char* device;
    };
    // The order matters, because resolving a path leaves a mapping behind. COM256 is taken
    // beforehand, so the first new path gets 255, the same path again finds 255, and the next new
    // path gets 254.
    const Case cases[] = {
        {"5", 5, ""},
        {"256", 256, ""},
        {"COM5", 5, ""},
        {"com12", 12, ""},
        {"/dev/ttyUSB3", 256, "/dev/ttyUSB3"},  // already mapped: that number
        {"/dev/serial/by-id/usb-x-port0", 255, "/dev/serial/by-id/usb-x-port0"},
        {"/dev/serial/by-id/usb-x-port0", 255, "/dev/serial/by-id/usb-x-port0"},  // again
        {"./ttyFAKE", 254, "./ttyFAKE"},
        {"0", 0, ""},
        {"257", 0, ""},
        {"COM", 0, ""},
        {"COM0", 0, ""},
        {"COMX", 0, ""},
        {"ttyUSB0", 0, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        std::string error;
        const std::optional<PortChoice> choice = ResolvePort(c.text, error);
        // Zero in the table means that the text must be refused with a message, and the checks on
        // number and device do not apply.
        if (c.number == 0) {
            EXPECT_FALSE(choice) << c.text;
            EXPECT_NE(error.find("names no port"), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(choice) << c.text << ": " << error;
        EXPECT_EQ(choice->number, static_cast<unsigned>(c.number)) << c.text;
        EXPECT_EQ(choice->device, c.device) << c.text;
        // Bare numbers and COM names leave the device empty in the table, as they create no
        // mapping; only paths have a variable to look up.
        if (c.device[0] != '\0') {
            // The library reaches the path through the mapping.
            EXPECT_STREQ(std::getenv(("TQCARD_COM" + std::to_string(c.number)).c_str()), c.device);
        }
    }
    // The command line takes the same forms; a session keeps its port.
    GlobalOptions defaults;
    // The mapping of this path to 256 is still in the environment from above, which is why the
    // parsed port is 256. The last argument is false for a command line and true for a line typed
    // within a session.
    const ParseResult byPath =
        ParseCommand({"--port", "/dev/ttyUSB3", "card-number"}, defaults, false);
    ASSERT_EQ(byPath.outcome, ParseOutcome::Run) << byPath.text;
    EXPECT_EQ(byPath.command.options.connection.port, 256u);
    EXPECT_EQ(PortLabel(byPath.command.options.connection), "/dev/ttyUSB3");
    // Within a session the port may be named again if it comes to the one in use: the path
    // resolves to 256, which the options already hold. COM2 below is another port and is refused
    // with exit code 2.
    const ParseResult same =
        ParseCommand({"--port", "/dev/ttyUSB3", "wait"}, byPath.command.options, true);
    EXPECT_EQ(same.outcome, ParseOutcome::Run) << same.text;
    const ParseResult other =
        ParseCommand({"--port", "COM2", "wait"}, byPath.command.options, true);
    EXPECT_EQ(other.exitCode, 2);
    const ParseResult bad = ParseCommand({"--port", "COM0", "ports"}, defaults, false);
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.text.find("names no port"), std::string::npos) << bad.text;
    // Clears the mappings for 254, 255 and 256 made here, with a few to spare. Tools started by
    // later tests in the same process get a copy of this environment and would otherwise inherit
    // them.
    for (unsigned n = 250; n <= 256; ++n) {
        unsetenv(("TQCARD_COM" + std::to_string(n)).c_str());
    }
}

// --- tqcard ports over a made-up sysfs ---------------------------------------

class PortsTest : public FieldTest {
  protected:
    std::string sys, dev;

    // Takes the target first and the place of the link second. A relative target is resolved from
    // the link's own directory, and it need not exist yet: the udev names below point at
    // ../../ttyUSB0 before a test has made that entry.
    void Link(const std::string& target, const std::string& at) {
        fs::create_directories(fs::path(at).parent_path());
        fs::create_symlink(target, at);
    }
    // The newline is added because sysfs ends its attribute values with one, so the tool has to
    // strip it to report 1a86 as the vendor.
    void Attr(const std::string& path, const std::string& value) {
        fs::create_directories(fs::path(path).parent_path());
        WriteFile(path, value + "\n");
    }
    // A tty in sysfs: the class entry, its device and the driver bound to it.
    void Tty(const std::string& name, const std::string& deviceDir, const std::string& driver) {
        // For ttyS0 this is devices/platform/serial8250.0/tty/ttyS0. The directory and the
        // driver's directory are made before any link, so that fs::relative works on paths that
        // exist.
        const std::string node = deviceDir + "/tty/" + name;
        fs::create_directories(sys + "/" + node);
        fs::create_directories(sys + "/bus/drivers/" + driver);
        // The class entry lies in class/tty, two levels below the root of the tree, so ../../
        // leads back to that root.
        Link("../../" + node, sys + "/class/tty/" + name);
        // The node is two levels below its device, so this link comes out as ../.. and leads from
        // the tty up to the hardware it belongs to.
        Link(fs::relative(sys + "/" + deviceDir, sys + "/" + node).string(),
             sys + "/" + node + "/device");
        // For devices/platform/serial8250.0 this becomes ../../../bus/drivers/serial8250. The last
        // part of the target carries the driver's name, which the listing is expected to show.
        Link(fs::relative(sys + "/bus/drivers/" + driver, sys + "/" + deviceDir).string(),
             sys + "/" + deviceDir + "/driver");
    }

    void SetUp() override {
        // Must run first, because the base class creates the directory under which both made-up
        // roots are placed.
        FieldTest::SetUp();
        sys = dir + "/sys";
        dev = dir + "/dev";
        fs::create_directories(sys + "/class/tty");
        fs::create_directories(dev);
        // A USB adapter with udev names, a USB modem-class device, a UART,
        // a port name without a UART and a console (no device).
        const std::string usb = "devices/pci0000:00/usb1/1-1";
        // The USB attributes sit on the device 1-1, while the tty hangs two levels further down,
        // in 1-1:1.0/ttyUSB0. For ttyACM0 the distance is a single level, so the tool has to climb
        // by more than one fixed step to find them.
        Attr(sys + "/" + usb + "/idVendor", "1a86");
        Attr(sys + "/" + usb + "/idProduct", "7523");
        Attr(sys + "/" + usb + "/manufacturer", "QinHeng Electronics");
        Attr(sys + "/" + usb + "/product", "USB Serial");
        Attr(sys + "/" + usb + "/serial", "A1B2C3");
        Tty("ttyUSB0", usb + "/1-1:1.0/ttyUSB0", "ch341-uart");
        const std::string acm = "devices/pci0000:00/usb1/1-2";
        Attr(sys + "/" + acm + "/idVendor", "2341");
        Attr(sys + "/" + acm + "/idProduct", "0043");
        Tty("ttyACM0", acm + "/1-2:1.0", "cdc_acm");
        Tty("ttyS0", "devices/platform/serial8250.0", "serial8250");
        // Written through the class link, so it has to follow the Tty call. Before it, creating
        // the parent directories would make a real directory at class/tty/ttyS0, and the link
        // could no longer be placed there.
        Attr(sys + "/class/tty/ttyS0/type", "4");
        Tty("ttyS1", "devices/platform/serial8250.1", "serial8250");
        Attr(sys + "/class/tty/ttyS1/type", "0");
        fs::create_directories(sys + "/devices/virtual/tty/tty0");
        Link("../../devices/virtual/tty/tty0", sys + "/class/tty/tty0");
        Link("../../ttyUSB0", dev + "/serial/by-id/usb-QinHeng_USB_Serial_A1B2C3-if00-port0");
        Link("../../ttyUSB0", dev + "/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
    }
};

TEST_F(PortsTest, FieldsAndJsonOfAMadeUpMachine) {
    Pty usb, acm, uart;
    GiveToUser(usb.slave);
    const std::string group = TakeFromUser(acm.slave);
    GiveToUser(uart.slave);
    // The names in the made-up device directory lead to real pseudo-terminals, so the tool can
    // open, lock and query them like serial devices while it sees the names of the fake machine.
    Link(usb.slave, dev + "/ttyUSB0");
    Link(acm.slave, dev + "/ttyACM0");
    Link(uart.slave, dev + "/ttyS0");
    // Created after the device was given to the ordinary user, since the holder opens it as that
    // user. Being declared after the pseudo-terminals, it is also destroyed before them.
    Holder holder(uart.slave);
    const std::vector<std::string> env = {"TQCARD_SYSFS_ROOT=" + sys, "TQCARD_DEV_ROOT=" + dev,
                                          "TQCARD_COM3=" + dev + "/ttyUSB0"};

    // Run as the ordinary user, because root may open a device whatever its mode and ttyACM0 would
    // then not be denied. The extra path /dev/null has to appear as an entry of its own, marked as
    // coming from an argument.
    const ToolRun run = Tqcard({"ports", "--json", "/dev/null"}, env, true);
    ASSERT_EQ(run.exitCode, 0) << Explain(run);
    const nlohmann::json doc = run.Json();
    std::map<std::string, nlohmann::json> byName;
    for (const nlohmann::json& port : doc["ports"]) {
        byName[port["name"]] = port;
    }
    // The four are ttyUSB0, ttyACM0, ttyS0 and the null device from the command line. The map is
    // keyed by name, so the checks below do not depend on the order of the listing.
    ASSERT_EQ(byName.size(), 4u) << doc.dump(2);  // ttyS1 (no UART) and tty0 are left out

    const nlohmann::json& a = byName["ttyUSB0"];
    EXPECT_EQ(a["device"], dev + "/ttyUSB0");
    EXPECT_EQ(a["by_id"], nlohmann::json::array(
                              {dev + "/serial/by-id/usb-QinHeng_USB_Serial_A1B2C3-if00-port0"}));
    EXPECT_EQ(a["by_path"].size(), 1u);
    EXPECT_EQ(a["usb"], (nlohmann::json{{"vendor_id", "1a86"},
                                        {"product_id", "7523"},
                                        {"manufacturer", "QinHeng Electronics"},
                                        {"product", "USB Serial"},
                                        {"serial", "A1B2C3"}}));
    EXPECT_EQ(a["driver"], "ch341-uart");
    EXPECT_EQ(a["com"], 3);
    EXPECT_EQ(a["com_source"], "TQCARD_COM3");
    EXPECT_EQ(a["state"], "available");
    EXPECT_EQ(a["may_open"], true);
    EXPECT_EQ(a["in_use"], false);

    const nlohmann::json& b = byName["ttyACM0"];
    EXPECT_EQ(b["driver"], "cdc_acm");
    EXPECT_EQ(b["usb"]["vendor_id"], "2341");
    // The made-up device has no serial attribute, and a missing attribute is shown as an empty
    // string. That differs from ttyS0, which is no USB device and has null for the whole usb
    // entry.
    EXPECT_EQ(b["usb"]["serial"], "");
    EXPECT_EQ(b["com"], nullptr);
    EXPECT_EQ(b["state"], "permission-denied");
    EXPECT_EQ(b["may_open"], false);
    if (!group.empty()) {
        EXPECT_EQ(b["group"], group);
    }

    const nlohmann::json& c = byName["ttyS0"];
    EXPECT_EQ(c["driver"], "serial8250");
    EXPECT_EQ(c["usb"], nullptr);
    EXPECT_EQ(c["com"], 1);
    EXPECT_EQ(c["com_source"], "default");
    EXPECT_EQ(c["state"], "in-use");
    EXPECT_EQ(c["in_use"], true);
    ASSERT_EQ(c["holders"].size(), 1u) << c.dump();
    EXPECT_EQ(c["holders"][0]["pid"], holder.pid);

    const nlohmann::json& d = byName["null"];
    EXPECT_EQ(d["source"], "argument");
    EXPECT_EQ(d["state"], "not-terminal");

    // The readable form says the same, one port a line with details below.
    const ToolRun text = Tqcard({"ports"}, env, true);
    ASSERT_EQ(text.exitCode, 0) << Explain(text);
    for (const std::string& expected :
         {dev + "/ttyUSB0  COM3 (TQCARD_COM3)  available",
          std::string("    by-id    ") + dev +
              "/serial/by-id/usb-QinHeng_USB_Serial_A1B2C3-if00-port0",
          std::string("    usb      1a86:7523  QinHeng Electronics  USB Serial  serial A1B2C3"),
          dev + "/ttyS0  COM1 (by default)  in use by process " + std::to_string(holder.pid),
          dev + "/ttyACM0  no COM number (use --port " + dev + "/ttyACM0)  permission denied"}) {
        EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
    }
    if (!group.empty()) {
        EXPECT_NE(text.out.find("permission denied (join group " + group + ": sudo usermod -aG " +
                                group + " $USER, then log in again)"),
                  std::string::npos)
            << text.out;
    }
}

// --- Why an open failed ----------------------------------------------------------

TEST_F(FieldTest, EachCauseOfAFailedOpenHasItsOwnReason) {
    Pty denied, held, silent;
    const std::string group = TakeFromUser(denied.slave);
    GiveToUser(held.slave);
    GiveToUser(silent.slave);
    Holder holder(held.slave);
    const std::string file = dir + "/card.bin";
    WriteFile(file, std::string(1024, '\0'));
    // Readable by everyone, so the ordinary user gets as far as finding that it is no terminal,
    // instead of being refused for lack of permission.
    chmod(file.c_str(), 0644);

    struct Case {
        std::string port;
        std::string reason;
    };
    // Each reason is matched as a piece of the message and stops where the text starts to depend
    // on the machine, such as the name of the holding process. The last case has a terminal with
    // nobody behind it: the open works, the probe gets no answer, and the status is 2 instead of
    // 1.
    const std::vector<Case> cases = {
        {dir + "/ttyUSB7", dir + "/ttyUSB7 at 115200 baud: no such device; status 1: "},
        {"/dev/null", "/dev/null at 115200 baud: not a terminal, so not a serial port; status 1"},
        {file, file + " at 115200 baud: not a terminal, so not a serial port; status 1"},
        {denied.slave, denied.slave + " at 115200 baud: permission denied" +
                           (group.empty() ? std::string()
                                          : " (join group " + group + ": sudo usermod -aG " +
                                                group + " $USER, then log in again)") +
                           "; status 1"},
        {held.slave,
         held.slave + " at 115200 baud: in use by process " + std::to_string(holder.pid) + " ("},
        {silent.slave, silent.slave +
                           " at 115200 baud: opened, but no reader answered the probe at 115200 "
                           "baud: check the baud rate, the cable and the reader's power; status "
                           "2: "},
    };
    for (const Case& c : cases) {
        const ToolRun run = Tqcard({"--port", c.port, "card-number"}, {}, true);
        EXPECT_EQ(run.exitCode, 1) << Explain(run);
        EXPECT_NE(run.err.find("tqcard card-number: failed: cannot open the reader on " + c.reason),
                  std::string::npos)
            << c.port << "\n"
            << Explain(run);
        // Exactly one newline means that the whole explanation fits on one line and no second
        // message follows it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }

    // The default port is named as such, with the way out.
    const ToolRun run = Tqcard({"card-number"}, {"TQCARD_COM1=" + dir + "/none"}, true);
    EXPECT_NE(run.err.find("cannot open the reader on COM1 (" + dir +
                           "/none) at 115200 baud: no such device (COM1 is the default: give "
                           "--port or set TQCARD_PORT; tqcard ports lists them)"),
              std::string::npos)
        << Explain(run);
}

// --- Against the simulator ---------------------------------------------------------

sim::Options SimOptions(std::uint32_t baud = 0, std::uint8_t station = 1, bool strict = false) {
    // A rate of 0 turns off the pacing of the simulated line. With strict set, the simulator
    // answers only at its own rate; without it a tool may use any rate, as the tests here mostly
    // do at the default.
    sim::Options options;
    options.baud = baud;
    options.station = station;
    options.strictBaud = strict;
    return options;
}

class SimFieldTest : public FieldTest {
  protected:
    sim::Simulator sim{SimOptions()};

    void SetUp() override {
        FieldTest::SetUp();
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        // The slave's path exists only once the simulator has started, so the change of ownership
        // has to follow Start.
        GiveToUser(sim.SlavePath());
        sim.InsertCard(IssuedCard());
    }
    void TearDown() override {
        sim.Stop();
        FieldTest::TearDown();
    }
};

TEST_F(SimFieldTest, TheLibraryHoldingThePortIsNamed) {
    // A tool waiting for a card holds the port; a second one is told who.
    sim.RemoveCard();
    StartedTool waiter =
        StartTqcard({"--port", sim.SlavePath(), "wait", "--timeout", "8"}, {}, true);
    bool named = false;
    ToolRun run;
    // The waiting tool needs a moment to take the port, so early attempts may find it free, and
    // the loop tries again until the message names the holder. The pauses add up to 6 seconds at
    // most, against the 8 seconds for which the other tool waits.
    for (int i = 0; i < 40 && !named; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        run = Tqcard({"--port", sim.SlavePath(), "card-number"}, {}, true);
        named = run.err.find("in use by process") != std::string::npos &&
                run.err.find("(tqcard)") != std::string::npos;
    }
    EXPECT_TRUE(named) << Explain(run);
    // Putting the card back lets the waiting tool finish with success instead of running into its
    // time limit.
    sim.ReinsertCard();
    const ToolRun waited = FinishTqcard(waiter);
    EXPECT_EQ(waited.exitCode, 0) << Explain(waited);
}

TEST_F(SimFieldTest, APathServesEveryReaderCommandAsItsComNumberDoes) {
    const std::vector<std::vector<std::string>> commands = {
        {"open"},        {"beep", "0"},    {"read"},
        {"card-number"}, {"trailer-type"}, {"person", "get"},
        {"info"},        {"write"},        {"wait", "--timeout", "0"},
    };
    // Passed only to the runs that use COM5. The runs by path get no mapping from the test and
    // must make their own.
    const std::vector<std::string> mapped = {"TQCARD_COM5=" + sim.SlavePath()};
    for (const std::vector<std::string>& command : commands) {
        std::vector<std::string> byPath = {"--port", sim.SlavePath(), "--json"};
        std::vector<std::string> byNumber = {"--port", "COM5", "--json"};
        byPath.insert(byPath.end(), command.begin(), command.end());
        byNumber.insert(byNumber.end(), command.begin(), command.end());
        sim.ClearLog();
        const ToolRun a = Tqcard(byPath);
        // Read before the log is cleared for the second run, so it counts the requests of the run
        // by path alone.
        const std::size_t requests = sim.Log().size();
        sim.ClearLog();
        const ToolRun b = Tqcard(byNumber, mapped);
        nlohmann::json ja = a.Json(), jb = b.Json();
        // The time waited differs from run to run and would spoil the comparison. For commands
        // that do not report it, erasing the key does nothing.
        ja.erase("waited_ms");
        jb.erase("waited_ms");
        EXPECT_EQ(a.exitCode, b.exitCode) << command[0] << "\n" << Explain(a) << Explain(b);
        EXPECT_EQ(ja, jb) << command[0];
        // Two runs that fail in the same way before reaching the reader would compare as equal, so
        // this makes sure the command did talk to it.
        EXPECT_GT(requests, 0u) << command[0] << " reached no reader";
    }
}

TEST_F(SimFieldTest, WaitForACardAndForItsRemoval) {
    sim.RemoveCard();
    std::thread placer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sim.ReinsertCard();
    });
    const ToolRun placed = Tqcard({"--port", sim.SlavePath(), "--json", "wait", "--timeout", "20"});
    // Joined before the first ASSERT, because a failed one returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    placer.join();
    ASSERT_EQ(placed.exitCode, 0) << Explain(placed);
    EXPECT_EQ(placed.Json()["event"], "placed");
    EXPECT_EQ(placed.Json()["card_number"], "0305419896");
    // The card arrives after 1.5 seconds, so a shorter run would mean that the tool reported a
    // card that was not there.
    EXPECT_GE(placed.seconds, 1.5);

    std::thread taker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sim.RemoveCard();
    });
    const ToolRun removed =
        Tqcard({"--port", sim.SlavePath(), "--json", "wait", "--removed", "--timeout", "20"});
    taker.join();
    ASSERT_EQ(removed.exitCode, 0) << Explain(removed);
    EXPECT_EQ(removed.Json()["event"], "removed");
    EXPECT_GE(removed.seconds, 1.5);

    // No card in time: exit 3, said plainly.
    const ToolRun late = Tqcard({"--port", sim.SlavePath(), "wait", "--timeout", "1"});
    // The code 3 keeps running out of time apart from 1, a failure at the reader, and 2, an
    // argument that was refused.
    EXPECT_EQ(late.exitCode, 3) << Explain(late);
    EXPECT_NE(late.out.find("timed out: after 1.0 s: no card was placed on the reader"),
              std::string::npos)
        << Explain(late);

    // A reader that stops answering is not mistaken for an empty one.
    ASSERT_TRUE(sim.AddFault("E7:noanswer"));
    ASSERT_TRUE(sim.AddFault("E3:noanswer"));
    // The reader is still empty from the step before, so the tool could take silence for a missing
    // card and wait out its 10 seconds with exit code 3. Ending with 1 in under 8 seconds shows
    // that it noticed the silence itself.
    const ToolRun gone = Tqcard({"--port", sim.SlavePath(), "wait", "--timeout", "10"});
    EXPECT_EQ(gone.exitCode, 1) << Explain(gone);
    EXPECT_NE(gone.err.find("the reader stopped answering while waiting"), std::string::npos)
        << Explain(gone);
    EXPECT_LT(gone.seconds, 8);
}

TEST_F(SimFieldTest, BackupSavesTheRawCardIntoANewFileOnly) {
    const std::string path = dir + "/backup.bin";
    const ToolRun run = Tqcard({"--port", sim.SlavePath(), "backup", path});
    ASSERT_EQ(run.exitCode, 0) << Explain(run);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string saved = ReadFile(path);
    // The image is 16 sectors of 4 blocks with 16 bytes each, which makes 1024.
    ASSERT_EQ(saved.size(), 1024u);
    // The card as the reader gives it: key A of every trailer reads as zeros.
    sim::CardBytes expected = *sim.Card();
    // The trailer is the last block of its sector, 48 bytes in, and key A is its first 6 bytes.
    // Sector 0 is cleared from byte 48 and sector 15 from byte 1008.
    for (int sector = 0; sector < 16; ++sector) {
        std::memset(&expected[64 * sector + 48], 0, 6);
    }
    EXPECT_EQ(saved, std::string(expected.begin(), expected.end()));

    // It serves the card-file commands and the simulator, and its dump reads
    // as a backup, not as a card with foreign keys.
    const ToolRun dump = Tqcard({"dump", path});
    EXPECT_EQ(dump.exitCode, 0) << Explain(dump);
    EXPECT_EQ(dump.out.find("key A is not the deployment's"), std::string::npos) << dump.out;
    EXPECT_EQ(dump.out.find("differ from the library's layout"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("as a reader returns it (a backup)"), std::string::npos) << dump.out;
    // A key A that was read and is wrong is still told.
    std::string foreign = saved;
    // Block 7 is the trailer of sector 1, so byte 112 is the first byte of its key A. One nonzero
    // byte makes that key count as read and wrong, while the other 15 trailers still hold zeros,
    // hence the count checked below.
    foreign[16 * 7] = 0x5A;
    WriteFile(dir + "/foreign.bin", foreign);
    const ToolRun foreignDump = Tqcard({"dump", dir + "/foreign.bin"});
    EXPECT_NE(foreignDump.out.find("key A is not the deployment's"), std::string::npos)
        << foreignDump.out;
    EXPECT_NE(foreignDump.out.find("zeros in 15 trailers"), std::string::npos) << foreignDump.out;
    const ToolRun info = Tqcard({"--port", sim.SlavePath(), "info", "--dump", path});
    EXPECT_EQ(info.exitCode, 0) << Explain(info);
    EXPECT_NE(info.out.find("(from " + path + ")"), std::string::npos) << info.out;
    sim::Simulator other(SimOptions());
    std::string error;
    EXPECT_TRUE(other.LoadCard(path, &error)) << error;

    // A name ending in .eml or .json gets that text form, holding the same card.
    for (const char* name : {"/backup.eml", "/backup.json"}) {
        const std::string textPath = dir + name;
        const ToolRun text = Tqcard({"--port", sim.SlavePath(), "backup", textPath});
        ASSERT_EQ(text.exitCode, 0) << Explain(text);
        // The text form must differ from the raw bytes, or a backup that ignored the ending of the
        // name would pass the round trip below as well.
        EXPECT_NE(ReadFile(textPath), saved);
        // The added .bin makes the conversion write raw bytes again, which can then be compared
        // directly with the first backup.
        const std::string copy = dir + name + ".bin";
        const ToolRun converted = Tqcard({"dump", textPath, "--out", copy});
        ASSERT_EQ(converted.exitCode, 0) << Explain(converted);
        // It says where the copy went, and does not print the map as well.
        EXPECT_NE(converted.err.find("card saved to " + copy), std::string::npos)
            << Explain(converted);
        EXPECT_EQ(converted.out.find("manufacturer"), std::string::npos) << Explain(converted);
        EXPECT_EQ(ReadFile(copy), saved) << name;
    }

    // An existing file is never replaced, and nothing reaches the reader.
    sim.ClearLog();
    // The refusal has to come before the port is used: the log stays empty, the code is 2, and the
    // old file keeps its bytes.
    const ToolRun again = Tqcard({"--port", sim.SlavePath(), "backup", path});
    EXPECT_EQ(again.exitCode, 2) << Explain(again);
    EXPECT_NE(again.err.find("exists: a backup never replaces a file"), std::string::npos);
    EXPECT_TRUE(sim.Log().empty());
    EXPECT_EQ(ReadFile(path), saved);
    // Nor is the card read for a name that cannot be created.
    for (const std::string& target : {dir + "/no/such/folder/x.bin", path + "/x.bin"}) {
        // One target lies in a folder that does not exist, the other treats the backup file as a
        // folder. The log is not cleared between them, so it must stay empty through both.
        const ToolRun refused = Tqcard({"--port", sim.SlavePath(), "backup", target});
        EXPECT_EQ(refused.exitCode, 2) << target << "\n" << Explain(refused);
        EXPECT_NE(refused.err.find("cannot create " + target), std::string::npos)
            << Explain(refused);
        EXPECT_TRUE(sim.Log().empty()) << target;
    }

    // No card: no file.
    sim.RemoveCard();
    const ToolRun empty = Tqcard({"--port", sim.SlavePath(), "backup", dir + "/none.bin"});
    EXPECT_EQ(empty.exitCode, 1) << Explain(empty);
    EXPECT_NE(empty.err.find("no card on the reader"), std::string::npos) << Explain(empty);
    // A failed backup must not leave even an empty file, which would block the next attempt under
    // the same name.
    EXPECT_FALSE(fs::exists(dir + "/none.bin"));
}

TEST_F(FieldTest, ScanFindsReadersAtTheirRateAndStationAndSkipsAPortInUse) {
    // Both simulators are strict, so each can be found at just one rate: the first at 19200 as
    // station 1, the second at 57600 as station 7. The second needs --all-stations, as the plain
    // scan asks station 1 alone.
    sim::Simulator slow(SimOptions(19200, 1, true));
    sim::Simulator other(SimOptions(57600, 7, true));
    std::string error;
    ASSERT_TRUE(slow.Start(&error)) << error;
    ASSERT_TRUE(other.Start(&error)) << error;
    Pty held;
    GiveToUser(held.slave);
    Holder holder(held.slave);

    const ToolRun run = Tqcard(
        {"scan", slow.SlavePath(), other.SlavePath(), held.slave, "--all-stations", "--json"});
    ASSERT_EQ(run.exitCode, 0) << Explain(run);
    EXPECT_NE(run.err.find("tqcard scan: writing probe frames (command E0, no beep) to 3 port(s) "
                           "at 9600, 19200, 38400, 57600, 115200 baud"),
              std::string::npos)
        << run.err;
    const nlohmann::json doc = run.Json();
    ASSERT_EQ(doc["ports"].size(), 3u) << doc.dump(2);
    // Counts the ports where a reader answered. The port in use is listed as skipped and not
    // counted, which is why three entries give a count of 2.
    EXPECT_EQ(doc["found"], 2);
    const nlohmann::json& a = doc["ports"][0];
    EXPECT_EQ(a["found"], true) << a.dump();
    EXPECT_EQ(a["baud"], 19200);
    EXPECT_EQ(a["stations"], nlohmann::json::array({1}));
    EXPECT_EQ(a["usable"], true);
    // Only 19200 answers: that is the rate to give.
    EXPECT_EQ(a.value("answers_at_default", true), false) << a.dump();
    // The fallback values are wrong on purpose: a missing key reads as 0 here and as true in the
    // check above, so leaving either key out fails the test.
    EXPECT_EQ(a.value("recommended_baud", 0), 19200) << a.dump();
    const nlohmann::json& b = doc["ports"][1];
    EXPECT_EQ(b["found"], true);
    EXPECT_EQ(b["baud"], 57600);
    EXPECT_EQ(b["stations"], nlohmann::json::array({7}));
    // The reader is found, but it answers as station 7 and not as station 1, so the scan reports
    // it without calling it usable.
    EXPECT_EQ(b["usable"], false);
    const nlohmann::json& c = doc["ports"][2];
    EXPECT_EQ(c["skipped"], true);
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the reason begins with the text. What follows the bracket depends on the system and is left
    // open.
    EXPECT_EQ(c["reason"].get<std::string>().rfind(
                  "in use by process " + std::to_string(holder.pid) + " (", 0),
              0u)
        << c.dump();
    // The probe makes no beep.
    EXPECT_EQ(slow.GetCounters().requests[0xE5], 0u);
    EXPECT_EQ(other.GetCounters().requests[0xE5], 0u);

    // A module that answers at any rate is found at the first one tried, and
    // the default serves it: no --baud is recommended for it.
    sim::Simulator any(SimOptions(0, 1, false));
    ASSERT_TRUE(any.Start(&error)) << error;
    const ToolRun anyRate = Tqcard({"scan", any.SlavePath()});
    EXPECT_EQ(anyRate.exitCode, 0) << Explain(anyRate);
    EXPECT_NE(anyRate.out.find("reader found at 9600 baud, station 1 (use --port " +
                               any.SlavePath() + "; it answers at the default 115200 baud too"),
              std::string::npos)
        << Explain(anyRate);
    EXPECT_EQ(anyRate.out.find("--baud 9600"), std::string::npos) << Explain(anyRate);
    const ToolRun strict = Tqcard({"scan", slow.SlavePath()});
    // The rate 9600 gets no answer and 19200 does, so the text names these two and the scan goes
    // no further.
    EXPECT_NE(strict.out.find("(use --port " + slow.SlavePath() +
                              " --baud 19200: the first rate of 9600, 19200"),
              std::string::npos)
        << Explain(strict);
    any.Stop();

    // Station 1 alone at a rate that does not answer costs well under a second.
    const ToolRun quick = Tqcard({"scan", other.SlavePath(), "--bauds", "9600,19200"});
    // This reader would answer only at 57600 and as station 7, so neither rate given here can
    // reach it. A scan that finds nothing exits with 1.
    EXPECT_EQ(quick.exitCode, 1) << Explain(quick);
    EXPECT_NE(quick.out.find("no reader answered at 9600, 19200 baud (station 1"),
              std::string::npos)
        << Explain(quick);
    EXPECT_LT(quick.seconds, 2.0);
    other.Stop();
    slow.Stop();
}

// --- tqcard.exe under Wine --------------------------------------------------------

// The Windows build of the tool on the DLL, with the simulator as a COM port
// of the Wine prefix: the port listing, the scan, a port named COM<N>, the
// backup and the trace.
TEST_F(FieldTest, TheWindowsToolFindsUsesAndTracesItsComPort) {
    const char* build = std::getenv("TQ_WINDOWS_BUILD");
    if (build == nullptr) {
        GTEST_SKIP() << "TQ_WINDOWS_BUILD does not name a mingw32 build tree";
    }
    const char* prefixVariable = std::getenv("TQ_WINEPREFIX");
    const std::string prefix = prefixVariable != nullptr
                                   ? prefixVariable
                                   : "/tmp/tqcardreader-wine-" + std::to_string(getuid());
    // Created on first use by the runner; the link must go into a booted prefix.
    std::system((std::string(TQ_WINE_RUNNER) + " cmd /c exit >/dev/null 2>&1").c_str());
    // Declared before the simulator, so it is destroyed after it and the number stays claimed for
    // as long as the simulator uses the port.
    const tq::testing::ComClaim claim;  // a port of its own in the shared Wine prefix
    const unsigned port = claim.number();
    const std::string com = "COM" + std::to_string(port);
    sim::Options options = SimOptions();
    // Wine takes a link named com<N> in this folder as the serial port COM<N>, so the simulator
    // places its link there and the Windows tool finds it under that name.
    options.linkPath = prefix + "/dosdevices/com" + std::to_string(port);
    sim::Simulator simulator(options);
    std::string error;
    ASSERT_TRUE(simulator.Start(&error)) << error;
    simulator.InsertCard(IssuedCard());
    // Wine shows the root of the file system as drive Z, so /tmp/x becomes Z:\tmp\x. Callers put
    // the result in single quotes, because the shell would otherwise eat the backslashes.
    auto windowsPath = [](std::string path) {
        for (char& c : path) {
            c = c == '/' ? '\\' : c;
        }
        return "Z:" + path;
    };
    // Runs one command through the shell and returns its exit code with standard output and
    // standard error together. Each call overwrites the same file, so the text is read before
    // returning. The prefix is passed on to the runner so that it uses the one holding the link.
    auto tool = [&](const std::string& args) {
        const std::string out = dir + "/wine.out";
        const std::string command = "TQ_WINEPREFIX='" + prefix + "' " + TQ_WINE_RUNNER + " " +
                                    build + "/tools/tqcard/tqcard.exe " + args + " > " + out +
                                    " 2>&1";
        const int status = std::system(command.c_str());
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out));
    };

    const auto ports = tool("ports --json " + com);
    ASSERT_EQ(ports.first, 0) << ports.second;
    // Both output streams are in this text, so any message beside the JSON makes it unparsable and
    // the port is then not found as listed.
    const nlohmann::json doc = nlohmann::json::parse(ports.second, nullptr, false);
    bool listed = false;
    for (const nlohmann::json& entry : doc["ports"]) {
        if (entry["name"] == com) {
            listed = true;
            // Without C++ escapes this is \\.\COM<N>, the device form that Windows needs for
            // numbers above 9, and the claimed number may be one of those.
            EXPECT_EQ(entry["device"], "\\\\.\\" + com);
            EXPECT_EQ(entry["com"], port);
            EXPECT_EQ(entry["state"], "available");
        }
    }
    EXPECT_TRUE(listed) << ports.second;

    // The simulator answers at any rate, so a full scan would stop at 9600, its first. Giving a
    // single rate fixes the one that the message has to name.
    const auto scan = tool("scan " + com + " --bauds 115200");
    EXPECT_EQ(scan.first, 0) << scan.second;
    EXPECT_NE(scan.second.find(com + ": reader found at 115200 baud, station 1"), std::string::npos)
        << scan.second;

    const std::string backup = dir + "/wine-backup.bin";
    const auto saved = tool("--port " + com + " backup '" + windowsPath(backup) + "'");
    EXPECT_EQ(saved.first, 0) << saved.second;
    EXPECT_EQ(ReadFile(backup).size(), 1024u) << saved.second;

    const std::string trace = dir + "/wine-trace.txt";
    // The port is given as a bare number here and as a COM name for the backup above, so both
    // forms are tried; the trace must show the COM name either way.
    const auto traced = tool("--port " + std::to_string(port) + " --trace '" + windowsPath(trace) +
                             "' card-number");
    EXPECT_EQ(traced.first, 0) << traced.second;
    const std::string lines = ReadFile(trace);
    EXPECT_NE(lines.find("open " + com + " at 115200 baud"), std::string::npos) << lines;
    EXPECT_NE(lines.find("< E7 read serial  st 01 len 9/9 status F0"), std::string::npos) << lines;

    unsigned none = 255;  // a COM port no test of the shared prefix has made
    // Counts down from 255 to the first number without an entry. The link itself is examined and
    // not its target, so one that points to a terminal long gone still counts as taken.
    while (none > 1 &&
           fs::exists(fs::symlink_status(prefix + "/dosdevices/com" + std::to_string(none)))) {
        --none;
    }
    // The message has to give both the COM name and the device path behind it, and to report the
    // missing port as no such device with status 1, just as the Linux tool does.
    const auto missing = tool("--port COM" + std::to_string(none) + " card-number");
    EXPECT_EQ(missing.first, 1);
    EXPECT_NE(missing.second.find("cannot open the reader on COM" + std::to_string(none) +
                                  " (\\\\.\\COM" + std::to_string(none) +
                                  ") at 115200 baud: no such device; status 1"),
              std::string::npos)
        << missing.second;
    simulator.Stop();
}

}  // namespace
}  // namespace tq::tool
