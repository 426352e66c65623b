#pragma once
// The search moved into main_window/search/; this old path stays only until
// the last file that names it has moved with it.
#include "main_window/search/port_search.hpp"
