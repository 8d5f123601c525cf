// What judging the sender of each message costs the daemon, with the application as the sender.

#include "ShapedPeer.hpp"

#include "FanControlCore/FanControlIdentity.hpp"
#include "Platform/XPC/Requirement.hpp"

#include <benchmark/benchmark.h>

namespace ostrel {
namespace {

// The same live peer judged message after message.
void BM_JudgePeerMessage(benchmark::State& state) {
    const bench::ShapedPeers peers;
    const std::string requirement = FanControlIdentity::clientRequirement();
    const codesigning::TrustStore store(peers.store());
    pid_t peer = peers.start();
    if (peer <= 0) state.SkipWithError("no peer");
    for (auto _ : state) {
        if (!xpc::meetsRequirement(peer, requirement, store)) state.SkipWithError("refused");
    }
    bench::ShapedPeers::stop(peer);
}
BENCHMARK(BM_JudgePeerMessage)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ostrel
