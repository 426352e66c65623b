#pragma once

#include <cstdlib>
#include <sstream>

#include "test_support.hpp"
#include "volmibase/volmibase.hpp"

namespace trelk::testing {

// Loads the stand-in device library through the real loader and describes
// its devices in a simulation file of the test's own folder.
class SimTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        set_env("VOLMIBASE_SIM", (dir() / "sim.txt").string());
        set_env("VOLMIBASE_SIM_TRACE", (dir() / "trace.txt").string());
        override_data_directory(build_dir());
        load_volmibase();
        clear_trace();
    }
    void TearDown() override {
        set_env("VOLMIBASE_SIM", std::nullopt);
        set_env("VOLMIBASE_SIM_TRACE", std::nullopt);
        TempDirTest::TearDown();
    }
    void sim(const std::string& text) { write_bytes(dir() / "sim.txt", text); }

    // What the library was asked, one call a line ("open URI HANDLE", "close H", ...).
    std::vector<std::string> trace() const {
        std::vector<std::string> out;
        std::istringstream in(read_bytes(dir() / "trace.txt"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    size_t calls(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& line : trace()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    void clear_trace() { std::filesystem::remove(dir() / "trace.txt"); }
};

}  // namespace trelk::testing
