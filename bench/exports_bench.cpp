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
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <tqcardreader.h>

#include "alloc_count.h"
#include "card/data1_writer.h"
#include "card_builder.h"
#include "exports_report.h"
#include "exports_rows.h"
#include "exports_windows.h"
#include "tqsim/simulator.h"

// ---------------------------------------------------------------------------
// What the legs share (exports_rows.h).

namespace tq::bench {
namespace {

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

Row Samples::Summarise(std::string name, const std::vector<Exchange>& list,
                       std::uint32_t baud) const {
    Row row;
    row.name = std::move(name);
    row.exchanges = Describe(list);
    row.baud = baud;
    row.floorMs = list.empty() ? 0 : FloorMs(list, baud, kTurnaroundMs);
    row.medianMs = Median(wall);
    row.minMs = wall.empty() ? 0 : *std::min_element(wall.begin(), wall.end());
    row.maxMs = wall.empty() ? 0 : *std::max_element(wall.begin(), wall.end());
    row.cpuMs = Median(cpu);
    row.allocations = allocations;
    row.samples = static_cast<int>(wall.size());
    return row;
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

tq::sim::Options SimOptions(std::uint32_t baud) {
    tq::sim::Options options;
    options.baud = baud;
    options.turnaround = std::chrono::microseconds(static_cast<long>(kTurnaroundMs * 1000));
    return options;
}

void Expect(const std::string& what, int rc, int expected) {
    if (rc != expected) {
        throw Failure{what + " returned " + std::to_string(rc) + ", expected " +
                      std::to_string(expected)};
    }
}

}  // namespace tq::bench

// ---------------------------------------------------------------------------
// The native leg: the library linked in, the simulator on a thread of its own.

namespace {

using tq::bench::Clock;
using tq::bench::Exchange;
using tq::bench::Expect;
using tq::bench::Failure;
using tq::bench::kOperator;
using tq::bench::kPassword;
using tq::bench::kTurnaroundMs;
using tq::bench::Person;
using tq::bench::Row;
using tq::bench::Samples;
using tq::bench::SimOptions;
using tq::testing::BuildCard;
using tq::testing::Card;
using tq::testing::CardRecipe;
namespace ex = tq::bench::exchanges;

constexpr unsigned short kPort = 7;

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
        : baud_(baud), personCard_(personCard), data1Card_(data1Card), sim_(SimOptions(baud)) {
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
            const auto start = Clock::now();
            const double cpu0 = ThreadCpuMs();
            tq::bench::StartCounting();
            const int rc = c.call();
            const long allocations = tq::bench::StopCounting();
            const double cpu = ThreadCpuMs() - cpu0;
            const auto elapsed = Clock::now() - start;
            Expect(c.name, rc, c.expected);
            samples.wall.push_back(Ms(elapsed));
            samples.cpu.push_back(cpu);
            samples.allocations = std::max(samples.allocations, allocations);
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
    Expect("TQSetCardStruct (setup)", TQSetCardStruct(&person), 0);
    return *bench.Sim().Card();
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

    tq::bench::Results results;
    results.reps = args.reps;
    results.rates = args.rates;
    std::map<std::uint32_t, std::vector<Row>>& native = results.native;
    std::vector<Row>& loaded = results.loaded;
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
    std::vector<Row>& windows = results.windows;
    if (!args.windows.empty()) {
        std::fprintf(stderr, "Windows DLL under Wine, 115200 baud ...\n");
        std::vector<std::string> names;
        for (const Row& r : native.begin()->second) {
            names.push_back(r.name);
        }
        windows = tq::bench::RunWindows(args.windows, args.reps, personCard, data1Card, names);
    }

    FILE* out = stdout;
    if (!args.markdown.empty()) {
        out = std::fopen(args.markdown.c_str(), "w");
        if (out == nullptr) {
            throw Failure{"cannot write " + args.markdown};
        }
    }
    tq::bench::WriteMarkdown(out, results);
    if (out != stdout) {
        std::fclose(out);
    }
    if (!args.chart.empty()) {
        tq::bench::WriteChart(args.chart, results);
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
