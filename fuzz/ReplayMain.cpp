// A fuzz target as a plain program: runs it once over each file named, or
// over every file of a directory named, in name order. ctest replays the
// committed seed corpora so, in every Linux preset (with the sanitizers in
// native-asan), and a finding can be replayed the same way. A target says a
// fault by trapping, as under libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* pArgc, char*** pArgv);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<fs::path> vecInputs;
    for (int i = 1; i < argc; ++i) {
        if (!fs::is_directory(argv[i])) {
            vecInputs.emplace_back(argv[i]);
            continue;
        }
        std::vector<fs::path> vecDir;
        for (const fs::directory_entry& entry : fs::directory_iterator(argv[i]))
            if (entry.is_regular_file()) vecDir.push_back(entry.path());
        std::sort(vecDir.begin(), vecDir.end());
        vecInputs.insert(vecInputs.end(), vecDir.begin(), vecDir.end());
    }
    // Nothing to run is a corpus gone missing, not a pass.
    if (vecInputs.empty()) {
        fprintf(stderr, "replay: no input files in the paths given\n");
        return 1;
    }
    for (const fs::path& path : vecInputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 1;
        }
        const std::vector<char> vecBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A block of exactly the input's size, never a null pointer even for
        // an empty input, as under libFuzzer: a read past it is caught.
        const std::unique_ptr<uint8_t[]> pInput(new uint8_t[vecBytes.size()]);
        std::copy(vecBytes.begin(), vecBytes.end(), pInput.get());
        fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), vecBytes.size());
        LLVMFuzzerTestOneInput(pInput.get(), vecBytes.size());
    }
    fprintf(stderr, "replay: %zu inputs, no fault\n", vecInputs.size());
    return 0;
}
