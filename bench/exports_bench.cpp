// End-to-end cost of every export that talks to the reader, against the
// simulator over a pty: the median wall time at several baud rates next to
// the protocol's floor for that call (bench/protocol_floor.h), the CPU time
// of the calling thread, and the heap allocations made on that thread. With
// a mingw32 build tree it also times the DLL under Wine through tqhost.exe.
//
//   exports_bench [--quick] [--reps N] [--rates 9600,19200,115200]
//                 [--windows MINGW32_BUILD_DIR] [--markdown FILE] [--chart FILE]
//
// --quick runs one repetition at 115200 baud. TQ_WINDOWS_BUILD names the
// mingw32 build tree when --windows is not given. Figures never make the
// program fail; an export that returns an unexpected result does.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <tqcardreader.h>

#include "card/data1_writer.h"
#include "card_builder.h"
#include "host_runner.h"
#include "protocol_floor.h"
#include "tqsim/simulator.h"

// ---------------------------------------------------------------------------
// Heap allocations made by the calling thread while counting is on. Every
// allocation of this program goes through here (operator new and the C
// allocator); the simulator's own thread is not counted.

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {
thread_local bool tCounting = false;
thread_local long tAllocations = 0;

inline void Note() {
    if (tCounting) {
        ++tAllocations;
    }
}

void* Allocate(std::size_t size) {
    Note();
    return __libc_malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    Note();
    return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
    Note();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    Note();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    Note();
    return __libc_realloc(pointer, size);
}
void free(void* pointer) {
    __libc_free(pointer);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    Note();
    return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    Note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    Note();
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) {
        return ENOMEM;
    }
    *out = pointer;
    return 0;
}
}

