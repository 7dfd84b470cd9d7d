// Card files as tqcard reads them: the analysis and the block map of any
// 1024 bytes, and for some inputs the text map or the JSON report. None may
// crash or misbehave; password and key A bytes stay masked in the default
// block map.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <numeric>

#include "card_dump.h"
#include "fuzz_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq;
    using fuzz::Require;
    FuzzedDataProvider in(data, size);
    tool::CardBytes card{};
    in.ConsumeData(card.data(), card.size());
    const tool::DumpAnalysis analysis = tool::AnalyseDump(card);
    Require(analysis.blocks.size() == 64, "the block map has 64 blocks");
    for (const tool::BlockNote& note : analysis.blocks) {
        std::string hex;  // made only for a block that holds a secret
        for (int i = 0; i < 16; ++i) {
            const tool::ByteRole role = note.roles[static_cast<std::size_t>(i)];
            if (role == tool::ByteRole::Password || role == tool::ByteRole::KeyA) {
                if (hex.empty()) {
                    hex = tool::BlockHex(card.data() + 16 * note.block, note, false);
                }
                Require(hex.compare(static_cast<std::size_t>(3 * i), 2, "**") == 0,
                        "password and key A bytes are masked by default");
            }
        }
    }
    // The text map costs twice the analysis and the JSON report eight times,
    // for little the analysis does not decide: the sum of the input's bytes
    // picks them (1 the text map, 2 in colour, 3 the JSON report, of 64).
    // Nearly every mutation changes it, so they take a share of the runs
    // whatever the corpus holds, and a finding replays.
    switch (std::accumulate(data, data + size, 0U) % 64) {
        case 1:
            (void)tool::RenderDump("card.bin", card, analysis, false, false);
            break;
        case 2:
            (void)tool::RenderDump("card.bin", card, analysis, true, false);
            break;
        case 3:
            (void)tool::DumpToJson(card, analysis, false).dump();
            break;
        default:
            break;
    }
    return 0;
}
