// The "Verifying update…" phase of an install from the application, for an archive of realistic
// size: the built programs plus 300 incompressible files (about 60 MB), signed and notarized with
// keys made for the run.
//   - Preparation: the production preparation of a chosen archive (digest, listing, unpacking, the
//     package check of the unpacked update), stopped by the launch plan's first check because the
//     benchmark does not run from the installed bundle;
//   - InstalledChecks: the launch plan's signature work on the installed side (the installed
//     bundle's package check and code signature, the bundled updater's signature and digest).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include <unistd.h>

#include "FanControlCore/FanControlIdentity.hpp"
#include "Kaltro/Updates/UpdateLaunchPlan.hpp"
#include "Kaltro/Updates/UpdateSettingsService.hpp"
#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "Tests/Support/SignedBundles.hpp"
#include "Tests/Support/TemporaryFolderLock.hpp"

using namespace ostrel;
namespace fs = std::filesystem;

namespace {

struct Fixture {
    fs::path folder;
    std::unique_ptr<testing::SignedBundles> bundles;
    std::string installed, archive;

    Fixture() {
        char pattern[] = "/tmp/ostrel-verify-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        bundles = std::make_unique<testing::SignedBundles>(folder / "keys");
        const fs::path built = fs::path(OSTREL_BUILT_BUNDLE) / "Contents/MacOS";
        bundle::BundleContents contents;
        contents.build = "90";
        contents.kaltro = built / "Kaltro";
        contents.helper = built / "OstrelFanHelper";
        contents.updater = built / "OstrelUpdater";
        contents.login = fs::path(OSTREL_BUILT_BUNDLE) /
                         "Contents/Library/LoginItems/OstrelLogin.app/Contents/MacOS/OstrelLoginHelper";
        std::mt19937_64 random(7);
        for (int i = 0; i < 300; ++i) {
            std::string content(200 * 1024, '\0');
            for (char& c : content) c = static_cast<char>(random());
            contents.extraFiles["Contents/Resources/Assets/" + std::to_string(i) + ".bin"] = content;
        }
        installed = bundles->make("installed", contents);
        contents.build = "91";
        const std::string update = bundles->make("update", contents);
        archive = (folder / "Ostrel-91.zip").string();
        const std::string zip =
            "cd '" + fs::path(update).parent_path().string() + "' && zip -q -r -X '" + archive + "' Ostrel.app";
        if (std::system(zip.c_str()) != 0) throw std::runtime_error("zip failed");
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

// The unpacked copies in the temporary folder that the archive is unpacked into.
std::set<fs::path> unpackedCopies() {
    std::set<fs::path> found;
    const fs::path folder = ::geteuid() == 0 ? fs::path("/tmp") : fs::temp_directory_path();
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind("OstrelUpdate-", 0) == 0) found.insert(entry.path());
    return found;
}

void Preparation(benchmark::State& state) {
    Fixture& f = fixture();
    const ostrel::testing::TemporaryFolderLock lock; // the archive tests count their folders in /tmp
    if (!lock.held()) {
        state.SkipWithError("cannot take the lock of the temporary folder");
        return;
    }
    const UpdateSettingsService::InstallRequest request{f.archive, std::nullopt, 90, "/tmp/Ostrel.app", 1000, 501};
    const auto checks = f.bundles->checks();
    for (auto _ : state) {
        state.PauseTiming();
        const std::set<fs::path> before = unpackedCopies();
        state.ResumeTiming();
        std::string error;
        try {
            UpdateSettingsService::prepareInstall(request, checks);
            error = "the preparation went past the launch plan's first check";
        } catch (const std::exception& stop) {
            if (std::string_view(stop.what()) != UpdateLaunchPlan::notInApplications) error = stop.what();
        }
        state.PauseTiming();
        for (const fs::path& copy : unpackedCopies())
            if (!before.count(copy)) fs::remove_all(copy);
        state.ResumeTiming();
        // Timing may be neither paused nor resumed once the run is marked failed.
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(f.archive)) / 1048576.0;
}

void InstalledChecks(benchmark::State& state) {
    Fixture& f = fixture();
    const auto checks = f.bundles->checks();
    const std::string app(FanControlIdentity::app);
    const std::string updater = f.installed + "/Contents/MacOS/OstrelUpdater";
    for (auto _ : state) {
        benchmark::DoNotOptimize(UpdateSignature::package(f.installed, 90, true, true, std::nullopt, checks));
        UpdateSignature::validateCode(f.installed, app, true, checks.store);
        UpdateSignature::validateCode(updater, app, false, checks.store);
        std::ifstream in(updater, std::ios::binary);
        benchmark::DoNotOptimize(UpdateTree::sha256(std::string(std::istreambuf_iterator<char>(in), {})));
    }
}

} // namespace

BENCHMARK(Preparation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(InstalledChecks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
