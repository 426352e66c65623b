#include "main_window/search/window_loader.hpp"

#include <gtest/gtest.h>

namespace trelk {
namespace {

// A module built under another name than the loader asks for could never
// open the window.
TEST(WindowLoader, AsksForTheModuleThatTheBuildMakes) {
    EXPECT_EQ(window_module_name(), TRELK_WINDOW_MODULE_FILE);
}

}  // namespace
}  // namespace trelk
