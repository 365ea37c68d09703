// Runs a driver's entry point over files and directories of inputs, as the fuzzer would, without
// libFuzzer: the suite builds each driver with this main to replay its corpus under the sanitizers. Each
// input runs on a coroutine with a connection's stack, where the server parses outside input, so that an
// input recursing deeper than that stack holds crashes here too.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/coroutine/coroutine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void Replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A fresh allocation of the exact size, so that reading past the input is caught.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    testcoroutine::OnConnectionStack([&] { LLVMFuzzerTestOneInput(input.data(), input.size()); });
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
                if (!entry.is_regular_file()) continue;
                Replay(entry.path());
                ++count;
            }
        } else if (std::filesystem::is_regular_file(arg, ec)) {
            Replay(arg);
            ++count;
        } else {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return count == 0 ? 1 : 0;
}
