// Every export called from several threads at once against the simulated
// module, as .NET timers, UI threads and background workers do. Each call
// must give a result that the same call could give in some serial order of
// all of them: never a torn field, never a frame mixed from two requests
// (the module would see bad frames). Built with -fsanitize=thread (the tsan
// preset) the same run must also report no data race.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tqcardreader.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "card_builder.h"
#include "tqsim/simulator.h"

namespace tq::testing {
namespace {

constexpr unsigned short kPort = 7;
constexpr std::uint32_t kSerial = 0x01020304;
constexpr int kThreads = 4;
constexpr int kCallsPerThread = 26;

// The two passwords and operators that can ever be on the card or in the
// image: the card's own and the ones the threads set. A result of any other
// value is a torn or mixed field.
const std::string kPasswords[] = {"1234567890", "pw-thread"};
const std::string kOperators[] = {"operator-01", "op-thread"};

bool Known(const char* text, std::size_t width, const std::string* known, std::size_t count) {
    const std::string value(text, strnlen(text, width));
    for (std::size_t i = 0; i < count; ++i) {
        if (value == known[i]) {
            return true;
        }
    }
    return false;
}

struct Outcome {
    std::string call;
    int result = 0;
    bool valueOk = true;
};

bool OneOf(int value, std::initializer_list<int> allowed) {
    for (int a : allowed) {
        if (a == value) {
            return true;
        }
    }
    return false;
}

// One call chosen by index; whether its result is one a serial order gives.
Outcome Call(int which) {
    Outcome o;
    char text[16] = {};
    switch (which % 22) {
        case 0:
            o.call = "TQOpen";
            o.result = TQOpen(kPort, 115200);
            o.valueOk = o.result == 1;
            break;
        case 1:
            o.call = "TQReadCard";
            o.result = TQReadCard();
            o.valueOk = OneOf(o.result, {-1, 0});
            break;
        case 2: {
            o.call = "TQGetSerial";
            unsigned int serial = 0;
            o.result = TQGetSerial(&serial);
            o.valueOk = o.result == -1 || (o.result == 0 && serial == kSerial);
            break;
        }
        case 3: {
            o.call = "TQGetCardType";
            unsigned char type = 0xEE;
            o.result = TQGetCardType(&type);
            // 0: the empty image that a write refused for want of data
            // bound to the card on the reader answers its own empty fields.
            o.valueOk = o.result == -1 || (o.result == 0 && (type == 2 || type == 0));
            break;
        }
        case 4:
            o.call = "TQGetPassword";
            o.result = TQGetPassword(text);
            o.valueOk =
                o.result == -1 ||
                (o.result == 0 && (Known(text, 11, kPasswords, 2) || text[0] == '\0'));  // as above
            break;
        case 5:
            o.call = "TQGetPublishOperator";
            o.result = TQGetPublishOperator(text);
            o.valueOk = o.result == -1 || (o.result == 0 && Known(text, 11, kOperators, 2));
            break;
        case 6:
            o.call = "TQSetCardType";
            o.result = TQSetCardType(2);
            o.valueOk = OneOf(o.result, {-1, 0, 6});
            break;
        case 7:
            o.call = "TQSetPassword";
            o.result = TQSetPassword(kPasswords[1].c_str());
            o.valueOk = OneOf(o.result, {-1, 0, 6});
            break;
        case 8:
            o.call = "TQSetPublishOperator";
            o.result = TQSetPublishOperator(kOperators[1].c_str());
            o.valueOk = OneOf(o.result, {-1, 0, 6});
            break;
        case 9:
            o.call = "TQWriteCard";
            o.result = TQWriteCard();
            o.valueOk = OneOf(o.result, {-1, 0, 6});
            break;
        case 10:
            o.call = "TQReadCardNo";
            o.result = TQReadCardNo(text);
            o.valueOk = o.result == -1 || (o.result == 0 && std::string(text) == "0016909060");
            break;
        case 11: {
            o.call = "TQReadCardType";
            unsigned char type = 0xEE;
            o.result = TQReadCardType(&type);
            // 0: the empty image that a write refused for want of data
            // bound to the card on the reader answers its own empty fields.
            o.valueOk = o.result == -1 || (o.result == 0 && (type == 2 || type == 0));
            break;
        }
        case 12:
            o.call = "TQReadCardPassword";
            o.result = TQReadCardPassword(text);
            o.valueOk =
                o.result == -1 ||
                (o.result == 0 && (Known(text, 11, kPasswords, 2) || text[0] == '\0'));  // as above
            break;
        case 13:
            o.call = "TQWriteCardTypeAndPassword";
            o.result = TQWriteCardTypeAndPassword(2, "pw-thread\0");
            o.valueOk = OneOf(o.result, {-1, 0});
            break;
        case 14: {
            o.call = "TQGetMessage";
            char message[64] = {};
            o.result = TQGetMessage(message, sizeof message);
            // The code and its message come from the same call.
            o.valueOk = o.result == -1 ||
                        (o.result == 0 &&
                         std::string(message) == "\xB2\xD9\xD7\xF7\xB3\xC9\xB9\xA6\xA3\xA1") ||
                        (o.result == 6 &&
                         std::string(message) == "\xC3\xBB\xD3\xD0\xCA\xFD\xBE\xDD\xA3\xA1");
            break;
        }
        case 15: {
            o.call = "TQGetMessageUtf8";
            char message[64] = {};
            o.result = TQGetMessageUtf8(message, sizeof message);
            o.valueOk = o.result == -1 || (o.result == 0 && std::string(message) == "操作成功！") ||
                        (o.result == 6 && std::string(message) == "没有数据！");
            break;
        }
        case 16: {
            o.call = "TQGetCardHead";
            std::uint8_t head[24];
            o.result = TQGetCardHead(head);
            o.valueOk = OneOf(o.result, {-1, 0});
            break;
        }
        case 17: {
            o.call = "TQGetCardData1";
            std::uint8_t record[279];
            o.result = TQGetCardData1(record);
            o.valueOk = o.result == -1;  // the card holds no data-1 record
            break;
        }
        case 18: {
            o.call = "TQGetCardPersonInfo";
            std::uint8_t record[206];
            o.result = TQGetCardPersonInfo(record);
            o.valueOk = OneOf(o.result, {-1, 0});
            break;
        }
        case 19: {
            o.call = "TQSetCardStruct";
            CardStruct s{};
            s.CardTypeCode = 2;
            std::memcpy(s.Password, kPasswords[1].data(), kPasswords[1].size());
            std::memcpy(s.PublishOperator, kOperators[1].data(), kOperators[1].size());
            std::memcpy(s.PersonText1, "WANG WU", 7);
            o.result = TQSetCardStruct(&s);
            o.valueOk = OneOf(o.result, {-1, 0});
            break;
        }
        case 20:
            o.call = "TQBeep";
            o.result = TQBeep(0);
            o.valueOk = OneOf(o.result, {-1, 0});
            break;
        default:
            o.call = "TQClose";
            TQClose();
            break;
    }
    return o;
}

TEST(ExportThreads, EveryExportFromSeveralThreadsAtOnce) {
    sim::Options options;
    options.baud = 0;  // no wire pacing: the calls themselves are the load
    sim::Simulator simulator(options);
    std::string error;
    ASSERT_TRUE(simulator.Start(&error)) << error;
    setenv("TQCARD_COM7", simulator.SlavePath().c_str(), 1);
    CardRecipe recipe;
    recipe.letter = 'a';  // type 2, holding a person record once a thread stores one
    recipe.password = kPasswords[0];
    recipe.publishOperator = kOperators[0];
    recipe.data.assign(40, 0x3C);
    simulator.InsertCard(BuildCard(recipe));
    ASSERT_EQ(TQOpen(kPort, 115200), 1);

    std::vector<std::vector<Outcome>> outcomes(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &go, &outcomes] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kCallsPerThread; ++i) {
                // Each thread walks the calls from its own start, so that
                // different exports overlap.
                outcomes[t].push_back(Call(t * 5 + i * (t + 1)));
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    TQClose();
    const sim::Counters counters = simulator.GetCounters();
    simulator.Stop();
    unsetenv("TQCARD_COM7");

    int calls = 0;
    for (const auto& list : outcomes) {
        for (const Outcome& o : list) {
            ++calls;
            EXPECT_TRUE(o.valueOk) << o.call << " gave " << o.result;
        }
    }
    EXPECT_EQ(calls, kThreads * kCallsPerThread);
    // Two requests written at once would reach the module as broken frames.
    EXPECT_EQ(counters.badFrames, 0u);
    EXPECT_EQ(counters.discardedBytes, 0u);
    EXPECT_EQ(counters.otherStation, 0u);
}

}  // namespace
}  // namespace tq::testing
