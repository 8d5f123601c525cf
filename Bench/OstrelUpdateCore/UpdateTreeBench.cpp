// How long an install's tree work takes, against the guardian's 300-second watchdog: reading and
// hashing a bundle, sealing the private copy, swapping the installed files, and unpacking the
// archive. Two trees: the built bundle padded to a realistic size (a few hundred files, about 60 MB)
// and the limits a tree may reach (10,000 items, 512 MiB). Run one benchmark per process
// (--benchmark_filter) to read its own peak memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "OstrelUpdateCore/UpdatePackage.hpp"
#include "OstrelUpdateCore/UpdateTransaction.hpp"

using namespace ostrel;
namespace fs = std::filesystem;

namespace {

struct Shape {
    int folders;
    int files;
    std::size_t bytesPerFile;
};
const Shape realistic{12, 300, 0}; // 300 files that fill the built bundle up to 60 MB
// Contents, its Info.plist and Resources, 100 folders and 9,897 files: 10,000 items, just under 512 MiB.
const Shape limits{100, 9'897, (UpdateTree::maximumTotalBytes - 5) / 9'897};

fs::path scratch() {
    static const fs::path folder = [] {
        char pattern[] = "/tmp/ostrel-update-bench-XXXXXX";
        return fs::path(::mkdtemp(pattern));
    }();
    return folder;
}

// Incompressible content, as signed programs and images mostly are; `seed` makes a second version.
void pad(const fs::path& app, const Shape& shape, unsigned seed) {
    std::mt19937_64 random(seed);
    std::size_t bytes = shape.bytesPerFile;
    if (bytes == 0) {
        std::uintmax_t present = 0;
        for (const auto& e : fs::recursive_directory_iterator(app))
            if (e.is_regular_file()) present += e.file_size();
        const std::uintmax_t wanted = 60'000'000;
        bytes = present < wanted ? static_cast<std::size_t>((wanted - present) / shape.files) : 1;
    }
    std::string content(bytes, '\0');
    for (int i = 0; i < shape.files; ++i) {
        fs::path folder = app / "Contents/Resources" / ("r" + std::to_string(i % shape.folders));
        fs::create_directories(folder);
        for (std::size_t b = 0; b + 8 <= content.size(); b += 8) {
            auto word = random();
            std::memcpy(content.data() + b, &word, 8);
        }
        std::ofstream(folder / ("f" + std::to_string(i)), std::ios::binary) << content;
    }
}

// The tree of one shape, made once per process; `version` 0 and 1 differ in every padding file.
std::string tree(const Shape& shape, int version) {
    const std::string name = std::string(&shape == &realistic ? "realistic" : "limits") + std::to_string(version);
    const fs::path app = scratch() / name / "Ostrel.app";
    if (!fs::exists(app)) {
        if (&shape == &realistic) {
            fs::create_directories(app);
            fs::copy(OSTREL_BUILT_BUNDLE, app, fs::copy_options::recursive);
        } else {
            fs::create_directories(app / "Contents");
            std::ofstream(app / "Contents/Info.plist") << "plist";
        }
        pad(app, shape, 1 + static_cast<unsigned>(version));
    }
    return app.string();
}

void peakMemory(benchmark::State& state) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    ::getrusage(RUSAGE_CHILDREN, &usage);
    state.counters["children_cpu_s"] = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const Shape& shapeOf(const benchmark::State& state) { return state.range(0) == 0 ? realistic : limits; }

void Hashes(benchmark::State& state) {
    const std::string app = tree(shapeOf(state), 0);
    for (auto _ : state) benchmark::DoNotOptimize(UpdateTree::hashes(app));
    peakMemory(state);
}

void SealedCopy(benchmark::State& state) {
    const std::string app = tree(shapeOf(state), 0);
    const fs::path copy = scratch() / "sealed";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(copy);
        state.ResumeTiming();
        UpdateTree::sealedCopy(app, copy.string());
    }
    peakMemory(state);
}

// Every iteration swaps the installed tree to the other version: every padding file changes.
void Replace(benchmark::State& state) {
    const Shape& shape = shapeOf(state);
    const std::string versions[2] = {tree(shape, 0), tree(shape, 1)};
    const DigestMap digests[2] = {UpdateTree::hashes(versions[0]), UpdateTree::hashes(versions[1])};
    const fs::path installed = scratch() / "installed.app";
    fs::remove_all(installed);
    fs::copy(versions[0], installed, fs::copy_options::recursive);
    int current = 0;
    for (auto _ : state) {
        UpdateTransaction::replace(installed.string(), versions[1 - current], digests[current], digests[1 - current]);
        current = 1 - current;
    }
    peakMemory(state);
}

void Extract(benchmark::State& state) {
    const std::string app = tree(realistic, 0);
    const fs::path archive = scratch() / "update.zip";
    if (!fs::exists(archive)) {
        std::string command =
            "cd '" + fs::path(app).parent_path().string() + "' && zip -qry '" + archive.string() + "' Ostrel.app";
        if (std::system(command.c_str()) != 0) state.SkipWithError("zip failed");
    }
    std::ifstream in(archive, std::ios::binary);
    const std::string digest = UpdateTree::sha256(std::string(std::istreambuf_iterator<char>(in), {}));
    for (auto _ : state) {
        const std::string unpacked = UpdateArchive::extract(archive.string(), digest);
        state.PauseTiming();
        fs::remove_all(fs::path(unpacked).parent_path().parent_path());
        state.ResumeTiming();
    }
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(archive)) / 1048576.0;
    peakMemory(state);
}

} // namespace

BENCHMARK(Hashes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SealedCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Replace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Extract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "UpdateTreeBench: %s\n", failure.what());
    }
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
    return 0;
}
