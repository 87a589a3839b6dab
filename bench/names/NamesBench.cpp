// Reloading the 32 captions, as a selection in the target-address box does, from a full
// name.txt: 256 sections of 32 names each. Each reload reads the file 32 times.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "names/ChannelNames.h"
#include "platform/CodePage936.h"

namespace {

std::string FullNameFile() {
    std::string text;
    for (int address = 0; address <= 255; ++address) {
        text += "[地址码" + std::to_string(address) + "]\r\n";
        for (int channel = 1; channel <= 32; ++channel) {
            text += "第" + std::to_string(channel) + "路名称=" + std::to_string(address) + "号板" +
                    std::to_string(channel) + "号水泵\r\n";
        }
        text += "\r\n";
    }
    return text;
}

// Runs in a temporary directory holding name.txt in the given encoding.
class NameFile {
public:
    explicit NameFile(bool utf8) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tervolt-names-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        m_dir = pattern;
        m_saved = std::filesystem::current_path();
        std::filesystem::current_path(m_dir);
        const std::string text = utf8 ? FullNameFile() : Utf8ToCp936(FullNameFile());
        std::ofstream(m_dir + "/name.txt", std::ios::binary) << text;
        m_size = text.size();
    }
    ~NameFile() {
        std::filesystem::current_path(m_saved);
        std::filesystem::remove_all(m_dir);
    }
    std::size_t Size() const { return m_size; }

private:
    std::string m_dir;
    std::filesystem::path m_saved;
    std::size_t m_size = 0;
};

void ReloadCaptions(benchmark::State& state) {
    const bool utf8 = state.range(0) != 0;
    const int address = static_cast<int>(state.range(1));
    NameFile file(utf8);
    benchmark::IterationCount shown = 0;
    for (auto _ : state) {
        LoadChannelCaptions(address, [&](int, const std::string& caption) {
            shown += caption.empty() ? 0 : 1;
            benchmark::DoNotOptimize(caption.data());
        });
    }
    if (shown != 32 * state.iterations()) state.SkipWithError("captions missing");
    state.SetLabel(std::string(utf8 ? "UTF-8" : "GBK") + ", " + std::to_string(file.Size() / 1024) +
                   " KiB");
}

// Address 1 is near the start of the file, 255 at its end: the whole file is scanned.
BENCHMARK(ReloadCaptions)
    ->ArgNames({"utf8", "address"})
    ->Args({0, 1})
    ->Args({0, 255})
    ->Args({1, 1})
    ->Args({1, 255})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
