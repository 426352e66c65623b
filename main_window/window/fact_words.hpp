#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "main_window/window_api.hpp"

namespace trelk {

// A fact of the search in the user's language, its values as they are.
QString fact_words(const Fact& fact);
QStringList fact_lines(const std::vector<Fact>& facts);
// What is known of a port found, in one line; empty when nothing is.
QString description_words(const std::vector<Fact>& facts);
// The serial number that tells the device from another of its kind, short
// enough for a closed list: the identity record's, else the port's USB
// serial; a long one by its last characters. Empty when it has none.
QString compact_serial(const std::vector<Fact>& description);

}  // namespace trelk
