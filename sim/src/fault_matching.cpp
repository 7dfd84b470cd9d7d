/*
 * Decides which active faults hit a request and turns the finished answer frame into the bytes and
 * the pause for the wire. Match walks the faults in the order they were added, merges their
 * effects into one Plan and drops the spent ones; CarriesOut and ShapeAnswer then work from that
 * plan alone. Match uses up counts, so it must run exactly once for each request.
 */
#include "fault_matching.h"

#include <algorithm>

#include "tqsim/protocol.h"

namespace tq::sim {
namespace {

// Several faults on one request: the longest delay and padding, any of the
// on/off effects, and the later fault's byte values.
void Combine(Effect& plan, const Effect& f) {
    plan.noAnswer = plan.noAnswer || f.noAnswer;
    plan.lateMs = std::max(plan.lateMs, f.lateMs);
    plan.badXor = plan.badXor || f.badXor;
    plan.extra = std::max(plan.extra, f.extra);
    plan.noise = std::max(plan.noise, f.noise);
    if (f.station) {
        plan.station = f.station;
    }
    if (f.echo) {
        plan.echo = f.echo;
    }
    if (f.status) {
        plan.status = f.status;
    }
    if (f.truncate) {
        plan.truncate = f.truncate;
    }
    // Length and position move as a pair, so a pause never gets its position from another fault.
    if (f.pauseMs != 0) {
        plan.pauseMs = f.pauseMs;
        plan.pauseAfter = f.pauseAfter;
    }
}

}  // namespace

bool CarriesOut(const Plan& plan) {
    return !plan.chunkFail && !(plan.status && *plan.status != kStatusOk);
}

Answer ShapeAnswer(const Plan& plan, std::vector<std::uint8_t> frame) {
    Answer answer;
    const std::size_t len = frame.size();
    if (plan.chunkFail) {
        frame[3] = plan.status.value_or(kDefaultChunkStatus);
    } else if (plan.status) {
        frame[3] = *plan.status;
    }
    answer.status = frame[3];
    if (plan.echo) {
        frame[2] = *plan.echo;
    }
    // The XOR fits what is sent (echo and status included); only badxor breaks it.
    frame[len - 1] = XorOf(std::span(frame).subspan(2, len - 3));
    // The station byte lies outside the XOR, so changing it leaves the XOR valid.
    if (plan.station) {
        frame[1] = *plan.station;
    }
    if (plan.badXor) {
        frame[len - 1] = static_cast<std::uint8_t>(frame[len - 1] ^ 0xFF);
    }
    // Cuts the frame only; noise and extra bytes still go out in full.
    if (plan.truncate && *plan.truncate < frame.size()) {
        frame.resize(*plan.truncate);
    }
    answer.wire.assign(plan.noise, kFillByte);
    answer.wire.insert(answer.wire.end(), frame.begin(), frame.end());
    answer.wire.insert(answer.wire.end(), plan.extra, kFillByte);
    if (plan.pauseMs != 0) {
        // The position counts from the start of the wire bytes: noise=3 with a pause after byte 4
        // gives 7.
        answer.pauseAt = plan.noise + plan.pauseAfter;
        answer.pauseMs = plan.pauseMs;
    }
    return answer;
}

void FaultTable::Add(const Fault& fault) {
    faults_.push_back({fault, false});
}

void FaultTable::Clear() {
    faults_.clear();
}

std::vector<Fault> FaultTable::List() const {
    std::vector<Fault> out;
    for (const Active& f : faults_) {
        out.push_back(f.fault);
    }
    return out;
}

Plan FaultTable::Match(std::span<const std::uint8_t> frame) {
    Plan plan;
    const std::uint8_t cmd = frame[2];
    for (Active& af : faults_) {
        Fault& f = af.fault;
        if (f.command != Fault::kAnyCommand && f.command != cmd) {
            continue;
        }
        // With remove-after=2 the first matching request lowers it to 1 and the second to 0, which
        // sets removeCard.
        if (f.removeAfter) {
            if (*f.removeAfter > 0) {
                --*f.removeAfter;
            }
            if (*f.removeAfter == 0) {
                plan.removeCard = true;
            }
            continue;
        }
        if (f.chunk) {
            // Fires at its sector and fails the rest of that pass; a chunk at
            // or before its sector starts a new pass.
            const std::uint8_t sector = frame[3];
            if (sector <= *f.chunk) {
                af.tripped = false;
            }
            bool fire = false;
            // The count is spent only at the fault's own sector: with chunk=5:count=1, sector 5
            // takes it to 0 and later sectors still fail through tripped.
            if (sector == *f.chunk && (!f.count || *f.count > 0)) {
                fire = true;
                af.tripped = true;
                if (f.count) {
                    --*f.count;
                }
            } else if (sector > *f.chunk && af.tripped) {
                fire = true;
            }
            if (!fire) {
                continue;
            }
            plan.chunkFail = true;
        } else if (f.count) {
            --*f.count;
        }
        Combine(plan, f);
        plan.faults += (plan.faults.empty() ? "" : ", ") + FormatFault(f);
    }
    // A tripped chunk fault outlives its count until a chunk at or before its sector ends the
    // pass.
    std::erase_if(faults_, [](const Active& af) {
        const Fault& f = af.fault;
        return (f.removeAfter && *f.removeAfter == 0) || (f.count && *f.count == 0 && !af.tripped);
    });
    return plan;
}

}  // namespace tq::sim
