/*
 * Checks that loading a shared library never picks up a copy planted in the working folder, and
 * that a failed load raises a RuntimeFailure saying why. The platform decides at build time which
 * half is compiled: on Windows, a module's own import is moved between the working folder and the
 * module's folder; elsewhere, relative names and an unknown data directory are tried. Both
 * fixtures plant their libraries in SetUp, and the tests then ask the system loader whether the
 * planted one got into the process.
 */
#include "common/dynlib.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/platform.hpp"
#include "main_window/search/window_loader.hpp"
#include "test_support.hpp"
#include "volmibase/volmibase.hpp"

namespace trelk {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// A library that cannot be loaded is named as the user wrote its folder,
// with the system's reason, not a number.
TEST(DynamicLibrary, AFailureNamesThePathInUtf8AndTheSystemsReason) {
    // One two-byte and one three-byte UTF-8 character, so a path passed through a narrow code page
    // would not come back unchanged in the message.
    const std::string folder = testing::build_dir().u8string() + "\\dossier-\xC3\xA9-\xE5\xAE\x9F";
    const std::string missing = folder + "\\missing.dll";
    try {
        DynamicLibrary::load(path_from_utf8(missing));
        ADD_FAILURE() << "a missing library was loaded";
    } catch (const RuntimeFailure& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("Cannot load " + missing + ": ", 0), 0u) << what;
        EXPECT_EQ(what.find("error 126"), std::string::npos) << what;
        // More than three characters must follow the prefix, so an empty reason fails here.
        EXPECT_GT(what.size(), ("Cannot load " + missing + ": ").size() + 3) << what;
    }
}

// A module whose own import (as Qt's DLLs are the window module's) lies in
// the working folder, the lab's folder, or beside the module.
class PlantedImport : public testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        const fs::path probes = testing::build_dir() / "tests" / "dll_probe";
        fs::create_directories("app");
        fs::copy_file(probes / "trelk_probe_user.dll", "app/trelk_probe_user.dll");
        // Beside app, not in it: the import can be found only by a search of the working folder.
        fs::copy_file(probes / "trelk_probe_dep.dll", "trelk_probe_dep.dll");
        user = fs::absolute("app/trelk_probe_user.dll");
    }
    static bool dep_is_loaded() { return GetModuleHandleW(L"trelk_probe_dep.dll") != nullptr; }
    fs::path user;
};

TEST_F(PlantedImport, AnImportInTheWorkingFolderIsNeverLoaded) {
    EXPECT_THROW(DynamicLibrary::load(user), RuntimeFailure);
    EXPECT_FALSE(dep_is_loaded());
}

TEST_F(PlantedImport, AnImportBesideTheModuleIsLoaded) {
    fs::rename("trelk_probe_dep.dll", "app/trelk_probe_dep.dll");
    const DynamicLibrary module = DynamicLibrary::load(user);
    auto probe = reinterpret_cast<int (*)()>(module.symbol("trelk_probe_user"));
    ASSERT_NE(probe, nullptr);
    // 42 from the import plus 1 from the module, so the call really went through both libraries.
    EXPECT_EQ(probe(), 43);
    EXPECT_TRUE(dep_is_loaded());
}
#else
// A lab folder with a library planted where a relative lookup would find it.
class PlantedLibrary : public testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directories("debian");
        fs::copy_file(testing::build_dir() / "debian" / "libvolmibase.so", "debian/libvolmibase.so");
        planted = fs::absolute("debian/libvolmibase.so");
    }
    void TearDown() override {
        override_data_directory(std::nullopt);
        TempDirTest::TearDown();
    }
    bool planted_is_loaded() const {
        // RTLD_NOLOAD gives a handle only if the library is already in the process, and that
        // handle counts as a reference, hence the dlclose.
        void* h = dlopen(planted.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h) dlclose(h);
        return h != nullptr;
    }
    fs::path planted;
};

TEST_F(PlantedLibrary, OnlyAbsolutePathsAreLoaded) {
    // With a slash, dlopen would resolve the name against the working folder; without one, it
    // would search the system's folders, where libc.so.6 would surely be found.
    for (const char* name :
         {"debian/libvolmibase.so", "./debian/libvolmibase.so", "libvolmibase.so", "libc.so.6"}) {
        try {
            DynamicLibrary::load(name);
            ADD_FAILURE() << name << " was loaded";
        } catch (const RuntimeFailure& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Cannot load ") + name + ": not an absolute path");
        }
    }
    EXPECT_FALSE(planted_is_loaded());
    EXPECT_NO_THROW(DynamicLibrary::load(testing::build_dir() / "debian" / "libvolmibase.so"));
}

// The program's own folder unknown (as when /proc/self/exe cannot be read):
// nothing is loaded, and the failure says why.
TEST_F(PlantedLibrary, UnknownDataDirectoryLoadsNothing) {
    // An empty folder joined with debian/libvolmibase.so would give a relative path that leads to
    // the planted copy.
    for (const fs::path& unknown : {fs::path(), fs::path("lab")}) {
        override_data_directory(unknown);
        for (const auto& attempt : std::vector<std::function<void()>>{
                 [] { data_directory(); }, [] { load_volmibase(); }, [] { show_window(0, {}); }}) {
            try {
                attempt();
                ADD_FAILURE() << "no failure with data directory '" << unknown << "'";
            } catch (const RuntimeFailure& e) {
                EXPECT_EQ(std::string(e.what()).rfind("The program's own folder cannot be found", 0), 0u)
                    << e.what();
            }
        }
        EXPECT_FALSE(planted_is_loaded());
    }
}
#endif

}  // namespace
}  // namespace trelk
