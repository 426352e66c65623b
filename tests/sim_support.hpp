#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "test_support.hpp"
#include "volmibase/volmibase.hpp"

namespace trelk::testing {

// A device type's config file for that device: its name, the type's USB ids
// and firmware 1.2.3 for library 01.02.03.
inline std::string volmi_config(const std::string& vid = "0x1234", const std::string& pid = "0x5678") {
    return "[Global]\nName = VolmiCtl\nvid = " + vid + "\npid = " + pid + "\n[01.02.03]\nfw = 1.2.3\n";
}

// One device of the simulation file: a VolmiCtl with firmware 1.2.3 on the
// port at `path`; `extra` adds keys to it or gives some again.
inline std::string sim_device(const std::string& path, const std::string& extra = "") {
    return "[device com://" + path + "]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n" + extra;
}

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
        // A call still hanging in the stand-in reads the environment that
        // changes below.
        drop_own_library();
        set_env("VOLMIBASE_SIM", std::nullopt);
        set_env("VOLMIBASE_SIM_TRACE", std::nullopt);
        TempDirTest::TearDown();
    }
    void sim(const std::string& text) { write_bytes(dir() / "sim.txt", text); }

    // The stand-in again, as a library of the test's own in the process
    // library's place, with calls of its own thread and deadline: one that
    // stops answering leaves the next tests theirs. Empties the simulation
    // file when it replaces one (see drop_own_library).
    VolmibaseLibrary& own_library(std::chrono::milliseconds deadline) {
        drop_own_library();
        own_ = std::make_unique<VolmibaseLibrary>(VolmibaseLibrary::instance().path(), deadline);
        override_volmibase_library(own_.get());
        return *own_;
    }
    // The process library back in its place; a call of the own one still
    // hanging is let go (the simulation file emptied) and waited for.
    void drop_own_library() {
        if (!own_) return;
        sim("");
        while (own_->calls().busy()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        override_volmibase_library(nullptr);
        own_.reset();
    }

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

private:
    std::unique_ptr<VolmibaseLibrary> own_;
};

}  // namespace trelk::testing