void* operator new(std::size_t size) {
    void* pointer = Allocate(size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    void* pointer = AllocateAligned(size, alignment);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAligned(size, alignment);
}
void operator delete(void* pointer) noexcept {
    __libc_free(pointer);
}
void operator delete[](void* pointer) noexcept {
    __libc_free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    __libc_free(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    __libc_free(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
    __libc_free(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
    __libc_free(pointer);
}
void operator delete(void* pointer, std::align_val_t) noexcept {
    __libc_free(pointer);
}
void operator delete[](void* pointer, std::align_val_t) noexcept {
    __libc_free(pointer);
}
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept {
    __libc_free(pointer);
}
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept {
    __libc_free(pointer);
}

// ---------------------------------------------------------------------------

namespace {

using tq::bench::Exchange;
using tq::testing::BuildCard;
using tq::testing::Card;
using tq::testing::CardRecipe;
using tq::testing::HostLine;
using tq::testing::RunHostCommand;
using tq::testing::ShellQuote;
using tq::testing::WinePrefix;
using Clock = std::chrono::steady_clock;
namespace ex = tq::bench::exchanges;

constexpr double kTurnaroundMs = 2.0;
constexpr unsigned short kPort = 7;
constexpr char kPassword[11] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 0};
constexpr const char* kOperator = "operator-01";

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// User + system CPU time of the calling thread. getrusage(RUSAGE_THREAD)
// lags by the time since the thread's last tick or switch, which hides calls
// shorter than a tick; the thread clock does not.
double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A ratio to the floor, in bold above the 1.05 target.
std::string RatioText(double ratio) {
    char text[32];
    if (ratio > 1.05) {
        std::snprintf(text, sizeof text, "**%.3f**", ratio);
    } else {
        std::snprintf(text, sizeof text, "%.3f", ratio);
    }
    return text;
}

CardStruct Person() {
    CardStruct s{};
    s.CardTypeCode = 2;
    std::memcpy(s.Password, kPassword, 10);
    std::memcpy(s.PublishOperator, kOperator, 11);
    std::memcpy(s.PersonText1, "WANG WU", 7);
    std::memcpy(s.PersonText3, "110101199001011234", 18);
    std::memcpy(s.PersonText4, "\xB1\xB1\xBE\xA9", 4);
    s.PersonValue1 = 99.5;
    s.PersonValue2 = 1e-3;
    s.PersonNumber = 123456;
    return s;
}

CardRecipe Genuine() {
    CardRecipe recipe;
    recipe.letter = 'a';  // type 2, a person-information card
    recipe.password = std::string(kPassword, 10);
    recipe.publishOperator = kOperator;
    recipe.data.assign(40, 0x3C);
    return recipe;
}

Card Data1Card() {
    tq::data1::Data1Fields fields;
    fields.Text1 = "first";
    fields.Text6 = "\xD6\xD0\xCE\xC4";
    fields.Byte = 7;
    fields.HeadValue = 0x42;
    CardRecipe recipe = Genuine();
    recipe.data.assign(tq::data1::kRecordBytes, 0);
    tq::data1::BuildStoredRecord(fields, recipe.data.data());
    return BuildCard(recipe);
}

struct Failure {
    std::string what;
};

// What one export costs in one setting.
struct Row {
    std::string name;
    std::string exchanges;
    std::uint32_t baud = 0;
    double floorMs = 0;
    double medianMs = 0;
    double minMs = 0;
    double maxMs = 0;
    double cpuMs = 0;
    long allocations = 0;
    int samples = 0;
    double Ratio() const { return floorMs > 0 ? medianMs / floorMs : 0; }
};

struct Samples {
    std::vector<double> wall;
    std::vector<double> cpu;
    long allocations = 0;
    Row Summarise(std::string name, const std::vector<Exchange>& list, std::uint32_t baud) const {
        Row row;
        row.name = std::move(name);
        row.exchanges = tq::bench::Describe(list);
        row.baud = baud;
        row.floorMs = list.empty() ? 0 : tq::bench::FloorMs(list, baud, kTurnaroundMs);
        row.medianMs = Median(wall);
        row.minMs = wall.empty() ? 0 : *std::min_element(wall.begin(), wall.end());
        row.maxMs = wall.empty() ? 0 : *std::max_element(wall.begin(), wall.end());
        row.cpuMs = Median(cpu);
        row.allocations = allocations;
        row.samples = static_cast<int>(wall.size());
        return row;
    }
};

enum class CardKind { kPerson, kData1 };

// One export: its untimed preparation, the timed call and its expected
// result, and the exchanges it makes when everything succeeds.
struct Case {
    const char* name;
    CardKind card;
    std::function<void()> setup;
    std::function<int()> call;
    int expected;
    std::vector<Exchange> exchanges;
    std::function<void()> after;
};

// The library over a pty against a simulator pacing the wire at `baud`.
class NativeBench {
  public:
    NativeBench(std::uint32_t baud, Card personCard, Card data1Card)
        : baud_(baud), personCard_(personCard), data1Card_(data1Card), sim_(Options(baud)) {
        std::string error;
        if (!sim_.Start(&error)) {
            throw Failure{"simulator: " + error};
        }
        setenv(("TQCARD_COM" + std::to_string(kPort)).c_str(), sim_.SlavePath().c_str(), 1);
        sim_.InsertCard(personCard_);
        Expect("TQOpen", TQOpen(kPort, baud_), 1);
    }
    ~NativeBench() {
        TQClose();
        sim_.Stop();
    }

    static tq::sim::Options Options(std::uint32_t baud) {
        tq::sim::Options options;
        options.baud = baud;
        options.turnaround = std::chrono::microseconds(static_cast<long>(kTurnaroundMs * 1000));
        return options;
    }

    tq::sim::Simulator& Sim() { return sim_; }

    void Insert(CardKind kind) {
        sim_.InsertCard(kind == CardKind::kPerson ? personCard_ : data1Card_);
    }

    // Leaves the context with no card image: a read that the reader does not
    // answer clears it (150 ms of polls instead of a whole card's wire time).
    void Unload() {
        sim_.AddFault("ED:noanswer:count=1");
        if (TQReadCard() == 0) {
            throw Failure{"could not unload the card image"};
        }
    }
    void Load() { Expect("TQReadCard (setup)", TQReadCard(), 0); }

    Samples Run(const Case& c, int reps) {
        Samples samples;
        Insert(c.card);
        for (int rep = 0; rep < reps; ++rep) {
            if (c.setup) {
                c.setup();
            }
            tAllocations = 0;
            const auto start = Clock::now();
            const double cpu0 = ThreadCpuMs();
            tCounting = true;
            const int rc = c.call();
            tCounting = false;
            const double cpu = ThreadCpuMs() - cpu0;
            const auto elapsed = Clock::now() - start;
            Expect(c.name, rc, c.expected);
            samples.wall.push_back(Ms(elapsed));
            samples.cpu.push_back(cpu);
            samples.allocations = std::max(samples.allocations, tAllocations);
            if (c.after) {
                c.after();
            }
        }
        return samples;
    }

    std::vector<Case> Cases() {
        static unsigned int serial;
        static unsigned char type;
        static char text[64];
        static unsigned char record[512];
        static const CardStruct person = Person();
        auto unload = [this] { Unload(); };
        auto load = [this] { Load(); };
        return {
            {"TQOpen", CardKind::kPerson, [] { TQClose(); },
             [this] { return TQOpen(kPort, baud_); }, 1, ex::Open(), nullptr},
            {"TQBeep(1)", CardKind::kPerson, nullptr, [] { return TQBeep(1); }, 0, ex::Beep(1),
             nullptr},
            {"TQReadCard", CardKind::kPerson, nullptr, [] { return TQReadCard(); }, 0,
             ex::WholeCardRead(), nullptr},
            {"TQGetSerial", CardKind::kPerson, unload, [] { return TQGetSerial(&serial); }, 0,
             ex::WholeCardRead(), nullptr},
            {"TQGetCardType", CardKind::kPerson, unload, [] { return TQGetCardType(&type); }, 0,
             ex::WholeCardRead(), nullptr},
            {"TQGetPassword", CardKind::kPerson, unload, [] { return TQGetPassword(text); }, 0,
             ex::WholeCardRead(), nullptr},
            {"TQGetPublishOperator", CardKind::kPerson, unload,
             [] { return TQGetPublishOperator(text); }, 0, ex::WholeCardRead(), nullptr},
            {"TQWriteCard", CardKind::kPerson, load, [] { return TQWriteCard(); }, 0,
             ex::WriteCard(), nullptr},
            {"TQReadCardNo", CardKind::kPerson, nullptr, [] { return TQReadCardNo(text); }, 0,
             ex::ReadSerial(), nullptr},
            {"TQReadCardType", CardKind::kPerson, nullptr, [] { return TQReadCardType(&type); }, 0,
             ex::ReadBlocks(1), nullptr},
            {"TQReadCardPassword", CardKind::kPerson, nullptr,
             [] { return TQReadCardPassword(text); }, 0, ex::ReadBlocks(2), nullptr},
            // The card's own type and password, so the card stays as it was.
            {"TQWriteCardTypeAndPassword", CardKind::kPerson, nullptr,
             [] { return TQWriteCardTypeAndPassword(2, kPassword); }, 0, ex::WriteBlocks(2),
             nullptr},
            {"TQClearCard", CardKind::kPerson, load, [] { return TQClearCard(); }, 0,
             ex::WriteBlocks(2), [this] { Insert(CardKind::kPerson); }},
            {"TQSetCardStruct", CardKind::kPerson, load, [] { return TQSetCardStruct(&person); }, 0,
             ex::WriteCard(), nullptr},
            {"TQGetCardPersonInfo", CardKind::kPerson, unload,
             [] { return TQGetCardPersonInfo(record); }, 0, ex::WholeCardRead(), nullptr},
            {"TQGetCardHead", CardKind::kData1, unload, [] { return TQGetCardHead(record); }, 0,
             ex::WholeCardRead(), nullptr},
            {"TQGetCardData1", CardKind::kData1, unload, [] { return TQGetCardData1(record); }, 0,
             ex::WholeCardRead(), nullptr},
        };
    }

    // The record functions on a loaded image: no reader traffic, only the
    // work of the call itself (cipher key setup included).
    std::vector<Case> LoadedCases() {
        static unsigned char record[512];
        auto load = [this] { Load(); };
        return {
            {"TQGetCardPersonInfo",
             CardKind::kPerson,
             load,
             [] { return TQGetCardPersonInfo(record); },
             0,
             {},
             nullptr},
            {"TQGetCardHead",
             CardKind::kData1,
             load,
             [] { return TQGetCardHead(record); },
             0,
             {},
             nullptr},
            {"TQGetCardData1",
             CardKind::kData1,
             load,
             [] { return TQGetCardData1(record); },
             0,
             {},
             nullptr},
        };
    }

    static void Expect(const std::string& what, int rc, int expected) {
        if (rc != expected) {
            throw Failure{what + " returned " + std::to_string(rc) + ", expected " +
                          std::to_string(expected)};
        }
    }

  private:
    std::uint32_t baud_;
    Card personCard_;
    Card data1Card_;
    tq::sim::Simulator sim_;
};

// The person card: the genuine card with a stored person-information record,
// made by the library itself.
Card MakePersonCard() {
    NativeBench bench(115200, BuildCard(Genuine()), Data1Card());
    bench.Load();
    const CardStruct person = Person();
    NativeBench::Expect("TQSetCardStruct (setup)", TQSetCardStruct(&person), 0);
    return *bench.Sim().Card();
}

// ---------------------------------------------------------------------------
// The DLL under Wine: tqhost.exe runs a session of export calls and prints
// each call's elapsed time.

std::string Hex(const void* data, std::size_t size) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02X", static_cast<const unsigned char*>(data)[i]);
        out += two;
    }
    return out;
}

// Runs tqhost.exe under Wine; `diagnostics` receives what Wine and the
// host wrote on stderr.
std::vector<HostLine> RunHost(const std::string& build, const std::vector<std::string>& commands,
                              std::string* diagnostics = nullptr) {
    char errors[] = "/tmp/exports_bench-wine-XXXXXX";
    const int errorsFd = mkstemp(errors);
    if (errorsFd < 0) {
        throw Failure{"cannot create a temporary file"};
    }
    close(errorsFd);
    std::string command =
        ShellQuote(TQ_WINE_RUNNER) + " " + ShellQuote(build + "/tests/host/tqhost.exe");
    for (const std::string& c : commands) {
        command += " " + ShellQuote(c);
    }
    command += " 2>" + ShellQuote(errors);
    std::vector<HostLine> lines;
    int status = 0;
    if (!RunHostCommand(command, &lines, &status)) {
        unlink(errors);
        throw Failure{"cannot run " + command};
    }
    if (diagnostics != nullptr) {
        diagnostics->clear();
        if (FILE* in = std::fopen(errors, "r"); in != nullptr) {
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
                *diagnostics += buffer;
            }
            std::fclose(in);
        }
    }
    unlink(errors);
    return lines;
}

struct HostCall {
    std::string command;  // a tqhost command
    const char* name;     // the export it times
    std::vector<Exchange> exchanges;
};

std::vector<Row> RunWindows(const std::string& build, int reps, const Card& personCard,
                            const Card& data1Card, const std::vector<std::string>& nativeOrder) {
    const std::uint32_t baud = 115200;
    // A port of our own: the host tests share the Wine prefix and use 10-209.
    const int port = 220 + getpid() % 36;
    const std::string open = "open " + std::to_string(port) + " " + std::to_string(baud);
    setenv("TQ_WINEPREFIX", WinePrefix().c_str(), 1);
    RunHost(build, {});  // creates the prefix on first use

    const CardStruct person = Person();
    const std::string password = Hex(kPassword, sizeof kPassword);
    const std::vector<HostCall> personSession = {
        {open, "TQOpen", ex::Open()},
        {"beep 1", "TQBeep(1)", ex::Beep(1)},
        {"readcard", "TQReadCard", ex::WholeCardRead()},
        {open, "TQOpen", ex::Open()},
        {"serial", "TQGetSerial", ex::WholeCardRead()},
        {open, "TQOpen", ex::Open()},
        {"type", "TQGetCardType", ex::WholeCardRead()},
        {open, "TQOpen", ex::Open()},
        {"password", "TQGetPassword", ex::WholeCardRead()},
        {open, "TQOpen", ex::Open()},
        {"operator", "TQGetPublishOperator", ex::WholeCardRead()},
        {open, "TQOpen", ex::Open()},
        {"personinfo", "TQGetCardPersonInfo", ex::WholeCardRead()},
        {"readcard", "TQReadCard", ex::WholeCardRead()},
        {"write", "TQWriteCard", ex::WriteCard()},
        {"cardno", "TQReadCardNo", ex::ReadSerial()},
        {"readtype", "TQReadCardType", ex::ReadBlocks(1)},
        {"readpassword", "TQReadCardPassword", ex::ReadBlocks(2)},
        {"readcard", "TQReadCard", ex::WholeCardRead()},
        {"setstruct " + Hex(&person, sizeof person), "TQSetCardStruct", ex::WriteCard()},
        {"readcard", "TQReadCard", ex::WholeCardRead()},
        {"clear", "TQClearCard", ex::WriteBlocks(2)},
        // Puts back the type and password that the clear replaced.
        {"writetypepw 2 " + password, "TQWriteCardTypeAndPassword", ex::WriteBlocks(2)},
    };
    const std::vector<HostCall> data1Session = {
        {open, "TQOpen", ex::Open()},
        {"head", "TQGetCardHead", ex::WholeCardRead()},
        {open, "TQOpen", ex::Open()},
        {"data1", "TQGetCardData1", ex::WholeCardRead()},
    };

    std::map<std::string, Samples> samples;
    std::map<std::string, std::vector<Exchange>> floors;
    auto session = [&](const std::vector<HostCall>& calls, const Card& card) {
        tq::sim::Options options = NativeBench::Options(baud);
        options.linkPath = WinePrefix() + "/dosdevices/com" + std::to_string(port);
        tq::sim::Simulator sim(options);
        std::string error;
        if (!sim.Start(&error)) {
            throw Failure{"simulator: " + error};
        }
        sim.InsertCard(card);
        std::vector<std::string> commands;
        for (int rep = 0; rep < reps; ++rep) {
            for (const HostCall& call : calls) {
                commands.push_back(call.command);
            }
        }
        std::string diagnostics;
        const auto lines = RunHost(build, commands, &diagnostics);
        sim.Stop();
        if (lines.size() != commands.size()) {
            throw Failure{"tqhost.exe printed " + std::to_string(lines.size()) + " lines for " +
                          std::to_string(commands.size()) + " calls; its stderr:\n" + diagnostics};
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const HostCall& call = calls[i % calls.size()];
            const int expected = call.name == std::string("TQOpen") ? 1 : 0;
            NativeBench::Expect(std::string("tqhost.exe ") + call.command.substr(0, 12),
                                lines[i].rc, expected);
            floors[call.name] = call.exchanges;
            samples[call.name].wall.push_back(lines[i].ms);
        }
    };
    // A Wine that does not start at all (another user of the prefix may be
    // setting it up) gets a second chance; a host that ran is never retried.
    auto attempt = [&](const std::vector<HostCall>& calls, const Card& card) {
        try {
            session(calls, card);
        } catch (const Failure& failure) {
            if (failure.what.rfind("tqhost.exe printed 0 lines", 0) != 0) {
                throw;
            }
            std::fprintf(stderr, "%s\nrunning the session again\n", failure.what.c_str());
            session(calls, card);
        }
    };
    attempt(personSession, personCard);
    attempt(data1Session, data1Card);

    // In the order of the native tables.
    std::vector<Row> rows;
    for (const std::string& name : nativeOrder) {
        if (samples.find(name) != samples.end()) {
            rows.push_back(samples[name].Summarise(name, floors[name], baud));
        }
    }
    return rows;
}

// ---------------------------------------------------------------------------
// The report.

void PrintLatency(FILE* out, const std::vector<std::uint32_t>& rates,
                  const std::map<std::uint32_t, std::vector<Row>>& native) {
    std::fprintf(out, "| export | exchanges |");
    for (std::uint32_t baud : rates) {
        std::fprintf(out, " floor %u | median %u | ratio %u |", baud, baud, baud);
    }
    std::fprintf(out, "\n|---|---|");
    for (std::size_t i = 0; i < rates.size(); ++i) {
        std::fprintf(out, "--:|--:|--:|");
    }
    std::fprintf(out, "\n");
    const auto& first = native.at(rates.front());
    for (std::size_t i = 0; i < first.size(); ++i) {
        std::fprintf(out, "| `%s` | %s |", first[i].name.c_str(), first[i].exchanges.c_str());
        for (std::uint32_t baud : rates) {
            const Row& r = native.at(baud)[i];
            std::fprintf(out, " %.1f | %.1f | %s |", r.floorMs, r.medianMs,
                         RatioText(r.Ratio()).c_str());
        }
        std::fprintf(out, "\n");
    }
}

// The slowest single run of any export, against its floor.
void PrintWorstRun(FILE* out, const std::vector<std::uint32_t>& rates,
                   const std::map<std::uint32_t, std::vector<Row>>& native) {
    const Row* worst = nullptr;
    for (std::uint32_t baud : rates) {
        for (const Row& r : native.at(baud)) {
            if (worst == nullptr || r.maxMs / r.floorMs > worst->maxMs / worst->floorMs) {
                worst = &r;
            }
        }
    }
    if (worst != nullptr) {
        std::fprintf(out,
                     "\nSlowest single run against its floor: `%s` at %u baud, %.1f ms for a "
                     "floor of %.1f ms (ratio %.3f).\n",
                     worst->name.c_str(), worst->baud, worst->maxMs, worst->floorMs,
                     worst->maxMs / worst->floorMs);
    }
}

void PrintCpu(FILE* out, const std::vector<std::uint32_t>& rates,
              const std::map<std::uint32_t, std::vector<Row>>& native) {
    std::fprintf(out, "| export |");
    for (std::uint32_t baud : rates) {
        std::fprintf(out, " CPU ms %u | CPU/wall %u |", baud, baud);
    }
    std::fprintf(out, " heap allocations per call |\n|---|");
    for (std::size_t i = 0; i < rates.size(); ++i) {
        std::fprintf(out, "--:|--:|");
    }
    std::fprintf(out, "--:|\n");
    const auto& first = native.at(rates.front());
    for (std::size_t i = 0; i < first.size(); ++i) {
        std::fprintf(out, "| `%s` |", first[i].name.c_str());
        long allocations = 0;
        for (std::uint32_t baud : rates) {
            const Row& r = native.at(baud)[i];
            std::fprintf(out, " %.2f | %.2f%% |", r.cpuMs,
                         r.medianMs > 0 ? 100.0 * r.cpuMs / r.medianMs : 0.0);
            allocations = std::max(allocations, r.allocations);
        }
        std::fprintf(out, " %ld |\n", allocations);
    }
}

void PrintLoaded(FILE* out, const std::vector<Row>& loaded, const std::vector<std::uint32_t>& rates,
                 const std::map<std::uint32_t, std::vector<Row>>& native) {
    std::fprintf(out,
                 "| export | CPU per call, loaded image (µs) | wall, loaded image (µs) |"
                 " heap allocations per call |");
    for (std::uint32_t baud : rates) {
        std::fprintf(out, " with the card read at %u (ms) |", baud);
    }
    std::fprintf(out, "\n|---|--:|--:|--:|");
    for (std::size_t i = 0; i < rates.size(); ++i) {
        std::fprintf(out, "--:|");
    }
    std::fprintf(out, "\n");
    for (const Row& r : loaded) {
        std::fprintf(out, "| `%s` | %.0f | %.0f | %ld |", r.name.c_str(), r.cpuMs * 1000,
                     r.medianMs * 1000, r.allocations);
        for (std::uint32_t baud : rates) {
            double reader = 0;
            for (const Row& n : native.at(baud)) {
                if (n.name == r.name) {
                    reader = n.medianMs;
                }
            }
            std::fprintf(out, " %.1f |", reader);
        }
        std::fprintf(out, "\n");
    }
}

void PrintWindows(FILE* out, const std::vector<Row>& rows) {
    std::fprintf(out,
                 "| export | exchanges | floor 115200 | median 115200 | ratio | min | max |"
                 " samples |\n|---|---|--:|--:|--:|--:|--:|--:|\n");
    for (const Row& r : rows) {
        std::fprintf(out, "| `%s` | %s | %.1f | %.1f | %s | %.1f | %.1f | %d |\n", r.name.c_str(),
                     r.exchanges.c_str(), r.floorMs, r.medianMs, RatioText(r.Ratio()).c_str(),
                     r.minMs, r.maxMs, r.samples);
    }
}

// One line per export for the chart: floor and median at every rate, then the
// Wine median at 115200 (NaN without a Windows leg).
void WriteChart(const std::string& path, const std::vector<std::uint32_t>& rates,
                const std::map<std::uint32_t, std::vector<Row>>& native,
                const std::vector<Row>& windows) {
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        throw Failure{"cannot write " + path};
    }
    std::fprintf(out, "export");
    for (std::uint32_t baud : rates) {
        std::fprintf(out, "\tfloor_%u\tmedian_%u", baud, baud);
    }
    std::fprintf(out, "\twine_115200\n");
    const auto& first = native.at(rates.front());
    for (std::size_t i = 0; i < first.size(); ++i) {
        std::fprintf(out, "%s", first[i].name.c_str());
        for (std::uint32_t baud : rates) {
            const Row& r = native.at(baud)[i];
            std::fprintf(out, "\t%.2f\t%.2f", r.floorMs, r.medianMs);
        }
        double wine = std::nan("");
        for (const Row& w : windows) {
            if (w.name == first[i].name) {
                wine = w.medianMs;
            }
        }
        if (std::isnan(wine)) {
            std::fprintf(out, "\tNaN\n");
        } else {
            std::fprintf(out, "\t%.2f\n", wine);
        }
    }
    std::fclose(out);
}

