// Downloading and verifying the largest update archive (128 MiB) over loopback from the HTTPS test
// server: the transfer into its temporary file, the SHA-256 and the copy into the cache. Wall and
// CPU time per archive come from the benchmark; "peak_rss_MiB" is the process's peak resident set
// after the runs, "MB/s" the wall-clock rate that the 120-second limit must stay above (1.1 MB/s).
#include "Kaltro/Updates/UpdateSettingsService.hpp"
#include "Tests/Support/HTTPSTestServer.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace ostrel;

constexpr std::size_t archiveSize = 134'217'728;

void DownloadAndVerify128MiB(benchmark::State& state) {
    char pattern[] = "/tmp/ostrel-download-bench-XXXXXX";
    const std::string scratch = ::mkdtemp(pattern);
    testing::TestCertificates certificates(scratch + "/ca");
    testing::HTTPSTestServer server(certificates);
    URLSession session(certificates.caFile);
    const OstrelUpdateManifest manifest{"2.3", 207, server.url("/bytes/134217728"),
                                        testing::HTTPSTestServer::servedDigest(archiveSize)};
    const std::string cache = scratch + "/cache";

    for (auto _ : state) {
        auto download = OstrelHTTP::download({manifest.downloadURL, 30}, std::make_shared<Cancellation>(), &session);
        auto archive = UpdateSettingsService::storeVerifiedArchive(download.file, manifest, cache);
        state.PauseTiming();
        std::filesystem::remove(download.file);
        std::filesystem::remove(archive);
        state.ResumeTiming();
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(archiveSize) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    std::filesystem::remove_all(scratch);
}
BENCHMARK(DownloadAndVerify128MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

} // namespace
