/*
 * Explains a refused port from its device node: the group that owns it and the access the mode
 * gives that group. permission_advice reads the node, and the helpers look up the process's groups
 * and turn ids into names.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "main_window/search/search_reasons_detail.hpp"

namespace trelk::search_reasons_detail {
namespace {

bool in_group(gid_t gid) {
    if (getegid() == gid) return true;
    // With a size of zero getgroups only counts the supplementary groups, which sizes the buffer
    // for the second call.
    const int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = getgroups(n, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<size_t>(i)] == gid) return true;
    return false;
}

std::string group_name(gid_t gid) {
    if (const struct group* g = getgrgid(gid)) return g->gr_name;
    return std::to_string(gid);
}

std::string user_name() {
    if (const struct passwd* p = getpwuid(geteuid())) return p->pw_name;
    return "$USER";
}

}  // namespace

std::optional<Fact> permission_advice(const std::string& device) {
    struct stat node;
    if (::stat(device.c_str(), &node) != 0) return std::nullopt;
    const std::string group = group_name(node.st_gid);
    const bool group_may = (node.st_mode & S_IRGRP) && (node.st_mode & S_IWGRP);
    if (group_may && !in_group(node.st_gid)) return Fact{FactKind::NotInGroup, {device, user_name(), group}};
    if (!group_may) {
        char mode[8];
        // The mask drops the file type bits, so a character device with st_mode 020600 shows as
        // "0600".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(node.st_mode & 07777));
        return Fact{FactKind::NoGroupMayOpen, {device, group, mode}};
    }
    return std::nullopt;
}

}  // namespace trelk::search_reasons_detail