struct Arguments {
    bool quick = false;
    int reps = 5;
    std::vector<std::uint32_t> rates = {9600, 19200, 115200};
    std::string windows;
    std::string markdown;
    std::string chart;
};

Arguments Parse(int argc, char** argv) {
    Arguments args;
    if (const char* env = std::getenv("TQ_WINDOWS_BUILD"); env != nullptr) {
        args.windows = env;
    }
    bool repsGiven = false;
    bool ratesGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--quick") {
            args.quick = true;
        } else if (arg == "--reps" && hasValue) {
            args.reps = std::max(1, std::atoi(argv[++i]));
            repsGiven = true;
        } else if (arg == "--rates" && hasValue) {
            args.rates.clear();
            std::stringstream list(argv[++i]);
            std::string rate;
            while (std::getline(list, rate, ',')) {
                if (std::strtoul(rate.c_str(), nullptr, 10) > 0) {
                    args.rates.push_back(
                        static_cast<std::uint32_t>(std::strtoul(rate.c_str(), nullptr, 10)));
                }
            }
            ratesGiven = true;
        } else if (arg == "--windows" && hasValue) {
            args.windows = argv[++i];
        } else if (arg == "--markdown" && hasValue) {
            args.markdown = argv[++i];
        } else if (arg == "--chart" && hasValue) {
            args.chart = argv[++i];
        } else {
            throw Failure{"unknown argument " + arg};
        }
    }
    if (args.quick) {
        args.reps = repsGiven ? args.reps : 1;
        args.rates = ratesGiven ? args.rates : std::vector<std::uint32_t>{115200};
    }
    if (args.rates.empty()) {
        throw Failure{"no baud rate"};
    }
    return args;
}

int Main(int argc, char** argv) {
    const Arguments args = Parse(argc, argv);
    const Card personCard = MakePersonCard();
    const Card data1Card = Data1Card();

    std::map<std::uint32_t, std::vector<Row>> native;
    std::vector<Row> loaded;
    for (std::uint32_t baud : args.rates) {
        std::fprintf(stderr, "native, %u baud ...\n", baud);
        NativeBench bench(baud, personCard, data1Card);
        for (const Case& c : bench.Cases()) {
            native[baud].push_back(bench.Run(c, args.reps).Summarise(c.name, c.exchanges, baud));
            const Row& r = native[baud].back();
            std::fprintf(stderr, "  %-28s floor %8.1f  median %8.1f  ratio %.3f  cpu %.2f ms\n",
                         r.name.c_str(), r.floorMs, r.medianMs, r.Ratio(), r.cpuMs);
        }
        if (baud == args.rates.back()) {
            for (const Case& c : bench.LoadedCases()) {
                loaded.push_back(bench.Run(c, std::max(args.reps, 5)).Summarise(c.name, {}, baud));
            }
        }
    }
    std::vector<Row> windows;
    if (!args.windows.empty()) {
        std::fprintf(stderr, "Windows DLL under Wine, 115200 baud ...\n");
        std::vector<std::string> names;
        for (const Row& r : native.begin()->second) {
            names.push_back(r.name);
        }
        windows = RunWindows(args.windows, args.reps, personCard, data1Card, names);
    }

    FILE* out = stdout;
    if (!args.markdown.empty()) {
        out = std::fopen(args.markdown.c_str(), "w");
        if (out == nullptr) {
            throw Failure{"cannot write " + args.markdown};
        }
    }
    std::fprintf(out,
                 "### End-to-end latency, native\n\n"
                 "Wall time of one call in ms, median of %d runs, the library linked in and the "
                 "simulator on a pty pacing the wire at the baud rate with a %.0f ms turnaround. "
                 "The floor is the sum of the exchanges' floors from the protocol alone; ratio = "
                 "median / floor (above 1.05 in bold). Getters and record functions run on an "
                 "unloaded image, so each reads the whole card first.\n\n",
                 args.reps, kTurnaroundMs);
    PrintLatency(out, args.rates, native);
    PrintWorstRun(out, args.rates, native);
    std::fprintf(
        out,
        "\n### CPU time and heap allocations, native\n\n"
        "User + system CPU time of the calling thread per call "
        "(CLOCK_THREAD_CPUTIME_ID; the simulator runs on a thread of its own), median of %d runs, "
        "and its share of the call's wall time. Heap allocations: operator new and "
        "malloc on the calling thread during the call, the most seen in one call.\n\n",
        args.reps);
    PrintCpu(out, args.rates, native);
    std::fprintf(out,
                 "\n### Record functions: their own work next to the card read\n\n"
                 "On a loaded image the record functions make no reader exchange: what remains "
                 "is the decryption or the keyed checksum with its cipher key setup (median of "
                 "%d calls at %u baud). The last columns repeat their wall time on an unloaded "
                 "image from the first table.\n\n",
                 std::max(args.reps, 5), args.rates.back());
    PrintLoaded(out, loaded, args.rates, native);
    if (!windows.empty()) {
        std::fprintf(
            out,
            "\n### End-to-end latency, Windows DLL under Wine\n\n"
            "TQCardReader.dll (mingw32 build) called by tqhost.exe under Wine, the "
            "simulator's pty as a Wine COM port, 115200 baud, %.0f ms turnaround; "
            "times are tqhost's `ms=` per call (QueryPerformanceCounter), %d sessions.\n\n",
            kTurnaroundMs, args.reps);
        PrintWindows(out, windows);
    }
    if (out != stdout) {
        std::fclose(out);
    }
    if (!args.chart.empty()) {
        WriteChart(args.chart, args.rates, native, windows);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "exports_bench: %s\n", failure.what.c_str());
        return 1;
    }
}
